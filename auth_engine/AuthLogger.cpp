#include "auth_engine/AuthLogger.h"

#include <pthread.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace auth_engine {

namespace {
std::atomic<void (*)(const char*)> testSink{nullptr};
std::atomic<void (*)(const char*)> testOutput{nullptr};

// Whether the host's log mask lets errors through, as last read. setlogmask
// takes the C library's syslog lock, which the writer holds for as long as a
// slow log takes to accept a line: a request only ever reads this copy.
std::atomic<bool> errorsWanted{true};

void readMask() {
    errorsWanted.store((setlogmask(0) & LOG_MASK(LOG_ERR)) != 0, std::memory_order_relaxed);
}

// Both levels write at LOG_ERR: the device's log filter keeps only errors and
// every decision line must survive it.
void output(const char* line) {
    if (void (*out)(const char*) = testOutput.load()) {
        // Stands in for syslog, which applies the mask itself.
        if (errorsWanted.load(std::memory_order_relaxed)) out(line);
    } else {
        syslog(LOG_ERR, "%s", line);
    }
}

// Lines go to the system log from one writer thread, so a slow, full or
// missing log socket costs the request path nothing but a queue push. The
// thread starts with the first line and stops in drain(); it never runs
// while the library is being loaded or after it was unloaded.
class Writer {
public:
    // About a hundred full requests; beyond it lines are counted, not kept.
    static constexpr size_t kMaxQueued = 8192;
    static constexpr size_t kBatch = 256;

    void push(std::string line) { submit(&line); }

    // A line the mask kept out: the writer reads the mask again with its next
    // batch, so a host that lets errors back in is heard from then on.
    void maskedOut() {
        if (!maskCheck.load(std::memory_order_relaxed)) submit(nullptr);
    }

    // Writes everything queued and joins the thread.
    void drain(bool unloading) {
        std::lock_guard<std::mutex> serial(drainMutex);
        if (!unloading) readMask();
        std::unique_lock<std::mutex> lock(mutex);
        if (unloading) unloaded = true;
        if (!started) return;
        stopping = true;
        wake.notify_one();
        const pthread_t joining = thread;
        lock.unlock();
        pthread_join(joining, nullptr);
        lock.lock();
        stopping = false;
        started = false;
        // Lines that came in after the thread left are written here.
        std::deque<std::string> late;
        late.swap(queue);
        lock.unlock();
        for (const std::string& l : late) output(l.c_str());
    }

    static Writer& instance() {
        // Never destroyed: a host thread may still log while the process exits.
        static Writer* writer = new Writer;
        return *writer;
    }

private:
    // line: the line to queue, or null to ask only for a fresh look at the mask.
    void submit(std::string* line) {
        std::unique_lock<std::mutex> lock(mutex);
        if (unloaded) {
            lock.unlock();
            if (line) output(line->c_str());
            return;
        }
        if (!line) {
            maskCheck = true;
        } else if (queue.size() >= kMaxQueued) {
            ++dropped;
            return;
        } else {
            queue.push_back(std::move(*line));
        }
        if (!started) {
            registerForkHandlers();
            if (pthread_create(&thread, nullptr, &Writer::run, this) != 0) {
                // No thread to be had: write here rather than lose the line.
                std::deque<std::string> lines;
                lines.swap(queue);
                maskCheck = false;
                lock.unlock();
                readMask();
                for (const std::string& l : lines) output(l.c_str());
                return;
            }
            started = true;
        }
        // The writer gathers lines for a moment before it writes: waking it
        // per line would cost the request path a system call each.
        if (idle || queue.size() == kBatch) wake.notify_one();
    }

    static void* run(void* self) {
        static_cast<Writer*>(self)->loop();
        return nullptr;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            idle = true;
            wake.wait(lock, [this] { return stopping || !queue.empty() || dropped != 0 || maskCheck; });
            idle = false;
            wake.wait_for(lock, std::chrono::milliseconds(2),
                          [this] { return stopping || queue.size() >= kBatch; });
            if (queue.empty() && dropped == 0 && !maskCheck) return;
            std::deque<std::string> batch;
            batch.swap(queue);
            const uint32_t lost = dropped;
            dropped = 0;
            maskCheck = false;
            lock.unlock();
            readMask();
            for (const std::string& line : batch) output(line.c_str());
            if (lost != 0) {
                char line[96];
                std::snprintf(line, sizeof line, "[AuthLogger] %u lines dropped, the log writer fell behind",
                              static_cast<unsigned>(lost));
                output(line);
            }
            lock.lock();
        }
    }

    // A child of a forking host has no writer thread: it starts its own with
    // its first line and leaves the parent's queued lines to the parent.
    static void registerForkHandlers() {
        static std::once_flag once;
        std::call_once(once, [] {
            pthread_atfork(
                [] {
                    instance().drainMutex.lock();
                    instance().mutex.lock();
                },
                [] {
                    instance().mutex.unlock();
                    instance().drainMutex.unlock();
                },
                [] {
                    Writer& w = instance();
                    w.queue.clear();
                    w.dropped = 0;
                    w.maskCheck = false;
                    w.started = false;
                    w.stopping = false;
                    w.idle = false;
                    w.mutex.unlock();
                    w.drainMutex.unlock();
                });
        });
    }

    std::mutex drainMutex;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    uint32_t dropped = 0;
    // Written under mutex; read without it only to spare a request the lock.
    std::atomic<bool> maskCheck{false};
    bool started = false;
    bool stopping = false;
    bool idle = false;
    bool unloaded = false;
    pthread_t thread{};
};

__attribute__((destructor)) void stopWriterOnUnload() {
    Writer::instance().drain(true);
}

void writeLine(const char* format, va_list args) {
    // A host that masked out errors gets nothing formatted, as from vsyslog.
    void (*sink)(const char*) = testSink.load();
    if (!sink && !errorsWanted.load(std::memory_order_relaxed)) {
        Writer::instance().maskedOut();
        return;
    }
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return;
    std::string line;
    if (static_cast<size_t>(length) < sizeof small) {
        line.assign(small, static_cast<size_t>(length));
    } else {
        std::vector<char> big(static_cast<size_t>(length) + 1);
        std::vsnprintf(big.data(), big.size(), format, args);
        line.assign(big.data(), static_cast<size_t>(length));
    }
    if (sink) sink(line.c_str());
    Writer::instance().push(std::move(line));
}
}  // namespace

void AuthLogger::setTestSink(void (*sink)(const char* line)) {
    testSink = sink;
}

void AuthLogger::setOutputForTest(void (*out)(const char* line)) {
    testOutput = out;
}

void AuthLogger::refreshMask() {
    readMask();
}

void AuthLogger::drain() {
    Writer::instance().drain(false);
}

void AuthLogger::info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

void AuthLogger::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

const char* AuthLogger::authResultToString(AuthResult result) {
    switch (result) {
        case SUCCESS:
            return "SUCCESS";
        case FAILED:
            return "FAILED";
        case ASYNC_PENDING:
            return "ASYNC_PENDING";
        case CONTINUE:
            return "CONTINUE";
        case IGNORED:
            return "IGNORED";
        default:
            return "UNKNOWN";
    }
}

}  // namespace auth_engine

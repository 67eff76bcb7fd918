#include <gtest/gtest.h>
#include <syslog.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthFacade.h"
#include "auth_engine/AuthLogger.h"
#include "support/FakeDataProvider.h"
#include "support/Namespaces.h"
#include "support/PrivateDevLog.h"

using namespace auth_engine;

namespace {

// Stands in for the system log: what the log writer delivers, and a gate that
// can hold the writer inside one line.
struct FakeLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool gated = false;
    bool holding = false;
};
FakeLog* fakeLog = nullptr;

void fakeOutput(const char* line) {
    std::unique_lock<std::mutex> lock(fakeLog->mutex);
    if (fakeLog->gated) {
        fakeLog->holding = true;
        fakeLog->changed.notify_all();
        fakeLog->changed.wait(lock, [] { return !fakeLog->gated; });
        fakeLog->holding = false;
    }
    fakeLog->lines.push_back(line);
    fakeLog->changed.notify_all();
    // A slow log: the writer lags behind whoever logs.
    lock.unlock();
    std::this_thread::yield();
}

class AuthLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        AuthLogger::drain();
        fakeLog = &log;
        AuthLogger::setOutputForTest(&fakeOutput);
    }
    void TearDown() override {
        AuthLogger::drain();
        AuthLogger::setOutputForTest(nullptr);
        fakeLog = nullptr;
    }
    std::vector<std::string> delivered() {
        std::lock_guard<std::mutex> lock(log.mutex);
        return log.lines;
    }
    void forget() {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.lines.clear();
    }
    // Waits a little for the writer to deliver a line.
    bool heardWithin(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(log.mutex);
        return log.changed.wait_for(lock, wait, [this] { return !log.lines.empty(); });
    }
    FakeLog log;
};

TEST_F(AuthLoggerTest, ManyThreadsGetWholeLinesInTheirOwnOrder) {
    const int threads = 8, perThread = 400;
    std::vector<std::thread> loggers;
    for (int t = 0; t < threads; ++t)
        loggers.emplace_back([t] {
            for (int n = 0; n < perThread; ++n)
                AuthLogger::info("[LoggerTest:%d] thread=%d, line=%d, %s", __LINE__, t, n,
                                 std::string(static_cast<size_t>(40 + n % 600), 'x').c_str());
        });
    for (std::thread& t : loggers) t.join();
    AuthLogger::drain();

    const std::vector<std::string> lines = delivered();
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const std::string& line : lines) {
        int source = 0, thread = -1, n = -1, used = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "[LoggerTest:%d] thread=%d, line=%d, %n", &source, &thread, &n, &used),
                  3)
            << line;
        ASSERT_TRUE(thread >= 0 && thread < threads) << line;
        EXPECT_EQ(n, next[thread]++) << line;
        EXPECT_EQ(line.substr(static_cast<size_t>(used)), std::string(static_cast<size_t>(40 + n % 600), 'x'));
    }
}

TEST_F(AuthLoggerTest, ResetReturnsAfterEveryQueuedLineIsOut) {
    auto host = std::make_shared<FakeDataProvider>();
    AuthEngine engine;
    ASSERT_EQ(engine.init(host), 0);
    for (int n = 0; n < 2000; ++n) AuthLogger::error("[LoggerTest] before reset %d", n);
    engine.reset();

    const std::vector<std::string> lines = delivered();
    ASSERT_EQ(lines.size(), 2000u);
    EXPECT_EQ(lines.back(), "[LoggerTest] before reset 1999");
}

TEST_F(AuthLoggerTest, AStuckLogKeepsItsBoundAndSaysHowManyLinesItDropped) {
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.gated = true;
    }
    AuthLogger::info("first");
    {
        std::unique_lock<std::mutex> lock(log.mutex);
        log.changed.wait(lock, [this] { return log.holding; });
    }
    // The writer is held inside "first": the queue fills, and whoever logs
    // goes on without waiting for it.
    const int bound = 8192;
    for (int n = 0; n < bound + 3; ++n) AuthLogger::info("queued %d", n);
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.gated = false;
        log.changed.notify_all();
    }
    AuthLogger::drain();

    const std::vector<std::string> lines = delivered();
    ASSERT_EQ(lines.size(), static_cast<size_t>(bound + 2));
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines[bound], "queued 8191");
    EXPECT_EQ(lines.back(), "[AuthLogger] 3 lines dropped, the log writer fell behind");
}

// The host's log mask as the test found it, put back when it ends.
struct SavedLogMask {
    const int mask = setlogmask(0);
    ~SavedLogMask() { setlogmask(mask); }
    int withErrors() const { return mask | LOG_MASK(LOG_ERR); }
    // Never empty: setlogmask(0) would only read it.
    int withoutErrors() const {
        return (mask & ~LOG_MASK(LOG_ERR)) ? mask & ~LOG_MASK(LOG_ERR) : LOG_MASK(LOG_EMERG);
    }
};

// One PIN through the default chain of the facade, which the host answers
// with "no such user": a few decision lines.
AuthResult pinRequest() {
    return AuthFacade::getInstance().authenticate("123456", PIN, INTERNAL).result;
}

TEST_F(AuthLoggerTest, TheHostsLogMaskDecidesWhetherRequestsAreLogged) {
    const SavedLogMask saved;
    const int withErrors = saved.withErrors();
    const int withoutErrors = saved.withoutErrors();
    AuthFacade& facade = AuthFacade::getInstance();

    setlogmask(withErrors);
    ASSERT_EQ(facade.init(std::make_shared<FakeDataProvider>()), 0);
    pinRequest();
    AuthLogger::drain();
    const std::vector<std::string> oneRequest = delivered();
    ASSERT_FALSE(oneRequest.empty());
    forget();

    setlogmask(withoutErrors);
    pinRequest();
    AuthLogger::drain();
    EXPECT_EQ(delivered(), std::vector<std::string>()) << "errors masked out";

    // Let back in, the mask is read again with the writer's next batch, not
    // by the requests themselves: lines come back within a few requests.
    setlogmask(withErrors);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        pinRequest();
        heard = heardWithin(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(heard) << "errors let back in";
    AuthLogger::drain();
    forget();
    pinRequest();
    AuthLogger::drain();
    EXPECT_EQ(delivered().size(), oneRequest.size());
    facade.reset();
}

// A host that lets errors back in while nothing of ours logs is heard from
// the first request after init, whether it starts an engine of its own or
// goes through the facade.
TEST_F(AuthLoggerTest, InitReadsTheHostsLogMask) {
    const SavedLogMask saved;
    const int withErrors = saved.withErrors();
    const int withoutErrors = saved.withoutErrors();
    AuthRequest pin;
    pin.credential = "123456";
    pin.openDoorType = PIN;
    pin.readerType = INTERNAL;
    AuthEngine engine;
    AuthFacade& facade = AuthFacade::getInstance();
    struct Door {
        const char* name;
        std::function<int()> init;
        std::function<void()> request;
        std::function<void()> reset;
    };
    const std::vector<Door> doors = {
        {"engine", [&] { return engine.init(std::make_shared<FakeDataProvider>()); },
         [&] { engine.authenticate(pin, nullptr, ""); }, [&] { engine.reset(); }},
        {"facade", [&] { return facade.init(std::make_shared<FakeDataProvider>()); },
         [&] { facade.authenticate(pin); }, [&] { facade.reset(); }},
    };

    setlogmask(withErrors);
    AuthLogger::drain();
    ASSERT_EQ(doors[0].init(), 0);
    doors[0].request();
    AuthLogger::drain();
    const size_t oneRequest = delivered().size();
    ASSERT_GT(oneRequest, 0u);
    doors[0].reset();

    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        setlogmask(withoutErrors);
        AuthLogger::drain();  // the library last saw errors masked out
        setlogmask(withErrors);
        forget();
        ASSERT_EQ(door.init(), 0);
        door.request();
        AuthLogger::drain();
        EXPECT_EQ(delivered().size(), oneRequest);
        door.reset();
    }
}

// A log daemon that stops reading: the writer blocks inside syslog(), holding
// the C library's syslog lock, and requests must not wait for it.
TEST_F(AuthLoggerTest, RequestsGoOnWhileTheSystemLogHoldsTheWriterUp) {
    RUN_IN_NAMESPACES(testsupport::kNsMount);
    const std::string covered = testsupport::coverDev();
    if (!covered.empty()) GTEST_SKIP() << covered;
    AuthLogger::setOutputForTest(nullptr);
    const SavedLogMask saved;
    setlogmask(saved.mask | LOG_MASK(LOG_ERR));
    ASSERT_EQ(AuthFacade::getInstance().init(std::make_shared<FakeDataProvider>()), 0);

    auto daemon = std::make_unique<testsupport::DevLogListener>(testsupport::DevLogListener::kNeverReads);
    ASSERT_EQ(daemon->failure(), "");
    daemon->fill();
    AuthLogger::error("[LoggerTest] the log is full from here on");

    // Requests on a thread of their own, so a hang becomes a failure here.
    const int requests = 2000;
    std::mutex mutex;
    std::condition_variable progress;
    int done = 0;
    std::thread client([&] {
        for (int i = 0; i < requests; ++i) {
            pinRequest();
            std::lock_guard<std::mutex> lock(mutex);
            ++done;
            progress.notify_all();
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(progress.wait_for(lock, std::chrono::seconds(60), [&] { return done == requests; }))
            << done << " of " << requests << " requests returned while the log was full";
    }
    // Closing the socket lets the writer, and whatever waited for it, go on.
    daemon.reset();
    client.join();
    AuthFacade::getInstance().reset();
}

}  // namespace

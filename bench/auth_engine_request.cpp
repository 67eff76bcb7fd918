// One PIN credential through the facade and the default chain (a user with two
// relays and three schedules, the holiday check on with 20 holidays, a host
// answering from memory): with the decision lines discarded, and with them
// delivered to a listening syslog socket this program opens itself. Beside
// them the user lookup at 10 / 1,000 / 100,000 users and a queued burst of
// 100 requests through authenticateAsync.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth_engine/AuthFacade.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;

namespace {

// A syslog daemon of our own: a bound unix datagram socket in a temporary
// directory and a thread that reads and drops what arrives.
class ListeningSyslog {
public:
    ListeningSyslog() {
        char dir[] = "/tmp/auth_bench_XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        directory = dir;
        path = directory + "/log";
        server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
        reader = std::thread([this] {
            char buffer[4096];
            for (;;) {
                const ssize_t length = recv(server, buffer, sizeof buffer, 0);
                if (length < 0 && errno == EINTR) continue;
                if (length <= 0 || buffer[0] == 0) break;  // 0: the stop datagram
                received.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    ~ListeningSyslog() {
        const int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        const char stop = 0;
        sendto(client, &stop, 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
        close(client);
        reader.join();
        close(server);
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    std::string directory;
    std::string path;
    int server = -1;
    std::thread reader;
    std::atomic<uint64_t> received{0};
};

// The program's system log client, interposed over the C library's as the
// test support does: discards every line, or formats it with a header as the
// C library would and sends it over one kept connection to the socket above.
std::mutex clientMutex;
int clientSocket = -1;

extern "C" int setlogmask(int mask);

// "" discards: the host masks every priority but emergencies out.
void deliverTo(const std::string& path) {
    setlogmask(path.empty() ? 1 : 0xff);
    std::lock_guard<std::mutex> lock(clientMutex);
    if (clientSocket >= 0) close(clientSocket);
    clientSocket = -1;
    if (path.empty()) return;
    clientSocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(clientSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
}

void sendLine(int priority, const char* format, va_list args) {
    std::lock_guard<std::mutex> lock(clientMutex);
    if (clientSocket < 0) return;
    char line[2048];
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    int used = std::snprintf(line, sizeof line, "<%d>", priority | (1 << 3));  // user facility
    used += static_cast<int>(strftime(line + used, sizeof line - used, "%h %e %T ", &local));
    used += std::snprintf(line + used, sizeof line - used, "bench: ");
    int body = std::vsnprintf(line + used, sizeof line - used, format, args);
    if (body > 0) used += body;
    if (used >= static_cast<int>(sizeof line)) used = sizeof line - 1;
    send(clientSocket, line, static_cast<size_t>(used), MSG_NOSIGNAL);
}

// The default chain's setup, with `users` users in the host (the one asked
// for among them).
std::shared_ptr<FakeDataProvider> makeHost(int users) {
    auto host = std::make_shared<FakeDataProvider>();
    host->keepJournal = false;
    AuthConfig config;
    config.holidayCheckEnabled = true;
    host->setConfig(config);
    auto user = std::make_shared<UserData>();
    user->perId = "P0001";
    user->name = "Bench";
    user->userType = 1;
    user->scheduleRelay = "1001-1,2;1002-1;1003-2";
    host->addUser("123456", user);
    // The others share one record: only the lookup's cost grows, not memory.
    auto other = std::make_shared<UserData>(*user);
    other->perId = "P0002";
    for (int i = 1; i < users; ++i) host->addUser(std::to_string(1000000 + i), other);
    std::vector<std::shared_ptr<ScheduleData>> schedules;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_shared<ScheduleData>();
        s->id = 1001 + i;
        s->scheduleId = std::to_string(1001 + i);
        s->type = 1;
        s->startTime = "00:00";
        s->endTime = "23:59";
        s->weekly = "0123456";
        schedules.push_back(s);
    }
    host->setSchedules(schedules);
    std::vector<HolidayData> holidays;
    for (int i = 0; i < 20; ++i) {
        HolidayData h;
        h.id = i;
        char date[16];
        std::snprintf(date, sizeof date, "2001-%02d-%02d", 1 + i % 12, 1 + i);
        h.startDate = date;
        h.endDate = date;
        holidays.push_back(h);
    }
    host->setHolidays(holidays);
    return host;
}

class Engine {
public:
    explicit Engine(int users) : host(makeHost(users)) {
        if (AuthFacade::getInstance().init(host) != 0) std::abort();
    }
    ~Engine() { AuthFacade::getInstance().reset(); }
    std::shared_ptr<FakeDataProvider> host;
};

AuthResult requestOnce() {
    return AuthFacade::getInstance().authenticate("123456", PIN, INTERNAL).result;
}

double discardedNs = 0;

void BM_PinRequestLogDiscarded(benchmark::State& state) {
    deliverTo("");
    Engine engine(10);
    if (requestOnce() != SUCCESS) state.SkipWithError("the request does not succeed");
    for (auto _ : state) benchmark::DoNotOptimize(requestOnce());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) requestOnce();
    discardedNs = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / 200;
}
BENCHMARK(BM_PinRequestLogDiscarded)->Unit(benchmark::kMicrosecond);

void BM_PinRequestLogToSyslogSocket(benchmark::State& state) {
    ListeningSyslog daemon;
    deliverTo(daemon.path);
    {
        Engine engine(10);
        if (requestOnce() != SUCCESS) state.SkipWithError("the request does not succeed");
        for (auto _ : state) benchmark::DoNotOptimize(requestOnce());
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 200; ++i) requestOnce();
        const double loggedNs =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count() / 200;
        if (discardedNs > 0) state.counters["with_logging_over_without"] = loggedNs / discardedNs;
    }
    deliverTo("");
    state.counters["lines_received"] = static_cast<double>(daemon.received.load());
}
BENCHMARK(BM_PinRequestLogToSyslogSocket)->Unit(benchmark::kMicrosecond);

void BM_PinRequestUserCount(benchmark::State& state) {
    deliverTo("");
    Engine engine(static_cast<int>(state.range(0)));
    if (requestOnce() != SUCCESS) state.SkipWithError("the request does not succeed");
    for (auto _ : state) benchmark::DoNotOptimize(requestOnce());
}
BENCHMARK(BM_PinRequestUserCount)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 100 requests queued at once (the queue's bound), timed until the last one's
// callback has run; arg 1 delivers the lines to the listening socket.
void BM_QueuedBurst100(benchmark::State& state) {
    std::unique_ptr<ListeningSyslog> daemon;
    if (state.range(0)) daemon.reset(new ListeningSyslog);
    deliverTo(daemon ? daemon->path : "");
    {
        Engine engine(10);
        std::mutex mutex;
        std::condition_variable done;
        int finished = 0;
        AuthCallback callback = [&](const std::string&, const AuthResponse&, const AuthContext&) {
            std::lock_guard<std::mutex> lock(mutex);
            ++finished;
            done.notify_all();
        };
        for (auto _ : state) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished = 0;
            }
            for (int i = 0; i < 100; ++i)
                if (AuthFacade::getInstance().authenticateAsync("123456", PIN, INTERNAL, callback).empty())
                    state.SkipWithError("a queued request was refused");
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return finished == 100; });
        }
        state.SetItemsProcessed(state.iterations() * 100);
    }
    deliverTo("");
}
BENCHMARK(BM_QueuedBurst100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

extern "C" {
void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sendLine(priority, format, args);
    va_end(args);
}
void vsyslog(int priority, const char* format, va_list args) {
    sendLine(priority, format, args);
}
void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    sendLine(priority, format, args);
    va_end(args);
}
void __vsyslog_chk(int priority, int, const char* format, va_list args) {
    sendLine(priority, format, args);
}
}

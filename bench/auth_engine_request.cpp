// One PIN credential through the facade and the default chain (a user with two
// relays and three schedules, the holiday check on with 20 holidays, a host
// answering from memory), its decision lines going through the C library's
// own syslog() to a /dev/log of this program's: a private user and mount
// namespace with a tmpfs over /dev holds it. Three logs: one that reads every
// line, one that never reads (its queue fills and sends block), and none at
// all. Each is measured twice in the same run, the second time with the
// host's log mask keeping errors out (logging discarded): the p50 and p99 of
// a synchronous request, and the requests/s of a queued burst of 100 through
// authenticateAsync. Beside them the user lookup at 10 / 1,000 / 100,000
// users, logging discarded.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth_engine/AuthFacade.h"
#include "support/FakeDataProvider.h"
#include "support/PrivateDevLog.h"

using namespace auth_engine;
using Clock = std::chrono::steady_clock;

namespace {

// Empty once /dev is this program's own; otherwise why the logs cannot run.
std::string noPrivateDev = "not tried";

std::string writeFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return out ? "" : std::string("cannot write ") + path;
}

// Called first thing, while the program has one thread.
std::string enterPrivateDev() {
    const unsigned uid = geteuid(), gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("private namespaces refused here: ") + std::strerror(errno);
    std::string why = writeFile("/proc/self/setgroups", "deny");
    if (why.empty()) why = writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    if (why.empty()) why = writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    return why.empty() ? testsupport::coverDev() : why;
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

enum Log { kDiscarded, kReadingLog, kStuckLog, kNoLog };

// What the decision lines go to while it lives: the engine is set up after the
// log and torn down before it, and a log that never reads is closed first so
// that the writer it holds up can finish.
class LogCase {
public:
    explicit LogCase(Log log) {
        closelog();
        // The engine reads the mask when it starts.
        setlogmask(log == kDiscarded ? LOG_MASK(LOG_EMERG) : LOG_UPTO(LOG_DEBUG));
        if (log == kReadingLog || log == kStuckLog) {
            daemon.reset(new testsupport::DevLogListener(log == kReadingLog ? testsupport::DevLogListener::kReads
                                                                             : testsupport::DevLogListener::kNeverReads));
            if (!daemon->failure().empty()) std::abort();
            if (log == kStuckLog) daemon->fill();
        }
        stuck = log == kStuckLog;
        engine.reset(new Engine(10));
    }
    ~LogCase() { finish(); }
    // Every line reached the log when this returns; it says how many the log read.
    uint64_t finish() {
        if (daemon && stuck) daemon.reset();
        engine.reset();
        uint64_t received = 0;
        if (daemon) {
            daemon->stopReading();
            received = daemon->received();
            daemon.reset();
        }
        closelog();
        return received;
    }

private:
    std::unique_ptr<testsupport::DevLogListener> daemon;
    std::unique_ptr<Engine> engine;
    bool stuck = false;
};

bool skipWithoutPrivateDev(benchmark::State& state, Log log) {
    if (log == kDiscarded || noPrivateDev.empty()) return false;
    state.SkipWithError(("no /dev/log of our own: " + noPrivateDev).c_str());
    return true;
}

double percentile(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()))];
}

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

std::vector<double> timeRequests(size_t count) {
    std::vector<double> samples;
    samples.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        requestOnce();
        samples.push_back(microseconds(Clock::now() - start));
    }
    return samples;
}

// Arg: the log. The counters in microseconds; discarded_*: the same number of
// requests right after, with the host's mask keeping errors out.
void BM_SyncRequest(benchmark::State& state) {
    const Log log = static_cast<Log>(state.range(0));
    if (skipWithoutPrivateDev(state, log)) return;
    std::vector<double> samples;
    {
        LogCase logging(log);
        if (requestOnce() != SUCCESS) state.SkipWithError("the request does not succeed");
        for (auto _ : state) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(requestOnce());
            samples.push_back(microseconds(Clock::now() - start));
        }
        const uint64_t received = logging.finish();
        if (log == kReadingLog) state.counters["lines_received"] = static_cast<double>(received);
    }
    state.counters["p50_us"] = percentile(samples, 0.5);
    state.counters["p99_us"] = percentile(samples, 0.99);
    if (log == kDiscarded) return;
    std::vector<double> discarded;
    {
        LogCase without(kDiscarded);
        discarded = timeRequests(samples.size());
    }
    state.counters["discarded_p50_us"] = percentile(discarded, 0.5);
    state.counters["discarded_p99_us"] = percentile(discarded, 0.99);
    const double p99 = percentile(discarded, 0.99);
    if (p99 > 0) state.counters["p99_over_discarded"] = percentile(samples, 0.99) / p99;
}
BENCHMARK(BM_SyncRequest)
    ->ArgName("log")
    ->Arg(kDiscarded)
    ->Arg(kReadingLog)
    ->Arg(kStuckLog)
    ->Arg(kNoLog)
    ->Unit(benchmark::kMicrosecond);

void BM_PinRequestUserCount(benchmark::State& state) {
    LogCase discarded(kDiscarded);
    Engine engine(static_cast<int>(state.range(0)));
    if (requestOnce() != SUCCESS) state.SkipWithError("the request does not succeed");
    for (auto _ : state) benchmark::DoNotOptimize(requestOnce());
}
BENCHMARK(BM_PinRequestUserCount)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 100 requests queued at once (the queue's bound), timed until the last one's
// callback has run.
class Burst {
public:
    Clock::duration run() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = 0;
        }
        const auto start = Clock::now();
        for (int i = 0; i < 100; ++i)
            if (AuthFacade::getInstance().authenticateAsync("123456", PIN, INTERNAL, callback).empty()) refused = true;
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return finished == 100 || refused; });
        return Clock::now() - start;
    }
    bool refused = false;

private:
    std::mutex mutex;
    std::condition_variable done;
    int finished = 0;
    AuthCallback callback = [this](const std::string&, const AuthResponse&, const AuthContext&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        done.notify_all();
    };
};

// Arg: the log. req_per_s over all bursts; discarded_req_per_s: as many
// bursts right after, with the host's mask keeping errors out.
void BM_QueuedBurst100(benchmark::State& state) {
    const Log log = static_cast<Log>(state.range(0));
    if (skipWithoutPrivateDev(state, log)) return;
    Clock::duration logged{};
    {
        LogCase logging(log);
        Burst burst;
        for (auto _ : state) {
            logged += burst.run();
            if (burst.refused) state.SkipWithError("a queued request was refused");
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
    const double seconds = std::chrono::duration<double>(logged).count();
    state.counters["req_per_s"] = seconds > 0 ? 100.0 * static_cast<double>(state.iterations()) / seconds : 0;
    if (log == kDiscarded) return;
    Clock::duration discarded{};
    {
        LogCase without(kDiscarded);
        Burst burst;
        for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) discarded += burst.run();
    }
    const double discardedSeconds = std::chrono::duration<double>(discarded).count();
    state.counters["discarded_req_per_s"] =
        discardedSeconds > 0 ? 100.0 * static_cast<double>(state.iterations()) / discardedSeconds : 0;
}
BENCHMARK(BM_QueuedBurst100)
    ->ArgName("log")
    ->Arg(kDiscarded)
    ->Arg(kReadingLog)
    ->Arg(kStuckLog)
    ->Arg(kNoLog)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    noPrivateDev = enterPrivateDev();
    if (!noPrivateDev.empty())
        std::printf("the system-log cases are skipped, no /dev/log of our own: %s\n", noPrivateDev.c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

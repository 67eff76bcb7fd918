// Events through the public interface against many rules of one source and
// event type: after UpdateRuleConfig, 20 facts that no rule (or one rule
// each) reports, then one fact for a rule that reports at once; the time until
// the last report, per event. Each shape runs at 5,000, 10,000 and 20,000
// candidates and reports how its time grew; the floor is the same round
// against a file that holds only the reporting rule, and "ratio" is the time
// at the largest size over it; "ratio_to_lines_floor" sets it against that
// floor plus the Debug line each candidate is still logged with. A last
// measurement counts reports per second from rules that match every fact,
// with and without facts arriving.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "bench/GrowthCounters.h"
#include "event_trigger/EventTriggerRuleManager.h"
#include "support/NullRuleHandler.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Counts reports and drops everything else, log lines included.
class CountingHost : public testsupport::NullRuleHandler {
public:
    // A matched rule is handed over once: queued (its trace checksum asked)
    // or refused (its Error line).
    bool GetStringMd5(const char*, char*, int) override {
        ++handedOver_;
        return false;
    }
    void WriteLog(EventTriggerLogLevel level, const char*, const char*, int, const char*) override {
        if (level == EventTriggerLogLevel::Error) ++handedOver_;
    }
    long HandedOver() const { return handedOver_.load(); }

    bool ReportEventTrigger(const EventTriggerReport*) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++reports_;
        changed_.notify_all();
        return true;
    }

    bool WaitForReports(long count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(10), [&] { return reports_ >= count; });
    }
    long Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long reports_ = 0;
    std::atomic<long> handedOver_{0};
};

const char kReportingCredential[] = "door-key";
const int kQuietFacts = 20;

// Rule i of a shape as it stands in the file's EventRuleList.
using RuleText = std::function<std::string(int)>;

std::string RuleFile(int otherRules, const RuleText& rule, const std::string& reportingRule) {
    std::string text = "{\"EventTriggerRule\":[{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},"
                       "\"EventRuleList\":[";
    for (int i = 0; i < otherRules; ++i) text += rule(i) + ",";
    return text + reportingRule + "]}]}";
}

std::string Rule(const std::string& uuid, const std::string& rest) {
    return "{\"EventType\":5,\"EventUUID\":\"" + uuid + "\",\"EventDescri\":\"rule " + uuid + "\"" + rest + "}";
}

const std::string kReportingRule =
    Rule("reporting", std::string(",\"Condition\":{\"Credential\":\"") + kReportingCredential + "\"}");

struct Shape {
    RuleText rule;
    // Run on the database after the file is saved, before the first event.
    std::string prepareSql;
    // The credential of quiet fact n, and the reports the round makes.
    std::function<std::string(int)> quietCredential;
    long reportsPerRound;
    long floorReports;
};

// The largest single rule: n Credential values and n / 10 schedules, the
// fact's credential the last value and only the last schedule holding.
std::string LargestRule(int values) {
    std::string credentials;
    for (int i = 0; i < values; ++i) credentials += (i ? ";c" : "c") + std::to_string(i);
    std::string schedules;
    for (int i = 1; i < values / 10; ++i) schedules += "{\"Date\":\"20000101-20000102\"},";
    return Rule("large", ",\"Condition\":{\"Credential\":\"" + credentials + ";" + kReportingCredential +
                             "\"},\"Schedule\":[" + schedules + "{\"Daily\":\"00:00:00-23:59:59\"}]");
}

class Site {
public:
    Site(const std::string& dir, const std::string& name, const std::string& file,
         const std::string& prepareSql = std::string()) {
        config_ = EventTriggerRuleManagerConfig();
        std::snprintf(config_.dbPath, sizeof config_.dbPath, "%s/%s.db", dir.c_str(), name.c_str());
        std::snprintf(config_.pictureDir, sizeof config_.pictureDir, "%s", dir.c_str());
        config_.deviceProfile.relayCount = 2;
        config_.maxQueueSize = 100;
        manager_.reset(new EventTriggerRuleManager(&host_));
        const std::string path = dir + "/" + name + ".json";
        std::ofstream(path) << file;
        ready_ = manager_->Initialize(&config_) && manager_->UpdateRuleConfig(path.c_str(), nullptr);
        std::remove(path.c_str());
        if (ready_ && !prepareSql.empty()) {
            sqlite3* db = nullptr;
            ready_ = sqlite3_open(config_.dbPath, &db) == SQLITE_OK &&
                     sqlite3_exec(db, prepareSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            sqlite3_close(db);
        }
    }
    EventTriggerRuleManager& Manager() { return *manager_; }
    CountingHost& Host() { return host_; }
    ~Site() { manager_.reset(); }
    bool Ready() const { return ready_; }

    // One round; the time per event, or a negative time when a report is missing.
    double RoundMs(const Shape& shape, long reports) {
        const long before = host_.Reports();
        EventTriggerEvent event;
        event.sourceType = 0;
        event.sourceIndex = 1;
        event.eventType = 5;
        const auto start = Clock::now();
        for (int i = 0; i <= kQuietFacts; ++i) {
            event.timestamp = 1700000000 + i;
            const std::string credential = i < kQuietFacts ? shape.quietCredential(i) : kReportingCredential;
            std::snprintf(event.credential, sizeof event.credential, "%s", credential.c_str());
            manager_->OnEventTriggered(&event);
        }
        if (!host_.WaitForReports(before + reports)) return -1;
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / (kQuietFacts + 1);
    }

private:
    CountingHost host_;
    EventTriggerRuleManagerConfig config_;
    std::unique_ptr<EventTriggerRuleManager> manager_;
    bool ready_ = false;
};

// What the Debug line each candidate must have costs on its own: `lines`
// lines through the logger's printf path to a host that drops them, in ms.
double LinesMs(int lines) {
    testsupport::NullRuleHandler host;
    IEventTriggerRuleHandler* before = EventTriggerLogger::Handler();
    EventTriggerLogger::SetHandler(&host);
    const std::string uuid = "u12345";
    const std::string name = "rule u12345";
    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) {
        EventTriggerLogger::Debug(
            "EventTriggerRuleMatcher.cpp", "LogMatchResult", 1,
            "EventTrigger MatchRule, matched=%d, reason=%s, factSourceType=%d, factSourceIndex=%d, "
            "factEventType=%d, ruleId=%lld, eventUuid=%s, ruleName=%s, needReportPic=%d, ruleSourceType=%d, "
            "ruleSourceIndex=%d, ruleEventType=%d, timestamp=%lld, doorLogTraceID=%s\n",
            0, "credential condition mismatch", 0, 1, 5, static_cast<long long>(i), uuid.c_str(), name.c_str(), 0,
            0, 1, 5, 1700000000LL, "");
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EventTriggerLogger::SetHandler(before);
    return ms;
}

// `candidates` is how many rules the largest size holds for the fact.
void RunShape(benchmark::State& state, const Shape& shape, const std::function<std::string(int)>& file,
              const int (&sizes)[3], int candidates) {
    testsupport::TempDir dir;
    std::unique_ptr<Site> sites[3];
    for (int i = 0; i < 3; ++i) {
        sites[i].reset(new Site(dir.path(), "site" + std::to_string(i), file(sizes[i]), shape.prepareSql));
        if (!sites[i]->Ready()) {
            state.SkipWithError("rule file not loaded");
            return;
        }
    }
    Site floor(dir.path(), "floor", RuleFile(0, shape.rule, kReportingRule));
    if (!floor.Ready()) {
        state.SkipWithError("floor rule file not loaded");
        return;
    }
    Clock::duration spent[3] = {};
    double floorMs = 0;
    double linesMs = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const double ms = sites[i]->RoundMs(shape, shape.reportsPerRound);
            if (ms < 0) state.SkipWithError("a report did not come");
            spent[i] += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
        }
        // Alone, the reporting rule reports only the facts that carry its credential.
        floorMs += floor.RoundMs(shape, shape.floorReports);
        linesMs += LinesMs(candidates);
    }
    reportGrowth(state, spent, sizes[0], sizes[2]);
    const double n = static_cast<double>(state.iterations());
    state.counters["middle_ms"] = std::chrono::duration<double, std::milli>(spent[1]).count() / n;
    state.counters["floor_ms"] = floorMs / n;
    state.counters["ratio"] = floorMs > 0 ? state.counters["largest_ms"] / (floorMs / n) : 0;
    // The floor with the Debug lines every candidate still gets.
    const double withLines = (floorMs + linesMs) / n;
    state.counters["lines_floor_ms"] = withLines;
    state.counters["ratio_to_lines_floor"] = withLines > 0 ? state.counters["largest_ms"] / withLines : 0;
}

// One shape of the many candidates of one source and event type: the
// candidates but the reporting rule, and how many of the quiet facts report.
void ManyCandidates(benchmark::State& state, RuleText rule, std::function<std::string(int)> quietCredential,
                    long quietReports, std::string prepareSql = std::string(), int largest = 20000) {
    const int candidates[3] = {5000, 10000, largest};
    Shape shape;
    shape.rule = std::move(rule);
    shape.prepareSql = std::move(prepareSql);
    shape.quietCredential = std::move(quietCredential);
    shape.reportsPerRound = quietReports + 1;
    shape.floorReports = 1;
    RunShape(state, shape, [&](int n) { return RuleFile(n - 1, shape.rule, kReportingRule); }, candidates,
             candidates[2]);
}

std::string NoOne(int) {
    return "nobody";
}

// Rules of five Credential values each, none of them the fact's.
std::string FiveCredentials(int i) {
    std::string values;
    for (int v = 0; v < 5; ++v) values += (v ? ";k" : "k") + std::to_string(i) + "-" + std::to_string(v);
    return Rule("u" + std::to_string(i), ",\"Condition\":{\"Credential\":\"" + values + "\"}");
}
BENCHMARK_CAPTURE(ManyCandidates, FiveCredentialsNoneTheFacts, FiveCredentials, NoOne, 0)
    ->Unit(benchmark::kMillisecond);

// Per-user rules of one Credential each; each quiet fact is one user's.
std::string OneUser(int i) {
    return Rule("u" + std::to_string(i), ",\"Condition\":{\"Credential\":\"user" + std::to_string(i) + "\"}");
}
std::string SomeUser(int n) {
    return "user" + std::to_string(n * 97);
}
BENCHMARK_CAPTURE(ManyCandidates, PerUserRules, OneUser, SomeUser, kQuietFacts)->Unit(benchmark::kMillisecond);

// Rules without conditions whose one schedule ended in 2000.
std::string Expired(int i) {
    return Rule("u" + std::to_string(i), ",\"Schedule\":[{\"Date\":\"20000101-20001231\"}]");
}
BENCHMARK_CAPTURE(ManyCandidates, ExpiredSchedules, Expired, NoOne, 0)->Unit(benchmark::kMillisecond);

const std::string kTheFacts = "c1";
std::string TheFacts(int) {
    return kTheFacts;
}
// Every rule but the reporting one reported a minute before the first fact.
const std::string kReportedAMinuteAgo =
    "INSERT OR REPLACE INTO event_trigger_frequency_state(event_uuid, last_trigger_timestamp, "
    "last_update_timestamp) SELECT event_uuid, 1699999940, 1699999940 FROM event_trigger_rule "
    "WHERE event_uuid <> 'reporting';";
const std::string kClosedSchedule = ",\"Schedule\":[{\"Date\":\"20000101-20001231\"}]";
const std::string kDailyLimit = ",\"FrequencyLimit\":{\"Time\":24,\"Unit\":1}";

// Rules holding the fact's own credential, whose one schedule ended in 2000.
std::string TheFactsCredentialClosed(int i) {
    return Rule("u" + std::to_string(i), ",\"Condition\":{\"Credential\":\"" + kTheFacts + "\"}" + kClosedSchedule);
}
BENCHMARK_CAPTURE(ManyCandidates, TheFactsCredentialScheduleClosed, TheFactsCredentialClosed, TheFacts, 0)
    ->Unit(benchmark::kMillisecond);

// Rules without conditions, one report a day, each reported a minute ago.
std::string DailyLimit(int i) {
    return Rule("u" + std::to_string(i), kDailyLimit);
}
BENCHMARK_CAPTURE(ManyCandidates, DailyLimitReportedAMinuteAgo, DailyLimit, NoOne, 0, kReportedAMinuteAgo)
    ->Unit(benchmark::kMillisecond);

// Both: the fact's credential, a closed schedule and a daily limit reached.
// Twelve JSON values a rule: the file's 200,000 admit 16,000 of them, not 20,000.
std::string Both(int i) {
    return Rule("u" + std::to_string(i),
                ",\"Condition\":{\"Credential\":\"" + kTheFacts + "\"}" + kClosedSchedule + kDailyLimit);
}
BENCHMARK_CAPTURE(ManyCandidates, CredentialScheduleAndLimit, Both, TheFacts, 0, kReportedAMinuteAgo, 16000)
    ->Unit(benchmark::kMillisecond);

// Reports per second from 19,999 rules that match every fact: with no fact
// arriving, and while facts keep arriving (each refused past the task bound
// once the waiting tasks fill it). "busy_to_idle" is the second over the first.
void BM_ReportRateWhileFactsArrive(benchmark::State& state) {
    const int kRules = 19999;
    const long kWindow = 2000;
    testsupport::TempDir dir;
    Site site(dir.path(), "rate",
              RuleFile(kRules - 1, [](int i) { return Rule("u" + std::to_string(i), ""); }, Rule("last", "")));
    if (!site.Ready()) {
        state.SkipWithError("rule file not loaded");
        return;
    }
    EventTriggerEvent event;
    event.sourceType = 0;
    event.sourceIndex = 1;
    event.eventType = 5;
    event.timestamp = 1700000000;
    auto rate = [&](long from) {
        if (!site.Host().WaitForReports(from)) return -1.0;
        const auto start = Clock::now();
        if (!site.Host().WaitForReports(from + kWindow)) return -1.0;
        return kWindow / std::chrono::duration<double>(Clock::now() - start).count();
    };
    double idle = 0;
    double busy = 0;
    for (auto _ : state) {
        // One fact's tasks, all handed over before the reports are counted.
        const long before = site.Host().HandedOver();
        site.Manager().OnEventTriggered(&event);
        while (site.Host().HandedOver() < before + kRules) std::this_thread::yield();
        idle = rate(site.Host().Reports() + 10);
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            EventTriggerEvent next = event;
            while (feeding.load()) {
                ++next.timestamp;
                if (site.Manager().OnEventTriggered(&next) != 0) std::this_thread::yield();
            }
        });
        busy = rate(site.Host().Reports() + 10);
        feeding = false;
        feeder.join();
        if (idle < 0 || busy < 0) state.SkipWithError("reports stopped");
    }
    state.counters["idle_reports_per_s"] = idle;
    state.counters["busy_reports_per_s"] = busy;
    state.counters["busy_to_idle"] = idle > 0 ? busy / idle : 0;
}
BENCHMARK(BM_ReportRateWhileFactsArrive)->Unit(benchmark::kMillisecond)->Iterations(1);

// The largest single rule at a quarter, half and all of the values a rule may
// hold; every fact carries its last value, so every fact reports.
void BM_LargestRule(benchmark::State& state) {
    const int largest = static_cast<int>(kEventTriggerMaxRuleConditionValues) - 1;
    const int sizes[3] = {largest / 4, largest / 2, largest};
    Shape shape;
    shape.rule = [](int) { return std::string(); };
    shape.quietCredential = [](int) { return std::string(kReportingCredential); };
    shape.reportsPerRound = kQuietFacts + 1;
    shape.floorReports = kQuietFacts + 1;
    RunShape(state, shape, [](int n) { return RuleFile(0, nullptr, LargestRule(n)); }, sizes, 1);
}
BENCHMARK(BM_LargestRule)->Unit(benchmark::kMillisecond);

}  // namespace

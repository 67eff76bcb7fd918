// One fact through what the rule worker does, against a real rule database of
// N stored rules of which k are candidates, beside the floor: the same four
// SELECTs prepared once and run inside one read transaction on another
// connection. Also one fact against the largest rule a file may hold, at three
// sizes, reporting how its time grows; the rule-file parser by rule count; and
// how many events the queue refuses at 100 events per second while a large
// rule file is saved.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/GrowthCounters.h"
#include "event_trigger/EventTriggerRuleManager.h"
#include "support/EventTriggerRecords.h"
#include "support/FakeRuleHandler.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::MakeFact;
using testsupport::MakeRule;

EventTriggerFact TheFact() {
    EventTriggerFact fact = MakeFact(EventTriggerSourceType::Relay, 1, 5, 1700000000);
    fact.perId = "p0";
    return fact;
}
const EventTriggerFact kFact = TheFact();

// N rules, the first k of them candidates for kFact; each has a condition the
// fact meets and a schedule that holds all day.
EventTriggerRuleConfigModel Model(int rules, int candidates) {
    EventTriggerRuleConfigModel model;
    for (int i = 0; i < rules; ++i) {
        const bool candidate = i < candidates;
        model.rules.push_back(MakeRule(EventTriggerSourceType::Relay, candidate ? 1 : 2 + i % 50,
                                       candidate ? 5 : 1 + i % 18, "u" + std::to_string(i)));
        EventTriggerConditionRecord condition;
        condition.conditionKey = "PerID";
        condition.conditionValue = "p0";
        model.conditions[static_cast<uint32_t>(i)].push_back(condition);
        EventTriggerScheduleRecord schedule;
        schedule.weeklyMask = 127;
        schedule.dailyEndSec = 86399;
        model.schedules[static_cast<uint32_t>(i)].push_back(schedule);
    }
    model.meta.ruleCount = rules;
    return model;
}

// The bare SQLite work a fact needs, on its own connection.
class Floor {
public:
    explicit Floor(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
        const char* texts[] = {
            "SELECT rule_id, source_type, source_index, event_type, event_uuid, event_descri, need_report_pic, "
            "frequency_time, frequency_unit, created_at FROM event_trigger_rule WHERE source_type=? AND "
            "source_index=? AND event_type=? ORDER BY rule_id ASC;",
            "SELECT condition_id, rule_id, condition_key, condition_value FROM event_trigger_condition WHERE "
            "rule_id=? ORDER BY condition_id ASC;",
            "SELECT schedule_id, rule_id, schedule_index, schedule_type, date_start, date_end, weekly_mask, "
            "daily_start_sec, daily_end_sec, raw_date, raw_weekly, raw_daily FROM event_trigger_schedule WHERE "
            "rule_id=? ORDER BY schedule_index ASC;",
            "SELECT event_uuid, last_trigger_timestamp, last_update_timestamp FROM event_trigger_frequency_state "
            "WHERE event_uuid=?;",
        };
        for (int i = 0; i < 4; ++i) sqlite3_prepare_v2(db_, texts[i], -1, &stmt_[i], nullptr);
    }
    ~Floor() {
        for (sqlite3_stmt* s : stmt_) sqlite3_finalize(s);
        sqlite3_close(db_);
    }

    size_t Run(const EventTriggerFact& fact) {
        sqlite3_exec(db_, "BEGIN;", nullptr, nullptr, nullptr);
        std::vector<std::pair<int64_t, std::string>> rules;
        sqlite3_stmt* c = stmt_[0];
        sqlite3_bind_int(c, 1, fact.sourceType);
        sqlite3_bind_int(c, 2, fact.sourceIndex);
        sqlite3_bind_int(c, 3, fact.eventType);
        while (sqlite3_step(c) == SQLITE_ROW)
            rules.emplace_back(sqlite3_column_int64(c, 0),
                               reinterpret_cast<const char*>(sqlite3_column_text(c, 4)));
        sqlite3_reset(c);
        size_t rows = 0;
        for (const auto& rule : rules) {
            for (int i = 1; i <= 2; ++i) {
                sqlite3_bind_int64(stmt_[i], 1, rule.first);
                while (sqlite3_step(stmt_[i]) == SQLITE_ROW) rows += sqlite3_column_bytes(stmt_[i], 3) > 0;
                sqlite3_reset(stmt_[i]);
            }
            sqlite3_bind_text(stmt_[3], 1, rule.second.data(), static_cast<int>(rule.second.size()),
                              SQLITE_TRANSIENT);
            while (sqlite3_step(stmt_[3]) == SQLITE_ROW) ++rows;
            sqlite3_reset(stmt_[3]);
        }
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
        return rows;
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_[4] = {};
};

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void BM_MatchOneFact(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    const int candidates = static_cast<int>(state.range(1));
    testsupport::TempDir dir;
    const std::string path = dir.file("rules.db");
    SqliteEventTriggerRuleStorage storage;
    if (!storage.Open(path) || !storage.SaveRuleConfig(Model(rules, candidates))) {
        state.SkipWithError("rule database not built");
        return;
    }
    EventTriggerRuleMatcher matcher;
    Floor floor(path);
    double library = 0, bare = 0;
    std::vector<EventTriggerRuleRecord> matched;
    for (auto _ : state) {
        matched.clear();
        const auto t0 = Clock::now();
        MatchFactRules(storage, matcher, nullptr, kFact, &matched);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(floor.Run(kFact));
        const auto t2 = Clock::now();
        library += Micros(t1 - t0);
        bare += Micros(t2 - t1);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    if (matched.size() != static_cast<size_t>(candidates)) state.SkipWithError("candidates did not all match");
    const double n = static_cast<double>(state.iterations());
    state.counters["library_us"] = library / n;
    state.counters["floor_us"] = bare / n;
    state.counters["ratio"] = bare > 0 ? library / bare : 0;
}
BENCHMARK(BM_MatchOneFact)
    ->ArgNames({"rules", "candidates"})
    ->Args({10, 1})
    ->Args({10, 5})
    ->Args({1000, 1})
    ->Args({1000, 5})
    ->Args({1000, 100})
    ->Args({1000, 1000})
    ->Args({10000, 5})
    ->Args({10000, 100})
    ->Args({10000, 1000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// One rule of n Credential values and n / 10 schedules, read through the
// parser as a file would bring it: the fact's credential is the last value and
// only the last schedule holds at its time, so every value and schedule is
// looked at. The largest is the largest rule a file may hold.
std::string LargeRuleFile(size_t values) {
    std::string text = "{\"EventTriggerRule\":[{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},"
                       "\"EventRuleList\":[{\"EventType\":5,\"EventUUID\":\"large\",\"Condition\":{\"Credential\":\"";
    for (size_t i = 0; i < values; ++i) text += (i ? ";c" : "c") + std::to_string(i);
    text += "\"},\"Schedule\":[";
    for (size_t i = 1; i < values / 10; ++i) text += "{\"Date\":\"20000101-20000102\"},";
    return text + "{\"Daily\":\"00:00:00-23:59:59\"}]}]}]}";
}

void BM_MatchLargestRule(benchmark::State& state) {
    const size_t largest = kEventTriggerMaxRuleConditionValues;
    const size_t sizes[3] = {largest / 4, largest / 2, largest};
    testsupport::TempDir dir;
    std::unique_ptr<SqliteEventTriggerRuleStorage> storages[3];
    EventTriggerFact facts[3];
    EventTriggerRuleParser parser(nullptr);
    for (int i = 0; i < 3; ++i) {
        EventTriggerRuleConfigModel model;
        storages[i] = std::make_unique<SqliteEventTriggerRuleStorage>();
        if (!parser.Parse(LargeRuleFile(sizes[i]), EventTriggerRuleConfigInfo(), &model) ||
            !storages[i]->Open(dir.file("rules" + std::to_string(i) + ".db")) ||
            !storages[i]->SaveRuleConfig(model)) {
            state.SkipWithError("largest rule not stored");
            return;
        }
        facts[i] = kFact;
        facts[i].credential = "c" + std::to_string(sizes[i] - 1);
    }
    EventTriggerRuleMatcher matcher;
    Clock::duration spent[3] = {};
    std::vector<EventTriggerRuleRecord> matched;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            matched.clear();
            const auto start = Clock::now();
            MatchFactRules(*storages[i], matcher, nullptr, facts[i], &matched);
            spent[i] += Clock::now() - start;
            if (matched.size() != 1) state.SkipWithError("the largest rule did not match");
        }
    }
    reportGrowth(state, spent, static_cast<double>(sizes[0]), static_cast<double>(sizes[2]));
    state.counters["largest_values"] = static_cast<double>(sizes[2]);
    state.counters["largest_schedules"] = static_cast<double>(sizes[2] / 10);
}
BENCHMARK(BM_MatchLargestRule)->Unit(benchmark::kMillisecond);

// One group of n rules: a quadratic walk shows as a growing cost per rule.
std::string RuleFile(int rules, int conditionsPerRule) {
    std::string text = "{\"EventTriggerRule\":[{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},"
                       "\"EventRuleList\":[";
    for (int i = 0; i < rules; ++i) {
        if (i) text += ',';
        text += "{\"EventType\":5,\"EventUUID\":\"u" + std::to_string(i) + "\",\"Condition\":{\"PerID\":\"";
        for (int c = 0; c < conditionsPerRule; ++c) text += (c ? ";p" : "p") + std::to_string(c);
        text += "\"},\"Schedule\":[{\"Weekly\":\"12345\",\"Daily\":\"08:00:00-18:00:00\"}]}";
    }
    return text + "]}]}";
}

void BM_ParseRuleFile(benchmark::State& state) {
    const int rules = static_cast<int>(state.range(0));
    const std::string text = RuleFile(rules, 1);
    EventTriggerRuleParser parser(nullptr);
    for (auto _ : state) {
        EventTriggerRuleConfigModel model;
        if (!parser.Parse(text, EventTriggerRuleConfigInfo(), &model)) state.SkipWithError("rule file refused");
        benchmark::DoNotOptimize(model.rules.size());
    }
    // Shown as the time per rule: flat when parsing grows linearly.
    state.counters["per_rule"] = benchmark::Counter(
        static_cast<double>(rules), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseRuleFile)->Arg(1000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Events at 100 per second into a manager while a file of 100,000 conditions
// is saved; the counter is how many the queue refused.
void BM_QueueDuringLargeSave(benchmark::State& state) {
    testsupport::TempDir dir;
    testsupport::FakeRuleHandler host;
    EventTriggerRuleManagerConfig config;
    std::snprintf(config.dbPath, sizeof config.dbPath, "%s", dir.file("rules.db").c_str());
    std::snprintf(config.pictureDir, sizeof config.pictureDir, "%s", dir.path().c_str());
    config.deviceProfile.relayCount = 2;
    EventTriggerRuleManager manager(&host);
    if (!manager.Initialize(&config)) {
        state.SkipWithError("manager not initialised");
        return;
    }
    const std::string file = dir.file("rules.json");
    std::ofstream(file) << RuleFile(1000, 100);
    int64_t refused = 0, sent = 0;
    for (auto _ : state) {
        std::atomic<bool> saving{true};
        std::thread events([&] {
            EventTriggerEvent event;
            event.sourceType = 0;
            event.sourceIndex = 2;
            event.eventType = 5;
            auto next = Clock::now();
            while (saving.load()) {
                ++sent;
                if (manager.OnEventTriggered(&event) == static_cast<int>(EventTriggerResult::QueueFull)) ++refused;
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        const bool saved = manager.UpdateRuleConfig(file.c_str(), nullptr);
        saving = false;
        events.join();
        if (!saved) state.SkipWithError("rule file not saved");
    }
    state.counters["events"] = static_cast<double>(sent);
    state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_QueueDuringLargeSave)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

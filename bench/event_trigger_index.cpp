// Building the rule worker's index of the stored rules, as the first fact
// after a save or an open does: the storage opened on a real file and the
// index built, per round. The floor is a plain scan of the same rows on a
// connection of its own: every rule, condition and schedule column read once.
// "ratio" is the build's time over the floor's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "event_trigger/EventTriggerRuleParser.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wraps the rules in a single trigger source. `rules` goes in as it stands, so the caller has to
// join the rule objects with commas and leave none at the end.
std::string File(const std::string& rules) {
    return "{\"EventTriggerRule\":[{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},\"EventRuleList\":[" +
           rules + "]}]}";
}

std::string Uuid(int i) {
    return "u" + std::to_string(i);
}

// 20,000 rules of five values of `key` no two rules share, one or two daily
// schedules each.
std::string DistinctValues(const char* key) {
    // Uuid(i) inside each value keeps the values distinct across rules, the last letter within a
    // rule: rule 7 holds "value-u7a;value-u7b;value-u7c;value-u7d;value-u7e". That makes 100,000
    // values in all.
    std::string rules;
    for (int i = 0; i < 20000; ++i) {
        std::string values;
        for (char v = 'a'; v <= 'e'; ++v) values += std::string(v == 'a' ? "" : ";") + "value-" + Uuid(i) + v;
        // Even i adds the second schedule, so 20,000 rules carry 30,000 schedules. `key` is pasted
        // in unescaped and must be plain text.
        rules += std::string(i ? "," : "") + "{\"EventType\":5,\"EventUUID\":\"" + Uuid(i) + "\",\"Condition\":{\"" +
                 key + "\":\"" + values + "\"},\"Schedule\":[{\"Daily\":\"00:00:00-23:59:59\"}" +
                 (i % 2 ? "" : ",{\"Daily\":\"08:00:00-18:00:00\"}") + "]}";
    }
    return File(rules);
}

// 39 rules of a thousand schedules each.
std::string ManySchedules() {
    const std::string schedule =
        "{\"Type\":0,\"Date\":\"20260101-20261231\",\"Weekly\":\"0123456\",\"Daily\":\"00:00:00-23:59:59\"}";
    std::string rules;
    for (int i = 0; i < 39; ++i) {
        rules += std::string(i ? "," : "") + "{\"EventType\":5,\"EventUUID\":\"" + Uuid(i) + "\",\"Schedule\":[";
        for (int s = 0; s < 1000; ++s) rules += (s ? "," : "") + schedule;
        rules += "]}";
    }
    return File(rules);
}

// True only when the statement ran to its end; an error in the middle of the rows leaves another
// code in `ret` and gives false. An empty table counts as success.
bool Scan(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    int ret;
    while ((ret = sqlite3_step(stmt)) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            // Reading by the stored type spares text a conversion to a number. Whatever is not
            // text takes the integer path, where NULL reads as 0.
            if (sqlite3_column_type(stmt, c) == SQLITE_TEXT) {
                benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
            } else {
                benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c));
            }
        }
    }
    // Must come before the caller's sqlite3_close, which refuses to close a connection that still
    // has an open statement.
    sqlite3_finalize(stmt);
    return ret == SQLITE_DONE;
}

bool Floor(const std::string& path) {
    sqlite3* db = nullptr;
    // One transaction spans the four scans, so they read a single snapshot and do not each start a
    // read of their own. The first failure skips the rest, and the close below runs either way.
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK &&
              Scan(db, "SELECT * FROM event_trigger_rule;") && Scan(db, "SELECT * FROM event_trigger_condition;") &&
              Scan(db, "SELECT * FROM event_trigger_schedule;") &&
              Scan(db, "SELECT * FROM event_trigger_frequency_state;");
    sqlite3_close(db);
    return ok;
}

void Build(benchmark::State& state, const std::string& text) {
    testsupport::TempDir dir;
    const std::string path = dir.file("rules.db");
    {
        // This storage lives only in the inner block, so it is destroyed before the first round
        // and every round opens the file anew.
        SqliteEventTriggerRuleStorage storage;
        EventTriggerRuleConfigModel model;
        if (!storage.Open(path) || !EventTriggerRuleParser().Parse(text, EventTriggerRuleConfigInfo(), &model) ||
            !storage.SaveRuleConfig(model)) {
            state.SkipWithError("save failed");
            return;
        }
    }
    Clock::duration floor{};
    Clock::duration spent{};
    for (auto _ : state) {
        // The pause keeps the scan out of the benchmark's reported time; the scan and the build
        // are each timed with Clock so that the two can be divided.
        state.PauseTiming();
        auto start = Clock::now();
        if (!Floor(path)) state.SkipWithError("scan failed");
        floor += Clock::now() - start;
        state.ResumeTiming();
        start = Clock::now();
        // A new storage each round, so no index is carried over from the last one. `spent` is
        // taken before its destructor runs and leaves the teardown out.
        SqliteEventTriggerRuleStorage storage;
        storage.Open(path);
        storage.BeginReadBatch();
        if (storage.RuleIndex() == nullptr) state.SkipWithError("index not built");
        storage.EndReadBatch();
        spent += Clock::now() - start;
    }
    state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() /
                                 static_cast<double>(state.iterations());
    // Both totals cover the same rounds, so their quotient needs no division by the iterations:
    // 600 ms over 200 ms gives 3.
    state.counters["ratio"] = floor.count() > 0 ? static_cast<double>(spent.count()) / floor.count() : 0;
}

void BM_IndexOfDistinctCredentials(benchmark::State& state) {
    Build(state, DistinctValues("Credential"));
}
BENCHMARK(BM_IndexOfDistinctCredentials)->Unit(benchmark::kMillisecond);

void BM_IndexOfDistinctPerIds(benchmark::State& state) {
    Build(state, DistinctValues("PerID"));
}
BENCHMARK(BM_IndexOfDistinctPerIds)->Unit(benchmark::kMillisecond);

// The opposite shape to the two above: 39 rules with no conditions but 39,000 schedules, so the
// schedule rows dominate.
void BM_IndexOfSchedules(benchmark::State& state) {
    Build(state, ManySchedules());
}
BENCHMARK(BM_IndexOfSchedules)->Unit(benchmark::kMillisecond);

}  // namespace

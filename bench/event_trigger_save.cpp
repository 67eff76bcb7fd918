// Saving a rule file over many stored rules, through the public interface and
// SQLite on a file. Each round saves 19,999 rules of 127-byte uuids (the
// floor: what the rules already stored took to save), then a file over them:
// one rule whose uuid alone is the file's size, or the stored rules again.
// "ratio" is the second save's time over the floor's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "event_trigger/EventTriggerRuleManager.h"
#include "support/NullRuleHandler.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string File(const std::string& rules) {
    return "{\"EventTriggerRule\":[{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},\"EventRuleList\":[" +
           rules + "]}]}";
}

std::string Rule(const std::string& uuid) {
    return "{\"EventType\":5,\"EventUUID\":\"" + uuid + "\"}";
}

std::string StoredRules() {
    std::string rules;
    for (int i = 0; i < 19999; ++i) {
        const std::string digits = std::to_string(i);
        rules += (i ? "," : "") + Rule(std::string(127 - digits.size(), 'u') + digits);
    }
    return File(rules);
}

void Save(benchmark::State& state, const std::string& text) {
    testsupport::TempDir dir;
    testsupport::NullRuleHandler host;
    EventTriggerRuleManagerConfig config;
    std::snprintf(config.dbPath, sizeof(config.dbPath), "%s", dir.file("rules.db").c_str());
    std::snprintf(config.pictureDir, sizeof(config.pictureDir), "%s", dir.path().c_str());
    EventTriggerRuleManager manager(&host);
    if (!manager.Initialize(&config)) {
        state.SkipWithError("initialize failed");
        return;
    }
    const std::string stored = StoredRules();
    const std::string storedPath = dir.file("stored.json");
    const std::string path = dir.file("rules.json");
    std::ofstream(storedPath, std::ios::binary) << stored;
    std::ofstream(path, std::ios::binary) << text;
    Clock::duration floor{};
    Clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        auto start = Clock::now();
        if (!manager.UpdateRuleConfig(storedPath.c_str(), nullptr)) state.SkipWithError("stored rules refused");
        floor += Clock::now() - start;
        state.ResumeTiming();
        start = Clock::now();
        // Taken or refused alike: a rule whose uuid no report can hold is skipped.
        manager.UpdateRuleConfig(path.c_str(), nullptr);
        spent += Clock::now() - start;
    }
    state.counters["floor_ms"] = std::chrono::duration<double, std::milli>(floor).count() /
                                 static_cast<double>(state.iterations());
    state.counters["ratio"] = floor.count() > 0 ? static_cast<double>(spent.count()) / floor.count() : 0;
    state.counters["file_bytes"] = static_cast<double>(text.size());
}

void BM_LongUuidOverStoredRules(benchmark::State& state) {
    Save(state, File(Rule(std::string(static_cast<size_t>(state.range(0)), 'u'))));
}
BENCHMARK(BM_LongUuidOverStoredRules)->Arg(500000)->Arg(4000000)->Unit(benchmark::kMillisecond);

void BM_StoredRulesAgain(benchmark::State& state) {
    Save(state, StoredRules());
}
BENCHMARK(BM_StoredRulesAgain)->Unit(benchmark::kMillisecond);

}  // namespace

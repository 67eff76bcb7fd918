// The rule-file parser on three sizes of each shape that once cost more than
// linear time: many groups of one rule, one Condition with many distinct keys,
// and one Condition key followed by many empty repeats of it. Each benchmark
// parses all three sizes and reports how the time grew from the smallest to
// the largest against how the text grew: "growth" near 1 is linear work.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include "bench/GrowthCounters.h"
#include "event_trigger/EventTriggerRuleParser.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string File(const std::string& groups) {
    return "{\"EventTriggerRule\":[" + groups + "]}";
}

std::string RuleWithCondition(const std::string& condition) {
    return File(
        "{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},\"EventRuleList\":[{\"EventType\":7,"
        "\"EventUUID\":\"u\",\"Condition\":{" +
        condition + "}}]}");
}

// n groups, one rule each.
std::string Groups(int n) {
    std::string groups;
    for (int i = 0; i < n; ++i) {
        if (i) groups += ',';
        groups +=
            "{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},\"EventRuleList\":[{\"EventType\":7,"
            "\"EventUUID\":\"u" +
            std::to_string(i) + "\",\"EventDescri\":\"door opened by a card\"}]}";
    }
    return File(groups);
}

// One Condition of n distinct keys.
std::string ConditionKeys(int n) {
    std::string members;
    for (int i = 0; i < n; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"v\"";
    return RuleWithCondition(members);
}

// "Credential" with n values, then n empty repeats of the key.
std::string RepeatedKey(int n) {
    std::string members = "\"Credential\":\"";
    for (int i = 0; i < n; ++i) members += (i ? ";c" : "c") + std::to_string(i);
    members += "\"";
    for (int i = 0; i < n; ++i) members += ",\"Credential\":\"\"";
    return RuleWithCondition(members);
}

size_t ConditionCount(const EventTriggerRuleConfigModel& model) {
    size_t count = 0;
    for (const auto& entry : model.conditions) count += entry.second.size();
    return count;
}

void Growth(benchmark::State& state, const std::function<std::string(int)>& make, int smallest) {
    const int sizes[3] = {smallest, smallest * 2, smallest * 4};
    std::string texts[3];
    for (int i = 0; i < 3; ++i) texts[i] = make(sizes[i]);
    EventTriggerRuleParser parser(nullptr);
    Clock::duration spent[3] = {};
    size_t conditions = 0;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            EventTriggerRuleConfigModel model;
            const auto start = Clock::now();
            const bool ok = parser.Parse(texts[i], EventTriggerRuleConfigInfo(), &model);
            spent[i] += Clock::now() - start;
            if (!ok) state.SkipWithError("rule file refused");
            if (i == 2) conditions = ConditionCount(model);
            benchmark::DoNotOptimize(model.rules.data());
        }
    }
    reportGrowth(state, spent, static_cast<double>(texts[0].size()), static_cast<double>(texts[2].size()));
    state.counters["largest_bytes"] = static_cast<double>(texts[2].size());
    state.counters["largest_conditions"] = static_cast<double>(conditions);
}

void BM_RuleGroups(benchmark::State& state) {
    Growth(state, Groups, static_cast<int>(kEventTriggerMaxRuleGroups / 4));
}
BENCHMARK(BM_RuleGroups)->Unit(benchmark::kMillisecond);

void BM_ConditionKeys(benchmark::State& state) {
    Growth(state, ConditionKeys, static_cast<int>(kEventTriggerMaxRuleConditionValues / 4));
}
BENCHMARK(BM_ConditionKeys)->Unit(benchmark::kMillisecond);

void BM_RepeatedConditionKey(benchmark::State& state) {
    Growth(state, RepeatedKey, 250);
}
BENCHMARK(BM_RepeatedConditionKey)->Unit(benchmark::kMillisecond);

}  // namespace

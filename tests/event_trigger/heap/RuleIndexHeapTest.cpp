// What the rule worker's index of the stored rules holds between events, for
// the densest files the limits and the save's charge take: texts to the
// file's size, and every condition value and schedule a file may carry. Only operator new is
// counted here (SQLite keeps its own heap, its cache included), so what
// stays after the index is built is the index.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "event_trigger/EventTriggerRuleManager.h"
#include "support/HeapCounter.h"
#include "support/TempDir.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// The bound on the board, and twice that where every pointer takes 8 bytes.
constexpr std::size_t kBound = sizeof(void*) == 4 ? 8 * kMiB : 16 * kMiB;
constexpr std::size_t kCap = kEventTriggerMaxRuleFileSize;
constexpr int kRules = static_cast<int>(kEventTriggerMaxRules);

std::string File(const std::string& rules) {
    return "{\"EventTriggerRule\":[{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},\"EventRuleList\":[" +
           rules + "]}]}";
}

std::string Uuid(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "u%05d", i);
    return text;
}

// Every rule a file may hold, its description as long as the file allows.
std::string LongTexts() {
    const std::string empty = File("");
    const std::string rule = "{\"EventType\":5,\"EventUUID\":\"u00000\",\"EventDescri\":\"\"},";
    const std::size_t each = (kCap - empty.size()) / kRules - rule.size();
    std::string rules;
    for (int i = 0; i < kRules; ++i) {
        if (i) rules += ',';
        rules += "{\"EventType\":5,\"EventUUID\":\"" + Uuid(i) + "\",\"EventDescri\":\"" + std::string(each, 'd') +
                 "\"}";
    }
    return File(rules);
}

// `count` rules, five values each, as many schedules as the JSON values left
// allow, and the rest of the bytes in descriptions or, with `distinct`, in
// values no two rules share.
std::string ConditionsAndSchedules(int count, bool distinct) {
    std::string rules;
    for (int i = 0; i < count; ++i) {
        if (i) rules += ',';
        std::string values = "a;b;c;d;e";
        if (distinct) {
            values.clear();
            for (char v = 'a'; v <= 'e'; ++v) values += std::string(v == 'a' ? "" : ";") + "#" + Uuid(i) + v;
        }
        rules += "{\"EventType\":5,\"EventUUID\":\"" + Uuid(i) + "\",\"Condition\":{\"Credential\":\"" + values +
                 "\"},\"Schedule\":[";
        // Nine JSON values a rule, two more for a second schedule: 200,000 at most.
        const int schedules = i % 2 == 0 && i >= 20 ? 2 : 1;
        for (int s = 0; s < schedules; ++s)
            rules += std::string(s ? "," : "") + "{\"Daily\":\"00:00:00-23:59:59\"}";
        rules += std::string("],\"EventDescri\":\"") + (distinct ? "" : "#") + "\"}";
    }
    std::string file = File(rules);
    const std::size_t room = (kCap - file.size()) / (distinct ? 5 * count : count);
    std::string grown;
    for (std::size_t at = 0; at < file.size(); ++at) {
        if (file[at] == '#') {
            grown += std::string(room, 'd');
        } else {
            grown += file[at];
        }
    }
    return grown;
}

// Every rule a file may hold where the save's charge admits that many (on the
// board it admits fewer of this shape), else the most it admits.
std::string Densest(bool distinct) {
    const EventTriggerRuleParser parser;
    if (parser.Admit(ConditionsAndSchedules(kRules, distinct), nullptr).empty())
        return ConditionsAndSchedules(kRules, distinct);
    int taken = 1;
    int refused = kRules;
    while (refused - taken > kRules / 200) {
        const int middle = taken + (refused - taken) / 2;
        (parser.Admit(ConditionsAndSchedules(middle, distinct), nullptr).empty() ? taken : refused) = middle;
    }
    return ConditionsAndSchedules(taken, distinct);
}
std::string DensestConditionsAndSchedules() {
    return Densest(false);
}
std::string DensestDistinctValues() {
    return Densest(true);
}

TEST(RuleIndexHeapTest, HeldBetweenEventsStaysWithinItsBound) {
    struct Case {
        const char* name;
        std::string (*make)();
    };
    for (const Case& c :
         {Case{"long texts", LongTexts}, Case{"conditions and schedules", DensestConditionsAndSchedules},
          Case{"distinct values", DensestDistinctValues}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        SqliteEventTriggerRuleStorage storage;
        ASSERT_TRUE(storage.Open(dir.file("rules.db")));
        std::size_t rules = 0;
        {
            const std::string text = c.make();
            ASSERT_LE(text.size(), kCap);
            EventTriggerRuleConfigModel model;
            ASSERT_TRUE(EventTriggerRuleParser().Parse(text, EventTriggerRuleConfigInfo(), &model));
            rules = model.rules.size();
            ASSERT_GT(rules, static_cast<std::size_t>(kRules) / 2);
            ASSERT_TRUE(storage.SaveRuleConfig(model));
        }
        const std::size_t before = testsupport::heapInUse();
        storage.BeginReadBatch();
        const bool built = storage.RuleIndex() != nullptr;
        storage.EndReadBatch();
        ASSERT_TRUE(built);
        const std::size_t held = testsupport::heapInUse() - before;
        std::printf("rule index of \"%s\" (%zu rules): %zu bytes held (%s)\n", c.name, rules, held,
                    testsupport::heapCountsBlocks() ? "as the heap hands blocks out" : "as asked for");
        EXPECT_LE(held, kBound);
        EXPECT_GT(held, kCap / 2);
    }
}

}  // namespace

// What saving one rule file holds at its peak, for the densest file of each
// shape that the limits still take. operator new is counted by the replaced
// one of support/HeapCounter.cpp; cJSON and SQLite allocate with malloc, so
// both are handed the same counter through their allocation hooks.

#include <cjson/cJSON.h>
#include <malloc.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerRuleManager.h"
#include "support/FakeRuleHandler.h"
#include "support/HeapCounter.h"
#include "support/TempDir.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// The bound on the board, and twice that where every pointer takes 8 bytes.
constexpr std::size_t kBound = sizeof(void*) == 4 ? 32 * kMiB : 64 * kMiB;
constexpr std::size_t kCap = kEventTriggerMaxRuleFileSize;

void* SqliteMalloc(int size) {
    return testsupport::countedMalloc(static_cast<std::size_t>(size));
}
void SqliteFree(void* p) {
    testsupport::countedFree(p);
}
void* SqliteRealloc(void* p, int size) {
    return testsupport::countedRealloc(p, static_cast<std::size_t>(size));
}
int SqliteSize(void* p) {
    return static_cast<int>(malloc_usable_size(p));
}
int SqliteRoundup(int size) {
    return (size + 7) & ~7;
}
int SqliteInit(void*) {
    return SQLITE_OK;
}
void SqliteShutdown(void*) {}

// Before any test opens a database: SQLite takes its allocator only while it
// is not yet initialised.
const bool kHooked = [] {
    static const sqlite3_mem_methods methods = {SqliteMalloc, SqliteFree,     SqliteRealloc, SqliteSize,
                                                SqliteRoundup, SqliteInit, SqliteShutdown, nullptr};
    cJSON_Hooks hooks = {testsupport::countedMalloc, testsupport::countedFree};
    cJSON_InitHooks(&hooks);
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}();

std::string Group(const std::string& rules, int sourceIndex = 1) {
    return "{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":" + std::to_string(sourceIndex) +
           "},\"EventRuleList\":[" + rules + "]}";
}
std::string File(const std::string& groups) {
    return "{\"EventTriggerRule\":[" + groups + "]}";
}
std::string Rule(const std::string& uuid, const std::string& extra = "") {
    return "{\"EventType\":5,\"EventUUID\":\"" + uuid + "\"" + extra + "}";
}
// `n` written with at least `width` characters, so that texts fill the cap.
std::string Padded(std::size_t n, std::size_t width) {
    std::string digits = std::to_string(n);
    return std::string(width > digits.size() ? width - digits.size() : 0, 'x') + digits;
}
// Joins `count` parts made by `part`, separated by `separator`.
std::string Join(std::size_t count, const std::function<std::string(std::size_t)>& part,
                 const char* separator = ",") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += separator;
        text += part(i);
    }
    return text;
}

struct Shape {
    const char* name;
    std::string text;
    int rules;
};

std::vector<Shape> DensestShapes() {
    std::vector<Shape> shapes;
    const std::size_t ruleValues = kEventTriggerMaxRuleConditionValues;
    const std::size_t valueRules = kEventTriggerMaxConditionValues / ruleValues;
    // Condition values as long as the cap lets every rule have its most.
    const std::size_t valueWidth = (kCap - 4096) / kEventTriggerMaxConditionValues - 1;
    shapes.push_back({"condition values", File(Group(Join(valueRules, [&](std::size_t r) {
                          return Rule("u" + std::to_string(r),
                                      ",\"Condition\":{\"Credential\":\"" +
                                          Join(ruleValues, [&](std::size_t v) { return Padded(v, valueWidth); },
                                               ";") +
                                          "\"}");
                      }))),
                      static_cast<int>(valueRules)});
    const std::size_t rules = kEventTriggerMaxRules;
    const std::size_t ruleWidth = ((kCap - 4096) / rules - 60) / 2;
    shapes.push_back({"rules with their own credential", File(Group(Join(rules, [&](std::size_t r) {
                          return Rule(Padded(r, ruleWidth),
                                      ",\"Condition\":{\"Credential\":\"" + Padded(r, ruleWidth) + "\"}");
                      }))),
                      static_cast<int>(rules)});
    // Saved over itself, the save also holds the trigger times of the rules before.
    shapes.push_back(shapes.back());
    shapes.back().name = "the same rules saved again";
    // Every member a schedule can have, as many as the JSON values allow.
    const std::string schedule =
        "{\"Type\":0,\"Date\":\"20260101-20261231\",\"Weekly\":\"0123456\",\"Daily\":\"00:00:00-23:59:59\"}";
    const std::size_t perRule = kEventTriggerMaxRuleSchedules;
    const std::size_t scheduleRules = (kEventTriggerMaxJsonValues - 16) / (perRule * 5 + 4);
    shapes.push_back({"schedules", File(Group(Join(scheduleRules, [&](std::size_t r) {
                          return Rule("u" + std::to_string(r),
                                      ",\"Schedule\":[" + Join(perRule, [&](std::size_t) { return schedule; }) + "]");
                      }))),
                      static_cast<int>(scheduleRules)});
    const std::size_t groups = kEventTriggerMaxRuleGroups;
    const std::size_t descriWidth = (kCap - 4096) / groups - 150;
    shapes.push_back({"groups of one rule", File(Join(groups, [&](std::size_t g) {
                          return Group(Rule("u" + std::to_string(g),
                                            ",\"EventDescri\":\"" + Padded(g, descriWidth) + "\""),
                                       static_cast<int>(g + 1));
                      })),
                      static_cast<int>(groups)});
    // The most JSON values, each as short as it can be written: all tree.
    const std::size_t values = kEventTriggerMaxJsonValues - 8;
    shapes.push_back({"bare numbers", "{\"EventTriggerRule\":[],\"x\":[" + Join(values, [](std::size_t) { return "0"; }) + "]}",
                      0});
    // As many Condition keys as values allow, each yielding nothing.
    const std::size_t keys = (kEventTriggerMaxJsonValues - 16);
    const std::size_t keyWidth = (kCap - 4096) / keys - 6;
    shapes.push_back({"condition keys", File(Group(Rule("u", ",\"Condition\":{" + Join(keys, [&](std::size_t k) {
                                                          return "\"" + Padded(k, keyWidth) + "\":\"\"";
                                                      }) + "}"))),
                      1});
    // What a site writes: 10,000 rules over a few sources, each with every
    // member a rule can have. The limits must take it.
    shapes.push_back({"a site's 10,000 rules", File(Join(10, [&](std::size_t g) {
                          return Group(Join(1000, [&](std::size_t r) {
                                           return Rule("3f2a9c4e-0000-4000-8000-" + Padded(g * 1000 + r, 12),
                                                       ",\"EventDescri\":\"Front door opened by card\","
                                                       "\"NeedReportPic\":1,\"FrequencyLimit\":{\"Time\":5,\"Unit\":0},"
                                                       "\"Condition\":{\"Credential\":\"" + Padded(r, 8) +
                                                           "\",\"PerID\":\"P" + Padded(r, 7) +
                                                           "\"},\"Schedule\":[{\"Type\":0,\"Date\":"
                                                           "\"20260101-20261231\",\"Weekly\":\"12345\","
                                                           "\"Daily\":\"08:00:00-18:00:00\"}]");
                                       }),
                                       static_cast<int>(g + 1));
                      })),
                      10000});
    // One text as long as the cap allows, kept in the model and the database.
    shapes.push_back({"one long description",
                      File(Group(Rule("u", ",\"EventDescri\":\"" + std::string(kCap - 200, 'd') + "\""))), 1});
    return shapes;
}

TEST(RuleFileHeapTest, DensestFileOfEachShapeStaysWithinTheBound) {
    ASSERT_TRUE(kHooked);
    testsupport::TempDir dir;
    testsupport::FakeRuleHandler host;
    EventTriggerRuleManagerConfig config;
    std::snprintf(config.dbPath, sizeof(config.dbPath), "%s", dir.file("rules.db").c_str());
    std::snprintf(config.pictureDir, sizeof(config.pictureDir), "%s", dir.path().c_str());
    EventTriggerRuleManager manager(&host);
    ASSERT_TRUE(manager.Initialize(&config));
    const std::string path = dir.file("rules.json");
    for (const Shape& shape : DensestShapes()) {
        SCOPED_TRACE(shape.name);
        ASSERT_LE(shape.text.size(), kCap);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << shape.text;
        host.ClearLogs();
        const std::size_t before = testsupport::restartHeapPeak();
        ASSERT_TRUE(manager.UpdateRuleConfig(path.c_str(), nullptr));
        const std::size_t peak = testsupport::heapPeak() - before;
        std::printf("%-32s %8zu bytes  peak %6.1f MiB\n", shape.name, shape.text.size(),
                    static_cast<double>(peak) / kMiB);
        EXPECT_LE(peak, kBound);
        EXPECT_TRUE(host.HasLog(EventTriggerLogLevel::Info, "rules=" + std::to_string(shape.rules) + ","));
    }
    manager.Shutdown();
}

}  // namespace

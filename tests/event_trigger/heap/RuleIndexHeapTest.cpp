// What the rule worker's index of the stored rules holds between events, and
// at most while it is built, for the densest files the limits and the save's
// charge take: texts to the file's size, and every condition value and
// schedule a file may carry. Only operator new is counted here (SQLite keeps
// its own heap, its cache included), so what stays after the index is built
// is the index.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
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
// What the README says the index keeps at most.
constexpr std::size_t kKept = 6 * kMiB;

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

// `count` rules, five values of `key` each, as many schedules as the JSON
// values left allow, and the rest of the bytes in descriptions or, with
// `distinct`, in values no two rules share.
std::string ConditionsAndSchedules(int count, bool distinct, const char* key = "Credential") {
    std::string rules;
    for (int i = 0; i < count; ++i) {
        if (i) rules += ',';
        std::string values = "a;b;c;d;e";
        if (distinct) {
            values.clear();
            for (char v = 'a'; v <= 'e'; ++v) values += std::string(v == 'a' ? "" : ";") + "#" + Uuid(i) + v;
        }
        rules += "{\"EventType\":5,\"EventUUID\":\"" + Uuid(i) + "\",\"Condition\":{\"" + key + "\":\"" + values +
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

// `count` rules of a thousand schedules each, every member a schedule can have.
std::string Schedules(int count) {
    const std::string schedule =
        "{\"Type\":0,\"Date\":\"20260101-20261231\",\"Weekly\":\"0123456\",\"Daily\":\"00:00:00-23:59:59\"}";
    std::string rules;
    for (int i = 0; i < count; ++i) {
        rules += std::string(i ? "," : "") + "{\"EventType\":5,\"EventUUID\":\"" + Uuid(i) + "\",\"Schedule\":[";
        for (std::size_t s = 0; s < kEventTriggerMaxRuleSchedules; ++s) rules += (s ? "," : "") + schedule;
        rules += "]}";
    }
    return File(rules);
}

// How near the charge comes to the nearer of its two bounds: 1 is at it.
double Load(const EventTriggerRuleFileCharge& charge) {
    return std::max(static_cast<double>(charge.Heap()) / static_cast<double>(kEventTriggerMaxSaveHeap),
                    static_cast<double>(charge.database) / static_cast<double>(kEventTriggerMaxDatabaseBytes));
}

// The most rules of the shape, up to `most` and to within a two-hundredth of
// it, that the limits and the save's charge take. Each file of megabytes
// parsed costs seconds under the sanitizers and the emulator, so the search
// starts where the charge predicts the edge, not from the middle: the charge
// grows about linearly with the rules, so the line through the two files
// nearest the edge meets the bound near it. Each guess is aimed half a step
// below that point, and once the edge is predicted within a step of a file
// taken, the file a step past it ends the search.
std::string Densest(const std::function<std::string(int)>& make, int most) {
    const EventTriggerRuleParser parser;
    auto load = [&](int n, bool* taken) {
        EventTriggerRuleFileCharge charge;
        *taken = parser.Admit(make(n), &charge).empty();
        return Load(charge);
    };
    bool taken = false;
    int refused = most;
    double refusedLoad = load(most, &taken);
    if (taken) return make(most);
    int lo = 1;
    double loLoad = load(1, &taken);
    if (!taken) return make(1);
    const int step = std::max(1, most / 200);
    auto meet = [&] {
        if (refusedLoad <= loLoad) return lo + (refused - lo) / 2;
        return lo + static_cast<int>(static_cast<double>(refused - lo) * (1 - loLoad) / (refusedLoad - loLoad));
    };
    while (refused - lo > step) {
        const int edge = meet();
        const int guess = edge - lo <= step ? lo + step : edge - step / 2;
        const int n = std::min(std::max(guess, lo + 1), refused - 1);
        const double at = load(n, &taken);
        (taken ? lo : refused) = n;
        (taken ? loLoad : refusedLoad) = at;
    }
    return make(lo);
}
std::string DensestConditionsAndSchedules() {
    return Densest([](int n) { return ConditionsAndSchedules(n, false); }, kRules);
}
std::string DensestDistinctCredentials() {
    return Densest([](int n) { return ConditionsAndSchedules(n, true); }, kRules);
}
std::string DensestDistinctPerIds() {
    return Densest([](int n) { return ConditionsAndSchedules(n, true, "PerID"); }, kRules);
}
std::string DensestSchedules() {
    // As many as the JSON values allow: five a schedule.
    return Densest(Schedules, static_cast<int>((kEventTriggerMaxJsonValues - 16) / (kEventTriggerMaxRuleSchedules * 5 + 4)));
}

// Building holds at most half as much again as the index then keeps: each
// part is reserved once at its size, and nothing is packed into a copy.
TEST(RuleIndexHeapTest, HeldBetweenEventsStaysWithinItsBound) {
    struct Case {
        const char* name;
        std::string (*make)();
    };
    for (const Case& c : {Case{"long texts", LongTexts}, Case{"conditions and schedules", DensestConditionsAndSchedules},
                          Case{"distinct Credential values", DensestDistinctCredentials},
                          Case{"distinct PerID values", DensestDistinctPerIds}, Case{"schedules", DensestSchedules}}) {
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
            ASSERT_TRUE(storage.SaveRuleConfig(model));
        }
        const std::size_t before = testsupport::restartHeapPeak();
        storage.BeginReadBatch();
        const bool built = storage.RuleIndex() != nullptr;
        storage.EndReadBatch();
        ASSERT_TRUE(built);
        const std::size_t held = testsupport::heapInUse() - before;
        const std::size_t peak = testsupport::heapPeak() - before;
        std::printf("rule index of \"%s\" (%zu rules): %zu bytes held, %zu at the peak (%s)\n", c.name, rules, held,
                    peak, testsupport::heapCountsBlocks() ? "as the heap hands blocks out" : "as asked for");
        EXPECT_LE(held, kBound);
        EXPECT_LE(held, kKept);
        EXPECT_LE(2 * peak, 3 * held);
        EXPECT_GT(held, kEventTriggerMaxSchedules * sizeof(int32_t) * 5 / 2);
    }
}
}  // namespace

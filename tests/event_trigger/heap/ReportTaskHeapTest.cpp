// What waiting report tasks hold between events when every rule matches every
// fact and no report goes out: within their bound beside the rule index,
// counted by the replaced operator new as the heap hands blocks out.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "event_trigger/EventTriggerRuleManager.h"
#include "support/HeapCounter.h"
#include "support/NullRuleHandler.h"
#include "support/TempDir.h"

namespace {

// Holds the first report until released, then refuses every report so that
// the tasks left drain without a database write each, or, with `accept`,
// holds the second until `Open` and takes each at once. Counts hand-overs: a
// queued task asks for its trace checksum, a refused one logs its Error line.
class HeldReportHost : public testsupport::NullRuleHandler {
public:
    explicit HeldReportHost(bool accept = false) : accept_(accept) {}
    bool GetStringMd5(const char*, char*, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++handedOver_;
        changed_.notify_all();
        return false;
    }
    void WriteLog(EventTriggerLogLevel level, const char*, const char*, int, const char* text) override {
        if (level != EventTriggerLogLevel::Error || std::string(text).find("enqueue") == std::string::npos) return;
        std::lock_guard<std::mutex> lock(mutex_);
        ++refused_;
        ++handedOver_;
        changed_.notify_all();
    }
    bool ReportEventTrigger(const EventTriggerReport*) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++begun_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ && (!accept_ || reports_ == 0 || open_); });
        ++reports_;
        changed_.notify_all();
        return accept_;
    }
    bool WaitHandedOver(size_t count) { return WaitAtLeast(handedOver_, count); }
    bool WaitBegun(size_t count) { return WaitAtLeast(begun_, count); }
    void Release() { Set(released_); }
    void Open() { Set(open_); }
    size_t Reports() {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    size_t Refused() {
        std::lock_guard<std::mutex> lock(mutex_);
        return refused_;
    }

private:
    bool WaitAtLeast(const size_t& counter, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return counter >= count; });
    }
    void Set(bool& flag) {
        std::lock_guard<std::mutex> lock(mutex_);
        flag = true;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t handedOver_ = 0;
    size_t refused_ = 0;
    size_t reports_ = 0;
    size_t begun_ = 0;
    bool released_ = false;
    bool open_ = false;
    const bool accept_;
};

const int kRules = 19999;

// kRules rules that every fact of type 5 from relay 1 matches, and one that
// a fact of type 6 alone matches.
void WriteRulesMatchingEveryFact(const std::string& path) {
    std::string rules;
    for (int i = 0; i < kRules; ++i) {
        char uuid[16];
        std::snprintf(uuid, sizeof uuid, "u%05d", i);
        rules += std::string(i ? "," : "") + "{\"EventType\":5,\"EventUUID\":\"" + uuid + "\"}";
    }
    rules += ",{\"EventType\":6,\"EventUUID\":\"barrier\"}";
    std::ofstream(path) << "{\"EventTriggerRule\":[{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":1},"
                           "\"EventRuleList\":[" +
                               rules + "]}]}";
}

EventTriggerEvent Fact(int eventType, int64_t timestamp) {
    EventTriggerEvent event;
    event.sourceType = 0;
    event.sourceIndex = 1;
    event.eventType = eventType;
    event.timestamp = timestamp;
    return event;
}

TEST(ReportTaskHeapTest, TasksOfRulesMatchingEveryFactStayWithinTheirBound) {
    testsupport::TempDir dir;
    WriteRulesMatchingEveryFact(dir.file("rules.json"));

    HeldReportHost host;
    EventTriggerRuleManagerConfig config;
    std::snprintf(config.dbPath, sizeof config.dbPath, "%s", dir.file("rules.db").c_str());
    config.deviceProfile.relayCount = 1;
    EventTriggerRuleManager manager(&host);
    ASSERT_TRUE(manager.Initialize(&config));
    ASSERT_TRUE(manager.UpdateRuleConfig(dir.file("rules.json").c_str(), nullptr));

    // What the index of these rules holds, read by a storage of its own.
    std::size_t index = 0;
    {
        SqliteEventTriggerRuleStorage probe;
        ASSERT_TRUE(probe.Open(dir.file("rules.db")));
        const std::size_t before = testsupport::heapInUse();
        probe.BeginReadBatch();
        ASSERT_NE(probe.RuleIndex(), nullptr);
        index = testsupport::heapInUse() - before;
        probe.EndReadBatch();
    }

    const std::size_t before = testsupport::heapInUse();
    const int kFacts = 3;
    for (int fact = 1; fact <= kFacts; ++fact) {
        const EventTriggerEvent event = Fact(5, 1700000000 + fact);
        ASSERT_EQ(manager.OnEventTriggered(&event), 0);
        ASSERT_TRUE(host.WaitHandedOver(static_cast<size_t>(fact) * kRules));
    }
    // Matched by the barrier alone: once it is handed over, the facts before
    // it are done with.
    const EventTriggerEvent barrier = Fact(6, 1700000000 + kFacts + 1);
    ASSERT_EQ(manager.OnEventTriggered(&barrier), 0);
    ASSERT_TRUE(host.WaitHandedOver(static_cast<size_t>(kFacts) * kRules + 1));
    const std::size_t held = testsupport::heapInUse() - before;
    std::printf("%d facts of %d matching rules: %zu bytes held, the index %zu of them, %zu tasks refused (%s)\n",
                kFacts, kRules, held, index, host.Refused(),
                testsupport::heapCountsBlocks() ? "as the heap hands blocks out" : "as asked for");
    EXPECT_GT(host.Refused(), 0u);
    EXPECT_LE(held, kEventTriggerMaxWaitingTaskBytes + index);
    host.Release();
    manager.Shutdown();
}

// With the bound full and the worker holding every task left, a stop lets
// the report begun finish and drops the rest: a few reports go out, not the
// thousands taken, and what the tasks held is given back.
TEST(ReportTaskHeapTest, StopWithTheBoundFullDropsTheTasksTakenButNotBegun) {
    testsupport::TempDir dir;
    WriteRulesMatchingEveryFact(dir.file("rules.json"));
    HeldReportHost host(true);
    EventTriggerRuleManagerConfig config;
    std::snprintf(config.dbPath, sizeof config.dbPath, "%s", dir.file("rules.db").c_str());
    config.deviceProfile.relayCount = 1;
    auto* manager = new EventTriggerRuleManager(&host);
    ASSERT_TRUE(manager->Initialize(&config));
    ASSERT_TRUE(manager->UpdateRuleConfig(dir.file("rules.json").c_str(), nullptr));

    const std::size_t before = testsupport::heapInUse();
    const EventTriggerEvent event = Fact(5, 1700000001);
    ASSERT_EQ(manager->OnEventTriggered(&event), 0);
    ASSERT_TRUE(host.WaitHandedOver(kRules));
    host.Release();
    // The second report is begun only once the worker has taken every task
    // still waiting; it is let through as the stop begins, so that the reports
    // sent are counted from the stop, not from this thread's wake-up.
    ASSERT_TRUE(host.WaitBegun(2));
    const auto start = std::chrono::steady_clock::now();
    host.Open();
    DestroyEventTriggerRuleManager(manager);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t queued = kRules - host.Refused();
    std::printf("stopped in %.3f s: %zu of %zu queued reports went out\n", seconds, host.Reports(), queued);
    EXPECT_LT(host.Reports(), 200u);
    EXPECT_GT(queued, 1000u);
    EXPECT_LE(testsupport::heapInUse(), before);
}

}  // namespace

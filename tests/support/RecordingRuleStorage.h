/*
 * Lets a test watch frequency updates made through IEventTriggerRuleStorage. The test may set an
 * answer and a hook first; each UpdateFrequencyState call then appends to a list that Updates()
 * hands back. One mutex guards the answer, hook and list, so the calls may come from different
 * threads.
 */
#pragma once
// A rule storage that keeps nothing: it records the trigger times handed to it
// and answers UpdateFrequencyState as the test says. Every other operation
// refuses.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "event_trigger/SqliteEventTriggerRuleStorage.h"

namespace testsupport {

class RecordingRuleStorage : public IEventTriggerRuleStorage {
public:
    void SetHandler(IEventTriggerRuleHandler*) override {}
    bool Open(const std::string&) override { return false; }
    void Close() override {}
    bool SaveRuleConfig(const EventTriggerRuleConfigModel&) override { return false; }
    bool LoadConfigMeta(EventTriggerRuleConfigMeta*) override { return false; }
    // Refuses without touching the output vector, as the other queries do with their outputs.
    bool QueryCandidateRules(const EventTriggerFact&, std::vector<EventTriggerRuleRecord>*) override {
        return false;
    }
    bool QueryConditions(int64_t, std::vector<EventTriggerConditionRecord>*) override { return false; }
    bool QuerySchedules(int64_t, std::vector<EventTriggerScheduleRecord>*) override { return false; }
    bool QueryFrequencyState(const std::string&, EventTriggerFrequencyState*) override { return false; }

    bool UpdateFrequencyState(const std::string& eventUuid, int64_t lastTriggerTimestamp) override {
        std::function<void(const std::string&, int64_t)> hook;
        bool ok;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded even when the answer is false, and before the hook runs, so a hook calling
            // Updates() finds this entry last if no other thread updates.
            updates_.emplace_back(eventUuid, lastTriggerTimestamp);
            hook = onUpdate_;
            // Fixed before the hook runs: a hook calling SetUpdateAnswer changes later calls only.
            ok = updateOk_;
        }
        // Called on the copy with the mutex released; under the lock, a hook calling Updates()
        // would deadlock.
        if (hook) hook(eventUuid, lastTriggerTimestamp);
        return ok;
    }

    void SetUpdateAnswer(bool ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        updateOk_ = ok;
    }
    // Runs inside UpdateFrequencyState, so a test can look at the world at that moment.
    void OnUpdate(std::function<void(const std::string&, int64_t)> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        // An update that has already copied the old hook may still run it after this returns, so
        // its captures must live on.
        onUpdate_ = std::move(hook);
    }
    std::vector<std::pair<std::string, int64_t>> Updates() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return updates_;
    }

private:
    mutable std::mutex mutex_;
    bool updateOk_ = true;
    std::function<void(const std::string&, int64_t)> onUpdate_;
    std::vector<std::pair<std::string, int64_t>> updates_;
};

}  // namespace testsupport

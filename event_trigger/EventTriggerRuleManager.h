#pragma once
// The manager behind IEventTriggerRuleManager: event intake with its bounded
// queue, the rule worker, and the lifecycle of storage and report scheduler.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerEventFilter.h"
#include "event_trigger/EventTriggerInterface.h"
#include "event_trigger/EventTriggerReportScheduler.h"
#include "event_trigger/EventTriggerRuleIndex.h"
#include "event_trigger/EventTriggerRuleMatcher.h"
#include "event_trigger/EventTriggerRuleParser.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"

class EventTriggerRuleManager : public IEventTriggerRuleManager {
public:
    explicit EventTriggerRuleManager(IEventTriggerRuleHandler* handler);
    ~EventTriggerRuleManager() override;
    EventTriggerRuleManager(const EventTriggerRuleManager&) = delete;
    EventTriggerRuleManager& operator=(const EventTriggerRuleManager&) = delete;

    bool Initialize(const EventTriggerRuleManagerConfig* config) override;
    void Shutdown() override;
    bool UpdateRuleConfig(const char* path, const EventTriggerRuleConfigInfo* info) override;
    int OnEventLogTriggered(int first, int second, const EventTriggerEventContext* context) override;
    int OnEventTriggered(const EventTriggerEvent* event) override;
    void NotifyReportEventTriggerAck(const char* id, bool ok) override;

    // True on the rule worker or the report worker of this manager.
    bool IsWorkerThread() const;

    // Test seam: wraps the storage that Initialize creates.
    using StorageWrapper =
        std::function<std::unique_ptr<IEventTriggerRuleStorage>(std::unique_ptr<IEventTriggerRuleStorage>)>;
    void SetStorageWrapper(StorageWrapper wrapper) { storageWrapper_ = std::move(wrapper); }
    // Test seam: called by UpdateRuleConfig just before it waits for the rules
    // lock, telling whether a fact's matching holds that lock at the moment.
    using RulesLockProbe = std::function<void(bool busy)>;
    void SetRulesLockProbe(RulesLockProbe probe) { rulesLockProbe_ = std::move(probe); }

private:
    struct EventTriggerTask {
        EventTriggerFact fact;
    };

    static bool ReadRuleConfigFile(const std::string& path, std::string* text);
    EventTriggerResult EnqueueEvent(const EventTriggerFact& fact);
    uint32_t QueueLogStep() const;
    static void* WorkerEntry(void* self);
    void WorkerLoop();
    void ProcessEventTask(const EventTriggerTask& task);
    void ProcessMatchedRule(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule);
    bool RefuseOnWorker(const char* function, int line) const;
    void ProbeRulesLock();

    IEventTriggerRuleHandler* handler_;
    std::unique_ptr<IEventTriggerRuleStorage> storage_;
    EventTriggerRuleManagerConfig config_;
    EventTriggerEventFilter filter_;
    EventTriggerRuleParser parser_;
    EventTriggerRuleMatcher matcher_;
    std::unique_ptr<EventTriggerReportScheduler> reportScheduler_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> running_{false};
    pthread_t workerThread_{};
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    bool workerStarted_ = false;
    std::deque<EventTriggerTask> queue_;
    uint32_t maxQueueSize_ = 100;
    uint32_t dropCount_ = 0;
    // Held while one fact is matched and while a rule file is saved, so that a
    // fact sees either the old rule set or the new one, never a mix.
    pthread_mutex_t rulesMutex_;
    StorageWrapper storageWrapper_;
    RulesLockProbe rulesLockProbe_;
};

EventTriggerFact MakeFactFromEvent(const EventTriggerEvent& event);
// What the rule worker does for one fact: decide each candidate rule on its
// conditions, schedules and frequency state, and keep those that match. The
// scheduler, when given, adds the trigger times of reports still in flight.
// Decided through the SQLite storage's rule index when it has one, else by
// MatchFactRulesByCandidate; the two give the same rules and log lines.
void MatchFactRules(IEventTriggerRuleStorage& storage, const EventTriggerRuleMatcher& matcher,
                    EventTriggerReportScheduler* reportScheduler, const EventTriggerFact& fact,
                    std::vector<EventTriggerRuleRecord>* matched);
// Queries each candidate's conditions, schedules and frequency state in turn.
void MatchFactRulesByCandidate(IEventTriggerRuleStorage& storage, const EventTriggerRuleMatcher& matcher,
                               EventTriggerReportScheduler* reportScheduler, const EventTriggerFact& fact,
                               std::vector<EventTriggerRuleRecord>* matched);
// Reads only what the rules that can match need; false, with nothing logged
// or kept, when the index cannot decide the fact.
bool MatchFactRulesByIndex(SqliteEventTriggerRuleStorage& storage, const EventTriggerRuleMatcher& matcher,
                           EventTriggerReportScheduler* reportScheduler, const EventTriggerFact& fact,
                           std::vector<EventTriggerRuleRecord>* matched);
void AppendDerivedFacts(const EventTriggerFact& fact, std::vector<EventTriggerFact>* facts);

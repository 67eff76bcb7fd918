#pragma once
// Rule storage interface and its SQLite implementation.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerExport.h"
#include "event_trigger/EventTriggerInterface.h"
#include "event_trigger/EventTriggerRuleParser.h"

struct EventTriggerFrequencyState {
    std::string eventUuid;
    int64_t lastTriggerTimestamp = 0;
    int64_t lastUpdateTimestamp = 0;
};

class EVENT_TRIGGER_API IEventTriggerRuleStorage {
public:
    virtual ~IEventTriggerRuleStorage() = default;
    virtual void SetHandler(IEventTriggerRuleHandler* handler) = 0;
    virtual bool Open(const std::string& dbPath) = 0;
    virtual void Close() = 0;
    virtual bool SaveRuleConfig(const EventTriggerRuleConfigModel& model) = 0;
    virtual bool LoadConfigMeta(EventTriggerRuleConfigMeta* meta) = 0;
    virtual bool QueryCandidateRules(const EventTriggerFact& fact,
                                     std::vector<EventTriggerRuleRecord>* rules) = 0;
    virtual bool QueryConditions(int64_t ruleId, std::vector<EventTriggerConditionRecord>* conditions) = 0;
    virtual bool QuerySchedules(int64_t ruleId, std::vector<EventTriggerScheduleRecord>* schedules) = 0;
    virtual bool QueryFrequencyState(const std::string& eventUuid, EventTriggerFrequencyState* state) = 0;
    virtual bool UpdateFrequencyState(const std::string& eventUuid, int64_t lastTriggerTimestamp) = 0;
};

EVENT_TRIGGER_API std::unique_ptr<IEventTriggerRuleStorage> CreateEventTriggerRuleStorage();

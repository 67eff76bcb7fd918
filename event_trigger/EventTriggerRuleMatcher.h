#pragma once
// Decides, on the rule worker, whether one candidate rule fits a fact: source
// and type, conditions, schedules at the fact's own local time, and the
// frequency limit of the rule's event UUID.

#include <ctime>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerInterface.h"
#include "event_trigger/EventTriggerRuleParser.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"

struct EventTriggerRuleMatchResult {
    bool matched = false;
    std::string reason;
};

class EventTriggerRuleMatcher {
public:
    // Logs one Debug line per candidate, whatever the outcome.
    EventTriggerRuleMatchResult MatchRule(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
                                          const std::vector<EventTriggerConditionRecord>& conditions,
                                          const std::vector<EventTriggerScheduleRecord>& schedules,
                                          const EventTriggerFrequencyState& state) const;

    // A null reason is allowed; nothing is written to it then.
    bool MatchCondition(const EventTriggerFact& fact,
                        const std::vector<EventTriggerConditionRecord>& conditions,
                        std::string* reason) const;
    bool MatchSchedule(int64_t timestamp, const std::vector<EventTriggerScheduleRecord>& schedules,
                       std::string* reason) const;
    bool MatchFrequency(const EventTriggerRuleRecord& rule, const EventTriggerFrequencyState& state,
                        int64_t timestamp, std::string* reason) const;
    void LogMatchResult(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
                        const EventTriggerRuleMatchResult& result) const;
};

bool ContainsCondition(const std::vector<EventTriggerConditionRecord>& conditions, const std::string& key,
                       const std::string& value);
// Fails for times <= 0 and for times the platform's time_t cannot hold.
bool ToLocalTm(int64_t timestamp, struct tm* out);
int ToDateNumber(const struct tm& calendar);
int ToSecondOfDay(const struct tm& calendar);

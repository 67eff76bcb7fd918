#pragma once
// Short builders for the event-trigger facts and rules that tests feed in.

#include <cstdint>
#include <string>

#include "event_trigger/EventTriggerInterface.h"
#include "event_trigger/EventTriggerRuleParser.h"

namespace testsupport {

inline EventTriggerFact MakeFact(EventTriggerSourceType type, int32_t index, int32_t eventType,
                                 int64_t timestamp) {
    EventTriggerFact fact;
    fact.sourceType = static_cast<int32_t>(type);
    fact.sourceIndex = index;
    fact.eventType = eventType;
    fact.timestamp = timestamp;
    return fact;
}

inline EventTriggerRuleRecord MakeRule(EventTriggerSourceType type, int32_t index, int32_t eventType,
                                       const std::string& eventUuid) {
    EventTriggerRuleRecord rule;
    rule.sourceType = static_cast<int32_t>(type);
    rule.sourceIndex = index;
    rule.eventType = eventType;
    rule.eventUuid = eventUuid;
    return rule;
}

// A rule whose source and event type are the fact's.
inline EventTriggerRuleRecord RuleFor(const EventTriggerFact& fact, const std::string& eventUuid) {
    return MakeRule(static_cast<EventTriggerSourceType>(fact.sourceType), fact.sourceIndex, fact.eventType,
                    eventUuid);
}

// A fact of the rule's source and event type.
inline EventTriggerFact FactFor(const EventTriggerRuleRecord& rule) {
    return MakeFact(static_cast<EventTriggerSourceType>(rule.sourceType), rule.sourceIndex, rule.eventType,
                    0);
}

}  // namespace testsupport

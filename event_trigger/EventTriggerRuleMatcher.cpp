#include "event_trigger/EventTriggerRuleMatcher.h"

#include <set>

namespace {

const char kModule[] = "EventTriggerRuleMatcher.cpp";
const char kCredentialKey[] = "Credential";
const char kPerIdKey[] = "PerID";

void SetReason(std::string* reason, const char* text) {
    if (reason != nullptr) *reason = text;
}

}  // namespace

bool ContainsCondition(const std::vector<EventTriggerConditionRecord>& conditions, const std::string& key,
                       const std::string& value) {
    for (const EventTriggerConditionRecord& condition : conditions) {
        if (condition.conditionKey == key && condition.conditionValue == value) return true;
    }
    return false;
}

bool ToLocalTm(int64_t timestamp, struct tm* out) {
    if (timestamp <= 0 || out == nullptr) return false;
    const time_t seconds = static_cast<time_t>(timestamp);
    // A 32-bit time_t cannot hold every fact time; such a time must not wrap.
    if (static_cast<int64_t>(seconds) != timestamp) return false;
    return localtime_r(&seconds, out) != nullptr;
}

int ToDateNumber(const struct tm& calendar) {
    return (calendar.tm_year + 1900) * 10000 + (calendar.tm_mon + 1) * 100 + calendar.tm_mday;
}

int ToSecondOfDay(const struct tm& calendar) {
    return calendar.tm_hour * 3600 + calendar.tm_min * 60 + calendar.tm_sec;
}

EventTriggerRuleMatchResult EventTriggerRuleMatcher::MatchRule(
    const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
    const std::vector<EventTriggerConditionRecord>& conditions,
    const std::vector<EventTriggerScheduleRecord>& schedules, const EventTriggerFrequencyState& state) const {
    EventTriggerRuleMatchResult result;
    if (fact.sourceType != rule.sourceType || fact.sourceIndex != rule.sourceIndex ||
        fact.eventType != rule.eventType) {
        result.reason = "source or event type mismatch";
    } else if (MatchCondition(fact, conditions, &result.reason) &&
               MatchSchedule(fact.timestamp, schedules, &result.reason) &&
               MatchFrequency(rule, state, fact.timestamp, &result.reason)) {
        result.matched = true;
        result.reason = "matched";
    }
    LogMatchResult(fact, rule, result);
    return result;
}

bool EventTriggerRuleMatcher::MatchCondition(const EventTriggerFact& fact,
                                             const std::vector<EventTriggerConditionRecord>& conditions,
                                             std::string* reason) const {
    std::set<std::string> satisfied;
    for (const EventTriggerConditionRecord& condition : conditions) {
        const std::string& key = condition.conditionKey;
        if (satisfied.count(key) != 0) continue;
        if (key == kCredentialKey) {
            if (fact.credential.empty() || !ContainsCondition(conditions, kCredentialKey, fact.credential)) {
                SetReason(reason, "credential condition mismatch");
                return false;
            }
        } else if (key == kPerIdKey) {
            if (fact.perId.empty() || !ContainsCondition(conditions, kPerIdKey, fact.perId)) {
                SetReason(reason, "perId condition mismatch");
                return false;
            }
        } else {
            SetReason(reason, "unknown condition key");
            return false;
        }
        satisfied.insert(key);
    }
    return true;
}

bool EventTriggerRuleMatcher::MatchSchedule(int64_t timestamp,
                                            const std::vector<EventTriggerScheduleRecord>& schedules,
                                            std::string* reason) const {
    if (schedules.empty()) return true;
    struct tm calendar {};
    if (!ToLocalTm(timestamp, &calendar)) {
        SetReason(reason, "invalid timestamp");
        return false;
    }
    const int date = ToDateNumber(calendar);
    const int weekdayBit = 1 << calendar.tm_wday;
    const int second = ToSecondOfDay(calendar);
    for (const EventTriggerScheduleRecord& schedule : schedules) {
        const bool dateFits =
            schedule.dateStart < 1 || (schedule.dateStart <= date && date <= schedule.dateEnd);
        const bool dayFits = schedule.weeklyMask == 0 || (schedule.weeklyMask & weekdayBit) != 0;
        const bool timeFits = schedule.dailyStartSec <= second && second <= schedule.dailyEndSec;
        if (dateFits && dayFits && timeFits) return true;
    }
    SetReason(reason, "schedule mismatch");
    return false;
}

bool EventTriggerRuleMatcher::MatchFrequency(const EventTriggerRuleRecord& rule,
                                             const EventTriggerFrequencyState& state, int64_t timestamp,
                                             std::string* reason) const {
    if (rule.frequencyTime <= 0) return true;
    const int64_t unitSeconds =
        rule.frequencyUnit == static_cast<int32_t>(EventTriggerFrequencyUnit::Hour) ? 3600 : 60;
    const int64_t window = static_cast<int64_t>(rule.frequencyTime) * unitSeconds;
    if (state.lastTriggerTimestamp <= 0) return true;
    if (timestamp - state.lastTriggerTimestamp >= window) return true;
    SetReason(reason, "frequency limited");
    return false;
}

void EventTriggerRuleMatcher::LogMatchResult(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
                                             const EventTriggerRuleMatchResult& result) const {
    EventTriggerLogger::Debug(
        kModule, "LogMatchResult", __LINE__,
        "EventTrigger MatchRule, matched=%d, reason=%s, factSourceType=%d, factSourceIndex=%d, "
        "factEventType=%d, "
        "ruleId=%lld, eventUuid=%s, ruleName=%s, needReportPic=%d, ruleSourceType=%d, ruleSourceIndex=%d, "
        "ruleEventType=%d, timestamp=%lld, doorLogTraceID=%s\n",
        result.matched ? 1 : 0, result.reason.c_str(), fact.sourceType, fact.sourceIndex, fact.eventType,
        static_cast<long long>(rule.ruleId), rule.eventUuid.c_str(), rule.eventDescri.c_str(),
        rule.needReportPic, rule.sourceType, rule.sourceIndex, rule.eventType,
        static_cast<long long>(fact.timestamp), fact.doorLogTraceId.c_str());
}

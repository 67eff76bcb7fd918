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

// The reasons a candidate fails, as its Debug line gives them.
extern const char kEventTriggerCredentialMismatch[];
extern const char kEventTriggerPerIdMismatch[];
extern const char kEventTriggerUnknownConditionKey[];
extern const char kEventTriggerInvalidTimestamp[];
extern const char kEventTriggerScheduleMismatch[];
extern const char kEventTriggerFrequencyLimited[];
extern const char kEventTriggerMatched[];

// Whether a rule's frequency limit lets a fact at `timestamp` through, its
// UUID last reported at `lastTrigger` (0 or less: never).
bool FrequencyAllows(int32_t frequencyTime, int32_t frequencyUnit, int64_t lastTrigger, int64_t timestamp);

// A fact's time as the schedules look at it, worked out once per fact.
struct EventTriggerScheduleTime {
    bool valid = false;
    int date = 0;
    int weekdayBit = 0;
    int second = 0;
};
EventTriggerScheduleTime MakeScheduleTime(int64_t timestamp);
bool ScheduleFits(const EventTriggerScheduleTime& time, int32_t dateStart, int32_t dateEnd, int32_t weeklyMask,
                  int32_t dailyStartSec, int32_t dailyEndSec);

// The rule as one candidate's Debug line names it; the texts end at their
// length or at a NUL, whichever comes first, as a C string would.
struct EventTriggerMatchLineRule {
    int64_t ruleId = 0;
    const char* eventUuid = "";
    size_t uuidLength = 0;
    const char* eventDescri = "";
    size_t descriLength = 0;
    int32_t needReportPic = 0;
    int32_t sourceType = 0;
    int32_t sourceIndex = 0;
    int32_t eventType = 0;
};
// What a Debug line takes from the fact and the rule's source, made once for
// all the candidates of one source and type: the text before the rule id and
// the text after needReportPic.
struct EventTriggerMatchLineParts {
    EventTriggerMatchLineParts(const EventTriggerFact& fact, int32_t ruleSourceType, int32_t ruleSourceIndex,
                               int32_t ruleEventType);
    char fact[kEventTriggerLogBufferSize];
    size_t factLength = 0;
    char tail[kEventTriggerLogBufferSize];
    size_t tailLength = 0;
};
// Writes the Debug line of one candidate: the one place its text is made.
void LogMatchLine(const EventTriggerFact& fact, const EventTriggerMatchLineRule& rule, bool matched,
                  const char* reason);
void LogMatchLine(const EventTriggerMatchLineParts& parts, const EventTriggerMatchLineRule& rule, bool matched,
                  const char* reason);
// The text of that line as the logger's 1024-byte buffer would hold it.
std::string FormatMatchLine(const EventTriggerFact& fact, const EventTriggerMatchLineRule& rule, bool matched,
                            const char* reason);

bool ContainsCondition(const std::vector<EventTriggerConditionRecord>& conditions, const std::string& key,
                       const std::string& value);
// Fails for times <= 0 and for times the platform's time_t cannot hold.
bool ToLocalTm(int64_t timestamp, struct tm* out);
int ToDateNumber(const struct tm& calendar);
int ToSecondOfDay(const struct tm& calendar);

/*
 * Decides whether a candidate rule fits a fact, and builds the Debug line that records each
 * decision. MatchRule compares source and type, then conditions, schedules and frequency, and
 * stops at the first failure, whose reason goes into the line. The schedule and frequency tests
 * also exist as free functions on plain numbers, so a caller can apply the same rules without the
 * record types. Line text has two sources: pieces that depend on the fact and the rule's source,
 * which can be reused across candidates, and the fields of the single rule. Nothing is remembered
 * between calls; the last trigger time comes in with each one.
 */
#include "event_trigger/EventTriggerRuleMatcher.h"

#include <cstring>
#include <set>

namespace {

const char kModule[] = "EventTriggerRuleMatcher.cpp";
// Keys compare exactly, case included: a condition named "credential" counts as an unknown key and
// fails its rule.
const char kCredentialKey[] = "Credential";
const char kPerIdKey[] = "PerID";

void SetReason(std::string* reason, const char* text) {
    if (reason != nullptr) *reason = text;
}

// Fills the logger's buffer as vsnprintf would: at most its size less one
// characters, each text up to its NUL.
class LineBuilder {
public:
    // Taking the array by reference fixes its size at compile time. The buffer holds no terminated
    // text until Finish is called.
    explicit LineBuilder(char (&buffer)[kEventTriggerLogBufferSize]) : buffer_(buffer) {}
    // A literal holds no NUL: only the room is checked.
    template <size_t N>
    LineBuilder& operator<<(const char (&literal)[N]) {
        return Bytes(literal, N - 1);
    }
    // The search stays within the given length, so the text needs no NUL of its own. Seven bytes
    // "abc\0def" add only "abc".
    LineBuilder& Text(const char* text, size_t length) {
        const void* nul = std::memchr(text, '\0', length);
        if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - text);
        return Bytes(text, length);
    }
    LineBuilder& CString(const char* text) { return Text(text, std::strlen(text)); }
    // Digits are produced lowest first, so they are written backwards from the end of the array.
    // The longest value takes 19 digits and a sign, well within 24.
    LineBuilder& Number(long long value) {
        char digits[24];
        char* end = digits + sizeof(digits);
        char* p = end;
        // Negated as unsigned because the smallest long long has no positive counterpart: 0 minus
        // its bit pattern gives 2^63, while negating it as signed would overflow.
        unsigned long long magnitude =
            value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
        // On the board a 64-bit division is a library call; most numbers fit in 32 bits.
        while (magnitude > 0xffffffffULL) {
            *--p = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        }
        // The loop above left at most 0xffffffff, so this narrowing loses nothing.
        uint32_t small = static_cast<uint32_t>(magnitude);
        // Runs at least once, so that zero is written as "0" and not as nothing.
        do {
            *--p = static_cast<char>('0' + small % 10);
            small /= 10;
        } while (small != 0);
        if (value < 0) *--p = '-';
        return Bytes(p, static_cast<size_t>(end - p));
    }
    LineBuilder& Bytes(const char* bytes, size_t length) {
        // size_ never passes the buffer size less one, so this cannot wrap, and one byte stays
        // free for the NUL. Once the room is used up, later pieces add nothing, the closing
        // newline among them.
        const size_t room = kEventTriggerLogBufferSize - 1 - size_;
        if (length > room) length = room;
        std::memcpy(buffer_ + size_, bytes, length);
        size_ += length;
        return *this;
    }
    const char* Finish() {
        buffer_[size_] = '\0';
        return buffer_;
    }

private:
    char* buffer_;
    size_t size_ = 0;
};

// The prepared pieces join in mid-field: parts.fact ends with "ruleId=" and parts.tail starts with
// ", ruleSourceType=". Changing a field near a joint means changing the constructor of the parts
// as well. The returned pointer refers to the caller's buffer.
const char* BuildMatchLine(char (&buffer)[kEventTriggerLogBufferSize], const EventTriggerMatchLineParts& parts,
                           const EventTriggerMatchLineRule& rule, bool matched, const char* reason) {
    LineBuilder line(buffer);
    line << "EventTrigger MatchRule, matched=";
    line.Number(matched ? 1 : 0) << ", reason=";
    line.CString(reason);
    line.Bytes(parts.fact, parts.factLength);
    line.Number(rule.ruleId) << ", eventUuid=";
    line.Text(rule.eventUuid, rule.uuidLength) << ", ruleName=";
    line.Text(rule.eventDescri, rule.descriLength) << ", needReportPic=";
    line.Number(rule.needReportPic);
    line.Bytes(parts.tail, parts.tailLength);
    return line.Finish();
}

}  // namespace

const char kEventTriggerCredentialMismatch[] = "credential condition mismatch";
const char kEventTriggerPerIdMismatch[] = "perId condition mismatch";
const char kEventTriggerUnknownConditionKey[] = "unknown condition key";
const char kEventTriggerInvalidTimestamp[] = "invalid timestamp";
const char kEventTriggerScheduleMismatch[] = "schedule mismatch";
const char kEventTriggerFrequencyLimited[] = "frequency limited";
const char kEventTriggerMatched[] = "matched";

// On failure the other fields stay 0 and valid stays false. Callers must test valid first, since
// ScheduleFits does not look at it.
EventTriggerScheduleTime MakeScheduleTime(int64_t timestamp) {
    EventTriggerScheduleTime time;
    struct tm calendar {};
    if (!ToLocalTm(timestamp, &calendar)) return time;
    time.valid = true;
    time.date = ToDateNumber(calendar);
    // tm_wday counts from Sunday as 0, so Sunday is bit 1 and Saturday bit 64, the same layout
    // ParseWeeklyMask gives the digits 0 to 6.
    time.weekdayBit = 1 << calendar.tm_wday;
    time.second = ToSecondOfDay(calendar);
    return time;
}

// All three limits must hold, and both ends of each range are included. A weeklyMask of 62 (bits 1
// to 5) with seconds 28800 to 64800 fits Monday to Friday from 08:00:00 through 18:00:00.
bool ScheduleFits(const EventTriggerScheduleTime& time, int32_t dateStart, int32_t dateEnd, int32_t weeklyMask,
                  int32_t dailyStartSec, int32_t dailyEndSec) {
    // A start below 1 means no date limit, and dateEnd is then ignored.
    const bool dateFits = dateStart < 1 || (dateStart <= time.date && time.date <= dateEnd);
    const bool dayFits = weeklyMask == 0 || (weeklyMask & time.weekdayBit) != 0;
    // A window cannot run past midnight: with start 79200 and end 21600 no second meets both
    // tests. ParseDailyRange refuses such a range.
    const bool timeFits = dailyStartSec <= time.second && time.second <= dailyEndSec;
    return dateFits && dayFits && timeFits;
}

EventTriggerMatchLineParts::EventTriggerMatchLineParts(const EventTriggerFact& fact, int32_t ruleSourceType,
                                                       int32_t ruleSourceIndex, int32_t ruleEventType) {
    char built[kEventTriggerLogBufferSize];
    LineBuilder factPart(built);
    factPart << ", factSourceType=";
    factPart.Number(fact.sourceType) << ", factSourceIndex=";
    factPart.Number(fact.sourceIndex) << ", factEventType=";
    factPart.Number(fact.eventType) << ", ruleId=";
    factLength = std::strlen(factPart.Finish());
    // The parameter hides the member of the same name, hence this->. The copy leaves out the NUL,
    // so the member is only usable together with factLength.
    std::memcpy(this->fact, built, factLength);
    LineBuilder tailPart(tail);
    tailPart << ", ruleSourceType=";
    tailPart.Number(ruleSourceType) << ", ruleSourceIndex=";
    tailPart.Number(ruleSourceIndex) << ", ruleEventType=";
    tailPart.Number(ruleEventType) << ", timestamp=";
    tailPart.Number(fact.timestamp) << ", doorLogTraceID=";
    tailPart.Text(fact.doorLogTraceId.data(), fact.doorLogTraceId.size()) << "\n";
    tailLength = std::strlen(tailPart.Finish());
}

// Builds its text whether or not a log handler is set. The return copies it into a string before
// the local buffer goes out of scope.
std::string FormatMatchLine(const EventTriggerFact& fact, const EventTriggerMatchLineRule& rule, bool matched,
                            const char* reason) {
    char buffer[kEventTriggerLogBufferSize];
    const EventTriggerMatchLineParts parts(fact, rule.sourceType, rule.sourceIndex, rule.eventType);
    return BuildMatchLine(buffer, parts, rule, matched, reason);
}

void LogMatchLine(const EventTriggerMatchLineParts& parts, const EventTriggerMatchLineRule& rule, bool matched,
                  const char* reason) {
    // Made for every candidate of every fact: not worth building for no one.
    if (EventTriggerLogger::Handler() == nullptr) return;
    char buffer[kEventTriggerLogBufferSize];
    EventTriggerLogger::Write(EventTriggerLogLevel::Debug, kModule, "LogMatchResult", __LINE__,
                              BuildMatchLine(buffer, parts, rule, matched, reason));
}

void LogMatchLine(const EventTriggerFact& fact, const EventTriggerMatchLineRule& rule, bool matched,
                  const char* reason) {
    // Tested here too, before the parts are built, because building them formats two pieces of
    // text.
    if (EventTriggerLogger::Handler() == nullptr) return;
    LogMatchLine(EventTriggerMatchLineParts(fact, rule.sourceType, rule.sourceIndex, rule.eventType), rule, matched,
                 reason);
}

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
    // localtime_r writes to the caller's struct, where localtime would share one static buffer
    // between threads. The result follows the process's time zone, and so do the schedules.
    return localtime_r(&seconds, out) != nullptr;
}

// Year, month and day as decimal digits, so comparing numbers compares dates: tm_year 124, tm_mon
// 2 and tm_mday 5 give 20240305.
int ToDateNumber(const struct tm& calendar) {
    return (calendar.tm_year + 1900) * 10000 + (calendar.tm_mon + 1) * 100 + calendar.tm_mday;
}

// 08:30:15 gives 28800 + 1800 + 15 = 30615, the scale ParseTimeOfDay uses.
int ToSecondOfDay(const struct tm& calendar) {
    return calendar.tm_hour * 3600 + calendar.tm_min * 60 + calendar.tm_sec;
}

// Each check writes a reason only when it fails, and the chain stops there, so the reason is that
// of the first failure. The outcome is logged on both paths.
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
        result.reason = kEventTriggerMatched;
    }
    LogMatchResult(fact, rule, result);
    return result;
}

// Values under one key are alternatives, while different keys must all hold. With Credential 11,
// Credential 22 and PerID 5, a fact with credential 22 and perId 5 passes, and one with credential
// 22 alone fails. An empty list passes.
bool EventTriggerRuleMatcher::MatchCondition(const EventTriggerFact& fact,
                                             const std::vector<EventTriggerConditionRecord>& conditions,
                                             std::string* reason) const {
    std::set<std::string> satisfied;
    for (const EventTriggerConditionRecord& condition : conditions) {
        const std::string& key = condition.conditionKey;
        // The key's first condition already searched all its values, so repeats need no second
        // look.
        if (satisfied.count(key) != 0) continue;
        if (key == kCredentialKey) {
            if (fact.credential.empty() || !ContainsCondition(conditions, kCredentialKey, fact.credential)) {
                SetReason(reason, kEventTriggerCredentialMismatch);
                return false;
            }
        } else if (key == kPerIdKey) {
            if (fact.perId.empty() || !ContainsCondition(conditions, kPerIdKey, fact.perId)) {
                SetReason(reason, kEventTriggerPerIdMismatch);
                return false;
            }
        } else {
            // A key this code cannot judge fails the rule; skipping it would let the rule match
            // more facts than its conditions ask for.
            SetReason(reason, kEventTriggerUnknownConditionKey);
            return false;
        }
        satisfied.insert(key);
    }
    return true;
}

bool EventTriggerRuleMatcher::MatchSchedule(int64_t timestamp,
                                            const std::vector<EventTriggerScheduleRecord>& schedules,
                                            std::string* reason) const {
    // A rule without schedules fits at any time, even when the timestamp could not be converted.
    if (schedules.empty()) return true;
    const EventTriggerScheduleTime time = MakeScheduleTime(timestamp);
    if (!time.valid) {
        SetReason(reason, kEventTriggerInvalidTimestamp);
        return false;
    }
    // Schedules are alternatives: the first that fits decides, and its own date, day and time must
    // all hold together.
    for (const EventTriggerScheduleRecord& schedule : schedules) {
        if (ScheduleFits(time, schedule.dateStart, schedule.dateEnd, schedule.weeklyMask, schedule.dailyStartSec,
                         schedule.dailyEndSec)) {
            return true;
        }
    }
    SetReason(reason, kEventTriggerScheduleMismatch);
    return false;
}

bool EventTriggerRuleMatcher::MatchFrequency(const EventTriggerRuleRecord& rule,
                                             const EventTriggerFrequencyState& state, int64_t timestamp,
                                             std::string* reason) const {
    if (FrequencyAllows(rule.frequencyTime, rule.frequencyUnit, state.lastTriggerTimestamp, timestamp)) return true;
    SetReason(reason, kEventTriggerFrequencyLimited);
    return false;
}

// Units other than Hour count as minutes. With a limit of 2 hours the window is 7200 seconds:
// after a trigger at 10000, a fact at 17199 is refused and one at 17200 passes. A fact older than
// the last trigger gives a negative difference and is refused.
bool FrequencyAllows(int32_t frequencyTime, int32_t frequencyUnit, int64_t lastTrigger, int64_t timestamp) {
    if (frequencyTime <= 0) return true;
    const int64_t unitSeconds = frequencyUnit == static_cast<int32_t>(EventTriggerFrequencyUnit::Hour) ? 3600 : 60;
    // Widened before multiplying: 1000000 hours are 3600000000 seconds, too many for 32 bits.
    const int64_t window = static_cast<int64_t>(frequencyTime) * unitSeconds;
    if (lastTrigger <= 0) return true;
    return timestamp - lastTrigger >= window;
}

void EventTriggerRuleMatcher::LogMatchResult(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
                                             const EventTriggerRuleMatchResult& result) const {
    EventTriggerMatchLineRule line;
    line.ruleId = rule.ruleId;
    // Borrowed from the rule, not copied, so the line must not outlive it; here it is used up
    // before the call returns.
    line.eventUuid = rule.eventUuid.data();
    line.uuidLength = rule.eventUuid.size();
    line.eventDescri = rule.eventDescri.data();
    line.descriLength = rule.eventDescri.size();
    line.needReportPic = rule.needReportPic;
    line.sourceType = rule.sourceType;
    line.sourceIndex = rule.sourceIndex;
    line.eventType = rule.eventType;
    LogMatchLine(fact, line, result.matched, result.reason.c_str());
}

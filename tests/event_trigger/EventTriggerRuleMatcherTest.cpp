/*
 * Checks how a matcher decides whether one fact satisfies one rule. The fixture builds a fact and
 * a rule that agree; the tests then change a part of them, or the conditions, schedules or
 * frequency state, and ask for the verdict. The verdict carries a reason text, and comparing it
 * makes a refusal for the wrong cause fail too. The checks are decided in a fixed order: source
 * and type, conditions, schedules, frequency. Local time is pinned to UTC, since the expected
 * dates and hours depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerRuleMatcher.h"
#include "support/EventTriggerRecords.h"
#include "support/FakeRuleHandler.h"

using testsupport::FakeRuleHandler;

namespace {

// Wednesday 2026-03-04 10:00:00 UTC.
const int64_t kWednesday10h = 1772618400;
const int64_t kWednesdayLast = 1772668799;  // 23:59:59 the same day

// Takes a list of pairs, not a map, because a key may occur more than once and its values are then
// alternatives.
std::vector<EventTriggerConditionRecord> Conditions(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<EventTriggerConditionRecord> out;
    for (const auto& p : pairs) {
        EventTriggerConditionRecord c;
        c.conditionKey = p.first;
        c.conditionValue = p.second;
        out.push_back(c);
    }
    return out;
}

// Dates are year, month and day written as one number, such as 20260304, and times are seconds
// from local midnight. Fields not passed here keep the record's defaults.
EventTriggerScheduleRecord Schedule(int32_t dateStart, int32_t dateEnd, int32_t weeklyMask, int32_t start,
                                    int32_t end) {
    EventTriggerScheduleRecord s;
    s.dateStart = dateStart;
    s.dateEnd = dateEnd;
    s.weeklyMask = weeklyMask;
    s.dailyStartSec = start;
    s.dailyEndSec = end;
    return s;
}

class RuleMatcherTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Without a fixed zone a machine at UTC+9 would
    // see 19:00 instead of 10:00 and schedule cases would fail. tzset makes the C library take up
    // the changed variable.
    static void SetUpTestSuite() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void SetUp() override {
        EventTriggerLogger::SetHandler(&host);
        fact = testsupport::MakeFact(EventTriggerSourceType::Input, 2, 14, kWednesday10h);
        fact.credential = "b";
        fact.perId = "p";
        fact.doorLogTraceId = "door-7";
        rule = testsupport::RuleFor(fact, "uuid-1");
        // Larger than 2^32, so an id narrowed to 32 bits on its way to the log line would show.
        rule.ruleId = 5000000000LL;
        rule.eventDescri = "back gate";
        rule.needReportPic = 1;
    }
    // The logger's handler outlives a single test while host dies with the fixture, so the pointer
    // is taken out before it dangles.
    void TearDown() override { EventTriggerLogger::SetHandler(nullptr); }

    // Uses the fixture's fact, rule and state as they stand at the call, so a test changes those
    // members first. Without arguments the rule has no conditions and no schedules, and neither
    // limits it.
    EventTriggerRuleMatchResult Match(const std::vector<EventTriggerConditionRecord>& conditions = {},
                                      const std::vector<EventTriggerScheduleRecord>& schedules = {}) {
        return matcher.MatchRule(fact, rule, conditions, schedules, state);
    }

    FakeRuleHandler host;
    EventTriggerRuleMatcher matcher;
    EventTriggerFact fact;
    EventTriggerRuleRecord rule;
    EventTriggerFrequencyState state;
};

TEST_F(RuleMatcherTest, SourceAndTypeMustEqualTheRule) {
    EXPECT_EQ(Match().reason, "matched");
    EXPECT_TRUE(Match().matched);
    for (int field = 0; field < 3; ++field) {
        // A fresh copy each round keeps the change to a single field: source type, then source
        // index, then event type.
        EventTriggerRuleRecord other = rule;
        (field == 0 ? other.sourceType : field == 1 ? other.sourceIndex : other.eventType) += 1;
        // The mismatch wins even over a rule that would fail everything else.
        EventTriggerRuleMatchResult result =
            matcher.MatchRule(fact, other, Conditions({{"x", "y"}}), {Schedule(1, 1, 0, 0, 0)}, state);
        EXPECT_FALSE(result.matched);
        EXPECT_EQ(result.reason, "source or event type mismatch");
    }
}

TEST_F(RuleMatcherTest, ConditionsOfOneKeyAreAlternativesAndEveryKeyCounts) {
    // Credential may be a or b, but PerID must be p as well: values of one key are joined by "or",
    // different keys by "and".
    const auto abp = Conditions({{"Credential", "a"}, {"Credential", "b"}, {"PerID", "p"}});
    struct Case {
        std::string credential;
        std::string perId;
        std::vector<EventTriggerConditionRecord> conditions;
        std::string reason;
    };
    // Values compare exactly, so letter case and a trailing space matter, and so does the case of
    // the key: credential is not Credential. An unknown key refuses the rule instead of being
    // ignored, even when the other keys fit.
    const Case cases[] = {
        {"b", "p", abp, "matched"},
        {"a", "p", abp, "matched"},
        {"x", "p", abp, "credential condition mismatch"},
        {"", "p", abp, "credential condition mismatch"},
        {"b", "", abp, "perId condition mismatch"},
        {"b", "P", abp, "perId condition mismatch"},
        {"B", "p", abp, "credential condition mismatch"},
        {"b ", "p", abp, "credential condition mismatch"},
        {"", "", {}, "matched"},
        {"b", "p", Conditions({{"credential", "b"}}), "unknown condition key"},
        {"b", "p", Conditions({{"PerID", "p"}, {"Door", "1"}}), "unknown condition key"},
        // An empty fact text never satisfies, even an empty stored value.
        {"", "p", Conditions({{"Credential", ""}}), "credential condition mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credential + "/" + c.perId + " -> " + c.reason);
        fact.credential = c.credential;
        fact.perId = c.perId;
        EventTriggerRuleMatchResult result = Match(c.conditions);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.matched, c.reason == "matched");
    }
    // The reason pointer is optional; a caller that wants just the verdict passes null.
    EXPECT_FALSE(matcher.MatchCondition(fact, Conditions({{"Other", "v"}}), nullptr));
}

TEST_F(RuleMatcherTest, SchedulesAreAlternativesAtTheFactsLocalTime) {
    const int32_t tenOClock = 36000;
    // Weekday bits count from Sunday as bit 0, as tm_wday does, so Wednesday is 8 and the mask
    // without it is 127 - 8 = 119.
    const int32_t wednesday = 1 << 3;
    struct Case {
        const char* name;
        int64_t timestamp;
        std::vector<EventTriggerScheduleRecord> schedules;
        bool matched;
    };
    // Both ends of a date range and of a daily window are inclusive: a window of 36000 to 36000
    // still takes 10:00:00. A start date of 0 or less lifts the date limit whatever the end says.
    // One fitting schedule is enough.
    const Case cases[] = {
        {"no date limit although an end is set", kWednesday10h, {Schedule(0, 20200101, 0, 0, 86399)}, true},
        {"negative start is no date limit", kWednesday10h, {Schedule(-1, 20200101, 0, 0, 86399)}, true},
        {"date is the single day", kWednesday10h, {Schedule(20260304, 20260304, 0, 0, 86399)}, true},
        {"date range starts tomorrow", kWednesday10h, {Schedule(20260305, 20260310, 0, 0, 86399)}, false},
        {"date range ended yesterday", kWednesday10h, {Schedule(20260301, 20260303, 0, 0, 86399)}, false},
        {"mask 0 is every day", kWednesday10h, {Schedule(0, 0, 0, 0, 86399)}, true},
        {"mask with Wednesday", kWednesday10h, {Schedule(0, 0, wednesday, 0, 86399)}, true},
        {"mask without Wednesday", kWednesday10h, {Schedule(0, 0, 127 & ~wednesday, 0, 86399)}, false},
        {"starts exactly now", kWednesday10h, {Schedule(0, 0, 0, tenOClock, tenOClock + 5)}, true},
        {"ends exactly now", kWednesday10h, {Schedule(0, 0, 0, 0, tenOClock)}, true},
        {"starts a second later", kWednesday10h, {Schedule(0, 0, 0, tenOClock + 1, 86399)}, false},
        {"ended a second before", kWednesday10h, {Schedule(0, 0, 0, 0, tenOClock - 1)}, false},
        {"last second of the day", kWednesdayLast, {Schedule(0, 0, wednesday, 0, 86399)}, true},
        {"second schedule fits",
         kWednesday10h,
         {Schedule(20260305, 20260310, 0, 0, 86399), Schedule(0, 0, wednesday, tenOClock, tenOClock)},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fact.timestamp = c.timestamp;
        EventTriggerRuleMatchResult result = Match({}, c.schedules);
        EXPECT_EQ(result.matched, c.matched);
        EXPECT_EQ(result.reason, c.matched ? "matched" : "schedule mismatch");
    }
}

TEST_F(RuleMatcherTest, TimesWithoutALocalDateFailTheSchedule) {
    // No date limit, no weekday limit and the whole day, so only the timestamp itself can make it
    // fail.
    const std::vector<EventTriggerScheduleRecord> always = {Schedule(0, 0, 0, 0, 86399)};
    std::string reason;
    // Zero counts as no valid time, just like a negative value, although the C library could
    // convert it.
    EXPECT_FALSE(matcher.MatchSchedule(0, always, &reason));
    EXPECT_EQ(reason, "invalid timestamp");
    EXPECT_FALSE(matcher.MatchSchedule(-60, always, nullptr));
    EXPECT_TRUE(matcher.MatchSchedule(0, {}, nullptr));  // no schedule, no limit

    // 2^31 s does not fit a 32-bit time_t and must not wrap into 1901.
    const int64_t beyond32 = 2147483648LL;
    struct tm calendar {};
    // The expected result follows the platform: a 64-bit time_t takes the value, a 32-bit one has
    // to report failure.
    EXPECT_EQ(ToLocalTm(beyond32, &calendar), sizeof(time_t) > 4);
    EXPECT_EQ(matcher.MatchSchedule(beyond32, always, nullptr), sizeof(time_t) > 4);

    // Asserted because the next lines read calendar. A tm counts years from 1900 and months from
    // 0, so 126 and 2 have to come out as 2026 and 03.
    ASSERT_TRUE(ToLocalTm(kWednesdayLast, &calendar));
    EXPECT_EQ(ToDateNumber(calendar), 20260304);
    EXPECT_EQ(ToSecondOfDay(calendar), 86399);
}

TEST_F(RuleMatcherTest, FrequencyWindowCountsFromTheLastReport) {
    const int64_t last = kWednesday10h;
    struct Case {
        int32_t time;
        int32_t unit;
        int64_t lastTrigger;
        int64_t factTime;
        bool matched;
    };
    // A report is allowed again once the elapsed seconds reach the limit, so after 2 h = 7200 s
    // the 7199th second is refused and the 7200th passes. For 700000 h the limit is 2520000000 s;
    // wrapped to 32 bits it would turn negative and let the fact at 2147483647 s through.
    const Case cases[] = {
        {1, 0, last, last + 59, false},
        {1, 0, last, last + 60, true},
        {2, 1, last, last + 7199, false},
        {2, 1, last, last + 7200, true},
        {1, 7, last, last + 59, false},  // any other unit counts as minutes
        {1, 7, last, last + 60, true},
        {1, 0, last, last - 10, false},  // older than the last report
        {0, 0, last, last, true},        // no limit
        {-5, 0, last, last, true},
        {1, 0, 0, last, true},  // never reported
        {1, 0, -4, last, true},
        // 700000 h does not fit 32 bits in seconds.
        {700000, 1, last, last + 2147483647LL, false},
        {700000, 1, last, last + 2520000000LL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.time << "/" << c.unit << " after " << c.factTime - c.lastTrigger);
        rule.frequencyTime = c.time;
        rule.frequencyUnit = c.unit;
        state.lastTriggerTimestamp = c.lastTrigger;
        fact.timestamp = c.factTime;
        EventTriggerRuleMatchResult result = Match();
        EXPECT_EQ(result.matched, c.matched);
        EXPECT_EQ(result.reason, c.matched ? "matched" : "frequency limited");
    }
}

TEST_F(RuleMatcherTest, FirstFailingCheckDecidesAndEveryCandidateIsLogged) {
    // With a limit of one minute and zero seconds elapsed, the frequency check would refuse all
    // three calls below. Each call drops the earliest remaining failure, which brings the next
    // check's reason to light.
    rule.frequencyTime = 1;
    state.lastTriggerTimestamp = fact.timestamp;
    const std::vector<EventTriggerScheduleRecord> never = {Schedule(20200101, 20200101, 0, 0, 86399)};
    EXPECT_EQ(Match(Conditions({{"PerID", "q"}}), never).reason, "perId condition mismatch");
    EXPECT_EQ(Match({}, never).reason, "schedule mismatch");
    EXPECT_EQ(Match().reason, "frequency limited");

    const std::vector<std::string> debug = host.LogTexts(EventTriggerLogLevel::Debug);
    // One debug line per MatchRule call and nothing else at that level. The count is asserted
    // because debug[2] is read next.
    ASSERT_EQ(debug.size(), 3u);
    EXPECT_EQ(
        debug[2],
        "EventTrigger MatchRule, matched=0, reason=frequency limited, factSourceType=2, factSourceIndex=2, "
        "factEventType=14, ruleId=5000000000, eventUuid=uuid-1, ruleName=back gate, needReportPic=1, "
        "ruleSourceType=2, ruleSourceIndex=2, ruleEventType=14, timestamp=1772618400, "
        "doorLogTraceID=door-7\n");
    const auto logs = host.Logs();
    // The module is the bare file name, without a directory.
    EXPECT_EQ(logs[0].module, "EventTriggerRuleMatcher.cpp");
    EXPECT_EQ(logs[0].function, "LogMatchResult");
}

}  // namespace

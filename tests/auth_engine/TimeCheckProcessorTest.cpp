/*
 * Pins down how access by time is decided, first through the static predicates and id parser of
 * TimeCheckProcessor, then through process() run on a hand-built AuthContext. Expectations assume
 * a local clock at Saturday 2024-06-15 10:00 UTC, which the fixture supplies and one test moves
 * on. The step reads the open type, user, relays and relay-to-schedule map from the context,
 * fetches schedules from the FakeDataProvider, and writes its verdict back as working relays,
 * failed relays with reasons, holiday exemptions and a response. Relay keys and temporary keys
 * take paths of their own, so their tests set up the request or user differently and also check
 * the text sent to the host.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "LocalTimeFixture.h"
#include "support/AuthLogCapture.h"
#include "auth_engine/processors/TimeCheckProcessor.h"
#include "auth_engine/processors/VirtualDoorProcessor.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::TimeCheckProcessor;
using auth_engine::processors::VirtualDoorProcessor;
using Relays = std::vector<std::string>;

// ---- the clock-taking predicates ----------------------------------------

namespace {
// One row of the daily window table; start and end go to the predicate as raw text, so malformed
// and empty bounds can be rows too.
struct DailyCase {
    const char* start;
    const char* end;
    const char* now;  // HH:MM:SS on 2024-06-15 UTC
    bool holds;
};

// Turns a clock text into epoch seconds on the fixed test day, so at("08:00:00") is 1718409600 +
// 28800 = 1718438400.
int64_t at(const char* hhmmss) {
    int h = 0, m = 0, s = 0;
    // %d reads decimal even with a leading zero, so "08" gives 8; %i would take it as octal and
    // stop at the 8.
    std::sscanf(hhmmss, "%d:%d:%d", &h, &m, &s);
    return 1718409600 + h * 3600 + m * 60 + s;  // 2024-06-15 00:00:00 UTC
}
}  // namespace

class TimePredicates : public LocalTimeFixture {};

// Both bounds belong to the window: 12:00:00 holds and 12:00:01 does not. A window whose start is
// later than its end holds at no time, so 22:00 to 06:00 refuses 23:00 as well as 05:00. The row
// with a one-digit hour fails at 10:00, which fits an ordering by text, where "10:00:00" sorts
// before "8:00:00".
TEST_F(TimePredicates, DailyWindow) {
    const DailyCase cases[] = {
        {"08:00:00", "12:00:00", "10:00:00", true},
        {"08:00:00", "12:00:00", "08:00:00", true},
        {"08:00:00", "12:00:00", "12:00:00", true},
        {"08:00:00", "12:00:00", "12:00:01", false},
        {"08:00:00", "12:00:00", "07:59:59", false},
        {"22:00:00", "06:00:00", "23:00:00", false},
        {"22:00:00", "06:00:00", "05:00:00", false},
        {"00:00:00", "23:59:59", "00:00:00", true},
        {"", "", "10:00:00", false},
        {"8:00:00", "12:00:00", "10:00:00", false},
    };
    for (const DailyCase& c : cases) {
        EXPECT_EQ(TimeCheckProcessor::isInDailyTime(c.start, c.end, at(c.now)), c.holds)
            << c.start << "-" << c.end << " at " << c.now;
    }
}

TEST_F(TimePredicates, Weekday) {
    // 2024-06-15 is a Saturday (6), 2024-06-16 a Sunday (0).
    const struct {
        // Days are listed with commas or semicolons, and an empty list matches no day.
        const char* weekly;
        int64_t now;
        bool holds;
    } cases[] = {
        {"6", kSat10am, true},        {"1,2,3", kSat10am, false},         {"0;6", kSat10am, true},
        {"0", kSat10am + kDay, true}, {"123456", kSat10am + kDay, false}, {"", kSat10am, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeCheckProcessor::isWeeklyMatch(c.weekly, c.now), c.holds) << c.weekly;
}

// Dates may come with or without dashes and both end days count. Short texts show that the order
// is that of strings: "2024" < "20240615" < "2025" holds, while an end of "2024-06" becomes
// "202406", which sorts before "20240615" and so refuses a day in that very month.
TEST_F(TimePredicates, DateRange) {
    const struct {
        const char* start;
        const char* end;
        int64_t now;
        bool holds;
    } cases[] = {
        {"2024-01-01", "2024-12-31", kSat10am, true},
        {"20240615", "20240615", kSat10am, true},
        {"2024-06-16", "2024-12-31", kSat10am, false},
        {"2024-01-01", "2024-06-14", kSat10am, false},
        {"2024-06-15 00:00", "x2024-06-15", kSat10am, true},  // start cut to 8, end to its last 8
        {"2024", "2025", kSat10am, true},                     // short texts taken whole
        {"", "", kSat10am, false},
        {"2024-01-01", "2024-06", kSat10am, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TimeCheckProcessor::isInDateRange(c.start, c.end, c.now), c.holds)
            << c.start << ".." << c.end;
    }
}

TEST_F(TimePredicates, ScheduleTypes) {
    auto daily = makeSchedule("1", 1, "08:00:00", "12:00:00");
    EXPECT_TRUE(TimeCheckProcessor::isScheduleValid(*daily, kSat10am));
    // Three hours on is 13:00, an hour past the end of the window.
    EXPECT_FALSE(TimeCheckProcessor::isScheduleValid(*daily, kSat10am + 3 * kHour));

    auto weekly = makeSchedule("2", 2, "00:00:00", "23:59:59");
    weekly->weekly = "6";
    EXPECT_TRUE(TimeCheckProcessor::isScheduleValid(*weekly, kSat10am));
    // A day later is Sunday at the same hour, so only the weekday can cause the refusal.
    EXPECT_FALSE(TimeCheckProcessor::isScheduleValid(*weekly, kSat10am + kDay));

    // A DATE schedule holds inside its range only on the listed weekdays.
    auto date = makeSchedule("3", 3, "00:00:00", "23:59:59");
    date->startDate = "2024-01-01";
    date->endDate = "2024-12-31";
    date->weekly = "1,2,3,4,5";
    EXPECT_FALSE(TimeCheckProcessor::isScheduleValid(*date, kSat10am));
    date->weekly = "6";
    EXPECT_TRUE(TimeCheckProcessor::isScheduleValid(*date, kSat10am));
    // The weekday still matches here; the range now ends the day before, and that alone must
    // refuse.
    date->endDate = "2024-06-14";
    EXPECT_FALSE(TimeCheckProcessor::isScheduleValid(*date, kSat10am));

    // These types get a window that covers the whole day, so the refusal can only come from the
    // type.
    for (int type : {0, 4, -1}) {
        auto other = makeSchedule("4", type, "00:00:00", "23:59:59");
        EXPECT_FALSE(TimeCheckProcessor::isScheduleValid(*other, kSat10am)) << type;
    }
}

// 2^32 seconds after 1970-01-01 10:00:00, a Thursday: where time_t has 32 bits
// a plain conversion wraps back to that morning instead of refusing the clock.
TEST_F(TimePredicates, ClockBeyondTheLocalTimeRangeNeverWraps) {
    // Cut to 32 bits this is 36000, Thursday 10:00 on 1970-01-01, and all three predicates below
    // would then hold. Taken in full it is Sunday 2106-02-07 16:28:16 UTC, which lies outside the
    // window, the weekday and the date, so the expectations are the same whatever the width of
    // time_t.
    const int64_t wrapsToThursdayTen = (int64_t{1} << 32) + 10 * kHour;
    EXPECT_FALSE(TimeCheckProcessor::isInDailyTime("08:00:00", "12:00:00", wrapsToThursdayTen));
    EXPECT_FALSE(TimeCheckProcessor::isWeeklyMatch("4", wrapsToThursdayTen));
    EXPECT_FALSE(TimeCheckProcessor::isInDateRange("19700101", "19700101", wrapsToThursdayTen));
}

TEST(TimeCheckScheduleIds, RepeatsKeepTheFirstPlace) {
    std::string text;
    std::vector<int> expected;
    // Ids come first in falling order with junk between them, so a result sorted by value would
    // not match the expected list.
    for (int id = 3000; id >= 1; --id) {
        text += std::to_string(id) + ";x;";
        expected.push_back(id);
    }
    // Every id comes back twice more, plain and with a leading zero. Ids are compared as decimal
    // numbers, so "010" repeats 10 and adds nothing.
    for (int id = 1; id <= 3000; ++id) text += std::to_string(id) + ";0" + std::to_string(id) + ";";
    EXPECT_EQ(TimeCheckProcessor::parseScheduleIds(text), expected);
    EXPECT_EQ(TimeCheckProcessor::parseScheduleIds("5;3;5;1;3;05;2"), (std::vector<int>{5, 3, 1, 2}));
}

// An entry that is not a number, is below one or does not fit an int is dropped without ending the
// parse. 2147483647 is the largest int and stays; 2147483648 is one more and is left out instead
// of being clamped. Leading blanks and zeros are accepted.
TEST(TimeCheckScheduleIds, ParsesOnlyIdsAboveZero) {
    EXPECT_EQ(TimeCheckProcessor::parseScheduleIds("3;x;3;-1"), std::vector<int>{3});
    EXPECT_EQ(TimeCheckProcessor::parseScheduleIds("99999999999;1;0;;2147483647;2147483648"),
              (std::vector<int>{1, 2147483647}));
    EXPECT_EQ(TimeCheckProcessor::parseScheduleIds(""), std::vector<int>{});
    EXPECT_EQ(TimeCheckProcessor::parseScheduleIds(" 7;08"), (std::vector<int>{7, 8}));
}

// ---- the step ----------------------------------------------------------------

namespace {
// At Saturday 10:00: 1 active, 2 active and exempting, 3 inactive, 4 weekdays
// only, 5 Saturdays, 6 a DATE range covering today, 7 last year's range,
// 8 an unknown type, 9 overnight.
std::vector<std::shared_ptr<ScheduleData>> standardSchedules() {
    // A weekly schedule needs both its weekday and its daily window, so these windows span the
    // whole day and leave the weekday to decide.
    auto weekdays = LocalTimeFixture::makeSchedule("4", 2, "00:00:00", "23:59:59");
    weekdays->weekly = "1,2,3";
    auto saturdays = LocalTimeFixture::makeSchedule("5", 2, "00:00:00", "23:59:59");
    saturdays->weekly = "6";
    auto thisYear = LocalTimeFixture::makeSchedule("6", 3, "00:00:00", "23:59:59");
    thisYear->startDate = "2024-01-01";
    thisYear->endDate = "2024-12-31";
    auto lastYear = LocalTimeFixture::makeSchedule("7", 3, "00:00:00", "23:59:59");
    lastYear->startDate = "2023-01-01";
    lastYear->endDate = "2023-12-31";
    // The null entry in the middle makes the step pass over a missing schedule and still find
    // those behind it. Schedules 3, 8 and 9 carry the exemption flag while inactive, so a flag
    // taken from a schedule that does not hold would show up in the table.
    return {LocalTimeFixture::makeSchedule("1", 1, "08:00:00", "12:00:00"),
            LocalTimeFixture::makeSchedule("2", 1, "08:00:00", "12:00:00", true),
            LocalTimeFixture::makeSchedule("3", 1, "13:00:00", "14:00:00", true),
            nullptr,
            weekdays,
            saturdays,
            thisYear,
            lastYear,
            LocalTimeFixture::makeSchedule("8", 9, "00:00:00", "23:59:59", true),
            LocalTimeFixture::makeSchedule("9", 1, "22:00:00", "06:00:00", true)};
}

// One row of the decision table: what the request and user bring, then what the context and
// response must hold after the step.
struct TimeCase {
    const char* name;
    OpenDoorType openType;
    std::string scheduleRelay;  // the user's; its relays become the working relays
    // Epoch seconds, inclusive at both ends; a value below one means no bound on that side.
    int64_t validStart;
    int64_t validEnd;
    // expected
    AuthResult result;
    // Relays left in the context. Failed ones are taken out when at least one other passes; when
    // the whole request is refused the list stays as it was, which is why refused rows still
    // expect relay 1 here.
    Relays relays;
    std::map<std::string, std::string> failed;  // relay -> reason
    int failCode;
    std::string message;
    std::map<std::string, bool> exempt;
};

// 10:00:00 on the test day, 36000 seconds after the midnight used by at(). In the rows below,
// "3-2" means schedule 3 for relay 2. In "1-1;3-1;2-1" schedule 1 already lets relay 1 pass, but
// the search must go on to schedule 2 to find the exemption.
const int64_t kNow = 1718445600;

// clang-format off
const TimeCase kTimeCases[] = {
    // name, open type, scheduleRelay, validTimeStart, validTimeEnd,
    //   result, relays, failed relays and reasons, failCode, message, holiday exemptions
    {"ActiveScheduleKeepsRelay", PIN, "1-1;3-2", 0, 0,
     CONTINUE, {"1"}, {{"2", "TimeCheck"}}, 0, "", {{"1", false}}},
    {"NoActiveSchedule", PIN, "3-1", 0, 0,
     FAILED, {"1"}, {{"1", "TimeCheck"}}, 3, "Not in scheduled time", {}},
    {"BleOutsideScheduleIsIgnored", BLE, "3-1", 0, 0,
     IGNORED, {"1"}, {{"1", "TimeCheck"}}, 3, "Not in scheduled time", {}},
    {"SearchGoesOnForExemption", PIN, "1-1;3-1;2-1", 0, 0,
     CONTINUE, {"1"}, {}, 0, "", {{"1", true}}},
    {"OnlyExemptingScheduleActive", PIN, "3-1;2-1", 0, 0,
     CONTINUE, {"1"}, {}, 0, "", {{"1", true}}},
    {"OnlyPlainScheduleActive", PIN, "1-1;3-1", 0, 0,
     CONTINUE, {"1"}, {}, 0, "", {{"1", false}}},
    {"WeeklyAndDateSchedules", PIN, "5-1;6-2;4-SA;7-SA", 0, 0,
     CONTINUE, {"1", "2"}, {{"SA", "TimeCheck"}}, 0, "", {{"1", false}, {"2", false}}},
    {"UnknownTypeOvernightAndMissingIds", PIN, "8-1;9-1;99-1", 0, 0,
     FAILED, {"1"}, {{"1", "TimeCheck"}}, 3, "Not in scheduled time", {}},
    {"NoScheduleRelayNothingToCheck", PIN, "", 0, 0,
     CONTINUE, {}, {}, 0, "", {}},
    {"UserNotYetValid", PIN, "1-1", kNow + 1, 0,
     FAILED, {"1"}, {{"1", "InvalidUserTime"}}, 22, "User not yet valid", {}},
    {"UserExpired", PIN, "1-1", 0, kNow - 1,
     FAILED, {"1"}, {{"1", "InvalidUserTime"}}, 22, "User expired", {}},
    {"BleUserExpiredIsIgnored", BLE, "1-1", 0, kNow - 1,
     IGNORED, {"1"}, {{"1", "InvalidUserTime"}}, 22, "User expired", {}},
    {"BleUserNotYetValidIsIgnored", BLE, "1-1", kNow + 1, 0,
     IGNORED, {"1"}, {{"1", "InvalidUserTime"}}, 22, "User not yet valid", {}},
    {"ValidityBoundsAreInclusive", PIN, "1-1", kNow, kNow,
     CONTINUE, {"1"}, {}, 0, "", {{"1", false}}},
    {"BoundsBelowOneMeanNone", PIN, "1-1", -5, -5,
     CONTINUE, {"1"}, {}, 0, "", {{"1", false}}},
};
// clang-format on

void PrintTo(const TimeCase& c, std::ostream* os) {
    *os << c.name;
}
}  // namespace

// The fixture brings the fixed local time and the second base brings the row; TEST_P needs both in
// one class.
class TimeCheckTable : public LocalTimeFixture, public ::testing::WithParamInterface<TimeCase> {};

// Runs one row through a fresh context. User validity is judged ahead of the schedules: an expired
// user is refused with InvalidUserTime even though schedule 1 is active.
TEST_P(TimeCheckTable, Decides) {
    const TimeCase& c = GetParam();
    FakeDataProvider provider;
    provider.setSchedules(standardSchedules());
    AuthContext context;
    context.request.openDoorType = c.openType;
    context.user = makeUser(c.scheduleRelay);
    context.user->validTimeStart = c.validStart;
    context.user->validTimeEnd = c.validEnd;
    // As the virtual-door step leaves them.
    const auto parsed = VirtualDoorProcessor::parseScheduleRelay(c.scheduleRelay);
    // For "1-1;3-2" this yields relays 1 and 2, with schedule 1 listed for relay 1 and schedule 3
    // for relay 2.
    context.relays = parsed.relayUnion;
    context.relayScheduleMap = parsed.relaySchedules;

    EXPECT_EQ(TimeCheckProcessor().process(context, provider), c.result);
    EXPECT_EQ(context.relays, c.relays);
    std::map<std::string, std::string> failed;
    // Indexing the reasons map gives an empty text for a failed relay that has none, so a
    // forgotten reason shows up as a mismatch.
    for (const std::string& relay : context.failedRelays) failed[relay] = context.relayFailReasons[relay];
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(context.relayHolidayExempt, c.exempt);
    // The exemption is kept in two places, the map and the status of the relay, and they must
    // agree.
    for (const auto& e : c.exempt) EXPECT_EQ(context.relayStatus[e.first].holidayExempt, e.second);
    if (c.result == CONTINUE) {
        EXPECT_NE(context.response.result, FAILED);
    } else {
        EXPECT_EQ(context.response.result, FAILED);  // also when BLE only gets a callback
        EXPECT_EQ(context.response.failCode, c.failCode);
        EXPECT_EQ(context.response.message, c.message);
    }
}

// The row name becomes the suffix of the test name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(TimeCheck, TimeCheckTable, ::testing::ValuesIn(kTimeCases),
                         [](const ::testing::TestParamInfo<TimeCase>& info) { return info.param.name; });

class TimeCheckStep : public LocalTimeFixture {
protected:
    // Builds a new processor for each call, so whatever lasts between two runs sits in the context
    // or the provider.
    AuthResult run(AuthContext& context) { return TimeCheckProcessor().process(context, provider); }
    FakeDataProvider provider;
};

// Public and latch PINs skip the check by their type, an ordinary PIN only through the flag. No
// context here has a user, so a PIN that was not skipped would be refused.
TEST_F(TimeCheckStep, SkipsWithoutAskingTheHost) {
    for (OpenDoorType type : {PUBLIC_PIN, LATCH_PIN, PIN}) {
        AuthContext context;
        context.request.openDoorType = type;
        context.skipTimeCheck = type == PIN;
        context.relays = {"1"};
        EXPECT_EQ(run(context), CONTINUE);
        EXPECT_EQ(context.relays, Relays{"1"});
    }
    // The provider is shared by all three rounds, so this covers each of them.
    EXPECT_TRUE(provider.calls().empty());
}

// Without a user there is no schedule to judge by, so every working relay is failed, not just the
// first.
TEST_F(TimeCheckStep, NoUserIsRefused) {
    AuthContext context;
    context.request.openDoorType = PIN;
    context.relays = {"1", "2"};
    EXPECT_EQ(run(context), FAILED);
    EXPECT_EQ(context.response.failCode, USER_NOT_FOUND);
    EXPECT_EQ(context.response.message, "No user data");
    EXPECT_EQ(context.failedRelays, (Relays{"1", "2"}));
    EXPECT_EQ(context.relayFailReasons["2"], "TimeCheck");
}

TEST_F(TimeCheckStep, DuplicateScheduleIdsLaterOneWins) {
    // At 10:00 the first schedule 1 is active and the second is not. The refusal below therefore
    // proves that the later one replaced it, and the nulls at both ends must not disturb that.
    provider.setSchedules({nullptr, makeSchedule("1", 1, "08:00:00", "12:00:00"),
                           makeSchedule("1", 1, "13:00:00", "14:00:00"), nullptr});
    AuthContext context;
    context.request.openDoorType = PIN;
    context.user = makeUser("1-1", "P1", 4);
    context.relays = {"1"};
    context.relayScheduleMap = {{"1", {"1"}}};
    EXPECT_EQ(run(context), FAILED);
    // The host is asked with the user's own schedule text, followed by the 4 passed to makeUser.
    EXPECT_EQ(provider.callsOf("getSchedules"), Relays{"1-1|4"});
}

TEST_F(TimeCheckStep, RelayWithoutScheduleListPasses) {
    provider.setSchedules(standardSchedules());
    AuthContext context;
    context.request.openDoorType = PIN;
    context.user = makeUser("3-1");
    context.relays = {"1", "2", "SA"};  // 2 put in by the virtual door's override
    // Relay 2 has no entry and SA has an empty one; both count as having nothing to check. Relay 1
    // is limited to schedule 3, inactive at 10:00, and is the only one to fail.
    context.relayScheduleMap = {{"1", {"3"}}, {"SA", {}}};
    EXPECT_EQ(run(context), CONTINUE);
    EXPECT_EQ(context.relays, (Relays{"2", "SA"}));
    EXPECT_EQ(context.failedRelays, Relays{"1"});
    // A relay that passes without a schedule gets no exemption entry at all, not even a false one.
    EXPECT_TRUE(context.relayHolidayExempt.empty());
}

// ---- licence plates -------------------------------------------------------

TEST_F(TimeCheckStep, LicencePlateValidity) {
    provider.setSchedules(standardSchedules());
    // The plate's own validity comes from its key data, on top of the active schedule 1 that all
    // rows share. Missing key data and a bad time range differ in fail code as well as in reason.
    const struct {
        const char* name;
        bool hasKey;
        int64_t start;
        int64_t end;
        // Lifts both bounds: its row starts in the future and ends in the past, and either alone
        // would refuse.
        bool longTerm;
        AuthResult result;
        int failCode;
        const char* message;
        const char* reason;
    } cases[] = {
        {"no key data", false, 0, 0, false, FAILED, 22, "License plate key data not found", "TimeCheck"},
        {"not yet valid", true, kNow + 10, 0, false, FAILED, 7, "License plate not yet valid",
         "InvalidTimeRange"},
        {"expired", true, 0, kNow - 10, false, FAILED, 7, "License plate expired", "InvalidTimeRange"},
        {"long term skips both", true, kNow + 10, kNow - 10, true, CONTINUE, 0, "", ""},
        {"bounds below one", true, 0, -1, false, CONTINUE, 0, "", ""},
        {"inside", true, kNow - 10, kNow + 10, false, CONTINUE, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthContext context;
        context.request.openDoorType = LICENSE_PLATE;
        context.user = makeUser("1-1");
        context.relays = {"1"};
        context.relayScheduleMap = {{"1", {"1"}}};
        // The row without key data leaves the pointer null, which must be refused and not taken as
        // unlimited validity.
        if (c.hasKey) {
            context.keyData = std::make_shared<KeyData>();
            context.keyData->startTime = c.start;
            context.keyData->endTime = c.end;
            context.keyData->longTermEnable = c.longTerm;
        }
        EXPECT_EQ(run(context), c.result);
        if (c.result == FAILED) {
            EXPECT_EQ(context.response.failCode, c.failCode);
            EXPECT_EQ(context.response.message, c.message);
            EXPECT_EQ(context.relayFailReasons["1"], c.reason);
        } else {
            EXPECT_EQ(context.relays, Relays{"1"});
        }
    }
}

TEST_F(TimeCheckStep, BleWithoutUserIsRefusedHard) {
    AuthContext context;
    context.request.openDoorType = BLE;
    context.relays = {"1"};
    // Other BLE refusals in the table come back as IGNORED; a missing user is the exception and
    // ends the request.
    EXPECT_EQ(run(context), FAILED);
}

// ---- relay keys -----------------------------------------------------------------

TEST_F(TimeCheckStep, RelayKeyChecksItsOwnSchedules) {
    provider.setSchedules(standardSchedules());
    AuthContext context;
    context.request.openDoorType = RELAY_KEY;
    context.request.relays = {"9"};  // not read: the targets name relays
    context.request.relayKeyData = std::make_shared<RelayKeyAuthData>();
    // Leaves 3 and 2 in that order: the junk, the repeat and the negative id are dropped.
    context.request.relayKeyData->scheduleIds = "3;x;2;3;-1";
    // Gives relays 1 and SA. The target of kind 2 names no relay, the empty name is passed over
    // and the repeated 1 counts once.
    context.request.relayKeyData->targets = {{0, "1"}, {1, "SA"}, {2, "web-7"}, {0, ""}, {0, "1"}};
    // Left over from before the step; the map must be replaced, not added to.
    context.relayScheduleMap = {{"old", {"5"}}};

    EXPECT_EQ(run(context), CONTINUE);
    // Each id once, with all the relays.
    EXPECT_EQ(provider.callsOf("getSchedules"), Relays{"3-1SA;2-1SA|0"});
    const RelayScheduleMap map = {{"1", {"3", "2"}}, {"SA", {"3", "2"}}};
    EXPECT_EQ(context.relayScheduleMap, map);
    EXPECT_EQ(context.relays, (Relays{"1", "SA"}));
    // The targets are carried over whole, including those that gave no relay.
    EXPECT_EQ(context.targets.size(), 5u);
    // Schedule 3 is inactive, so the pass and the exemption both come from schedule 2.
    EXPECT_TRUE(context.relayHolidayExempt["SA"]);
}

// The text names each id once with every relay the relay-list form can write;
// a name that form would read otherwise is checked like the others but left
// out of the text, so neither ids nor such names multiply it.
TEST_F(TimeCheckStep, RelayKeyTextHoldsEachIdOnce) {
    const struct {
        const char* name;
        // Passed as the credential, which supplies the ids when the request has no relay key
        // payload.
        std::string ids;
        std::vector<AuthTarget> targets;
        Relays requested;  // the request's relays, read when no target names one
        // Only a single digit or S with one letter can be written. "10" would read as two relays,
        // so it is left out, and if nothing can be written the id still goes out as "1-". Repeats
        // in the request's relays stay in the working relays but not in this text.
        std::string text;
        Relays relays;
    } cases[] = {
        {"names no relay has", "1;3", {{0, "10"}, {1, "S1"}, {0, "abc"}, {1, "SAB"}, {0, "2"}}, {},
         "1-2;3-2", {"10", "S1", "abc", "SAB", "2"}},
        {"none writable", "1", {{0, "10"}}, {}, "1-", {"10"}},
        {"request relays, repeated", "3;1;3", {{2, "web"}}, {"SB", "1", "SB", "x"}, "3-SB1;1-SB1",
         {"SB", "1", "SB", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A provider per row keeps the recorded calls to a single entry.
        FakeDataProvider host;
        host.setSchedules(standardSchedules());
        AuthContext context;
        context.request.openDoorType = RELAY_KEY;
        context.request.credential = c.ids;
        context.request.targets = c.targets;
        context.request.relays = c.requested;
        EXPECT_EQ(TimeCheckProcessor().process(context, host), CONTINUE);
        EXPECT_EQ(host.callsOf("getSchedules"), Relays{c.text + "|0"});
        EXPECT_EQ(context.relays, c.relays);  // schedule 1 is active for every one
    }
}

TEST_F(TimeCheckStep, RelayKeyRelaysShareOneListOfIds) {
    provider.setSchedules(standardSchedules());
    std::vector<AuthTarget> targets;
    // These three loops give the 62 names that can be written, 10 digits and S with 52 letters;
    // the 500 that follow can only be checked, not sent.
    for (char c = '0'; c <= '9'; ++c) targets.push_back({0, std::string(1, c)});
    for (char c = 'A'; c <= 'Z'; ++c) targets.push_back({1, std::string("S") + c});
    for (char c = 'a'; c <= 'z'; ++c) targets.push_back({1, std::string("S") + c});
    for (int i = 0; i < 500; ++i) targets.push_back({0, "relay" + std::to_string(i)});
    std::string ids;
    size_t idBytes = 0;
    // Falling order puts the active schedules at the far end, so the search has to walk almost the
    // whole list.
    for (int id = 1000; id >= 1; --id) {
        ids += std::to_string(id) + ";";
        idBytes += std::to_string(id).size();
    }
    AuthContext context;
    context.request.openDoorType = RELAY_KEY;
    context.request.relayKeyData = std::make_shared<RelayKeyAuthData>();
    context.request.relayKeyData->scheduleIds = ids;
    context.request.relayKeyData->targets = targets;
    AuthLogCapture log;

    EXPECT_EQ(run(context), CONTINUE);
    // 1,000 entries of an id, "-" and the 62 names (10 + 52 x 2 characters), 999 ";".
    const Relays texts = provider.callsOf("getSchedules");
    ASSERT_EQ(texts.size(), 1u);
    // The final 2 stands for "|0", which the fake puts after the text.
    EXPECT_EQ(texts[0].size(), idBytes + 1000 * (1 + 114) + 999 + 2);
    EXPECT_EQ(texts[0].substr(0, 5 + 114), "1000-0123456789SASBSCSDSESFSGSHSISJSKSLSMSNSOSPSQSRSSSTSUSVSWSXSYSZ"
                                           "SaSbScSdSeSfSgShSiSjSkSlSmSnSoSpSqSrSsStSuSvSwSxSySz");
    ASSERT_EQ(context.relayScheduleMap.size(), 562u);
    // One list of 1,000 ids serves all 562 relays; a list for each would hold 562,000 strings. The
    // address check below is made on a copy of the context, so copying must keep the sharing too.
    const std::vector<std::string>& shared = context.relayScheduleMap["1"].ids();
    EXPECT_EQ(shared.size(), 1000u);
    EXPECT_EQ(shared.front(), "1000");
    const AuthContext copy = context;
    for (const auto& entry : copy.relayScheduleMap) EXPECT_EQ(&entry.second.ids(), &shared) << entry.first;
    EXPECT_EQ(context.relays.size(), 562u);  // schedule 2 is active and exempting
    EXPECT_TRUE(context.relayHolidayExempt["relay499"]);
    // The list is walked once, not once per relay.
    size_t walked = 0;
    // Counts the lines that report a schedule being tried and leaves out those with "valid" in
    // them. Schedules 6 and 5 are active but not exempting, so the walk goes past them: 1000 down
    // to 2 makes 999.
    for (const std::string& line : log.lines())
        if (line.find("relay=") != std::string::npos && line.find(" schedule=") != std::string::npos &&
            line.find("valid") == std::string::npos)
            ++walked;
    EXPECT_EQ(walked, 999u);  // down to 2, the first active exempting one
}

TEST_F(TimeCheckStep, RelayKeyFallbacksAndRefusals) {
    provider.setSchedules(standardSchedules());
    {
        SCOPED_TRACE("no payload: credential ids, request targets, request relays");
        AuthContext context;
        context.request.openDoorType = RELAY_KEY;
        // With no payload each part falls back by itself: ids to the credential, targets to those
        // of the request, and relays to the request's list because the only target names none.
        context.request.credential = "1";
        context.request.targets = {{2, "web"}};
        context.request.relays = {"2"};
        EXPECT_EQ(run(context), CONTINUE);
        EXPECT_EQ(context.relays, Relays{"2"});
        EXPECT_EQ(context.targets.size(), 1u);
    }
    {
        SCOPED_TRACE("no relays at all");
        AuthContext context;
        context.request.openDoorType = RELAY_KEY;
        context.request.credential = "1";
        context.request.relayKeyData = std::make_shared<RelayKeyAuthData>();
        // The ids are fine here, so the refusal is about the target alone. With no relay known
        // there is also none to mark as failed.
        context.request.relayKeyData->scheduleIds = "1";
        context.request.targets = {{2, "web"}};
        EXPECT_EQ(run(context), FAILED);
        EXPECT_EQ(context.response.failCode, INVALID_TARGET);
        EXPECT_EQ(context.response.message, "Relay key target invalid");
        EXPECT_TRUE(context.failedRelays.empty());
    }
    {
        SCOPED_TRACE("no schedule id; the open type is BLE-free so the refusal is hard");
        AuthContext context;
        context.request.openDoorType = RELAY_KEY;
        context.request.relayKeyData = std::make_shared<RelayKeyAuthData>();
        // No entry is a usable id, which is reported as an invalid schedule and not as being
        // outside the scheduled time. The payload has no targets, so relay 1 comes from the
        // request.
        context.request.relayKeyData->scheduleIds = "x;0;-3";
        context.request.targets = {{0, "1"}};
        EXPECT_EQ(run(context), FAILED);
        EXPECT_EQ(context.response.failCode, SCHEDULE_DENIED);
        EXPECT_EQ(context.response.message, "Relay key schedule invalid");
        EXPECT_EQ(context.relayFailReasons["1"], "TimeCheck");
    }
    {
        SCOPED_TRACE("outside the schedule");
        AuthContext context;
        context.request.openDoorType = RELAY_KEY;
        // Schedule 3 exists but runs from 13:00 to 14:00, so this takes the ordinary refusal.
        context.request.credential = "3";
        context.request.targets = {{0, "2"}};
        EXPECT_EQ(run(context), FAILED);
        EXPECT_EQ(context.response.message, "Not in scheduled time");
    }
}

// ---- temporary keys ---------------------------------------------------------

TEST_F(TimeCheckStep, TempKeyOnlyComputesTheExemption) {
    AuthContext context;
    context.request.openDoorType = TEMP_KEY;
    context.relays = {"1", "2"};
    EXPECT_EQ(run(context), CONTINUE);  // no user: nothing asked
    EXPECT_TRUE(provider.calls().empty());

    // Only schedule 3 exempts and it is inactive at 10:00, so the first run with a user must
    // record false for both relays.
    provider.setSchedules(
        {makeSchedule("1", 1, "08:00:00", "12:00:00"), makeSchedule("3", 1, "13:00:00", "14:00:00", true)});
    context.user = makeUser("1-1;3-2", "T1", 5);
    context.user->validTimeEnd = kNow - 100;  // never refused here
    EXPECT_EQ(run(context), CONTINUE);
    EXPECT_EQ(provider.callsOf("getSchedules"), Relays{"1-1;3-2|5"});
    EXPECT_EQ(context.relayHolidayExempt, (std::map<std::string, bool>{{"1", false}, {"2", false}}));

    setNow(kNow + 3 * kHour + 60);  // 13:01, the exempting schedule is active
    // The same context is used again, so the flags of the previous run must be overwritten.
    EXPECT_EQ(run(context), CONTINUE);
    // Relay 1 is tied to schedule 1 only, yet it is exempt too: one active exempting schedule of
    // the user covers all working relays.
    EXPECT_EQ(context.relayHolidayExempt, (std::map<std::string, bool>{{"1", true}, {"2", true}}));
    EXPECT_TRUE(context.relayStatus["2"].holidayExempt);
    EXPECT_EQ(context.relays, (Relays{"1", "2"}));
}

/*
 * Runs the holiday step directly on hand-built contexts and checks what it returns and what it
 * leaves there: the holiday state, the remaining relays and the failure reasons. A table pairs a
 * clock and holiday records with one expected decision per row, and a second group covers the
 * inputs that end the step before it asks for holidays. The last tests use a far-off clock and
 * malformed texts. The fixture freezes the clock in UTC, so the expected day and hour follow from
 * the timestamp alone. State 2 stands for a holiday in force, state 0 for none.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "LocalTimeFixture.h"
#include "auth_engine/processors/HolidayCheckProcessor.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::HolidayCheckProcessor;
using Relays = std::vector<std::string>;

namespace {
// With the defaults a record covers its whole days, in the given years only. A window counts only
// with type 1, and it names the hours in which the holiday is not in force: with
// "08:00:00-12:00:00" a request at 10:00 keeps both relays, one at 13:00 does not.
HolidayData holiday(const std::string& start, const std::string& end, int type = 0,
                    const std::string& window = "", int repeat = 0) {
    HolidayData h;
    h.startDate = start;
    h.endDate = end;
    h.type = type;
    h.window = window;
    h.repeat = repeat;
    return h;
}

const int64_t kSat10am = 1718445600;  // 2024-06-15 10:00:00 UTC
// 13:00, one hour past the 12:00 end of the window used in the partial-day rows.
const int64_t kSat1pm = kSat10am + 3 * 3600;
// This and the next time are 86400 seconds apart, on either side of the year's end. The repeating
// range 12-31 to 01-01 has its start after its end once the year is dropped, and must still hold
// on both days but not in June.
const int64_t kDec31 = 1735639200;  // 2024-12-31 10:00:00 UTC
const int64_t kJan1 = 1735725600;   // 2025-01-01 10:00:00 UTC

// One decision of the step for relays 1 and 2. By default a schedule exempts relay 2, so a holiday
// in force leaves {"2"}. The first record that covers the day decides: in
// FirstCoveringHolidayDecides 10:00 lies inside the window of the second record, so the state is 0
// although the third record covers the whole day.
struct HolidayCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<HolidayData> holidays;
    int64_t now;
    // Exemptions from the host add to those from schedules: {"1"} here and a schedule for 2 keep
    // both relays. "SA" is not among the context's relays and so saves none.
    Relays hostExempt;
    // expected
    AuthResult result;
    int state;
    Relays relays;                   // from {"1", "2"}
    bool scheduleExemptsTwo = true;  // the time check found an exempting schedule for "2"
};

// clang-format off
const HolidayCase kCases[] = {
    {"NoHoliday", {}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"HolidayNotToday", {holiday("2024-06-16", "2024-06-20")}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"WholeDayKeepsExemptRelays", {holiday("2024-06-15", "2024-06-15")}, kSat10am, {},
     CONTINUE, 2, {"2"}},
    {"PartialDayInsideWindow", {holiday("2024-06-14", "2024-06-16", 1, "08:00:00-12:00:00")}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"PartialDayOutsideWindow", {holiday("2024-06-14", "2024-06-16", 1, "08:00:00-12:00:00")}, kSat1pm, {},
     CONTINUE, 2, {"2"}},
    {"WindowOnlyForTypeOne", {holiday("2024-06-15", "2024-06-15", 2, "08:00:00-12:00:00")}, kSat10am, {},
     CONTINUE, 2, {"2"}},
    {"WindowWithoutDashNeverHolds", {holiday("2024-06-15", "2024-06-15", 1, "08:00:00 12:00:00")}, kSat10am, {},
     CONTINUE, 2, {"2"}},
    {"WindowDashTooLate", {holiday("2024-06-15", "2024-06-15", 1, "008:00:00-12:00:00")}, kSat10am, {},
     CONTINUE, 2, {"2"}},
    {"ShortWindowStillCut", {holiday("2024-06-15", "2024-06-15", 1, "0-2")}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"RepeatingRangeAnyYear", {holiday("2020-06-14", "2020-06-16", 0, "", 1)}, kSat10am, {},
     CONTINUE, 2, {"2"}},
    {"NotRepeatingLastYear", {holiday("2023-06-14", "2023-06-16")}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"YearEndWrapOnDec31", {holiday("2020-12-31", "2021-01-01", 0, "", 1)}, kDec31, {},
     CONTINUE, 2, {"2"}},
    {"YearEndWrapOnJan1", {holiday("2020-12-31", "2021-01-01", 0, "", 1)}, kJan1, {},
     CONTINUE, 2, {"2"}},
    {"YearEndWrapNotInJune", {holiday("2020-12-31", "2021-01-01", 0, "", 1)}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"RepeatingShortDatesNeverHold", {holiday("06-14", "06-16", 0, "", 1)}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"FirstCoveringHolidayDecides", {holiday("2024-06-01", "2024-06-02"),
                                     holiday("2024-06-15", "2024-06-15", 1, "09:00:00-11:00:00"),
                                     holiday("2024-06-15", "2024-06-15")}, kSat10am, {},
     CONTINUE, 0, {"1", "2"}},
    {"HostExemptionAlone", {holiday("2024-06-15", "2024-06-15")}, kSat10am, {"1"},
     CONTINUE, 2, {"1", "2"}},
    {"NoRelayExempt", {holiday("2024-06-15", "2024-06-15")}, kSat10am, {"SA"},
     FAILED, 2, {}, false},
};
// clang-format on

void PrintTo(const HolidayCase& c, std::ostream* os) {
    *os << c.name;
}

class HolidayTable : public LocalTimeFixture, public ::testing::WithParamInterface<HolidayCase> {};

TEST_P(HolidayTable, Decides) {
    const HolidayCase& c = GetParam();
    // The clock has to be set before process runs, since the step compares the records with the
    // current day and time.
    setNow(c.now);
    FakeDataProvider provider;
    AuthConfig config;
    config.holidayCheckEnabled = true;
    provider.setConfig(config);
    provider.setHolidays(c.holidays);
    provider.setHolidayExemptRelays(c.hostExempt);

    AuthContext context;
    context.request.openDoorType = PIN;
    // User type 3 and the key "HK" make up the journal entry "HK|3" expected below.
    context.user = makeUser("", "P7", 3);
    context.user->holidayKey = "HK";
    context.relays = {"1", "2"};
    // The step runs alone here, so the schedule exemptions it reads are filled in by hand.
    context.relayHolidayExempt = {{"1", false}, {"2", c.scheduleExemptsTwo}};

    EXPECT_EQ(HolidayCheckProcessor().process(context, provider), c.result);
    EXPECT_EQ(context.holidayState, c.state);
    EXPECT_EQ(context.relays, c.relays);
    EXPECT_EQ(provider.callsOf("getHolidays"), Relays{"HK|3"});
    if (c.state == 2) {
        // The host is asked about every relay, also the one a schedule exempts.
        EXPECT_EQ(provider.callsOf("isRelayHolidayExempt"), (Relays{"1", "2"}));
        // A failed relay without a recorded reason would yield an empty text here and fail the
        // comparison.
        for (const std::string& relay : context.failedRelays)
            EXPECT_EQ(context.relayFailReasons[relay], "Holiday");
        // Each relay is either kept or failed: a row that keeps {"2"} has 2 - 1 = 1 failed relay,
        // NoRelayExempt has 2 - 0 = 2.
        EXPECT_EQ(context.failedRelays.size(), 2 - c.relays.size());
    } else {
        // With no holiday in force the host is not bothered with exemption questions.
        EXPECT_EQ(provider.countOf("isRelayHolidayExempt"), 0u);
        EXPECT_TRUE(context.failedRelays.empty());
    }
    if (c.result == FAILED) {
        EXPECT_EQ(context.response.result, FAILED);
        EXPECT_EQ(context.response.failCode, HOLIDAY_DENIED);
        EXPECT_EQ(context.response.message, "Access denied: no relay with holiday exemption");
    }
}

INSTANTIATE_TEST_SUITE_P(Holiday, HolidayTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HolidayCase>& info) { return info.param.name; });
}  // namespace

class HolidayCheckStep : public LocalTimeFixture {};

// A whole-day holiday covers today and relay 1 has no exemption, so a case that missed its exit
// would lose the relay or at least show calls in the journal.
TEST_F(HolidayCheckStep, EarlyExitsClearTheStateAndAskNoMore) {
    const struct {
        const char* name;
        bool enabled;
        bool skip;
        OpenDoorType type;
        bool user;
        bool userExempt;
        // Tells the exits apart by their place: the skip flag and the two PIN kinds end the step
        // before the configuration is read, the other cases after it.
        int configFetches;
    } cases[] = {
        {"skip flag", true, true, PIN, true, false, 0},
        {"public pin", true, false, PUBLIC_PIN, true, false, 0},
        {"latch pin", true, false, LATCH_PIN, true, false, 0},
        {"disabled", false, false, PIN, true, false, 1},
        {"no user", true, false, PIN, false, false, 1},
        {"exempt user", true, false, PIN, true, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDataProvider provider;
        AuthConfig config;
        config.holidayCheckEnabled = c.enabled;
        provider.setConfig(config);
        provider.setHolidays({holiday("2024-06-15", "2024-06-15")});
        AuthContext context;
        // A leftover state from an earlier run, to show that even an early exit resets it to 0.
        context.holidayState = 2;
        context.skipHolidayCheck = c.skip;
        context.request.openDoorType = c.type;
        if (c.user) context.user = makeUser("");
        // Needs the user set just above; the one case with an exempt user also has a user.
        if (c.userExempt) context.user->holidayExempt = true;
        context.relays = {"1"};
        EXPECT_EQ(HolidayCheckProcessor().process(context, provider), CONTINUE);
        EXPECT_EQ(context.holidayState, 0);
        EXPECT_EQ(context.relays, Relays{"1"});
        EXPECT_TRUE(provider.calls().empty());  // the configuration fetch alone is not journalled
        EXPECT_EQ(provider.configFetchCount(), c.configFetches);
    }
}

// Where time_t has 32 bits this clock must not wrap back to 1970-01-01.
TEST_F(HolidayCheckStep, ClockBeyondTheLocalTimeRangeNeverWraps) {
    // 4294967296 + 36000 seconds lies in the year 2106. Cut to 32 bits it would be 36000, which is
    // 10:00 on 1970-01-01, the very day of the holiday below.
    setNow((int64_t{1} << 32) + 10 * kHour);
    FakeDataProvider provider;
    AuthConfig config;
    config.holidayCheckEnabled = true;
    provider.setConfig(config);
    provider.setHolidays({holiday("1970-01-01", "1970-01-01")});
    AuthContext context;
    context.request.openDoorType = PIN;
    context.user = makeUser("");
    context.relays = {"1"};
    EXPECT_EQ(HolidayCheckProcessor().process(context, provider), CONTINUE);
    EXPECT_EQ(context.holidayState, 0);
    EXPECT_EQ(context.relays, Relays{"1"});
}

TEST(HolidayCheckDates, AnyTextLengthStaysInBounds) {
    const std::string today = "2024-06-15";
    for (const char* text : {"", "2", "2024-06", "2024-06-1", "2024-06-15T00:00:00", "\xff\xfe"}) {
        // One text serves as start, end and window, and is tried with and without repeat, because
        // the two kinds of record compare dates differently. The results in this loop are ignored;
        // the calls just have to cope with each length.
        HolidayData h = holiday(text, text, 1, text, 1);
        HolidayCheckProcessor::holidayCoversDay(h, today);
        h.repeat = 0;
        HolidayCheckProcessor::holidayCoversDay(h, today);
        HolidayCheckProcessor::isInWindow(text, "10:00:00");
    }
    // The end of a window belongs to it, while a window with an empty end contains nothing at
    // 10:00.
    EXPECT_TRUE(HolidayCheckProcessor::isInWindow("08:00:00-12:00:00", "12:00:00"));
    EXPECT_FALSE(HolidayCheckProcessor::isInWindow("08:00:00-", "10:00:00"));
    // Neither the earlier years nor the stray character behind the end date keep a repeating
    // record from covering 06-15.
    EXPECT_TRUE(
        HolidayCheckProcessor::holidayCoversDay(holiday("2020-06-15", "2021-06-15x", 0, "", 1), today));
}

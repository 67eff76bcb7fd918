/*
 * Drives the schedule context of one door, and the manager that holds several, with fakes for
 * lists, configuration, clock and callback, and checks what the callback hears and in what order.
 * A test sets the fake clock, runs an operation and drains the recorded notifications into short
 * strings such as "S:0->1", so state left by one step carries into the next. Modes read 0 normal,
 * 1 hold open, 2 first credential, 3 lockdown; check types read 0 INVALID, 1 VALID, 2
 * TEMPORARILY_INVALID. Log lines and status fields cover what the strings leave out. Later tests
 * turn to failing hosts, threads, destruction from inside a callback and lists edited in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "door_schedule/DoorScheduleContext.h"
#include "door_schedule/DoorScheduleManager.h"
#include "door_schedule/TimeZone.h"
#include "support/DoorScheduleFakes.h"
#include "support/SyslogCapture.h"

using testsupport::DoorNotification;
using testsupport::FakeConfigProvider;
using testsupport::FakeScheduleProvider;
using testsupport::FakeTimeProvider;
using testsupport::RecordingDoorCallback;
using testsupport::StatusOnlyCallback;

namespace {

// The permission text "1" passed to OnRelayOpen names this door, so another number here would turn
// the matching cards of these tests into strangers.
constexpr int kDoor = 1;
// Weekdays count from Sunday as 0. 2024-01-01, the day the weekly slots below are tried on, is a
// Monday.
constexpr int kMon = 1;

// Compact journal: "S:<old mode>-><new mode>", "C:<old>-><new>", "E:<event>/<trigger>".
std::vector<std::string> Summarise(const std::vector<DoorNotification>& journal) {
    // Entries keep the order in which the callback received them, so comparing two journals also
    // checks the sequence.
    std::vector<std::string> out;
    for (const auto& n : journal) {
        switch (n.kind) {
            case DoorNotification::Status:
                // Only the modes are printed. A status notification that leaves the mode alone
                // reads "S:1->1", and the tests then look at the other fields through GetStatus.
                out.push_back("S:" + std::to_string(n.oldStatus.mode) + "->" +
                              std::to_string(n.newStatus.mode));
                break;
            case DoorNotification::CheckType:
                out.push_back("C:" + std::to_string(n.oldType) + "->" + std::to_string(n.newType));
                break;
            case DoorNotification::Event:
                // In these tests 1/3 is a hold-open begun by a schedule and 2/5 the end of one,
                // 3/6 and 3/7 are a lockdown by command and by schedule, and 4/8 is a lockdown
                // lifted by command.
                out.push_back("E:" + std::to_string(n.event.event) + "/" + std::to_string(n.event.trigger));
                break;
        }
    }
    return out;
}

using Journal = std::vector<std::string>;

// gtest builds a new fixture for every test, so lists, clock and context do not carry over from
// one test to another.
class DoorContextTest : public TimeZoneTest {
protected:
    void SetUp() override {
        TimeZoneTest::SetUp();
        // The captured log lives outside the fixture. Without this, a line logged by an earlier
        // test could satisfy SyslogContains in this one.
        testsupport::ClearSyslog();
        // 07:00 lies before 08:00, the earliest start among the weekly slots, so a test begins
        // outside them.
        clock.now = Local(2024, 1, 1, 7);
    }
    // Builds the context at first use, and again after ctx was reset, which is how the destruction
    // test gets a new door for each case. Schedules added before the first call are therefore in
    // place when the context is constructed.
    DoorScheduleContext& Ctx() {
        if (!ctx) ctx.reset(new DoorScheduleContext(kDoor, &lists, &cb, &config, &clock));
        return *ctx;
    }
    // Runs one operation at time t and returns what it notified. Take empties the recorder, so the
    // journal covers what happened since the last Take: a direct call on the context without a
    // Take leaves its notes to be returned by the next Step.
    Journal Step(long t, const std::function<void(DoorScheduleContext&)>& action) {
        clock.now = t;
        action(Ctx());
        return Summarise(cb.Take());
    }
    Journal Eval(long t) {
        return Step(t, [](DoorScheduleContext& c) { c.Evaluate(); });
    }

    FakeScheduleProvider lists;
    RecordingDoorCallback cb;
    FakeConfigProvider config;
    FakeTimeProvider clock;
    // Declared after the fakes whose addresses it is given, so it is destroyed before them.
    std::unique_ptr<DoorScheduleContext> ctx;
};

// The callback hears changes, not states: with empty lists even the first evaluation matches the
// initial state and stays silent.
TEST_F(DoorContextTest, NoSchedulesReportsNothing) {
    EXPECT_EQ(Eval(Local(2024, 1, 1, 9)), Journal{});
    EXPECT_EQ(Ctx().GetStatus().mode, Normal);
    EXPECT_FALSE(Ctx().GetStatus().scheduleActive);
    EXPECT_EQ(Ctx().GetCheckType(), INVALID);
}

// Follows a manually terminable hold-open that is closed by hand. The check type goes 0 to 1 with
// the slot, to 2 at the relay close, back to 1 when the second slot takes over, and to 0 when no
// slot is left.
TEST_F(DoorContextTest, ManualTerminationLifecycle) {
    lists.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 1, "08:00:00", "18:00:00");
    // Slot ends are inclusive, so a start at 18:00:01 follows 18:00:00 without a gap. The two
    // slots form one window, which is why the end reported at 09:00 is 20:00:00.
    lists.AddWeekly(2, kDoor, HoldOpen, 0, kMon, 1, "18:00:01", "20:00:00");
    EXPECT_EQ(Eval(Local(2024, 1, 1, 7)), Journal{});
    // A start is told in this order: status, check type, event.
    EXPECT_EQ(Eval(Local(2024, 1, 1, 9)), (Journal{"S:0->1", "C:0->1", "E:1/3"}));
    EXPECT_TRUE(testsupport::SyslogContains(
        "[DoorSchedule] Evaluate: door=1 CheckType INVALID->VALID (manualTerm=1)"));
    EXPECT_TRUE(Ctx().IsScheduleHoldOpen());
    EXPECT_STREQ(Ctx().GetStatus().windowEndText, "2024-01-01 20:00:00");

    // Closing the relay only marks the check type. The mode stays at 1 until the next evaluation
    // sees the mark and ends the hold-open.
    EXPECT_EQ(Step(Local(2024, 1, 1, 9, 30), [](DoorScheduleContext& c) { c.OnRelayClose(); }),
              (Journal{"C:1->2"}));
    EXPECT_EQ(Eval(Local(2024, 1, 1, 9, 31)), (Journal{"S:1->0", "E:2/5"}));
    // Noon is still inside the first slot, yet the terminated hold-open does not come back.
    EXPECT_EQ(Eval(Local(2024, 1, 1, 12)), Journal{});
    EXPECT_EQ(Ctx().GetCheckType(), TEMPORARILY_INVALID);

    // The next manually terminable window re-arms the check type.
    EXPECT_EQ(Eval(Local(2024, 1, 1, 18, 30)), (Journal{"S:0->1", "C:2->1", "E:1/3"}));
    EXPECT_TRUE(testsupport::SyslogContains("CheckType TEMPORARILY_INVALID cleared by schedule change"));
    EXPECT_EQ(Eval(Local(2024, 1, 1, 21)), (Journal{"S:1->0", "C:1->0", "E:2/5"}));
    EXPECT_TRUE(testsupport::SyslogContains("[DoorSchedule] Evaluate: door=1 CheckType reset to INVALID"));
}

// A card that lists the door toggles the check type: the first open turns 1 into 2, the second
// turns it back. No evaluation runs in between, so no status change is reported.
TEST_F(DoorContextTest, ManualTerminationByRelayOpenAndReArm) {
    lists.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 1, "08:00:00", "18:00:00");
    Eval(Local(2024, 1, 1, 9));
    EXPECT_EQ(
        Step(Local(2024, 1, 1, 10), [](DoorScheduleContext& c) { EXPECT_TRUE(c.OnRelayOpen("1", "c")); }),
        (Journal{"C:1->2"}));
    EXPECT_TRUE(testsupport::SyslogContains("OnRelayOpen: door=1 CheckType VALID->TEMPORARILY"));
    EXPECT_EQ(Step(Local(2024, 1, 1, 10), [](DoorScheduleContext& c) { c.OnRelayOpen("1", "c"); }),
              (Journal{"C:2->1"}));
    EXPECT_TRUE(testsupport::SyslogContains("OnRelayOpen: door=1 CheckType TEMPORARILY->VALID"));
}

// A first-credential slot by itself only puts the door in mode 2. Holding it open takes a card
// with permission for the door, and the mode then changes at the next evaluation.
TEST_F(DoorContextTest, FirstCredentialLifecycle) {
    lists.AddWeekly(1, kDoor, FirstCredential, 0, kMon, 0, "08:00:00", "12:00:00");
    EXPECT_EQ(Eval(Local(2024, 1, 1, 8, 30)), (Journal{"S:0->2"}));
    // A null permission matches no door, so the open is logged and the slot keeps waiting for its
    // card.
    EXPECT_EQ(Step(Local(2024, 1, 1, 8, 30), [](DoorScheduleContext& c) { c.OnRelayOpen(nullptr, "x"); }),
              Journal{});
    EXPECT_TRUE(testsupport::SyslogContains("permission=[null] hasPermissionStr=0 relayMatched=0"));
    EXPECT_TRUE(
        testsupport::SyslogContains("[DoorSchedule] OnRelayOpen: door=1 FIRST_CREDENTIAL_IN skipped"));

    // The matching card sets the check type to 1 at once. The evaluation a minute later uses it
    // up: mode 2 becomes 1 and the check type returns to 0.
    EXPECT_EQ(Step(Local(2024, 1, 1, 8, 30), [](DoorScheduleContext& c) { c.OnRelayOpen("1", "card-42"); }),
              (Journal{"C:0->1"}));
    EXPECT_TRUE(testsupport::SyslogContains("FIRST_CREDENTIAL_IN activated windowBound=1"));
    EXPECT_TRUE(Ctx().IsScheduleActive());

    // Evaluated directly rather than through Eval, because the checks below need fields that
    // Summarise drops.
    clock.now = Local(2024, 1, 1, 8, 31);
    Ctx().Evaluate();
    auto notes = cb.Take();
    EXPECT_EQ(Summarise(notes), (Journal{"S:2->1", "C:1->0", "E:1/10"}));
    EXPECT_TRUE(notes[0].newStatus.firstCredentialActivated);
    EXPECT_STREQ(notes[2].event.credentialInfo, "card-42");

    // One second past the inclusive end, the first moment at which the slot no longer applies.
    clock.now = Local(2024, 1, 1, 12, 0, 1);
    Ctx().Evaluate();
    notes = cb.Take();
    EXPECT_EQ(Summarise(notes), (Journal{"S:1->0", "E:2/11"}));
    // The closing event still names the card that began the hold-open.
    EXPECT_STREQ(notes[1].event.credentialInfo, "card-42");
    EXPECT_FALSE(Ctx().IsScheduleActive());
}

// An end time of 0 sets no end: GetHoldOpenEndTimeSecs gives 0 back, and the evaluation an hour
// later leaves the door held open.
TEST_F(DoorContextTest, EmergencyOnAndOff) {
    EXPECT_EQ(
        Step(Local(2024, 1, 1, 9), [](DoorScheduleContext& c) { c.OnEmergencyON(0, "api", "T1", 1, 7); }),
        (Journal{"S:0->1", "C:0->1", "E:1/1"}));
    DoorScheduleStatusInfo s = Ctx().GetStatus();
    EXPECT_TRUE(s.emergencyActive);
    // Origin 2 goes with a state set by command; the lockdown command further down expects the
    // same value.
    EXPECT_EQ(s.scheduleOrigin, 2);
    EXPECT_STREQ(s.modeStartText, "2024-01-01 09:00:00");
    EXPECT_EQ(Ctx().GetHoldOpenEndTimeSecs(), 0);
    EXPECT_EQ(Eval(Local(2024, 1, 1, 10)), Journal{});

    clock.now = Local(2024, 1, 1, 11);
    Ctx().OnEmergencyOFF("api", "T2", true, true, 9);
    auto notes = cb.Take();
    // Ending the emergency takes the check type through 2 before it reaches 0, so the status
    // change sits between two check type notes.
    EXPECT_EQ(Summarise(notes), (Journal{"C:1->2", "S:1->0", "C:2->0", "E:2/4"}));
    EXPECT_STREQ(notes[3].event.eventSource, "api");
    EXPECT_STREQ(notes[3].event.traceId, "T2");
    EXPECT_EQ(notes[3].event.eventValue, 9);
}

// An emergency overrides a lockdown slot that is in force, and the event is then 6 instead of 1.
// The null trace id is replaced by a generated one of ten characters, and an end time of INT_MAX
// comes back unchanged.
TEST_F(DoorContextTest, EmergencyEventCarriesCommandContext) {
    lists.AddWeekly(1, kDoor, Lockdown, 0, kMon, 0, "08:00:00", "18:00:00");
    Eval(Local(2024, 1, 1, 9));
    clock.now = Local(2024, 1, 1, 9, 5);
    Ctx().OnEmergencyON(INT_MAX, "fire", nullptr, 0, 3);
    auto notes = cb.Take();
    // ASSERT rather than EXPECT, since a shorter journal would make notes[2] read past the end of
    // the vector.
    ASSERT_EQ(Summarise(notes), (Journal{"S:3->1", "C:0->1", "E:6/2"}));
    EXPECT_STREQ(notes[2].event.eventSource, "fire");
    EXPECT_EQ(strlen(notes[2].event.traceId), 10u);
    EXPECT_EQ(notes[2].event.eventValue, 3);
    EXPECT_EQ(Ctx().GetHoldOpenEndTimeSecs(), INT_MAX);
}

// Ends an emergency on top of a manually terminable slot. The mode stays at 1 but
// holdOpenSuppressed is set, and it takes a card with permission plus an evaluation to clear it.
TEST_F(DoorContextTest, CloseSuppressionAndRecovery) {
    lists.AddDaily(1, kDoor, HoldOpen, 0, 1, "00:00:00", "23:59:59");
    EXPECT_EQ(Eval(Local(2024, 1, 1, 9)), (Journal{"S:0->1", "C:0->1", "E:1/3"}));
    // The slot already holds the door open with check type 1, so the emergency adds a status note
    // with equal modes and its own event, but no check type note.
    EXPECT_EQ(
        Step(Local(2024, 1, 1, 9), [](DoorScheduleContext& c) { c.OnEmergencyON(0, "cmd", "T", 0, 0); }),
        (Journal{"S:1->1", "E:1/2"}));
    EXPECT_EQ(Step(Local(2024, 1, 1, 9),
                   [](DoorScheduleContext& c) { c.OnEmergencyOFF("cmd", "T", true, false, 0); }),
              (Journal{"C:1->2", "S:1->1", "C:2->1", "E:2/4"}));
    EXPECT_TRUE(Ctx().GetStatus().holdOpenSuppressed);

    // The card takes the check type to 0. The next evaluation then starts the schedule afresh,
    // hence a new 1/3 event although the mode reads 1 before and after.
    EXPECT_EQ(Step(Local(2024, 1, 1, 10), [](DoorScheduleContext& c) { c.OnRelayOpen("1", "c"); }),
              (Journal{"C:1->0"}));
    EXPECT_TRUE(
        testsupport::SyslogContains("[DoorSchedule] OnRelayOpen: door=1 cloud-PM close suppression recovered "
                                    "by relay-schedule permission card"));
    EXPECT_EQ(Eval(Local(2024, 1, 1, 10)), (Journal{"S:1->1", "C:0->1", "E:1/3"}));
    EXPECT_FALSE(Ctx().GetStatus().holdOpenSuppressed);
}

// Unlike the slot above, this one has no manual termination, and ending the emergency puts the
// door straight to normal. It stays there although the slot covers the whole day.
TEST_F(DoorContextTest, SuppressedHoldOpenWithoutManualTerminationStaysClosedUntilReset) {
    lists.AddDaily(1, kDoor, HoldOpen, 0, 0, "00:00:00", "23:59:59");
    Eval(Local(2024, 1, 1, 9));
    Ctx().OnEmergencyON(0, "cmd", "T", 1, 0);
    Ctx().OnEmergencyOFF("cmd", "T", false, false, 0);
    EXPECT_EQ(Ctx().GetStatus().mode, Normal);
    // Drops the notes of the direct calls above, which the next Eval would otherwise return.
    cb.Take();
    EXPECT_EQ(Eval(Local(2024, 1, 1, 10)), Journal{});
    // The reset notifies nothing by itself and only allows the schedule again: the journal below
    // covers both calls and holds just the start made by the evaluation.
    Ctx().ResetDisableFlags();
    EXPECT_EQ(Eval(Local(2024, 1, 1, 10)), (Journal{"S:0->1", "E:1/3"}));
}

// Without any schedule the lockdown lasts until it is lifted by command. Repeating the command
// changes nothing and stays silent, and no check type note appears at any step.
TEST_F(DoorContextTest, LockdownByCommand) {
    EXPECT_EQ(Step(Local(2024, 1, 1, 9), [](DoorScheduleContext& c) { c.OnLockDownON("cmd", "T1", 3); }),
              (Journal{"S:0->3", "E:3/6"}));
    EXPECT_TRUE(Ctx().IsLockdown());
    EXPECT_EQ(Step(Local(2024, 1, 1, 9), [](DoorScheduleContext& c) { c.OnLockDownON("cmd", "T1", 3); }),
              Journal{});
    EXPECT_EQ(Eval(Local(2024, 1, 1, 10)), Journal{});
    clock.now = Local(2024, 1, 1, 11);
    Ctx().OnLockDownOFF("cmd", "T2", 4);
    auto notes = cb.Take();
    ASSERT_EQ(Summarise(notes), (Journal{"S:3->0", "E:4/8"}));
    EXPECT_STREQ(notes[1].event.traceId, "T2");
    EXPECT_EQ(notes[1].event.eventValue, 4);
    EXPECT_TRUE(testsupport::SyslogContains(
        "[DoorSchedule] DoorOperationEvent: door=1 event=4 trigger=8 oldMode=3 newMode=0"));
}

// Lifting a scheduled lockdown holds for that slot: 11:00 is still within 08:00 to 12:00 and stays
// normal. No evaluation falls in the gap before 13:00, so it is the change of slot that lets the
// lockdown return, not a spell without one.
TEST_F(DoorContextTest, LockdownScheduleReleasedByCommandStaysReleased) {
    lists.AddWeekly(5, kDoor, Lockdown, 0, kMon, 0, "08:00:00", "12:00:00");
    lists.AddWeekly(6, kDoor, Lockdown, 0, kMon, 0, "13:00:00", "15:00:00");
    EXPECT_EQ(Eval(Local(2024, 1, 1, 9)), (Journal{"S:0->3", "E:3/7"}));
    EXPECT_EQ(Step(Local(2024, 1, 1, 9, 30), [](DoorScheduleContext& c) { c.OnLockDownOFF("cmd", "T", 0); }),
              (Journal{"S:3->0", "E:4/8"}));
    EXPECT_TRUE(Ctx().GetStatus().lockdownReleased);
    EXPECT_EQ(Eval(Local(2024, 1, 1, 11)), Journal{});
    EXPECT_EQ(Eval(Local(2024, 1, 1, 13, 30)), (Journal{"S:0->3", "E:3/7"}));
}

TEST_F(DoorContextTest, LockdownCommandDuringLockdownScheduleOutlivesTheSchedule) {
    lists.AddWeekly(5, kDoor, Lockdown, 0, kMon, 0, "08:00:00", "12:00:00");
    Eval(Local(2024, 1, 1, 9));
    cb.Take();
    // The door does not change, so no second "lockdown began"; the command still takes hold.
    EXPECT_EQ(Step(Local(2024, 1, 1, 10), [](DoorScheduleContext& c) { c.OnLockDownON("cmd", "T", 1); }),
              (Journal{"S:3->3"}));
    // The origin moves from the schedule to the command, so the end of the slot at 12:00 no longer
    // releases the door.
    EXPECT_EQ(Ctx().GetStatus().scheduleOrigin, 2);
    EXPECT_EQ(Step(Local(2024, 1, 1, 10), [](DoorScheduleContext& c) { c.OnLockDownON("cmd", "T", 1); }),
              Journal{});
    EXPECT_EQ(Eval(Local(2024, 1, 1, 13)), Journal{});
    EXPECT_TRUE(Ctx().IsLockdown());
    EXPECT_EQ(Step(Local(2024, 1, 1, 14), [](DoorScheduleContext& c) { c.OnLockDownOFF("cmd", "T", 0); }),
              (Journal{"S:3->0", "E:4/8"}));
}

// A closed gate turns the mode to normal but does not hide the slot. Gates are read again at each
// evaluation: opening the lockdown gate takes effect at the same clock time on the same context.
TEST_F(DoorContextTest, ConfigGatesTurnSchedulesNormal) {
    lists.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "12:00:00");
    lists.AddWeekly(2, kDoor, Lockdown, 0, kMon, 0, "13:00:00", "15:00:00");
    config.holdOpenEnabled[kDoor] = false;
    config.lockdownEnabled[kDoor] = false;
    Eval(Local(2024, 1, 1, 9));
    EXPECT_EQ(Ctx().GetStatus().mode, Normal);
    EXPECT_TRUE(Ctx().GetStatus().scheduleActive);  // a slot matched
    Eval(Local(2024, 1, 1, 14));
    EXPECT_EQ(Ctx().GetStatus().mode, Normal);
    config.lockdownEnabled[kDoor] = true;
    Eval(Local(2024, 1, 1, 14));
    EXPECT_EQ(Ctx().GetStatus().mode, Lockdown);
}

// Items between commas are compared whole, so "12" does not match door 1. Spaces around an item
// are ignored, while empty items and items with letters match nothing. A number of twenty digits
// does not spoil the "7" after it.
TEST_F(DoorContextTest, PermissionMatchesWholeItems) {
    struct Case {
        int door;
        const char* permission;
        int matched;
    } cases[] = {
        {3, "1,3", 1}, {12, "12", 1},    {12, "1,12", 1}, {1, "12", 0}, {12, "1", 0},
        {0, "0", 1},   {1, " 1 , 2", 1}, {1, "", 0},      {1, "a1", 0}, {7, "99999999999999999999,7", 1},
        {-1, "1", 0},  {1, "1,", 1},     {2, ",,", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.permission) + " door " + std::to_string(c.door));
        // Cleared for each case because the lookup goes by relayMatched alone, which a line from
        // an earlier case would satisfy.
        testsupport::ClearSyslog();
        DoorScheduleContext door(c.door, &lists, &cb, nullptr, &clock);
        door.OnRelayOpen(c.permission, nullptr);
        EXPECT_TRUE(testsupport::SyslogContains("relayMatched=" + std::to_string(c.matched)));
    }

    // A long permission list reaches the log whole.
    std::string many;
    // Gives "10,11,...,39,40", 92 characters. The door asked for is the last item, so a list cut
    // short would lose the match as well as the log text.
    for (int d = 10; d < 40; ++d) many += std::to_string(d) + ",";
    many += "40";
    DoorScheduleContext door(40, &lists, &cb, nullptr, &clock);
    door.OnRelayOpen(many.c_str(), nullptr);
    EXPECT_TRUE(testsupport::SyslogContains("permission=[" + many + "] hasPermissionStr=1 relayMatched=1"));
}

// With no schedule the check type is INVALID. The open is then allowed and changes no state, which
// leaves the return value and the log line as its traces.
TEST_F(DoorContextTest, InvalidCheckTypeOnlyLogs) {
    EXPECT_EQ(
        Step(Local(2024, 1, 1, 9), [](DoorScheduleContext& c) { EXPECT_TRUE(c.OnRelayOpen("1", nullptr)); }),
        Journal{});
    EXPECT_TRUE(
        testsupport::SyslogContains("[DoorSchedule] OnRelayOpen: door=1 CheckType INVALID, allow open"));
}

TEST_F(DoorContextTest, TraceIds) {
    char buf[64];
    // Leaves no terminator in the buffer, so strlen below is right only if GenerateTraceID writes
    // one.
    memset(buf, 'Z', sizeof buf);
    // The size counts the terminator: 5 leaves room for four characters, while 64 gives the full
    // ten.
    Ctx().GenerateTraceID(buf, 5);
    EXPECT_EQ(strlen(buf), 4u);
    Ctx().GenerateTraceID(buf, 64);
    ASSERT_EQ(strlen(buf), 10u);
    for (char ch : std::string(buf)) EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'));
    // The generator yields capitals and digits, so a lowercase letter that survives shows that
    // size 0 wrote nothing. The null buffer only has to be tolerated.
    buf[0] = 'q';
    Ctx().GenerateTraceID(buf, 0);
    Ctx().GenerateTraceID(nullptr, 8);
    EXPECT_EQ(buf[0], 'q');
}

// Of the 200 characters, 63 are kept in each text.
TEST_F(DoorContextTest, LongTextsAreCut) {
    std::string longText(200, 'x');
    Ctx().OnLockDownON(longText.c_str(), longText.c_str(), 1);
    auto notes = cb.Take();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(strlen(notes[1].event.eventSource), 63u);
    EXPECT_EQ(strlen(notes[1].event.traceId), 63u);
}

// With a 64-bit long, LONG_MAX seconds falls in a year that does not fit the int in struct tm. No
// date text can be made, and the field stays empty.
TEST_F(DoorContextTest, UnconvertibleTimeLeavesTextsEmpty) {
    if (sizeof(long) < 8) GTEST_SKIP() << "every 32-bit time converts";
    clock.now = LONG_MAX;
    Ctx().OnEmergencyON(5, "x", "y", 1, 0);
    EXPECT_STREQ(Ctx().GetStatus().modeStartText, "");
    lists.AddDaily(1, kDoor, HoldOpen, 0, 1, "00:00:00", "23:59:59");
    clock.now = static_cast<long>(67768036191676799LL);  // the last second whose year fits an int
    // Nothing after this second converts to a local date. No result is checked from here on; the
    // calls only have to return.
    Ctx().Evaluate();
    Ctx().OnEmergencyOFF("x", "y", true, true, 0);
}

// This callback records a status but no event, while the log line shows that the event was raised
// all the same.
TEST_F(DoorContextTest, DefaultEventSlotReceivesNoEventsButTheLineIsLogged) {
    lists.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "12:00:00");
    StatusOnlyCallback plain;
    DoorScheduleContext door(kDoor, &lists, &plain, nullptr, &clock);
    clock.now = Local(2024, 1, 1, 9);
    door.Evaluate();
    EXPECT_EQ(Summarise(plain.Take()), (Journal{"S:0->1"}));
    EXPECT_TRUE(testsupport::SyslogContains("[DoorSchedule] DoorOperationEvent: door=1 event=1 trigger=3"));
}

// Lists, callback and configuration are null, and the clock is left to its default argument. State
// still changes with nobody to tell: the emergency is active after the call.
TEST_F(DoorContextTest, NullProvidersAreHarmless) {
    DoorScheduleContext door(kDoor, nullptr, nullptr, nullptr);
    door.Evaluate();
    door.OnEmergencyON(10, nullptr, nullptr, 0, 0);
    EXPECT_TRUE(door.GetStatus().emergencyActive);
    door.OnEmergencyOFF(nullptr, nullptr, true, true, 0);
    door.OnLockDownON(nullptr, nullptr, 0);
    door.OnLockDownOFF(nullptr, nullptr, 0);
    EXPECT_FALSE(door.IsLockdown());
}

// Nothing the host throws escapes: a failing clock counts as none, a failing
// gate gates nothing, a failing list is empty, and a throwing callback does not
// cost the notifications after it.
TEST_F(DoorContextTest, FailingHostIsContained) {
    lists.AddDaily(1, kDoor, HoldOpen, 0, 1, "00:00:00", "23:59:59");
    cb.throwing = true;
    config.failing = true;
    clock.failing = true;  // the system clock takes over; the slot covers every second
    EXPECT_NO_THROW(Ctx().Evaluate());
    EXPECT_EQ(Summarise(cb.Take()), (Journal{"S:0->1", "C:0->1", "E:1/3"}));

    // A list that fails reads as empty, so the door leaves its slot as if the schedule had been
    // deleted.
    lists.failing = true;
    EXPECT_NO_THROW(Ctx().Evaluate());
    EXPECT_EQ(Summarise(cb.Take()), (Journal{"S:1->0", "C:1->0", "E:2/5"}));
    EXPECT_NO_THROW(Ctx().OnLockDownON("cmd", "T", 1));
    EXPECT_EQ(Summarise(cb.Take()), (Journal{"S:0->3", "E:3/6"}));

    // The resolver contains the failure without the context around it: no slot, and -1 for no
    // boundary.
    ds::ScheduleWindowResolver resolver(kDoor, &lists);
    EXPECT_FALSE(resolver.ResolveAt(Local(2024, 1, 1, 9)).slotFound);
    EXPECT_EQ(resolver.FindNextBoundary(Local(2024, 1, 1, 9)), -1);
}

// Two host threads drive one door while the callback reads it back.
TEST_F(DoorContextTest, ConcurrentHostThreadsAndReentrantCallback) {
    lists.AddDaily(1, kDoor, HoldOpen, 0, 1, "00:00:00", "23:59:59");
    clock.now = Local(2024, 1, 1, 9);
    DoorScheduleContext& door = Ctx();
    // Atomic because either thread may be the one running the callback.
    std::atomic<int> reentries{0};
    // Reads the context back from inside its own notification, which would deadlock if the
    // notification were sent while a non-recursive lock was held.
    cb.onStatus = [&](int) {
        door.GetStatus();
        door.GetCheckType();
        ++reentries;
    };
    // Each thread runs the same rotation of five operations. Seeds 0 and 3 start them at different
    // places, one with Evaluate and the other with OnEmergencyON, so unlike operations meet.
    auto worker = [&](int seed) {
        for (int i = 0; i < 200; ++i) {
            switch ((i + seed) % 5) {
                case 0:
                    door.Evaluate();
                    break;
                case 1:
                    door.OnRelayClose();
                    break;
                case 2:
                    door.OnRelayOpen("1", "c");
                    break;
                case 3:
                    door.OnEmergencyON(0, "a", "b", 1, 0);
                    break;
                case 4:
                    door.OnEmergencyOFF("a", "b", true, true, 0);
                    break;
            }
        }
    };
    std::thread a(worker, 0), b(worker, 3);
    a.join();
    b.join();
    // The hook refers to locals of this test, which go out of scope before cb does.
    cb.onStatus = nullptr;
    // The interleaving differs from run to run, so the test asks only for some re-entry and for
    // both threads to finish.
    EXPECT_GT(reentries.load(), 0);
}

// A host may destroy the door's context from inside any of its notifications:
// the operation then ends without touching the context again.
TEST_F(DoorContextTest, ContextDestroyedFromItsOwnNotificationRunsNothingFurther) {
    using Hook = std::function<void(int)> testsupport::StatusOnlyCallback::*;
    using testsupport::StatusOnlyCallback;
    // One operation and the notification that destroys the context during it. before brings the
    // door into the state needed, and expected ends with the note whose hook ran, since nothing
    // may follow it.
    struct Case {
        const char* name;
        Hook hook;
        std::function<void(DoorScheduleContext&)> before;
        std::function<void(DoorScheduleContext&)> action;
        Journal expected;
    };
    auto none = [](DoorScheduleContext&) {};
    auto evaluate = [](DoorScheduleContext& c) { c.Evaluate(); };
    auto emergencyOn = [](DoorScheduleContext& c) { c.OnEmergencyON(0, "cmd", "T", 1, 0); };
    // A full evaluation gives status, check type and event; destroying the context in the check
    // type hook leaves the first two. Lockdown off reads "S:3->1" because the hold-open slot,
    // which covers the whole day, takes over.
    const Case cases[] = {
        {"evaluate, status", &StatusOnlyCallback::onStatus, none, evaluate, {"S:0->1"}},
        {"evaluate, check type", &StatusOnlyCallback::onCheckType, none, evaluate, {"S:0->1", "C:0->1"}},
        {"evaluate, event", &StatusOnlyCallback::onEvent, none, evaluate, {"S:0->1", "C:0->1", "E:1/3"}},
        {"emergency on, status", &StatusOnlyCallback::onStatus, none, emergencyOn, {"S:0->1"}},
        {"emergency on, check type", &StatusOnlyCallback::onCheckType, none, emergencyOn,
         {"S:0->1", "C:0->1"}},
        {"emergency off, check type", &StatusOnlyCallback::onCheckType, emergencyOn,
         [](DoorScheduleContext& c) { c.OnEmergencyOFF("cmd", "T", true, true, 0); }, {"C:1->2"}},
        {"lockdown on, status", &StatusOnlyCallback::onStatus, none,
         [](DoorScheduleContext& c) { c.OnLockDownON("cmd", "T", 0); }, {"S:0->3"}},
        {"lockdown off, status", &StatusOnlyCallback::onStatus,
         [](DoorScheduleContext& c) { c.OnLockDownON("cmd", "T", 0); },
         [](DoorScheduleContext& c) { c.OnLockDownOFF("cmd", "T", 0); }, {"S:3->1"}},
        {"relay close, check type", &StatusOnlyCallback::onCheckType, evaluate,
         [](DoorScheduleContext& c) { c.OnRelayClose(); }, {"C:1->2"}},
    };
    lists.AddDaily(1, kDoor, HoldOpen, 0, 1, "00:00:00", "23:59:59");
    clock.now = Local(2024, 1, 1, 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoorScheduleContext* door = &Ctx();
        c.before(*door);
        cb.Take();
        // Set after before has run, whose own notifications would otherwise destroy the door too
        // early. The hook belongs to the callback, so it outlives the context it resets.
        cb.*c.hook = [this](int) { ctx.reset(); };
        c.action(*door);
        cb.*c.hook = nullptr;
        // Shows that the hook did run. In the "evaluate, event" case the journal would look the
        // same without it.
        EXPECT_EQ(ctx, nullptr);
        EXPECT_EQ(Summarise(cb.Take()), c.expected);
    }
}

TEST_F(DoorContextTest, ContextsDestroyedDuringEvaluateAllAreSkipped) {
    for (int door : {1, 2, 3}) lists.AddDaily(door, door, HoldOpen, 0, 0, "00:00:00", "23:59:59");
    // The manager is given no clock, so the slots cover every second in order to match whenever
    // the test runs.
    DoorScheduleManager m(&lists, &cb, &config);
    for (int door : {1, 2, 3}) m.CreateContext(door);
    // Door 1's own notification removes door 1 and the door after it.
    cb.onStatus = [&](int doorId) {
        if (doorId != 1) return;
        m.DestroyContext(1);
        m.DestroyContext(2);
    };
    // Door 1 ends after its status, door 2 is not evaluated at all, and door 3 runs as usual.
    m.EvaluateAll();
    cb.onStatus = nullptr;
    std::vector<int> doors;
    for (const auto& n : cb.Take()) doors.push_back(n.doorId);
    EXPECT_EQ(doors, (std::vector<int>{1, 3, 3}));  // door 3: status and event
    EXPECT_EQ(m.GetContextCount(), 1);
}

// Whatever the evaluation keeps from one call to the next, a host list edited
// in place, or the zone changed, shows in the very next evaluation.
TEST_F(DoorContextTest, EditedListsAndZonesShowInTheNextEvaluation) {
    DoorScheduleManager m(&lists, &cb, &config);
    m.CreateContext(1);
    m.CreateContext(2);
    auto modes = [&] {
        m.EvaluateAll();
        return std::vector<int>{m.GetContext(1)->GetStatus().mode, m.GetContext(2)->GetStatus().mode};
    };
    // Refills the same provider, so new entries may land where the old ones were. Anything
    // remembered by address alone would go stale here.
    auto fill = [&](const char* lastDay, int door2Mode) {
        lists.Clear();
        lists.AddDate(7, 1, 1, 0, {{"2000-01-01", lastDay}}, {{HoldOpen, 0, 0, "00:00:00", "23:59:59"}});
        lists.AddDaily(8, 2, door2Mode, 0, 0, "00:00:00", "23:59:59");
    };
    fill("2037-12-31", HoldOpen);  // within a 32-bit time_t
    EXPECT_EQ(modes(), (std::vector<int>{HoldOpen, HoldOpen}));
    fill("2000-01-02", Lockdown);  // the range now ended long ago
    EXPECT_EQ(modes(), (std::vector<int>{Normal, Lockdown}));
    fill("2037-12-31", Normal);
    EXPECT_EQ(modes(), (std::vector<int>{HoldOpen, Normal}));

    // One day held open; 23:30 UTC on it is already the next day an hour east.
    cb.Take();
    lists.Clear();
    lists.AddDate(9, kDoor, 1, 0, {{"2024-01-10", "2024-01-10"}}, {{HoldOpen, 0, 0, "00:00:00", "23:59:59"}});
    // Computed once, so the evaluations below ask about the same second while only the zone
    // changes.
    const long t = Local(2024, 1, 10, 23, 30);
    EXPECT_EQ(Eval(t), (Journal{"S:0->1", "E:1/3"}));
    UseZone("CET-1");
    EXPECT_EQ(Eval(t), (Journal{"S:1->0", "E:2/5"}));
    UseZone("UTC0");
    EXPECT_EQ(Eval(t), (Journal{"S:0->1", "E:1/3"}));
}

// Creating a context for a door that has one returns the existing one, and an unknown door is null
// to GetContext and ignored by DestroyContext. Evaluation goes by ascending door number, not by
// the order of creation 3, 1, 2.
TEST_F(DoorContextTest, ManagerKeepsOneContextPerDoorInOrder) {
    for (int door : {3, 1, 2}) lists.AddDaily(door, door, HoldOpen, 0, 0, "00:00:00", "23:59:59");
    DoorScheduleManager m(&lists, &cb, &config);
    DoorScheduleContext* three = m.CreateContext(3);
    m.CreateContext(1);
    m.CreateContext(2);
    EXPECT_EQ(m.CreateContext(3), three);
    EXPECT_EQ(m.GetContextCount(), 3);
    EXPECT_EQ(m.GetContext(9), nullptr);
    m.DestroyContext(9);
    m.EvaluateAll();  // every door holds open at any time of the system clock
    // Each door also sends an event, so only the status notes are kept, one for each door.
    std::vector<int> order;
    for (const auto& n : cb.Take())
        if (n.kind == DoorNotification::Status) order.push_back(n.doorId);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    m.UpdateAllCheckTypes();
    m.ResetAllDisableFlags();
    m.DestroyContext(2);
    EXPECT_EQ(m.GetContextCount(), 2);
    EXPECT_EQ(m.GetContext(2), nullptr);
}

}  // namespace

/*
 * Tests the door priority rules as plain functions: who may open or close a relay, which status a
 * relay snapshot amounts to, and how snapshots become a report or a legacy string. The decision
 * and status tests walk through tables, building an input per row and comparing the result, with a
 * trace that names the failing row. The report and string tests fill their buffers with a known
 * pattern first where untouched memory matters. Relay() supplies the basic snapshot that the later
 * tests alter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "door_schedule/DoorPriority.h"

namespace {

struct OpenCase {
    int current;
    int request;
    bool keepOpen;
    bool promote;
    // Decision is 0 for allowed, 1 for blocked and 2 for nothing to do. Priority is the request's
    // own when allowed and the current one otherwise.
    int decision, priority, value;
    const char* reason;
};

// A keep-open request passes when it is at least as high as the current priority: 6 against 7 is
// blocked, 7 against 7 is allowed. A plain open changes nothing while 6, 7 or 11 is current, yet
// goes through at 8.
TEST(DoorPriorityTest, OpenRequests) {
    // Differs from the values 0, 1 and 4 of the allowed rows, so a result of 3 can only be the
    // unchanged close priority.
    const int kClose = 3;
    const OpenCase cases[] = {
        {7, 1, false, false, 2, 7, kClose, "noop_keep_open_active"},
        {6, 1, false, false, 2, 6, kClose, "noop_keep_open_active"},
        {11, 1, false, false, 2, 11, kClose, "noop_keep_open_active"},
        {8, 1, false, false, 0, 1, 0, "open_allowed"},
        {0, 5, false, false, 0, 5, 0, "open_allowed"},
        {7, 6, true, false, 1, 7, kClose, "blocked_by_higher_open_priority"},
        {6, 6, true, false, 0, 6, 0, "latch_pin_keep_open_allowed"},
        {8, 7, true, false, 1, 8, kClose, "blocked_by_higher_open_priority"},
        {7, 7, true, false, 0, 7, 1, "schedule_keep_open_allowed"},
        {0, 7, true, true, 0, 7, 1, "schedule_promote_open_relay"},
        {8, 9, true, false, 0, 9, 0, "api_keep_open_allowed"},
        {9, 9, true, false, 0, 9, 0, "api_keep_open_refresh"},
        {10, 9, true, false, 1, 10, kClose, "blocked_by_pm_keep_open"},
        {11, 9, true, false, 1, 11, kClose, "blocked_by_pm_keep_open"},
        {10, 10, true, false, 0, 10, 0, "pm_keep_open_allowed"},
        {11, 10, true, false, 1, 11, kClose, "blocked_by_higher_open_priority"},
        {10, 11, true, false, 0, 11, 4, "tamper_keep_open_allowed"},
        {9, 11, true, true, 0, 11, 4, "tamper_promote_open_relay"},
        {11, 11, true, false, 0, 11, 4, "tamper_keep_open_refresh"},
        {12, 11, true, false, 1, 12, kClose, "blocked_by_higher_open_priority"},
        {7, 8, true, false, 0, 8, 0, "keep_open_allowed"},
        {8, 8, true, false, 0, 8, 0, "keep_open_allowed"},
        {7, 5, true, false, 1, 7, kClose, "blocked_by_higher_open_priority"},
        {11, 12, true, false, 0, 12, 0, "keep_open_allowed"},
        {-1, -5, true, false, 1, -1, kClose, "blocked_by_higher_open_priority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("current " + std::to_string(c.current) + " request " + std::to_string(c.request));
        DoorPriorityState state{};
        state.currentPriority = c.current;
        state.closePriority = kClose;
        state.promote = c.promote;
        DoorOpenRequest req{};
        req.priority = c.request;
        req.keepOpen = c.keepOpen;
        DoorPriorityDecision d = EvaluateOpenPriority(state, req);
        EXPECT_EQ(d.decision, c.decision);
        EXPECT_EQ(d.priority, c.priority);
        EXPECT_EQ(d.value, c.value);
        EXPECT_STREQ(d.reason, c.reason);
    }
}

// A close request is measured against closePriority, not against the current priority: with 10
// current and 3 set, request 3 passes and 2 is blocked. Current priority 6 is an exception, where
// request 2 passes although 3 is set and request 1 does nothing. The priority in the result is the
// current one in every row.
TEST(DoorPriorityTest, CloseRequests) {
    struct Case {
        int current, closePriority, request;
        int decision, priority, value;
        const char* reason;
    } cases[] = {
        {10, 3, 2, 1, 10, 3, "blocked_by_pm_keep_open"},
        {10, 3, 3, 0, 10, 3, "close_allowed"},
        {10, 5, 3, 1, 10, 5, "blocked_by_higher_close_priority"},
        {6, 3, 1, 2, 6, 1, "noop_not_schedule_open"},
        {6, 3, 2, 0, 6, 2, "latch_pin_close_allowed"},
        {7, 3, 1, 1, 7, 3, "blocked_by_higher_close_priority"},
        {7, 1, 1, 0, 7, 1, "close_allowed"},
        {9, 4, 4, 0, 9, 4, "close_allowed"},
        {9, 4, 3, 1, 9, 4, "blocked_by_higher_close_priority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("current " + std::to_string(c.current) + " request " + std::to_string(c.request));
        DoorPriorityState state{};
        state.currentPriority = c.current;
        state.closePriority = c.closePriority;
        DoorCloseRequest req{};
        req.priority = c.request;
        DoorPriorityDecision d = EvaluateClosePriority(state, req);
        EXPECT_EQ(d.decision, c.decision);
        EXPECT_EQ(d.priority, c.priority);
        EXPECT_EQ(d.value, c.value);
        EXPECT_STREQ(d.reason, c.reason);
    }
}

// Builds a usable relay. It counts as open when the state equals its active level, so (true, 1)
// and (false, 0) are both open.
DoorMonitorRelaySnapshot Relay(bool activeHigh, int state) {
    DoorMonitorRelaySnapshot r{};
    r.present = true;
    r.enabled = true;
    r.activeHigh = activeHigh;
    r.state = state;
    return r;
}

TEST(DoorPriorityTest, RelayStatusRules) {
    using S = DoorRelayStatus;
    struct Case {
        const char* name;
        DoorMonitorRelaySnapshot snap;
        S expected;
    };
    // Takes the snapshot by value, so a row changes its own copy and the shared open and closed
    // bases stay as they are.
    auto with = [](DoorMonitorRelaySnapshot r, auto change) {
        change(r);
        return r;
    };
    const DoorMonitorRelaySnapshot open = Relay(true, 1), closed = Relay(true, 0);
    const Case cases[] = {
        {"absent even when open", with(open, [](auto& r) { r.present = false; }), S::Absent},
        {"active-high open", open, S::Open},
        {"active-low open", Relay(false, 0), S::Open},
        {"active-low closed", Relay(false, 1), S::Closed},
        {"feedback input decides",
         with(open,
              [](auto& r) {
                  r.hasFeedbackInput = true;
                  // The last two values are compared like a relay's level and state: 0 and 1
                  // differ, so the input reads closed and overrules the relay's own open state.
                  r.feedbackInput = {true, true, 0, 1};
              }),
         S::Closed},
        {"active-low feedback",
         with(closed,
              [](auto& r) {
                  r.hasFeedbackInput = true;
                  r.feedbackInput = {true, true, 0, 0};
              }),
         S::Open},
        {"disabled feedback counts closed",
         with(open,
              [](auto& r) {
                  r.hasFeedbackInput = true;
                  // The levels match, but the input is disabled, so it counts as closed and the
                  // relay's open state is still not used instead.
                  r.feedbackInput = {true, false, 1, 1};
              }),
         S::Closed},
        {"lockdown closed", with(closed, [](auto& r) { r.lockdown = true; }), S::Other},
        {"lockdown open", with(open, [](auto& r) { r.lockdown = true; }), S::Open},
        {"schedule lockdown",
         with(closed,
              [](auto& r) {
                  r.schedule.scheduleActive = true;
                  // A lockdown shows as Other only on a relay that is not open, as the two manual
                  // lockdown rows show.
                  r.schedule.mode = Lockdown;
              }),
         S::Other},
        {"schedule hold-open",
         with(closed,
              [](auto& r) {
                  r.schedule.scheduleActive = true;
                  // The schedule alone is enough for HeldOpen, even though the relay itself reads
                  // closed.
                  r.schedule.mode = HoldOpen;
              }),
         S::HeldOpen},
        {"suppressed hold-open falls through",
         with(closed,
              [](auto& r) {
                  r.schedule.scheduleActive = true;
                  r.schedule.mode = HoldOpen;
                  // With the hold suppressed the schedule no longer decides, and the relay's own
                  // closed state is reported.
                  r.schedule.holdOpenSuppressed = true;
              }),
         S::Closed},
        {"api open with active schedule",
         with(open,
              [](auto& r) {
                  r.schedule.scheduleActive = true;
                  // Priority 9 turns an open relay into HeldOpen, with or without an active
                  // schedule. It does not make a closed relay count as held.
                  r.openPriority = 9;
              }),
         S::HeldOpen},
        {"api open without schedule", with(open, [](auto& r) { r.openPriority = 9; }), S::HeldOpen},
        {"api closed", with(closed, [](auto& r) { r.openPriority = 9; }), S::Closed},
        {"keep-open", with(closed, [](auto& r) { r.keepOpen = true; }), S::HeldOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CalcDoorRelayStatus(c.snap), static_cast<int>(c.expected));
    }
}

// An end time of 0 in the report means no known end, and four relays are the most it takes.
TEST(DoorPriorityTest, StatusReportAndHoldOpenEnds) {
    DoorMonitorRelaySnapshot relays[5];
    for (auto& r : relays) r = Relay(true, 0);
    relays[0].keepOpen = true;
    relays[0].keepOpenEndTime = 100;
    // With two ends set, the later one wins: 100 and 200 give 200.
    relays[0].scheduleEndTime = 200;
    relays[1].keepOpen = true;
    // A keep-open with no end outlasts the schedule's 500, so the report must say 0 and not 500.
    relays[1].keepOpenEndTime = 0;
    relays[1].scheduleEndTime = 500;
    relays[2].schedule.scheduleActive = true;
    relays[2].schedule.mode = HoldOpen;
    // An unbounded window likewise overrides the 900 set below and is reported as 0.
    relays[2].schedule.windowEndUnbounded = true;
    relays[2].scheduleEndTime = 900;
    relays[3].keepOpen = true;
    // Too large for 32 bits, so a narrower type anywhere on the way would change it.
    relays[3].keepOpenEndTime = 5000000000LL;
    relays[4].keepOpen = true;  // beyond four relays: ignored
    DoorMonitorRelaySnapshot security[3] = {Relay(true, 1), Relay(true, 0), Relay(true, 1)};

    DoorRelayStatusReport report;
    // Fills the report with a non-zero pattern, so a field the builder forgets to write shows up.
    // This works only while the report is a plain struct without members such as strings.
    memset(&report, 0x7f, sizeof report);
    BuildDoorRelayStatusReport(relays, 5, security, 3, &report);
    const int held = static_cast<int>(DoorRelayStatus::HeldOpen);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(report.relayStatus[i], held);
    EXPECT_EQ(report.relayHoldOpenEnd[0], 200);
    EXPECT_EQ(report.relayHoldOpenEnd[1], 0);
    EXPECT_EQ(report.relayHoldOpenEnd[2], 0);
    EXPECT_EQ(report.relayHoldOpenEnd[3], 5000000000LL);
    EXPECT_EQ(report.securityRelayStatus[0], static_cast<int>(DoorRelayStatus::Open));
    EXPECT_EQ(report.securityRelayStatus[1], static_cast<int>(DoorRelayStatus::Closed));
    EXPECT_EQ(report.securityRelayHoldOpenEnd[0], 0);

    memset(&report, 0x7f, sizeof report);
    // A null array with a positive count and a valid array with a negative count must both be read
    // as no relays.
    BuildDoorRelayStatusReport(nullptr, 4, relays, -1, &report);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(report.relayStatus[i], 0);
    EXPECT_EQ(report.securityRelayStatus[0], 0);
    // Nothing to compare here; the call only has to return when there is no report to write to.
    BuildDoorRelayStatusReport(relays, 4, nullptr, 0, nullptr);
}

// A character is 1 for active, 0 for inactive and 2 for unavailable, and 2 also pads up to the
// requested width. Three relays at width 5 thus give 11, a 2 for the disabled one and two more for
// padding.
TEST(DoorPriorityTest, LegacyStrings) {
    DoorMonitorRelaySnapshot relays[3] = {Relay(true, 1), Relay(false, 0), Relay(true, 1)};
    relays[2].enabled = false;
    relays[0].present = false;  // not consulted for relays
    char buf[8];
    ASSERT_EQ(BuildLegacyRelayStatus(relays, 3, buf, sizeof buf, 5), 0);
    EXPECT_STREQ(buf, "11222");

    // The third input is marked as not present, so it gives 2 although its level and state match.
    DoorMonitorInputSnapshot inputs[3] = {{true, true, 1, 1}, {true, true, 1, 0}, {false, true, 1, 1}};
    ASSERT_EQ(BuildLegacyInputStatus(inputs, 3, buf, sizeof buf, 4), 0);
    EXPECT_STREQ(buf, "1022");

    // Copies eight bytes to include the terminator, so the check after the failing calls can
    // compare the whole string.
    memcpy(buf, "abcdefg", 8);
    // Eight characters need nine bytes with the terminator, so a width equal to the buffer size is
    // refused.
    EXPECT_EQ(BuildLegacyRelayStatus(relays, 3, buf, 8, 8), -1);
    EXPECT_EQ(BuildLegacyRelayStatus(relays, 3, buf, 0, 0), -1);
    EXPECT_EQ(BuildLegacyInputStatus(inputs, 3, buf, 8, -1), -1);
    EXPECT_EQ(BuildLegacyInputStatus(inputs, 3, nullptr, 8, 1), -1);
    // A refused call must leave the buffer as it was, without even an empty string written.
    EXPECT_STREQ(buf, "abcdefg");
    // Width 0 is valid as long as the terminator fits, and a null array is fine when its count is
    // 0.
    EXPECT_EQ(BuildLegacyInputStatus(nullptr, 0, buf, 8, 0), 0);
    EXPECT_STREQ(buf, "");
}

}  // namespace

/*
 * Decides by numeric priority whether a request to open or close a door relay is allowed, ignored
 * or blocked, and turns snapshots of relays and inputs into status codes and strings. Nothing here
 * keeps state or drives a relay: the current priorities come in as arguments, and the outcome goes
 * back as a decision record or into the caller's buffer. The status report classifies each relay
 * first and looks up an end time only for those held open. The legacy strings judge a relay by its
 * own level and ignore its feedback input, so they can differ from the report.
 */
#include "door_schedule/DoorPriority.h"

#include <cstring>

namespace {

constexpr int32_t kLatchPin = static_cast<int32_t>(DoorPriorityClass::LatchPin);
constexpr int32_t kSchedule = static_cast<int32_t>(DoorPriorityClass::Schedule);
constexpr int32_t kApi = static_cast<int32_t>(DoorPriorityClass::Api);
constexpr int32_t kPm = static_cast<int32_t>(DoorPriorityClass::Pm);
constexpr int32_t kTamper = static_cast<int32_t>(DoorPriorityClass::Tamper);

// Zeroing the record and copying at most one byte less than `reason` holds keeps the text
// terminated; a longer reason is cut.
DoorPriorityDecision Decide(int32_t decision, int32_t priority, int32_t value, const char* reason) {
    DoorPriorityDecision d;
    memset(&d, 0, sizeof d);
    d.decision = decision;
    d.priority = priority;
    d.value = value;
    strncpy(d.reason, reason, sizeof d.reason - 1);
    return d;
}

// A refusal hands back the current priority and close priority unchanged.
DoorPriorityDecision Blocked(const DoorPriorityState& state, const char* reason) {
    return Decide(DoorPriorityBlocked, state.currentPriority, state.closePriority, reason);
}

int Code(DoorRelayStatus s) {
    return static_cast<int>(s);
}

// A configured feedback input overrides the relay's own state. If that input is missing or
// disabled, the relay counts as not open.
bool IsRelayOpen(const DoorMonitorRelaySnapshot& s) {
    if (s.hasFeedbackInput) {
        const DoorMonitorInputSnapshot& in = s.feedbackInput;
        // Both sides are reduced to true or false before comparing, so state 5 with activeHigh 1
        // still matches, as does 0 with 0.
        return in.present && in.enabled && ((in.state != 0) == (in.activeHigh != 0));
    }
    return s.activeHigh ? s.state != 0 : s.state == 0;
}

// Returns 0 when the hold has no known end: an unbounded window, or a keep-open without an end
// time. Otherwise the later end wins, so 500 and 900 give 900.
int64_t HoldOpenEnd(const DoorMonitorRelaySnapshot& s) {
    if (s.schedule.windowEndUnbounded) return 0;
    if (s.keepOpen && s.keepOpenEndTime <= 0) return 0;
    return s.keepOpenEndTime > s.scheduleEndTime ? s.keepOpenEndTime : s.scheduleEndTime;
}

// Writes at most `slots` entries and leaves the rest as the caller set them, so the arrays must be
// cleared beforehand. An end time is written only for a relay held open.
void FillReport(const DoorMonitorRelaySnapshot* snaps, int count, int slots, int32_t* status, int64_t* end) {
    if (!snaps) return;
    for (int i = 0; i < slots && i < count; ++i) {
        status[i] = CalcDoorRelayStatus(snaps[i]);
        if (status[i] == Code(DoorRelayStatus::HeldOpen)) end[i] = HoldOpenEnd(snaps[i]);
    }
}

// One character per entry: '1' active, '0' inactive, '2' disabled or missing.
template <typename Snapshot, typename Usable, typename Active>
int BuildLegacy(const Snapshot* items, int count, char* buf, int bufLen, int n, Usable usable,
                Active active) {
    // The buffer needs room for n characters and the terminator: n = 4 needs at least 5 bytes. On
    // failure it is left untouched.
    if (!buf || bufLen <= 0 || n < 0 || n >= bufLen) return -1;
    memset(buf, 0, static_cast<size_t>(bufLen));
    for (int i = 0; i < n; ++i) {
        // A null list or one shorter than n is padded with '2': two active entries with n = 4 give
        // "1122".
        if (items && i < count && usable(items[i]))
            buf[i] = active(items[i]) ? '1' : '0';
        else
            buf[i] = '2';
    }
    buf[n] = '\0';
    return 0;
}

}  // namespace

// A plain open never displaces a hold; a keep-open request is weighed against the current
// priority, where the higher number wins and an equal one may repeat.
DoorPriorityDecision EvaluateOpenPriority(const DoorPriorityState& state, const DoorOpenRequest& request) {
    const int32_t cur = state.currentPriority;
    const int32_t req = request.priority;
    if (!request.keepOpen) {
        // Tests for exact classes and not a range, so a current priority outside these five lets a
        // plain open through.
        if (cur == kLatchPin || cur == kSchedule || cur == kApi || cur == kPm || cur == kTamper)
            return Decide(DoorPriorityNoop, cur, state.closePriority, "noop_keep_open_active");
        return Decide(DoorPriorityAllowed, req, 0, "open_allowed");
    }
    switch (req) {
        case kLatchPin:
            if (cur > kLatchPin) return Blocked(state, "blocked_by_higher_open_priority");
            return Decide(DoorPriorityAllowed, kLatchPin, 0, "latch_pin_keep_open_allowed");
        case kSchedule:
            if (cur > kSchedule) return Blocked(state, "blocked_by_higher_open_priority");
            // `promote` changes only the reason text here and in the tamper case, not the outcome.
            return Decide(DoorPriorityAllowed, kSchedule, 1,
                          state.promote ? "schedule_promote_open_relay" : "schedule_keep_open_allowed");
        case kApi:
            // The first grant and the refresh differ only in their reason. Any other current value
            // above 8 is blocked.
            if (cur <= 8) return Decide(DoorPriorityAllowed, kApi, 0, "api_keep_open_allowed");
            if (cur == kApi) return Decide(DoorPriorityAllowed, kApi, 0, "api_keep_open_refresh");
            return Blocked(state, "blocked_by_pm_keep_open");
        case kPm:
            if (cur <= kPm) return Decide(DoorPriorityAllowed, kPm, 0, "pm_keep_open_allowed");
            return Blocked(state, "blocked_by_higher_open_priority");
        case kTamper:
            // Above kPm only kTamper itself passes, as a refresh.
            if (cur <= kPm)
                return Decide(DoorPriorityAllowed, kTamper, 4,
                              state.promote ? "tamper_promote_open_relay" : "tamper_keep_open_allowed");
            if (cur == kTamper) return Decide(DoorPriorityAllowed, kTamper, 4, "tamper_keep_open_refresh");
            return Blocked(state, "blocked_by_higher_open_priority");
        default:
            if (cur > req) return Blocked(state, "blocked_by_higher_open_priority");
            return Decide(DoorPriorityAllowed, req, 0, "keep_open_allowed");
    }
}

// The tests run in order and the first match decides, so the special cases must stay ahead of the
// general comparison with closePriority.
DoorPriorityDecision EvaluateClosePriority(const DoorPriorityState& state, const DoorCloseRequest& request) {
    const int32_t cur = state.currentPriority;
    const int32_t req = request.priority;
    // Requests of 3 and up get past this test and are judged by closePriority.
    if (cur == kPm && req <= 2)
        return Decide(DoorPriorityBlocked, kPm, state.closePriority, "blocked_by_pm_keep_open");
    // A close of priority 1 ends only an opening held by the schedule; against other holds it does
    // nothing.
    if (cur != kPm && req == 1 && cur != kSchedule)
        return Decide(DoorPriorityNoop, cur, 1, "noop_not_schedule_open");
    // Skips the closePriority comparison: with closePriority 4, a request of 2 closes a latch-pin
    // hold but is blocked for kApi.
    if (cur != kPm && req != 1 && req <= 2 && cur == kLatchPin)
        return Decide(DoorPriorityAllowed, kLatchPin, req, "latch_pin_close_allowed");
    if (req < state.closePriority) return Blocked(state, "blocked_by_higher_close_priority");
    return Decide(DoorPriorityAllowed, cur, req, "close_allowed");
}

// The order sets precedence: absence, lockdown, schedule, keep-open, then the plain relay state.
int CalcDoorRelayStatus(const DoorMonitorRelaySnapshot& s) {
    if (!s.present) return Code(DoorRelayStatus::Absent);
    const bool open = IsRelayOpen(s);
    // Lockdown hides any hold: an open relay shows as Open and a closed one as Other.
    if (s.lockdown) return Code(open ? DoorRelayStatus::Open : DoorRelayStatus::Other);
    if (s.schedule.scheduleActive) {
        if (s.schedule.mode == Lockdown) return Code(open ? DoorRelayStatus::Open : DoorRelayStatus::Other);
        // An API hold counts only while the relay is really open, whereas the schedule's hold and
        // keepOpen below report HeldOpen whatever its state.
        if (s.openPriority == kApi && open) return Code(DoorRelayStatus::HeldOpen);
        if (s.schedule.mode == HoldOpen && !s.schedule.holdOpenSuppressed)
            return Code(DoorRelayStatus::HeldOpen);
    } else if (s.openPriority == kApi && open) {
        return Code(DoorRelayStatus::HeldOpen);
    }
    if (s.keepOpen) return Code(DoorRelayStatus::HeldOpen);
    return Code(open ? DoorRelayStatus::Open : DoorRelayStatus::Closed);
}

void BuildDoorRelayStatusReport(const DoorMonitorRelaySnapshot* relays, int relayCount,
                                const DoorMonitorRelaySnapshot* securityRelays, int securityRelayCount,
                                DoorRelayStatusReport* report) {
    if (!report) return;
    // Clearing first means that slots without a relay, or a null list, read as zero.
    memset(report, 0, sizeof *report);
    // The report has room for four relays and two security relays; further entries are left out.
    FillReport(relays, relayCount, 4, report->relayStatus, report->relayHoldOpenEnd);
    FillReport(securityRelays, securityRelayCount, 2, report->securityRelayStatus,
               report->securityRelayHoldOpenEnd);
}

int BuildLegacyRelayStatus(const DoorMonitorRelaySnapshot* relays, int count, char* buf, int bufLen, int n) {
    return BuildLegacy(
        relays, count, buf, bufLen, n, [](const DoorMonitorRelaySnapshot& r) { return r.enabled; },
        [](const DoorMonitorRelaySnapshot& r) { return r.activeHigh ? r.state != 0 : r.state == 0; });
}

int BuildLegacyInputStatus(const DoorMonitorInputSnapshot* inputs, int count, char* buf, int bufLen, int n) {
    return BuildLegacy(
        inputs, count, buf, bufLen, n,
        [](const DoorMonitorInputSnapshot& in) { return in.present && in.enabled; },
        [](const DoorMonitorInputSnapshot& in) {
            // With activeHigh 0 the input is active at level 0.
            return in.activeHigh != 0 ? in.state != 0 : in.state == 0;
        });
}

/*
 * Keeps one door's schedule state behind a mutex and decides which mode is in force: a commanded
 * lockdown beats an emergency hold-open, which beats the schedule resolved for the current time.
 * Commands, setters and relay events mostly change flags, and Evaluate turns those flags and the
 * resolved schedule into the published status. Operations that notify the host copy what they need
 * under the lock, release it, and only then call out, so a callback may call back in or even
 * destroy the context. Schedule, configuration and clock providers are instead used while the lock
 * is held, so they must not call back into the context.
 */
#include "door_schedule/DoorScheduleContext.h"

#include <syslog.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The empty body lets a host ignore door operation events without overriding anything.
void IDoorScheduleCallback::OnDoorOperationEvent(int, const DoorOperationEventData&) {}

namespace {

using Lock = std::unique_lock<std::mutex>;

constexpr int kLogPriority = LOG_INFO;
// The largest signed 32-bit value, used to cap an emergency's end time so that adding a long
// duration to the current time cannot overflow.
constexpr long kMaxEnd = 2147483647L;

// Takes the destination as an array so its size is known at compile time. Longer text is cut, so a
// 64-byte field keeps at most 63 characters, and a null source gives an empty string. The result
// is terminated in every case.
template <size_t N>
void CopyText(char (&dst)[N], const char* src) {
    size_t n = src ? strnlen(src, N - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

// Uses the process's local time zone. The text is 19 characters for a four-digit year, which fits
// the 32-byte buffer, and a time that cannot be converted yields an empty string.
void FormatLocal(long t, char (&buf)[32]) {
    buf[0] = '\0';
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&tt, &tm)) return;
    // When strftime returns 0 the buffer contents are unspecified, so it is emptied again.
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) buf[0] = '\0';
}

// A door matches when one comma-separated item, blanks around it ignored, is
// its id in decimal digits.
bool PermissionMatches(const char* permission, int doorId) {
    // Items are read as unsigned digits, so a negative id could not match; a null list matches no
    // door.
    if (!permission || doorId < 0) return false;
    const char* p = permission;
    while (true) {
        const char* end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        const char* a = p;
        const char* b = end;
        while (a < b && isspace(static_cast<unsigned char>(*a))) ++a;
        while (b > a && isspace(static_cast<unsigned char>(b[-1]))) --b;
        // Empty or blank items are skipped rather than ending the search, so ", ,5" still matches
        // door 5.
        if (a < b) {
            long long value = 0;
            bool digits = true;
            // The value stops growing once it passes INT32_MAX, so a very long run of digits
            // cannot overflow and stays larger than any door id. Leading zeros do not matter:
            // "007" gives 7 and matches door 7, while "7a" fails on the letter and matches
            // nothing.
            for (const char* c = a; c < b && digits; ++c) {
                if (!isdigit(static_cast<unsigned char>(*c)))
                    digits = false;
                else if (value <= INT32_MAX)
                    value = value * 10 + (*c - '0');
            }
            if (digits && value == doorId) return true;
        }
        if (*end == '\0') return false;
        p = end + 1;
    }
}

// Stricter than testing the mode alone: a suppressed hold-open can still be published with mode
// HoldOpen, and ScheduleEvent must treat it as not holding the door.
bool HoldOpenInForce(const DoorScheduleStatusInfo& s) {
    return s.mode == HoldOpen && s.scheduleActive && !s.holdOpenSuppressed;
}

// Order-sensitive mixing: folding 1 then 2 into 0 gives 133, folding 2 then 1 gives 263. Unsigned
// arithmetic makes the wrap on overflow well defined.
uint32_t Fold(uint32_t h, uint32_t v) {
    return h * 131u + v;
}

// Reads no further than width, so a field without a terminator is handled. The closing zero marks
// where the text ends; otherwise "ab" followed by "c" would hash the same as "a" followed by "bc".
uint32_t FoldText(uint32_t h, const char* text, size_t width) {
    size_t n = strnlen(text, width);
    for (size_t i = 0; i < n; ++i) h = Fold(h, static_cast<unsigned char>(text[i]));
    return Fold(h, 0);
}

}  // namespace

// The provider and callback pointers are stored, not owned, and are never deleted here, so they
// must outlive the context. A null time provider selects the system clock, and a null callback
// turns notifications off.
DoorScheduleContext::DoorScheduleContext(int doorId, IScheduleProvider* scheduleProvider,
                                         IDoorScheduleCallback* callback, IConfigProvider* configProvider,
                                         ITimeProvider* timeProvider)
    : doorId_(doorId),
      scheduleProvider_(scheduleProvider),
      callback_(callback),
      configProvider_(configProvider),
      timeProvider_(timeProvider),
      alive_(std::make_shared<std::atomic<bool>>(true)) {
    // Clears the text fields too, so the first GetStatus returns empty strings instead of
    // uninitialised bytes.
    memset(&status_, 0, sizeof status_);
    status_.doorId = doorId;
    status_.mode = Normal;
    // Runs in the body because CurrentTime reads timeProvider_, which the initializer list has set
    // by now.
    traceSeed_ = static_cast<unsigned int>(CurrentTime());
}

DoorScheduleContext::DoorScheduleContext(int doorId, IScheduleProvider* scheduleProvider,
                                         IDoorScheduleCallback* callback, IConfigProvider* configProvider)
    : DoorScheduleContext(doorId, scheduleProvider, callback, configProvider, nullptr) {}

// Notifier copies share ownership of the flag, so it can still be read after a callback has
// destroyed the context, and it then tells them to stop.
DoorScheduleContext::~DoorScheduleContext() {
    alive_->store(false);
}

// Returns a copy made under the lock, so the caller sees fields that belong to the same evaluation
// and may keep them.
DoorScheduleStatusInfo DoorScheduleContext::GetStatus() const {
    Lock lock(mutex_);
    return status_;
}

CheckScheduleType DoorScheduleContext::GetCheckType() const {
    Lock lock(mutex_);
    return static_cast<CheckScheduleType>(checkType_);
}

// Looks at the published mode, not at the command flag, so after SetLockdown(true) the answer
// changes only when Evaluate has run. A lockdown that comes from a schedule counts as well.
bool DoorScheduleContext::IsLockdown() const {
    Lock lock(mutex_);
    return status_.mode == Lockdown;
}

// Not the same as scheduleActive in the status: Evaluate leaves this false for an ordinary
// hold-open slot and sets it for an activated first credential or a commanded lockdown.
bool DoorScheduleContext::IsScheduleActive() const {
    Lock lock(mutex_);
    return scheduleActivated_;
}

bool DoorScheduleContext::IsScheduleHoldOpen() const {
    Lock lock(mutex_);
    return scheduleHoldOpen_;
}

// Gives the duration passed to the latest OnEmergencyON, unchanged, rather than a point in time;
// ending the emergency does not reset it.
int DoorScheduleContext::GetHoldOpenEndTimeSecs() {
    Lock lock(mutex_);
    return holdOpenSeconds_;
}

// Sets only the flag. The status, the end of any emergency and the host notification follow at the
// next Evaluate.
void DoorScheduleContext::SetLockdown(bool on) {
    Lock lock(mutex_);
    lockdownActive_ = on;
}

// Also steers OnRelayOpen: in FirstCredential mode, false means the door still waits for a
// matching credential. Evaluate overwrites the value when it applies the schedule.
void DoorScheduleContext::SetScheduleActivationStatus(bool on) {
    Lock lock(mutex_);
    scheduleActivated_ = on;
}

void DoorScheduleContext::SetInCloudSchedule(bool on) {
    Lock lock(mutex_);
    inCloudSchedule_ = on;
}

void DoorScheduleContext::SetScheduleStartFlag(bool on) {
    Lock lock(mutex_);
    scheduleStartFlag_ = on;
}

void DoorScheduleContext::SetUserPermission(bool first, bool second) {
    Lock lock(mutex_);
    userPermission1_ = first;
    userPermission2_ = second;
}

// Clears the members that drive the next Evaluate; the copies already published in status_ keep
// their old values until then.
void DoorScheduleContext::ResetDisableFlags() {
    Lock lock(mutex_);
    closeSuppressed_ = false;
    lockdownReleased_ = false;
    lockdownReleaseArmed_ = false;
}

// Mostly called with the mutex held, so the host clock must not call back into this object.
// Catching its exceptions lets an evaluation go on with system time.
long DoorScheduleContext::CurrentTime() {
    if (timeProvider_) {
        try {
            return timeProvider_->Now();
        } catch (...) {
            // A failing host clock counts as none.
        }
    }
    return static_cast<long>(time(nullptr));
}

// A pending window counts as valid, so an activation survives until its end is known. The end
// second is included: with an end of 1000, time 1000 is valid and 1001 is not.
bool DoorScheduleContext::IsFirstCredentialActivationValid(long t) const {
    return firstCredentialActive_ && (firstCredentialWindowPending_ || firstCredentialWindowUnbounded_ ||
                                      (firstCredentialWindowEnd_ > 0 && t <= firstCredentialWindowEnd_));
}

// Like the check above but without the pending case. It is used for a future moment, where a
// window whose end is still unknown cannot be assumed to last.
bool DoorScheduleContext::IsFirstCredentialActivationConfirmedAt(long t) const {
    return firstCredentialActive_ && (firstCredentialWindowUnbounded_ ||
                                      (firstCredentialWindowEnd_ > 0 && t <= firstCredentialWindowEnd_));
}

// Lets OnRelayOpen recognise a slot whose hold depends on a credential even while mode reads
// HoldOpen, where the activation flags are the only sign. Expects the lock to be held.
bool DoorScheduleContext::IsCurrentFirstCredentialSchedule() const {
    if (status_.mode == FirstCredential || status_.firstCredentialActivated) return true;
    if (status_.scheduleAttribute != 0) return firstCredentialActive_;
    return false;
}

// Dropping scheduleActivated_ as well puts the door back to waiting: in FirstCredential mode the
// next matching open activates it anew.
void DoorScheduleContext::ClearFirstCredentialActivation() {
    firstCredentialActive_ = false;
    firstCredentialWindowEnd_ = 0;
    firstCredentialWindowUnbounded_ = false;
    firstCredentialWindowPending_ = false;
    scheduleActivated_ = false;
    // The evaluation that drops the published flag still reports the credential.
    if (!status_.firstCredentialActivated) credentialInfo_[0] = '\0';
}

// If no window is found, the earlier values stay untouched, so a pending activation remains
// pending instead of expiring at once.
void DoorScheduleContext::UpdateFirstCredentialWindow(long t) {
    ds::ScheduleWindowResolver resolver(doorId_, scheduleProvider_);
    ds::ScheduleWindowResult w = resolver.ResolveFirstCredentialWindow(t);
    if (!w.found) return;
    firstCredentialWindowPending_ = false;
    firstCredentialWindowEnd_ = w.windowEnd;
    firstCredentialWindowUnbounded_ = w.endUnbounded;
}

// With a timed emergency the window is resolved for the moment the emergency ends: at time 1000
// with an end of 1600, the lookup is for 1600. The published end then describes the schedule that
// takes over. Without an end, or once it has passed, the current time is used.
ds::ScheduleWindowResult DoorScheduleContext::ResolveEmergencyCoveredScheduleWindow(
    const ds::ScheduleWindowResolver& resolver, long t) const {
    if (emergencyEndTime_ > t)
        return resolver.ResolveHoldOpenWindow(emergencyEndTime_,
                                              IsFirstCredentialActivationConfirmedAt(emergencyEndTime_));
    return resolver.ResolveHoldOpenWindow(t, IsFirstCredentialActivationValid(t));
}

// Leaves mode, scheduleOrigin and modeStartText alone; callers set those themselves.
void DoorScheduleContext::ClearScheduleMetadata() {
    status_.scheduleId = 0;
    status_.scheduleSource = 0;
    status_.scheduleAttribute = 0;
    status_.isHoliday = false;
    status_.windowEndText[0] = '\0';
    status_.slotStartText[0] = '\0';
    status_.slotEndText[0] = '\0';
    status_.windowEndUnbounded = false;
}

// Clears both fields first, so a missing window publishes neither, and a found one sets either the
// text or the unbounded flag, never both.
void DoorScheduleContext::FillScheduleWindowMetadata(const ds::ScheduleWindowResult& window) {
    status_.windowEndText[0] = '\0';
    status_.windowEndUnbounded = false;
    if (!window.found) return;
    if (window.endUnbounded)
        status_.windowEndUnbounded = true;
    else
        FormatLocal(window.windowEnd, status_.windowEndText);
}

// Hashes what identifies the running slot, so that a slot ended by hand can be recognised later.
// The window end is left out, so a change to it alone does not look like a new slot.
int32_t DoorScheduleContext::BuildCurrentManualTerminationSignature() const {
    uint32_t h = static_cast<uint32_t>(doorId_);
    h = Fold(h, status_.scheduleId);
    h = Fold(h, status_.scheduleSource);
    h = Fold(h, status_.scheduleOrigin);
    // While a credential is activated a fixed 2 stands in for the mode, so the mode value has no
    // influence on the hash then.
    h = Fold(h, status_.firstCredentialActivated ? 2u : static_cast<uint32_t>(status_.mode));
    h = Fold(h, status_.scheduleAttribute);
    h = FoldText(h, status_.slotStartText, sizeof status_.slotStartText);
    h = FoldText(h, status_.slotEndText, sizeof status_.slotEndText);
    return static_cast<int32_t>(h);
}

void DoorScheduleContext::SaveManualTerminationSignature() {
    manualTerminationSignature_ = BuildCurrentManualTerminationSignature();
    // A separate flag is needed because 0 is also a possible hash.
    manualTerminationSaved_ = true;
}

void DoorScheduleContext::ClearManualTerminationSignature() {
    manualTerminationSignature_ = 0;
    manualTerminationSaved_ = false;
}

// Writes at most 10 characters and a terminator: len 64 gives 10 characters, len 5 gives 4, and
// len 1 gives an empty string. It advances traceSeed_, so callers hold the lock.
void DoorScheduleContext::GenerateTraceID(char* buf, int len) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (!buf || len <= 0) return;
    int n = (len < 11 ? len : 11) - 1;
    for (int i = 0; i < n; ++i) buf[i] = kAlphabet[rand_r(&traceSeed_) % 36];
    buf[n] = '\0';
}

// Remembers which command is behind the coming change. A null trace id gets a generated one, while
// an empty one is kept empty. The pending flag stays set until Evaluate reaches its schedule part,
// because the lockdown and emergency branches return earlier.
void DoorScheduleContext::SaveEventContext(const char* source, const char* traceId) {
    CopyText(eventSource_, source);
    if (traceId)
        CopyText(traceId_, traceId);
    else
        GenerateTraceID(traceId_, sizeof traceId_);
    eventContextPending_ = true;
}

// Decides whether the host hears about a change. modeStartText is deliberately not compared:
// Evaluate can stamp it with the current time on each run, which would cause a notification every
// time. A change in scheduleAttribute or the slot texts alone is not reported either.
bool DoorScheduleContext::IsStatusDifferent(const DoorScheduleStatusInfo& a,
                                            const DoorScheduleStatusInfo& b) {
    return a.mode != b.mode || a.scheduleId != b.scheduleId || a.scheduleSource != b.scheduleSource ||
           a.scheduleOrigin != b.scheduleOrigin || a.isHoliday != b.isHoliday ||
           a.holdOpenSuppressed != b.holdOpenSuppressed || a.lockdownReleased != b.lockdownReleased ||
           a.emergencyActive != b.emergencyActive ||
           a.firstCredentialActivated != b.firstCredentialActivated || a.scheduleActive != b.scheduleActive ||
           a.windowEndUnbounded != b.windowEndUnbounded ||
           strncmp(a.windowEndText, b.windowEndText, sizeof a.windowEndText) != 0;
}

// What the notifications of one operation need, copied while the lock is
// held: a host may destroy the context from inside any of its callbacks, so
// nothing after a host call may read the context unless it is still alive.
// A host callback that throws loses only its own notification: the door's
// state is already settled and the next notifications still go out.
struct DoorScheduleContext::Notifier {
    IDoorScheduleCallback* callback;
    int32_t doorId;
    std::shared_ptr<std::atomic<bool>> alive;

    // Each returns whether the context is still alive afterwards.
    bool Status(const DoorScheduleStatusInfo& oldStatus, const DoorScheduleStatusInfo& newStatus) const {
        // When no host call is made nothing can have destroyed the context, so the answer is true
        // without reading the flag.
        if (!callback || !IsStatusDifferent(oldStatus, newStatus)) return true;
        try {
            callback->OnDoorScheduleStatusChanged(doorId, oldStatus, newStatus);
        } catch (...) {
        }
        return alive->load();
    }

    bool CheckType(int oldType, int newType) const {
        if (!callback || oldType == newType) return true;
        try {
            callback->OnCheckScheduleTypeChanged(doorId, static_cast<CheckScheduleType>(oldType),
                                                 static_cast<CheckScheduleType>(newType));
        } catch (...) {
        }
        return alive->load();
    }

    // The library cannot tell a host's slot that kept the empty default apart
    // from one that overrides it without comparing member addresses, which C++
    // does not allow portably; calling the empty default is the same as skipping.
    void DoorOperation(const DoorOperationEventData& data) const {
        if (!callback) return;
        try {
            callback->OnDoorOperationEvent(doorId, data);
        } catch (...) {
        }
    }

    void ScheduleEvent(const DoorScheduleStatusInfo& oldStatus, const DoorScheduleStatusInfo& newStatus,
                       const char* source, const char* traceId, const char* credential, bool withEventContext,
                       int value) const;
};

// Call it before releasing the lock. The copy does not refer to the context, so it remains usable
// when the context is gone.
DoorScheduleContext::Notifier DoorScheduleContext::MakeNotifier() const {
    return Notifier{callback_, doorId_, alive_};
}

// Drops the alive result, as do the wrappers below, so a caller that needs the context afterwards
// should use a Notifier directly.
void DoorScheduleContext::FireStatusNotification(const DoorScheduleStatusInfo& oldStatus,
                                                 const DoorScheduleStatusInfo& newStatus) {
    MakeNotifier().Status(oldStatus, newStatus);
}

void DoorScheduleContext::FireCheckTypeNotification(CheckScheduleType oldType, CheckScheduleType newType) {
    MakeNotifier().CheckType(oldType, newType);
}

void DoorScheduleContext::FireDoorOperationEvent(const DoorOperationEventData& data) {
    MakeNotifier().DoorOperation(data);
}

void DoorScheduleContext::ComputeAndFireScheduleEvent(const DoorScheduleStatusInfo& oldStatus,
                                                      const DoorScheduleStatusInfo& newStatus,
                                                      const char* source, const char* traceId,
                                                      const char* credential, bool withEventContext,
                                                      int value) {
    MakeNotifier().ScheduleEvent(oldStatus, newStatus, source, traceId, credential, withEventContext, value);
}

// Derives at most one event from a pair of statuses, testing hold-open in force first and plain
// mode changes afterwards. Codes depend on whether a command is behind the change: leaving
// Lockdown for Normal gives event 4 with trigger 8 for a command and 9 without one.
void DoorScheduleContext::Notifier::ScheduleEvent(const DoorScheduleStatusInfo& oldStatus,
                                                  const DoorScheduleStatusInfo& newStatus, const char* source,
                                                  const char* traceId, const char* credential,
                                                  bool withEventContext, int value) const {
    bool oldIn = HoldOpenInForce(oldStatus), newIn = HoldOpenInForce(newStatus);
    int event, trigger;
    bool withCredential = false;
    // The door is held before and after, so a change of schedule, window or credential beneath it
    // is no door operation.
    if (oldIn && newIn) return;
    if (!oldIn && newIn) {
        event = oldStatus.mode == Lockdown ? 6 : 1;
        trigger = newStatus.firstCredentialActivated ? 10 : 3;
        withCredential = trigger == 10;
    } else if (oldIn) {
        if (newStatus.mode == Lockdown) {
            event = 5;
            trigger = withEventContext ? 4 : 5;
        } else {
            event = 2;
            // A credential-based hold that ends by itself gives event 2, trigger 11 and carries
            // the credential. The same end caused by a command gives trigger 4 and leaves the
            // credential out.
            trigger = withEventContext ? 4 : (oldStatus.firstCredentialActivated ? 11 : 5);
            withCredential = trigger == 11;
        }
    } else if (oldStatus.mode == newStatus.mode && oldStatus.scheduleActive == newStatus.scheduleActive) {
        return;
    } else if ((oldStatus.mode == FirstCredential && newStatus.mode == Normal) ||
               (oldStatus.mode == Normal && newStatus.mode == FirstCredential)) {
        return;
    } else if (newStatus.mode == Lockdown) {
        // HoldOpen here is one that was not in force, such as a suppressed one, since a hold in
        // force was handled above; it still gives 5 instead of 3.
        event = oldStatus.mode == HoldOpen ? 5 : 3;
        trigger = withEventContext ? 6 : 7;
    } else if (oldStatus.mode == Lockdown) {
        event = 4;
        trigger = withEventContext ? 8 : 9;
    } else {
        return;
    }

    DoorOperationEventData data;
    // Fields that are not filled below reach the host as empty text or zero.
    memset(&data, 0, sizeof data);
    data.event = event;
    data.trigger = trigger;
    if (withEventContext) {
        CopyText(data.eventSource, source);
        CopyText(data.traceId, traceId);
        data.eventValue = value;
    }
    if (withCredential) CopyText(data.credentialInfo, credential);
    syslog(kLogPriority,
           "[DoorSchedule] DoorOperationEvent: door=%d event=%d trigger=%d oldMode=%d newMode=%d", doorId,
           event, trigger, oldStatus.mode, newStatus.mode);
    DoorOperation(data);
}

// A gate that fails to answer gates nothing, as when there is no config provider.
bool DoorScheduleContext::HoldOpenScheduleEnabled() {
    try {
        return configProvider_->IsHoldOpenScheduleEnabled(doorId_, lockdownReleased_);
    } catch (...) {
        return true;
    }
}

bool DoorScheduleContext::LockdownScheduleEnabled() {
    try {
        return configProvider_->IsLockdownScheduleEnabled(doorId_);
    } catch (...) {
        return true;
    }
}

// The published copy is cleared too, because Evaluate has already filled it from the member and
// would otherwise report a release that just ended. The remembered signature may stay, as it is
// read only while armed.
void DoorScheduleContext::ClearLockdownRelease() {
    lockdownReleased_ = false;
    lockdownReleaseArmed_ = false;
    status_.lockdownReleased = false;
}

// Recomputes the status for the current time. First it maintains the credential activation, then a
// commanded lockdown or an emergency publishes and returns. Otherwise the resolved schedule passes
// through the configuration gate, suppression, lockdown release and check type in that order, each
// step working on the mode left by the one before.
void DoorScheduleContext::Evaluate() {
    Lock lock(mutex_);
    const DoorScheduleStatusInfo old = status_;
    const int oldCheckType = checkType_;
    const long now = CurrentTime();
    ds::ScheduleWindowResolver resolver(doorId_, scheduleProvider_);
    const ds::ResolvedSchedule r = resolver.ResolveAt(now);

    if (firstCredentialActive_) {
        if (!IsFirstCredentialActivationValid(now)) ClearFirstCredentialActivation();
        if (firstCredentialActive_) {
            // Tests the freshly resolved mode, because status_.mode reads HoldOpen while a
            // credential is activated and would end the activation wrongly.
            if (r.status.mode != FirstCredential)
                ClearFirstCredentialActivation();
            else if (IsFirstCredentialActivationValid(now))
                UpdateFirstCredentialWindow(now);
        }
    }

    // Taken after the upkeep above, so a credential that was just dropped or extended is judged by
    // its new state.
    const bool fcValid = IsFirstCredentialActivationValid(now);
    const ds::ScheduleWindowResult window = emergencyActive_
                                                ? ResolveEmergencyCoveredScheduleWindow(resolver, now)
                                                : resolver.ResolveHoldOpenWindow(now, fcValid);

    // Ends any emergency and notifies only the status. No check type change or door operation
    // event comes from this branch; OnLockDownON sends its own event.
    if (lockdownActive_) {
        status_.mode = Lockdown;
        status_.scheduleOrigin = 2;
        emergencyActive_ = false;
        emergencyEndTime_ = 0;
        ClearScheduleMetadata();
        status_.firstCredentialActivated = false;
        status_.holdOpenSuppressed = closeSuppressed_;
        status_.lockdownReleased = lockdownReleased_;
        status_.emergencyActive = false;
        status_.modeStartText[0] = '\0';
        scheduleHoldOpen_ = false;
        status_.scheduleActive = true;
        scheduleActivated_ = true;
        const DoorScheduleStatusInfo newStatus = status_;
        const Notifier notify = MakeNotifier();
        lock.unlock();
        notify.Status(old, newStatus);
        return;
    }

    const bool fcHold = fcValid && r.status.mode == FirstCredential;

    // The emergency lasts until OnEmergencyOFF or a lockdown clears the flag. emergencyEndTime_
    // only selects the moment for which the window was resolved.
    if (emergencyActive_) {
        status_.scheduleOrigin = 2;
        status_.mode = HoldOpen;
        ClearScheduleMetadata();
        FillScheduleWindowMetadata(window);
        status_.holdOpenSuppressed = closeSuppressed_;
        status_.lockdownReleased = lockdownReleased_;
        status_.emergencyActive = true;
        status_.scheduleActive = true;
        scheduleHoldOpen_ = true;
        status_.firstCredentialActivated = fcHold;
        FormatLocal(now, status_.modeStartText);
        const DoorScheduleStatusInfo newStatus = status_;
        const Notifier notify = MakeNotifier();
        lock.unlock();
        notify.Status(old, newStatus);
        return;
    }

    // Replaces the whole status, so the fields that live in members are written back below.
    status_ = r.status;
    status_.firstCredentialActivated = false;
    status_.modeStartText[0] = '\0';
    status_.windowEndText[0] = '\0';
    status_.windowEndUnbounded = false;
    scheduleHoldOpen_ = false;
    scheduleActivated_ = false;
    status_.holdOpenSuppressed = closeSuppressed_;
    status_.lockdownReleased = lockdownReleased_;
    // Must be set before the release logic further down compares it.
    currentScheduleSignature_ = r.signature;
    // An activated credential turns the waiting mode into HoldOpen before the gate and the
    // suppression are applied, so both also act on this kind of hold.
    if (fcHold) {
        status_.mode = HoldOpen;
        status_.firstCredentialActivated = true;
        scheduleActivated_ = true;
    }

    bool gated = false;
    if (configProvider_) {
        // A schedule type that is switched off is treated as Normal, and the suppression and
        // release handling is skipped. A lockdown release is forgotten at the same time.
        if ((status_.mode == HoldOpen && !HoldOpenScheduleEnabled()) ||
            (status_.mode == Lockdown && !LockdownScheduleEnabled())) {
            status_.mode = Normal;
            ClearLockdownRelease();
            gated = true;
        }
    }
    if (!gated) {
        bool lockdownInForce = false;
        if (closeSuppressed_ && status_.mode == HoldOpen) {
            // A hold-open that cannot be ended by hand does not hold the door while suppressed.
            if (status_.scheduleAttribute == 0) status_.mode = Normal;
            // The schedule now holds the door open, so the lockdown that was released is over and
            // the release must not carry on to a later one.
            if (lockdownReleased_) ClearLockdownRelease();
        } else if (lockdownReleased_) {
            if (status_.mode != Lockdown) {
                ClearLockdownRelease();
            } else if (lockdownReleaseArmed_) {
                // A release covers one lockdown slot. The first run after OnLockDownOFF stores the
                // slot's signature and publishes Normal; later runs with the same signature stay
                // Normal, and a different signature ends the release and locks the door.
                if (currentScheduleSignature_ == releasedLockdownSignature_) {
                    status_.mode = Normal;
                } else {
                    ClearLockdownRelease();
                    lockdownInForce = true;
                }
            } else {
                status_.mode = Normal;
                releasedLockdownSignature_ = currentScheduleSignature_;
                lockdownReleaseArmed_ = true;
            }
        } else if (status_.mode == Lockdown) {
            lockdownInForce = true;
        }
        // A lockdown that takes effect ends the credential hold, so the door does not reopen on
        // the old credential afterwards.
        if (lockdownInForce && (firstCredentialActive_ || old.firstCredentialActivated))
            ClearFirstCredentialActivation();
    }

    if (status_.scheduleAttribute != 0 && (status_.mode == HoldOpen || status_.mode == FirstCredential)) {
        // A slot that can be ended by hand has just begun; any signature from an earlier one is
        // dropped so it cannot end this one.
        if (checkType_ == INVALID) {
            checkType_ = VALID;
            ClearManualTerminationSignature();
            syslog(kLogPriority, "[DoorSchedule] Evaluate: door=%d CheckType INVALID->VALID (manualTerm=%d)",
                   doorId_, status_.scheduleAttribute);
        } else if (checkType_ == TEMPORARILY_INVALID) {
            // The same slot that was ended by hand stays ended, while another slot or day type
            // with a different signature starts as VALID. The hash includes the mode, so it has to
            // be computed before the mode is set to Normal.
            if (manualTerminationSaved_ &&
                BuildCurrentManualTerminationSignature() == manualTerminationSignature_) {
                if (status_.mode == HoldOpen) status_.mode = Normal;
            } else {
                ClearManualTerminationSignature();
                checkType_ = VALID;
                syslog(kLogPriority,
                       "[DoorSchedule] Evaluate: door=%d CheckType TEMPORARILY_INVALID cleared by schedule "
                       "change",
                       doorId_);
            }
        }
    } else {
        // Outside slots that can be ended by hand there is nothing to remember, so the next such
        // slot starts fresh.
        if (checkType_ != INVALID) {
            checkType_ = INVALID;
            syslog(kLogPriority, "[DoorSchedule] Evaluate: door=%d CheckType reset to INVALID", doorId_);
        }
        ClearManualTerminationSignature();
    }

    // The gate, suppression or a manual end has taken the hold away. The activation is cleared
    // while the published flag is still true, which keeps credentialInfo_ for the event built
    // below.
    if (status_.firstCredentialActivated && status_.mode != HoldOpen) {
        ClearFirstCredentialActivation();
        status_.firstCredentialActivated = false;
    }
    // A slot counts as active even when its hold was ended: a matching slot with mode Normal still
    // publishes true.
    status_.scheduleActive = r.slotFound || status_.mode != Normal;
    scheduleHoldOpen_ = status_.mode == HoldOpen;
    // The window was resolved before the steps above, so its end is published only if the door is
    // still held.
    if (status_.mode == HoldOpen && window.found) {
        FillScheduleWindowMetadata(window);
    } else {
        status_.windowEndText[0] = '\0';
        status_.windowEndUnbounded = false;
    }
    if (r.slotFound) FormatLocal(now, status_.modeStartText);

    // Local copies, because the context may no longer exist when the event is sent.
    char source[64] = {}, traceId[64] = {}, credential[64] = {};
    int value = 0;
    const bool withEventContext = eventContextPending_;
    if (withEventContext) {
        CopyText(source, eventSource_);
        CopyText(traceId, traceId_);
        value = eventValue_;
        // Used once, so a later change made by the schedule alone is not credited to this command.
        eventContextPending_ = false;
    }
    eventValue_ = 0;
    if (old.firstCredentialActivated || status_.firstCredentialActivated)
        CopyText(credential, credentialInfo_);
    // Erased only after the copy above, as the event for the end of the hold still names the
    // credential.
    if (old.firstCredentialActivated && !status_.firstCredentialActivated) credentialInfo_[0] = '\0';

    const DoorScheduleStatusInfo newStatus = status_;
    const int newCheckType = checkType_;
    const Notifier notify = MakeNotifier();
    lock.unlock();
    // Stops as soon as a callback has destroyed the context. From the unlock onwards only local
    // values are used.
    if (!notify.Status(old, newStatus) || !notify.CheckType(oldCheckType, newCheckType)) return;
    notify.ScheduleEvent(old, newStatus, source, traceId, credential, withEventContext, value);
}

// Derives the type from the mode alone, so a slot ended by hand becomes VALID again if the mode
// still reads HoldOpen or FirstCredential.
void DoorScheduleContext::UpdateCheckType() {
    Lock lock(mutex_);
    const int oldType = checkType_;
    checkType_ = (status_.mode == HoldOpen || status_.mode == FirstCredential) ? VALID : INVALID;
    const int newType = checkType_;
    const Notifier notify = MakeNotifier();
    lock.unlock();
    notify.CheckType(oldType, newType);
}

// Treats an open as one of several gestures: recovering from suppression, activating a waiting
// first credential, or switching a hold between ended and resumed. It leaves status_.mode alone,
// so the door's mode follows at the next Evaluate. The result is false only for a check type
// outside the three known values.
bool DoorScheduleContext::OnRelayOpen(const char* permission, const char* credential) {
    Lock lock(mutex_);
    const int oldType = checkType_;
    const bool hasPermission = permission && *permission;
    const bool relayMatched = PermissionMatches(permission, doorId_);
    // Releases the method's lock and calls the host, so it must be the last step: callers return
    // straight away and touch no member afterwards.
    auto report = [&]() {
        const int newType = checkType_;
        const Notifier notify = MakeNotifier();
        lock.unlock();
        notify.CheckType(oldType, newType);
        return true;
    };

    // A matching permission lifts the suppression left by an ended emergency. A door still waiting
    // for its first credential is excluded, because the activation below lifts it as well.
    if (relayMatched && closeSuppressed_ && (status_.scheduleAttribute != 0 || firstCredentialActive_) &&
        !(status_.mode == FirstCredential && !scheduleActivated_)) {
        closeSuppressed_ = false;
        // INVALID rather than VALID, so the next Evaluate treats the slot as newly begun and drops
        // the saved signature.
        checkType_ = INVALID;
        syslog(kLogPriority,
               "[DoorSchedule] OnRelayOpen: door=%d cloud-PM close suppression recovered by relay-schedule "
               "permission card",
               doorId_);
        return report();
    }

    syslog(kLogPriority,
           "[DoorSchedule] OnRelayOpen: door=%d mode=%d scheduleActive=%d firstCredentialActivated=%d "
           "checkType=%d "
           "permission=[%s] hasPermissionStr=%d relayMatched=%d",
           doorId_, status_.mode, scheduleActivated_ ? 1 : 0, firstCredentialActive_ ? 1 : 0, checkType_,
           permission ? permission : "null", hasPermission ? 1 : 0, relayMatched ? 1 : 0);

    if (status_.mode == FirstCredential && !scheduleActivated_) {
        if (!relayMatched) {
            syslog(kLogPriority, "[DoorSchedule] OnRelayOpen: door=%d FIRST_CREDENTIAL_IN skipped", doorId_);
            return true;
        }
        ds::ScheduleWindowResolver resolver(doorId_, scheduleProvider_);
        const ds::ScheduleWindowResult w = resolver.ResolveFirstCredentialWindow(CurrentTime());
        closeSuppressed_ = false;
        status_.holdOpenSuppressed = false;
        scheduleActivated_ = true;
        firstCredentialActive_ = true;
        // Assumed pending until a window is found. If none is, the activation stays valid and
        // Evaluate tries again to find its end.
        firstCredentialWindowPending_ = true;
        firstCredentialWindowEnd_ = 0;
        firstCredentialWindowUnbounded_ = false;
        if (w.found) {
            firstCredentialWindowPending_ = false;
            firstCredentialWindowEnd_ = w.windowEnd;
            firstCredentialWindowUnbounded_ = w.endUnbounded;
        }
        CopyText(credentialInfo_, credential);
        // With VALID set, a second matching open while the credential is active reaches terminate
        // and ends the hold.
        checkType_ = VALID;
        syslog(kLogPriority,
               "[DoorSchedule] OnRelayOpen: door=%d FIRST_CREDENTIAL_IN activated windowBound=%d", doorId_,
               w.found ? 1 : 0);
        return report();
    }

    // Saving the signature is what makes Evaluate keep this slot ended; without it the next run
    // would find no match and set VALID again.
    auto terminate = [&]() {
        checkType_ = TEMPORARILY_INVALID;
        SaveManualTerminationSignature();
        if (firstCredentialActive_ || status_.firstCredentialActivated) ClearFirstCredentialActivation();
        syslog(kLogPriority, "[DoorSchedule] OnRelayOpen: door=%d CheckType VALID->TEMPORARILY", doorId_);
        return report();
    };

    switch (checkType_) {
        case TEMPORARILY_INVALID:
            // In a first-credential slot only a matching permission may resume the hold; other
            // users' opens change nothing.
            if (!relayMatched && IsCurrentFirstCredentialSchedule()) {
                syslog(kLogPriority,
                       "[DoorSchedule] OnRelayOpen: door=%d first credential temporarily invalid, permission "
                       "not matched",
                       doorId_);
                return true;
            }
            checkType_ = VALID;
            syslog(kLogPriority, "[DoorSchedule] OnRelayOpen: door=%d CheckType TEMPORARILY->VALID", doorId_);
            return report();
        case VALID:
            if (firstCredentialActive_ || status_.firstCredentialActivated) {
                // A hold started by a credential can be ended only by a permission that names this
                // door.
                if (!relayMatched) {
                    syslog(kLogPriority,
                           "[DoorSchedule] OnRelayOpen: door=%d activated first credential ignores unmatched "
                           "manual close",
                           doorId_);
                    return true;
                }
                return terminate();
            }
            // Ignores a permission that names other doors only. An empty or null permission passes
            // on and ends the slot.
            if (status_.mode == FirstCredential && hasPermission && !relayMatched) return true;
            return terminate();
        case INVALID:
            syslog(kLogPriority, "[DoorSchedule] OnRelayOpen: door=%d CheckType INVALID, allow open",
                   doorId_);
            return true;
        default:
            return false;
    }
}

// Needs no permission, unlike OnRelayOpen. The hold is marked as ended and the credential dropped,
// but the published status changes only at the next Evaluate.
void DoorScheduleContext::OnRelayClose() {
    Lock lock(mutex_);
    const int oldType = checkType_;
    if (checkType_ == VALID) {
        checkType_ = TEMPORARILY_INVALID;
        SaveManualTerminationSignature();
    }
    if (firstCredentialActive_ || status_.firstCredentialActivated) ClearFirstCredentialActivation();
    const int newType = checkType_;
    const Notifier notify = MakeNotifier();
    lock.unlock();
    notify.CheckType(oldType, newType);
}

// Takes over from any lockdown, release or suppression and publishes the hold-open at once,
// without waiting for Evaluate. Each call sends a door operation event, even if the door was
// already held.
void DoorScheduleContext::OnEmergencyON(int seconds, const char* source, const char* traceId,
                                        int triggerValue, int value) {
    Lock lock(mutex_);
    const DoorScheduleStatusInfo old = status_;
    const int oldType = checkType_;
    const long now = CurrentTime();
    // Done first so that an expired credential does not appear as activated in the new status.
    if (firstCredentialActive_ && !IsFirstCredentialActivationValid(now)) ClearFirstCredentialActivation();

    SaveEventContext(source, traceId);
    eventValue_ = value;
    DoorOperationEventData data;
    memset(&data, 0, sizeof data);
    // Reads the stored copies instead of the arguments, because a null trace id was replaced by a
    // generated one.
    CopyText(data.eventSource, eventSource_);
    CopyText(data.traceId, traceId_);

    holdOpenSeconds_ = seconds;
    lockdownActive_ = false;
    closeSuppressed_ = false;
    lockdownReleased_ = false;
    lockdownReleaseArmed_ = false;
    emergencyActive_ = true;
    if (seconds <= 0) {
        emergencyEndTime_ = 0;
    } else {
        // Compares against the room left instead of adding first. At 2147483000 the room is 647:
        // 600 seconds gives 2147483600, while 1000 seconds is capped at 2147483647.
        const int64_t room = static_cast<int64_t>(kMaxEnd) - static_cast<int64_t>(now);
        emergencyEndTime_ = seconds > room ? kMaxEnd : static_cast<long>(static_cast<int64_t>(now) + seconds);
    }

    ds::ScheduleWindowResolver resolver(doorId_, scheduleProvider_);
    // Has to follow the assignment of emergencyEndTime_, which decides the moment that is
    // resolved.
    const ds::ScheduleWindowResult w = ResolveEmergencyCoveredScheduleWindow(resolver, now);
    status_.mode = HoldOpen;
    status_.scheduleOrigin = 2;
    ClearScheduleMetadata();
    FillScheduleWindowMetadata(w);
    status_.holdOpenSuppressed = closeSuppressed_;
    status_.lockdownReleased = lockdownReleased_;
    status_.firstCredentialActivated = old.firstCredentialActivated && IsFirstCredentialActivationValid(now);
    status_.emergencyActive = true;
    status_.scheduleActive = true;
    scheduleHoldOpen_ = true;
    scheduleActivated_ = true;
    FormatLocal(now, status_.modeStartText);
    checkType_ = VALID;

    const DoorScheduleStatusInfo newStatus = status_;
    const Notifier notify = MakeNotifier();
    lock.unlock();
    if (!notify.Status(old, newStatus) || !notify.CheckType(oldType, VALID)) return;
    data.event = old.mode == Lockdown ? 6 : 1;
    data.trigger = triggerValue != 0 ? 1 : 2;
    data.eventValue = value;
    notify.DoorOperation(data);
}

// Ends the emergency and lets Evaluate work out what follows. With resumeSchedule false, a
// hold-open slot running underneath is suppressed, so the door does not simply stay held by it.
void DoorScheduleContext::OnEmergencyOFF(const char* source, const char* traceId, bool withEventContext,
                                         bool resumeSchedule, int value) {
    Lock lock(mutex_);
    const int oldType = checkType_;
    eventValue_ = value;
    // Without a context of its own, this call must also discard the one still pending from
    // OnEmergencyON; otherwise the end would be reported with that command's source.
    if (withEventContext)
        SaveEventContext(source, traceId);
    else
        eventContextPending_ = false;
    emergencyActive_ = false;
    closeSuppressed_ = !resumeSchedule;
    emergencyEndTime_ = 0;
    if (checkType_ == VALID) checkType_ = TEMPORARILY_INVALID;
    const int newType = checkType_;
    const Notifier notify = MakeNotifier();
    lock.unlock();
    // Evaluate would run on a destroyed object if the callback had deleted the context.
    if (!notify.CheckType(oldType, newType)) return;
    Evaluate();
}

// Publishes the lockdown directly and ends any emergency or release. Unlike OnEmergencyON it keeps
// closeSuppressed_, so a suppressed hold-open stays suppressed once the lockdown is over.
void DoorScheduleContext::OnLockDownON(const char* source, const char* traceId, int value) {
    Lock lock(mutex_);
    // Repeating the command changes nothing, sends nothing and keeps the event context of the
    // first one.
    if (status_.mode == Lockdown && lockdownActive_) return;
    // A lockdown schedule may already hold the door: the command still takes
    // over, so the door stays locked when the schedule ends, but the door did
    // not change and no second "lockdown began" is reported.
    const bool alreadyLocked = status_.mode == Lockdown;
    const DoorScheduleStatusInfo old = status_;

    SaveEventContext(source, traceId);
    eventValue_ = value;
    DoorOperationEventData data;
    memset(&data, 0, sizeof data);
    CopyText(data.eventSource, eventSource_);
    CopyText(data.traceId, traceId_);

    emergencyActive_ = false;
    emergencyEndTime_ = 0;
    lockdownReleased_ = false;
    lockdownReleaseArmed_ = false;
    status_.mode = Lockdown;
    status_.scheduleOrigin = 2;
    lockdownActive_ = true;
    ClearScheduleMetadata();
    status_.firstCredentialActivated = false;
    status_.emergencyActive = false;
    status_.modeStartText[0] = '\0';
    scheduleHoldOpen_ = false;
    status_.holdOpenSuppressed = closeSuppressed_;
    status_.lockdownReleased = lockdownReleased_;
    status_.scheduleActive = true;
    scheduleActivated_ = true;

    const DoorScheduleStatusInfo newStatus = status_;
    const Notifier notify = MakeNotifier();
    lock.unlock();
    // The status may still have changed, for example in its origin, so it is reported even when
    // the door was already locked.
    if (!notify.Status(old, newStatus) || alreadyLocked) return;
    data.event = old.mode == HoldOpen ? 5 : 3;
    data.trigger = 6;
    data.eventValue = value;
    notify.DoorOperation(data);
}

// Releases the lock before Evaluate, which takes the same non-recursive mutex. The closing event
// comes from there: falling back to Normal gives event 4 with trigger 8, and falling back to an
// ordinary hold-open in force gives event 6 with trigger 3.
void DoorScheduleContext::OnLockDownOFF(const char* source, const char* traceId, int value) {
    {
        Lock lock(mutex_);
        SaveEventContext(source, traceId);
        eventValue_ = value;
        // Also releases a lockdown slot that is running, not just the command. If no such slot is
        // in force, Evaluate drops the flag again.
        lockdownReleased_ = true;
        lockdownActive_ = false;
        // Unarmed, so the next Evaluate records the slot to be released instead of comparing with
        // a signature from an earlier release.
        lockdownReleaseArmed_ = false;
    }
    Evaluate();
}

#pragma once
// Schedule state of one door: its published status and check type, evaluated
// from the host's schedule lists and changed by the door's commands. Every
// public operation takes the context's lock; host callbacks are made after it
// is released, so a callback may call back into the context.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "door_schedule/DoorScheduleExport.h"
#include "door_schedule/DoorScheduleTypes.h"
#include "door_schedule/ScheduleWindowResolver.h"

class DOOR_SCHEDULE_API DoorScheduleContext {
public:
    DoorScheduleContext(int doorId, IScheduleProvider* scheduleProvider, IDoorScheduleCallback* callback,
                        IConfigProvider* configProvider, ITimeProvider* timeProvider);
    DoorScheduleContext(int doorId, IScheduleProvider* scheduleProvider, IDoorScheduleCallback* callback,
                        IConfigProvider* configProvider);
    ~DoorScheduleContext();
    DoorScheduleContext(const DoorScheduleContext&) = delete;
    DoorScheduleContext& operator=(const DoorScheduleContext&) = delete;

    DoorScheduleStatusInfo GetStatus() const;
    CheckScheduleType GetCheckType() const;
    bool IsLockdown() const;
    bool IsScheduleActive() const;
    bool IsScheduleHoldOpen() const;
    // The duration argument of the last emergency command, not an end time.
    int GetHoldOpenEndTimeSecs();

    void SetLockdown(bool on);
    void SetScheduleActivationStatus(bool on);
    void SetInCloudSchedule(bool on);
    void SetScheduleStartFlag(bool on);
    void SetUserPermission(bool first, bool second);

    void ResetDisableFlags();
    void UpdateCheckType();
    void Evaluate();

    bool OnRelayOpen(const char* permission, const char* credential);
    void OnRelayClose();
    void OnEmergencyON(int seconds, const char* source, const char* traceId, int triggerValue, int value);
    void OnEmergencyOFF(const char* source, const char* traceId, bool withEventContext, bool resumeSchedule,
                        int value);
    void OnLockDownON(const char* source, const char* traceId, int value);
    void OnLockDownOFF(const char* source, const char* traceId, int value);

    // Internal steps; callers hold the context's lock.
    long CurrentTime();
    bool IsCurrentFirstCredentialSchedule() const;
    bool IsFirstCredentialActivationValid(long t) const;
    bool IsFirstCredentialActivationConfirmedAt(long t) const;
    void ClearFirstCredentialActivation();
    void UpdateFirstCredentialWindow(long t);
    ds::ScheduleWindowResult ResolveEmergencyCoveredScheduleWindow(const ds::ScheduleWindowResolver& resolver,
                                                                   long t) const;
    void ClearScheduleMetadata();
    void FillScheduleWindowMetadata(const ds::ScheduleWindowResult& window);
    int32_t BuildCurrentManualTerminationSignature() const;
    void SaveManualTerminationSignature();
    void ClearManualTerminationSignature();
    void GenerateTraceID(char* buf, int len);
    void SaveEventContext(const char* source, const char* traceId);
    static bool IsStatusDifferent(const DoorScheduleStatusInfo& a, const DoorScheduleStatusInfo& b);

    // Called after the lock is released, with copies taken under it.
    void FireStatusNotification(const DoorScheduleStatusInfo& oldStatus,
                                const DoorScheduleStatusInfo& newStatus);
    void FireCheckTypeNotification(CheckScheduleType oldType, CheckScheduleType newType);
    void FireDoorOperationEvent(const DoorOperationEventData& data);
    void ComputeAndFireScheduleEvent(const DoorScheduleStatusInfo& oldStatus,
                                     const DoorScheduleStatusInfo& newStatus, const char* source,
                                     const char* traceId, const char* credential, bool withEventContext,
                                     int value);

private:
    struct Notifier;
    Notifier MakeNotifier() const;
    void ClearLockdownRelease();
    bool HoldOpenScheduleEnabled();
    bool LockdownScheduleEnabled();

    const int32_t doorId_;
    IScheduleProvider* const scheduleProvider_;
    IDoorScheduleCallback* const callback_;
    IConfigProvider* const configProvider_;
    ITimeProvider* const timeProvider_;
    DoorScheduleStatusInfo status_;
    int32_t checkType_ = INVALID;
    bool lockdownActive_ = false;
    bool scheduleActivated_ = false;
    bool inCloudSchedule_ = false;
    bool scheduleStartFlag_ = false;
    bool userPermission1_ = false;
    bool userPermission2_ = false;
    bool scheduleHoldOpen_ = false;
    bool firstCredentialActive_ = false;
    long firstCredentialWindowEnd_ = 0;
    bool firstCredentialWindowUnbounded_ = false;
    bool firstCredentialWindowPending_ = false;
    bool emergencyActive_ = false;
    bool closeSuppressed_ = false;
    bool lockdownReleased_ = false;
    bool lockdownReleaseArmed_ = false;
    int32_t releasedLockdownSignature_ = 0;
    int32_t currentScheduleSignature_ = 0;
    bool manualTerminationSaved_ = false;
    int32_t manualTerminationSignature_ = 0;
    int32_t holdOpenSeconds_ = 0;
    long emergencyEndTime_ = 0;
    int32_t eventValue_ = 0;
    char eventSource_[64] = {};
    char traceId_[64] = {};
    char credentialInfo_[64] = {};
    bool eventContextPending_ = false;
    unsigned int traceSeed_ = 0;
    mutable std::mutex mutex_;
    // Cleared by the destructor; an operation that called the host looks at
    // its own copy before it touches the context again.
    std::shared_ptr<std::atomic<bool>> alive_;
};

#pragma once
// Records and host interfaces shared by the door contexts, the schedule
// resolver and the status builders.

#include <cstdint>

#include "door_schedule/DoorScheduleExport.h"

enum DoorScheduleMode : int32_t {
    Normal = 0,
    HoldOpen = 1,
    FirstCredential = 2,  // waits for the first valid credential of the schedule
    Lockdown = 3,
};

enum CheckScheduleType : int32_t {
    INVALID = 0,
    VALID = 1,
    TEMPORARILY_INVALID = 2,
};

struct DoorScheduleStatusInfo {
    int32_t doorId;
    int32_t mode;            // DoorScheduleMode
    int32_t scheduleId;      // 0 when none
    int32_t scheduleSource;  // 0 weekly, 1 date, 2 weekly cancelled by a holiday
    int32_t scheduleOrigin;  // host origin (0/1), 2 when a command set the mode
    bool isHoliday;
    int32_t scheduleAttribute;  // non-zero: the hold-open can be ended by hand
    char modeStartText[32];
    char windowEndText[32];
    char slotStartText[32];
    char slotEndText[32];
    bool holdOpenSuppressed;
    bool lockdownReleased;
    bool emergencyActive;
    bool firstCredentialActivated;
    bool scheduleActive;
    bool windowEndUnbounded;
};

struct DoorOperationEventData {
    int32_t event;
    int32_t trigger;
    char eventSource[64];
    char traceId[64];
    char credentialInfo[64];
    int32_t eventValue;
};

// Host schedule lists. The host owns every node; the library only reads them.
// Lists must be acyclic: a null `next` ends them. Texts are read within their
// 16 bytes whether or not they carry a terminator.
struct WeeklyScheduleEntry {
    int32_t scheduleId;
    int32_t doorId;
    int32_t mode;  // DoorScheduleMode
    int32_t origin;
    int32_t weekday;  // 0 Sunday .. 6 Saturday
    int32_t attribute;
    char startTime[16];  // "HH:MM:SS"
    char endTime[16];
    WeeklyScheduleEntry* next;
};

struct ScheduleDateRange {
    int32_t reserved;
    char startDate[16];  // "YYYY-MM-DD"
    char endDate[16];
    ScheduleDateRange* next;
};

struct ScheduleTimeSlot {
    int32_t reserved;
    int32_t mode;
    int32_t weekday;
    int32_t attribute;
    char startTime[16];
    char endTime[16];
    ScheduleTimeSlot* next;
};

struct DateScheduleEntry {
    int32_t scheduleId;
    int32_t doorId;
    int32_t dayMatchType;  // 0 slot weekday, 1 any day of the ranges, 2+ ignored
    int32_t origin;
    ScheduleDateRange* dateRanges;
    ScheduleTimeSlot* timeSlots;
    DateScheduleEntry* next;
};

struct HolidayDateRange {
    char startDate[16];
    char endDate[16];
    HolidayDateRange* next;
};

// Called with the door context's lock held: implementations must not call back
// into the same context.
class DOOR_SCHEDULE_API IScheduleProvider {
public:
    virtual ~IScheduleProvider() = default;
    virtual WeeklyScheduleEntry* GetWeeklySchedules(int doorId) = 0;
    virtual DateScheduleEntry* GetDateSchedules(int doorId) = 0;
    virtual HolidayDateRange* GetHolidays() = 0;
};

// Called after the context's lock is released: implementations may call back
// into the context.
class DOOR_SCHEDULE_API IDoorScheduleCallback {
public:
    virtual ~IDoorScheduleCallback() = default;
    virtual void OnDoorScheduleStatusChanged(int doorId, const DoorScheduleStatusInfo& oldStatus,
                                             const DoorScheduleStatusInfo& newStatus) = 0;
    virtual void OnCheckScheduleTypeChanged(int doorId, CheckScheduleType oldType,
                                            CheckScheduleType newType) = 0;
    virtual void OnDoorOperationEvent(int doorId, const DoorOperationEventData& data);
};

// Called with the context's lock held, like IScheduleProvider.
class DOOR_SCHEDULE_API IConfigProvider {
public:
    virtual ~IConfigProvider() = default;
    virtual bool IsHoldOpenScheduleEnabled(int doorId, bool lockdownReleased) = 0;
    virtual bool IsLockdownScheduleEnabled(int doorId) = 0;
};

class DOOR_SCHEDULE_API ITimeProvider {
public:
    virtual ~ITimeProvider() = default;
    virtual long Now() = 0;
};

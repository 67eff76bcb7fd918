#pragma once
// Which schedule entry governs a door at a given second, and how long the
// hold-open or first-credential window around it lasts. Built on the stack
// for each question; keeps no state and takes no lock.

#include <cstdint>

#include "door_schedule/DoorScheduleExport.h"
#include "door_schedule/DoorScheduleTypes.h"

namespace ds {

struct DOOR_SCHEDULE_API ResolvedSchedule {
    bool slotFound;
    bool dateScheduleMatched;
    DoorScheduleStatusInfo status;
    long windowStart;  // first second of the matching occurrence
    long windowEnd;    // last second, inclusive
    int32_t signature;
};

struct DOOR_SCHEDULE_API ScheduleWindowResult {
    bool found;
    bool endUnbounded;
    bool firstCredential;
    long windowStart;
    long windowEnd;  // last second; 0 when unbounded
    ResolvedSchedule resolved;
};

class DOOR_SCHEDULE_API ScheduleWindowResolver {
public:
    ScheduleWindowResolver(int doorId, IScheduleProvider* provider);

    ResolvedSchedule ResolveAt(long t) const;
    long FindNextBoundary(long t) const;
    long FindNextFiniteDateBoundary(long t) const;
    ScheduleWindowResult ResolveWindow(long t, bool includeFirstCredential, bool firstCredentialOnly) const;
    ScheduleWindowResult ResolveHoldOpenWindow(long t, bool includeFirstCredential) const;
    ScheduleWindowResult ResolveFirstCredentialWindow(long t) const;

private:
    int doorId_;
    IScheduleProvider* provider_;
};

}  // namespace ds

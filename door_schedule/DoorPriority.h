/*
 * Carries plain-data snapshots and requests into exported functions that judge an open or close
 * against the door's priorities, or turn relay and input snapshots into status values. Inputs
 * arrive by const reference or as pointer and count, and results come back by value or in a
 * caller-owned struct or buffer, so no ownership passes in either direction.
 */
#pragma once
// Stateless arbitration of open/close requests and relay status reports;
// no lock, no state, callable from any thread.

#include <cstdint>

#include "door_schedule/DoorScheduleExport.h"
#include "door_schedule/DoorScheduleTypes.h"

// Values of every priority field; other values are ranked numerically.
enum class DoorPriorityClass : int32_t {
    // The numbers have a gap at 8, so a priority field can hold a rank that matches no enumerator.
    LatchPin = 6,
    Schedule = 7,
    Api = 9,
    Pm = 10,
    Tamper = 11,
};

enum DoorPriorityDecisionCode : int32_t {
    DoorPriorityAllowed = 0,
    DoorPriorityBlocked = 1,
    DoorPriorityNoop = 2,
};

struct DoorPriorityState {
    int32_t reserved;
    bool promote;
    int32_t currentPriority;
    int32_t closePriority;
};

struct DoorOpenRequest {
    int32_t reserved;
    int32_t priority;
    bool keepOpen;
};

struct DoorCloseRequest {
    int32_t reserved;
    int32_t priority;
};

// The text is stored inline, so a decision can be copied freely and stays valid after the request
// and state are gone.
struct DoorPriorityDecision {
    int32_t decision;  // DoorPriorityDecisionCode
    int32_t priority;
    int32_t value;
    char reason[128];
};

struct DoorMonitorInputSnapshot {
    bool present;
    bool enabled;
    int32_t state;       // non-zero: the line is high
    // Read together with state: 0 here and 0 in state describe an active line, while 1 here and 0
    // in state describe an inactive one.
    int32_t activeHigh;  // non-zero: active when high
};

struct DoorMonitorRelaySnapshot {
    bool present;
    bool enabled;
    bool activeHigh;
    int32_t state;
    bool lockdown;
    bool hasFeedbackInput;
    DoorMonitorInputSnapshot feedbackInput;
    DoorScheduleStatusInfo schedule;
    int32_t openPriority;
    bool keepOpen;
    int64_t keepOpenEndTime;  // Unix seconds; 0 or less: no end
    int64_t scheduleEndTime;
};

enum class DoorRelayStatus : int32_t {
    Absent = 0,
    Closed = 1,
    Open = 2,
    HeldOpen = 3,
    Other = 4,  // closed while the door is locked down
};

struct DoorRelayStatusReport {
    // Plain integers, so a DoorRelayStatus has to be cast on the way in; a scoped enum does not
    // convert by itself.
    int32_t relayStatus[4];
    int64_t relayHoldOpenEnd[4];
    int32_t securityRelayStatus[2];
    int64_t securityRelayHoldOpenEnd[2];
};

DOOR_SCHEDULE_API DoorPriorityDecision EvaluateOpenPriority(const DoorPriorityState& state,
                                                            const DoorOpenRequest& request);
DOOR_SCHEDULE_API DoorPriorityDecision EvaluateClosePriority(const DoorPriorityState& state,
                                                             const DoorCloseRequest& request);
DOOR_SCHEDULE_API int CalcDoorRelayStatus(const DoorMonitorRelaySnapshot& relay);
DOOR_SCHEDULE_API void BuildDoorRelayStatusReport(const DoorMonitorRelaySnapshot* relays, int relayCount,
                                                  const DoorMonitorRelaySnapshot* securityRelays,
                                                  int securityRelayCount, DoorRelayStatusReport* report);
DOOR_SCHEDULE_API int BuildLegacyRelayStatus(const DoorMonitorRelaySnapshot* relays, int count, char* buf,
                                             int bufLen, int n);
DOOR_SCHEDULE_API int BuildLegacyInputStatus(const DoorMonitorInputSnapshot* inputs, int count, char* buf,
                                             int bufLen, int n);

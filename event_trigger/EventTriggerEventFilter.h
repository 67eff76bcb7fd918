#pragma once
// First check of an incoming fact, on the caller's thread: refuses facts whose
// event type, source or time cannot belong to this device before they take a
// place in the queue.

#include "event_trigger/EventTriggerInterface.h"

class EventTriggerEventFilter {
public:
    bool IsSupportedEventType(int eventType) const;
    bool IsSupportedSource(const EventTriggerFact& fact, const EventTriggerDeviceProfile& profile) const;
    // Logs why a fact is refused.
    bool IsValidFact(const EventTriggerFact& fact, const EventTriggerDeviceProfile& profile) const;
};

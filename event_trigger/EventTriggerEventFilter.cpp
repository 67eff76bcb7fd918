/*
 * Decides whether a fact may go on, by three checks in a fixed order: the event type's range, the
 * source against the device profile, then a positive timestamp. The first check that fails logs
 * the values it looked at and ends the test, so a refused fact yields one log call. No state is
 * kept between calls; the caller passes the profile each time.
 */
#include "event_trigger/EventTriggerEventFilter.h"

namespace {

const char kModule[] = "EventTriggerEventFilter.cpp";
const int kMinEventType = 1;
const int kMaxEventType = 18;

}  // namespace

bool EventTriggerEventFilter::IsSupportedEventType(int eventType) const {
    return eventType >= kMinEventType && eventType <= kMaxEventType;
}

bool EventTriggerEventFilter::IsSupportedSource(const EventTriggerFact& fact,
                                                const EventTriggerDeviceProfile& profile) const {
    // Indices count from 1, so 0 and negatives are refused for every type. With relayCount 2,
    // relays 1 and 2 pass and 3 does not; a count of 0 refuses that whole type.
    if (fact.sourceIndex < 1) return false;
    // sourceType may hold a number with no enumerator. The cast is still defined, because the enum
    // has a fixed underlying type, and such a value matches no case and reaches the final false.
    switch (static_cast<EventTriggerSourceType>(fact.sourceType)) {
        case EventTriggerSourceType::Relay:
            return fact.sourceIndex <= profile.relayCount;
        case EventTriggerSourceType::SecurityRelay:
            return fact.sourceIndex <= profile.securityRelayCount;
        case EventTriggerSourceType::Input:
            return fact.sourceIndex <= profile.inputCount;
        case EventTriggerSourceType::Device:
            return fact.sourceIndex == 1;
    }
    return false;
}

bool EventTriggerEventFilter::IsValidFact(const EventTriggerFact& fact,
                                          const EventTriggerDeviceProfile& profile) const {
    if (!IsSupportedEventType(fact.eventType)) {
        EventTriggerLogger::Error(
            kModule, "IsValidFact", __LINE__,
            "EventTrigger fact filtered, invalid eventType=%d, sourceType=%d, sourceIndex=%d, timestamp=%lld",
            fact.eventType, fact.sourceType, fact.sourceIndex, static_cast<long long>(fact.timestamp));
        return false;
    }
    if (!IsSupportedSource(fact, profile)) {
        EventTriggerLogger::Error(
            kModule, "IsValidFact", __LINE__,
            "EventTrigger fact filtered, unsupported source, eventType=%d, sourceType=%d, "
            "sourceIndex=%d, relayCount=%d, securityRelayCount=%d, inputCount=%d",
            fact.eventType, fact.sourceType, fact.sourceIndex, profile.relayCount, profile.securityRelayCount,
            profile.inputCount);
        return false;
    }
    if (fact.timestamp <= 0) {
        EventTriggerLogger::Error(
            kModule, "IsValidFact", __LINE__,
            "EventTrigger fact filtered, invalid timestamp, eventType=%d, sourceType=%d, "
            "sourceIndex=%d, timestamp=%lld",
            fact.eventType, fact.sourceType, fact.sourceIndex, static_cast<long long>(fact.timestamp));
        return false;
    }
    return true;
}

#pragma once
// Internal time source of the library. Every module reads time through it so
// that tests can move time instead of sleeping. Not installed, not exported.

#include <cstdint>

class EventTriggerClock {
public:
    // Unix seconds of the real-time clock.
    static int64_t NowSeconds();
    // Monotonic milliseconds; 0 when the clock cannot be read.
    static int64_t MonotonicNowMs();

    // Test controls: pin a clock to a value (and move it), or go back to the real one.
    static void SetNowSeconds(int64_t seconds);
    static void SetMonotonicMs(int64_t milliseconds);
    static void AdvanceMonotonicMs(int64_t milliseconds);
    static void UseRealClocks();
};

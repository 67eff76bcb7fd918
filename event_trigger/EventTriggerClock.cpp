/*
 * Supplies wall-clock seconds and monotonic milliseconds, each read from the system unless a
 * setter has pinned it to a process-wide stored value.
 */
#include "event_trigger/EventTriggerClock.h"

#include <atomic>
#include <ctime>

namespace {

std::atomic<bool> g_fixedWall{false};
std::atomic<int64_t> g_wallSeconds{0};
std::atomic<bool> g_fixedMonotonic{false};
std::atomic<int64_t> g_monotonicMs{0};

}  // namespace

int64_t EventTriggerClock::NowSeconds() {
    if (g_fixedWall.load()) return g_wallSeconds.load();
    return static_cast<int64_t>(std::time(nullptr));
}

int64_t EventTriggerClock::MonotonicNowMs() {
    if (g_fixedMonotonic.load()) return g_monotonicMs.load();
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    // Fractions of a millisecond are dropped: 2 s and 345678901 ns give 2345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

void EventTriggerClock::SetNowSeconds(int64_t seconds) {
    // Stored before the flag, so a reader that sees the clock become pinned also sees this value.
    g_wallSeconds.store(seconds);
    g_fixedWall.store(true);
}

void EventTriggerClock::SetMonotonicMs(int64_t milliseconds) {
    g_monotonicMs.store(milliseconds);
    g_fixedMonotonic.store(true);
}

void EventTriggerClock::AdvanceMonotonicMs(int64_t milliseconds) {
    // Visible only while pinned: after SetMonotonicMs(5000), adding 250 makes MonotonicNowMs
    // return 5250.
    g_monotonicMs.fetch_add(milliseconds);
}

void EventTriggerClock::UseRealClocks() {
    g_fixedWall.store(false);
    g_fixedMonotonic.store(false);
}

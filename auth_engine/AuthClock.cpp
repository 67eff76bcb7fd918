/*
 * Gives wall time and uptime from the system clocks, or from two stored values once a fake is set.
 * The readers in seconds divide the ones in milliseconds, so both units obey the same switch.
 * Uptime falls through several sources and ends at wall time, so it yields a number even when they
 * fail.
 */
#include "auth_engine/AuthClock.h"

#include <sys/sysinfo.h>
#include <time.h>

#include <atomic>
#include <cstdio>

namespace auth_engine {

namespace {
std::atomic<bool> fakeOn{false};
std::atomic<int64_t> fakeWallMs{0};
std::atomic<int64_t> fakeUptimeMs{0};

int64_t realWallMs() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<int64_t>(time(nullptr)) * 1000;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Monotonic first; the fallbacks matter only on kernels without it.
int64_t realUptimeMs() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }
    if (FILE* f = std::fopen("/proc/uptime", "r")) {
        double up = 0;
        const int n = std::fscanf(f, "%lf", &up);
        std::fclose(f);
        // The fraction is cut before scaling: 12.97 gives 12000.
        if (n == 1) return static_cast<int64_t>(up) * 1000;
    }
    struct sysinfo info {};
    if (sysinfo(&info) == 0) return static_cast<int64_t>(info.uptime) * 1000;
    return realWallMs();
}
}  // namespace

int64_t AuthClock::wallMs() {
    return fakeOn ? fakeWallMs.load() : realWallMs();
}
int64_t AuthClock::wallSeconds() {
    return wallMs() / 1000;
}
int64_t AuthClock::uptimeMs() {
    return fakeOn ? fakeUptimeMs.load() : realUptimeMs();
}
int64_t AuthClock::uptimeSeconds() {
    return uptimeMs() / 1000;
}

void AuthClock::setFake(int64_t wallMs, int64_t uptimeMs) {
    // The switch comes last, so a reader that sees it on also finds the new values.
    fakeWallMs = wallMs;
    fakeUptimeMs = uptimeMs;
    fakeOn = true;
}

void AuthClock::advance(int64_t ms) {
    fakeWallMs += ms;
    fakeUptimeMs += ms;
}

void AuthClock::useReal() {
    fakeOn = false;
}

}  // namespace auth_engine

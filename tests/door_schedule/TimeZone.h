/*
 * Saves the process's TZ in SetUp, switches to UTC, and restores or removes the variable in
 * TearDown, so a test may call UseZone freely. Local turns wall-clock fields into epoch seconds
 * under whichever zone is then current.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

// Runs each test in a fixed time zone given as a POSIX rule (no tzdata needed).
class TimeZoneTest : public ::testing::Test {
protected:
    void UseZone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    void SetUp() override {
        const char* old = getenv("TZ");
        hadTz_ = old != nullptr;
        // Copied, because a later setenv may invalidate the pointer from getenv.
        if (old) oldTz_ = old;
        UseZone("UTC0");
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static long Local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        // -1 lets mktime decide whether daylight saving applies.
        tm.tm_isdst = -1;
        return static_cast<long>(mktime(&tm));
    }

private:
    bool hadTz_ = false;
    std::string oldTz_;
};

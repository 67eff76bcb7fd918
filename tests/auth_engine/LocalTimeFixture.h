/*
 * Freezes the engine's clock before a test and gives the real one back afterwards, and builds user
 * and schedule records with sensible defaults. A test moves time by calling setNow again, before
 * it runs the step that reads the clock.
 */
#pragma once

// Steps that read local dates and times run in UTC on a frozen clock, so no
// test depends on the machine's zone or the day it runs.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthTypes.h"

class LocalTimeFixture : public ::testing::Test {
public:
    // Records as the host would hand them over.
    static std::shared_ptr<auth_engine::UserData> makeUser(const std::string& scheduleRelay,
                                                           const std::string& perId = "P0001",
                                                           int userType = 1) {
        auto user = std::make_shared<auth_engine::UserData>();
        user->perId = perId;
        user->scheduleRelay = scheduleRelay;
        user->userType = userType;
        return user;
    }

    static std::shared_ptr<auth_engine::ScheduleData> makeSchedule(const std::string& id, int type,
                                                                   const std::string& start,
                                                                   const std::string& end,
                                                                   bool exempt = false) {
        auto s = std::make_shared<auth_engine::ScheduleData>();
        // An id that does not start with a number, such as "SA", becomes 0 here; scheduleId keeps
        // the text itself.
        s->id = std::atoi(id.c_str());
        s->scheduleId = id;
        s->type = type;
        s->startTime = start;
        s->endTime = end;
        // Names all seven days, so a test about weekdays has to narrow this itself.
        s->weekly = "0123456";
        s->holidayExemption = exempt;
        return s;
    }

protected:
    // Saturday 2024-06-15 10:00:00 UTC.
    static constexpr int64_t kSat10am = 1718445600;
    static constexpr int64_t kHour = 3600;
    static constexpr int64_t kDay = 24 * kHour;
    static constexpr int64_t kUptimeMs = 50000000;

    void SetUp() override {
        // The 1 replaces a TZ that is already set, and tzset makes the C library take it over.
        setenv("TZ", "UTC", 1);
        tzset();
        setNow(kSat10am);
    }
    void TearDown() override { auth_engine::AuthClock::useReal(); }

    // Takes seconds, while AuthClock wants milliseconds. Uptime stays put unless it is passed too,
    // so moving the wall clock alone does not age anything measured by uptime.
    static void setNow(int64_t unixSeconds, int64_t uptimeMs = kUptimeMs) {
        auth_engine::AuthClock::setFake(unixSeconds * 1000, uptimeMs);
    }
};

#pragma once
// The flat door-schedule record exchanged with IScheduleStore. Texts are
// NUL-terminated and belong to the side that built the record; they are
// valid only during the call that carries them, and a null text counts as "".

#include <cstdint>

struct ScheduleEntry {
    int32_t id;          // store key, assigned by the store on add
    int32_t displayId;   // number shown to users
    int32_t type;        // 0, 1 or 2; 1 and 2 have no date range, 2 runs every weekday
    int32_t sourceType;  // -1 local, 0 cloud, 1 KIRO, 2 HALV
    int32_t mon;
    int32_t tue;
    int32_t wed;
    int32_t thur;
    int32_t fri;
    int32_t sat;
    int32_t sun;
    int32_t holidayExemption;
    const char* name;  // unique among local schedules
    const char* timeStart;
    const char* timeEnd;
    const char* dateStart;
    const char* dateEnd;
};

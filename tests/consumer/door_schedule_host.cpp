// A host of door_schedule: one door without schedules, evaluated once.

#include <cstdio>

#include "LoadedFrom.h"
#include "door_schedule/DoorScheduleManager.h"

namespace {

// A null list stands for a door with no weekly entries, no dated entries and no holidays.
struct NoSchedules : IScheduleProvider {
    WeeklyScheduleEntry* GetWeeklySchedules(int) override { return nullptr; }
    DateScheduleEntry* GetDateSchedules(int) override { return nullptr; }
    HolidayDateRange* GetHolidays() override { return nullptr; }
};

struct Quiet : IDoorScheduleCallback {
    void OnDoorScheduleStatusChanged(int, const DoorScheduleStatusInfo&, const DoorScheduleStatusInfo&) override {}
    void OnCheckScheduleTypeChanged(int, CheckScheduleType, CheckScheduleType) override {}
};

struct NothingEnabled : IConfigProvider {
    bool IsHoldOpenScheduleEnabled(int, bool) override { return false; }
    bool IsLockdownScheduleEnabled(int) override { return false; }
};

}  // namespace

int main() {
    if (!consumer::loadedFromPrefix("libdoor_schedule.so.1")) return 1;
    NoSchedules schedules;
    Quiet callback;
    NothingEnabled config;
    // The manager gets plain pointers to these three locals. They are declared before it, so they
    // are destroyed after it.
    DoorScheduleManager manager(&schedules, &callback, &config);
    DoorScheduleContext* door = manager.CreateContext(7);
    if (!door) return 1;
    // Evaluated before the status is read, so that the values checked below are those of a
    // finished evaluation.
    door->Evaluate();
    DoorScheduleStatusInfo status = door->GetStatus();
    std::printf("door %d evaluated: mode %d, schedule %d\n", status.doorId, status.mode, status.scheduleId);
    // The status must carry the id given to CreateContext(), name no schedule and show no
    // lockdown.
    return status.doorId == 7 && status.scheduleId == 0 && !door->IsLockdown() ? 0 : 1;
}

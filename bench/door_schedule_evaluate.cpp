// One evaluation of a door with a few dozen weekly and date entries, whose
// hold-open window chains over several days; and the whole device: every door
// of 8, 64 or 512, each with 50 schedules, evaluated in door order at fixed
// clocks inside and outside hold-open windows, in a zone with daylight saving.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "door_schedule/DoorScheduleContext.h"
#include "support/DoorScheduleFakes.h"

namespace {

long Local(int y, int mo, int d, int h) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_isdst = -1;
    return static_cast<long>(mktime(&tm));
}

void BM_EvaluateChainedDoor(benchmark::State& state) {
    setenv("TZ", state.range(0) ? "CET-1CEST,M3.5.0,M10.5.0/3" : "UTC0", 1);
    tzset();
    testsupport::FakeScheduleProvider lists;
    // Monday..Thursday hold open around the clock: the window chains for days.
    for (int d = 1; d <= 4; ++d) lists.AddWeekly(100 + d, 1, HoldOpen, 0, d, 1, "00:00:00", "23:59:59");
    for (int i = 0; i < 24; ++i)
        lists.AddWeekly(i, 1, i % 4, i % 2, i % 7, 0, (i % 2) ? "06:30:00" : "20:00:00", "07:45:00");
    for (int i = 0; i < 8; ++i)
        lists.AddDate(
            200 + i, 1, i % 2, 0, {{"2024-03-10", "2024-03-12"}, {"2024-05-01", "2024-05-02"}},
            {{HoldOpen, i % 7, 0, "09:00:00", "10:00:00"}, {Normal, (i + 1) % 7, 0, "12:00:00", "13:00:00"}});
    lists.AddHoliday("2024-12-25", "2024-12-26");
    testsupport::FakeTimeProvider clock(Local(2024, 1, 1, 12));
    DoorScheduleContext door(1, &lists, nullptr, nullptr, &clock);
    for (auto _ : state) {
        door.Evaluate();
        benchmark::DoNotOptimize(door.GetStatus());
    }
}
BENCHMARK(BM_EvaluateChainedDoor)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

std::string Hms(int h, int m) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:00", h, m);
    return text;
}

// 40 weekly entries and 10 date entries of 5 ranges and 10 slots each: 190
// list entries per door; 12 holidays for the device. Monday to Thursday hold
// open around the clock, with more hold-open slots on those days, so the
// window chains over days through many boundaries; other modes fall on
// Friday to Sunday. Times and dates differ a little from door to door, as
// they would on a device, so no door's texts are those of the door before.
void AddDoorSchedules(testsupport::FakeScheduleProvider& lists, int door) {
    const int minute = door % 30, shift = door % 10;
    for (int d = 1; d <= 4; ++d) lists.AddWeekly(door * 1000 + d, door, HoldOpen, 0, d, 1, "00:00:00", "23:59:59");
    for (int i = 4; i < 40; ++i) {
        if (i % 2) {
            lists.AddWeekly(door * 1000 + i, door, HoldOpen, 0, 1 + i % 4, 1, Hms(i % 24, minute), Hms(i % 24, 45));
        } else {
            const int mode = i % 3 == 0 ? Lockdown : (i % 3 == 1 ? FirstCredential : Normal);
            lists.AddWeekly(door * 1000 + i, door, mode, 0, (5 + i % 3) % 7, 0, Hms(5 + i % 12, minute),
                            Hms(6 + i % 12, 30));
        }
    }
    for (int e = 0; e < 10; ++e) {
        std::vector<testsupport::RangeSpec> ranges;
        for (int r = 0; r < 5; ++r) {
            char start[16], end[16];
            std::snprintf(start, sizeof start, "2024-%02d-%02d", 1 + (e + r * 2) % 12, 5 + e + shift);
            std::snprintf(end, sizeof end, "2024-%02d-%02d", 1 + (e + r * 2) % 12, 8 + e + shift);
            ranges.push_back({start, end});
        }
        std::vector<testsupport::SlotSpec> slots;
        for (int k = 0; k < 10; ++k)
            slots.push_back({k % 2 ? HoldOpen : Normal, k % 7, k % 2, Hms(k * 2, minute), Hms(k * 2 + 1, 0)});
        lists.AddDate(door * 1000 + 500 + e, door, e % 2, 0, ranges, slots);
    }
}

// Lists of every door in one provider, as a host keeps them.
class DeviceLists : public IScheduleProvider {
public:
    explicit DeviceLists(int doors) : perDoor_(static_cast<size_t>(doors)) {
        for (int door = 1; door <= doors; ++door) AddDoorSchedules(perDoor_[static_cast<size_t>(door - 1)], door);
        for (int m = 1; m <= 12; ++m) {
            char day[16];
            std::snprintf(day, sizeof day, "2024-%02d-28", m);
            holidays_.AddHoliday(day, day);
        }
    }
    WeeklyScheduleEntry* GetWeeklySchedules(int doorId) override { return Door(doorId).GetWeeklySchedules(doorId); }
    DateScheduleEntry* GetDateSchedules(int doorId) override { return Door(doorId).GetDateSchedules(doorId); }
    HolidayDateRange* GetHolidays() override { return holidays_.GetHolidays(); }

private:
    testsupport::FakeScheduleProvider& Door(int doorId) { return perDoor_[static_cast<size_t>(doorId - 1)]; }
    std::vector<testsupport::FakeScheduleProvider> perDoor_;
    testsupport::FakeScheduleProvider holidays_;
};

// EvaluateAll's walk over the doors, with a fixed clock that the manager's
// contexts (which read the system clock) cannot take.
void BM_EvaluateWholeDevice(benchmark::State& state) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    const int doors = static_cast<int>(state.range(0));
    DeviceLists lists(doors);
    // Inside: a Tuesday in a chained hold-open window, days before the clocks change.
    // Outside: a Saturday morning.
    testsupport::FakeTimeProvider clock(state.range(1) ? Local(2024, 3, 26, 12) : Local(2024, 3, 30, 9));
    std::vector<std::unique_ptr<DoorScheduleContext>> contexts;
    for (int door = 1; door <= doors; ++door)
        contexts.emplace_back(new DoorScheduleContext(door, &lists, nullptr, nullptr, &clock));
    for (auto _ : state) {
        for (auto& door : contexts) door->Evaluate();
    }
    if (state.range(1) && !contexts[0]->GetStatus().scheduleActive) state.SkipWithError("clock not in a window");
    // Shown as the time per door evaluation.
    state.counters["per_door"] = benchmark::Counter(static_cast<double>(doors),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_EvaluateWholeDevice)
    ->ArgNames({"doors", "inside"})
    ->ArgsProduct({{8, 64, 512}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

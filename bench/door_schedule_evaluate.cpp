// One evaluation of a door with a few dozen weekly and date entries, whose
// hold-open window chains over several days.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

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

}  // namespace

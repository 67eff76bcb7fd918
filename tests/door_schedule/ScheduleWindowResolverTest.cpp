/*
 * Checks the resolver that answers, for one door and one instant, which schedule entry applies,
 * what window it spans and when the answer may next change. A test fills the fake provider p and
 * asks r, which goes back to the lists through the pointer it was given, so entries added after r
 * was built count too. Times go in and come out as Unix seconds, and Local converts wall-clock
 * dates for the expectations. A table covers precedence, holidays and malformed texts; the tests
 * after it cover joined windows, daylight saving, random lists and texts edited in place.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>

#include "door_schedule/ScheduleWindowResolver.h"
#include "door_schedule/TimeZone.h"
#include "support/DoorScheduleFakes.h"

using testsupport::FakeScheduleProvider;

namespace {

constexpr int kDoor = 1;
// Weekday numbers start with Sunday as 0, as in the daylight-saving test, whose Sunday entries use
// 0.
constexpr int kMon = 1, kTue = 2;

// Recomputes the signature independently of the resolver. Unsigned arithmetic wraps on overflow
// where a signed int would be undefined. Order matters: folding 1 then 2 into 0 gives 133, folding
// 2 then 1 gives 263.
uint32_t Fold(uint32_t h, uint32_t v) {
    return h * 131u + v;
}
// kind is 0 for a weekly entry and 1 for a date entry. The running value h goes in first, so
// several entries chain in the order in which they are folded.
uint32_t FoldEntry(uint32_t h, int id, int kind, int origin, int mode) {
    return Fold(Fold(Fold(Fold(h, id), kind), origin), mode);
}

class ResolverTest : public TimeZoneTest {
protected:
    FakeScheduleProvider p;
    // Takes the address of p, so it has to be declared after it.
    ds::ScheduleWindowResolver r{kDoor, &p};
};

// One row: the lists to load, the instant to ask about and the expected answers. source is 0 for a
// weekly entry or none, 1 for a date entry and 2 for an entry cancelled by a holiday. The window
// times are 0 when no slot is found. nextBoundary comes from a separate FindNextBoundary call at
// the same t, with -1 for none.
struct ResolveCase {
    const char* name;
    std::function<void(FakeScheduleProvider&)> lists;
    long t;
    int mode, source, scheduleId;
    bool slotFound, holiday, active;
    long windowStart, windowEnd, nextBoundary;
};

// 2024-01-01 is a Monday.
TEST_F(ResolverTest, ResolveAtTable) {
    // Ends are inclusive, so a boundary falls one second after them: a slot up to 06:00:00 gives
    // 06:00:01. An overnight slot belongs to the weekday on which it starts, so Tuesday 02:00 is
    // covered by the Monday entry.
    const ResolveCase cases[] = {
        {"overnight slot found through the previous day",
         [](FakeScheduleProvider& p) { p.AddWeekly(7, kDoor, HoldOpen, 0, kMon, 0, "22:00:00", "06:00:00"); },
         Local(2024, 1, 2, 2), HoldOpen, 0, 7, true, false, true, Local(2024, 1, 1, 22), Local(2024, 1, 2, 6),
         Local(2024, 1, 2, 6, 0, 1)},
        {"one-second slot",
         [](FakeScheduleProvider& p) { p.AddWeekly(3, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "08:00:00"); },
         Local(2024, 1, 1, 8), HoldOpen, 0, 3, true, false, true, Local(2024, 1, 1, 8), Local(2024, 1, 1, 8),
         Local(2024, 1, 1, 8, 0, 1)},
        {"origin 1 beats a stronger mode",
         [](FakeScheduleProvider& p) {
             p.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "18:00:00");
             // Origin is compared before mode, so this Normal entry wins over the hold-open around
             // it. Its end is a boundary because entry 1 applies again from 10:00:01.
             p.AddWeekly(2, kDoor, Normal, 1, kMon, 0, "09:00:00", "10:00:00");
         },
         Local(2024, 1, 1, 9, 30), Normal, 0, 2, true, false, true, Local(2024, 1, 1, 9), Local(2024, 1, 1, 10),
         Local(2024, 1, 1, 10, 0, 1)},
        {"equal priorities keep the earlier entry",
         [](FakeScheduleProvider& p) {
             p.AddWeekly(4, kDoor, Lockdown, 0, kMon, 0, "08:00:00", "18:00:00");
             // Same mode and origin as entry 4, so the place in the list decides and not the
             // longer slot. The window reported is that of entry 4 alone, not the two merged.
             p.AddWeekly(5, kDoor, Lockdown, 0, kMon, 0, "07:00:00", "19:00:00");
         },
         Local(2024, 1, 1, 12), Lockdown, 0, 4, true, false, true, Local(2024, 1, 1, 8), Local(2024, 1, 1, 18),
         Local(2024, 1, 1, 18, 0, 1)},
        {"entries of other doors and bad weekdays are skipped",
         [](FakeScheduleProvider& p) {
             // The three entries fail for different reasons: another door, weekday 9 and hour 25.
             // They add no boundary either, hence -1.
             p.AddWeekly(1, kDoor + 1, HoldOpen, 0, kMon, 0, "08:00:00", "18:00:00");
             p.AddWeekly(2, kDoor, HoldOpen, 0, 9, 0, "08:00:00", "18:00:00");
             p.AddWeekly(3, kDoor, HoldOpen, 0, kMon, 0, "25:00:00", "18:00:00");
         },
         Local(2024, 1, 1, 12), Normal, 0, 0, false, false, false, 0, 0, -1},
        {"date entry governs its whole day, weekly ignored",
         [](FakeScheduleProvider& p) {
             p.AddDaily(1, kDoor, HoldOpen, 0, 0, "00:00:00", "23:59:59");
             // At noon the date slot is over, but the entry still governs 1 January: it is named
             // in the result without a slot, and the hold-open for every day stays hidden until
             // midnight.
             p.AddDate(9, kDoor, 0, 0, {{"2024-01-01", "2024-01-01"}}, {{HoldOpen, kMon, 0, "08:00:00", "10:00:00"}});
         },
         Local(2024, 1, 1, 12), Normal, 1, 9, false, false, false, 0, 0, Local(2024, 1, 2, 0)},
        {"date slot applies on its weekday",
         [](FakeScheduleProvider& p) {
             // Both slots cover 09:00. dayMatchType 0 goes by the weekday of the slot, so the
             // Tuesday lockdown is out on a Monday although it comes first and has the stronger
             // mode.
             p.AddDate(9, kDoor, 0, 0, {{"2024-01-01", "2024-01-07"}},
                       {{Lockdown, kTue, 1, "08:00:00", "10:00:00"}, {HoldOpen, kMon, 1, "08:00:00", "10:00:00"}});
         },
         Local(2024, 1, 1, 9), HoldOpen, 1, 9, true, false, true, Local(2024, 1, 1, 8), Local(2024, 1, 1, 10),
         Local(2024, 1, 1, 10, 0, 1)},
        {"dayMatchType 1 applies a slot on any day of the range",
         [](FakeScheduleProvider& p) {
             // The slot says weekday 5, but the instant asked about is a Wednesday; type 1 pays no
             // heed to the weekday.
             p.AddDate(9, kDoor, 1, 0, {{"2024-01-01", "2024-01-07"}}, {{HoldOpen, 5, 0, "08:00:00", "10:00:00"}});
         },
         Local(2024, 1, 3, 9), HoldOpen, 1, 9, true, false, true, Local(2024, 1, 3, 8), Local(2024, 1, 3, 10),
         Local(2024, 1, 3, 10, 0, 1)},
        {"dayMatchType 2 never matches but still bounds",
         [](FakeScheduleProvider& p) {
             // A boundary means that the answer cannot change earlier, not that it will change
             // then: this range matches nothing, yet its first midnight is reported.
             p.AddDate(9, kDoor, 2, 0, {{"2024-01-03", "2024-01-04"}}, {{HoldOpen, kMon, 0, "00:00:00", "10:00:00"}});
         },
         Local(2024, 1, 1, 9), Normal, 0, 0, false, false, false, 0, 0, Local(2024, 1, 3, 0)},
        {"holiday cancels a weekly entry",
         [](FakeScheduleProvider& p) {
             p.AddWeekly(7, kDoor, HoldOpen, 0, kMon, 1, "08:00:00", "18:00:00");
             // The cancelled entry is still named, with source 2 and id 7, but has no slot or
             // window. The next boundary is the end of its slot, not the end of the holiday at
             // midnight.
             p.AddHoliday("2024-01-01", "2024-01-01");
         },
         Local(2024, 1, 1, 9), Normal, 2, 7, false, true, false, 0, 0, Local(2024, 1, 1, 18, 0, 1)},
        {"holiday does not cancel a date entry",
         [](FakeScheduleProvider& p) {
             p.AddDate(9, kDoor, 0, 0, {{"2024-01-01", "2024-01-01"}}, {{HoldOpen, kMon, 0, "08:00:00", "10:00:00"}});
             p.AddHoliday("2023-12-31", "2024-01-02");
         },
         Local(2024, 1, 1, 9), HoldOpen, 1, 9, true, true, true, Local(2024, 1, 1, 8), Local(2024, 1, 1, 10),
         Local(2024, 1, 1, 10, 0, 1)},
        {"invalid date ranges never match",
         [](FakeScheduleProvider& p) {
             p.AddWeekly(7, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "18:00:00");
             // Each of these lockdowns would hide the weekly entry if its range were accepted. 30
             // February does not exist, 1969 lies before the Unix epoch, the third range ends
             // before it starts, the fourth has a letter after the date, and the fifth uses the
             // largest 32-bit int as its year.
             p.AddDate(1, kDoor, 1, 0, {{"2024-02-30", "2024-03-01"}}, {{Lockdown, 0, 0, "00:00:00", "23:59:59"}});
             p.AddDate(2, kDoor, 1, 0, {{"1969-12-31", "2024-03-01"}}, {{Lockdown, 0, 0, "00:00:00", "23:59:59"}});
             p.AddDate(3, kDoor, 1, 0, {{"2024-01-05", "2024-01-01"}}, {{Lockdown, 0, 0, "00:00:00", "23:59:59"}});
             p.AddDate(4, kDoor, 1, 0, {{"2024-01-01x", "2024-01-05"}}, {{Lockdown, 0, 0, "00:00:00", "23:59:59"}});
             p.AddDate(5, kDoor, 1, 0, {{"2024-01-01", "2147483647-12-31"}},
                       {{Lockdown, 0, 0, "00:00:00", "23:59:59"}});
             p.AddHoliday("2147483647-12-31", "2147483647-12-31");
         },
         Local(2024, 1, 1, 9), HoldOpen, 0, 7, true, false, true, Local(2024, 1, 1, 8), Local(2024, 1, 1, 18),
         Local(2024, 1, 1, 18, 0, 1)},
        {"host texts filling all 16 bytes are read within them",
         [](FakeScheduleProvider& p) {
             p.AddWeekly(7, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "18:00:00");
             // Sixteen characters leave no room for a terminator in the field, so a reader looking
             // for one would run on into the next field. With the extra letters the text is no
             // valid time, and the lockdown does not count; the holiday below drops out in the
             // same way.
             p.AddWeekly(8, kDoor, Lockdown, 0, kMon, 0, "08:00:00XXXXXXXX", "18:00:00");
             p.AddHoliday("2024-01-01XXXXXX", "2024-01-01");
         },
         Local(2024, 1, 1, 9), HoldOpen, 0, 7, true, false, true, Local(2024, 1, 1, 8), Local(2024, 1, 1, 18),
         Local(2024, 1, 1, 18, 0, 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same resolver answers every row and only the lists behind it change, so an answer
        // kept from one row would show up in the next.
        p.Clear();
        c.lists(p);
        ds::ResolvedSchedule res = r.ResolveAt(c.t);
        EXPECT_EQ(res.status.doorId, kDoor);
        EXPECT_EQ(res.status.mode, c.mode);
        EXPECT_EQ(res.status.scheduleSource, c.source);
        EXPECT_EQ(res.status.scheduleId, c.scheduleId);
        EXPECT_EQ(res.slotFound, c.slotFound);
        EXPECT_EQ(res.status.isHoliday, c.holiday);
        EXPECT_EQ(res.status.scheduleActive, c.active);
        EXPECT_EQ(res.windowStart, c.windowStart);
        EXPECT_EQ(res.windowEnd, c.windowEnd);
        EXPECT_EQ(r.FindNextBoundary(c.t), c.nextBoundary);
    }
}

// At 09:30 both entries match and both are folded in list order, including the hold-open that
// loses to origin 1.
TEST_F(ResolverTest, SignatureFoldsEveryMatchingEntry) {
    p.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "18:00:00");
    p.AddWeekly(2, kDoor, Normal, 1, kMon, 0, "09:00:00", "10:00:00");
    EXPECT_EQ(static_cast<uint32_t>(r.ResolveAt(Local(2024, 1, 1, 9, 30)).signature),
              FoldEntry(FoldEntry(0, 1, 0, 0, HoldOpen), 2, 0, 1, Normal));

    p.Clear();
    p.AddDate(5, kDoor, 0, 1, {{"2024-01-01", "2024-01-01"}}, {{Lockdown, kMon, 0, "08:00:00", "10:00:00"}});
    // An entry without slots matches its day but adds nothing to the signature, so the value
    // expected below holds entry 5 alone.
    p.AddDate(6, kDoor, 0, 0, {{"2024-01-01", "2024-01-01"}}, {});
    ds::ResolvedSchedule res = r.ResolveAt(Local(2024, 1, 1, 9));
    EXPECT_EQ(static_cast<uint32_t>(res.signature), FoldEntry(0, 5, 1, 1, Lockdown));
    EXPECT_EQ(res.status.scheduleId, 5);  // 2140 beats the slotless 1110
}

// A null provider behaves like empty lists: nothing found, and -1 for either kind of boundary.
TEST_F(ResolverTest, NoProviderFindsNothing) {
    ds::ScheduleWindowResolver none(kDoor, nullptr);
    EXPECT_FALSE(none.ResolveAt(Local(2024, 1, 1)).slotFound);
    EXPECT_EQ(none.FindNextBoundary(0), -1);
    EXPECT_EQ(none.FindNextFiniteDateBoundary(0), -1);
    EXPECT_FALSE(none.ResolveHoldOpenWindow(Local(2024, 1, 1), true).found);
}

// The slots leave no second uncovered, so the search finds no end. windowEnd is then 0 and no time
// at all, which is why endUnbounded has to be read first.
TEST_F(ResolverTest, EveryDayWindowIsUnbounded) {
    p.AddDaily(1, kDoor, HoldOpen, 0, 0, "00:00:00", "23:59:59");
    ds::ScheduleWindowResult w = r.ResolveHoldOpenWindow(Local(2024, 1, 1, 12), false);
    EXPECT_TRUE(w.found);
    EXPECT_TRUE(w.endUnbounded);
    EXPECT_EQ(w.windowEnd, 0);
}

TEST_F(ResolverTest, WindowChainsAcrossDaysAndStopsAtADateRange) {
    p.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "23:59:59");
    // Starts one second after the inclusive end of the Monday slot. With nothing uncovered between
    // them the two join into one window from Monday 08:00 to Tuesday 12:00.
    p.AddWeekly(2, kDoor, HoldOpen, 0, kTue, 0, "00:00:00", "12:00:00");
    ds::ScheduleWindowResult w = r.ResolveHoldOpenWindow(Local(2024, 1, 1, 10), false);
    EXPECT_TRUE(w.found);
    EXPECT_FALSE(w.endUnbounded);
    EXPECT_EQ(w.windowStart, Local(2024, 1, 1, 8));
    EXPECT_EQ(w.windowEnd, Local(2024, 1, 2, 12));

    // Only a date range far ahead ends an every-day hold-open: the horizon jump finds it.
    p.Clear();
    p.AddDaily(1, kDoor, HoldOpen, 0, 0, "00:00:00", "23:59:59");
    // 20 January 2024 is a Saturday, weekday 6. The date entry governs that whole day, so the
    // hold-open stops at midnight and not at 08:00, when the slot begins.
    p.AddDate(9, kDoor, 0, 0, {{"2024-01-20", "2024-01-20"}}, {{Normal, 6, 0, "08:00:00", "09:00:00"}});
    w = r.ResolveHoldOpenWindow(Local(2024, 1, 1, 10), false);
    EXPECT_TRUE(w.found);
    EXPECT_FALSE(w.endUnbounded);
    // The end is the last second still held open, hence one less than midnight.
    EXPECT_EQ(w.windowEnd, Local(2024, 1, 20) - 1);
}

TEST_F(ResolverTest, FirstCredentialWindows) {
    p.AddWeekly(1, kDoor, FirstCredential, 0, kMon, 0, "08:00:00", "12:00:00");
    // The three slots touch, each starting a second after the one before it ends, so only their
    // modes can end a window.
    p.AddWeekly(2, kDoor, HoldOpen, 0, kMon, 0, "12:00:01", "14:00:00");
    p.AddWeekly(3, kDoor, FirstCredential, 0, kMon, 0, "14:00:01", "16:00:00");
    long t = Local(2024, 1, 1, 9);
    // With false, first-credential slots do not count as hold-open, so there is no window at 09:00
    // even though entry 1 covers it.
    EXPECT_FALSE(r.ResolveHoldOpenWindow(t, false).found);
    ds::ScheduleWindowResult w = r.ResolveFirstCredentialWindow(t);
    EXPECT_TRUE(w.found);
    EXPECT_TRUE(w.firstCredential);
    EXPECT_EQ(w.windowEnd, Local(2024, 1, 1, 12));
    // A hold-open after it continues the window but stops chaining first-credential entries.
    w = r.ResolveHoldOpenWindow(t, true);
    EXPECT_EQ(w.windowEnd, Local(2024, 1, 1, 14));
}

TEST_F(ResolverTest, DaylightSavingDays) {
    // Central European time, with summer time from the last Sunday of March to the last Sunday of
    // October.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // 2024-03-31 (Sunday): 02:00 jumps to 03:00.
    p.AddWeekly(1, kDoor, HoldOpen, 0, 0, 0, "02:30:00", "04:00:00");
    p.AddWeekly(2, kDoor, Lockdown, 0, 0, 0, "01:00:00", "03:30:00");
    ds::ResolvedSchedule res = r.ResolveAt(Local(2024, 3, 31, 3, 15));
    EXPECT_EQ(res.status.scheduleId, 2);  // the 02:30 start does not exist that day
    EXPECT_EQ(res.windowStart, Local(2024, 3, 31, 1));
    // From 01:00 to 03:30 only an hour and a half passes, because the hour from 02:00 is left out.
    // A week earlier the same slot lasts two and a half hours.
    EXPECT_EQ(res.windowEnd - res.windowStart, 3600 + 30 * 60);
    // The week before, both exist and the lockdown wins.
    res = r.ResolveAt(Local(2024, 3, 24, 3, 15));
    EXPECT_EQ(res.status.scheduleId, 2);
    EXPECT_EQ(res.windowEnd - res.windowStart, 2 * 3600 + 30 * 60);
    // The lockdown ended at 03:30, so at 03:45 the hold-open up to 04:00 shows through.
    EXPECT_EQ(r.ResolveAt(Local(2024, 3, 24, 3, 45)).status.scheduleId, 1);

    // 2024-10-27: 03:00 falls back to 02:00; an overnight slot spans 25 hours of clock.
    p.Clear();
    p.AddWeekly(3, kDoor, HoldOpen, 0, 6, 0, "22:00:00", "06:00:00");
    res = r.ResolveAt(Local(2024, 10, 27, 5));
    EXPECT_EQ(res.windowStart, Local(2024, 10, 26, 22));
    EXPECT_EQ(res.windowEnd, Local(2024, 10, 27, 6));
    // 22:00 to 06:00 is eight hours on the clock but nine in elapsed time, since the hour from
    // 02:00 passes twice.
    EXPECT_EQ(res.windowEnd - res.windowStart, 9 * 3600);
}

// Random lists in zones with daylight saving: the next boundary lies after t,
// the result does not change before it, and windows end. The Chile-like and
// Cuba-like zones repeat the hour just before or after midnight.
TEST_F(ResolverTest, BoundaryProperty) {
    // month and firstDay begin two weeks of probes that take in a clock change: 20 March plus 14
    // days includes 31 March.
    struct Zone {
        const char* tz;
        int month, firstDay;
    } zones[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 3, 20},
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 4, 1},
        {"CST5CDT,M3.2.0/0,M11.1.0/1", 10, 28},
    };
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        UseZone(z.tz);
        // The seed is constant and set anew for each zone, so a failing round comes back on the
        // next run.
        std::mt19937 rng(12345);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        // Coarse values, such as 08:45:59, make slots touch and overlap often. Nothing orders
        // start and end, so some slots run past midnight.
        auto timeText = [&]() {
            char buf[16];
            snprintf(buf, sizeof buf, "%02d:%02d:%02d", pick(0, 23), pick(0, 3) * 15, pick(0, 1) * 59);
            return std::string(buf);
        };
        // Day 20 stands for firstDay, so 18 is two days before it. Local has to accept days
        // outside the month: in the last zone, day 31 asks for 28 + 31 - 20 = 39 October, meaning
        // 8 November.
        auto dateText = [&](int day) {
            char buf[16];
            time_t d = static_cast<time_t>(Local(2024, z.month, z.firstDay + day - 20));
            struct tm tm;
            localtime_r(&d, &tm);
            strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
            return std::string(buf);
        };
        const long base = Local(2024, z.month, z.firstDay);
        for (int round = 0; round < 40; ++round) {
            p.Clear();
            for (int i = pick(1, 6); i > 0; --i)
                p.AddWeekly(pick(1, 9), kDoor, pick(0, 3), pick(0, 1), pick(0, 6), pick(0, 1), timeText(),
                            timeText());
            for (int i = pick(0, 2); i > 0; --i) {
                // b is drawn from a upwards, so no range is reversed; the table above covers
                // those.
                int a = pick(18, 30), b = pick(a, 31);
                p.AddDate(pick(10, 19), kDoor, pick(0, 2), pick(0, 1), {{dateText(a), dateText(b)}},
                          {{pick(0, 3), pick(0, 6), pick(0, 1), timeText(), timeText()}});
            }
            if (pick(0, 2) == 0) {
                int a = pick(18, 31);
                p.AddHoliday(dateText(a), dateText(a));
            }
            for (int probe = 0; probe < 8; ++probe) {
                long t = base + pick(0, 14 * 86400);
                long b = r.FindNextBoundary(t);
                // The boundary must lie strictly after t. One equal to t would keep a caller that
                // steps from boundary to boundary on the same second.
                ASSERT_TRUE(b == -1 || b > t);
                ds::ResolvedSchedule at = r.ResolveAt(t);
                // The last second at which the answer must still be the same: one before the
                // boundary, or a day ahead when there is none.
                long last = b == -1 ? t + 86400 : b - 1;
                // Samples both ends and two points between. Asking at t again also shows that a
                // repeated question gets the same answer.
                for (long s : {t, last, t + (last - t) / 2, t + (last - t) / 3}) {
                    ds::ResolvedSchedule other = r.ResolveAt(s);
                    ASSERT_EQ(other.status.mode, at.status.mode) << t << " " << s;
                    ASSERT_EQ(other.status.scheduleId, at.status.scheduleId);
                    ASSERT_EQ(other.status.scheduleSource, at.status.scheduleSource);
                    ASSERT_EQ(other.status.isHoliday, at.status.isHoliday);
                    ASSERT_EQ(other.slotFound, at.slotFound);
                    ASSERT_EQ(other.signature, at.signature);
                    ASSERT_EQ(other.windowStart, at.windowStart);
                    ASSERT_EQ(other.windowEnd, at.windowEnd);
                }
                ds::ScheduleWindowResult w = r.ResolveHoldOpenWindow(t, true);
                // windowEnd is a time only when the window is bounded. The window contains t, so
                // its inclusive end cannot lie before it.
                if (w.found && !w.endUnbounded) {
                    ASSERT_GE(w.windowEnd, t);
                }
            }
        }
    }
}

// Texts edited in place, at the same addresses and places in the lists, show
// in the very next question, whichever door was asked about in between.
TEST_F(ResolverTest, TextsEditedInPlaceShowInTheNextQuestion) {
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    p.AddWeekly(1, kDoor, HoldOpen, 0, kMon, 0, "08:00:00", "12:00:00");
    p.AddWeekly(2, 2, HoldOpen, 0, kMon, 0, "08:00:00", "12:00:00");
    p.AddDate(3, kDoor, 1, 0, {{"2024-02-05", "2024-02-05"}}, {{Lockdown, 0, 0, "09:00:00", "10:00:00"}});
    p.AddHoliday("2024-01-08", "2024-01-08");
    // Shares the provider with r but asks for another door, so anything remembered for the
    // provider as a whole is overwritten between two questions of r.
    ds::ScheduleWindowResolver other(2, &p);
    const long monday = Local(2024, 1, 1, 11), inRange = Local(2024, 1, 2, 9, 30);
    auto ask = [&] {
        other.ResolveAt(monday);  // the other door's question comes between
        return r.ResolveAt(monday);
    };
    ds::ResolvedSchedule at = ask();
    EXPECT_TRUE(at.slotFound);
    EXPECT_EQ(at.windowEnd, Local(2024, 1, 1, 12));
    EXPECT_FALSE(at.status.isHoliday);
    EXPECT_FALSE(r.ResolveAt(inRange).dateScheduleMatched);

    // Points into the storage of the provider. The edits below keep address and number of entries,
    // and nothing tells the resolver about them.
    WeeklyScheduleEntry* weekly = p.GetWeeklySchedules(kDoor);
    strcpy(weekly->endTime, "10:00:00");
    // The slot now ends at 10:00, before the 11:00 asked about. Moving the end to 11:30 brings it
    // back.
    EXPECT_FALSE(ask().slotFound);
    strcpy(weekly->endTime, "11:30:00");
    EXPECT_EQ(ask().windowEnd, Local(2024, 1, 1, 11, 30));

    // Only the start moves. The end stays at 8 January, so the range now takes in the 1st.
    strcpy(p.GetHolidays()->startDate, "2024-01-01");
    EXPECT_TRUE(ask().status.isHoliday);

    ScheduleDateRange* range = p.GetDateSchedules(kDoor)->dateRanges;
    strcpy(range->startDate, "2024-01-02");
    strcpy(range->endDate, "2024-01-02");
    other.ResolveAt(inRange);
    ds::ResolvedSchedule date = r.ResolveAt(inRange);
    EXPECT_TRUE(date.dateScheduleMatched);
    EXPECT_EQ(date.status.mode, Lockdown);
    // The range's bounds move with the zone.
    EXPECT_EQ(r.FindNextFiniteDateBoundary(Local(2024, 1, 1)), Local(2024, 1, 2));
    UseZone("UTC0");
    // The same expression as before the change of zone, but Local now converts in UTC, where 2
    // January begins an hour later than in CET. A bound kept from the old zone would differ by
    // 3600 seconds.
    EXPECT_EQ(r.FindNextFiniteDateBoundary(Local(2024, 1, 1)), Local(2024, 1, 2));
}

// A slot in an hour that the clocks pass twice starts at the first pass, no
// matter which times were converted before.
TEST_F(ResolverTest, RepeatedHourResolvesToItsFirstPass) {
    // In the first row 23:15 comes at 1712456100 under -03 and again 3600 seconds later under -04;
    // the earlier one is expected.
    struct Case {
        const char* tz;
        int weekday;
        const char *start, *end;
        long firstPass;  // Unix time of the slot's start on its first pass
    } cases[] = {
        // 2024-04-06 24:00 -03 falls back to 23:00 -04.
        {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 6, "23:15:00", "23:45:00", 1712456100},
        // 2024-11-03 01:00 CDT falls back to 00:00 CST: midnight itself repeats.
        {"CST5CDT,M3.2.0/0,M11.1.0/1", 0, "00:15:00", "00:45:00", 1730607300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        UseZone(c.tz);
        p.Clear();
        p.AddWeekly(1, kDoor, HoldOpen, 0, c.weekday, 0, c.start, c.end);
        // Twenty days before the change is summer time and twenty days after is standard time, so
        // the C library is left on either side in turn. The answer must not depend on which.
        for (time_t prime : {c.firstPass - 20 * 86400, c.firstPass + 20 * 86400}) {
            struct tm tm;
            localtime_r(&prime, &tm);
            tm.tm_isdst = -1;
            mktime(&tm);  // leaves the C library's guess of the offset on one side of the change
            ds::ResolvedSchedule res = r.ResolveAt(c.firstPass + 300);
            EXPECT_TRUE(res.slotFound);
            EXPECT_EQ(res.windowStart, c.firstPass);
            // Half an hour after the start: the end is also taken from the first pass. From the
            // second pass it would be 5400 seconds after the start.
            EXPECT_EQ(res.windowEnd, c.firstPass + 1800);
            EXPECT_EQ(r.FindNextBoundary(c.firstPass - 600), c.firstPass);
        }
    }
}

}  // namespace

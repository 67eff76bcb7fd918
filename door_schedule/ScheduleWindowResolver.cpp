#include "door_schedule/ScheduleWindowResolver.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace ds {
namespace {

// Days examined around a second: its date - 1 .. its date + 8, plus one more
// day so that an overnight slot on the last of them has its end day.
constexpr int kDays = 11;
constexpr int kBoundaryDays = 10;
constexpr int kToday = 1;
constexpr int kResolveDays = 3;  // day before, t's date, and the day after for overnight ends
constexpr int kHostText = 16;

struct Day {
    bool valid;
    bool clean;  // local offset constant from this midnight to the next
    long midnight;
    long gmtoff;
    int year, month, mday, wday;
};

int ModeBonus(int mode) {
    switch (mode) {
        case Normal:
            return 10;
        case HoldOpen:
            return 30;
        case FirstCredential:
            return 20;
        case Lockdown:
            return 40;
        default:
            return 0;
    }
}

uint32_t Fold(uint32_t h, uint32_t v) {
    return h * 131u + v;
}

// Host texts are char[16] that may fill all 16 bytes without a terminator.
size_t HostLen(const char* s) {
    size_t n = 0;
    while (n < kHostText && s[n] != '\0') ++n;
    return n;
}

bool SameLocal(const struct tm& b, int year, int month, int mday, int hour, int min, int sec) {
    return b.tm_year + 1900 == year && b.tm_mon + 1 == month && b.tm_mday == mday && b.tm_hour == hour &&
           b.tm_min == min && b.tm_sec == sec;
}

bool SameLocal(const struct tm& a, const struct tm& b) {
    return SameLocal(a, b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min, b.tm_sec);
}

// A local time that the clocks pass twice when they fall back: mktime picks
// either instant depending on its earlier calls, so take the earlier one and
// every call agrees (and a day without an offset change stays midnight + secs).
void PreferEarlierInstant(time_t* r, struct tm* back) {
    const int64_t dayBefore = static_cast<int64_t>(*r) - 86400;
    if (dayBefore < std::numeric_limits<time_t>::min()) return;
    time_t before = static_cast<time_t>(dayBefore);
    struct tm b;
    if (!localtime_r(&before, &b) || b.tm_gmtoff <= back->tm_gmtoff || b.tm_gmtoff - back->tm_gmtoff >= 86400)
        return;
    time_t alt = static_cast<time_t>(*r - (b.tm_gmtoff - back->tm_gmtoff));
    struct tm a;
    if (!localtime_r(&alt, &a) || !SameLocal(a, *back)) return;
    *r = alt;
    *back = a;
}

bool MakeLocal(int year, int month, int mday, int hour, int min, int sec, long* out, struct tm* back) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    time_t r = mktime(&tm);
    if (r == static_cast<time_t>(-1)) return false;
    if (!localtime_r(&r, back)) return false;
    PreferEarlierInstant(&r, back);
    *out = static_cast<long>(r);
    return true;
}

// The host's lists for one door as one question reads them: fetched once,
// with every text that can be read turned into numbers, and the entries and
// ranges that cannot be read left out, as the questions skip them.
struct ListSnapshot {
    struct Weekly {
        const WeeklyScheduleEntry* entry;
        int start, end;
    };
    struct Range {
        long start, end;  // [start, end)
    };
    struct Slot {
        const ScheduleTimeSlot* slot;
        int start, end;
    };
    struct Date {
        const DateScheduleEntry* entry;
        size_t firstRange, endRange, firstSlot, endSlot;
    };
    std::vector<Weekly> weekly;
    // weekly's places grouped by weekday: those of weekday d are
    // byWeekday[weekdayStart[d]] .. byWeekday[weekdayStart[d + 1] - 1].
    std::vector<size_t> byWeekday;
    size_t weekdayStart[8];
    std::vector<Date> dates;
    std::vector<Range> ranges;
    std::vector<Slot> slots;
    std::vector<Range> holidays;

    // What each pair of texts read as, by its place in its list, kept from
    // the thread's previous question: a list whose texts are the same (the
    // same door asked twice, or doors that share a schedule) is not parsed
    // again. Range bounds depend on the zone: a change of TZ empties these.
    struct Parsed {
        char text[2 * kHostText];
        bool ok;
        long first, second;
    };
    std::vector<Parsed> weeklyTexts, slotTexts, rangeTexts, holidayTexts;
    void Forget() {
        weeklyTexts.clear();
        slotTexts.clear();
        rangeTexts.clear();
        holidayTexts.clear();
    }
};

// What ResolveAt works out from a second's date alone, in the order it works
// it out, so that a walk over many seconds of one date only compares.
struct ResolvePlanScratch {
    struct SlotOccurrence {
        const ScheduleTimeSlot* slot;
        long start, end;
    };
    struct DatePlan {
        const DateScheduleEntry* entry;
        unsigned mask;
        size_t first, count;
    };
    struct WeeklyPlan {
        const WeeklyScheduleEntry* entry;
        bool has[kToday + 1];
        long start[kToday + 1], end[kToday + 1];
    };
    std::vector<SlotOccurrence> occurrences;
    std::vector<DatePlan> dates;
    std::vector<WeeklyPlan> weekly;
    bool holiday = false;
};

// Local midnight of a date (mday may run past the month) and the local time
// that it reads as, which is not 00:00:00 where the clocks jump at midnight.
struct LocalMidnight {
    bool ok;
    long at;
    long gmtoff;
    int year, month, mday, wday;
    int hms;  // seconds since 00:00:00 of the local time read back
};

LocalMidnight ConvertMidnight(int year, int month, int mday) {
    LocalMidnight m{};
    struct tm back;
    m.ok = MakeLocal(year, month, mday, 0, 0, 0, &m.at, &back);
    if (!m.ok) return m;
    m.gmtoff = back.tm_gmtoff;
    m.year = back.tm_year + 1900;
    m.month = back.tm_mon + 1;
    m.mday = back.tm_mday;
    m.wday = back.tm_wday;
    m.hms = back.tm_hour * 3600 + back.tm_min * 60 + back.tm_sec;
    return m;
}

// Local midnights of whole days, the bulk of the resolver's calendar work,
// kept per thread for the zone named by TZ: a change of TZ empties it. The
// result for a day is what MakeLocal gives, so nothing but speed depends on it.
class MidnightCache {
public:
    // Null only when memory ran out: then every day is converted afresh.
    static MidnightCache* Get() {
        static thread_local std::unique_ptr<MidnightCache> cache(new (std::nothrow) MidnightCache());
        return cache.get();
    }

    // Called at each entry of the resolver: TZ may have changed between calls.
    void CheckZone() {
        const char* tz = getenv("TZ");
        const bool set = tz != nullptr;
        const size_t n = set ? strnlen(tz, sizeof zone_) : 0;
        usable_ = n < sizeof zone_;
        if (set == zoneSet_ && usable_ && memcmp(zone_, tz ? tz : "", n) == 0 && zone_[n] == '\0') return;
        memset(entries_, 0, sizeof entries_);
        memset(points_, 0, sizeof points_);
        snapshot_.Forget();
        memset(zone_, 0, sizeof zone_);
        if (usable_ && n) memcpy(zone_, tz, n);
        zoneSet_ = set;
    }

    LocalMidnight Midnight(int year, int month, int mday) {
        if (!usable_ || year < 1900 || year > 9999 || month < 1 || month > 12 || mday < -400 || mday > 400)
            return ConvertMidnight(year, month, mday);
        const int64_t day = DaysFromCivil(year, month) + mday - 1;
        Entry& e = entries_[static_cast<uint64_t>(day) % kEntries];
        if (!e.used || e.day != day) {
            e.used = true;
            e.day = day;
            e.midnight = ConvertMidnight(year, month, mday);
        }
        return e.midnight;
    }

    // A local time of day on a date (the date as given, not normalised).
    bool Point(int year, int month, int mday, int secs, long* out,
               bool (*compute)(int, int, int, int, long*)) {
        if (!usable_ || year < 1900 || year > 9999 || month < 1 || month > 12 || mday < 1 || mday > 31 ||
            secs < 0 || secs >= 86400)
            return compute(year, month, mday, secs, out);
        const uint64_t key = ((static_cast<uint64_t>(year) * 13 + static_cast<uint64_t>(month)) * 32 +
                              static_cast<uint64_t>(mday)) * 86400u + static_cast<uint64_t>(secs);
        PointEntry& e = points_[(key ^ (key >> 11) ^ (key >> 23)) % kPoints];
        if (!e.used || e.key != key) {
            e.used = true;
            e.key = key;
            e.ok = compute(year, month, mday, secs, &e.out);
        }
        *out = e.out;
        return e.ok;
    }

    // Kept between walks so that its room is allocated once per thread.
    std::vector<long>* WalkScratch() { return &walk_; }
    std::vector<long>* RangeScratch() { return &walkRanges_; }
    ResolvePlanScratch* PlanScratch() { return &plan_; }
    // For a single ResolveAt, which never runs inside a walk's use of the other.
    ResolvePlanScratch* SinglePlanScratch() { return &single_; }
    ListSnapshot* Snapshot() { return &snapshot_; }

private:
    static constexpr size_t kPoints = 512;
    struct PointEntry {
        uint64_t key;
        long out;
        bool used, ok;
    };
    // Direct-mapped by day: a few years of days without a collision.
    static constexpr size_t kEntries = 1024;
    struct Entry {
        int64_t day;
        LocalMidnight midnight;
        bool used;
    };

    // Days from 1970-01-01 to the first of the month, proleptic Gregorian.
    static int64_t DaysFromCivil(int year, int month) {
        const int64_t y = year - (month <= 2);
        const int64_t era = (y >= 0 ? y : y - 399) / 400;
        const int64_t yoe = y - era * 400;
        const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
        const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + doe - 719468;
    }

    Entry entries_[kEntries] = {};
    PointEntry points_[kPoints] = {};
    std::vector<long> walk_;
    std::vector<long> walkRanges_;
    ResolvePlanScratch plan_;
    ResolvePlanScratch single_;
    ListSnapshot snapshot_;
    char zone_[128] = {};
    bool zoneSet_ = false;
    bool usable_ = false;
};

LocalMidnight MakeLocalMidnight(int year, int month, int mday) {
    MidnightCache* cache = MidnightCache::Get();
    return cache ? cache->Midnight(year, month, mday) : ConvertMidnight(year, month, mday);
}

void CheckZone() {
    if (MidnightCache* cache = MidnightCache::Get()) cache->CheckZone();
}

// The local date of t, refused for the last years an int can count, where the
// year arithmetic (tm_year + 1900, a day or a week further) would overflow.
bool LocalDate(long t, struct tm* lt) {
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, lt) && lt->tm_year < INT_MAX - 1900 - 1;
}

// Local midnight of t's date shifted by `days` days.
bool MidnightPlus(long t, int days, long* out) {
    struct tm lt;
    if (!LocalDate(t, &lt)) return false;
    const LocalMidnight m = MakeLocalMidnight(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday + days);
    *out = m.at;
    return m.ok;
}

void BuildDays(long t, Day* days, int count) {
    memset(days, 0, sizeof(Day) * count);
    struct tm lt;
    if (!LocalDate(t, &lt)) return;
    for (int i = 0; i < count; ++i) {
        Day& d = days[i];
        const LocalMidnight m = MakeLocalMidnight(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday + i - 1);
        d.valid = m.ok;
        if (!d.valid) continue;
        d.midnight = m.at;
        d.year = m.year;
        d.month = m.month;
        d.mday = m.mday;
        d.wday = m.wday;
        d.gmtoff = m.gmtoff;
        // A midnight that does not exist (offset change at 00:00) never takes the short cut.
        d.clean = m.hms == 0;
    }
    for (int i = 0; i < count; ++i) {
        Day& d = days[i];
        d.clean = d.clean && i + 1 < count && days[i + 1].valid && days[i + 1].clean &&
                  days[i + 1].midnight - d.midnight == 86400 && days[i + 1].gmtoff == d.gmtoff;
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int TwoDigits(const char* p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

bool ParseTimeOfDay(const char* text, int* out) {
    // "HH:MM:SS", as hosts write it, reads the same without sscanf.
    if (text[2] == ':' && text[5] == ':' && IsDigit(text[0]) && IsDigit(text[1]) && IsDigit(text[3]) &&
        IsDigit(text[4]) && IsDigit(text[6]) && IsDigit(text[7]) && text[8] == '\0') {
        const int h = TwoDigits(text), m = TwoDigits(text + 3), sec = TwoDigits(text + 6);
        if (h > 23 || m > 59 || sec > 59) return false;
        *out = h * 3600 + m * 60 + sec;
        return true;
    }
    char buf[kHostText + 1];
    const size_t n = HostLen(text);
    memcpy(buf, text, n);
    buf[n] = '\0';
    int h, m, s, used = -1;
    if (sscanf(buf, "%d:%d:%d%n", &h, &m, &s, &used) != 3 || used != static_cast<int>(n)) return false;
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) return false;
    *out = h * 3600 + m * 60 + s;
    return true;
}

// "YYYY-MM-DD" as hosts write it; the date in *ymd for the day after.
bool ParseDateStart(const char* text, long* out, int* ymd = nullptr) {
    const size_t n = HostLen(text);
    if (n == 10 && text[4] == '-' && text[7] == '-' && IsDigit(text[0]) && IsDigit(text[1]) && IsDigit(text[2]) &&
        IsDigit(text[3]) && IsDigit(text[5]) && IsDigit(text[6]) && IsDigit(text[8]) && IsDigit(text[9])) {
        const int y = TwoDigits(text) * 100 + TwoDigits(text + 2), mo = TwoDigits(text + 5), d = TwoDigits(text + 8);
        if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
        const LocalMidnight m = MakeLocalMidnight(y, mo, d);
        if (!m.ok || m.year != y || m.month != mo || m.mday != d || m.hms != 0) return false;
        *out = m.at;
        if (ymd) {
            ymd[0] = y;
            ymd[1] = mo;
            ymd[2] = d;
        }
        return true;
    }
    char buf[32];
    int len = snprintf(buf, sizeof buf, "%.*s 00:00:00", static_cast<int>(HostLen(text)), text);
    if (len < 1 || len > 31) return false;
    int y, mo, d, h, mi, s, used = -1;
    if (sscanf(buf, "%d-%d-%d %d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != len) return false;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
        s > 59)
        return false;
    struct tm back;
    long r;
    if (!MakeLocal(y, mo, d, h, mi, s, &r, &back) || !SameLocal(back, y, mo, d, h, mi, s)) return false;
    *out = r;
    if (ymd) ymd[0] = 0;
    return true;
}

// [start, end) of a date range: end is the midnight after the last day.
bool RangeBounds(const char* startDate, const char* endDate, long* start, long* end) {
    long s, last;
    int ymd[3];
    if (!ParseDateStart(startDate, &s) || !ParseDateStart(endDate, &last, ymd) || last < s) return false;
    // `last` is the local midnight of the end text's date: the day after it
    // needs no conversion back to a date.
    if (ymd[0] != 0) {
        const LocalMidnight m = MakeLocalMidnight(ymd[0], ymd[1], ymd[2] + 1);
        if (!m.ok) return false;
        *end = m.at;
    } else if (!MidnightPlus(last, 1, end)) {
        return false;
    }
    *start = s;
    return true;
}

// Bit i set: day i lies in one of the entry's valid date ranges.
unsigned RangeDayMask(const ListSnapshot& lists, const ListSnapshot::Date& e, const Day* days, int count) {
    unsigned mask = 0;
    for (size_t k = e.firstRange; k < e.endRange; ++k) {
        const ListSnapshot::Range& r = lists.ranges[k];
        for (int i = 0; i < count; ++i)
            if (days[i].valid && r.start <= days[i].midnight && days[i].midnight < r.end) mask |= 1u << i;
    }
    return mask;
}

bool ComputeOccurrencePoint(int year, int month, int mday, int secs, long* out) {
    int h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
    struct tm back;
    return MakeLocal(year, month, mday, h, m, s, out, &back) && SameLocal(back, year, month, mday, h, m, s);
}

// Only days whose offset changes need these; they come back on every walk.
bool BuildOccurrencePoint(int year, int month, int mday, int secs, long* out) {
    MidnightCache* cache = MidnightCache::Get();
    if (!cache) return ComputeOccurrencePoint(year, month, mday, secs, out);
    return cache->Point(year, month, mday, secs, out, ComputeOccurrencePoint);
}

// The occurrence of a slot [startSecs, endSecs] on day i, whose weekday must be w.
// An end before the start lies on the next day; equal times give one second.
bool Occurrence(const Day* days, int count, int i, int w, int startSecs, int endSecs, long* s, long* e) {
    const Day& d = days[i];
    if (!d.valid || d.wday != w) return false;
    bool overnight = endSecs < startSecs;
    if (d.clean && (!overnight || (i + 1 < count && days[i + 1].clean))) {
        *s = d.midnight + startSecs;
        *e = (overnight ? days[i + 1].midnight : d.midnight) + endSecs;
        return true;
    }
    if (!BuildOccurrencePoint(d.year, d.month, d.mday, startSecs, s)) return false;
    int ey = d.year, em = d.month, ed = d.mday;
    if (overnight) {
        const LocalMidnight next = MakeLocalMidnight(d.year, d.month, d.mday + 1);
        if (!next.ok) return false;
        ey = next.year;
        em = next.month;
        ed = next.mday;
    }
    return BuildOccurrencePoint(ey, em, ed, endSecs, e);
}

bool SlotTimes(const char* start, const char* end, int* s, int* e) {
    return ParseTimeOfDay(start, s) && ParseTimeOfDay(end, e);
}

void CopySlotText(char (&dst)[32], const char* src) {
    size_t n = HostLen(src);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

int WantedWeekday(int dayMatchType, const Day& day, int slotWeekday) {
    return dayMatchType == 1 ? day.wday : slotWeekday;
}

class BoundaryKeeper {
public:
    explicit BoundaryKeeper(long t) : t_(t) {}
    void Keep(long c) {
        if (c != -1 && c > t_ && (best_ == -1 || c < best_)) best_ = c;
    }
    void KeepAfterEnd(long end) {
        if (end < LONG_MAX) Keep(end + 1);
    }
    long Best() const { return best_; }

private:
    long t_;
    long best_ = -1;
};

// The slot candidates of a walk that asks for the next boundary again and
// again on the same days: sorted once, each question is a search.
class BoundaryCollector {
public:
    explicit BoundaryCollector(std::vector<long>* out) : out_(out) {}
    void Keep(long c) {
        if (c != -1) out_->push_back(c);
    }
    void KeepAfterEnd(long end) {
        if (end < LONG_MAX) Keep(end + 1);
    }

private:
    std::vector<long>* out_;
};

// Start and end of each of the ranges [first, end).
template <typename Sink>
void KeepRangeBounds(const std::vector<ListSnapshot::Range>& ranges, size_t first, size_t end, Sink& keep) {
    for (size_t k = first; k < end; ++k) {
        keep.Keep(ranges[k].start);
        keep.Keep(ranges[k].end);
    }
}

// Every date range of the door's date entries and every holiday.
template <typename Sink>
void KeepAllRangeBounds(const ListSnapshot& lists, Sink& keep) {
    KeepRangeBounds(lists.ranges, 0, lists.ranges.size(), keep);
    KeepRangeBounds(lists.holidays, 0, lists.holidays.size(), keep);
}

// A host list that cannot be fetched counts as empty: no exception of the
// host's may escape through the resolver.
const WeeklyScheduleEntry* WeeklyList(IScheduleProvider* p, int doorId) {
    try {
        return p->GetWeeklySchedules(doorId);
    } catch (...) {
        return nullptr;
    }
}

const DateScheduleEntry* DateList(IScheduleProvider* p, int doorId) {
    try {
        return p->GetDateSchedules(doorId);
    } catch (...) {
        return nullptr;
    }
}

const HolidayDateRange* HolidayList(IScheduleProvider* p) {
    try {
        return p->GetHolidays();
    } catch (...) {
        return nullptr;
    }
}

// The pair of texts at place k of a list, parsed or as parsed before.
template <typename Parse>
bool ParseKept(std::vector<ListSnapshot::Parsed>* kept, size_t k, const char* a, const char* b, long* first,
               long* second, Parse parse) {
    if (k < kept->size()) {
        ListSnapshot::Parsed& p = (*kept)[k];
        if (memcmp(p.text, a, kHostText) == 0 && memcmp(p.text + kHostText, b, kHostText) == 0) {
            *first = p.first;
            *second = p.second;
            return p.ok;
        }
    } else {
        kept->resize(k + 1);
    }
    ListSnapshot::Parsed& p = (*kept)[k];
    memcpy(p.text, a, kHostText);
    memcpy(p.text + kHostText, b, kHostText);
    p.ok = parse(a, b, &p.first, &p.second);
    *first = p.first;
    *second = p.second;
    return p.ok;
}

bool ParseSlotTimes(const char* start, const char* end, long* s, long* e) {
    int st, en;
    if (!SlotTimes(start, end, &st, &en)) return false;
    *s = st;
    *e = en;
    return true;
}

bool KeptSlotTimes(std::vector<ListSnapshot::Parsed>* kept, size_t k, const char* start, const char* end, int* s,
                   int* e) {
    long st, en;
    if (!ParseKept(kept, k, start, end, &st, &en, ParseSlotTimes)) return false;
    *s = static_cast<int>(st);
    *e = static_cast<int>(en);
    return true;
}

template <typename RangeNode>
void ParseRanges(const RangeNode* list, std::vector<ListSnapshot::Parsed>* kept, size_t* k,
                 std::vector<ListSnapshot::Range>* out) {
    for (const RangeNode* r = list; r; r = r->next) {
        long s, e;
        if (ParseKept(kept, (*k)++, r->startDate, r->endDate, &s, &e, RangeBounds)) out->push_back({s, e});
    }
}

// All three lists are fetched before the snapshot is touched, so a host that
// asks about another door from inside a fetch finds the scratch free.
void TakeSnapshot(int doorId, IScheduleProvider* provider, ListSnapshot* snapshot) {
    const WeeklyScheduleEntry* weekly = WeeklyList(provider, doorId);
    const DateScheduleEntry* dates = DateList(provider, doorId);
    const HolidayDateRange* holidays = HolidayList(provider);
    ListSnapshot& s = *snapshot;
    s.weekly.clear();
    s.dates.clear();
    s.ranges.clear();
    s.slots.clear();
    s.holidays.clear();
    size_t k = 0;
    for (const WeeklyScheduleEntry* w = weekly; w; w = w->next) {
        if (w->doorId != doorId || w->weekday < 0 || w->weekday > 6) continue;
        int st, en;
        if (KeptSlotTimes(&s.weeklyTexts, k++, w->startTime, w->endTime, &st, &en)) s.weekly.push_back({w, st, en});
    }
    size_t slotAt = 0, rangeAt = 0, holidayAt = 0;
    for (const DateScheduleEntry* d = dates; d; d = d->next) {
        if (d->doorId != doorId) continue;
        ListSnapshot::Date date{d, s.ranges.size(), 0, s.slots.size(), 0};
        ParseRanges(d->dateRanges, &s.rangeTexts, &rangeAt, &s.ranges);
        date.endRange = s.ranges.size();
        for (const ScheduleTimeSlot* slot = d->timeSlots; slot; slot = slot->next) {
            int st, en;
            if (KeptSlotTimes(&s.slotTexts, slotAt++, slot->startTime, slot->endTime, &st, &en))
                s.slots.push_back({slot, st, en});
        }
        date.endSlot = s.slots.size();
        s.dates.push_back(date);
    }
    ParseRanges(holidays, &s.holidayTexts, &holidayAt, &s.holidays);

    size_t count[7] = {};
    for (const ListSnapshot::Weekly& w : s.weekly) ++count[w.entry->weekday];
    s.weekdayStart[0] = 0;
    for (int d = 0; d < 7; ++d) s.weekdayStart[d + 1] = s.weekdayStart[d] + count[d];
    s.byWeekday.resize(s.weekly.size());
    size_t at[7];
    memcpy(at, s.weekdayStart, sizeof at);
    for (size_t k = 0; k < s.weekly.size(); ++k) s.byWeekday[at[s.weekly[k].entry->weekday]++] = k;
}

// The thread's snapshot, or `own` when the thread has no cache.
ListSnapshot* SnapshotOf(int doorId, IScheduleProvider* provider, ListSnapshot* own) {
    MidnightCache* cache = MidnightCache::Get();
    ListSnapshot* s = cache ? cache->Snapshot() : own;
    TakeSnapshot(doorId, provider, s);
    return s;
}

}  // namespace

ScheduleWindowResolver::ScheduleWindowResolver(int doorId, IScheduleProvider* provider)
    : doorId_(doorId), provider_(provider) {}

namespace {

// Every boundary candidate of the days around t's date (built by BuildDays).
// Slot boundaries of the days around t's date (built by BuildDays); the last
// of the `count` days only gives the end of an overnight slot.
template <typename Sink>
void VisitSlotBoundaries(const ListSnapshot& lists, const Day* days, int count, Sink& keep) {
    const int boundaryDays = count - 1;
    for (int i = 0; i < boundaryDays; ++i) {
        if (!days[i].valid) continue;
        const int wday = days[i].wday;
        for (size_t k = lists.weekdayStart[wday]; k < lists.weekdayStart[wday + 1]; ++k) {
            const ListSnapshot::Weekly& w = lists.weekly[lists.byWeekday[k]];
            long s, e;
            if (!Occurrence(days, count, i, wday, w.start, w.end, &s, &e)) continue;
            keep.Keep(s);
            keep.KeepAfterEnd(e);
        }
    }
    for (const ListSnapshot::Date& d : lists.dates) {
        unsigned mask = RangeDayMask(lists, d, days, boundaryDays);
        if (!mask) continue;
        for (size_t k = d.firstSlot; k < d.endSlot; ++k) {
            const ListSnapshot::Slot& slot = lists.slots[k];
            for (int i = 0; i < boundaryDays; ++i) {
                if (!(mask & (1u << i))) continue;
                int w = WantedWeekday(d.entry->dayMatchType, days[i], slot.slot->weekday);
                long s, e;
                if (w < 0 || w > 6 || !Occurrence(days, count, i, w, slot.start, slot.end, &s, &e)) continue;
                keep.Keep(s);
                keep.KeepAfterEnd(e);
            }
        }
    }
}

}  // namespace

long ScheduleWindowResolver::FindNextBoundary(long t) const {
    CheckZone();
    if (!provider_) return -1;
    ListSnapshot own;
    const ListSnapshot& lists = *SnapshotOf(doorId_, provider_, &own);
    Day days[kDays];
    BuildDays(t, days, kDays);
    BoundaryKeeper keep(t);
    VisitSlotBoundaries(lists, days, kDays, keep);
    KeepAllRangeBounds(lists, keep);
    return keep.Best();
}

namespace {

// The date of a second as a key; the same second is often asked twice in a row.
class DateKeys {
public:
    int64_t Of(long t) {
        if (known_ && t == t_) return key_;
        struct tm lt;
        key_ = LocalDate(t, &lt) ? (static_cast<int64_t>(lt.tm_year) * 13 + lt.tm_mon) * 32 + lt.tm_mday : -1;
        t_ = t;
        known_ = true;
        return key_;
    }

private:
    bool known_ = false;
    long t_ = 0;
    int64_t key_ = 0;
};

// FindNextBoundary for a walk through one question: the slot candidates
// depend only on the local date of the second asked about, so they are
// gathered once per date; the date ranges' bounds, the same for every date,
// are sorted once for the whole walk.
class BoundaryWalk {
public:
    BoundaryWalk(const ListSnapshot* lists, std::vector<long>* slots, std::vector<long>* ranges, DateKeys* keys)
        : lists_(lists), slots_(slots), ranges_(ranges), keys_(keys) {}

    long Next(long a) {
        const int64_t key = keys_->Of(a);
        if (!filled_) {
            ranges_->clear();
            BoundaryCollector collect(ranges_);
            KeepAllRangeBounds(*lists_, collect);
            std::sort(ranges_->begin(), ranges_->end());
        }
        if (!filled_ || key != key_) {
            Day days[kDays];
            BuildDays(a, days, kDays);
            slots_->clear();
            BoundaryCollector collect(slots_);
            VisitSlotBoundaries(*lists_, days, kDays, collect);
            std::sort(slots_->begin(), slots_->end());
            filled_ = true;
            key_ = key;
        }
        const long slot = After(*slots_, a), range = After(*ranges_, a);
        return slot == -1 || (range != -1 && range < slot) ? range : slot;
    }

private:
    static long After(const std::vector<long>& sorted, long a) {
        auto next = std::upper_bound(sorted.begin(), sorted.end(), a);
        return next == sorted.end() ? -1 : *next;
    }

    const ListSnapshot* lists_;
    std::vector<long>* slots_;
    std::vector<long>* ranges_;
    DateKeys* keys_;
    bool filled_ = false;
    int64_t key_ = 0;
};


// Everything ResolveAt needs from t's date, read from the host's lists once.
void BuildResolvePlan(const ListSnapshot& lists, long t, ResolvePlanScratch* plan) {
    Day days[kResolveDays];
    BuildDays(t, days, kResolveDays);
    ResolvePlanScratch& p = *plan;
    p.occurrences.clear();
    p.dates.clear();
    p.weekly.clear();
    for (const ListSnapshot::Date& date : lists.dates) {
        const DateScheduleEntry* e = date.entry;
        if (e->dayMatchType != 0 && e->dayMatchType != 1) continue;
        ResolvePlanScratch::DatePlan d{e, RangeDayMask(lists, date, days, 2), p.occurrences.size(), 0};
        for (size_t k = date.firstSlot; k < date.endSlot; ++k) {
            const ListSnapshot::Slot& slot = lists.slots[k];
            for (int i = 0; i <= kToday; ++i) {
                if (!(d.mask & (1u << i))) continue;
                int w = WantedWeekday(e->dayMatchType, days[i], slot.slot->weekday);
                long s, end;
                if (w < 0 || w > 6 || !Occurrence(days, kResolveDays, i, w, slot.start, slot.end, &s, &end))
                    continue;
                p.occurrences.push_back({slot.slot, s, end});
            }
        }
        d.count = p.occurrences.size() - d.first;
        p.dates.push_back(d);
    }
    for (const ListSnapshot::Weekly& w : lists.weekly) {
        // An entry of neither weekday has no occurrence to plan.
        const int wday = w.entry->weekday;
        if (!(days[0].valid && days[0].wday == wday) && !(days[kToday].valid && days[kToday].wday == wday)) continue;
        ResolvePlanScratch::WeeklyPlan plan{};
        plan.entry = w.entry;
        for (int i = 0; i <= kToday; ++i)
            plan.has[i] =
                Occurrence(days, kResolveDays, i, w.entry->weekday, w.start, w.end, &plan.start[i], &plan.end[i]);
        p.weekly.push_back(plan);
    }
    p.holiday = false;
    if (!days[kToday].valid) return;
    for (const ListSnapshot::Range& h : lists.holidays) {
        if (days[kToday].midnight >= h.start && days[kToday].midnight < h.end) {
            p.holiday = true;
            break;
        }
    }
}


// ResolveAt's steps over the planned occurrences.
ResolvedSchedule ResolveWithPlan(int doorId, const ResolvePlanScratch* plan, long t) {
    const ResolvePlanScratch& p = *plan;
    ResolvedSchedule r;
    memset(&r, 0, sizeof r);
    r.status.doorId = doorId;
    uint32_t sig = 0;
    const DateScheduleEntry* bestDate = nullptr;
    const ScheduleTimeSlot* bestSlot = nullptr;
    long bestStart = 0, bestEnd = 0;
    int bestPrio = -1;
    for (const ResolvePlanScratch::DatePlan& d : p.dates) {
        const ResolvePlanScratch::SlotOccurrence* hit = nullptr;
        for (size_t k = d.first; k < d.first + d.count && !hit; ++k) {
            const ResolvePlanScratch::SlotOccurrence& o = p.occurrences[k];
            if (o.start <= t && t <= o.end) hit = &o;
        }
        const DateScheduleEntry* e = d.entry;
        int prio;
        if (hit) {
            prio = (e->origin == 1 ? 2100 : 1100) + ModeBonus(hit->slot->mode);
            sig = Fold(Fold(Fold(Fold(sig, e->scheduleId), 1), e->origin), hit->slot->mode);
        } else if (d.mask & (1u << kToday)) {
            prio = e->origin == 1 ? 2110 : 1110;
        } else {
            continue;
        }
        if (prio > bestPrio) {
            bestPrio = prio;
            bestDate = e;
            bestSlot = hit ? hit->slot : nullptr;
            bestStart = hit ? hit->start : 0;
            bestEnd = hit ? hit->end : 0;
        }
    }
    if (bestDate) {
        r.dateScheduleMatched = true;
        r.status.scheduleId = bestDate->scheduleId;
        r.status.scheduleSource = 1;
        r.status.scheduleOrigin = bestDate->origin;
        if (bestSlot) {
            r.status.mode = bestSlot->mode;
            r.status.scheduleAttribute = bestSlot->attribute;
            CopySlotText(r.status.slotStartText, bestSlot->startTime);
            CopySlotText(r.status.slotEndText, bestSlot->endTime);
            r.slotFound = true;
            r.windowStart = bestStart;
            r.windowEnd = bestEnd;
        }
    } else {
        int best = -1;
        for (const ResolvePlanScratch::WeeklyPlan& plan : p.weekly) {
            const WeeklyScheduleEntry* w = plan.entry;
            for (int i = 0; i <= kToday; ++i) {
                if (!plan.has[i] || t < plan.start[i] || t > plan.end[i]) continue;
                sig = Fold(Fold(Fold(Fold(sig, w->scheduleId), 0), w->origin), w->mode);
                int prio = (w->origin == 1 ? 2000 : 1000) + ModeBonus(w->mode);
                if (prio > best) {
                    best = prio;
                    r.status.scheduleId = w->scheduleId;
                    r.status.scheduleAttribute = w->attribute;
                    r.status.scheduleOrigin = w->origin;
                    r.status.mode = w->mode;
                    r.status.scheduleSource = 0;
                    CopySlotText(r.status.slotStartText, w->startTime);
                    CopySlotText(r.status.slotEndText, w->endTime);
                    r.windowStart = plan.start[i];
                    r.windowEnd = plan.end[i];
                    r.slotFound = true;
                }
                break;
            }
        }
    }
    r.signature = static_cast<int32_t>(sig);
    if (p.holiday) {
        r.status.isHoliday = true;
        if (!r.dateScheduleMatched) {
            // A holiday cancels the weekly pattern; the cancelled entry stays visible.
            r.status.mode = Normal;
            r.slotFound = false;
            r.windowStart = r.windowEnd = 0;
            r.status.scheduleSource = 2;
            r.status.scheduleActive = false;
            return r;
        }
    }
    r.status.scheduleActive = r.slotFound || r.status.mode != Normal;
    return r;
}

class ResolveWalk {
public:
    ResolveWalk(int doorId, const ListSnapshot* lists, ResolvePlanScratch* plan, DateKeys* keys)
        : doorId_(doorId), lists_(lists), plan_(plan), keys_(keys) {}

    ResolvedSchedule At(long t) {
        const int64_t key = keys_->Of(t);
        if (!filled_ || key != key_) {
            BuildResolvePlan(*lists_, t, plan_);
            filled_ = true;
            key_ = key;
        }
        return ResolveWithPlan(doorId_, plan_, t);
    }

private:
    int doorId_;
    const ListSnapshot* lists_;
    ResolvePlanScratch* plan_;
    DateKeys* keys_;
    bool filled_ = false;
    int64_t key_ = 0;
};

}  // namespace

ResolvedSchedule ScheduleWindowResolver::ResolveAt(long t) const {
    CheckZone();
    if (!provider_) {
        ResolvedSchedule r;
        memset(&r, 0, sizeof r);
        r.status.doorId = doorId_;
        return r;
    }
    ListSnapshot ownLists;
    const ListSnapshot& lists = *SnapshotOf(doorId_, provider_, &ownLists);
    MidnightCache* cache = MidnightCache::Get();
    ResolvePlanScratch own;
    ResolvePlanScratch* plan = cache ? cache->SinglePlanScratch() : &own;
    BuildResolvePlan(lists, t, plan);
    return ResolveWithPlan(doorId_, plan, t);
}

namespace {

long NextFiniteDateBoundary(const ListSnapshot& lists, long t) {
    BoundaryKeeper keep(t);
    KeepAllRangeBounds(lists, keep);
    return keep.Best();
}

}  // namespace

long ScheduleWindowResolver::FindNextFiniteDateBoundary(long t) const {
    CheckZone();
    if (!provider_) return -1;
    ListSnapshot own;
    return NextFiniteDateBoundary(*SnapshotOf(doorId_, provider_, &own), t);
}

ScheduleWindowResult ScheduleWindowResolver::ResolveWindow(long t, bool includeFirstCredential,
                                                           bool firstCredentialOnly) const {
    CheckZone();
    ScheduleWindowResult w;
    memset(&w, 0, sizeof w);
    // The walk plans each date once; the date of t comes first.
    if (!provider_) {
        w.resolved = ResolveAt(t);
        return w;
    }
    MidnightCache* cache = MidnightCache::Get();
    ListSnapshot ownLists;
    const ListSnapshot* lists = SnapshotOf(doorId_, provider_, &ownLists);
    std::vector<long> ownBoundaries, ownRanges;
    ResolvePlanScratch ownPlan;
    DateKeys keys;
    ResolveWalk resolve(doorId_, lists, cache ? cache->PlanScratch() : &ownPlan, &keys);
    ResolvedSchedule r = resolve.At(t);
    w.resolved = r;
    if (!r.slotFound) return w;

    bool chainFirstCredential;
    if (!firstCredentialOnly && r.status.mode == HoldOpen) {
        chainFirstCredential = false;
    } else if (includeFirstCredential && r.status.mode == FirstCredential) {
        w.firstCredential = true;
        chainFirstCredential = true;
    } else {
        return w;
    }
    w.found = true;
    w.windowStart = r.windowStart;
    w.windowEnd = r.windowEnd;

    long horizon;
    if (!MidnightPlus(t, 8, &horizon)) horizon = t;
    long a = t;
    BoundaryWalk walk(lists, cache ? cache->WalkScratch() : &ownBoundaries, cache ? cache->RangeScratch() : &ownRanges,
                      &keys);
    for (int steps = 4096;;) {
        a = walk.Next(a);
        if (a == -1) {
            w.endUnbounded = true;
            w.windowEnd = 0;
            return w;
        }
        ResolvedSchedule next = resolve.At(a);
        if (!next.slotFound) {
            w.windowEnd = a - 1;
            return w;
        }
        bool goesOn;
        if (firstCredentialOnly) {
            goesOn = next.status.mode == FirstCredential;
        } else if (next.status.mode == HoldOpen) {
            goesOn = true;
            chainFirstCredential = false;
        } else {
            goesOn = next.status.mode == FirstCredential && chainFirstCredential;
        }
        if (!goesOn) {
            w.windowEnd = a - 1;
            return w;
        }
        if (next.windowEnd > w.windowEnd) w.windowEnd = next.windowEnd;
        w.resolved = next;
        if (a >= horizon) {
            long e = NextFiniteDateBoundary(*lists, a);
            if (e == -1) {
                w.endUnbounded = true;
                w.windowEnd = 0;
                return w;
            }
            long jump;
            if (MidnightPlus(e, -7, &jump) && jump > a) a = jump;
            if (!MidnightPlus(a, 8, &horizon)) horizon = a;
        }
        if (--steps == 0) {
            w.windowEnd = a;
            return w;
        }
    }
}

ScheduleWindowResult ScheduleWindowResolver::ResolveHoldOpenWindow(long t,
                                                                   bool includeFirstCredential) const {
    return ResolveWindow(t, includeFirstCredential, false);
}

ScheduleWindowResult ScheduleWindowResolver::ResolveFirstCredentialWindow(long t) const {
    return ResolveWindow(t, true, true);
}

}  // namespace ds

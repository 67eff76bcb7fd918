/*
 * Feeds door-schedule code with scripted schedules, gate answers and a clock, and journals the
 * notifications it sends back. A fetch returns raw pointers into the provider's vectors, so a list
 * is usable only until the next Add call or Clear(). The callbacks journal under a mutex first,
 * then run the test's hook, then throw if told to, so the record exists even when the notification
 * ends in an exception. The three providers hold no lock: change them only while no other thread
 * reads them.
 */
#pragma once
// Fake host providers for door_schedule: the schedule lists are owned here as
// vectors and linked into the host's list shape on every call.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "door_schedule/DoorScheduleTypes.h"

namespace testsupport {

// Copies up to 16 bytes, so a 16-character text has no terminator, as a host may send it.
inline void SetHostText(char (&dst)[16], const std::string& s) {
    // Zeroing first terminates shorter text: "08:00" takes 5 bytes and 11 zero bytes follow.
    memset(dst, 0, sizeof dst);
    memcpy(dst, s.data(), std::min(s.size(), sizeof dst));
}

struct SlotSpec {
    int mode;
    int weekday;
    int attribute;
    std::string start, end;
};

struct RangeSpec {
    std::string start, end;
};

// The int passed to the weekly and date fetches is ignored, so the full lists come back whatever
// the value, and the caller has to pick by doorId.
class FakeScheduleProvider : public IScheduleProvider {
public:
    void AddWeekly(int id, int door, int mode, int origin, int weekday, int attribute,
                   const std::string& start, const std::string& end) {
        WeeklyScheduleEntry e{};
        e.scheduleId = id;
        e.doorId = door;
        e.mode = mode;
        e.origin = origin;
        e.weekday = weekday;
        e.attribute = attribute;
        SetHostText(e.startTime, start);
        SetHostText(e.endTime, end);
        weekly_.push_back(e);
    }
    // Every weekday 0..6.
    void AddDaily(int id, int door, int mode, int origin, int attribute, const std::string& start,
                  const std::string& end) {
        // Yields seven entries that share one scheduleId and differ only in weekday.
        for (int d = 0; d < 7; ++d) AddWeekly(id, door, mode, origin, d, attribute, start, end);
    }
    void AddDate(int id, int door, int dayMatchType, int origin, const std::vector<RangeSpec>& ranges,
                 const std::vector<SlotSpec>& slots) {
        // The entry's dateRanges and timeSlots stay unset here; GetDateSchedules() links them once
        // the node sits in dates_.
        DateNode n{};
        n.entry.scheduleId = id;
        n.entry.doorId = door;
        n.entry.dayMatchType = dayMatchType;
        n.entry.origin = origin;
        for (const auto& r : ranges) {
            ScheduleDateRange dr{};
            SetHostText(dr.startDate, r.start);
            SetHostText(dr.endDate, r.end);
            n.ranges.push_back(dr);
        }
        for (const auto& s : slots) {
            ScheduleTimeSlot ts{};
            ts.mode = s.mode;
            ts.weekday = s.weekday;
            ts.attribute = s.attribute;
            SetHostText(ts.startTime, s.start);
            SetHostText(ts.endTime, s.end);
            n.slots.push_back(ts);
        }
        dates_.push_back(std::move(n));
    }
    void AddHoliday(const std::string& start, const std::string& end) {
        HolidayDateRange h{};
        SetHostText(h.startDate, start);
        SetHostText(h.endDate, end);
        holidays_.push_back(h);
    }
    void Clear() {
        // Ends the life of the list elements, so pointers from earlier fetches must not be used
        // afterwards.
        weekly_.clear();
        dates_.clear();
        holidays_.clear();
    }

    WeeklyScheduleEntry* GetWeeklySchedules(int) override {
        if (failing) throw std::runtime_error("schedule store down");
        return Link(weekly_);
    }
    DateScheduleEntry* GetDateSchedules(int) override {
        if (failing) throw std::runtime_error("schedule store down");
        // Linked anew on each fetch, because a push_back since the last one may have moved the
        // nodes and left old next pointers stale.
        for (auto& n : dates_) {
            n.entry.dateRanges = Link(n.ranges);
            n.entry.timeSlots = Link(n.slots);
        }
        // Link() does not fit here: next must point at the entry inside the following node, not at
        // the node itself.
        for (size_t i = 0; i < dates_.size(); ++i)
            dates_[i].entry.next = i + 1 < dates_.size() ? &dates_[i + 1].entry : nullptr;
        return dates_.empty() ? nullptr : &dates_[0].entry;
    }
    HolidayDateRange* GetHolidays() override {
        if (failing) throw std::runtime_error("schedule store down");
        return Link(holidays_);
    }

    bool failing = false;  // every list fetch throws

private:
    // Keeps an entry together with the vectors that own its ranges and slots, since the entry
    // itself holds only raw pointers to them.
    struct DateNode {
        DateScheduleEntry entry;
        std::vector<ScheduleDateRange> ranges;
        std::vector<ScheduleTimeSlot> slots;
    };
    template <typename T>
    static T* Link(std::vector<T>& v) {
        // Three elements become 0 -> 1 -> 2 -> null. An empty vector gives a null head, which is
        // how the host's list shape says "no entries".
        for (size_t i = 0; i < v.size(); ++i) v[i].next = i + 1 < v.size() ? &v[i + 1] : nullptr;
        return v.empty() ? nullptr : &v[0];
    }

    std::vector<WeeklyScheduleEntry> weekly_;
    std::vector<DateNode> dates_;
    std::vector<HolidayDateRange> holidays_;
};

// A door without an entry counts as enabled in both maps: with lockdownEnabled = {{3, false}},
// door 3 answers false and door 4 true. The bool passed to the hold-open question has no
// influence.
class FakeConfigProvider : public IConfigProvider {
public:
    std::map<int, bool> holdOpenEnabled;  // missing door: enabled
    std::map<int, bool> lockdownEnabled;
    bool failing = false;  // every gate question throws
    bool IsHoldOpenScheduleEnabled(int doorId, bool) override {
        if (failing) throw std::runtime_error("config down");
        return Get(holdOpenEnabled, doorId);
    }
    bool IsLockdownScheduleEnabled(int doorId) override {
        if (failing) throw std::runtime_error("config down");
        return Get(lockdownEnabled, doorId);
    }

private:
    static bool Get(const std::map<int, bool>& m, int door) {
        auto it = m.find(door);
        return it == m.end() || it->second;
    }
};

// Time stands still until the test assigns now, so repeated reads give the same value.
class FakeTimeProvider : public ITimeProvider {
public:
    explicit FakeTimeProvider(long t = 0) : now(t) {}
    long Now() override {
        if (failing) throw std::runtime_error("clock down");
        return now;
    }
    long now;
    bool failing = false;
};

// kind tells which fields carry data: the status pair for Status, the type pair for CheckType,
// event for Event. The others keep their initial values.
struct DoorNotification {
    enum Kind { Status, CheckType, Event } kind;
    int doorId;
    DoorScheduleStatusInfo oldStatus, newStatus;
    int oldType, newType;
    DoorOperationEventData event;
};

// Leaves the door-operation slot at the library's default.
class StatusOnlyCallback : public IDoorScheduleCallback {
public:
    void OnDoorScheduleStatusChanged(int doorId, const DoorScheduleStatusInfo& o,
                                     const DoorScheduleStatusInfo& n) override {
        DoorNotification rec{};
        rec.kind = DoorNotification::Status;
        rec.doorId = doorId;
        rec.oldStatus = o;
        rec.newStatus = n;
        {
            // The guard ends with this block, so the hook below can call Take() or cause another
            // notification without deadlocking on mu.
            std::lock_guard<std::mutex> g(mu);
            journal.push_back(rec);
        }
        if (onStatus) onStatus(doorId);
        if (throwing) throw std::runtime_error("host callback failed");
    }
    void OnCheckScheduleTypeChanged(int doorId, CheckScheduleType o, CheckScheduleType n) override {
        DoorNotification rec{};
        rec.kind = DoorNotification::CheckType;
        rec.doorId = doorId;
        rec.oldType = o;
        rec.newType = n;
        {
            std::lock_guard<std::mutex> g(mu);
            journal.push_back(rec);
        }
        if (onCheckType) onCheckType(doorId);
        if (throwing) throw std::runtime_error("host callback failed");
    }
    std::vector<DoorNotification> Take() {
        std::lock_guard<std::mutex> g(mu);
        std::vector<DoorNotification> out;
        // Swapping with an empty vector reads and empties the journal in one locked step, so a
        // concurrent notification lands in this batch or the next, not in both and not in neither.
        out.swap(journal);
        return out;
    }

    std::mutex mu;
    std::vector<DoorNotification> journal;
    // Let a test call back into the context (or destroy it) from a notification.
    std::function<void(int)> onStatus;
    // The hooks and throwing are read without mu, so set them before another thread can deliver
    // notifications.
    std::function<void(int)> onCheckType;
    std::function<void(int)> onEvent;
    bool throwing = false;              // every notification throws after it is recorded
};

// Adds door-operation events to the same journal, which keeps their order relative to status and
// check-type changes.
class RecordingDoorCallback : public StatusOnlyCallback {
public:
    void OnDoorOperationEvent(int doorId, const DoorOperationEventData& data) override {
        DoorNotification rec{};
        rec.kind = DoorNotification::Event;
        rec.doorId = doorId;
        rec.event = data;
        {
            std::lock_guard<std::mutex> g(mu);
            journal.push_back(rec);
        }
        if (onEvent) onEvent(doorId);
        if (throwing) throw std::runtime_error("host callback failed");
    }
};

}  // namespace testsupport

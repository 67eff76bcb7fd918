// The host's schedule lists are the door library's whole input: build them
// from arbitrary bytes (texts are raw 16-byte fields, unterminated or not,
// or numbers formatted the way a host writes them), then drive one door
// through evaluations and commands at clocks taken from the bytes, in a zone
// with daylight saving. Every status and event must stay within its codes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "door_schedule/DoorScheduleContext.h"
#include "fuzz/FuzzSeedReplay.h"
#include "support/DoorScheduleFakes.h"

namespace {

// Deals the input out as the values a host would send. Past the end every byte reads as 0, so any
// input, however short, gives complete lists, and the counts drawn after that are 0 and end the
// loops.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Big-endian: the bytes 01 02 03 04 give 0x01020304. A first byte of 0x80 or more gives a
    // negative number.
    int32_t Int() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
        return static_cast<int32_t>(v);
    }
    // A small number, mostly within what a host would send.
    int32_t Small(int32_t range) { return static_cast<int32_t>(Byte() % range) - 1; }
    // A DoorScheduleMode now and then replaced by any value: the library
    // passes a host's odd mode through, so the caller notes it.
    int32_t Mode(bool* odd) {
        // A first byte divisible by 16 takes the odd path, and so does an exhausted input, which
        // then yields mode 0. The flag is set even if the value happens to be valid; that only
        // loosens the mode check.
        if (Byte() % 16 != 0) return Byte() % 4;
        *odd = true;
        return Int();
    }
    // Sixteen raw bytes (no terminator needed) or a text as a host writes it.
    std::string Text(bool date) {
        char out[17] = {};
        // The explicit length keeps all 16 bytes, embedded zeros included, where the return at the
        // end stops at the first zero.
        if (Byte() % 4 == 0) {
            for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(Byte());
            return std::string(out, 16);
        }
        // The ranges reach just past the valid ones: months 0 to 13, days 0 to 32, hours 0 to 25,
        // minutes and seconds 0 to 60.
        if (date)
            std::snprintf(out, sizeof out, "%04d-%02d-%02d", 1900 + Byte() * 2, Byte() % 14, Byte() % 33);
        else
            std::snprintf(out, sizeof out, "%02d:%02d:%02d", Byte() % 26, Byte() % 61, Byte() % 61);
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

constexpr int kDoor = 3;

// Fills the host's lists from the bytes; true when a mode outside the enumeration was given.
bool FillLists(Bytes& in, testsupport::FakeScheduleProvider* lists) {
    bool oddMode = false;
    // About one entry in eight belongs to the neighbouring door, so the lists also hold entries
    // that are not this door's.
    auto door = [&] { return in.Byte() % 8 == 0 ? kDoor + 1 : kDoor; };
    for (int n = in.Byte() % 48; n > 0; --n) {
        // Small(n) runs from -1 to n - 2, so the weekday is -1 to 7 and the attribute -1 to 1. The
        // declarators are evaluated in order, which fixes which byte feeds which field.
        const int id = in.Small(40), doorId = door(), mode = in.Mode(&oddMode), origin = in.Small(4),
                  weekday = in.Small(9), attribute = in.Small(3);
        // Read ahead of the call because the order in which arguments are evaluated is
        // unspecified; with both texts drawn there, one input could mean different lists under
        // different compilers.
        const std::string start = in.Text(false);
        lists->AddWeekly(id, doorId, mode, origin, weekday, attribute, start, in.Text(false));
    }
    for (int n = in.Byte() % 8; n > 0; --n) {
        const int id = in.Small(40), doorId = door(), dayMatchType = in.Small(5), origin = in.Small(4);
        // Zero to four ranges and, below, zero to five slots, so entries without either occur too.
        std::vector<testsupport::RangeSpec> ranges(in.Byte() % 5);
        for (auto& r : ranges) {
            r.start = in.Text(true);
            r.end = in.Text(true);
        }
        std::vector<testsupport::SlotSpec> slots(in.Byte() % 6);
        for (auto& s : slots) {
            s.mode = in.Mode(&oddMode);
            s.weekday = in.Small(9);
            s.attribute = in.Small(3);
            s.start = in.Text(false);
            s.end = in.Text(false);
        }
        lists->AddDate(id, doorId, dayMatchType, origin, ranges, slots);
    }
    for (int n = in.Byte() % 6; n > 0; --n) {
        const std::string start = in.Text(true);
        lists->AddHoliday(start, in.Text(true));
    }
    return oddMode;
}

// Time stands still unless the loop moves it, so a run depends on the input and not on the
// machine's clock.
class Clock : public ITimeProvider {
public:
    long Now() override { return now; }
    long now = 0;
};

// Taking the array by reference keeps its size, so the search stops at 32 bytes even when the
// terminator is missing.
void CheckText(const char (&text)[32]) {
    fuzzRequire(memchr(text, '\0', sizeof text) != nullptr, "text without terminator");
}

// Global because the callback reaches CheckStatus with no way to pass it along. It is assigned
// anew for each input, before the door exists.
bool g_oddMode = false;

void CheckStatus(const DoorScheduleStatusInfo& s) {
    fuzzRequire(s.doorId == kDoor, "door id");
    fuzzRequire(g_oddMode || (s.mode >= Normal && s.mode <= Lockdown), "mode");
    fuzzRequire(s.scheduleSource >= 0 && s.scheduleSource <= 2, "schedule source");
    CheckText(s.modeStartText);
    CheckText(s.windowEndText);
    CheckText(s.slotStartText);
    CheckText(s.slotEndText);
    fuzzRequire(!(s.windowEndUnbounded && s.windowEndText[0] != '\0'), "unbounded window with an end");
}

// These checks run inside the library's own calls, so a bad report shows up during the step that
// caused it.
class Callback : public IDoorScheduleCallback {
public:
    void OnDoorScheduleStatusChanged(int doorId, const DoorScheduleStatusInfo& o,
                                     const DoorScheduleStatusInfo& n) override {
        fuzzRequire(doorId == kDoor, "status door");
        // Uses the library's own comparison: a change may be reported only if that comparison sees
        // one.
        fuzzRequire(DoorScheduleContext::IsStatusDifferent(o, n), "status reported unchanged");
        CheckStatus(n);
    }
    void OnCheckScheduleTypeChanged(int doorId, CheckScheduleType o, CheckScheduleType n) override {
        fuzzRequire(doorId == kDoor && o != n, "check type report");
        fuzzRequire(n >= INVALID && n <= TEMPORARILY_INVALID, "check type");
    }
    void OnDoorOperationEvent(int doorId, const DoorOperationEventData& d) override {
        fuzzRequire(doorId == kDoor, "event door");
        fuzzRequire(d.event >= 1 && d.event <= 6, "event code");
        fuzzRequire(d.trigger >= 1 && d.trigger <= 11, "trigger code");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Set once per process, before the first door is made: one hour ahead of UTC, with summer time
    // from the last Sunday of March to the last Sunday of October.
    static const bool zone = [] {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        return true;
    }();
    (void)zone;
    Bytes in(data, size);
    testsupport::FakeScheduleProvider lists;
    g_oddMode = FillLists(in, &lists);
    Callback callback;
    Clock clock;
    // About one run in four starts at any signed 32-bit time, negative ones included. The others
    // start within some 776 days after 1700000000, a span that covers both daylight-saving
    // changes.
    clock.now = in.Byte() % 4 == 0 ? static_cast<long>(in.Int()) : 1700000000L + (in.Int() & 0x3ffffff);
    // The lists, callback and clock are declared first, so they outlive the door that is given
    // pointers to them.
    DoorScheduleContext door(kDoor, &lists, &callback, nullptr, &clock);
    for (int step = 0; step < 16 && !in.Empty(); ++step) {
        // Moves 0 to 255 steps of ten minutes, at most 42.5 hours, and never backwards.
        clock.now += static_cast<long>(in.Byte()) * 600;
        switch (in.Byte() % 8) {
            case 0:
            case 1:
                door.Evaluate();
                break;
            case 2:
                door.OnRelayOpen(in.Byte() % 2 ? "3" : "1,2", "card");
                break;
            case 3:
                door.OnRelayClose();
                break;
            case 4:
                // The first argument runs from -60 to 5880, so negative and zero values are tried
                // as well.
                door.OnEmergencyON(in.Small(100) * 60, "fuzz", nullptr, in.Byte() % 2, 0);
                break;
            case 5:
                door.OnEmergencyOFF("fuzz", "T", in.Byte() % 2, in.Byte() % 2, 0);
                break;
            case 6:
                door.OnLockDownON("fuzz", "T", 0);
                break;
            case 7:
                door.OnLockDownOFF("fuzz", "T", 0);
                break;
        }
        // Checked after every step, whether or not the callback reported anything.
        const DoorScheduleStatusInfo status = door.GetStatus();
        CheckStatus(status);
        fuzzRequire(door.IsScheduleHoldOpen() == (status.mode == HoldOpen), "hold-open flag");
        const CheckScheduleType type = door.GetCheckType();
        fuzzRequire(type >= INVALID && type <= TEMPORARILY_INVALID, "stored check type");
    }
    return 0;
}

#ifndef DOOR_SCHEDULE_LIBFUZZER
// libFuzzer brings its own main, so this one is built only without it.
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

// Schedule and holiday records come from the host's stores: run texts of any
// length and bytes through the time and holiday checks.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/processors/HolidayCheckProcessor.h"
#include "auth_engine/processors/TimeCheckProcessor.h"
#include "support/FakeDataProvider.h"

namespace {
void require(bool condition) {
    if (!condition) std::abort();
}

// Up to `count` fields separated by '\n'; missing ones are empty.
std::vector<std::string> fields(const std::string& text, size_t count) {
    std::vector<std::string> out;
    size_t start = 0;
    while (out.size() < count) {
        if (start > text.size()) {
            out.emplace_back();
            continue;
        }
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
}  // namespace

// Byte 0: schedule type, holiday type and repeat flags; byte 1: an offset of
// the clock in days; then startTime, endTime, startDate, endDate, weekly,
// holiday window, holiday start and end, one per line.
int fuzzAuthTimeTexts(const uint8_t* data, size_t size) {
    using namespace auth_engine;
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const int64_t now = 1718445600 + static_cast<int64_t>(data[1]) * 86400 + (flags & 0x0f) * 3671;
    const std::vector<std::string> f =
        fields(std::string(reinterpret_cast<const char*>(data + 2), size - 2), 8);

    auto schedule = std::make_shared<ScheduleData>();
    schedule->scheduleId = "1";
    schedule->type = flags & 0x03;
    schedule->startTime = f[0];
    schedule->endTime = f[1];
    schedule->startDate = f[2];
    schedule->endDate = f[3];
    schedule->weekly = f[4];
    schedule->holidayExemption = flags & 0x04;

    HolidayData holiday;
    holiday.type = (flags >> 4) & 0x01;
    holiday.repeat = (flags >> 5) & 0x01;
    holiday.window = f[5];
    holiday.startDate = f[6];
    holiday.endDate = f[7];

    FakeDataProvider provider;
    AuthConfig config;
    config.holidayCheckEnabled = true;
    provider.setConfig(config);
    provider.setSchedules({schedule, nullptr});
    provider.setHolidays({holiday});

    AuthContext context;
    context.request.openDoorType = (flags & 0x40) ? BLE : PIN;
    context.user = std::make_shared<UserData>();
    context.relays = {"1", "2"};
    context.relayScheduleMap = {{"1", {"1"}}};

    AuthClock::setFake(now * 1000, 0);  // the holiday check reads the clock itself
    processors::TimeCheckProcessor timeCheck;
    const AuthResult timed = timeCheck.checkRelaySchedules(context, provider, "1-1", 1, now);
    require(timed == CONTINUE || timed == FAILED || timed == IGNORED);
    require(context.relays.size() <= 2);
    processors::TimeCheckProcessor::isScheduleValid(*schedule, now);

    const AuthResult holidayResult = processors::HolidayCheckProcessor().process(context, provider);
    require(holidayResult == CONTINUE || holidayResult == FAILED);
    require(context.holidayState == 0 || context.holidayState == 2);
    require(holidayResult == CONTINUE || context.relays.empty());
    return 0;
}

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzAuthTimeTexts(data, size);
}
#endif

#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Keeps the relays for which one of their schedules is active now, after the
// validity windows of the licence plate and the user; relay keys bring their
// own schedule ids. Dates and times are local time, compared as zero-padded texts.
class TimeCheckProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "TimeCheck"; }

    AuthResult checkRelaySchedules(AuthContext& context, IDataProvider& provider,
                                   const std::string& scheduleRelay, int userType, int64_t now);
    AuthResult checkTempKeyHolidayExemption(AuthContext& context, IDataProvider& provider);

    // The request's time in local time, converted once for all its schedules.
    struct LocalNow {
        explicit LocalNow(int64_t now);
        bool valid = false;
        std::tm local{};
        std::string hms;  // "%H:%M:%S"; empty when not valid
        std::string ymd;  // "%Y%m%d"; empty when not valid
    };
    static bool isScheduleValid(const ScheduleData& schedule, const LocalNow& now);
    static bool isInDailyTime(const std::string& startTime, const std::string& endTime, const LocalNow& now);
    static bool isWeeklyMatch(const std::string& weekly, const LocalNow& now);
    static bool isInDateRange(const std::string& startDate, const std::string& endDate, const LocalNow& now);

    static bool isScheduleValid(const ScheduleData& schedule, int64_t now);
    static bool isInDailyTime(const std::string& startTime, const std::string& endTime, int64_t now);
    static bool isWeeklyMatch(const std::string& weekly, int64_t now);
    static bool isInDateRange(const std::string& startDate, const std::string& endDate, int64_t now);

    // Local time of a Unix-seconds clock; false when time_t cannot hold it
    // (32 bits on the device) rather than a wrapped date.
    static bool toLocalTime(int64_t now, std::tm& local);

    // "3;x;3;-1" -> {3}: ids above 0, each once, in order.
    static std::vector<int> parseScheduleIds(const std::string& text);

private:
    AuthResult checkRelayKey(AuthContext& context, IDataProvider& provider, int64_t now);
};

}  // namespace processors
}  // namespace auth_engine

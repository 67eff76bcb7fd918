/*
 * Limits a request to holiday-exempt relays while one of the user's holidays is in force. The
 * local date and time are turned into fixed-width text, so plain string comparison orders them,
 * and the first of the host's holidays that covers today is used. Unless its window of normal
 * access holds now, the relays are split into kept and refused ones, and the request fails when
 * none is kept. The outcome is also left in the context's holidayState: 0 without a restriction, 2
 * with one.
 */
#include "auth_engine/processors/HolidayCheckProcessor.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/RelayFilter.h"
#include "auth_engine/processors/StepOutcome.h"
#include "auth_engine/processors/TimeCheckProcessor.h"

namespace auth_engine {
namespace processors {

namespace {
const char* resultText(AuthResult result) {
    return AuthLogger::authResultToString(result);
}

// "MM-DD" of a "YYYY-MM-DD" date; empty for a shorter text.
std::string monthDay(const std::string& date) {
    return date.size() >= 10 ? date.substr(5, 5) : std::string();
}

// Shared by the exits that impose no restriction, so that holidayState does not keep an earlier
// value.
AuthResult noRestriction(AuthContext& context) {
    context.holidayState = 0;
    return CONTINUE;
}
}  // namespace

bool HolidayCheckProcessor::holidayCoversDay(const HolidayData& holiday, const std::string& today) {
    // Without repetition the year counts, and both end dates belong to the holiday.
    if (holiday.repeat == 0) return holiday.startDate <= today && today <= holiday.endDate;
    // Any other repeat value compares month and day alone: a holiday from 2020-05-01 to 2020-05-03
    // also covers 2024-05-02.
    const std::string start = monthDay(holiday.startDate);
    const std::string end = monthDay(holiday.endDate);
    const std::string day = monthDay(today);
    // A yearly range across the year end (12-31 to 01-01) covers both of its ends.
    if (!start.empty() && !end.empty() && start > end) return day >= start || day <= end;
    // An end date too short for a month and day is empty here and sorts before any real day, so
    // such a holiday covers nothing.
    return start <= day && day <= end;
}

// Expects "HH:MM:SS-HH:MM:SS", with the dash at index 8. Both ends belong to the window:
// 08:00:00-12:00:00 holds 12:00:00 but not 12:00:01. Text without a dash, or with a later one,
// holds no time, so the holiday then applies all day.
bool HolidayCheckProcessor::isInWindow(const std::string& window, const std::string& nowTime) {
    const size_t dash = window.find('-');
    if (dash == std::string::npos || dash > 8) return false;
    const std::string start = window.substr(0, 8);
    const std::string end = window.substr(dash + 1, 8);
    return start <= nowTime && nowTime <= end;
}

AuthResult HolidayCheckProcessor::process(AuthContext& context, IDataProvider& provider) {
    if (context.skipHolidayCheck) {
        AuthLogger::info("[HolidayCheckProcessor:%d] skipHolidayCheck, result=%s", __LINE__,
                         resultText(CONTINUE));
        return noRestriction(context);
    }
    const OpenDoorType openType = context.request.openDoorType;
    if (openType == PUBLIC_PIN || openType == LATCH_PIN) {
        AuthLogger::info("[HolidayCheckProcessor:%d] openType=%d, skip", __LINE__,
                         static_cast<int>(openType));
        return noRestriction(context);
    }
    const AuthConfig config = provider.getAuthConfig();
    // The holiday list is fetched by the user's key and type, so a request without a user cannot
    // be restricted here.
    if (!config.holidayCheckEnabled || !context.user || context.user->holidayExempt) {
        AuthLogger::info("[HolidayCheckProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return noRestriction(context);
    }

    std::tm local{};
    // When the local time cannot be determined, the request passes as on a normal day.
    if (!TimeCheckProcessor::toLocalTime(AuthClock::wallSeconds(), local)) {
        AuthLogger::info("[HolidayCheckProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return noRestriction(context);
    }
    char today[32];
    char nowTime[32];
    std::snprintf(today, sizeof(today), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    std::snprintf(nowTime, sizeof(nowTime), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);

    const std::vector<HolidayData> holidays =
        provider.getHolidays(context.user->holidayKey, context.user->userType);
    // Points into `holidays`, which must stay unchanged while this is used.
    const HolidayData* current = nullptr;
    for (const HolidayData& holiday : holidays) {
        if (holidayCoversDay(holiday, today)) {
            current = &holiday;
            // The first match in the host's order decides; a later holiday covering the same day
            // is not considered, even if its window would allow access.
            break;
        }
    }
    // The window counts for type 1 only; a holiday of another type restricts the whole day.
    if (!current || (current->type == 1 && isInWindow(current->window, nowTime))) {
        AuthLogger::info("[HolidayCheckProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return noRestriction(context);
    }

    // Set even if all relays turn out to be exempt and the request goes on.
    context.holidayState = 2;
    std::vector<std::string> kept;
    std::vector<std::string> refused;
    for (const std::string& relay : context.relays) {
        // The host is asked about every relay, also those a schedule already exempts.
        const bool hostExempt = provider.isRelayHolidayExempt(relay);
        const auto scheduled = context.relayHolidayExempt.find(relay);
        // An entry stored as false exempts no more than a missing one.
        const bool scheduleExempt = scheduled != context.relayHolidayExempt.end() && scheduled->second;
        if (hostExempt || scheduleExempt) {
            kept.push_back(relay);
        } else {
            refused.push_back(relay);
        }
    }
    RelayFilter::recordFailed(context, refused, "Holiday");
    context.relays = kept;
    AuthLogger::info("[HolidayCheckProcessor:%d] in holiday, remainingRelays=%s, failedRelays=%s", __LINE__,
                     joinRelayVector(kept).c_str(), joinRelayVector(context.failedRelays).c_str());
    // A request that arrives with no relays at all also fails here.
    if (kept.empty()) {
        StepOutcome::refuse(context, HOLIDAY_DENIED, "Access denied: no relay with holiday exemption");
        AuthLogger::info("[HolidayCheckProcessor:%d] result=%s, reason=%s", __LINE__, resultText(FAILED),
                         context.response.message.c_str());
        return FAILED;
    }
    AuthLogger::info("[HolidayCheckProcessor:%d] result=%s, holiday exemption relays=%s", __LINE__,
                     resultText(CONTINUE), joinRelayVector(kept).c_str());
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("HolidayCheck", HolidayCheckProcessor);

}  // namespace processors
}  // namespace auth_engine

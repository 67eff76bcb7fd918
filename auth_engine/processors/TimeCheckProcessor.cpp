/*
 * Decides which of the context's relays may open at the current local time. process lets through
 * the openings that need no schedule, checks the plate and user validity windows, then hands over
 * to checkRelaySchedules, which judges each relay by its ids in relayScheduleMap and narrows
 * context.relays to those that passed. Relay keys take a side path that builds that map from their
 * own ids; other openings need it filled by an earlier step, as VirtualDoorProcessor does.
 * Temporary keys are not refused here and only receive holiday-exemption flags. The clock is read
 * once per request, so all its schedules are judged at the same moment.
 */
#include "auth_engine/processors/TimeCheckProcessor.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <utility>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/RelayFilter.h"
#include "auth_engine/processors/StepOutcome.h"

namespace auth_engine {
namespace processors {

namespace {
const char* resultText(AuthResult result) {
    return AuthLogger::authResultToString(result);
}

// Local time in the given strftime format; empty when it cannot be had.
std::string formatLocal(const TimeCheckProcessor::LocalNow& now, const char* format) {
    // A clock value that time_t cannot hold leaves the tm zeroed; formatted, it would read
    // 00:00:00 and could match a window that starts at midnight.
    if (!now.valid) return std::string();
    char text[32];
    // strftime returns 0 when the text does not fit and then leaves the buffer undefined, so the
    // string is built from the length and not from a terminator. Both formats in use give 8
    // characters.
    const size_t length = std::strftime(text, sizeof(text), format, &now.local);
    return std::string(text, length);
}

// Each id once, with every relay the relay-list form can write. A name that
// form would read as other relays (or as none) is left out: repeated once per
// id it would only make the text longer, and the time check does not read the
// text's relays.
std::string relayKeyScheduleText(const std::vector<std::string>& ids, const std::vector<std::string>& relays) {
    std::vector<std::string> writable;
    for (const std::string& relay : relays) {
        // The round trip is the test: a name stays only if the relay parser reads it back as
        // exactly one relay equal to itself.
        const std::vector<std::string> read = parseRelayString(relay);
        if (read.size() == 1 && read.front() == relay) writable.push_back(relay);
    }
    RelayFilter::dropRepeats(writable);
    std::string relayList;
    for (const std::string& relay : writable) relayList += relay;
    size_t length = 0;
    // The 2 covers the dash and the semicolon. Ids 3 and 7 with a four-character relay list
    // reserve 2 * (1 + 2 + 4) = 14 for a text of 13, as the first entry has no semicolon.
    for (const std::string& id : ids) length += id.size() + 2 + relayList.size();
    std::string text;
    text.reserve(length);
    // When no relay is writable the ids are still named, as in "3-;7-".
    for (const std::string& id : ids) {
        if (!text.empty()) text += ';';
        text += id;
        text += '-';
        text += relayList;
    }
    return text;
}

// Brings "2024-05-01" to 20240501, the form of LocalNow::ymd, so that dates can be compared as
// plain text. Text without dashes comes back unchanged.
std::string withoutDashes(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '-') out += c;
    return out;
}

// The whole text when it is shorter than `count`: host dates of any length are cut safely.
std::string lastChars(const std::string& text, size_t count) {
    // Without the size test the subtraction would wrap to a huge position and substr would throw
    // std::out_of_range.
    return text.size() <= count ? text : text.substr(text.size() - count);
}

// Refusal shared by every time-check failure: the relays still requested are
// recorded, and a BLE opening refused softly is only called back, never reported.
AuthResult refuse(AuthContext& context, const char* reason, AuthFailCode code, const char* message,
                  bool soft) {
    // The reason goes to the per-relay record, while the code and message describe the whole
    // request. context.relays must already hold the relays to blame when this is called.
    RelayFilter::recordFailed(context, context.relays, reason);
    StepOutcome::refuse(context, code, message);
    // Only the two user validity checks pass soft as true, so a BLE opening without a user still
    // ends in FAILED.
    const AuthResult result = (soft && context.request.openDoorType == BLE) ? IGNORED : FAILED;
    AuthLogger::info("[TimeCheckProcessor:%d] result=%s, reason=%s", __LINE__, resultText(result), message);
    return result;
}
}  // namespace

// valid and local must be set before the texts are made, because formatLocal reads both. If the
// conversion fails both texts stay empty, and every check that uses them answers false.
TimeCheckProcessor::LocalNow::LocalNow(int64_t now) {
    valid = toLocalTime(now, local);
    hms = formatLocal(*this, "%H:%M:%S");
    ymd = formatLocal(*this, "%Y%m%d");
}

bool TimeCheckProcessor::toLocalTime(int64_t now, std::tm& local) {
    const time_t t = static_cast<time_t>(now);
    // Casting back shows whether the value survived. With a 32-bit time_t, 2147483648 comes back
    // as a negative number, differs from now and is rejected.
    if (static_cast<int64_t>(t) != now) return false;
    // localtime_r writes into the caller's tm instead of a shared static one, so calls on several
    // threads do not overwrite each other. It gives null when the year cannot be represented.
    return localtime_r(&t, &local) != nullptr;
}

// Splits at semicolons and reads each part as a decimal number. A bad part is dropped without
// spoiling the rest, so an empty result means that no part was usable.
std::vector<int> TimeCheckProcessor::parseScheduleIds(const std::string& text) {
    std::vector<int> ids;
    size_t start = 0;
    // The <= lets an empty part at the end be visited too. The loop still ends, since the last
    // part sets start to size() + 1.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = text.substr(start, end - start);
        start = end + 1;
        const char* begin = part.c_str();
        char* stop = nullptr;
        // strtoll sets errno on overflow but never clears it, so an ERANGE left by an earlier call
        // would drop a good id.
        errno = 0;
        // Reading into a long long leaves room to compare with INT_MAX before the value is
        // narrowed. Parsing stops at the first character that is not a digit, so "7a" counts as 7.
        const long long value = std::strtoll(begin, &stop, 10);
        // Dropped: no digits, out of range for an int, or not above 0.
        if (stop == begin || errno == ERANGE || value <= 0 || value > INT_MAX) continue;
        ids.push_back(static_cast<int>(value));
    }
    RelayFilter::dropRepeats(ids);
    return ids;
}

// The order of the branches matters: those for openings that carry no user must return before the
// user test, which would refuse them.
AuthResult TimeCheckProcessor::process(AuthContext& context, IDataProvider& provider) {
    const OpenDoorType openType = context.request.openDoorType;
    // This also skips the holiday-exemption flags, for temporary keys as well, and leaves
    // context.relays as it is.
    if (context.skipTimeCheck) {
        AuthLogger::info("[TimeCheckProcessor:%d] skipTimeCheck, result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    if (openType == TEMP_KEY) {
        AuthLogger::info("[TimeCheckProcessor:%d] temp_key, only check holiday exemption", __LINE__);
        return checkTempKeyHolidayExemption(context, provider);
    }
    // UserLookupProcessor gives these PINs their type and relays without setting a user, so they
    // must leave before the user test.
    if (openType == PUBLIC_PIN || openType == LATCH_PIN) {
        AuthLogger::info("[TimeCheckProcessor:%d] openType=%d, skip", __LINE__, static_cast<int>(openType));
        return CONTINUE;
    }
    const int64_t now = AuthClock::wallSeconds();
    // A relay key has no user lookup either; its ids and relays come from the request.
    if (openType == RELAY_KEY) return checkRelayKey(context, provider, now);

    if (!context.user) return refuse(context, "TimeCheck", USER_NOT_FOUND, "No user data", false);

    if (openType == LICENSE_PLATE) {
        AuthLogger::info("[TimeCheckProcessor:%d] openType=%d", __LINE__, static_cast<int>(openType));
        // UserLookupProcessor fetches this data for plates only. Without it the plate's window
        // cannot be judged, so the opening is refused.
        if (!context.keyData) {
            return refuse(context, "TimeCheck", USER_TIME_INVALID, "License plate key data not found", false);
        }
        const KeyData& key = *context.keyData;
        AuthLogger::info("[TimeCheckProcessor:%d] currentTime=%lld", __LINE__, static_cast<long long>(now));
        // A long-term plate skips its own window, but the user's window and the relay schedules
        // below still apply.
        if (!key.longTermEnable) {
            AuthLogger::info("[TimeCheckProcessor:%d] longTermEnable=%d", __LINE__, 0);
            AuthLogger::info("[TimeCheckProcessor:%d] startTime=%lld", __LINE__,
                             static_cast<long long>(key.startTime));
            AuthLogger::info("[TimeCheckProcessor:%d] endTime=%lld", __LINE__,
                             static_cast<long long>(key.endTime));
            // A bound of 0 or less leaves that side open. Both bounds are inclusive: with endTime
            // 1000 the plate passes at 1000 and is refused at 1001.
            if (key.startTime > 0 && key.startTime > now) {
                return refuse(context, "InvalidTimeRange", PLATE_TIME_INVALID, "License plate not yet valid",
                              false);
            }
            if (key.endTime > 0 && key.endTime < now) {
                return refuse(context, "InvalidTimeRange", PLATE_TIME_INVALID, "License plate expired",
                              false);
            }
        }
    }

    const UserData& user = *context.user;
    // The user's window follows the same rule for bounds as the plate's, but its refusal is soft,
    // so a BLE opening gets IGNORED.
    if (user.validTimeStart > 0 && user.validTimeStart > now) {
        return refuse(context, "InvalidUserTime", USER_TIME_INVALID, "User not yet valid", true);
    }
    AuthLogger::info("[TimeCheckProcessor:%d] currentTime=%lld, validTimeStart=%lld, validTimeEnd=%lld",
                     __LINE__, static_cast<long long>(now), static_cast<long long>(user.validTimeStart),
                     static_cast<long long>(user.validTimeEnd));
    if (user.validTimeEnd > 0 && user.validTimeEnd < now) {
        return refuse(context, "InvalidUserTime", USER_TIME_INVALID, "User expired", true);
    }
    return checkRelaySchedules(context, provider, user.scheduleRelay, user.userType, now);
}

// Prepares a relay key for the common schedule check: it finds the relays, parses the ids, binds
// every relay to all the ids and writes both to the context.
AuthResult TimeCheckProcessor::checkRelayKey(AuthContext& context, IDataProvider& provider, int64_t now) {
    const std::shared_ptr<RelayKeyAuthData> keyData = context.request.relayKeyData;
    // Targets of the key itself win over those of the request. The request's plain relay list is
    // used only when the targets yield no relay.
    const std::vector<AuthTarget> targets =
        (keyData && !keyData->targets.empty()) ? keyData->targets : context.request.targets;
    std::vector<std::string> relays;
    RelayFilter::addTargetRelays(relays, targets);
    if (relays.empty()) relays = context.request.relays;
    if (relays.empty()) {
        // There is no relay to record as failed, so this goes straight to StepOutcome and leaves
        // the context's relays and targets alone.
        StepOutcome::refuse(context, INVALID_TARGET, "Relay key target invalid");
        AuthLogger::info("[TimeCheckProcessor:%d] result=%s, reason=%s", __LINE__, resultText(FAILED),
                         context.response.message.c_str());
        return FAILED;
    }

    // The credential is read as the id list only when there is no relay key data at all. Key data
    // with an empty id text does not fall back to it and is refused below.
    const std::vector<int> ids =
        parseScheduleIds(keyData ? keyData->scheduleIds : context.request.credential);
    // Set before the ids are tested, because refuse records whatever context.relays holds as
    // failed.
    context.relays = relays;
    context.targets = targets;
    if (ids.empty())
        return refuse(context, "TimeCheck", SCHEDULE_DENIED, "Relay key schedule invalid", false);

    // Going through int and back gives each id one spelling: "007" becomes "7". The ids are later
    // looked up as text among the loaded schedules.
    std::vector<std::string> idTexts;
    idTexts.reserve(ids.size());
    for (int id : ids) idTexts.push_back(std::to_string(id));
    // Every relay goes by the same ids: one list, shared by all of them.
    const ScheduleIdList shared(std::move(idTexts));
    // Lists left by an earlier step would otherwise stay in the map beside those of the key.
    context.relayScheduleMap.clear();
    for (const std::string& relay : relays) context.relayScheduleMap[relay] = shared;
    // The user type is 0 because a relay key has no user.
    return checkRelaySchedules(context, provider, relayKeyScheduleText(shared, relays), 0, now);
}

// A relay passes when at least one schedule in its list is active, or when it has no list. The
// request is refused only if no relay passes; otherwise the failed ones are recorded and the chain
// goes on with the rest.
AuthResult TimeCheckProcessor::checkRelaySchedules(AuthContext& context, IDataProvider& provider,
                                                   const std::string& scheduleRelay, int userType,
                                                   int64_t now) {
    // An empty map means that no relay is bound to a schedule, so all of them pass and the
    // provider is not asked.
    if (context.relayScheduleMap.empty()) {
        AuthLogger::info("[TimeCheckProcessor:%d] relayScheduleMap empty, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }

    const std::vector<std::shared_ptr<ScheduleData>> schedules =
        provider.getSchedules(scheduleRelay, userType);
    std::map<std::string, std::shared_ptr<ScheduleData>> scheduleById;
    for (const std::shared_ptr<ScheduleData>& schedule : schedules) {
        if (!schedule) continue;
        AuthLogger::info("[TimeCheckProcessor:%d] schedule=%s, name=%s", __LINE__,
                         schedule->scheduleId.c_str(), schedule->name.c_str());
        // If the provider returns an id twice the later schedule replaces the earlier one, so the
        // two sizes logged below can differ.
        scheduleById[schedule->scheduleId] = schedule;
    }
    AuthLogger::info("[TimeCheckProcessor:%d] loaded %d schedules, scheduleById size=%d", __LINE__,
                     static_cast<int>(schedules.size()), static_cast<int>(scheduleById.size()));

    const LocalNow local(now);
    // Relays that share one list of ids share its verdict, so a list is
    // walked once however many relays go by it.
    std::map<const std::vector<std::string>*, std::pair<bool, bool>> verdicts;
    std::vector<std::string> passed;
    std::vector<std::string> failed;
    for (const std::string& relay : context.relays) {
        const auto mapIt = context.relayScheduleMap.find(relay);
        // A missing list and an empty one are treated alike: the relay passes, and its
        // holiday-exemption flags are not touched.
        if (mapIt == context.relayScheduleMap.end() || mapIt->second.empty()) {
            AuthLogger::info("[TimeCheckProcessor:%d] relay=%s has no schedules, skip time check", __LINE__,
                             relay.c_str());
            passed.push_back(relay);
            continue;
        }
        // The address of this list is its key in verdicts. That holds because relayScheduleMap is
        // not changed during the loop.
        const std::vector<std::string>& scheduleIds = mapIt->second.ids();
        auto verdict = verdicts.find(&scheduleIds);
        if (verdict == verdicts.end()) {
            bool valid = false;
            bool exempt = false;
            for (const std::string& scheduleId : scheduleIds) {
                AuthLogger::info("[TimeCheckProcessor:%d] relay=%s schedule=%s", __LINE__, relay.c_str(),
                                 scheduleId.c_str());
                const auto found = scheduleById.find(scheduleId);
                // An id that the provider did not return counts as inactive, so a relay whose ids
                // are all unknown fails.
                if (found == scheduleById.end() || !isScheduleValid(*found->second, local)) continue;
                valid = true;
                exempt = found->second->holidayExemption;
                AuthLogger::info("[TimeCheckProcessor:%d] relay=%s schedule=%s valid, holidayExemption=%d",
                                 __LINE__, relay.c_str(), scheduleId.c_str(), exempt ? 1 : 0);
                // One active exempting schedule settles it; a merely active one does not, as a
                // later one may still exempt. With 3 active, 5 active and exempting, and 8 after
                // them, the walk goes past 3 and stops at 5.
                if (exempt) break;
            }
            verdict = verdicts.emplace(&scheduleIds, std::make_pair(valid, exempt)).first;
        }
        const bool valid = verdict->second.first;
        const bool exempt = verdict->second.second;
        if (valid) {
            passed.push_back(relay);
            // The flag is kept in two places and both must be written together. A false is stored
            // too, replacing an older value.
            context.relayHolidayExempt[relay] = exempt;
            context.relayStatus[relay].holidayExempt = exempt;
            AuthLogger::info("[TimeCheckProcessor:%d] relay=%s passed, holidayExemption=%d", __LINE__,
                             relay.c_str(), exempt ? 1 : 0);
        } else {
            failed.push_back(relay);
            AuthLogger::info("[TimeCheckProcessor:%d] relay=%s failed time check", __LINE__, relay.c_str());
        }
    }
    // Failed relays are recorded on a partial pass too, not only when the request is refused.
    RelayFilter::recordFailed(context, failed, "TimeCheck");

    if (passed.empty()) {
        StepOutcome::refuse(context, SCHEDULE_DENIED, "Not in scheduled time");
        // A BLE opening outside its schedule is ignored instead of failed, as with the user's
        // validity window.
        const AuthResult result = context.request.openDoorType == BLE ? IGNORED : FAILED;
        AuthLogger::info("[TimeCheckProcessor:%d] result=%s, reason=%s", __LINE__, resultText(result),
                         context.response.message.c_str());
        return result;
    }
    // Assigned only after the loop, which iterates over context.relays. A refused request keeps
    // its relay list.
    context.relays = passed;
    AuthLogger::info("[TimeCheckProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
    return CONTINUE;
}

// Looks for one schedule of the user that is active now and grants holiday exemption, then gives
// every requested relay that same answer. It ends in CONTINUE on each path.
AuthResult TimeCheckProcessor::checkTempKeyHolidayExemption(AuthContext& context, IDataProvider& provider) {
    if (!context.user) {
        AuthLogger::info("[TimeCheckProcessor:%d] temp_key no user, skip holiday exemption", __LINE__);
        return CONTINUE;
    }
    const UserData& user = *context.user;
    const int64_t now = AuthClock::wallSeconds();
    const std::vector<std::shared_ptr<ScheduleData>> schedules =
        provider.getSchedules(user.scheduleRelay, user.userType);
    const LocalNow local(now);
    bool exempt = false;
    for (const std::shared_ptr<ScheduleData>& schedule : schedules) {
        // The cheap flag is tested before the time, so schedules that do not exempt are never
        // evaluated. The first match is enough.
        if (!schedule || !schedule->holidayExemption || !isScheduleValid(*schedule, local)) continue;
        AuthLogger::info("[TimeCheckProcessor:%d] temp_key active exempting schedule=%s", __LINE__,
                         schedule->scheduleId.c_str());
        exempt = true;
        break;
    }
    // Written when no schedule exempts as well, so that each relay ends with a definite flag.
    for (const std::string& relay : context.relays) {
        context.relayHolidayExempt[relay] = exempt;
        context.relayStatus[relay].holidayExempt = exempt;
    }
    AuthLogger::info("[TimeCheckProcessor:%d] temp_key user=%s, schedules=%d, hasExemption=%d", __LINE__,
                     user.perId.c_str(), static_cast<int>(schedules.size()), exempt ? 1 : 0);
    return CONTINUE;
}

// This form and the three after it convert the clock on each call. Code that tests several
// schedules should build one LocalNow and pass that.
bool TimeCheckProcessor::isScheduleValid(const ScheduleData& schedule, int64_t now) {
    return isScheduleValid(schedule, LocalNow(now));
}

bool TimeCheckProcessor::isInDailyTime(const std::string& startTime, const std::string& endTime,
                                       int64_t now) {
    return isInDailyTime(startTime, endTime, LocalNow(now));
}

bool TimeCheckProcessor::isWeeklyMatch(const std::string& weekly, int64_t now) {
    return isWeeklyMatch(weekly, LocalNow(now));
}

bool TimeCheckProcessor::isInDateRange(const std::string& startDate, const std::string& endDate,
                                       int64_t now) {
    return isInDateRange(startDate, endDate, LocalNow(now));
}

// The daily window applies to every type; the type then adds its own condition. Type 1 adds none,
// type 2 a weekday, and type 3 both a weekday and a date range.
bool TimeCheckProcessor::isScheduleValid(const ScheduleData& schedule, const LocalNow& now) {
    AuthLogger::info(
        "[TimeCheckProcessor:%d] isScheduleValid: id=%d, type=%d, startTime=%s, endTime=%s, "
        "weekly=%s, startDate=%s, endDate=%s, relay=%s",
        __LINE__, static_cast<int>(schedule.id), static_cast<int>(schedule.type), schedule.startTime.c_str(),
        schedule.endTime.c_str(), schedule.weekly.c_str(), schedule.startDate.c_str(),
        schedule.endDate.c_str(), schedule.relay.c_str());
    if (!isInDailyTime(schedule.startTime, schedule.endTime, now)) {
        AuthLogger::info("[TimeCheckProcessor:%d] isInDailyTime=false", __LINE__);
        return false;
    }
    AuthLogger::info("[TimeCheckProcessor:%d] isInDailyTime=true", __LINE__);
    switch (schedule.type) {
        case 1:
            AuthLogger::info("[TimeCheckProcessor:%d] type=DAILY, passed", __LINE__);
            return true;
        case 2: {
            const bool weekly = isWeeklyMatch(schedule.weekly, now);
            AuthLogger::info("[TimeCheckProcessor:%d] type=WEEKLY, isWeeklyMatch=%d", __LINE__,
                             weekly ? 1 : 0);
            return weekly;
        }
        case 3: {
            const bool weekly = isWeeklyMatch(schedule.weekly, now);
            AuthLogger::info("[TimeCheckProcessor:%d] type=DATE, isWeeklyMatch=%d", __LINE__, weekly ? 1 : 0);
            // A day inside the date range still fails if its weekday digit is missing, so an empty
            // weekly text closes a type 3 schedule entirely.
            if (!weekly) return false;
            const bool inRange = isInDateRange(schedule.startDate, schedule.endDate, now);
            AuthLogger::info("[TimeCheckProcessor:%d] type=DATE, isInDateRange=%d", __LINE__,
                             inRange ? 1 : 0);
            return inRange;
        }
        // An unknown type counts as inactive, so it cannot open a relay.
        default:
            AuthLogger::info("[TimeCheckProcessor:%d] unknown type=%d", __LINE__,
                             static_cast<int>(schedule.type));
            return false;
    }
}

// Comparing as text works because every field is zero-padded: 08:30:00 lies between 08:00:00 and
// 18:00:00, and both ends are inclusive. The bounds need the same form, as "9:00:00" would sort
// after "10:00:00".
bool TimeCheckProcessor::isInDailyTime(const std::string& startTime, const std::string& endTime,
                                       const LocalNow& now) {
    const std::string& current = now.hms;
    AuthLogger::info("[TimeCheckProcessor:%d] isInDailyTime: current=%s, start=%s, end=%s", __LINE__,
                     current.c_str(), startTime.c_str(), endTime.c_str());
    // A window whose start is after its end (22:00:00-06:00:00) never holds.
    return !current.empty() && startTime <= current && current <= endTime;
}

bool TimeCheckProcessor::isWeeklyMatch(const std::string& weekly, const LocalNow& now) {
    // A zeroed tm would otherwise pass for a Sunday, whose tm_wday is 0.
    if (!now.valid) return false;
    AuthLogger::info("[TimeCheckProcessor:%d] isWeeklyMatch: wday=%d, weekly=%s", __LINE__, now.local.tm_wday,
                     weekly.c_str());
    // tm_wday runs from 0 for Sunday to 6 for Saturday, and weekly lists the allowed digits. "135"
    // matches on Monday, Wednesday and Friday; an empty text never matches.
    return weekly.find(static_cast<char>('0' + now.local.tm_wday)) != std::string::npos;
}

bool TimeCheckProcessor::isInDateRange(const std::string& startDate, const std::string& endDate,
                                       const LocalNow& now) {
    const std::string& current = now.ymd;
    // The start takes the first 8 characters and the end the last 8. If both texts held
    // "20240501-20240531", the range would run from 20240501 to 20240531.
    const std::string start = withoutDashes(startDate).substr(0, 8);
    const std::string end = lastChars(withoutDashes(endDate), 8);
    AuthLogger::info("[TimeCheckProcessor:%d] isInDateRange: current=%s, start=%s, end=%s", __LINE__,
                     current.c_str(), start.c_str(), end.c_str());
    // Both dates are inclusive. An empty start sorts before every date and leaves that side open,
    // while an empty end never matches.
    return !current.empty() && start <= current && current <= end;
}

AUTH_ENGINE_REGISTER_PROCESSOR("TimeCheck", TimeCheckProcessor);

}  // namespace processors
}  // namespace auth_engine

/*
 * Refuses all relays of the request when the host still holds a recent entry record for the user.
 * Requests without relays or without a user, and those made while the restriction is off, pass on
 * unchanged. Otherwise the host first purges records older than the window and is then asked for
 * one under the user's key; a hit empties the relay list and fails the request. Entry records are
 * read and purged here, not written.
 */
#include "auth_engine/processors/EntryRestrictionProcessor.h"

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
}  // namespace

bool EntryRestrictionProcessor::isEntryRestricted(const UserData& user, const AuthConfig& config,
                                                  IDataProvider& provider, int64_t nowUptimeMs) {
    // A user without an id has no key to look up and is not restricted.
    if (!config.entryRestrictionEnabled || user.perId.empty()) return false;
    // Must come before the lookup, which does not compare ages itself. At uptime 100000 with a
    // window of 60 seconds the limit is 40000. The cast keeps the multiplication in 64 bits.
    provider.purgeEntryRecords(nowUptimeMs - static_cast<int64_t>(config.entryRestrictionWindowSec) * 1000);
    // The type is part of the key, so person 7 of type 1 ("1:7") and person 7 of type 2 ("2:7")
    // have separate records.
    const std::string userKey = std::to_string(user.userType) + ":" + user.perId;
    int64_t recordUptime = 0;
    // The record's presence decides; its time is only logged.
    const bool restricted = provider.getEntryRecord(userKey, recordUptime);
    AuthLogger::info(
        "[EntryRestrictionProcessor:%d] perId=%s, userKey=%s, recordUptime=%lld, currentUptime=%lld, "
        "restricted=%d",
        __LINE__, user.perId.c_str(), userKey.c_str(), static_cast<long long>(recordUptime),
        static_cast<long long>(nowUptimeMs), restricted ? 1 : 0);
    return restricted;
}

AuthResult EntryRestrictionProcessor::process(AuthContext& context, IDataProvider& provider) {
    if (context.relays.empty()) {
        AuthLogger::info("[EntryRestrictionProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    if (!context.user) {
        AuthLogger::info("[EntryRestrictionProcessor:%d] result=%s, no user", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    const AuthConfig config = provider.getAuthConfig();
    if (!config.entryRestrictionEnabled) {
        AuthLogger::info("[EntryRestrictionProcessor:%d] result=%s, disabled", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }
    const UserData& user = *context.user;
    if (!isEntryRestricted(user, config, provider, AuthClock::uptimeMs())) {
        AuthLogger::info("[EntryRestrictionProcessor:%d] result=%s, perId=%s", __LINE__, resultText(CONTINUE),
                         user.perId.c_str());
        return CONTINUE;
    }
    // A copy, because the list is cleared below and still needed for the response and the log.
    const std::vector<std::string> restricted = context.relays;
    RelayFilter::recordFailed(context, restricted, "EntryRestriction");
    context.relays.clear();
    // Assigned rather than appended, so the response lists exactly the relays refused here.
    context.response.failedRelays = restricted;
    StepOutcome::refuse(context, UNSPECIFIED, "Entry restriction active");
    AuthLogger::info("[EntryRestrictionProcessor:%d] result=%s, perId=%s, restricted=%s", __LINE__,
                     resultText(FAILED), user.perId.c_str(), joinRelayVector(restricted).c_str());
    return FAILED;
}

AUTH_ENGINE_REGISTER_PROCESSOR("EntryRestriction", EntryRestrictionProcessor);

}  // namespace processors
}  // namespace auth_engine

/*
 * Checks anti-passback by sending the provider one request per relay and weighing the results once
 * none is outstanding. A first run of process picks the relays, sends the requests and returns
 * ASYNC_PENDING; a later run on the same context finds the results complete and turns them into a
 * verdict. Everything that must survive between the two runs lives in the context, while the
 * object itself holds just the engine pointer. processRelays shares the sending part but leaves
 * relay selection to its caller.
 */
#include "auth_engine/processors/AntiPassbackProcessor.h"


#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/RelayFilter.h"

namespace auth_engine {
namespace processors {

namespace {
bool passes(AuthResult status) {
    return status == SUCCESS || status == CONTINUE;
}

// Takes the list by value because dropRepeats edits its argument in place; the caller's list stays
// as it was.
std::vector<std::string> uniqueInOrder(std::vector<std::string> relays) {
    RelayFilter::dropRepeats(relays);
    return relays;
}

// Stands in when no engine is set, so the provider still receives a callback it can invoke; the
// answer is dropped.
void ignoreAnswer(const std::string&, const AuthResponse&, const AuthContext&) {}
}  // namespace

// A context without a user is never eligible, and process relies on that when it later
// dereferences context.user without another check.
bool AntiPassbackProcessor::isEligible(const AuthContext& context) {
    return context.user && (context.user->userType == 1 || context.user->userType == 2);
}

// All result entries and the pending count are in place before the first send, so an answer that
// arrives while the loop still runs finds the full set. Callers judge the outcome by the pending
// count afterwards.
void AntiPassbackProcessor::sendPerRelay(AuthContext& context, IDataProvider& provider,
                                         const std::vector<std::string>& requested, bool logEach) {
    // A relay named twice would hold the pending count above zero for good.
    const std::vector<std::string> relays = uniqueInOrder(requested);
    const std::string& id = context.requestId;
    context.antiPassbackResults.clear();
    context.antiPassbackPending = static_cast<int>(relays.size());
    for (const std::string& relay : relays) {
        AntiPassbackSubResult& entry = context.antiPassbackResults[relay];
        entry.relay = relay;
    }
    // Registered before anything is sent: the host may answer at once.
    if (engine)
        for (const std::string& relay : relays) engine->registerSubRequest(id + "_ap_" + relay, id);

    // Must be a copy: the loop below narrows antiPassbackRelays to a single relay per request, and
    // a reference would lose the full list.
    const std::vector<std::string> fullList = context.antiPassbackRelays;
    const UserData user = context.user ? *context.user : UserData();
    for (const std::string& relay : relays) {
        // Has to match the key registered above. Request "42" with relay "A" gives "42_ap_A" in
        // both places.
        const std::string subId = id + "_ap_" + relay;
        AuthCallback callback = engine ? engine->makeAnswerCallback(subId) : AuthCallback(ignoreAnswer);
        // The provider receives the whole context, so the list is cut down to the one relay this
        // request is about.
        context.antiPassbackRelays = {relay};
        std::string sent;
        try {
            sent = provider.requestAntiPassback(context.request, user, context, std::move(callback));
        } catch (...) {
            // Restores the list before the exception travels on, or the caller would be left with
            // a context naming one relay.
            context.antiPassbackRelays = fullList;
            throw;
        }
        context.antiPassbackRelays = fullList;
        // An empty return means the request did not go out. The entry is closed here and the count
        // lowered, otherwise the round would wait for an answer forever: with three relays and one
        // empty return, two stay pending.
        if (sent.empty()) {
            AntiPassbackSubResult& entry = context.antiPassbackResults[relay];
            entry.status = FAILED;
            entry.done = true;
            --context.antiPassbackPending;
            // Nothing will ever answer this sub-request.
            if (engine) engine->eraseSubRequest(subId);
            if (logEach)
                AuthLogger::info("[AntiPassbackProcessor:%d] relay=%s offline, skipped", __LINE__,
                                 relay.c_str());
        } else if (logEach) {
            AuthLogger::info("[AntiPassbackProcessor:%d] relay=%s request sent, subRequestId=%s", __LINE__,
                             relay.c_str(), subId.c_str());
        }
    }
}

AuthResult AntiPassbackProcessor::processRelays(AuthContext& context, IDataProvider& provider,
                                                const std::vector<std::string>& relays) {
    return processRelays(context, provider, relays, provider.getAuthConfig());
}

AuthResult AntiPassbackProcessor::processRelays(AuthContext& context, IDataProvider& provider,
                                                const std::vector<std::string>& relays,
                                                const AuthConfig& config) {
    // Drops the results of an earlier round before the early exit below. Leftover entries with a
    // pending count of zero are what process takes for a finished round.
    context.antiPassbackResults.clear();
    context.antiPassbackPending = 0;
    if (!config.antiPassbackEnabled || context.request.openDoorType == REMOTE_CONTROL || !isEligible(context))
        return CONTINUE;
    context.antiPassbackRelayMap = config.antiPassbackRelayMap;
    // The relays are used as given, with no look at their configured direction; the caller has to
    // have sorted them already.
    context.antiPassbackRelays = relays;
    sendPerRelay(context, provider, relays, false);
    // Zero also covers an empty relay list, for which nothing was sent and the chain may go on.
    return context.antiPassbackPending > 0 ? ASYNC_PENDING : CONTINUE;
}

AuthResult AntiPassbackProcessor::process(AuthContext& context, IDataProvider& provider) {
    AuthResponse& response = context.response;
    // Tells the second run from the first: entries exist and none is outstanding. The
    // configuration is not read again on this path, so a change made in the meantime does not
    // affect the verdict.
    if (!context.antiPassbackResults.empty() && context.antiPassbackPending == 0) {
        std::vector<std::string> passed;
        std::vector<std::string> failed;
        for (const auto& entry : context.antiPassbackResults) {
            if (passes(entry.second.status)) {
                passed.push_back(entry.first);
            } else {
                failed.push_back(entry.first);
                context.relayFailReasons[entry.first] = "AntiPassback";
            }
        }
        // A partial refusal is reported even though the step then returns CONTINUE. If A passes
        // and B fails, the response carries the fail code and B, while A may still open.
        if (!failed.empty()) {
            response.failCode = ANTI_PASSBACK_DENIED;
            response.failedRelays = failed;
            context.failedRelays = failed;
        }
        if (passed.empty()) {
            response.message = "Anti-passback failed for all relays";
            AuthLogger::info("[AntiPassbackProcessor:%d] resume result=%s, all relays failed", __LINE__,
                             AuthLogger::authResultToString(FAILED));
            return FAILED;
        }
        if (!failed.empty()) {
            std::vector<std::string> kept;
            // Filters context.relays instead of taking the passed list, because relays that were
            // never asked about have no entry and must stay. With {A, B, C}, A passed, B refused
            // and C not checked, {A, C} remains in its old order.
            for (const std::string& relay : context.relays) {
                auto it = context.antiPassbackResults.find(relay);
                const bool refused =
                    it != context.antiPassbackResults.end() && it->second.done && !passes(it->second.status);
                if (!refused) kept.push_back(relay);
            }
            context.relays = kept;
        }
        AuthLogger::info("[AntiPassbackProcessor:%d] resume result=%s, passed=%zu failed=%zu", __LINE__,
                         AuthLogger::authResultToString(CONTINUE), passed.size(), failed.size());
        return CONTINUE;
    }

    const AuthConfig config = provider.getAuthConfig();
    if (!config.antiPassbackEnabled) {
        AuthLogger::info("[AntiPassbackProcessor:%d] result=%s, disabled", __LINE__,
                         AuthLogger::authResultToString(CONTINUE));
        return CONTINUE;
    }
    if (context.request.openDoorType == REMOTE_CONTROL) {
        AuthLogger::info("[AntiPassbackProcessor:%d] result=%s, skip for remote control", __LINE__,
                         AuthLogger::authResultToString(CONTINUE));
        return CONTINUE;
    }
    if (!isEligible(context)) {
        AuthLogger::info("[AntiPassbackProcessor:%d] result=%s, user is not eligible", __LINE__,
                         AuthLogger::authResultToString(CONTINUE));
        return CONTINUE;
    }
    for (const auto& entry : config.antiPassbackRelayMap)
        AuthLogger::info("[AntiPassbackProcessor:%d] antiPassbackRelayMap relay=%s, direction=%d", __LINE__,
                         entry.first.c_str(), entry.second);
    std::vector<std::string> relays;
    for (const std::string& relay : context.relays) {
        // A relay that is absent from the map or mapped to direction 0 needs no check. With the
        // map {A: 1, B: 0} and relays A, B and C, only A is asked about.
        auto it = config.antiPassbackRelayMap.find(relay);
        if (it != config.antiPassbackRelayMap.end() && it->second != 0) relays.push_back(relay);
    }
    // Set before sending, since sendPerRelay saves this list and puts it back after each request.
    context.antiPassbackRelays = relays;
    context.antiPassbackRelayMap = config.antiPassbackRelayMap;
    AuthLogger::info("[AntiPassbackProcessor:%d] antiPassbackRelays count=%zu", __LINE__, relays.size());
    if (relays.empty()) {
        AuthLogger::info("[AntiPassbackProcessor:%d] result=%s, no relay needs anti-passback", __LINE__,
                         AuthLogger::authResultToString(CONTINUE));
        return CONTINUE;
    }

    // Without a request id there is no prefix for sub-request keys. One request then covers the
    // whole list with an empty callback, and no result entries are created.
    if (context.requestId.empty()) {
        const UserData user = *context.user;
        const std::string sent = provider.requestAntiPassback(context.request, user, context, AuthCallback());
        if (sent.empty()) {
            response.message = "Anti-passback check skipped (offline mode)";
            AuthLogger::info("[AntiPassbackProcessor:%d] result=%s", __LINE__,
                             AuthLogger::authResultToString(CONTINUE));
            return CONTINUE;
        }
        response.message = "Anti-passback verification pending (no callback)";
        AuthLogger::info("[AntiPassbackProcessor:%d] result=%s", __LINE__,
                         AuthLogger::authResultToString(ASYNC_PENDING));
        return ASYNC_PENDING;
    }

    sendPerRelay(context, provider, relays, true);
    if (context.antiPassbackPending > 0) {
        response.message = "Anti-passback verification pending";
        AuthLogger::info("[AntiPassbackProcessor:%d] result=%s, pending=%d", __LINE__,
                         AuthLogger::authResultToString(ASYNC_PENDING), context.antiPassbackPending);
        return ASYNC_PENDING;
    }
    response.message = "Anti-passback check skipped (all relays offline)";
    AuthLogger::info("[AntiPassbackProcessor:%d] result=%s, all offline", __LINE__,
                     AuthLogger::authResultToString(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("AntiPassback", AntiPassbackProcessor);

}  // namespace processors
}  // namespace auth_engine

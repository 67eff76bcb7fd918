/*
 * Asks the host about each interlocked relay and keeps the tally of open questions in the context.
 * process picks the relays to ask about, processRelays resets the tally, registers a sub-request
 * for each relay and then sends, and retryPendingRelays sends again for entries not yet done. The
 * done flag and interlockPending must move together: closing an entry takes one off the count.
 * Answers travel through the engine's callback under the sub-request's id, so without setEngine
 * they are discarded.
 */
#include "auth_engine/processors/InterlockProcessor.h"

#include <set>

#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"

namespace auth_engine {
namespace processors {

namespace {
// Registration, callback and erasure all build the id here, so they meet on the same entry:
// request "r7" and relay "2" give "r7_il_2".
std::string subRequestId(const AuthContext& context, const std::string& relay) {
    return context.requestId + "_il_" + relay;
}

void ignoreAnswer(const std::string&, const AuthResponse&, const AuthContext&) {}
}  // namespace

void InterlockProcessor::registerRelay(const AuthContext& context, const std::string& relay) {
    if (engine && !context.requestId.empty())
        engine->registerSubRequest(subRequestId(context, relay), context.requestId);
}

void InterlockProcessor::sendRelay(AuthContext& context, IDataProvider& provider, const std::string& relay) {
    const std::string subId = subRequestId(context, relay);
    AuthCallback callback = engine ? engine->makeAnswerCallback(subId) : AuthCallback(ignoreAnswer);
    const std::string sent = provider.requestInterlock(context.request, relay, context, std::move(callback));
    // A non-empty string means the question is out and the entry stays open. An empty one closes
    // the entry as failed at once, so the request does not wait for that relay.
    if (!sent.empty()) return;
    InterlockSubResult& entry = context.interlockResults[relay];
    // A done entry has already left the count; closing it again would lower interlockPending twice
    // for one relay.
    if (entry.done) return;
    entry.status = FAILED;
    entry.done = true;
    --context.interlockPending;
    context.relayFailReasons[relay] = "Interlock";
    // Nothing will ever answer this sub-request.
    if (engine) engine->eraseSubRequest(subId);
    AuthLogger::info("[InterlockProcessor:%d] relay=%s request not sent", __LINE__, relay.c_str());
}

AuthResult InterlockProcessor::processRelays(AuthContext& context, IDataProvider& provider,
                                             const std::vector<std::string>& relays) {
    if (relays.empty()) return CONTINUE;
    context.interlockRequestRelays = relays;
    context.interlockRelays = relays;
    context.interlockResults.clear();
    // Entries and registrations are complete before the first send, so a send that fails at once
    // lowers a count that already covers all relays. Relays "1", "2", "1" give two entries and a
    // count of 2; if "1" cannot be sent, 1 remains and the result is ASYNC_PENDING.
    for (const std::string& relay : relays) {
        InterlockSubResult& entry = context.interlockResults[relay];
        entry.relay = relay;
        registerRelay(context, relay);
    }
    // A relay named twice is asked about once.
    context.interlockPending = static_cast<int>(context.interlockResults.size());
    std::set<std::string> sent;
    for (const std::string& relay : relays)
        if (sent.insert(relay).second) sendRelay(context, provider, relay);

    AuthResponse& response = context.response;
    if (context.interlockPending > 0) {
        response.message = "Interlock verification pending";
        AuthLogger::info("[InterlockProcessor:%d] result=%s, pending=%d", __LINE__,
                         AuthLogger::authResultToString(ASYNC_PENDING), context.interlockPending);
        return ASYNC_PENDING;
    }
    response.result = FAILED;
    response.failCode = INTERLOCK_DENIED;
    response.failedRelays = relays;
    context.failedRelays = relays;
    response.message = "Interlock request failed";
    AuthLogger::info("[InterlockProcessor:%d] result=%s, no request sent", __LINE__,
                     AuthLogger::authResultToString(FAILED));
    return FAILED;
}

AuthResult InterlockProcessor::retryPendingRelays(AuthContext& context, IDataProvider& provider,
                                                  const std::vector<std::string>& relays) {
    for (const std::string& relay : relays) {
        auto it = context.interlockResults.find(relay);
        // Looking up with find keeps an unknown relay from creating an entry that interlockPending
        // never counted.
        if (it == context.interlockResults.end() || it->second.done) continue;
        registerRelay(context, relay);
        sendRelay(context, provider, relay);
    }
    // Judged on the count of the whole context, not just the relays passed in: an open entry
    // outside the list still yields ASYNC_PENDING.
    return context.interlockPending < 1 ? FAILED : ASYNC_PENDING;
}

AuthResult InterlockProcessor::process(AuthContext& context, IDataProvider& provider) {
    const AuthConfig config = provider.getAuthConfig();
    std::vector<std::string> relays;
    if (config.interlockEnabled) {
        for (const std::string& relay : context.relays) {
            auto it = config.interlockRelayMap.find(relay);
            // A relay missing from the map counts as not interlocked, like one mapped to false.
            // With "1" true and "2" false, relays "1", "2", "3" lead to a question about "1"
            // alone.
            if (it != config.interlockRelayMap.end() && it->second) relays.push_back(relay);
        }
    }
    if (relays.empty()) return CONTINUE;
    return processRelays(context, provider, relays);
}

AUTH_ENGINE_REGISTER_PROCESSOR("Interlock", InterlockProcessor);

}  // namespace processors
}  // namespace auth_engine

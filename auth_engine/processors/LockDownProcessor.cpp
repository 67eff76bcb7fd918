/*
 * Takes locked relays out of context.relays and refuses the request when none is left. The user's
 * bypass is tested before the host is asked, RelayFilter::dropListed does the removal and its
 * records, and StepOutcome::refuse completes the response for a full lockdown.
 */
#include "auth_engine/processors/LockDownProcessor.h"

#include <vector>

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

AuthResult LockDownProcessor::process(AuthContext& context, IDataProvider& provider) {
    // Leaving here keeps a request that had no relays to begin with from reaching the emptiness
    // test after the filtering and being refused as fully locked.
    if (context.relays.empty()) {
        AuthLogger::info("[LockDownProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    // Requests without a user (HTTP, input, relay keys) have no bypass.
    if (context.user && context.user->lockDownBypass > 0) {
        AuthLogger::info("[LockDownProcessor:%d] result=%s (bypass)", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    const std::vector<std::string> locked = provider.getLockedRelays(context.relays);
    if (locked.empty()) {
        AuthLogger::info("[LockDownProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    // With relays "1", "2", "3" and "2" locked, the chain goes on with "1" and "3".
    // response.result is not touched by this call, so a partial pass is told by the return value,
    // not by the fail code.
    RelayFilter::dropListed(context, locked, "LockDown", LOCKDOWN);
    if (context.relays.empty()) {
        StepOutcome::refuse(context, LOCKDOWN, "All relays are in lockdown");
        AuthLogger::info("[LockDownProcessor:%d] result=%s, all locked", __LINE__, resultText(FAILED));
        return FAILED;
    }
    AuthLogger::info("[LockDownProcessor:%d] partial pass, locked=%s, remaining=%s", __LINE__,
                     joinRelayVector(locked).c_str(), joinRelayVector(context.relays).c_str());
    AuthLogger::info("[LockDownProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("LockDown", LockDownProcessor);

}  // namespace processors
}  // namespace auth_engine

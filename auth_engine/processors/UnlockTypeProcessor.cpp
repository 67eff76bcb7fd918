/*
 * Asks the provider which of the current relays may not be opened by this kind of opening and
 * takes them out of context.relays. It acts only at the internal reader; other readers, relay keys
 * and requests flagged to skip it pass unchanged. The request fails only when no relay is left, so
 * a partial ban lets the chain go on with the rest.
 */
#include "auth_engine/processors/UnlockTypeProcessor.h"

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

AuthResult UnlockTypeProcessor::process(AuthContext& context, IDataProvider& provider) {
    const AuthRequest& request = context.request;
    AuthLogger::error("[UnlockTypeProcessor:%d] process, readerType=%d", __LINE__,
                      static_cast<int>(request.readerType));
    // UserLookupProcessor sets this flag for public PINs, whose relays come straight from the
    // provider.
    if (context.skipUnlockType) {
        AuthLogger::info("[UnlockTypeProcessor:%d] skipUnlockType, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }
    if (request.readerType != INTERNAL) {
        AuthLogger::info("[UnlockTypeProcessor:%d] readerType is not internal, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }
    if (request.openDoorType == RELAY_KEY) {
        AuthLogger::info("[UnlockTypeProcessor:%d] relay key skips unlock type, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }
    // Tested before the provider is asked, because an empty list after the filtering below means
    // that everything was forbidden and leads to a refusal.
    if (context.relays.empty()) {
        AuthLogger::info("[UnlockTypeProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    const std::vector<std::string> forbidden =
        provider.getUnlockTypeForbiddenRelays(context.relays, request.openDoorType);
    if (forbidden.empty()) {
        AuthLogger::info("[UnlockTypeProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    RelayFilter::dropListed(context, forbidden, "UnlockType", UNLOCK_TYPE_FORBIDDEN);
    // The list is read again after dropListed. If two relays came in and one was forbidden, one
    // remains and the request goes on.
    if (context.relays.empty()) {
        StepOutcome::refuse(context, UNLOCK_TYPE_FORBIDDEN, "Forbidden open type for all relays");
        AuthLogger::info("[UnlockTypeProcessor:%d] result=%s, all forbidden", __LINE__, resultText(FAILED));
        return FAILED;
    }
    AuthLogger::info("[UnlockTypeProcessor:%d] partial pass, forbidden=%s, remaining=%s", __LINE__,
                     joinRelayVector(forbidden).c_str(), joinRelayVector(context.relays).c_str());
    AuthLogger::info("[UnlockTypeProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("UnlockType", UnlockTypeProcessor);

}  // namespace processors
}  // namespace auth_engine

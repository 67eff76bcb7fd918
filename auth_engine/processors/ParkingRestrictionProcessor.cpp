/*
 * Puts a licence-plate request to the host and decides whether the chain waits for the answer.
 * process also serves the resumed pass, reading the outcome from the response before it would ask;
 * processRelays does not look at the response and ignores its relay list. Both read the
 * configuration afresh and call applies before send, because send dereferences context.user. An
 * empty string from the host lets the request continue.
 */
#include "auth_engine/processors/ParkingRestrictionProcessor.h"

#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"

namespace auth_engine {
namespace processors {

namespace {
void ignoreAnswer(const std::string&, const AuthResponse&, const AuthContext&) {}
}  // namespace

// The null test on the user comes before its userType is read, and it is also what makes the
// dereference in send valid.
bool ParkingRestrictionProcessor::applies(const AuthConfig& config, const AuthContext& context) {
    return config.parkingRestrictionEnabled && context.request.openDoorType == LICENSE_PLATE &&
           context.user && context.user->userType == 1;
}

std::string ParkingRestrictionProcessor::send(AuthContext& context, IDataProvider& provider,
                                              bool withCallback) {
    AuthCallback callback;
    // Without an engine the host still gets a callable callback, one that drops the answer. When
    // no callback is wanted, the default-constructed one is passed.
    if (withCallback)
        callback = engine ? engine->makeAnswerCallback(context.requestId) : AuthCallback(ignoreAnswer);
    const std::string plate = context.request.credential;
    return provider.requestParkingCheck(context.request, *context.user, plate, context, std::move(callback));
}

AuthResult ParkingRestrictionProcessor::processRelays(AuthContext& context, IDataProvider& provider,
                                                      const std::vector<std::string>&) {
    const AuthConfig config = provider.getAuthConfig();
    if (!applies(config, context)) return CONTINUE;
    // Without a request id an answer could not be matched to this context, so the host is told and
    // the request goes on without waiting.
    if (context.requestId.empty()) {
        send(context, provider, false);
        return CONTINUE;
    }
    return send(context, provider, true).empty() ? CONTINUE : ASYNC_PENDING;
}

AuthResult ParkingRestrictionProcessor::process(AuthContext& context, IDataProvider& provider) {
    const OpenDoorType type = context.request.openDoorType;
    if (type == PUBLIC_PIN || type == LATCH_PIN) {
        AuthLogger::info("[ParkingRestrictionProcessor:%d] openType=%d, skip", __LINE__,
                         static_cast<int>(type));
        return CONTINUE;
    }
    AuthResponse& response = context.response;
    // These two tests recognise a resumed pass by what the answer left in the response. They stand
    // before the send, otherwise resuming would put the same question again.
    if (response.result == SUCCESS) {
        AuthLogger::info("[ParkingRestrictionProcessor:%d] resume result=%s", __LINE__,
                         AuthLogger::authResultToString(CONTINUE));
        return CONTINUE;
    }
    // Other fail codes do not stop the request here: a partial pass in LockDownProcessor, for
    // instance, leaves LOCKDOWN in the response while relays remain.
    if (response.failCode == PARKING_DENIED) {
        AuthLogger::info("[ParkingRestrictionProcessor:%d] resume result=%s", __LINE__,
                         AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    const AuthConfig config = provider.getAuthConfig();
    AuthResult result = CONTINUE;
    if (applies(config, context)) {
        const bool withCallback = !context.requestId.empty();
        if (send(context, provider, withCallback).empty()) {
            response.message = "Parking restriction check skipped (offline mode)";
        } else {
            response.message = withCallback ? "Parking restriction check pending"
                                            : "Parking restriction check pending (no callback)";
            result = ASYNC_PENDING;
        }
    }
    AuthLogger::info("[ParkingRestrictionProcessor:%d] result=%s", __LINE__,
                     AuthLogger::authResultToString(result));
    return result;
}

AUTH_ENGINE_REGISTER_PROCESSOR("ParkingRestriction", ParkingRestrictionProcessor);

}  // namespace processors
}  // namespace auth_engine

/*
 * Has a temporary key checked by the host in two passes over the same context. The first pass in
 * process sends the key and returns ASYNC_PENDING; once tempKeyData is present, process hands over
 * to resume, which rejects refused answers, copies the answer's details into the request, finds
 * the user and settles the targets. Refusals must be tested before anything from the answer is
 * used. The response carries state between the passes, so its result and failCode are read as part
 * of the answer.
 */
#include "auth_engine/processors/TempKeyProcessor.h"

#include <memory>
#include <vector>

#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/RelayFilter.h"
#include "auth_engine/processors/StepOutcome.h"

namespace auth_engine {
namespace processors {

namespace {

// Temporary keys must not reach syslog.
constexpr const char* kMaskedKey = "****";
constexpr const char* kDeniedText = "Temp key vovivuz denied";

// The host's own text, when it gave one, is kept.
AuthResult refuseKeepingMessage(AuthContext& context, int code, const char* message) {
    // StepOutcome::refuse would overwrite the message; here the fixed text is a fallback for an
    // empty one.
    AuthResponse& response = context.response;
    response.result = FAILED;
    response.failCode = static_cast<AuthFailCode>(code);
    if (response.message.empty()) response.message = message;
    return FAILED;
}

// The host's answer says the key is refused: nothing it brings may open.
AuthResult refuseFailedAnswer(AuthContext& context) {
    AuthResponse& response = context.response;
    // A refusal that came without a code is given USER_NOT_FOUND, so the response does not end up
    // failed but UNSPECIFIED; a specific code is passed on unchanged.
    refuseKeepingMessage(context, response.failCode == UNSPECIFIED ? USER_NOT_FOUND : response.failCode,
                         kDeniedText);
    response.targets.clear();
    AuthLogger::info("[TempKeyProcessor:%d] vovivuz failed, result=%s", __LINE__,
                     AuthLogger::authResultToString(FAILED));
    return FAILED;
}

}  // namespace

AuthResult TempKeyProcessor::process(AuthContext& context, IDataProvider& provider) {
    if (context.request.openDoorType != TEMP_KEY) {
        AuthLogger::info("[TempKeyProcessor:%d] non-temp-key, result=%s", __LINE__,
                         AuthLogger::authResultToString(CONTINUE));
        return CONTINUE;
    }
    // Comes before the credential test and the send, so an answered request is not sent a second
    // time.
    if (context.tempKeyData) return resume(context, provider);

    AuthResponse& response = context.response;
    // Resumed on an answer without the cloud client's data: a refusal still
    // stands, where asking again would let a later answer overturn it.
    if (context.pendingProcessor == getName() && (response.result == FAILED || response.failCode != UNSPECIFIED))
        return refuseFailedAnswer(context);
    if (context.request.credential.empty()) {
        StepOutcome::refuse(context, USER_NOT_FOUND, "Temp key is empty");
        AuthLogger::info("[TempKeyProcessor:%d] empty temp key, result=%s", __LINE__,
                         AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    // Loaded once, so the null test and the call below use the same pointer even if the engine is
    // set meanwhile.
    AuthEngine* owner = engine.load();
    // Without an engine the answer has nowhere to go; the engine's timeout ends the wait.
    const AuthCallback callback =
        owner ? owner->makeAnswerCallback(context.requestId)
              : AuthCallback([](const std::string&, const AuthResponse&, const AuthContext&) {});
    if (!provider.requestTempKey(context, callback)) {
        StepOutcome::refuse(context, TEMP_KEY_FAILED, "Temp key request failed");
        AuthLogger::info("[TempKeyProcessor:%d] send failed, result=%s", __LINE__,
                         AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    // Marks the response as waiting. On resumption this value differs from FAILED, so an answer
    // that leaves it in place is not mistaken for a refusal.
    response.result = ASYNC_PENDING;
    AuthLogger::info("[TempKeyProcessor:%d] request sent, result=%s", __LINE__,
                     AuthLogger::authResultToString(ASYNC_PENDING));
    return ASYNC_PENDING;
}

AuthResult TempKeyProcessor::resume(AuthContext& context, IDataProvider& provider) {
    // A reference into the context: the values written to the request below are what later steps
    // read.
    AuthRequest& request = context.request;
    AuthResponse& response = context.response;
    // The answer object may still be shared with the host: work on a copy.
    auto answer = std::make_shared<TempKeyAuthData>(*context.tempKeyData);
    context.tempKeyData = answer;

    // The answer's own code takes precedence over the one in the response, and the targets are
    // cleared so that a refused key leaves none there.
    if (answer->failCode != 0) {
        refuseKeepingMessage(context, answer->failCode, kDeniedText);
        response.targets.clear();
        AuthLogger::info("[TempKeyProcessor:%d] vovivuz failCode=%d, result=%s", __LINE__,
                         static_cast<int>(answer->failCode), AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    // An answer whose own code is 0 can still be refused through the response, so both places are
    // checked before the user lookup.
    if (response.result == FAILED || response.failCode != UNSPECIFIED) return refuseFailedAnswer(context);

    // Filled in before findTempKeyUser, which receives the answer and not the request's
    // credential. The fields after it replace request values just where the answer has something:
    // an empty text or an origin of 0 keeps what was there.
    if (answer->key.empty()) answer->key = request.credential;
    if (!answer->requestText4.empty()) request.requestText4 = answer->requestText4;
    if (!answer->requestText2.empty()) request.requestText2 = answer->requestText2;
    if (!answer->requestText3.empty()) request.requestText3 = answer->requestText3;
    if (answer->origin != 0) request.origin = answer->origin;

    UserData found;
    if (!provider.findTempKeyUser(*answer, found)) {
        StepOutcome::refuse(context, USER_NOT_FOUND, "Temp key user not found");
        AuthLogger::info("[TempKeyProcessor:%d] user not found, result=%s", __LINE__,
                         AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    // The answer's texts are laid over the user record after the lookup, so they win over the
    // stored ones; empty texts leave the record's values.
    auto user = std::make_shared<UserData>(found);
    if (!answer->requestText4.empty()) user->holidayKey = answer->requestText4;
    if (!answer->requestText3.empty()) user->userText6 = answer->requestText3;
    context.user = user;
    response.user = user;

    // The first non-empty source wins as a whole: the answer, then the context, then the request,
    // then the provider's defaults. If the answer has none and the context has "2", the request's
    // targets are not looked at. Should all be empty, the request still continues and no relay is
    // added here.
    std::vector<AuthTarget> targets = answer->targets;
    if (targets.empty()) targets = context.targets;
    if (targets.empty()) targets = request.targets;
    if (targets.empty()) provider.getTempKeyDefaultTargets(targets);
    context.targets = targets;
    RelayFilter::addTargetRelays(context.relays, targets);

    // Narrower than StepOutcome::admitTargets: the time, holiday, reserved and virtual door flags
    // are not set here, so this step does not exempt a temporary key from those checks.
    context.skipUserLookup = true;
    context.skipUnlockType = true;
    request.virtualDoorSkipRelaySchedule = true;
    AuthLogger::info("[TempKeyProcessor:%d] key=%s, targets=%d, result=%s", __LINE__, kMaskedKey,
                     static_cast<int>(targets.size()), AuthLogger::authResultToString(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("TempKey", TempKeyProcessor);

}  // namespace processors
}  // namespace auth_engine

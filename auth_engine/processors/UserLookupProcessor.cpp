/*
 * Finds out who is behind a credential and stores the user in both the context and the response.
 * PINs are first tried as public and then as latch PINs, which rewrite the opening type and the
 * relays and need no user. The host's user search comes next, then the DTMF visitor permission. If
 * all of these fail, the request is refused unless double authentication is on and handles this
 * type, in which case it goes on without a user.
 */
#include "auth_engine/processors/UserLookupProcessor.h"

#include <memory>
#include <vector>

#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/DoubleAuthProcessor.h"
#include "auth_engine/processors/StepOutcome.h"

namespace auth_engine {
namespace processors {

AuthResult UserLookupProcessor::process(AuthContext& context, IDataProvider& provider) {
    AuthRequest& request = context.request;
    const char* const cont = AuthLogger::authResultToString(CONTINUE);
    if (context.skipUserLookup) {
        AuthLogger::info("[UserLookupProcessor:%d] skipUserLookup, result=%s", __LINE__, cont);
        return CONTINUE;
    }
    if (request.openDoorType == RELAY_KEY) {
        AuthLogger::info("[UserLookupProcessor:%d] relay key has no user lookup, result=%s", __LINE__, cont);
        return CONTINUE;
    }
    // A PIN that came from a QR code is not tried as a public or latch PIN and goes straight to
    // the user search.
    if (DoubleAuthProcessor::matchesFactor(request.openDoorType, PIN) &&
        request.origin != DoubleAuthProcessor::kQrCodeOrigin) {
        // Asked before the latch PIN, so a PIN that is both counts as public.
        if (provider.isPublicPin(request)) {
            request.openDoorType = PUBLIC_PIN;
            context.relays = provider.getPublicPinRelays();
            context.skipUnlockType = true;
            AuthLogger::info("[UserLookupProcessor:%d] PUBLIC_PIN detected, relays=%s", __LINE__,
                             joinRelayVector(context.relays).c_str());
            return CONTINUE;
        }
        std::vector<std::string> latchRelays;
        if (provider.isLatchPin(request, latchRelays)) {
            // skipUnlockType is not set here, unlike for a public PIN, so UnlockTypeProcessor
            // still filters the latch relays.
            request.openDoorType = LATCH_PIN;
            context.relays = latchRelays;
            AuthLogger::info("[UserLookupProcessor:%d] LATCH_PIN detected, relays=%s", __LINE__,
                             joinRelayVector(context.relays).c_str());
            return CONTINUE;
        }
    }

    const OpenDoorType openDoorType = request.openDoorType;
    if (std::shared_ptr<UserData> user =
            provider.findUserByCredential(request.credential.c_str(), openDoorType)) {
        context.user = user;
        context.response.user = user;
        // TimeCheckProcessor refuses a plate whose key data is missing, so it is fetched along
        // with the user.
        if (openDoorType == LICENSE_PLATE)
            context.keyData = provider.getKeyData(request.credential, 0, user->userType);
        AuthLogger::info("[UserLookupProcessor:%d] result=%s", __LINE__, cont);
        return CONTINUE;
    }

    if (openDoorType == DTMF && context.dtmfAuthData) {
        const DtmfAuthData& dtmf = *context.dtmfAuthData;
        const DtmfVisitorPermissionRequest permission{dtmf.resolvedPerId, dtmf.remoteUsername, dtmf.targets};
        UserData visitor;
        if (provider.checkDtmfVisitorPermission(permission, visitor)) {
            // The visitor is a local object, so a shared copy is made to outlive this call.
            context.user = std::make_shared<UserData>(visitor);
            context.response.user = context.user;
            // Makes VirtualDoorProcessor keep the requested relays without matching them against
            // the visitor's own schedule list.
            request.virtualDoorSkipRelaySchedule = true;
            AuthLogger::info(
                "[UserLookupProcessor:%d] dtmf visitor authorized(whitelist/permission), set "
                "virtualDoorSkipRelaySchedule, remoteUsername=%s, resolvedPerId=%s",
                __LINE__, permission.remoteUsername.c_str(), permission.resolvedPerId.c_str());
            AuthLogger::info("[UserLookupProcessor:%d] dtmf visitor fallback result=%s", __LINE__, cont);
            return CONTINUE;
        }
    }

    if (DoubleAuthProcessor::isParticipatingType(openDoorType)) {
        const AuthConfig config = provider.getAuthConfig();
        // Both settings must be on: an enabled switch with mode 0 still ends in the refusal below.
        // When deferred, context.user stays as it was, so later steps must cope with a null user.
        if (config.doubleAuthEnabled && config.doubleAuthMode != 0) {
            AuthLogger::info("[UserLookupProcessor:%d] defer user-not-found to double auth, openType=%d",
                             __LINE__, static_cast<int>(openDoorType));
            return CONTINUE;
        }
    }

    StepOutcome::refuse(context, USER_NOT_FOUND, "User not found");
    AuthLogger::info("[UserLookupProcessor:%d] result=%s, reason=%s", __LINE__,
                     AuthLogger::authResultToString(FAILED), context.response.message.c_str());
    return FAILED;
}

AUTH_ENGINE_REGISTER_PROCESSOR("UserLookup", UserLookupProcessor);

}  // namespace processors
}  // namespace auth_engine

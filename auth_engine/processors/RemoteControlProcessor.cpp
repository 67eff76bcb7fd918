/*
 * Resolves a remote-control command to a user and loads its targets into the context. The user
 * comes from the provider or, when the lookup fails but the command has targets, is built on the
 * spot from the credential. Both paths then meet: the user, the command data, the targets and the
 * relays are stored, and flags tell later steps what to skip.
 */
#include "auth_engine/processors/RemoteControlProcessor.h"

#include <memory>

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

AuthResult RemoteControlProcessor::process(AuthContext& context, IDataProvider& provider) {
    const AuthRequest& request = context.request;
    if (request.openDoorType != REMOTE_CONTROL) {
        AuthLogger::info("[RemoteControlProcessor:%d] non-remote-control, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }
    const std::string remoteUserId = request.credential;
    if (remoteUserId.empty()) {
        AuthLogger::info("[RemoteControlProcessor:%d] empty remote user id, result=%s", __LINE__,
                         resultText(FAILED));
        return StepOutcome::refuse(context, USER_NOT_FOUND, "Remote control user id is empty");
    }

    UserData found;
    std::shared_ptr<UserData> user;
    if (provider.findRemoteControlUser(remoteUserId, found, context)) {
        user = std::make_shared<UserData>(found);
    } else {
        // The target test applies to unknown users alone. A known user without targets is still
        // admitted, and the relay list then stays as it was.
        if (context.request.targets.empty()) {
            AuthLogger::info("[RemoteControlProcessor:%d] fallback target invalid, result=%s", __LINE__,
                             resultText(FAILED));
            return StepOutcome::refuse(context, INVALID_TARGET, "Remote control target invalid");
        }
        // Built anew instead of from found, so nothing a failed lookup may have written there is
        // carried over. Fields other than name and userType keep their defaults.
        user = std::make_shared<UserData>();
        user->name = remoteUserId;
        user->userType = 1;
        AuthLogger::info("[RemoteControlProcessor:%d] user not found, use command-authorized fallback",
                         __LINE__);
    }
    // Context and response share one object, so a later change through either is seen by both.
    context.user = user;
    context.response.user = user;

    auto data = std::make_shared<RemoteControlAuthData>();
    data->remoteUserId = remoteUserId;
    data->requestText1 = context.request.requestText1;
    data->targets = context.request.targets;
    context.remoteControlData = data;
    context.targets = context.request.targets;
    // Appends to the relays already present: "1" with targets of type 0 value "1" and type 1 value
    // "2" gives "1", "2".
    RelayFilter::addTargetRelays(context.relays, context.targets);

    context.skipUserLookup = true;
    context.skipUnlockType = true;
    // Plain assignment, so a request that is not exempt also clears flags set earlier.
    // skipReserved and skipTimeCheck are left alone, unlike in StepOutcome::admitTargets.
    context.skipVirtualDoor = context.request.virtualDoorExempt;
    context.skipHolidayCheck = context.request.virtualDoorExempt;
    AuthLogger::info("[RemoteControlProcessor:%d] remoteUserId=%s, targets=%d, result=%s", __LINE__,
                     remoteUserId.c_str(), static_cast<int>(context.targets.size()), resultText(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("RemoteControl", RemoteControlProcessor);

}  // namespace processors
}  // namespace auth_engine

/*
 * Lets a Bluetooth opening through only if the provider's interval check allows it, and then has
 * the provider record it. The timing is held by the provider; this step keeps no state.
 */
#include "auth_engine/processors/BleIntervalProcessor.h"

#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"

namespace auth_engine {
namespace processors {

AuthResult BleIntervalProcessor::process(AuthContext& context, IDataProvider& provider) {
    // Other door types, and requests without a user or relays, pass on and are not recorded.
    if (context.request.openDoorType != BLE || !context.user || context.relays.empty()) return CONTINUE;
    if (!provider.checkBleOpenInterval(*context.user, context.relays)) {
        context.response.message = "BLE open interval";
        AuthLogger::info("[BleIntervalProcessor:%d] result=%s, user=%s, relays=%s", __LINE__,
                         AuthLogger::authResultToString(IGNORED), context.user->perId.c_str(),
                         joinRelayVector(context.relays).c_str());
        // Leaves before the recording below, so an ignored repeat does not record a new opening.
        return IGNORED;
    }
    // Recorded before the later steps decide, so a refused attempt also starts the interval.
    provider.recordBleOpen(*context.user, context.relays);
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("BleInterval", BleIntervalProcessor);

}  // namespace processors
}  // namespace auth_engine

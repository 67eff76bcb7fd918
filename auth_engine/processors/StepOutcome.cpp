#include "auth_engine/processors/StepOutcome.h"

namespace auth_engine {
namespace processors {

AuthResult StepOutcome::refuse(AuthContext& context, AuthFailCode code, const std::string& message) {
    context.response.result = FAILED;
    context.response.failCode = code;
    context.response.message = message;
    return FAILED;
}

void StepOutcome::skipUserSteps(AuthContext& context) {
    context.skipUserLookup = true;
    context.skipVirtualDoor = true;
    context.skipUnlockType = true;
    context.skipReserved = true;
    context.skipTimeCheck = true;
    context.skipHolidayCheck = true;
}

}  // namespace processors
}  // namespace auth_engine

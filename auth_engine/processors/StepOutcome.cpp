/*
 * Holds the shared endings of a step: refuse fills the response, chooseTargets selects and checks
 * targets without touching the context, and admitTargets writes the selection into it. A caller
 * goes on to admitTargets after a Chosen result.
 */
#include "auth_engine/processors/StepOutcome.h"

#include "auth_engine/processors/RelayFilter.h"

namespace auth_engine {
namespace processors {

AuthResult StepOutcome::refuse(AuthContext& context, AuthFailCode code, const std::string& message) {
    context.response.result = FAILED;
    context.response.failCode = code;
    context.response.message = message;
    return FAILED;
}

StepOutcome::TargetChoice StepOutcome::chooseTargets(const std::vector<AuthTarget>& own,
                                                     const std::vector<AuthTarget>& fallback,
                                                     bool (*isValid)(const AuthTarget&),
                                                     std::vector<AuthTarget>& chosen) {
    // The lists are never merged: own "1" with fallback "2", "3" gives "1". The output is
    // overwritten even when the result is Invalid, so the return value must be checked before
    // using it.
    chosen = own.empty() ? fallback : own;
    if (chosen.empty()) return TargetChoice::Empty;
    for (const AuthTarget& target : chosen)
        if (!isValid(target)) return TargetChoice::Invalid;
    return TargetChoice::Chosen;
}

void StepOutcome::admitTargets(AuthContext& context, const std::vector<AuthTarget>& targets) {
    // Targets are replaced, while their relays are added to those already collected.
    context.targets = targets;
    RelayFilter::addTargetRelays(context.relays, targets);
    context.skipUserLookup = true;
    context.skipVirtualDoor = true;
    context.skipUnlockType = true;
    context.skipReserved = true;
    context.skipTimeCheck = true;
    context.skipHolidayCheck = true;
}

}  // namespace processors
}  // namespace auth_engine

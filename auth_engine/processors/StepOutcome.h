#pragma once

#include <string>
#include <vector>

#include "auth_engine/AuthTypes.h"

namespace auth_engine {
namespace processors {

// Outcomes that several steps write into the context the same way.
class StepOutcome {
public:
    // A refusal replaces the response's message; returns FAILED.
    static AuthResult refuse(AuthContext& context, AuthFailCode code, const std::string& message);
    enum class TargetChoice { Chosen, Empty, Invalid };
    // The payload's own targets, or the request's when it has none; the first
    // target `isValid` rejects refuses the whole choice.
    static TargetChoice chooseTargets(const std::vector<AuthTarget>& own,
                                      const std::vector<AuthTarget>& fallback,
                                      bool (*isValid)(const AuthTarget&), std::vector<AuthTarget>& chosen);
    // A request that carries its own targets opens their relays and passes
    // every user-based step after it.
    static void admitTargets(AuthContext& context, const std::vector<AuthTarget>& targets);
};

}  // namespace processors
}  // namespace auth_engine

#pragma once

#include <string>

#include "auth_engine/AuthTypes.h"

namespace auth_engine {
namespace processors {

// Outcomes that several steps write into the context the same way.
class StepOutcome {
public:
    // A refusal replaces the response's message; returns FAILED.
    static AuthResult refuse(AuthContext& context, AuthFailCode code, const std::string& message);
    // Requests that carry their own targets pass every user-based step after them.
    static void skipUserSteps(AuthContext& context);
};

}  // namespace processors
}  // namespace auth_engine

#pragma once

#include <string>

#include "auth_engine/AuthTypes.h"

namespace auth_engine {

// Internal: what the engine's double-authentication entry points need from the
// "DoubleAuth" step. The step implements it next to IAuthProcessor.
class DoubleAuthControl {
public:
    virtual ~DoubleAuthControl() = default;
    virtual AuthResponse handleTimeout(const std::string& pendingId) = 0;
    virtual AuthResponse cancel(const std::string& pendingId, const std::string& reason) = 0;
};

}  // namespace auth_engine

#pragma once

#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Drops the relays the host has in lockdown, unless the user may bypass it.
class LockDownProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "LockDown"; }
};

}  // namespace processors
}  // namespace auth_engine

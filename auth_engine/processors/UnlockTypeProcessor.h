#pragma once

#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Drops the relays on which the host forbids this kind of opening at the internal reader.
class UnlockTypeProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "UnlockType"; }
};

}  // namespace processors
}  // namespace auth_engine

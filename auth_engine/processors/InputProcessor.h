#pragma once

#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Admits an opening triggered by a local input, with its own local-relay targets.
class InputProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "Input"; }

    static bool isValidTarget(const AuthTarget& target);
};

}  // namespace processors
}  // namespace auth_engine

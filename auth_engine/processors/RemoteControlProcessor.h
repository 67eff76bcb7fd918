#pragma once

#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Admits a remote-control command with the targets it carries; a command for
// an unknown user but with targets is taken as authorised by the command itself.
class RemoteControlProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "RemoteControl"; }
};

}  // namespace processors
}  // namespace auth_engine

#pragma once

#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Turns the request's credential into a user; recognises public and latch PINs,
// fetches a licence plate's key data, falls back to the DTMF visitor permission
// and leaves an unknown factor to double authentication when that is armed.
// Stateless, so it runs on any thread.
//
// The credential reaches the host's findUserByCredential as a character string:
// an embedded NUL byte ends it there.
class UserLookupProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "UserLookup"; }
};

}  // namespace processors
}  // namespace auth_engine

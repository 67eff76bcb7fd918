#pragma once

#include <string>
#include <vector>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
class AuthEngine;

namespace processors {

// Asks the host once per licence plate whether the vehicle may enter; the
// answer covers every relay of the request and arrives for the context's own id.
class ParkingRestrictionProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    AuthResult processRelays(AuthContext& context, IDataProvider& provider,
                             const std::vector<std::string>& relays);
    std::string getName() const override { return "ParkingRestriction"; }
    void setEngine(AuthEngine* owner) { engine = owner; }

private:
    static bool applies(const AuthConfig& config, const AuthContext& context);
    // Returns the host's request string: empty when offline.
    std::string send(AuthContext& context, IDataProvider& provider, bool withCallback);

    AuthEngine* engine = nullptr;
};

}  // namespace processors
}  // namespace auth_engine

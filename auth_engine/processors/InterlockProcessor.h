#pragma once

#include <string>
#include <vector>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
class AuthEngine;

namespace processors {

// Asks the host, relay by relay, whether opening is allowed while other doors
// of an interlocked group may be open. Driven by the post-chain interlock phase
// and verifyInterlockTargets. process has no resumption branch, so "Interlock"
// is not meant for custom chains: resumed there, it would ask again.
class InterlockProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    AuthResult processRelays(AuthContext& context, IDataProvider& provider,
                             const std::vector<std::string>& relays);
    AuthResult retryPendingRelays(AuthContext& context, IDataProvider& provider,
                                  const std::vector<std::string>& relays);
    std::string getName() const override { return "Interlock"; }
    void setEngine(AuthEngine* owner) { engine = owner; }

private:
    void registerRelay(const AuthContext& context, const std::string& relay);
    void sendRelay(AuthContext& context, IDataProvider& provider, const std::string& relay);

    AuthEngine* engine = nullptr;
};

}  // namespace processors
}  // namespace auth_engine

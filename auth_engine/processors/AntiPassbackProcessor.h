#pragma once

#include <string>
#include <vector>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
class AuthEngine;

namespace processors {

// Asks the host, relay by relay, whether the user may pass again in the
// configured direction. Not in the default chain: the post-chain phase calls
// processRelays; process serves hosts that put "AntiPassback" in their own chain.
class AntiPassbackProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    AuthResult processRelays(AuthContext& context, IDataProvider& provider,
                             const std::vector<std::string>& relays);
    // The same on a configuration the caller already holds, so a phase checks
    // exactly the relays it sorted from that configuration.
    AuthResult processRelays(AuthContext& context, IDataProvider& provider,
                             const std::vector<std::string>& relays, const AuthConfig& config);
    std::string getName() const override { return "AntiPassback"; }
    void setEngine(AuthEngine* owner) { engine = owner; }

private:
    static bool isEligible(const AuthContext& context);
    // One request per relay under "<requestId>_ap_<relay>"; returns nothing,
    // the outcome is in antiPassbackResults / antiPassbackPending.
    void sendPerRelay(AuthContext& context, IDataProvider& provider, const std::vector<std::string>& relays,
                      bool logEach);

    AuthEngine* engine = nullptr;
};

}  // namespace processors
}  // namespace auth_engine

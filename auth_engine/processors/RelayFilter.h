#pragma once

#include <string>
#include <vector>

#include "auth_engine/AuthTypes.h"

namespace auth_engine {
namespace processors {

// Relay-list bookkeeping shared by the steps that narrow the working relays.
class RelayFilter {
public:
    static bool contains(const std::vector<std::string>& list, const std::string& name);
    static void addUnique(std::vector<std::string>& list, const std::string& name);

    // A relay is listed once in failedRelays, under the reason that refused it first.
    static void recordFailed(AuthContext& context, const std::string& relay, const std::string& reason);

    // Drops from the working relays every name the host listed, recording each
    // under `reason`; the response carries the host's list and `code` even
    // when some relays remain.
    static void dropListed(AuthContext& context, const std::vector<std::string>& listed,
                           const std::string& reason, AuthFailCode code);

    // Values of the relay targets (types 0 and 1) with a value, each once, appended to `relays`.
    static void addTargetRelays(std::vector<std::string>& relays, const std::vector<AuthTarget>& targets);
};

}  // namespace processors
}  // namespace auth_engine

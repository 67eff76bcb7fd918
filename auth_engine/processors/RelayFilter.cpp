#include "auth_engine/processors/RelayFilter.h"

#include <algorithm>

namespace auth_engine {
namespace processors {

bool RelayFilter::contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

void RelayFilter::addUnique(std::vector<std::string>& list, const std::string& name) {
    if (!contains(list, name)) list.push_back(name);
}

void RelayFilter::recordFailed(AuthContext& context, const std::string& relay, const std::string& reason) {
    if (contains(context.failedRelays, relay)) return;
    context.failedRelays.push_back(relay);
    context.relayFailReasons[relay] = reason;
}

void RelayFilter::dropListed(AuthContext& context, const std::vector<std::string>& listed,
                             const std::string& reason, AuthFailCode code) {
    std::vector<std::string> kept;
    for (const std::string& relay : context.relays) {
        if (contains(listed, relay)) {
            recordFailed(context, relay, reason);
        } else {
            kept.push_back(relay);
        }
    }
    context.relays = kept;
    context.response.failedRelays = listed;
    context.response.failCode = code;
}

void RelayFilter::addTargetRelays(std::vector<std::string>& relays, const std::vector<AuthTarget>& targets) {
    for (const AuthTarget& target : targets) {
        if ((target.type == 0 || target.type == 1) && !target.value.empty()) addUnique(relays, target.value);
    }
}

}  // namespace processors
}  // namespace auth_engine

/*
 * Keeps relay lists free of repeats while steps add and remove names. addUnique is the base for
 * recordFailed and addTargetRelays: it appends first and then lets dropRepeats clean the new tail.
 * dropListed splits the working relays through a NameSet and hands the dropped ones to
 * recordFailed.
 */
#include "auth_engine/processors/RelayFilter.h"

#include <utility>

namespace auth_engine {
namespace processors {

RelayFilter::NameSet::NameSet(std::vector<std::string> names) : sorted(std::move(names)) {
    std::sort(sorted.begin(), sorted.end());
}

// Binary search depends on the order set up by the constructor; nothing changes the list
// afterwards.
bool RelayFilter::NameSet::contains(const std::string& name) const {
    return std::binary_search(sorted.begin(), sorted.end(), name);
}

void RelayFilter::addUnique(std::vector<std::string>& list, const std::vector<std::string>& names) {
    // The old length marks where cleaning starts. List "1", "2" plus names "2", "3", "3" becomes
    // "1", "2", "3".
    const size_t from = list.size();
    list.insert(list.end(), names.begin(), names.end());
    dropRepeats(list, from);
}

void RelayFilter::recordFailed(AuthContext& context, const std::vector<std::string>& relays,
                               const std::string& reason) {
    const size_t from = context.failedRelays.size();
    addUnique(context.failedRelays, relays);
    // Starting at the old length leaves the reasons of relays that had already failed untouched.
    for (size_t i = from; i < context.failedRelays.size(); ++i)
        context.relayFailReasons[context.failedRelays[i]] = reason;
}

void RelayFilter::dropListed(AuthContext& context, const std::vector<std::string>& listed,
                             const std::string& reason, AuthFailCode code) {
    const NameSet listedSet(listed);
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
    for (const std::string& relay : context.relays) (listedSet.contains(relay) ? dropped : kept).push_back(relay);
    recordFailed(context, dropped, reason);
    context.relays = std::move(kept);
    context.response.failedRelays = listed;
    context.response.failCode = code;
}

void RelayFilter::addTargetRelays(std::vector<std::string>& relays, const std::vector<AuthTarget>& targets) {
    std::vector<std::string> values;
    for (const AuthTarget& target : targets) {
        if ((target.type == 0 || target.type == 1) && !target.value.empty()) values.push_back(target.value);
    }
    addUnique(relays, values);
}

}  // namespace processors
}  // namespace auth_engine

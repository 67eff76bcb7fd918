#pragma once

#include <map>
#include <string>
#include <vector>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Narrows the requested relays to those of the user's relay schedules and to
// the doors the reader's virtual-door direction gives access to.
class VirtualDoorProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "VirtualDoor"; }

    struct ScheduleRelays {
        std::vector<std::string> relayUnion;  // order of first appearance
        RelayScheduleMap relaySchedules;  // ids in order of first appearance, each once
    };
    // "3-12;5-SA": schedule 3 for relays 1 and 2, schedule 5 for SA.
    static ScheduleRelays parseScheduleRelay(const std::string& scheduleRelay);

private:
    AuthResult applyVirtualDoor(AuthContext& context, const AuthConfig& config);
};

}  // namespace processors
}  // namespace auth_engine

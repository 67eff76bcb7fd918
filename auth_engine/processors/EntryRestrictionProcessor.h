#pragma once

#include <cstdint>
#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Refuses a user who entered within the restriction window. Entry times are
// the host's records in uptime milliseconds, never the wall clock.
class EntryRestrictionProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "EntryRestriction"; }

    bool isEntryRestricted(const UserData& user, const AuthConfig& config, IDataProvider& provider,
                           int64_t nowUptimeMs);
};

}  // namespace processors
}  // namespace auth_engine

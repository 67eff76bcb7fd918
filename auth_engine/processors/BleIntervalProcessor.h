#pragma once

#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Ignores a Bluetooth opening repeated inside the host's open interval.
class BleIntervalProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "BleInterval"; }
};

}  // namespace processors
}  // namespace auth_engine

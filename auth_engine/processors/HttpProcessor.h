#pragma once

#include <string>
#include <vector>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Admits an HTTP open request with its own targets, after the HTTP open
// configuration and the credentials when the request needs them.
class HttpProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "Http"; }

    static bool isValidTarget(const AuthTarget& target);
    // Exact comparison whose time does not depend on where the texts differ.
    static bool secretEquals(const std::string& given, const std::string& expected);

private:
    static bool credentialsAccepted(const HttpRequestData& data, const HttpOpenConfig& config);
};

}  // namespace processors
}  // namespace auth_engine

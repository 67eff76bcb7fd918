#pragma once

#include <atomic>
#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {

class AuthEngine;

namespace processors {

// Temporary keys are checked by the host's cloud client: the first visit hands
// the key over and waits; the engine resumes the chain here with the answer in
// the context's tempKeyData.
class TempKeyProcessor : public IAuthProcessor {
public:
    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "TempKey"; }
    void setEngine(AuthEngine* owner) { engine = owner; }

private:
    AuthResult resume(AuthContext& context, IDataProvider& provider);

    std::atomic<AuthEngine*> engine{nullptr};
};

}  // namespace processors
}  // namespace auth_engine

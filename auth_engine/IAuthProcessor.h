/*
 * Defines one step of a chain: process works on a shared context with the host's data provider,
 * and each step owns its successor through a shared pointer, so links must not form a cycle.
 */
#pragma once

#include <memory>
#include <string>

#include "auth_engine/AuthEngineExport.h"
#include "auth_engine/AuthTypes.h"
#include "auth_engine/IDataProvider.h"

namespace auth_engine {

// One rule step of the chain.
class AUTH_ENGINE_API IAuthProcessor {
public:
    virtual ~IAuthProcessor() = default;
    virtual AuthResult process(AuthContext& context, IDataProvider& provider) = 0;
    virtual std::string getName() const = 0;

    void setNext(std::shared_ptr<IAuthProcessor> processor) { next = std::move(processor); }
    std::shared_ptr<IAuthProcessor> getNext() const { return next; }

protected:
    std::shared_ptr<IAuthProcessor> next;
};

}  // namespace auth_engine

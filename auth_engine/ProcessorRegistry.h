#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {

class AuthEngine;

using ProcessorFactory = std::shared_ptr<IAuthProcessor> (*)(AuthEngine* engine);

// Internal (not exported): the steps built into this library register
// themselves by name; the engine creates whichever names are registered, in the
// fixed creation order, and links the default chain from those that exist.
class ProcessorRegistry {
public:
    static void add(const std::string& name, ProcessorFactory factory);
    // Registered steps in creation order.
    static std::vector<std::pair<std::string, ProcessorFactory>> entries();
    static const std::vector<std::string>& creationOrder();
    static const std::vector<std::string>& defaultChain();
};

namespace detail {
template <typename T, typename = void>
struct HasSetEngine : std::false_type {};
template <typename T>
struct HasSetEngine<T, std::void_t<decltype(std::declval<T&>().setEngine(static_cast<AuthEngine*>(nullptr)))>>
    : std::true_type {};

template <typename T>
std::shared_ptr<IAuthProcessor> makeProcessor(AuthEngine* engine) {
    auto processor = std::make_shared<T>();
    if constexpr (HasSetEngine<T>::value) processor->setEngine(engine);
    (void)engine;
    return processor;
}
}  // namespace detail

struct ProcessorRegistration {
    ProcessorRegistration(const char* name, ProcessorFactory factory) {
        ProcessorRegistry::add(name, factory);
    }
};

}  // namespace auth_engine

// One line at namespace scope in a step's source file, e.g.
//   AUTH_ENGINE_REGISTER_PROCESSOR("LockDown", LockDownProcessor);
// A step with setEngine(AuthEngine*) gets the engine right after creation.
#define AUTH_ENGINE_REGISTER_PROCESSOR(name, Class)                                  \
    static const ::auth_engine::ProcessorRegistration authEngineRegistration##Class( \
        name, &::auth_engine::detail::makeProcessor<Class>)

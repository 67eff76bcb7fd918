#pragma once

// Reaches the engine's internals from tests (the engine befriends this class).

#include <memory>
#include <mutex>
#include <string>

#include "auth_engine/AuthEngine.h"

namespace auth_engine {

class AuthEngineTestPeer {
public:
    // Puts a step into the registry of a running engine; link it with setProcessorChain.
    static void addProcessor(AuthEngine& engine, const std::string& name,
                             std::shared_ptr<IAuthProcessor> step) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.processors[name] = std::move(step);
    }
    static bool hasProcessor(AuthEngine& engine, const std::string& name) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.processors.count(name) != 0;
    }
    static std::shared_ptr<IAuthProcessor> chainHead(AuthEngine& engine) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.chain ? engine.chain->front() : nullptr;
    }
    static size_t subRequestCount(AuthEngine& engine) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.subRequests.size();
    }
    static size_t chainContextCount(AuthEngine& engine) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.chainContexts.size();
    }
    static size_t independentContextCount(AuthEngine& engine) {
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.independentContexts.size();
    }
    static bool running(AuthEngine& engine) { return engine.running; }
    // Wakes the worker for one pass (timeout checks included) after a test
    // moved the clock, instead of waiting for the one-second tick.
    static void wake(AuthEngine& engine) { engine.post(); }
};

}  // namespace auth_engine

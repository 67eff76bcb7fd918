#pragma once

// Reaches the engine's internals from tests (the engine befriends this class).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "auth_engine/AuthEngine.h"
#include "auth_engine/IdNumbers.h"

namespace auth_engine {

class AuthEngineTestPeer {
public:
    // The engine behind a host's handle.
    static AuthEngine& impl(AuthEngine& handle) { return handle.core ? *handle.core : handle; }
    // Puts a step into the registry of a running engine; link it with setProcessorChain.
    static void addProcessor(AuthEngine& handle, const std::string& name,
                             std::shared_ptr<IAuthProcessor> step) {
        AuthEngine& engine = impl(handle);
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.processors[name] = std::move(step);
    }
    static bool hasProcessor(AuthEngine& handle, const std::string& name) {
        AuthEngine& engine = impl(handle);
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.processors.count(name) != 0;
    }
    static std::shared_ptr<IAuthProcessor> chainHead(AuthEngine& handle) {
        AuthEngine& engine = impl(handle);
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.chain ? engine.chain->front() : nullptr;
    }
    static size_t subRequestCount(AuthEngine& handle) {
        AuthEngine& engine = impl(handle);
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.subRequests.size();
    }
    static size_t chainContextCount(AuthEngine& handle) {
        AuthEngine& engine = impl(handle);
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.chainContexts.size();
    }
    static size_t independentContextCount(AuthEngine& handle) {
        AuthEngine& engine = impl(handle);
        std::lock_guard<std::mutex> lock(engine.mutex);
        return engine.independentContexts.size();
    }
    static bool running(AuthEngine& handle) { return impl(handle).running; }
    // Wakes the worker for one pass (timeout checks included) after a test
    // moved the clock, instead of waiting for the one-second tick.
    static void wake(AuthEngine& handle) { impl(handle).post(); }
    // A deterministic engine for the fuzz target: init starts no worker, and
    // the caller does the worker's work with runWorkerOnce.
    static void useManualWorker(AuthEngine& handle) { impl(handle).manualWorker = true; }
    static bool hasQueuedWork(AuthEngine& handle) {
        AuthEngine& engine = impl(handle);
        std::lock_guard<std::mutex> lock(engine.mutex);
        return !engine.resumeQueue.empty() || !engine.requestQueue.empty();
    }
    static void runWorkerOnce(AuthEngine& handle) { impl(handle).workOnce(); }
    // For the fuzz target only, at the start of an input: its ids are then
    // numbered alike however many inputs ran before, so a finding replays
    // alone as it ran. Within an input they never restart.
    static void restartIdNumbers() {
        for (int kind = 0; kind < IdNumbers::kKinds; ++kind)
            IdNumbers::slot(static_cast<IdNumbers::Kind>(kind)) = 0;
    }
    // The number the next id of this kind takes, for tests that name ids
    // before the engine hands them out.
    static uint32_t nextIdNumber(IdNumbers::Kind kind) { return IdNumbers::slot(kind).load(); }
};

}  // namespace auth_engine

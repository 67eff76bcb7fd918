/*
 * Turns function objects into engine steps, with factories for the usual behaviours: a fixed
 * result, granted or refused relays, an exception, a question to the host. Steps hand data on
 * through the shared AuthContext, so one that sets relays has to run before one that filters them.
 * Gate adds a latch in both directions: its step reports that a thread has arrived and then keeps
 * it there until the test lets go.
 */
#pragma once

// Small scripted rule steps for driving the engine without the real ones.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth_engine/AuthEngine.h"
#include "auth_engine/IAuthProcessor.h"

class FakeProcessor : public auth_engine::IAuthProcessor {
public:
    using Fn = std::function<auth_engine::AuthResult(auth_engine::AuthContext&, auth_engine::IDataProvider&)>;
    FakeProcessor(std::string stepName, Fn body) : name(std::move(stepName)), fn(std::move(body)) {}
    auth_engine::AuthResult process(auth_engine::AuthContext& context,
                                    auth_engine::IDataProvider& provider) override {
        {
            // Counted before the body runs, so calls that throw or block are included. The lock
            // ends here so that callCount() can answer while the body is blocked.
            std::lock_guard<std::mutex> lock(mu);
            ++calls;
        }
        return fn(context, provider);
    }
    std::string getName() const override { return name; }
    int callCount() const {
        std::lock_guard<std::mutex> lock(mu);
        return calls;
    }

    // ---- the usual scripts ----
    static std::shared_ptr<FakeProcessor> returning(const std::string& name, auth_engine::AuthResult result) {
        return std::make_shared<FakeProcessor>(
            name, [result](auth_engine::AuthContext&, auth_engine::IDataProvider&) { return result; });
    }
    // Resolves the user and the relays, as the lookup and schedule steps would.
    static std::shared_ptr<FakeProcessor> granting(const std::string& name, std::vector<std::string> relays,
                                                   std::shared_ptr<auth_engine::UserData> user = nullptr) {
        return std::make_shared<FakeProcessor>(
            name, [relays, user](auth_engine::AuthContext& c, auth_engine::IDataProvider&) {
                // Replaces relays set by an earlier step; a null user leaves the context and the
                // response as they were.
                c.relays = relays;
                if (user) {
                    c.user = user;
                    c.response.user = user;
                }
                return auth_engine::CONTINUE;
            });
    }
    // Refuses the given relays with a reason word; fails the request when none is left.
    static std::shared_ptr<FakeProcessor> refusing(const std::string& name, std::vector<std::string> refused,
                                                   const std::string& reason) {
        return std::make_shared<FakeProcessor>(
            name, [refused, reason](auth_engine::AuthContext& c, auth_engine::IDataProvider&) {
                // With relays A, B, C and B refused, A and C stay in order and B moves to
                // failedRelays with its reason.
                std::vector<std::string> kept;
                for (const auto& r : c.relays) {
                    bool drop = false;
                    for (const auto& f : refused) drop = drop || f == r;
                    if (drop) {
                        c.failedRelays.push_back(r);
                        c.relayFailReasons[r] = reason;
                    } else {
                        kept.push_back(r);
                    }
                }
                c.relays = kept;
                // A context that came in without relays fails here as well. The response is filled
                // in only on this failing path.
                if (!kept.empty()) return auth_engine::CONTINUE;
                c.response.result = auth_engine::FAILED;
                c.response.message = "refused by " + reason;
                return auth_engine::FAILED;
            });
    }
    static std::shared_ptr<FakeProcessor> throwing(const std::string& name) {
        // The lambda spells out its return type because a body that only throws would deduce void,
        // which does not fit Fn.
        return std::make_shared<FakeProcessor>(
            name, [](auth_engine::AuthContext&, auth_engine::IDataProvider&) -> auth_engine::AuthResult {
                throw std::runtime_error("step failure");
            });
    }
    // Asks the host through slot 22 on the first visit and passes once the
    // answer brought temporary-key data; refuses when the host is offline.
    static std::shared_ptr<FakeProcessor> asking(const std::string& name, auth_engine::AuthEngine* engine) {
        // The engine pointer is kept as it is, so the engine must outlive the step's last run.
        return std::make_shared<FakeProcessor>(
            name, [engine](auth_engine::AuthContext& c, auth_engine::IDataProvider& p) {
                // Temporary-key data marks the later visit: fail code 0 continues, any other code
                // fails.
                if (c.tempKeyData)
                    return c.tempKeyData->failCode == 0 ? auth_engine::CONTINUE : auth_engine::FAILED;
                auth_engine::AuthCallback cb;
                // Without an engine or a request id the host gets a default-constructed callback.
                if (engine && !c.requestId.empty()) cb = engine->makeAnswerCallback(c.requestId);
                return p.requestTempKey(c, cb) ? auth_engine::ASYNC_PENDING : auth_engine::FAILED;
            });
    }

private:
    std::string name;
    Fn fn;
    mutable std::mutex mu;
    int calls = 0;
};

// Holds whoever runs it (the worker) until released, so a test can fill the queue.
class Gate {
public:
    // Nothing closes the gate again, so later visitors pass straight through.
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
    void waitOpen() {
        std::unique_lock<std::mutex> lock(mu);
        // Set before the wait, so waitEntered returns while the visitor is still held. It stays
        // set after the release.
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    bool waitEntered(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, timeout, [&] { return entered; });
    }
    // The step captures this gate by pointer, so the gate must outlive every run of it.
    std::shared_ptr<FakeProcessor> step(const std::string& name) {
        return std::make_shared<FakeProcessor>(
            name, [this](auth_engine::AuthContext&, auth_engine::IDataProvider&) {
                waitOpen();
                return auth_engine::CONTINUE;
            });
    }

private:
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
};

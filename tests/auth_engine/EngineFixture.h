#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthEngine.h"
#include "support/AuthEngineTestPeer.h"
#include "support/CallbackRecorder.h"
#include "support/FakeDataProvider.h"
#include "support/FakeProcessors.h"

// An engine on a frozen clock with the fake host and a chain of test steps.
class EngineFixture : public ::testing::Test {
protected:
    static constexpr int64_t kWallMs = 1700000000000LL;
    static constexpr int64_t kUptimeMs = 1000000;

    void SetUp() override {
        auth_engine::AuthClock::setFake(kWallMs, kUptimeMs);
        provider = std::make_shared<FakeDataProvider>();
        ASSERT_EQ(engine.init(provider), 0);
    }
    void TearDown() override {
        engine.reset();
        auth_engine::AuthClock::useReal();
    }

    // Links the given steps (added to the registry under their names); every
    // step lets the drain() sentinel pass untouched.
    void useChain(const std::vector<std::shared_ptr<FakeProcessor>>& steps) {
        std::vector<std::string> names;
        for (const auto& step : steps) {
            auto guarded = std::make_shared<FakeProcessor>(
                step->getName(), [step](auth_engine::AuthContext& c, auth_engine::IDataProvider& p) {
                    if (c.request.requestTag == "sentinel") return auth_engine::CONTINUE;
                    return step->process(c, p);
                });
            auth_engine::AuthEngineTestPeer::addProcessor(engine, step->getName(), guarded);
            names.push_back(step->getName());
        }
        engine.setProcessorChain(names);
    }

    std::string submit(auth_engine::AuthRequest request = auth_engine::AuthRequest()) {
        return engine.authenticateAsync(request, recorder.callback());
    }

    // Returns once the worker has finished everything queued before, including
    // one complete pass of timeout checks.
    void drain() {
        for (int i = 0; i < 2; ++i) {
            CallbackRecorder sentinel;
            auth_engine::AuthRequest request;
            request.requestTag = "sentinel";
            ASSERT_FALSE(engine.authenticateAsync(request, sentinel.callback()).empty());
            ASSERT_TRUE(sentinel.waitFor(1));
        }
    }

    // Moves the clock and lets the worker run its timeout checks.
    void advanceSeconds(int seconds) {
        auth_engine::AuthClock::advance(seconds * 1000LL);
        auth_engine::AuthEngineTestPeer::wake(engine);
        drain();
    }

    auth_engine::AuthEngine engine;
    std::shared_ptr<FakeDataProvider> provider;
    CallbackRecorder recorder;
};

// The number of a queued request's id made in the given second
// ("req_<number>_<seconds>"), or -1 when the id has another form. Numbers
// run on across engines and resets, so tests compare them, not their value.
inline int64_t requestNumber(const std::string& id, int64_t wallSeconds = 1700000000) {
    unsigned long number = 0;
    if (std::sscanf(id.c_str(), "req_%lu_", &number) != 1 ||
        id != "req_" + std::to_string(number) + "_" + std::to_string(wallSeconds))
        return -1;
    return static_cast<int64_t>(number);
}

inline std::shared_ptr<auth_engine::UserData> makeUser(int userType, const std::string& webRelay = "") {
    auto user = std::make_shared<auth_engine::UserData>();
    user->id = 7;
    user->perId = "P7";
    user->userType = userType;
    user->webRelay = webRelay;
    return user;
}

inline std::string targetKeys(const std::vector<auth_engine::AuthTarget>& targets) {
    std::string out;
    for (const auto& t : targets) out += (out.empty() ? "" : " ") + std::to_string(t.type) + ":" + t.value;
    return out;
}

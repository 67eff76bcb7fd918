// The engine's chain, queue and worker under host threads that race them.

#include <atomic>
#include <set>
#include <thread>

#include "EngineFixture.h"

using namespace auth_engine;

namespace {
// A step that notes its name in the request's tag as the request passes, and
// grants a relay so that every request is reported.
std::shared_ptr<FakeProcessor> noting(const std::string& name) {
    return std::make_shared<FakeProcessor>(name, [name](AuthContext& c, IDataProvider&) {
        c.request.requestTag += name;
        c.relays = {"1"};
        std::this_thread::yield();
        return CONTINUE;
    });
}
}  // namespace

using EngineLifecycleTest = EngineFixture;

// Every request runs on one whole chain, the one in place when it started,
// while another thread keeps swapping the chain.
TEST_F(EngineLifecycleTest, RequestsRacingAChainChangeRunOnOneWholeChain) {
    for (const char* name : {"A", "B", "C"}) AuthEngineTestPeer::addProcessor(engine, name, noting(name));
    const std::vector<std::string> forward = {"A", "B", "C"}, backward = {"C", "B", "A"};
    engine.setProcessorChain(forward);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop; ++i) engine.setProcessorChain(i % 2 ? forward : backward);
    });
    std::mutex mu;
    std::multiset<std::string> seen;
    provider->setOnReport([&](const AuthRequest& r, AuthResult, const AuthContext&) {
        std::lock_guard<std::mutex> lock(mu);
        seen.insert(r.requestTag);
    });
    constexpr int kQueued = 60, kSync = 60;
    for (int i = 0; i < kQueued; ++i) {
        while (submit().empty()) std::this_thread::yield();  // the queue may be full for a moment
    }
    std::thread sync([&] {
        for (int i = 0; i < kSync; ++i) engine.authenticate(AuthRequest(), nullptr, "");
    });
    sync.join();
    ASSERT_TRUE(recorder.waitFor(kQueued));
    stop = true;
    swapper.join();
    ASSERT_TRUE(provider->waitForReports(kQueued + kSync));
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& tag : seen) EXPECT_TRUE(tag == "ABC" || tag == "CBA") << tag;
}

// A request queued while reset runs is either called back with "Engine
// shutdown" before reset returns, or refused at once.
TEST_F(EngineLifecycleTest, RequestsRacingResetAreCalledBackOrRefused) {
    for (int round = 0; round < 30; ++round) {
        CallbackRecorder calls;
        std::atomic<int> accepted{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 3; ++t) {
            hosts.emplace_back([&] {
                while (!stop) {
                    if (!engine.authenticateAsync(AuthRequest(), calls.callback()).empty()) ++accepted;
                    if (accepted > 80) std::this_thread::yield();
                }
            });
        }
        while (accepted < 5) std::this_thread::yield();
        engine.reset();
        const size_t calledBack = calls.size();
        stop = true;
        for (auto& h : hosts) h.join();
        EXPECT_EQ(calledBack, static_cast<size_t>(accepted.load())) << "round " << round;
        ASSERT_EQ(engine.init(provider), 0);
    }
}

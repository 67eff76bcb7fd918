// The engine's chain, queue and worker under host threads that race them.

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "EngineFixture.h"
#include "auth_engine/AuthFacade.h"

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

// A host that lets go of the engine inside a callback on the worker: the
// engine neither joins nor frees the worker under itself, and what was still
// queued is called back.
TEST(EngineOwnWorkerTest, LastReferenceDroppedInsideACallback) {
    auto host = std::make_shared<FakeDataProvider>();
    auto owned = std::make_shared<AuthEngine>();
    ASSERT_EQ(owned->init(host), 0);
    Gate gate;
    AuthEngineTestPeer::addProcessor(
        *owned, "Hold", std::make_shared<FakeProcessor>("Hold", [&gate](AuthContext& c, IDataProvider&) {
            gate.waitOpen();
            c.relays = {"1"};
            return CONTINUE;
        }));
    owned->setProcessorChain({"Hold"});
    CallbackRecorder first, second;
    auto forward = first.callback();
    ASSERT_FALSE(owned
                     ->authenticateAsync(AuthRequest(),
                                         [&owned, forward](const std::string& id, const AuthResponse& r,
                                                           const AuthContext& c) {
                                             owned.reset();  // the last reference, on the worker
                                             forward(id, r, c);
                                         })
                     .empty());
    ASSERT_TRUE(gate.waitEntered());
    ASSERT_FALSE(owned->authenticateAsync(AuthRequest(), second.callback()).empty());
    gate.release();
    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    EXPECT_EQ(first.entries()[0].response.result, SUCCESS);
    EXPECT_EQ(second.entries()[0].response.message, "Engine shutdown");
    EXPECT_EQ(host->reports().size(), 1u);
}

// A host that exits from a callback: static destruction of the facade runs on
// the worker and the process ends normally.
TEST(EngineOwnWorkerDeathTest, ExitFromACallbackEndsTheProcessNormally) {
#ifdef DEVTEST_EMULATED
    // Re-executing the binary fails under the emulator; CTest runs every test
    // in a process of its own, so a plain fork has no threads to inherit.
    ::testing::FLAGS_gtest_death_test_style = "fast";
#else
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
#endif
    EXPECT_EXIT(
        {
            auto host = std::make_shared<FakeDataProvider>();
            AuthFacade& facade = AuthFacade::getInstance();
            facade.init(host);
            facade.setProcessorChain({});
            facade.authenticateAsync(
                "1", PIN, INTERNAL,
                [](const std::string&, const AuthResponse&, const AuthContext&) { std::exit(0); });
            std::promise<void>().get_future().wait();  // until the callback ends the process
        },
        ::testing::ExitedWithCode(0), "");
}

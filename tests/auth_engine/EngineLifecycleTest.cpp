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

// reset runs to its end while an interlock check is on its way, at each host
// call the check makes: the check is refused, or its outcome (the reset's)
// reaches the caller once before reset returns.
TEST_F(EngineLifecycleTest, InterlockCheckInterruptedByResetIsCalledBackOnceOrRefused) {
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}};
    provider->setConfig(config);
    std::vector<std::unique_ptr<CallbackRecorder>> recorders;
    for (int fetch = 1; fetch <= 2; ++fetch) {
        SCOPED_TRACE(fetch);
        const size_t asked = provider->countOf("requestInterlock");
        int fetches = 0;
        const std::thread::id caller = std::this_thread::get_id();
        provider->setOnGetAuthConfig([&] {
            if (std::this_thread::get_id() != caller || ++fetches != fetch) return;
            std::thread([&] { engine.reset(); }).join();
        });
        recorders.push_back(std::make_unique<CallbackRecorder>());
        const std::string id =
            engine.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, recorders.back()->callback());
        provider->setOnGetAuthConfig(nullptr);
        if (id.empty()) {
            EXPECT_EQ(recorders.back()->size(), 0u);
            EXPECT_EQ(provider->countOf("requestInterlock"), asked);  // nothing went out
        } else {
            ASSERT_EQ(recorders.back()->size(), 1u);
            EXPECT_EQ(recorders.back()->entries()[0].id, id);
        }
        ASSERT_EQ(engine.init(provider), 0);
    }
}

// Host threads keep starting interlock checks while reset runs: every check
// that got an id is called back exactly once by the time reset has returned
// and the check's call has ended; a refused one never.
TEST_F(EngineLifecycleTest, InterlockChecksRacingResetAreCalledBackOnceOrRefused) {
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}, {"2", true}};
    provider->setConfig(config);
    provider->script("requestInterlock", "2",
                     FakeDataProvider::answerWith(FakeDataProvider::AsyncScript::AnswerInside, SUCCESS));
    // The host's configuration store is slow to answer.
    provider->setOnGetAuthConfig([] { std::this_thread::yield(); });
    provider->keepJournal = false;
    struct Check {
        std::string id;
        std::atomic<int> calls{0};
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<std::vector<std::unique_ptr<Check>>> made(3);
        std::atomic<int> started{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> hosts;
        for (int t = 0; t < 3; ++t) {
            hosts.emplace_back([&, t] {
                while (!stop) {
                    auto check = std::make_unique<Check>();
                    Check* seen = check.get();
                    const std::vector<AuthTarget> targets = {AuthTarget{0, t % 2 ? "1" : "2"}};
                    check->id = engine.verifyInterlockTargets(AuthRequest(), targets,
                                                              [seen](const std::string&, const AuthResponse&,
                                                                     const AuthContext&) { ++seen->calls; });
                    made[t].push_back(std::move(check));
                    ++started;
                }
            });
        }
        while (started < 6) std::this_thread::yield();
        engine.reset();
        stop = true;
        for (auto& h : hosts) h.join();
        size_t accepted = 0;
        for (const auto& list : made) {
            for (const auto& check : list) {
                if (check->id.empty()) {
                    EXPECT_EQ(check->calls, 0) << "round " << round;
                } else {
                    ++accepted;
                    EXPECT_EQ(check->calls, 1) << "round " << round << " " << check->id;
                }
            }
        }
        EXPECT_GT(accepted, 0u);
        ASSERT_EQ(engine.init(provider), 0);
    }
    provider->setOnGetAuthConfig(nullptr);
}

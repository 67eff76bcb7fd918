/*
 * Takes the AuthFacade singleton through its life: calls before init, init, requests, reset and a
 * second init. All tests share the one instance, so a test that needs it running calls init itself
 * and the fixture resets it afterwards. An empty chain is used where only the passage through the
 * facade matters, since a request then fails at once and the provider's report shows what arrived.
 */
#include <gtest/gtest.h>

#include <regex>

#include "EngineFixture.h"
#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthFacade.h"
#include "support/CallbackRecorder.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;

namespace {
class FacadeTest : public ::testing::Test {
protected:
    // The clock stands still at this time in milliseconds, so timestamps can be compared exactly.
    void SetUp() override { AuthClock::setFake(1700000000000LL, 5000000); }
    void TearDown() override {
        // Comes before the clock is switched back, so the engine is shut down while the fake time
        // still applies.
        facade.reset();
        AuthClock::useReal();
    }
    AuthFacade& facade = AuthFacade::getInstance();
};
}  // namespace

// Needs a facade without a provider, so it relies on the reset that ends the other tests.
TEST_F(FacadeTest, BeforeInitEverythingAnswersNotInitialized) {
    EXPECT_FALSE(facade.isReady());
    for (const AuthResponse& r :
         {facade.authenticate("1234", PIN, INTERNAL), facade.authenticate(AuthRequest()),
          facade.handleDoubleAuthTimeout("double-1"), facade.cancelDoubleAuth("x", "y")}) {
        EXPECT_EQ(r.result, FAILED);
        // The code stays 0, so only the message tells this refusal from others.
        EXPECT_EQ(r.failCode, 0);
        EXPECT_EQ(r.message, "AuthFacade not initialized");
    }
    EXPECT_EQ(facade.authenticateAsync("1234", PIN, INTERNAL, nullptr), "");
    EXPECT_EQ(facade.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, nullptr), "");
    // These calls return nothing to check; they only have to come back without an engine behind
    // them.
    facade.handleAsyncResult("req_0_1", SUCCESS, AuthResponse(), AuthContext());
    facade.handleUnlockOptionsResponse("x", {"1"});
    facade.setProcessorChain({"UserLookup"});
    facade.reloadConfig();
    facade.reset();
}

TEST_F(FacadeTest, InitLifecycle) {
    // A refused init leaves the facade as it was, and the later init with a provider still works.
    EXPECT_EQ(facade.init(nullptr), -1);
    EXPECT_FALSE(facade.isReady());

    auto first = std::make_shared<FakeDataProvider>();
    auto second = std::make_shared<FakeDataProvider>();
    ASSERT_EQ(facade.init(first), 0);
    EXPECT_TRUE(facade.isReady());
    EXPECT_EQ(facade.init(second), 0);  // keeps the first provider
    // With no chain a request fails and is reported at once, so the report counts show which
    // provider is in use.
    facade.setProcessorChain({});
    facade.authenticate("1234", PIN, INTERNAL);
    EXPECT_EQ(first->reports().size(), 1u);
    EXPECT_EQ(second->reports().size(), 0u);

    const std::string id0 = facade.authenticateAsync("1", PIN, INTERNAL, nullptr);
    const std::string id1 = facade.authenticateAsync("1", PIN, INTERNAL, nullptr);
    const int64_t number = requestNumber(id0);
    ASSERT_GE(number, 0) << id0;
    EXPECT_EQ(requestNumber(id1), number + 1);

    EXPECT_GE(first.use_count(), 2);  // the worker may hold a copy while it runs the queue
    facade.reset();
    EXPECT_FALSE(facade.isReady());
    // Only the test's own pointer is left, so the worker's copy must be gone by the time reset
    // returns.
    EXPECT_EQ(first.use_count(), 1);  // the provider is released
    EXPECT_EQ(facade.authenticate("1", PIN, INTERNAL).message, "AuthFacade not initialized");

    // Within the same second too, no id comes again after reset.
    ASSERT_EQ(facade.init(second), 0);
    // The fake clock has not moved, so the counter has to keep the ids apart. It runs on across
    // reset: number, number + 1, then number + 2.
    EXPECT_EQ(requestNumber(facade.authenticateAsync("1", PIN, INTERNAL, nullptr)), number + 2);
}

TEST_F(FacadeTest, ConvenienceFormsFillTheRequest) {
    auto provider = std::make_shared<FakeDataProvider>();
    ASSERT_EQ(facade.init(provider), 0);
    facade.setProcessorChain({});
    const AuthResponse r = facade.authenticate("4711", LICENSE_PLATE, static_cast<ReaderType>(2));
    EXPECT_EQ(r.result, FAILED);
    EXPECT_EQ(r.message, "No processor chain configured");
    ASSERT_EQ(provider->reports().size(), 1u);
    const AuthRequest sent = provider->reports()[0].request;
    EXPECT_EQ(sent.credential, "4711");
    EXPECT_EQ(sent.openDoorType, LICENSE_PLATE);
    EXPECT_EQ(sent.readerType, 2);
    // The fake 1700000000000 milliseconds, cut down to seconds.
    EXPECT_EQ(sent.timestamp, 1700000000);
}

TEST_F(FacadeTest, DoubleAuthEntryPointsWithoutTheStep) {
    ASSERT_EQ(facade.init(std::make_shared<FakeDataProvider>()), 0);
    // The double-authentication step may or may not be part of this build;
    // either way the engine answers through a response, never a throw.
    const AuthResponse r = facade.cancelDoubleAuth("double-99", "why");
    // No such session was started, so FAILED is right with or without the step; the message may
    // differ and is not checked.
    EXPECT_EQ(r.result, FAILED);
}

TEST_F(FacadeTest, ResetFromTheWorkerThreadIsRefused) {
    auto provider = std::make_shared<FakeDataProvider>();
    ASSERT_EQ(facade.init(provider), 0);
    facade.setProcessorChain({});
    CallbackRecorder recorder;
    // The report for an async request is made on the worker thread, where a reset would have to
    // wait for the very thread it runs on. It comes before the callback, so the attempt is over
    // once the recorder has its first entry.
    provider->setOnReport([&](const AuthRequest&, AuthResult, const AuthContext&) { facade.reset(); });
    ASSERT_FALSE(facade.authenticateAsync("1", PIN, INTERNAL, recorder.callback()).empty());
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_TRUE(facade.isReady());
    // Takes the hook out so that the second request runs without another reset attempt.
    provider->setOnReport(nullptr);
    EXPECT_FALSE(facade.authenticateAsync("2", PIN, INTERNAL, recorder.callback()).empty());
    // The count includes the first callback. Reaching two shows the worker still serves the queue
    // after the refused reset.
    ASSERT_TRUE(recorder.waitFor(2));
}

/*
 * Exercises the engine's asynchronous path: a chain step returns ASYNC_PENDING, the request is
 * parked, and a later host answer or a timeout brings it to its end. The tests share the fixture's
 * engine, provider and recorder, so the counts they check build up within one test. The usual
 * order is to set a chain, submit, wait until the host has been asked, answer, then wait for the
 * recorded callback. Answers arrive through the callbacks handed to the provider or directly
 * through handleAsyncResponse. Where a test expects nothing to happen, it drains first, so that
 * the worker has had its chance to do the wrong thing.
 */
#include <atomic>
#include <thread>

#include "EngineFixture.h"

using namespace auth_engine;

namespace {
// The name is more than a label: a parked request stores it in pendingProcessor to find its step
// again, and it appears in the message for a step that throws.
std::shared_ptr<FakeProcessor> step(const std::string& name, FakeProcessor::Fn fn) {
    return std::make_shared<FakeProcessor>(name, std::move(fn));
}

// Allocates tempKeyData so that the answer carries a data block even for a fail code of 0. The
// other fields keep their defaults, so a test sets just the ones whose merging it wants to see.
AuthContext tempKeyAnswer(int failCode = 0) {
    AuthContext c;
    c.tempKeyData = std::make_shared<TempKeyAuthData>();
    c.tempKeyData->failCode = failCode;
    return c;
}

// Sets nothing but the result. Fields left at their defaults do not overwrite what the parked
// request already holds, as WholeAnswerMergeRules checks.
AuthResponse answerOf(AuthResult result) {
    AuthResponse r;
    r.result = result;
    return r;
}

// A step that sends one anti-passback style sub-request per relay itself and
// passes the relays whose answer was SUCCESS or CONTINUE once all are in.
std::shared_ptr<FakeProcessor> perRelayAsker(AuthEngine* engine, std::vector<std::string> relays) {
    // The step is entered twice, first to ask and then to judge the answers. It captures the relay
    // list by value because the lambda outlives this function, while the engine is a raw pointer
    // that must outlive the chain.
    return step("PerRelay", [engine, relays](AuthContext& c, IDataProvider& p) {
        // Results with nothing pending mark the second visit. This step never lowers
        // antiPassbackPending itself, so it relies on the engine counting down as sub-answers
        // arrive.
        if (!c.antiPassbackResults.empty() && c.antiPassbackPending == 0) {
            std::vector<std::string> passed;
            for (const auto& r : c.antiPassbackResults)
                if (r.second.status == SUCCESS || r.second.status == CONTINUE) passed.push_back(r.first);
            // Narrows the grant to the relays that passed: with 1 CONTINUE, 2 FAILED and 3
            // SUCCESS, relays 1 and 3 remain. If none passed, the step fails rather than
            // continuing with an empty list.
            c.relays = passed;
            return passed.empty() ? FAILED : CONTINUE;
        }
        c.antiPassbackResults.clear();
        c.antiPassbackPending = static_cast<int>(relays.size());
        // The counter and every sub-request id are in place before the first host call, because
        // the host may answer inside that call. Registering and asking in one loop would let relay
        // 1's answer arrive while relay 2 is still unknown.
        for (const auto& r : relays) {
            c.antiPassbackResults[r].relay = r;
            engine->registerSubRequest(c.requestId + "_ap_" + r, c.requestId);
        }
        UserData user;
        for (const auto& r : relays) {
            // The context passed to the host names one relay at a time, so each call and its
            // callback belong to a single sub-request.
            c.antiPassbackRelays = {r};
            p.requestAntiPassback(c.request, user, c, engine->makeAnswerCallback(c.requestId + "_ap_" + r));
        }
        // Returned even if all answers came in during the loop above. The engine then has to
        // notice that nothing is left to wait for and enter the step again.
        return ASYNC_PENDING;
    });
}
}  // namespace

using EngineAsyncTest = EngineFixture;

// A synchronous call hands ASYNC_PENDING straight back to its caller. No context is stored and
// nothing is reported, since the request has not reached an outcome.
TEST_F(EngineAsyncTest, SynchronousPathNeverParks) {
    useChain({FakeProcessor::asking("Ask", &engine)});
    const AuthResponse r = engine.authenticate(AuthRequest(), nullptr, "");
    EXPECT_EQ(r.result, ASYNC_PENDING);
    EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 0u);
    ASSERT_EQ(provider->pending().size(), 1u);
    EXPECT_FALSE(provider->pending()[0].callback);  // no id, nothing to answer to
    EXPECT_TRUE(provider->reports().empty());
}

// Follows one request through parking, an answer from another thread and the rest of the chain.
// The After step copies the context it is given, which shows what the merge let through.
TEST_F(EngineAsyncTest, ParkedRequestResumesOnTheAnswer) {
    AuthContext seen;
    auto ask = FakeProcessor::asking("Ask", &engine);
    useChain({FakeProcessor::granting("Grant", {"1", "2"}), ask,
              step("After", [&](AuthContext& c, IDataProvider&) {
                  seen = c;
                  return CONTINUE;
              })});
    const std::string id = submit();
    // This wait ends once the host has been asked, which happens while the step is still running.
    // The drain lets the worker finish parking before the contexts are counted.
    ASSERT_TRUE(provider->waitForPending(1));
    drain();
    EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 1u);
    EXPECT_TRUE(recorder.entries().empty());

    // Mixes fields that an answer may change, such as skipTimeCheck and targets, with a user that
    // must not reach the chain.
    AuthContext answerContext = tempKeyAnswer();
    answerContext.skipTimeCheck = true;
    answerContext.targets = {AuthTarget{0, "2"}};
    answerContext.user = makeUser(3);
    answerContext.response.message = "ignored";
    ASSERT_TRUE(provider->answerFromThread("requestTempKey", "", answerOf(SUCCESS), answerContext));
    ASSERT_TRUE(recorder.waitFor(1));
    const auto e = recorder.entries()[0];
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.response.result, SUCCESS);
    EXPECT_EQ(targetKeys(e.response.targets), "0:2 0:1");  // answer targets replaced the context's
    // Resuming does not clear pendingProcessor, so the final context still names the step that
    // waited. A step can therefore use it to tell a resumed visit from a first one.
    EXPECT_EQ(e.context.pendingProcessor, "Ask");
    EXPECT_EQ(ask->callCount(), 2);
    EXPECT_TRUE(seen.skipTimeCheck);
    EXPECT_FALSE(seen.user);  // the user never comes from an answer
    EXPECT_EQ(provider->reports().size(), 1u);
    EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 0u);
    // a second answer finds nothing
    provider->answer("requestTempKey", "", answerOf(SUCCESS), tempKeyAnswer());
    drain();
    EXPECT_EQ(recorder.size(), 1u);
}

// With no later phase configured, a request that was parked ends just like one that never waited:
// phase "sync", with the granted relay 1 listed as a success.
TEST_F(EngineAsyncTest, ResumedTempKeyGoesThroughTheImmediateOutcome) {
    useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("TempKey", &engine)});
    submit();
    ASSERT_TRUE(provider->waitForPending(1));
    provider->answer("requestTempKey", "", answerOf(SUCCESS), tempKeyAnswer());
    ASSERT_TRUE(recorder.waitFor(1));
    const auto e = recorder.entries()[0];
    EXPECT_EQ(e.response.phase, "sync");
    EXPECT_EQ(e.response.successRelays, std::vector<std::string>{"1"});
}

// Prime fills the response, Wait parks, and on resume Wait copies the merged response into before.
// The second row also proves that Prime is not run again on resume, as it would put "kept" and
// LOCKDOWN back over the host's values.
TEST_F(EngineAsyncTest, WholeAnswerMergeRules) {
    AuthResponse before;
    useChain({step("Prime",
                   [](AuthContext& c, IDataProvider&) {
                       c.response.message = "kept";
                       c.response.successRelays = {"1"};
                       c.response.failCode = LOCKDOWN;
                       c.response.hostValue = 4;
                       c.relays = {"1"};
                       return CONTINUE;
                   }),
              step("Wait", [&](AuthContext& c, IDataProvider&) {
                  // An empty pendingProcessor means the first visit, so the step parks. On the
                  // second visit the merged result is already in c.response.result.
                  if (c.pendingProcessor.empty()) return ASYNC_PENDING;
                  before = c.response;
                  // The CONTINUE row makes this step return FAILED. That does no harm, because the
                  // test compares the copy taken just before and not the final outcome.
                  return c.response.result == SUCCESS ? CONTINUE : FAILED;
              })});
    struct Case {
        AuthResponse answer;
        // Kept apart from answer.result because handleAsyncResponse takes both, and the third row
        // gives them different values.
        AuthResult result;
        std::string message;
        int failCode;
        int hostValue;
        std::vector<std::string> success;
    };
    AuthResponse empty;
    empty.result = SUCCESS;
    AuthResponse full;
    full.result = FAILED;
    full.message = "from host";
    full.failCode = PARKING_DENIED;
    // Zero is a real host value and must replace the primed 4, whereas a hostValue left at its
    // default must leave the 4 alone.
    full.hostValue = 0;
    full.successRelays = {"2"};
    full.optionsId = "opt";
    const std::vector<Case> cases = {
        {empty, SUCCESS, "kept", LOCKDOWN, 4, {"1"}},
        {full, FAILED, "from host", PARKING_DENIED, 0, {"2"}},
        {empty, CONTINUE, "kept", LOCKDOWN, 4, {"1"}},  // the given result wins over answer.result
    };
    for (const Case& c : cases) {
        // A new recorder for each row lets waitFor(1) wait for this row's callback instead of
        // being satisfied by an earlier one.
        CallbackRecorder rec;
        const std::string id = engine.authenticateAsync(AuthRequest(), rec.callback());
        drain();
        // Makes sure the request is parked before it is answered; otherwise the row could exercise
        // the handling of early answers instead.
        ASSERT_EQ(AuthEngineTestPeer::chainContextCount(engine), 1u);
        engine.handleAsyncResponse(id, c.result, c.answer, AuthContext());
        // The worker writes before, so the test reads it only after the callback has been
        // recorded.
        ASSERT_TRUE(rec.waitFor(1));
        EXPECT_EQ(before.result, c.result);
        EXPECT_EQ(before.message, c.message);
        EXPECT_EQ(before.failCode, c.failCode);
        EXPECT_EQ(before.hostValue, c.hostValue);
        EXPECT_EQ(before.successRelays, c.success);
    }
}

// Three sub-requests count down 3, 2, 1, 0, and the chain resumes only at 0. Along the way a
// repeated answer and two unknown ids must leave the count alone.
TEST_F(EngineAsyncTest, SubAnswersResumeWhenTheLastRelayIsIn) {
    useChain({FakeProcessor::granting("Grant", {"1", "2", "3"}), perRelayAsker(&engine, {"1", "2", "3"})});
    const std::string id = submit();
    ASSERT_TRUE(provider->waitForPending(3));
    drain();
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 3u);

    // Relay 2's answer with 9 is sent ahead of relay 1's with 6, so 9 is the host value expected
    // at the end, although 6 comes from a relay that passed.
    AuthResponse withValue = answerOf(SUCCESS);
    withValue.hostValue = 6;
    AuthResponse laterValue = answerOf(FAILED);
    laterValue.hostValue = 9;
    provider->answerFromThread("requestAntiPassback", "2", laterValue);
    provider->answer("requestAntiPassback", "2", answerOf(SUCCESS));  // second answer changes nothing
    // Uses the sub-request id directly, without the provider's callback. CONTINUE is stored as the
    // relay's status and counts as a pass, so relay 1 stays in the list.
    engine.handleAsyncResponse(id + "_ap_1", CONTINUE, withValue, AuthContext());
    drain();
    EXPECT_TRUE(recorder.entries().empty());
    // Neither id belongs to a registered sub-request. Relay 3 is still awaited, so taking either
    // call as its answer would resume the chain too soon.
    engine.handleAsyncResponse("", SUCCESS, AuthResponse(), AuthContext());
    engine.handleAsyncResponse("req_77_1_ap_3", SUCCESS, AuthResponse(), AuthContext());
    drain();
    EXPECT_TRUE(recorder.entries().empty());

    provider->answer("requestAntiPassback", "3", answerOf(SUCCESS));
    ASSERT_TRUE(recorder.waitFor(1));
    const auto e = recorder.entries()[0];
    EXPECT_EQ(e.response.result, SUCCESS);
    EXPECT_EQ(e.context.relays, (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(e.context.antiPassbackHostValue, 9);  // the first non-negative one
    EXPECT_EQ(e.context.antiPassbackResults.at("2").status, FAILED);
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);
}

// The host answers from inside the request call, before the step has returned ASYNC_PENDING and so
// before there is a parked context to match. The engine must hold that answer and use it once the
// step returns, and a second one must not cause another callback.
TEST_F(EngineAsyncTest, EarlyAnswersDuringTheRunAreKept) {
    for (auto mode :
         {FakeDataProvider::AsyncScript::AnswerInside, FakeDataProvider::AsyncScript::AnswerTwice}) {
        // Each mode gets its own provider, so countOf starts from zero. The engine is reset first
        // and then initialised again with the new provider.
        auto fresh = std::make_shared<FakeDataProvider>();
        engine.reset();
        ASSERT_EQ(engine.init(fresh), 0);
        provider = fresh;
        FakeDataProvider::AsyncScript s = FakeDataProvider::answerWith(mode, SUCCESS);
        s.answerContext = tempKeyAnswer();
        provider->script("requestTempKey", "*", s);
        auto ask = FakeProcessor::asking("Ask", &engine);
        useChain({FakeProcessor::granting("Grant", {"1"}), ask});
        CallbackRecorder rec;
        engine.authenticateAsync(AuthRequest(), rec.callback());
        ASSERT_TRUE(rec.waitFor(1));
        // Gives a second, wrong callback time to show up before the size is checked.
        drain();
        EXPECT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec.entries()[0].response.result, SUCCESS);
        EXPECT_EQ(provider->countOf("requestTempKey"), 1u);  // asked once
        EXPECT_EQ(ask->callCount(), 2);
    }
}

// Both sub-answers arrive while the step is still looping, so the pending count is already 0 when
// it returns ASYNC_PENDING. The chain must still resume, with relay 1 kept and relay 2 dropped,
// and without asking the host again.
TEST_F(EngineAsyncTest, EarlySubAnswersDuringTheRunAreKept) {
    provider->script("requestAntiPassback", "1",
                     FakeDataProvider::answerWith(FakeDataProvider::AsyncScript::AnswerInside, SUCCESS));
    provider->script("requestAntiPassback", "2",
                     FakeDataProvider::answerWith(FakeDataProvider::AsyncScript::AnswerInside, FAILED));
    useChain({FakeProcessor::granting("Grant", {"1", "2"}), perRelayAsker(&engine, {"1", "2"})});
    submit();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.entries()[0].context.relays, std::vector<std::string>{"1"});
    EXPECT_EQ(provider->countOf("requestAntiPassback"), 2u);
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);
}

// A request may wait for exactly its limit and ends only beyond it. With a limit of 3, nothing
// happens at 3 seconds and the request fails at 4.
TEST_F(EngineAsyncTest, ChainTimeoutsAreStrictlyGreater) {
    struct Case {
        OpenDoorType type;
        int configured;  // tempKeyTimeoutSec
        // The longest wait that must still leave the request parked. A negative value skips the
        // clock steps, for rows where the request ends without the test moving time.
        int quietSeconds;
        int failCode;
    };
    // The PIN row shows that the temp key setting does not apply to other door types: despite the
    // configured 3, it is still waiting at 30 seconds and fails at 31, with fail code 0 instead of
    // 24.
    for (const Case& c : std::vector<Case>{
             {TEMP_KEY, 3, 3, 24}, {PIN, 3, 30, 0}, {TEMP_KEY, 0, -1, 24}, {TEMP_KEY, -5, -1, 24}}) {
        SCOPED_TRACE(c.configured);
        AuthConfig config;
        config.tempKeyTimeoutSec = c.configured;
        provider->setConfig(config);
        useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("Ask", &engine)});
        CallbackRecorder rec;
        AuthRequest request;
        request.openDoorType = c.type;
        // The provider is shared by all rows, so reports are compared with the count before this
        // row.
        const size_t reportsBefore = provider->reports().size();
        const std::string id = engine.authenticateAsync(request, rec.callback());
        drain();
        if (c.quietSeconds >= 0) {
            advanceSeconds(c.quietSeconds);
            EXPECT_EQ(rec.size(), 0u);
            advanceSeconds(1);
        }
        ASSERT_TRUE(rec.waitFor(1));
        const auto e = rec.entries()[0];
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(e.response.result, FAILED);
        EXPECT_EQ(e.response.failCode, c.failCode);
        EXPECT_EQ(e.response.message, "Async request timeout");
        EXPECT_EQ(provider->reports().size(), reportsBefore + 1);
        EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 0u);
        // the answer after the timeout is ignored
        provider->answer("requestTempKey", "", answerOf(SUCCESS), tempKeyAnswer());
        drain();
        EXPECT_EQ(rec.size(), 1u);
    }
}

// The chain is replaced while a request waits in it. The resume cannot find "Ask" in the new
// chain, and the request must then fail, even though relay 1 had been granted and the new chain
// would grant it again.
TEST_F(EngineAsyncTest, PendingStepGoneFailsClosed) {
    useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("Ask", &engine)});
    submit();
    ASSERT_TRUE(provider->waitForPending(1));
    useChain({FakeProcessor::granting("Grant", {"1"})});
    provider->answer("requestTempKey", "", answerOf(SUCCESS), tempKeyAnswer());
    ASSERT_TRUE(recorder.waitFor(1));
    const auto e = recorder.entries()[0];
    EXPECT_EQ(e.response.result, FAILED);
    EXPECT_EQ(e.response.failCode, 0);
    EXPECT_EQ(e.response.message, "Pending step no longer in chain");
    EXPECT_TRUE(e.response.successRelays.empty());
    EXPECT_EQ(provider->reports().size(), 1u);
}

// Each part makes a different piece of foreign code throw. The recorder is never cleared, so every
// further entry also proves that the worker survived the previous throw.
TEST_F(EngineAsyncTest, ThrowingStepsAndHostsNeverStopTheWorker) {
    useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::throwing("Boom")});
    submit();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.entries()[0].response.result, FAILED);
    EXPECT_EQ(recorder.entries()[0].response.message, "Internal error in step Boom");
    EXPECT_EQ(provider->reports().size(), 1u);

    // a host request that throws inside a step counts the same
    provider->script("requestTempKey", "*",
                     FakeDataProvider::answerWith(FakeDataProvider::AsyncScript::Throw, SUCCESS));
    useChain({FakeProcessor::asking("Ask", &engine)});
    submit();
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.entries()[1].response.message, "Internal error in step Ask");

    // throwing report and throwing callback
    useChain({FakeProcessor::granting("Grant", {"1"})});
    // The report fails after the outcome is settled, so the caller must still receive SUCCESS.
    provider->setOnReport(
        [](const AuthRequest&, AuthResult, const AuthContext&) { throw std::runtime_error("x"); });
    submit();
    ASSERT_TRUE(recorder.waitFor(3));
    EXPECT_EQ(recorder.entries()[2].response.result, SUCCESS);
    provider->setOnReport(nullptr);
    // Throws an int, which a handler for std::exception would not catch. This request has its own
    // callback and leaves no entry, so the fourth entry comes from the submit that follows.
    engine.authenticateAsync(AuthRequest(),
                             [](const std::string&, const AuthResponse&, const AuthContext&) { throw 42; });
    submit();
    ASSERT_TRUE(recorder.waitFor(4));

    // the engine's own configuration fetch throwing ends the request as failed
    provider->setOnGetAuthConfig([] { throw std::runtime_error("config"); });
    submit();
    ASSERT_TRUE(recorder.waitFor(5));
    provider->setOnGetAuthConfig(nullptr);
    EXPECT_EQ(recorder.entries()[4].response.result, FAILED);
    // No step name in the message, because the failure happened outside any step.
    EXPECT_EQ(recorder.entries()[4].response.message, "Internal error");
    EXPECT_EQ(provider->reports().back().result, FAILED);
}

// Brings requests into five different positions before the reset: parked in a step, waiting in a
// later phase, running, and two in the queue. Each must get exactly one callback.
TEST_F(EngineAsyncTest, ResetCallsBackQueuedAndParkedWork) {
    useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("Ask", &engine)});
    const std::string parked = submit();
    ASSERT_TRUE(provider->waitForPending(1));
    drain();
    // and a post-chain phase in flight
    AuthConfig config;
    // Interlock on relay 1 makes the engine ask the host again after the chain has finished, which
    // is the second pending call waited for below.
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}};
    provider->setConfig(config);
    useChain({FakeProcessor::granting("Grant", {"1"})});
    const std::string phased = submit();
    ASSERT_TRUE(provider->waitForPending(2));
    drain();
    // Holds the worker inside a step, so the two requests submitted after it stay in the queue.
    Gate gate;
    useChain({gate.step("Hold")});
    const std::string running = submit();
    ASSERT_TRUE(gate.waitEntered());
    const std::string queued1 = submit();
    const std::string queued2 = submit();
    const size_t reportsBefore = provider->reports().size();

    // The reset runs on its own thread so that this one can still open the gate for the held step.
    // The gate stays shut until the engine stops running; opened earlier, the worker could take up
    // the queued requests normally.
    std::thread resetter([&] { engine.reset(); });
    while (AuthEngineTestPeer::running(engine)) std::this_thread::yield();
    gate.release();
    resetter.join();

    // No waiting here: by the time reset has returned, all callbacks must have been made.
    ASSERT_EQ(recorder.size(), 5u);
    std::map<std::string, AuthResponse> byId;
    for (const auto& e : recorder.entries()) {
        byId[e.id] = e.response;
        // The running request leaves through its own step, so it is exempt from the empty context
        // that the shut-down ones receive.
        if (e.id != running) {
            EXPECT_EQ(e.context.requestId, "");
            EXPECT_TRUE(e.context.relays.empty());
        }
    }
    // The request in its later phase is called back under the id of that phase, not the one submit
    // returned.
    for (const auto& id : {parked, phased + "_ind_interlock", queued1, queued2}) {
        EXPECT_EQ(byId[id].result, FAILED) << id;
        EXPECT_EQ(byId[id].message, "Engine shutdown") << id;
    }
    EXPECT_EQ(provider->reports().size(), reportsBefore);  // shutdowns are not reported
    // Only the fixture's pointer is left, so the engine has let go of the provider.
    EXPECT_EQ(provider.use_count(), 1);
    EXPECT_FALSE(engine.isReady());
    ASSERT_EQ(engine.init(provider), 0);
}

// A host may keep a callback for longer than the engine run it came from. Calling it later must
// neither resume a newer request with the same id nor touch an engine that has been destroyed.
TEST_F(EngineAsyncTest, LateAnswerAfterResetTouchesNothing) {
    useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("Ask", &engine)});
    submit();
    ASSERT_TRUE(provider->waitForPending(1));
    // Copied before the reset so that it outlives the request it was made for.
    const auto oldCallback = provider->pending()[0].callback;
    engine.reset();
    ASSERT_EQ(recorder.size(), 1u);

    // same engine, fresh start: the ids repeat, the old callback must not match
    auto fresh = std::make_shared<FakeDataProvider>();
    ASSERT_EQ(engine.init(fresh), 0);
    provider = fresh;
    useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("Ask", &engine)});
    submit();
    ASSERT_TRUE(provider->waitForPending(1));
    oldCallback("x", answerOf(SUCCESS), tempKeyAnswer());
    drain();
    // The single entry is the shutdown callback from the reset. The new request is still parked,
    // so the old answer was not taken for it.
    EXPECT_EQ(recorder.size(), 1u);
    EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 1u);

    // and after the engine is gone altogether
    auto gone = std::make_unique<AuthEngine>();
    ASSERT_EQ(gone->init(std::make_shared<FakeDataProvider>()), 0);
    auto cb = gone->makeAnswerCallback("req_0_1");
    // The engine is destroyed before the callback is called, so the callback has to detect by
    // itself that its target is gone.
    gone.reset();
    cb("x", answerOf(SUCCESS), AuthContext());
}

// Answers race with synchronous calls on the same engine. Twelve parked requests must each resume
// with SUCCESS while the synchronous callers still get ASYNC_PENDING.
TEST_F(EngineAsyncTest, AnswersFromManyThreadsWhileSynchronousCallsRun) {
    useChain({FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("Ask", &engine)});
    constexpr int kParked = 12;
    for (int i = 0; i < kParked; ++i) {
        AuthRequest r;
        // A credential of its own for each request lets the answering threads pick out exactly one
        // pending call.
        r.credential = "k" + std::to_string(i);
        ASSERT_FALSE(submit(r).empty());
    }
    ASSERT_TRUE(provider->waitForPending(kParked));
    std::atomic<int> syncDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Stepping by 4 splits the requests without overlap: thread 0 answers k0, k4 and k8,
            // thread 1 answers k1, k5 and k9. The index t is captured by value because the outer
            // loop goes on changing it.
            for (int i = t; i < kParked; i += 4)
                provider->answer("requestTempKey", "k" + std::to_string(i), answerOf(SUCCESS),
                                 tempKeyAnswer());
        });
        threads.emplace_back([&] {
            AuthRequest r;
            for (int i = 0; i < 5; ++i)
                if (engine.authenticate(r, nullptr, "").result == ASYNC_PENDING) ++syncDone;
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(recorder.waitFor(kParked));
    // Four threads with five calls each.
    EXPECT_EQ(syncDone.load(), 20);
    for (const auto& e : recorder.entries()) EXPECT_EQ(e.response.result, SUCCESS);
}

// Two waiting steps use the same request id. Both answers to AskA are sent while the worker is
// held, so the second is still around when the request parks again in AskB, and it must not be
// taken as AskB's answer.
TEST_F(EngineAsyncTest, RepeatedAnswersResumeOnce) {
    Gate gate;
    auto hold = std::make_shared<FakeProcessor>("Hold", [&gate](AuthContext& c, IDataProvider&) {
        // Only the tagged request is held, and it then fails before reaching a step that asks, so
        // it adds one recorder entry and no host call.
        if (c.request.requestTag == "hold") gate.waitOpen();
        return c.request.requestTag == "hold" ? FAILED : CONTINUE;
    });
    // a second waiting step that asks through another slot
    AuthEngine* self = &engine;
    auto second = std::make_shared<FakeProcessor>("AskB", [self](AuthContext& c, IDataProvider& p) {
        // Compares with its own name instead of testing for a non-empty one: when AskA's answer
        // carries the chain on to here, pendingProcessor still says "AskA" and this step has yet
        // to ask.
        if (c.pendingProcessor == "AskB") return c.response.result == SUCCESS ? CONTINUE : FAILED;
        p.requestInterlock(c.request, "B", c, self->makeAnswerCallback(c.requestId));
        return ASYNC_PENDING;
    });
    useChain({hold, FakeProcessor::granting("Grant", {"1"}), FakeProcessor::asking("AskA", &engine), second});
    const std::string id = submit();
    ASSERT_TRUE(provider->waitForPending(1));
    AuthRequest holding;
    holding.requestTag = "hold";
    submit(holding);
    ASSERT_TRUE(gate.waitEntered());
    // the host answers twice while the worker is busy
    provider->answer("requestTempKey", "", answerOf(SUCCESS), tempKeyAnswer());
    provider->answer("requestTempKey", "", answerOf(SUCCESS), tempKeyAnswer());
    gate.release();
    ASSERT_TRUE(provider->waitForPending(2));
    drain();
    EXPECT_EQ(recorder.size(), 1u);  // only the held request has ended
    EXPECT_EQ(provider->countOf("requestInterlock"), 1u);
    provider->answerResult("requestInterlock", "B", SUCCESS);
    ASSERT_TRUE(recorder.waitFor(2));
    // Looked up by id because the held request ended first and takes the recorder's first entry.
    EXPECT_EQ(recorder.entriesFor(id).at(0).response.result, SUCCESS);
}

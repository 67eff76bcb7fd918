/*
 * Runs an engine on scripted chain steps and a fake data provider, then checks what comes out in
 * the returned response, in the callback and in the provider's reports. A test installs its chain
 * with useChain, sends a request with authenticate or authenticateAsync, and for the async form
 * waits on a recorder or drains before it reads results. The two table tests reset and re-init the
 * engine with a new provider per row, so report counts start from zero. AuthEngineTestPeer gives
 * access to the links and the stored contexts, which the public calls do not show.
 */
#include <atomic>
#include <thread>

#include "EngineFixture.h"

using namespace auth_engine;

namespace {
using Fn = FakeProcessor::Fn;
// Turns a lambda into a named chain step. The lambda gets the live context, so it can write relays
// or targets into it before it returns the result that steers the chain.
std::shared_ptr<FakeProcessor> step(const std::string& name, Fn fn) {
    return std::make_shared<FakeProcessor>(name, std::move(fn));
}

}  // namespace

using EngineTest = EngineFixture;

// ---- chain linking -----------------------------------------------------------

TEST_F(EngineTest, ChainLinksKnownNamesAndSkipsTheRest) {
    auto a = FakeProcessor::returning("A", CONTINUE);
    auto b = FakeProcessor::returning("B", CONTINUE);
    auto c = FakeProcessor::returning("C", CONTINUE);
    // Registration only makes the names known; setProcessorChain below looks the steps up by name
    // and links them.
    for (auto& s : {a, b, c}) AuthEngineTestPeer::addProcessor(engine, s->getName(), s);

    // The unknown name is skipped and the second A is not linked again, which leaves A -> C ->
    // null. Linking A twice would make C point back to A, and a walk along the chain would not
    // end.
    engine.setProcessorChain({"A", "nope", "C", "A"});
    EXPECT_EQ(AuthEngineTestPeer::chainHead(engine), a);
    EXPECT_EQ(a->getNext(), c);
    EXPECT_EQ(c->getNext(), nullptr);

    c->setNext(b);  // a stale successor is cut when C ends the chain again
    engine.setProcessorChain({"A", "C"});
    EXPECT_EQ(c->getNext(), nullptr);

    // An unknown name in the first place is not skipped like one in the middle: the chain gets no
    // head, although A is registered.
    engine.setProcessorChain({"nope", "A"});
    EXPECT_EQ(AuthEngineTestPeer::chainHead(engine), nullptr);
    const AuthResponse r = engine.authenticate(AuthRequest(), nullptr, "");
    EXPECT_EQ(r.result, FAILED);
    EXPECT_EQ(r.message, "No processor chain configured");
    EXPECT_EQ(provider->reports().size(), 1u);  // the failure is reported
}

TEST_F(EngineTest, DefaultChainHoldsOnlyBuiltSteps) {
    // Whatever steps this build registers, the default chain links only those
    // and never leaves the engine without a chain because one is missing.
    AuthEngine fresh;
    // No chain is set here, so the walk below sees the one init built by itself.
    ASSERT_EQ(fresh.init(std::make_shared<FakeDataProvider>()), 0);
    int linked = 0;
    for (auto s = AuthEngineTestPeer::chainHead(fresh); s; s = s->getNext()) {
        EXPECT_TRUE(AuthEngineTestPeer::hasProcessor(fresh, s->getName()));
        ++linked;
    }
    // An upper bound only, so a build that registers fewer steps passes as well.
    EXPECT_LE(linked, 14);
    fresh.reset();
}

// ---- by chain result ---------------------------------------------------------

TEST_F(EngineTest, ChainResultDecidesReportAndCallback) {
    // One row: what the last step returns, how many reports and callbacks must follow, and the
    // result and phase they carry.
    struct Case {
        AuthResult result;
        size_t reports;
        size_t callbacks;
        AuthResult reported;
        const char* phase;
    };
    // NO_DECISION stays silent and IGNORED reaches only the caller. DOUBLE_AUTH_PENDING is
    // reported with an empty phase, while the final outcomes carry "sync". The value 19 comes out
    // as SUCCESS because the Grant step ahead of it has already granted relay 1.
    const std::vector<Case> cases = {
        {NO_DECISION, 0, 0, NO_DECISION, ""},
        {IGNORED, 0, 1, IGNORED, ""},
        {DOUBLE_AUTH_PENDING, 1, 1, DOUBLE_AUTH_PENDING, ""},
        {FAILED, 1, 1, FAILED, "sync"},
        {SUCCESS, 1, 1, SUCCESS, "sync"},
        {static_cast<AuthResult>(19), 1, 1, SUCCESS, "sync"},  // unnamed results go to the immediate outcome
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        auto fresh = std::make_shared<FakeDataProvider>();
        engine.reset();
        ASSERT_EQ(engine.init(fresh), 0);
        // The fixture's pointer must follow the new provider, or the checks below would read the
        // previous row's reports.
        provider = fresh;
        CallbackRecorder rec;
        const AuthResult result = c.result;
        useChain({FakeProcessor::granting("Grant", {"1"}),
                  step("Decide", [result](AuthContext&, IDataProvider&) { return result; })});
        const std::string id = engine.authenticateAsync(AuthRequest(), rec.callback());
        // Waiting for a callback would not work here, since the NO_DECISION row delivers none.
        drain();
        EXPECT_EQ(provider->reports().size(), c.reports);
        // Stops the test on a wrong count, because entries()[0] below needs an entry to exist.
        ASSERT_EQ(rec.size(), c.callbacks);
        if (c.callbacks) {
            const auto e = rec.entries()[0];
            EXPECT_EQ(e.id, id);
            EXPECT_EQ(e.response.result, c.reported);
            EXPECT_EQ(e.response.phase, c.phase);
            EXPECT_EQ(e.context.requestId, id);
        }
        if (c.reports) {
            EXPECT_EQ(provider->reports()[0].result, c.reported);
        }
        // Holds for the silent and the pending rows too; a context left behind would add up with
        // the requests.
        EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 0u);
    }
}

TEST_F(EngineTest, StepsSeeAFailedResponseAndTheRequestTargets) {
    // Starts as something other than FAILED, so a step that did not run cannot pass the check
    // below.
    AuthResult seen = CONTINUE;
    std::string targets;
    std::vector<std::string> ctxRelays;
    useChain({step("Look", [&](AuthContext& c, IDataProvider&) {
        seen = c.response.result;
        targets = targetKeys(c.targets);
        ctxRelays = c.relays;
        return CONTINUE;
    })});
    AuthRequest request;
    request.targets = {AuthTarget{2, "w9"}};
    request.relays = {"1"};
    // The synchronous call has run the step by the time it returns, so the captured locals can be
    // read without waiting.
    engine.authenticate(request, nullptr, "");
    EXPECT_EQ(seen, FAILED);
    EXPECT_EQ(targets, "2:w9");
    EXPECT_TRUE(ctxRelays.empty());  // request relays are not copied
}

// ---- immediate outcome ---------------------------------------------------------

TEST_F(EngineTest, ImmediateOutcomeTable) {
    // The members up to accessibleDoors are what the Shape step writes into the context or
    // returns; the rest is what the callback and the provider must show.
    struct Case {
        const char* name;
        std::vector<std::string> relays;
        std::vector<std::pair<std::string, std::string>> failed;  // relay, reason ("" = none)
        AuthResult chain;
        std::vector<AuthTarget> targets;
        std::string webRelay;
        // On a failure with no relays in the context, this list is named as refused first, and
        // accessibleDoors only when it is empty: with "5" here and "7" there, "5" is reported.
        std::vector<std::string> responseFailed;
        std::vector<std::string> accessibleDoors;
        // expected
        AuthResult result;
        std::vector<std::string> success;
        // After a success, a refused relay is listed only if it has a reason other than
        // VirtualDoor. After a failed chain the granted relays join the refused ones behind them,
        // without repeats: granted 1 and 2 with 2 refused gives 2, 1.
        std::vector<std::string> refused;
        // Targets as "type:id" in order. In the filter row 0:9 drops out because relay 9 was not
        // granted, the second 0:1 is a duplicate, and the user's web relay comes last: "0:1 2:w
        // 2:wr". A failure has no targets.
        std::string targetKeys;
        // False only where a success has no relay, target or refusal to tell; the callback still
        // comes.
        bool reported;
    };
    const std::vector<Case> cases = {
        {"all open", {"1", "2"}, {}, SUCCESS, {}, "", {}, {}, SUCCESS, {"1", "2"}, {}, "0:1 0:2", true},
        {"some refused",
         {"1", "SA"},
         {{"2", "NotInSchedule"}},
         SUCCESS,
         {},
         "",
         {},
         {},
         SUCCESS,
         {"1", "SA"},
         {"2"},
         "0:1 1:SA",
         true},
        {"virtual door reason hidden",
         {"1"},
         {{"2", "VirtualDoor"}},
         SUCCESS,
         {},
         "",
         {},
         {},
         SUCCESS,
         {"1"},
         {},
         "0:1",
         true},
        {"refused without reason hidden",
         {"1"},
         {{"3", ""}},
         SUCCESS,
         {},
         "",
         {},
         {},
         SUCCESS,
         {"1"},
         {},
         "0:1",
         true},
        {"chain failed",
         {"1", "2"},
         {{"2", "Holiday"}},
         FAILED,
         {},
         "",
         {},
         {},
         FAILED,
         {},
         {"2", "1"},
         "",
         true},
        {"failed falls back to response list",
         {},
         {},
         FAILED,
         {},
         "",
         {"5"},
         {"7"},
         FAILED,
         {},
         {"5"},
         "",
         true},
        {"failed falls back to doors", {}, {}, FAILED, {}, "", {}, {"7"}, FAILED, {}, {"7"}, "", true},
        {"web target", {}, {}, SUCCESS, {AuthTarget{2, "w1"}}, "", {}, {}, SUCCESS, {}, {}, "2:w1", true},
        {"user web relay", {}, {}, SUCCESS, {}, "wr", {}, {}, SUCCESS, {}, {}, "2:wr", true},
        {"web relay but failed", {}, {}, FAILED, {}, "wr", {}, {}, FAILED, {}, {}, "", true},
        {"nothing to say", {}, {}, SUCCESS, {}, "", {}, {}, SUCCESS, {}, {}, "", false},
        {"targets filtered and unique",
         {"1"},
         {},
         SUCCESS,
         {AuthTarget{0, "1"}, AuthTarget{0, "9"}, AuthTarget{2, "w"}, AuthTarget{0, "1"}},
         "wr",
         {},
         {},
         SUCCESS,
         {"1"},
         {},
         "0:1 2:w 2:wr",
         true},
        {"only refused", {}, {{"2", "LockDown"}}, SUCCESS, {}, "", {}, {}, FAILED, {}, {"2"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<FakeDataProvider>();
        engine.reset();
        ASSERT_EQ(engine.init(fresh), 0);
        provider = fresh;
        useChain({step("Shape", [&c](AuthContext& ctx, IDataProvider&) {
            ctx.relays = c.relays;
            for (const auto& f : c.failed) {
                ctx.failedRelays.push_back(f.first);
                // An empty reason leaves no map entry at all, which is the case the "refused
                // without reason" row needs.
                if (!f.second.empty()) ctx.relayFailReasons[f.first] = f.second;
            }
            ctx.targets = c.targets;
            if (!c.webRelay.empty()) ctx.user = makeUser(1, c.webRelay);
            ctx.response.failedRelays = c.responseFailed;
            ctx.accessibleDoors = c.accessibleDoors;
            // A SUCCESS row returns CONTINUE, so the chain runs off its end and the engine has to
            // work out the result from the context. That is how "only refused" turns into FAILED.
            return c.chain == SUCCESS ? CONTINUE : c.chain;
        })});
        CallbackRecorder rec;
        engine.authenticateAsync(AuthRequest(), rec.callback());
        ASSERT_TRUE(rec.waitFor(1));
        const auto e = rec.entries()[0];
        EXPECT_EQ(e.response.result, c.result);
        EXPECT_EQ(e.response.successRelays, c.success);
        EXPECT_EQ(e.response.failedRelays, c.refused);
        EXPECT_EQ(targetKeys(e.response.targets), c.targetKeys);
        EXPECT_EQ(e.response.phase, "sync");
        // Read before drain, so the report must already have been made when the callback arrives.
        EXPECT_EQ(provider->reports().size(), c.reported ? 1u : 0u);
        drain();
        // Counted again after the queue has emptied, to catch a second callback for the same
        // request.
        EXPECT_EQ(rec.size(), 1u);
        // A failed chain must leave a reason for the relays it had granted. In the "chain failed"
        // row relay 2 brings Holiday, but relay 1 has none until the engine fills one in.
        if (c.chain == FAILED) {
            for (const auto& r : c.relays)
                if (!e.context.relayFailReasons.count(r) || e.context.relayFailReasons.at(r).empty())
                    ADD_FAILURE() << "no reason for " << r;
        }
    }
}

TEST_F(EngineTest, AccessibleDoorsFallBackToTheReaderDirections) {
    AuthConfig config;
    config.virtualDoorEnabled = true;
    // Direction 2 is taken if it has relays, otherwise direction 1; direction 0 is not used.
    // Reader 1 has an empty direction 2 and so gets door 1, not 9, while reader 2 gets 2 and 3.
    config.readerDirectionRelays[static_cast<ReaderType>(1)] = {
        {RELAY_DIRECTION_0, {"9"}}, {RELAY_DIRECTION_1, {"1"}}, {RELAY_DIRECTION_2, {}}};
    config.readerDirectionRelays[static_cast<ReaderType>(2)] = {{RELAY_DIRECTION_1, {"1"}},
                                                                {RELAY_DIRECTION_2, {"2", "3"}}};
    config.readerDirectionRelays[INTERNAL] = {{RELAY_DIRECTION_0, {"9"}}};
    provider->setConfig(config);
    useChain({FakeProcessor::returning("Fail", FAILED)});
    struct Case {
        int reader;
        std::vector<std::string> doors;
        int direction;
    };
    // Reader 5 has no entry in the config and must end with no doors and direction 0.
    for (const Case& c : std::vector<Case>{{1, {"1"}, 1}, {2, {"2", "3"}, 2}, {0, {}, 0}, {5, {}, 0}}) {
        AuthRequest request;
        request.readerType = static_cast<ReaderType>(c.reader);
        CallbackRecorder rec;
        engine.authenticateAsync(request, rec.callback());
        ASSERT_TRUE(rec.waitFor(1));
        const auto e = rec.entries()[0];
        EXPECT_EQ(e.context.accessibleDoors, c.doors) << c.reader;
        EXPECT_EQ(e.context.accessDirection, c.direction) << c.reader;
        // a refusal with nothing else to name falls back to these doors
        EXPECT_EQ(e.response.failedRelays, c.doors) << c.reader;
    }
    // Reader 2 had doors above, so an empty list now comes from the switch alone. The new config
    // applies to the next request without another init.
    config.virtualDoorEnabled = false;
    provider->setConfig(config);
    AuthRequest request;
    request.readerType = static_cast<ReaderType>(2);
    EXPECT_TRUE(engine.authenticate(request, nullptr, "").failedRelays.empty());
}

// ---- queue and ids -------------------------------------------------------------

TEST_F(EngineTest, QueueHoldsOneHundredAndIdsCount) {
    Gate gate;
    useChain({gate.step("Hold")});
    const int64_t first = requestNumber(submit());
    ASSERT_GE(first, 0);
    // The first request has to be inside the step, no longer waiting; otherwise it would take one
    // of the hundred places filled below.
    ASSERT_TRUE(gate.waitEntered());
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back(submit());
    EXPECT_EQ(requestNumber(ids.back()), first + 100);
    EXPECT_EQ(submit(), "");  // the 101st waiting request
    EXPECT_EQ(submit(), "");
    gate.release();
    // The second callback belongs to a request that was waiting, so at least one place is free
    // before the next submit.
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(requestNumber(submit()), first + 101);  // refusals consumed no number
    ASSERT_TRUE(recorder.waitFor(102));
    drain();
    // One held, one hundred queued and one late request; the two refused ones get no callback.
    EXPECT_EQ(recorder.size(), 102u);
}

// Calls that answer with a response explain themselves in its message, while those that answer
// with an id return an empty one. A reset without a successful init must simply return.
TEST_F(EngineTest, NotReadyEngineRefuses) {
    AuthEngine idle;
    EXPECT_EQ(idle.authenticate(AuthRequest(), nullptr, "").message, "Engine not initialized");
    EXPECT_EQ(idle.authenticateAsync(AuthRequest(), nullptr), "");
    EXPECT_EQ(idle.handleDoubleAuthTimeout("double-1").message, "Engine not initialized");
    EXPECT_EQ(idle.cancelDoubleAuth("double-1", "r").message, "Engine not initialized");
    EXPECT_EQ(idle.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, nullptr), "");
    EXPECT_EQ(idle.init(nullptr), -1);
    idle.reset();
}

TEST_F(EngineTest, DoubleAuthEntryPointsNeedTheStep) {
    // The name alone is not enough: a step of another type registered as DoubleAuth still counts
    // as not available.
    AuthEngineTestPeer::addProcessor(engine, "DoubleAuth", FakeProcessor::returning("DoubleAuth", CONTINUE));
    EXPECT_EQ(engine.handleDoubleAuthTimeout("double-1").message, "DoubleAuth processor not available");
    EXPECT_EQ(engine.cancelDoubleAuth("double-1", "r").message, "DoubleAuth processor not available");
}

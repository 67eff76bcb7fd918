/*
 * Exercises the three steps that put a question to the host and may have to wait for its answer:
 * anti-passback, interlock and parking. The first group calls the steps directly on hand-built
 * contexts, with a fake host scripted to keep, refuse or answer requests. The second runs a
 * granting step and one of the three as the engine's chain and follows a request through the
 * host's answers to its callback. In both, process is the variant used inside the chain and
 * processRelays the one for the phase after it. A sub-request may stay in the engine only while an
 * answer is awaited.
 */
#include <thread>

#include "EngineFixture.h"
#include "auth_engine/processors/AntiPassbackProcessor.h"
#include "auth_engine/processors/InterlockProcessor.h"
#include "auth_engine/processors/ParkingRestrictionProcessor.h"

using namespace auth_engine;
using auth_engine::processors::AntiPassbackProcessor;
using auth_engine::processors::InterlockProcessor;
using auth_engine::processors::ParkingRestrictionProcessor;
using Script = FakeDataProvider::AsyncScript;

namespace {
// Takes the code as a plain number, so that the tables can list codes without naming them.
AuthResponse answerOf(AuthResult result, int failCode = 0) {
    AuthResponse r;
    r.result = result;
    r.failCode = static_cast<AuthFailCode>(failCode);
    return r;
}

// User type 0 gives a context without a user. An empty request id selects the synchronous path, on
// which the steps have no id to wait under.
AuthContext contextFor(int userType, OpenDoorType type, std::vector<std::string> relays,
                       const std::string& requestId = "req_9_1") {
    AuthContext c;
    c.request.openDoorType = type;
    c.request.credential = "AB123";
    c.relays = std::move(relays);
    c.requestId = requestId;
    // The response starts as FAILED with no code, so a step cannot take FAILED alone for a refusal
    // by the host.
    c.response.result = FAILED;
    if (userType) {
        c.user = makeUser(userType);
        // Context and response share one user record.
        c.response.user = c.user;
    }
    return c;
}

// Relays 1 and 4 are switched on, relay 2 is listed but off, and relay 3 is not listed at all. A
// chain variant given 1, 2 and 3 therefore asks about relay 1 alone. For anti-passback both map
// values 1 and 2 count as on.
AuthConfig peerConfig() {
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.interlockEnabled = true;
    config.parkingRestrictionEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}, {"2", 0}, {"4", 2}};
    config.interlockRelayMap = {{"1", true}, {"2", false}, {"4", true}};
    return config;
}
}  // namespace

// Holds the steps as objects of its own, tied to the fixture's engine, so tests can call them
// without a chain and still count the sub-requests they register.
class PeerStepsTest : public EngineFixture {
protected:
    // The base class goes first, since the provider used below comes from it.
    void SetUp() override {
        EngineFixture::SetUp();
        provider->setConfig(peerConfig());
        ap.setEngine(&engine);
        il.setEngine(&engine);
        parking.setEngine(&engine);
    }
    AntiPassbackProcessor ap;
    InterlockProcessor il;
    ParkingRestrictionProcessor parking;
};

// Shows which questions reach the host for each kind of user and request. Anti-passback wants a
// user of type 1 or 2 and no remote control, parking a type 1 user with a plate, and interlock
// needs no user at all. The anti-passback phase asks about each relay it is given, whatever the
// map says, while the chain variant filters by the map.
TEST_F(PeerStepsTest, WhoIsAskedTable) {
    struct Case {
        const char* name;
        bool enabled;
        int userType;
        OpenDoorType type;
        std::vector<std::string> apChain;    // anti-passback, chain variant
        std::vector<std::string> apPhase;    // anti-passback, processRelays on 1,2,3
        std::vector<std::string> interlock;  // interlock, chain variant
        std::vector<std::string> parking;    // parking, chain variant
    };
    const std::vector<Case> cases = {
        {"type 1 plate", true, 1, LICENSE_PLATE, {"1"}, {"1", "2", "3"}, {"1"}, {"AB123"}},
        {"type 2 pin", true, 2, PIN, {"1"}, {"1", "2", "3"}, {"1"}, {}},
        {"type 2 plate", true, 2, LICENSE_PLATE, {"1"}, {"1", "2", "3"}, {"1"}, {}},
        {"type 3", true, 3, PIN, {}, {}, {"1"}, {}},
        {"no user", true, 0, LICENSE_PLATE, {}, {}, {"1"}, {}},
        {"remote control", true, 1, REMOTE_CONTROL, {}, {}, {"1"}, {}},
        {"disabled", false, 1, LICENSE_PLATE, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthConfig config = peerConfig();
        config.antiPassbackEnabled = config.interlockEnabled = config.parkingRestrictionEnabled = c.enabled;
        // A new host per case starts with an empty journal, so the lists can be compared whole.
        auto host = std::make_shared<FakeDataProvider>();
        host->setConfig(config);
        // Offline settles each request at once, so no case leaves anything waiting and only the
        // question asked matters.
        host->script("requestAntiPassback", "*", Script{Script::Offline, {}, {}});
        host->script("requestInterlock", "*", Script{Script::Offline, {}, {}});
        host->script("requestParkingCheck", "*", Script{Script::Offline, {}, {}});

        AuthContext chain = contextFor(c.userType, c.type, {"1", "2", "3"});
        ap.process(chain, *host);
        EXPECT_EQ(host->callsOf("requestAntiPassback"), c.apChain);
        AuthContext phase = contextFor(c.userType, c.type, {"1", "2", "3"}, "req_9_1_ind_antipassback");
        // The chain call above is already in the journal, so the phase is judged by what comes
        // after it: for the first case the journal is 1, then 1, 2, 3, and the slice from index 1
        // is compared.
        auto before = host->callsOf("requestAntiPassback").size();
        ap.processRelays(phase, *host, {"1", "2", "3"});
        auto asked = host->callsOf("requestAntiPassback");
        EXPECT_EQ(std::vector<std::string>(asked.begin() + before, asked.end()), c.apPhase);

        AuthContext ilContext = contextFor(c.userType, c.type, {"1", "2", "3"});
        il.process(ilContext, *host);
        EXPECT_EQ(host->callsOf("requestInterlock"), c.interlock);

        AuthContext parkContext = contextFor(c.userType, c.type, {"1", "2"});
        parking.process(parkContext, *host);
        EXPECT_EQ(host->callsOf("requestParkingCheck"), c.parking);
    }
    // public and latch PINs are never parking-checked, whatever the user
    for (OpenDoorType type : {PUBLIC_PIN, LATCH_PIN}) {
        AuthContext c = contextFor(1, type, {"1"});
        EXPECT_EQ(parking.process(c, *provider), CONTINUE);
    }
    EXPECT_EQ(provider->countOf("requestParkingCheck"), 0u);
}

// Covers a phase with a repeated relay and an offline one. Given 1, 3, 4 and 1 again, it asks
// three times, settles relay 3 as FAILED on the spot and waits for the other two.
TEST_F(PeerStepsTest, AntiPassbackRelaysAreAskedOneByOneAndOfflineOnesSettle) {
    provider->script("requestAntiPassback", "3", Script{Script::Offline, {}, {}});
    AuthContext c = contextFor(1, PIN, {"1", "3", "4"}, "req_5_1_ind_antipassback");
    // A result from an earlier run. The size of 3 expected below shows that the phase clears old
    // results before it starts.
    c.antiPassbackResults["old"].relay = "old";
    EXPECT_EQ(ap.processRelays(c, *provider, {"1", "3", "4", "1"}), ASYNC_PENDING);
    EXPECT_EQ(provider->callsOf("requestAntiPassback"), (std::vector<std::string>{"1", "3", "4"}));
    EXPECT_EQ(c.antiPassbackRelays, (std::vector<std::string>{"1", "3", "4", "1"}));  // restored
    EXPECT_EQ(c.antiPassbackRelayMap, peerConfig().antiPassbackRelayMap);
    // Three distinct relays asked, less the offline one.
    EXPECT_EQ(c.antiPassbackPending, 2);
    ASSERT_EQ(c.antiPassbackResults.size(), 3u);
    EXPECT_TRUE(c.antiPassbackResults.at("3").done);
    EXPECT_EQ(c.antiPassbackResults.at("3").status, FAILED);
    EXPECT_FALSE(c.antiPassbackResults.at("1").done);
    // the offline relay's sub-request is dropped again, the others wait
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 2u);

    provider->script("requestAntiPassback", "*", Script{Script::Offline, {}, {}});
    AuthContext all = contextFor(2, PIN, {"1"}, "req_6_1_ind_antipassback");
    // With nothing left to wait for, the anti-passback phase returns CONTINUE, unlike interlock,
    // which returns FAILED when no request can be sent. The count stays at the 2 sub-requests of
    // the first context.
    EXPECT_EQ(ap.processRelays(all, *provider, {"1", "4"}), CONTINUE);
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 2u);
}

TEST_F(PeerStepsTest, AntiPassbackSynchronousPathAsksOnceWithoutCallback) {
    AuthContext c = contextFor(1, PIN, {"1", "4"}, "");
    EXPECT_EQ(ap.process(c, *provider), ASYNC_PENDING);
    EXPECT_EQ(c.response.message, "Anti-passback verification pending (no callback)");
    ASSERT_EQ(provider->pending().size(), 1u);
    // Without a request id both relays go into one joint question, and the callback is empty
    // because no answer could be matched to a waiting request.
    EXPECT_EQ(provider->pending()[0].key, "1,4");
    EXPECT_FALSE(provider->pending()[0].callback);

    provider->script("requestAntiPassback", "*", Script{Script::Offline, {}, {}});
    AuthContext offline = contextFor(1, PIN, {"1"}, "");
    EXPECT_EQ(ap.process(offline, *provider), CONTINUE);
    EXPECT_EQ(offline.response.message, "Anti-passback check skipped (offline mode)");
}

// Once results are present and none is pending, process judges them instead of asking again.
// SUCCESS and CONTINUE let a relay through and any other status refuses it, even ASYNC_PENDING.
// Relay 2 was never asked about and stays.
TEST_F(PeerStepsTest, AntiPassbackResumptionBranch) {
    struct Case {
        std::map<std::string, AuthResult> answers;
        AuthResult result;
        std::vector<std::string> relays;
        int failCode;
        std::string message;
    };
    // A partial refusal drops just the refused relay and lets the chain go on. When all answers
    // are refusals the step fails and leaves the relay list whole, including relay 2, which had no
    // answer.
    const std::vector<Case> cases = {
        {{{"1", SUCCESS}, {"4", CONTINUE}}, CONTINUE, {"1", "2", "4"}, 0, ""},
        {{{"1", SUCCESS}, {"4", FAILED}}, CONTINUE, {"1", "2"}, 5, ""},
        {{{"1", FAILED}, {"4", ASYNC_PENDING}},
         FAILED,
         {"1", "2", "4"},
         5,
         "Anti-passback failed for all relays"},
    };
    for (const Case& k : cases) {
        AuthContext c = contextFor(1, PIN, {"1", "2", "4"});
        for (const auto& a : k.answers) {
            c.antiPassbackResults[a.first] = AntiPassbackSubResult{a.first, a.second, true};
        }
        // Zero together with filled results is what marks a resumed context.
        c.antiPassbackPending = 0;
        EXPECT_EQ(ap.process(c, *provider), k.result);
        EXPECT_EQ(c.relays, k.relays);
        EXPECT_EQ(c.response.failCode, k.failCode);
        EXPECT_EQ(c.response.message, k.message);
        for (const auto& a : k.answers)
            if (a.second != SUCCESS && a.second != CONTINUE) {
                EXPECT_EQ(c.relayFailReasons.at(a.first), "AntiPassback");
                EXPECT_EQ(c.response.failedRelays, c.failedRelays);
            }
    }
    EXPECT_EQ(provider->countOf("requestAntiPassback"), 0u);
}

// Follows the interlock phase through a failed send, a retry and the case where no send works. The
// phase asks about the relays it is given: 2 is off in the map and SA is not in it, yet both are
// asked.
TEST_F(PeerStepsTest, InterlockSendFailuresAndRetries) {
    provider->script("requestInterlock", "2", Script{Script::Offline, {}, {}});
    AuthContext c = contextFor(1, PIN, {}, "req_3_1_ind_interlock");
    // An empty list passes at once.
    EXPECT_EQ(il.processRelays(c, *provider, {}), CONTINUE);
    EXPECT_EQ(il.processRelays(c, *provider, {"1", "2", "SA"}), ASYNC_PENDING);
    EXPECT_EQ(c.response.message, "Interlock verification pending");
    EXPECT_EQ(c.interlockRequestRelays, (std::vector<std::string>{"1", "2", "SA"}));
    EXPECT_EQ(c.interlockPending, 2);
    EXPECT_TRUE(c.interlockResults.at("2").done);
    // A request that cannot be sent counts as a refusal right away, while relays 1 and SA still
    // wait.
    EXPECT_EQ(c.relayFailReasons.at("2"), "Interlock");
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 2u);

    // relay 1 answered meanwhile: only SA is sent again, under the same id
    c.interlockResults["1"].done = true;
    // Plays the engine's part by hand. Result and counter have to change together: one of two
    // waiting relays is done, so one remains.
    c.interlockResults["1"].status = SUCCESS;
    c.interlockPending = 1;
    // Relays 1 and 2 are settled and 9 was never part of this phase, so the retry skips them.
    EXPECT_EQ(il.retryPendingRelays(c, *provider, {"1", "2", "SA", "9"}), ASYNC_PENDING);
    EXPECT_EQ(provider->callsOf("requestInterlock"), (std::vector<std::string>{"1", "2", "SA", "SA"}));
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 2u);
    provider->script("requestInterlock", "SA", Script{Script::Offline, {}, {}});
    // This time the resend fails too. It settles the last waiting relay, taking the counter from 1
    // to 0, and the call returns FAILED.
    EXPECT_EQ(il.retryPendingRelays(c, *provider, {"SA"}), FAILED);
    EXPECT_EQ(c.interlockPending, 0);

    provider->script("requestInterlock", "*", Script{Script::Offline, {}, {}});
    AuthContext none = contextFor(1, PIN, {}, "req_4_1_ind_interlock");
    // If no relay at all can be asked, the phase ends at once and fills in the response itself,
    // with both relays listed as failed in the response and in the context.
    EXPECT_EQ(il.processRelays(none, *provider, {"1", "4"}), FAILED);
    EXPECT_EQ(none.response.failCode, INTERLOCK_DENIED);
    EXPECT_EQ(none.response.message, "Interlock request failed");
    EXPECT_EQ(none.response.failedRelays, (std::vector<std::string>{"1", "4"}));
    EXPECT_EQ(none.failedRelays, (std::vector<std::string>{"1", "4"}));
}

// The parking step reads its answer from the merged response. SUCCESS passes and FAILED with code
// 23 refuses, both without asking. FAILED with another code, such as 0 or 21, counts as not
// answered yet, so the host is asked.
TEST_F(PeerStepsTest, ParkingDecisions) {
    struct Case {
        const char* name;
        AuthResult merged;
        int failCode;
        // Keep leaves the request waiting, Offline turns it down at once.
        Script::Mode host;
        std::string requestId;
        AuthResult result;
        std::string message;
        // Number of questions that reach the host; 0 means the merged response was enough.
        size_t asked;
    };
    const std::vector<Case> cases = {
        {"answered yes", SUCCESS, 0, Script::Keep, "req_1_1", CONTINUE, "", 0},
        {"answered no", FAILED, 23, Script::Keep, "req_1_1", FAILED, "", 0},
        {"refusal without code asks again", FAILED, 21, Script::Keep, "req_1_1", ASYNC_PENDING,
         "Parking restriction check pending", 1},
        {"offline", FAILED, 0, Script::Offline, "req_1_1", CONTINUE,
         "Parking restriction check skipped (offline mode)", 1},
        {"no id", FAILED, 0, Script::Keep, "", ASYNC_PENDING,
         "Parking restriction check pending (no callback)", 1},
        {"no id offline", FAILED, 0, Script::Offline, "", CONTINUE,
         "Parking restriction check skipped (offline mode)", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto host = std::make_shared<FakeDataProvider>();
        host->setConfig(peerConfig());
        host->script("requestParkingCheck", "*", Script{k.host, {}, {}});
        AuthContext c = contextFor(1, LICENSE_PLATE, {"1"}, k.requestId);
        c.response.result = k.merged;
        c.response.failCode = static_cast<AuthFailCode>(k.failCode);
        EXPECT_EQ(parking.process(c, *host), k.result);
        EXPECT_EQ(c.response.message, k.message);
        EXPECT_EQ(host->countOf("requestParkingCheck"), k.asked);
    }
    AuthContext phase = contextFor(1, LICENSE_PLATE, {"1", "2"}, "req_1_1_ind_parking");
    // Parking is a question about the plate, so two relays still make one request.
    EXPECT_EQ(parking.processRelays(phase, *provider, {"1", "2"}), ASYNC_PENDING);
    EXPECT_EQ(provider->callsOf("requestParkingCheck"), std::vector<std::string>{"AB123"});
    AuthContext sync = contextFor(1, LICENSE_PLATE, {"1"}, "");
    // Without a request id the phase cannot wait for an answer, and it lets the relays through.
    EXPECT_EQ(parking.processRelays(sync, *provider, {"1"}), CONTINUE);
}

// The steps here never got setEngine. They still send their requests with a callback, and calling
// it must be harmless when there is no engine to pass the answer to.
TEST_F(PeerStepsTest, CallbacksOfAStepWithoutEngineDoNothing) {
    AntiPassbackProcessor loneAp;
    InterlockProcessor loneIl;
    ParkingRestrictionProcessor loneParking;
    AuthContext c = contextFor(1, LICENSE_PLATE, {"1"}, "req_2_1");
    loneAp.processRelays(c, *provider, {"1"});
    loneIl.processRelays(c, *provider, {"1"});
    loneParking.processRelays(c, *provider, {"1"});
    ASSERT_EQ(provider->pending().size(), 3u);
    for (const auto& p : provider->pending()) {
        ASSERT_TRUE(p.callback);
        p.callback("x", answerOf(SUCCESS), AuthContext());
    }
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);
}

// ---- the chain variants end to end ---------------------------------------------

class PeerChainTest : public EngineFixture {
protected:
    // Both relays that the Grant step opens are switched on for anti-passback, so each request
    // asks two questions.
    void SetUp() override {
        EngineFixture::SetUp();
        AuthConfig config = peerConfig();
        config.antiPassbackRelayMap = {{"1", 1}, {"2", 1}};
        provider->setConfig(config);
    }
    // Builds a chain of two steps. Grant has to come first, because the step under test reads the
    // relays and the user that Grant puts into the context.
    void chainWith(const std::string& step, int userType = 1) {
        // The drain() sentinel gets no user, so the peer checks let it pass.
        auto user = makeUser(userType);
        // The user is captured by value, so the shared record lives as long as the step does, well
        // after this call has returned.
        auto grant = std::make_shared<FakeProcessor>("Grant", [user](AuthContext& c, IDataProvider&) {
            if (c.request.requestTag == "sentinel") return CONTINUE;
            c.relays = {"1", "2"};
            c.user = user;
            c.response.user = user;
            return CONTINUE;
        });
        AuthEngineTestPeer::addProcessor(engine, "Grant", grant);
        engine.setProcessorChain({"Grant", step});
    }
};

// Sends a request through the chain, answers for both relays from two threads and checks the final
// callback. One passing relay is enough for SUCCESS; the refused one is listed as failed and keeps
// its code in the response.
TEST_F(PeerChainTest, AntiPassbackOutcomes) {
    struct Case {
        const char* name;
        AuthResult one;
        AuthResult two;
        AuthResult result;
        int failCode;
        std::vector<std::string> failed;
        // The opened targets as targetKeys writes them, for instance "0:1 0:2"; empty when nothing
        // opens.
        std::string targets;
        std::string message;
    };
    // The waiting message stays in the response even on success, since the resumed step replaces
    // it only when all relays are refused.
    const std::vector<Case> cases = {
        {"partial", SUCCESS, FAILED, SUCCESS, 5, {"2"}, "0:1", "Anti-passback verification pending"},
        {"continue passes",
         CONTINUE,
         SUCCESS,
         SUCCESS,
         0,
         {},
         "0:1 0:2",
         "Anti-passback verification pending"},
        {"all refused",
         FAILED,
         ASYNC_PENDING,
         FAILED,
         5,
         {"1", "2"},
         "",
         "Anti-passback failed for all relays"},
    };
    chainWith("AntiPassback");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CallbackRecorder rec;
        // The provider is shared by the cases and still lists their requests, so the wait counts
        // on from here.
        const size_t asked = provider->pending().size();
        const std::string id = engine.authenticateAsync(AuthRequest(), rec.callback());
        ASSERT_TRUE(provider->waitForPending(asked + 2));
        // The second question can reach the host before the step has returned, so the sub-requests
        // are counted only after the queue has drained.
        drain();
        EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 2u);
        // answers from two host threads at once
        std::thread a([&] { provider->answerResult("requestAntiPassback", "1", k.one); });
        std::thread b([&] { provider->answerResult("requestAntiPassback", "2", k.two); });
        // Both threads use the locals of this round by reference and must end before it does.
        a.join();
        b.join();
        ASSERT_TRUE(rec.waitFor(1));
        const auto e = rec.entries()[0];
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(e.response.result, k.result);
        EXPECT_EQ(e.response.failCode, k.failCode);
        EXPECT_EQ(e.response.failedRelays, k.failed);
        EXPECT_EQ(targetKeys(e.response.targets), k.targets);
        EXPECT_EQ(e.response.message, k.message);
        EXPECT_EQ(provider->reports().back().result, k.result);
        // Each answer takes its sub-request with it, whether it allowed or refused the relay.
        EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);
    }
}

// Relay 1 is answered while the request call is still running, so its sub-request must be
// registered before the host is called. Relay 2 is answered twice, and the repeat must neither
// count as another answer nor list the relay twice.
TEST_F(PeerChainTest, AnswerFromInsideTheRequestIsMatched) {
    provider->script("requestAntiPassback", "1", FakeDataProvider::answerWith(Script::AnswerInside, SUCCESS));
    provider->script("requestAntiPassback", "2", FakeDataProvider::answerWith(Script::AnswerTwice, FAILED));
    chainWith("AntiPassback");
    submit();
    ASSERT_TRUE(recorder.waitFor(1));
    const auto e = recorder.entries()[0];
    EXPECT_EQ(e.response.result, SUCCESS);
    EXPECT_EQ(e.response.failedRelays, std::vector<std::string>{"2"});
    EXPECT_EQ(e.context.relays, std::vector<std::string>{"1"});
    EXPECT_EQ(provider->countOf("requestAntiPassback"), 2u);
}

TEST_F(PeerChainTest, OfflineHostsPassTheChainAndFailThePhase) {
    // Offline in the chain step means "skipped"; the post-chain phase that
    // follows asks again and refuses what it cannot check.
    provider->script("requestAntiPassback", "*", Script{Script::Offline, {}, {}});
    provider->script("requestParkingCheck", "*", Script{Script::Offline, {}, {}});
    chainWith("AntiPassback");
    const std::string id = submit();
    ASSERT_TRUE(recorder.waitFor(1));
    auto e = recorder.entries()[0];
    // The callback carries the id of the phase that refused, not the plain request id that submit
    // returned.
    EXPECT_EQ(e.id, id + "_ind_antipassback");
    EXPECT_EQ(e.response.result, FAILED);
    EXPECT_EQ(e.response.failCode, ANTI_PASSBACK_DENIED);
    EXPECT_EQ(e.response.failedRelays, (std::vector<std::string>{"1", "2"}));
    // Two relays asked in the chain and the same two again in the phase.
    EXPECT_EQ(provider->countOf("requestAntiPassback"), 4u);

    AuthConfig config = peerConfig();
    // With anti-passback and interlock off, parking is the one check left that can refuse the
    // second request.
    config.antiPassbackEnabled = false;
    config.interlockEnabled = false;
    provider->setConfig(config);
    chainWith("ParkingRestriction");
    AuthRequest request;
    request.openDoorType = LICENSE_PLATE;
    request.credential = "AB123";
    const std::string second = submit(request);
    ASSERT_TRUE(recorder.waitFor(2));
    e = recorder.entries()[1];
    EXPECT_EQ(e.id, second + "_ind_parking");
    EXPECT_EQ(e.response.failCode, PARKING_DENIED);
    EXPECT_EQ(e.response.failedRelays, (std::vector<std::string>{"1", "2"}));
    // One question per plate and round: one in the chain, one in the phase.
    EXPECT_EQ(provider->countOf("requestParkingCheck"), 2u);
    // Each of the two requests is reported once, although each was checked twice.
    EXPECT_EQ(provider->reports().size(), 2u);
}

// Repeats a request with one offline relay three times. A sub-request left behind would show as a
// count that grows from round to round instead of going back to 0.
TEST_F(PeerChainTest, OfflineRelaysLeaveNoSubRequestsBehind) {
    provider->script("requestAntiPassback", "2", Script{Script::Offline, {}, {}});
    chainWith("AntiPassback");
    for (int i = 1; i <= 3; ++i) {
        submit();
        ASSERT_TRUE(provider->waitForPending(static_cast<size_t>(i)));
        drain();
        // Only relay 1 waits; the entry for relay 2 went away when its request was turned down.
        EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 1u);
        provider->answerResult("requestAntiPassback", "1", SUCCESS);
        ASSERT_TRUE(recorder.waitFor(static_cast<size_t>(i)));
        // An offline relay next to one that can be asked is refused, whereas a chain step with all
        // relays offline lets them pass.
        EXPECT_EQ(recorder.entries().back().response.failedRelays, std::vector<std::string>{"2"});
        EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);
    }
}

// Follows a parking answer back through the resumed chain. SUCCESS or a refusal with code 23
// settles the request after one question; a refusal without that code does not count as an answer.
TEST_F(PeerChainTest, ParkingOutcomes) {
    struct Case {
        const char* name;
        AuthResponse answer;
        AuthResult result;
        int failCode;
        size_t asked;
    };
    const std::vector<Case> cases = {
        {"yes", answerOf(SUCCESS), SUCCESS, 0, 1},
        {"no with 23", answerOf(FAILED, 23), FAILED, 23, 1},
    };
    chainWith("ParkingRestriction");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto fresh = std::make_shared<FakeDataProvider>();
        engine.reset();
        ASSERT_EQ(engine.init(fresh), 0);
        // The fixture's provider has to follow the engine to the new host, or the waits below
        // would watch one that gets no calls.
        provider = fresh;
        provider->setConfig(peerConfig());
        chainWith("ParkingRestriction");
        CallbackRecorder rec;
        AuthRequest request;
        request.openDoorType = LICENSE_PLATE;
        request.credential = "AB123";
        engine.authenticateAsync(request, rec.callback());
        ASSERT_TRUE(provider->waitForPending(1));
        provider->answerFromThread("requestParkingCheck", "AB123", k.answer);
        ASSERT_TRUE(rec.waitFor(1));
        const auto e = rec.entries()[0];
        EXPECT_EQ(e.response.result, k.result);
        EXPECT_EQ(e.response.failCode, k.failCode);
        EXPECT_EQ(provider->countOf("requestParkingCheck"), k.asked);
        EXPECT_EQ(provider->reports().size(), 1u);
    }
    // a refusal without code 23 asks again when the chain resumes
    AuthRequest request;
    request.openDoorType = LICENSE_PLATE;
    request.credential = "AB123";
    submit(request);
    // The host of the last case is still in use and already lists one request, so this one is the
    // second.
    ASSERT_TRUE(provider->waitForPending(2));
    provider->answerResult("requestParkingCheck", "AB123", FAILED);
    // The resumed step finds FAILED without code 23, takes it as unanswered and sends a third
    // question.
    ASSERT_TRUE(provider->waitForPending(3));
    drain();
    // The request is waiting again, so its callback must not have run. The cases above used
    // recorders of their own, which leaves this one at 0.
    EXPECT_EQ(recorder.size(), 0u);
}

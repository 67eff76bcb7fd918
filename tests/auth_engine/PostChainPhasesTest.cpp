/*
 * Runs requests through the engine against a scripted host and checks what follows once the
 * processor chain has granted relays. A request first gives an immediate outcome with the relays
 * that need no further check. Relays under anti-passback, interlock or parking then pass through
 * those phases in that order, and a phase outcome is reported under the request id plus an "_ind_"
 * suffix. When unlock options are on, several candidates are first offered to the user and the
 * request resumes with the answer. Tests set the configuration, scripts and chain before
 * submitting, then compare the recorded outcomes in order.
 */
#include <algorithm>
#include <stdexcept>
#include <thread>

#include "EngineFixture.h"

using namespace auth_engine;
using Script = FakeDataProvider::AsyncScript;

namespace {
std::string joined(const std::vector<std::string>& v) {
    return FakeDataProvider::join(v);
}

// (id suffix, phase, result, success relays, failed relays, code)
std::string describe(const std::string& requestId, const std::string& id, const AuthResponse& r) {
    // Cutting off the request id lets an expected string hold for whatever id submit returned; an
    // id that does not begin with it is kept whole and shows up as a mismatch. If request X
    // finishes its interlock with relay 2 passed, relay 1 refused and code 21, the line reads
    // "_ind_interlock|interlock|0|2|1|21".
    std::string suffix = id.compare(0, requestId.size(), requestId) == 0 ? id.substr(requestId.size()) : id;
    return suffix + "|" + r.phase + "|" + std::to_string(static_cast<int>(r.result)) + "|" +
           joined(r.successRelays) + "|" + joined(r.failedRelays) + "|" +
           std::to_string(static_cast<int>(r.failCode));
}

// Script for a request that the provider answers by itself, so the test need not call
// answerResult. The code defaults to 0; the parking refusal passes 23 because that phase's outcome
// is expected to carry the same code.
Script inside(AuthResult result, int failCode = 0) {
    Script s = FakeDataProvider::answerWith(Script::AnswerInside, result);
    s.answer.failCode = static_cast<AuthFailCode>(failCode);
    return s;
}
// A relay scripted this way is refused without any clock advance, which sets it apart from a relay
// whose request is merely left unanswered and has to run into the timeout.
Script offline() {
    return Script{Script::Offline, {}, {}};
}

// Holds a result and nothing else, for tests that call a stored request callback themselves
// instead of going through a script.
AuthResponse answerOf(AuthResult result) {
    AuthResponse r;
    r.result = result;
    return r;
}
}  // namespace

class PhasesTest : public EngineFixture {
protected:
    // A chain step that resolves the user and the candidates, and refuses relay
    // 9 on the way so the invariants can watch it.
    void grant(std::vector<std::string> relays, int userType = 1, AuthResult result = CONTINUE) {
        // Type 0 stands for a request without a user, so the context then carries a null pointer.
        // The user is made once, outside the step, and shared by every request that runs through
        // this chain.
        auto user = userType ? makeUser(userType) : nullptr;
        useChain(
            {std::make_shared<FakeProcessor>("Grant", [relays, user, result](AuthContext& c, IDataProvider&) {
                c.relays = relays;
                // This refusal decides the immediate result when no relay can open yet: with relay
                // 9 refused that result is FAILED (1), while a chain that refuses nothing gives
                // SUCCESS although all its relays still wait. Expected strings therefore show 9
                // among the failed relays of the immediate outcome.
                c.failedRelays.push_back("9");
                c.relayFailReasons["9"] = "LockDown";
                c.user = user;
                c.response.user = user;
                return result;
            })});
    }
    AuthRequest plate() {
        AuthRequest r;
        r.openDoorType = LICENSE_PLATE;
        r.credential = "AB123";
        return r;
    }
    // Gathers the outcomes of one request as strings, in the order they were recorded. The
    // recorder is not cleared here, so a test that submits several requests has to clear it first
    // or the earlier outcomes are counted too.
    std::vector<std::string> outcomes(const std::string& id, size_t count) {
        EXPECT_TRUE(recorder.waitFor(count));
        // Waiting for the count alone would miss a surplus outcome that arrives a little later.
        // Draining first lets it show up as an extra element in the returned list.
        drain();
        std::vector<std::string> out;
        for (const auto& e : recorder.entries()) {
            out.push_back(describe(id, e.id, e.response));
            EXPECT_FALSE(contains(e.response.successRelays, "9")) << out.back();
        }
        return out;
    }
    static bool contains(const std::vector<std::string>& v, const std::string& x) {
        return std::find(v.begin(), v.end(), x) != v.end();
    }
};

// Rows rely on a few rules. A relay that needs no check opens in the immediate outcome. A relay
// that passes one phase and has another ahead causes no outcome in between, so a phase shows up
// only when it refuses something or is the last one for a relay. A refusal in one phase does not
// hold back the relays that passed it.
TEST_F(PhasesTest, ScenarioTable) {
    struct Scenario {
        const char* name;
        bool ap, il, parking;
        int userType;
        OpenDoorType type;
        std::vector<std::string> relays;
        AuthResult chain;
        std::vector<std::pair<std::string, Script>> scripts;  // "op|key"
        std::vector<std::string> expected;
    };
    const std::string AP = "requestAntiPassback|", IL = "requestInterlock|", PK = "requestParkingCheck|";
    // Trace of "all three in turn": relays 1, 2 and 4 all wait, because a plate request also needs
    // parking, so the immediate outcome opens nothing. Anti-passback passes 1 and refuses 4, which
    // is reported with code 5. Interlock then asks about 1 alone, since 2 is flagged false, and
    // its pass stays silent. Parking is asked last and opens 1 and 2 together.
    const std::vector<Scenario> table = {
        {"no checks", false, false, false, 1, PIN, {"1", "2"}, CONTINUE, {}, {"|sync|0|1,2|9|0"}},
        {"chain failed", true, true, false, 1, PIN, {"1", "2"}, FAILED, {}, {"|sync|1||9,1,2|0"}},
        {"all wait for anti-passback",
         true,
         false,
         false,
         1,
         PIN,
         {"1", "4"},
         CONTINUE,
         {{AP + "*", inside(SUCCESS)}},
         {"|sync|1||9|0", "_ind_antipassback|antipassback|0|1,4||0"}},
        {"anti-passback refuses one",
         true,
         false,
         false,
         2,
         PIN,
         {"1", "2"},
         CONTINUE,
         {{AP + "1", inside(FAILED)}},
         {"|sync|0|2|9|0", "_ind_antipassback|antipassback|1||1|5"}},
        {"continue passes anti-passback",
         true,
         false,
         false,
         1,
         PIN,
         {"1"},
         CONTINUE,
         {{AP + "1", inside(CONTINUE)}},
         {"|sync|1||9|0", "_ind_antipassback|antipassback|0|1||0"}},
        {"anti-passback all offline",
         true,
         false,
         false,
         1,
         PIN,
         {"1", "4"},
         CONTINUE,
         {{AP + "*", offline()}},
         {"|sync|1||9|0", "_ind_antipassback|antipassback|1||1,4|5"}},
        {"remote control skips anti-passback",
         true,
         false,
         false,
         1,
         REMOTE_CONTROL,
         {"1"},
         CONTINUE,
         {},
         {"|sync|0|1|9|0"}},
        {"user type 3 skips anti-passback",
         true,
         false,
         false,
         3,
         PIN,
         {"1"},
         CONTINUE,
         {},
         {"|sync|0|1|9|0"}},
        {"anti-passback then interlock",
         true,
         true,
         false,
         1,
         PIN,
         {"1", "4", "2"},
         CONTINUE,
         {{AP + "*", inside(SUCCESS)}, {IL + "1", inside(SUCCESS)}, {IL + "4", inside(FAILED)}},
         {"|sync|0|2|9|0", "_ind_interlock|interlock|0|1|4|21"}},
        {"interlock offline",
         false,
         true,
         false,
         1,
         PIN,
         {"1", "2"},
         CONTINUE,
         {{IL + "*", offline()}},
         {"|sync|0|2|9|0", "_ind_interlock|interlock|1||1|21"}},
        {"plate: anti-passback then parking",
         true,
         false,
         true,
         1,
         LICENSE_PLATE,
         {"1", "2"},
         CONTINUE,
         {{AP + "1", inside(SUCCESS)}, {PK + "AB123", inside(SUCCESS)}},
         {"|sync|1||9|0", "_ind_parking|parking|0|1,2||0"}},
        {"plate: parking refuses",
         false,
         false,
         true,
         1,
         LICENSE_PLATE,
         {"1", "2"},
         CONTINUE,
         {{PK + "AB123", inside(FAILED, 23)}},
         {"|sync|1||9|0", "_ind_parking|parking|1||1,2|23"}},
        {"plate: parking offline",
         false,
         false,
         true,
         1,
         LICENSE_PLATE,
         {"1"},
         CONTINUE,
         {{PK + "*", offline()}},
         {"|sync|1||9|0", "_ind_parking|parking|1||1|23"}},
        {"plate of a type 2 user",
         true,
         false,
         true,
         2,
         LICENSE_PLATE,
         {"2"},
         CONTINUE,
         {},
         {"|sync|0|2|9|0"}},
        {"all three in turn",
         true,
         true,
         true,
         1,
         LICENSE_PLATE,
         {"1", "2", "4"},
         CONTINUE,
         {{AP + "1", inside(SUCCESS)},
          {AP + "4", inside(FAILED)},
          {IL + "*", inside(SUCCESS)},
          {PK + "*", inside(SUCCESS)}},
         {"|sync|1||9|0", "_ind_antipassback|antipassback|1||4|5", "_ind_parking|parking|0|1,2||0"}},
        {"answered twice",
         false,
         true,
         false,
         1,
         PIN,
         {"1"},
         CONTINUE,
         {{IL + "1", FakeDataProvider::answerWith(Script::AnswerTwice, SUCCESS)}},
         {"|sync|1||9|0", "_ind_interlock|interlock|0|1||0"}},
    };
    for (const Scenario& s : table) {
        SCOPED_TRACE(s.name);
        auto fresh = std::make_shared<FakeDataProvider>();
        // Each row gets a new provider and a newly initialised engine, so scripts, reports and
        // contexts of one row cannot reach the next. The fixture's provider pointer has to follow,
        // because the configuration and the scripts below are set through it.
        engine.reset();
        ASSERT_EQ(engine.init(fresh), 0);
        provider = fresh;
        recorder.clear();
        AuthConfig config;
        config.antiPassbackEnabled = s.ap;
        config.interlockEnabled = s.il;
        config.parkingRestrictionEnabled = s.parking;
        // The value 0 keeps relay 2 out of anti-passback just as false keeps it out of interlock,
        // whereas 1 and 2 both put a relay under the check. Relay 2 is thus the one that opens at
        // once unless parking applies.
        config.antiPassbackRelayMap = {{"1", 1}, {"2", 0}, {"4", 2}};
        config.interlockRelayMap = {{"1", true}, {"2", false}, {"4", true}};
        provider->setConfig(config);
        for (const auto& script : s.scripts) {
            // The first bar separates operation and key: "requestInterlock|4" scripts relay 4
            // only, and the key "*" covers whatever key the operation is called with.
            const size_t bar = script.first.find('|');
            provider->script(script.first.substr(0, bar), script.first.substr(bar + 1), script.second);
        }
        grant(s.relays, s.userType, s.chain);
        // The plate request also brings the credential AB123, and parking is asked by that plate
        // and not by relay. This is why the parking scripts use AB123 as their key and a single
        // answer covers all the waiting relays.
        AuthRequest request = s.type == LICENSE_PLATE ? plate() : AuthRequest();
        request.openDoorType = s.type;
        const std::string id = submit(request);
        EXPECT_EQ(outcomes(id, s.expected.size()), s.expected);
        // every outcome was reported, every phase is gone
        EXPECT_EQ(provider->reports().size(), s.expected.size());
        // Both counts must return to zero on each path, refusals and offline hosts included; a
        // context or sub-request left over here would stay in the engine and could still be hit by
        // a late answer or a timeout.
        EXPECT_EQ(AuthEngineTestPeer::independentContextCount(engine), 0u);
        EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);
    }
}

TEST_F(PhasesTest, PhaseReportsCarryOnlyRelayTargets) {
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}};
    provider->setConfig(config);
    provider->script("requestInterlock", "1", inside(SUCCESS));
    auto user = makeUser(1, "web7");
    useChain({std::make_shared<FakeProcessor>("Grant", [user](AuthContext& c, IDataProvider&) {
        c.relays = {"1", "2"};
        c.user = user;
        // One web relay and the relay that is about to wait for interlock, both already named as
        // targets by the chain. The immediate outcome must drop the waiting one again and keep the
        // other.
        c.targets = {AuthTarget{2, "w1"}, AuthTarget{0, "1"}};
        return CONTINUE;
    })});
    const std::string id = submit();
    ASSERT_TRUE(recorder.waitFor(2));
    const auto entries = recorder.entries();
    // Keys read type:value. Target w1 stays first, relay 1 is gone because it waits, relay 2 is
    // added as a granted relay without a target, and the user's own web relay web7 comes last.
    EXPECT_EQ(targetKeys(entries[0].response.targets), "2:w1 0:2 2:web7");
    EXPECT_EQ(entries[1].id, id + "_ind_interlock");
    EXPECT_EQ(targetKeys(entries[1].response.targets), "0:1");
    EXPECT_FALSE(entries[1].response.user);  // a fresh response; the context has the user
    EXPECT_EQ(entries[1].context.user, user);
}

TEST_F(PhasesTest, AnswersFromOtherThreadsAfterTheCalls) {
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.interlockEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}, {"2", 1}};
    config.interlockRelayMap = {{"1", true}, {"2", true}};
    provider->setConfig(config);
    grant({"1", "2"});
    const std::string id = submit();
    // Both requests must have gone out before they are answered, since answerResult works on a
    // request the provider has already received.
    ASSERT_TRUE(provider->waitForPending(2));
    std::thread a([&] { provider->answerResult("requestAntiPassback", "1", SUCCESS); });
    std::thread b([&] { provider->answerResult("requestAntiPassback", "2", SUCCESS); });
    a.join();
    b.join();
    // Pending requests are numbered from the start of the test: 0 and 1 are anti-passback, 2 and 3
    // interlock. The interlock requests appear only after both anti-passback answers are in, so
    // waiting for four also proves that the phase moved on.
    ASSERT_TRUE(provider->waitForPending(4));
    const auto sent = provider->pending();
    EXPECT_EQ(sent[2].context.requestId, id + "_ind_interlock");
    // The answers arrive in the reverse of the relay order and from different threads. The phase
    // may finish only when both are in, and it reports them as one outcome with relay 2 passed and
    // relay 1 refused.
    std::thread c([&] { provider->answerResult("requestInterlock", "2", SUCCESS); });
    std::thread d([&] { provider->answerResult("requestInterlock", "1", FAILED); });
    c.join();
    d.join();
    EXPECT_EQ(outcomes(id, 2),
              (std::vector<std::string>{"|sync|1||9|0", "_ind_interlock|interlock|0|2|1|21"}));
    // late and unknown answers change nothing
    provider->answerResult("requestInterlock", "1", SUCCESS);
    // The id of a single relay's request is the phase's id followed by "_il_" and the relay. The
    // phase is finished by now, so nothing is stored under this id and the answer must be dropped.
    engine.handleAsyncResponse(id + "_ind_interlock_il_2", SUCCESS, AuthResponse(), AuthContext());
    drain();
    EXPECT_EQ(recorder.size(), 2u);
}

TEST_F(PhasesTest, TimeoutsAndInterlockRetries) {
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.interlockEnabled = true;
    config.parkingRestrictionEnabled = true;
    // Relay 1 goes through anti-passback and relay 2 through interlock, and parking applies to
    // both because the request is a plate. No relay can open at once, and relay 2 is still waiting
    // behind anti-passback when that phase runs out.
    config.antiPassbackRelayMap = {{"1", 1}};
    config.interlockRelayMap = {{"2", true}};
    config.antiPassbackTimeoutSec = 10;
    config.interlockTimeoutSec = 5;
    config.interlockMaxRetries = 1;
    provider->setConfig(config);
    grant({"1", "2"});

    // unanswered anti-passback ends the request; relays waiting behind it are named
    const std::string id = submit(plate());
    ASSERT_TRUE(provider->waitForPending(1));
    advanceSeconds(9);
    EXPECT_EQ(recorder.size(), 1u);  // only the immediate outcome so far
    advanceSeconds(1);               // due at age >= timeout
    ASSERT_TRUE(recorder.waitFor(2));
    auto last = recorder.entries()[1];
    // Relay 1 was asked about and comes first, relay 2 was only waiting and follows. The code is 0
    // here, unlike a refusal by the host, which gives 5, so the message is what tells a timeout
    // apart.
    EXPECT_EQ(describe(id, last.id, last.response), "_ind_antipassback|antipassback|1||1,2|0");
    EXPECT_EQ(last.response.message, "Independent async request timeout");
    EXPECT_TRUE(last.response.denied);
    EXPECT_TRUE(last.response.targets.empty());
    EXPECT_EQ(provider->reports().back().result, FAILED);
    // The answer comes after the phase has timed out. It must neither add an outcome nor bring
    // back the sub-request that the timeout removed.
    provider->answerResult("requestAntiPassback", "1", SUCCESS);
    drain();
    EXPECT_EQ(recorder.size(), 2u);
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);

    // unanswered interlock is asked again once, under the same id, then fails
    config.antiPassbackEnabled = false;
    config.parkingRestrictionEnabled = false;
    provider->setConfig(config);
    const std::string second = submit();
    // The anti-passback request from the first part still counts as number one, so the second
    // pending request is this interlock.
    ASSERT_TRUE(provider->waitForPending(2));
    advanceSeconds(4);
    EXPECT_EQ(provider->countOf("requestInterlock"), 1u);
    advanceSeconds(1);
    EXPECT_EQ(provider->countOf("requestInterlock"), 2u);
    // The retry takes the place of the first request under the same id. A count of 2 would mean
    // that the old entry was left beside the new one.
    EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 1u);
    advanceSeconds(4);
    EXPECT_EQ(recorder.size(), 3u);
    // The age is measured afresh from the retry: asked at 0 seconds, again at 5, given up at 10.
    // One permitted retry therefore doubles the wait before the refusal.
    advanceSeconds(1);
    ASSERT_TRUE(recorder.waitFor(4));
    last = recorder.entries()[3];
    EXPECT_EQ(describe(second, last.id, last.response), "_ind_interlock|interlock|1||2|21");
    EXPECT_EQ(last.context.relayFailReasons.at("2"), "Interlock");
    EXPECT_EQ(AuthEngineTestPeer::independentContextCount(engine), 0u);

    // an answer to the first request still counts after the retry
    const std::string third = submit();
    // Counting on from before: request 3 was the retry above, 4 is the first one of this
    // submission and 5 will be its retry. Index 3 below is therefore the callback handed out
    // before the retry.
    ASSERT_TRUE(provider->waitForPending(4));
    advanceSeconds(5);
    ASSERT_TRUE(provider->waitForPending(5));
    const auto firstCallback = provider->pending()[3].callback;
    // The id "x" matches no request, yet the answer is counted, so the callback itself has to know
    // which request it belongs to and the id passed in has no say.
    firstCallback("x", answerOf(SUCCESS), AuthContext());
    ASSERT_TRUE(recorder.waitFor(6));
    last = recorder.entries()[5];
    EXPECT_EQ(describe(third, last.id, last.response), "_ind_interlock|interlock|0|2||0");
}

TEST_F(PhasesTest, MissingStepsBehaveAsSpecified) {
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.interlockEnabled = true;
    config.parkingRestrictionEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}};
    config.interlockRelayMap = {{"1", true}};
    config.antiPassbackTimeoutSec = 3;
    provider->setConfig(config);
    // The three steps that would ask the host are replaced by stubs that pass without sending
    // anything. What remains visible is how the engine itself deals with a phase in which no
    // request went out.
    for (const char* name : {"AntiPassback", "Interlock", "ParkingRestriction"})
        AuthEngineTestPeer::addProcessor(engine, name, FakeProcessor::returning(name, CONTINUE));
    grant({"1"});
    const std::string id = submit();
    drain();
    EXPECT_EQ(recorder.size(), 1u);  // the anti-passback phase waits for its timeout
    advanceSeconds(3);
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(recorder.entries()[1].response.message, "Independent async request timeout");

    // Interlock and parking differ from anti-passback: their outcome arrives here without any
    // advance of the clock. If nothing was asked, the waiting relay is refused straight away with
    // the phase's code, 21 or 23, and not held until a timeout.
    config.antiPassbackEnabled = false;
    provider->setConfig(config);
    const std::string second = submit(plate());
    ASSERT_TRUE(recorder.waitFor(4));
    EXPECT_EQ(describe(second, recorder.entries()[3].id, recorder.entries()[3].response),
              "_ind_interlock|interlock|1||1|21");
    config.interlockEnabled = false;
    provider->setConfig(config);
    const std::string third = submit(plate());
    ASSERT_TRUE(recorder.waitFor(6));
    EXPECT_EQ(describe(third, recorder.entries()[5].id, recorder.entries()[5].response),
              "_ind_parking|parking|1||1|23");
    // Proves that the refusals above came from the engine alone and that the stubs really replaced
    // the steps that call the host.
    EXPECT_EQ(provider->countOf("requestAntiPassback") + provider->countOf("requestInterlock") +
                  provider->countOf("requestParkingCheck"),
              0u);
}

TEST_F(PhasesTest, UnlockOptions) {
    AuthConfig config;
    config.unlockOptionsEnabled = true;
    config.antiPassbackEnabled = true;
    // Only relay 2 needs a check, so a choice can open at once, wait for a phase or be split
    // between the two. The phase begins after the choice, as no anti-passback request may go out
    // for a relay the user does not pick.
    config.antiPassbackRelayMap = {{"2", 1}};
    provider->setConfig(config);
    provider->script("requestAntiPassback", "2", inside(SUCCESS));
    grant({"1", "2", "3"});

    struct Case {
        const char* name;
        std::vector<std::string> choice;  // {"-"} = no answer
        std::vector<std::string> expected;
        std::string message;
    };
    // Result 6 marks the offer, which opens nothing. A valid choice resumes under the request's
    // own id: picking 2 and 3 opens 3 at once and sends 2 through anti-passback. A cancel, a
    // timeout or a choice made up of unoffered relays ends under the "_ind_unlock_options" id with
    // code 44. Only the timeout names the offered relays as failed.
    const std::vector<Case> cases = {
        {"one plain relay", {"1"}, {"|sync|6||9|0", "|sync|0|1||0"}, ""},
        {"a relay under anti-passback",
         {"2", "3"},
         {"|sync|6||9|0", "|sync|0|3||0", "_ind_antipassback|antipassback|0|2||0"},
         ""},
        {"cancel", {}, {"|sync|6||9|0", "_ind_unlock_options|sync|1|||44"}, "User canceled relay selection"},
        {"never offered",
         {"9", "7"},
         {"|sync|6||9|0", "_ind_unlock_options|sync|1|||44"},
         "User canceled relay selection"},
        {"timeout",
         {"-"},
         {"|sync|6||9|0", "_ind_unlock_options|unlock_options|1||1,2,3|44"},
         "Unlock options timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        const std::string id = submit();
        ASSERT_TRUE(recorder.waitFor(1));
        const auto offer = recorder.entries()[0];
        EXPECT_EQ(offer.id, id);
        EXPECT_EQ(offer.response.optionsId, id + "_ind_unlock_options");
        EXPECT_EQ(offer.response.optionRelays, (std::vector<std::string>{"1", "2", "3"}));
        drain();
        EXPECT_EQ(recorder.size(), 1u);
        if (c.choice == std::vector<std::string>{"-"}) {
            // The configuration sets no timeout for the choice, so the default applies: nothing
            // has happened after 29 seconds and the offer ends at 30.
            advanceSeconds(29);
            EXPECT_EQ(recorder.size(), 1u);
            advanceSeconds(1);
        } else {
            AuthResponse answer;
            answer.optionsId = offer.response.optionsId;
            // The "never offered" case also goes out as SUCCESS with a list that is not empty. The
            // engine has to compare the list with its own offer to find that nothing usable is
            // left and treat it as a cancel.
            answer.result = c.choice.empty() ? FAILED : SUCCESS;
            answer.successRelays = c.choice;
            if (c.choice.empty()) {
                answer.failCode = UNLOCK_OPTIONS_CANCELED;
                answer.message = "User canceled relay selection";
            }
            engine.handleAsyncResponse(offer.response.optionsId, answer.result, answer, AuthContext());
        }
        const auto got = outcomes(id, c.expected.size());
        EXPECT_EQ(got, c.expected);
        if (!c.message.empty()) {
            EXPECT_EQ(recorder.entries().back().response.message, c.message);
        }
        // a late answer for the finished offer is ignored
        AuthResponse late;
        late.result = SUCCESS;
        late.successRelays = {"1"};
        engine.handleAsyncResponse(offer.response.optionsId, SUCCESS, late, AuthContext());
        drain();
        EXPECT_EQ(recorder.size(), c.expected.size());
    }
}

// 200 distinct relay names out of order ("1000" to "1199").
std::vector<std::string> manyRelays() {
    std::vector<std::string> names;
    // Since 37 and 200 share no factor, i * 37 % 200 takes each value from 0 to 199 once: the
    // names begin 1000, 1037, 1074 and wrap at i = 6 to 1022. All have four digits, so sorting
    // them as text gives the numeric order that later expectations use.
    for (int i = 0; i < 200; ++i) names.push_back(std::to_string(1000 + i * 37 % 200));
    return names;
}

std::vector<AuthTarget> relayTargetsOf(const std::vector<std::string>& names) {
    std::vector<AuthTarget> targets;
    for (const std::string& name : names) targets.push_back(AuthTarget{0, name});
    return targets;
}

// Long lists with repeats: the outcome names each relay and target once, in
// the order it first came.
TEST_F(PhasesTest, LongListsKeepTheOrderOfFirstAppearance) {
    const std::vector<std::string> relays = manyRelays();
    std::vector<std::string> withRefused = relays;
    // The chain also reports 9 as refused, so it stands in both lists. Refusal must win: 9 may
    // appear among the failed relays but not among the opened ones, and the order of the others
    // must not shift.
    withRefused.insert(withRefused.begin() + 100, "9");
    grant(withRefused);

    // The request's targets: the first half backwards, repeats, a relay the
    // chain refused, one it never granted, and a web relay.
    const std::vector<std::string> firstHalf(relays.begin(), relays.begin() + 100);
    // Two reverse iterators in braces select the vector's range constructor, because an iterator
    // does not convert to a string; the result is the first hundred names from back to front.
    std::vector<AuthTarget> targets = relayTargetsOf({firstHalf.rbegin(), firstHalf.rend()});
    for (int i = 0; i < 10; ++i) targets.push_back(AuthTarget{1, relays[i]});  // same value, other type
    for (int i = 0; i < 10; ++i) targets.push_back(AuthTarget{0, relays[i]});
    targets.push_back(AuthTarget{0, "9"});
    targets.push_back(AuthTarget{0, "5000"});
    targets.push_back(AuthTarget{2, "W"});
    AuthRequest request;
    request.targets = targets;
    const AuthResponse r = engine.authenticate(request, nullptr, "");
    EXPECT_EQ(r.result, SUCCESS);
    EXPECT_EQ(r.successRelays, relays);
    EXPECT_EQ(r.failedRelays, std::vector<std::string>{"9"});
    // Of the 123 targets sent in, the ten repeats, the refused 9 and the ungranted 5000 drop out.
    // A target is a repeat only if type and value both match, so the ten of type 1 stay. The
    // hundred granted relays that had no target are appended in grant order, which gives 211 in
    // all.
    std::vector<AuthTarget> expected = relayTargetsOf({firstHalf.rbegin(), firstHalf.rend()});
    for (int i = 0; i < 10; ++i) expected.push_back(AuthTarget{1, relays[i]});
    expected.push_back(AuthTarget{2, "W"});
    for (auto it = relays.begin() + 100; it != relays.end(); ++it) expected.push_back(AuthTarget{0, *it});
    EXPECT_EQ(targetKeys(r.targets), targetKeys(expected));

    // An unlock choice: backwards, with repeats and relays never offered.
    AuthConfig config;
    config.unlockOptionsEnabled = true;
    provider->setConfig(config);
    grant(relays);
    const std::string id = submit();
    ASSERT_TRUE(recorder.waitFor(1));
    const std::string optionsId = recorder.entries()[0].response.optionsId;
    AuthResponse answer;
    answer.result = SUCCESS;
    answer.successRelays = {relays.rbegin(), relays.rbegin() + 50};
    // Indexes 199 down to 150 are the same fifty names that were just added, in the same order.
    // With the two unoffered names put in below, the answer has 102 entries, of which fifty may
    // survive.
    for (int i = 199; i >= 150; --i) answer.successRelays.push_back(relays[i]);
    answer.successRelays.insert(answer.successRelays.begin() + 20, {"9", "5000"});
    engine.handleAsyncResponse(optionsId, SUCCESS, answer, AuthContext());
    ASSERT_TRUE(recorder.waitFor(2));
    drain();
    ASSERT_EQ(recorder.size(), 2u);
    EXPECT_EQ(recorder.entries()[1].id, id);
    // The user's order counts here and not the order of the offer, so the outcome runs backwards
    // through the last fifty relays.
    const std::vector<std::string> chosen(relays.rbegin(), relays.rbegin() + 50);
    EXPECT_EQ(recorder.entries()[1].response.successRelays, chosen);
    EXPECT_EQ(targetKeys(recorder.entries()[1].response.targets), targetKeys(relayTargetsOf(chosen)));
}

// A phase that times out names its own relays in their order, then each relay
// that waited behind it once, in name order.
TEST_F(PhasesTest, LongPhaseTimeoutNamesEachRelayOnce) {
    const std::vector<std::string> relays = manyRelays();
    AuthConfig config;
    config.antiPassbackEnabled = true;
    // Parking is what makes the other relays wait. Without it, or without a plate request, the
    // relays outside anti-passback would open in the immediate outcome and could not be named by
    // the timeout.
    config.parkingRestrictionEnabled = true;
    config.antiPassbackTimeoutSec = 10;
    std::vector<std::string> checked, waiting;
    for (size_t i = 0; i < relays.size(); ++i) {
        // Every third relay is put under anti-passback, indexes 0 to 198, which makes 67; the
        // remaining 133 have only parking ahead of them.
        if (i % 3 == 0) {
            config.antiPassbackRelayMap[relays[i]] = 1;
            checked.push_back(relays[i]);
        } else {
            waiting.push_back(relays[i]);
        }
    }
    provider->setConfig(config);
    grant(relays);
    const std::string id = submit(plate());
    ASSERT_TRUE(provider->waitForPending(1));
    advanceSeconds(10);
    ASSERT_TRUE(recorder.waitFor(2));
    const AuthResponse r = recorder.entries()[1].response;
    EXPECT_EQ(recorder.entries()[1].id, id + "_ind_antipassback");
    // Only the waiting relays are sorted. The ones that were asked about keep their grant order,
    // so sorting the whole list would give a wrong expectation.
    std::sort(waiting.begin(), waiting.end());
    std::vector<std::string> expected = checked;
    expected.insert(expected.end(), waiting.begin(), waiting.end());
    EXPECT_EQ(r.failedRelays, expected);
    EXPECT_EQ(r.message, "Independent async request timeout");
}

TEST_F(PhasesTest, SingleCandidateOrChosenIsNotOffered) {
    AuthConfig config;
    config.unlockOptionsEnabled = true;
    provider->setConfig(config);
    // Relay 9, which the chain refuses on the way, does not count as a candidate. One relay is
    // left, there is nothing to choose, and the request opens it directly although unlock options
    // are on.
    grant({"1"});
    const std::string id = submit();
    EXPECT_EQ(outcomes(id, 1), std::vector<std::string>{"|sync|0|1|9|0"});
}

TEST_F(PhasesTest, VerifyInterlockTargets) {
    useChain({FakeProcessor::returning("Pass", CONTINUE)});
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}, {"SA", true}, {"2", false}};
    provider->setConfig(config);
    // A single unsuitable target turns down the whole list: relay 1 is flagged and would do by
    // itself, but together with relay 2, flagged false, the call returns an empty id. The host
    // must not be asked about the suitable ones either, which the count of 0 below confirms.
    const std::vector<std::pair<const char*, std::vector<AuthTarget>>> refused = {
        {"no targets", {}},
        {"web relay", {AuthTarget{0, "1"}, AuthTarget{2, "1"}}},
        {"empty value", {AuthTarget{0, ""}}},
        {"not flagged", {AuthTarget{0, "3"}}},
        {"flagged false", {AuthTarget{0, "1"}, AuthTarget{0, "2"}}},
    };
    for (const auto& r : refused)
        EXPECT_EQ(engine.verifyInterlockTargets(AuthRequest(), r.second, nullptr), "") << r.first;
    // An engine that was not initialised has no provider to read a configuration from; it answers
    // with an empty id as well.
    AuthEngine idle;
    EXPECT_EQ(idle.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, nullptr), "");
    config.interlockEnabled = false;
    provider->setConfig(config);
    EXPECT_EQ(engine.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, nullptr), "");
    EXPECT_EQ(provider->countOf("requestInterlock"), 0u);

    config.interlockEnabled = true;
    config.interlockTimeoutSec = 2;
    provider->setConfig(config);
    provider->script("requestInterlock", "SA", inside(FAILED));
    // The third target repeats the first and is dropped, so two requests go out. SA is refused by
    // its script while relay 1 stays open, which keeps the check alive until relay 1 is answered
    // as well.
    const std::string id = engine.verifyInterlockTargets(
        AuthRequest(), {AuthTarget{0, "1"}, AuthTarget{1, "SA"}, AuthTarget{0, "1"}}, recorder.callback());
    EXPECT_GE(requestNumber(id), 0) << id;
    EXPECT_EQ(provider->callsOf("requestInterlock"), (std::vector<std::string>{"1", "SA"}));
    EXPECT_EQ(provider->pending()[0].context.request.targets.size(), 2u);
    advanceSeconds(2);  // relay 1 unanswered: asked again
    // Only the unanswered relay is asked again. SA already has its refusal, and asking about it a
    // second time could overturn a result that is settled.
    EXPECT_EQ(provider->callsOf("requestInterlock"), (std::vector<std::string>{"1", "SA", "1"}));
    provider->answerFromThread("requestInterlock", "1", answerOf(SUCCESS));
    ASSERT_TRUE(recorder.waitFor(1));
    const auto e = recorder.entries()[0];
    // Unlike a phase that follows a request, this check has no parent, so its outcome carries the
    // very id that the call returned, without an "_ind_" suffix.
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.context.requestId, id);
    EXPECT_EQ(describe(id, e.id, e.response), "|interlock|0|1|SA|21");
    EXPECT_TRUE(provider->reports().empty());  // the outcome goes to the callback only

    provider->script("requestInterlock", "1", inside(SUCCESS));
    const std::string passing =
        engine.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, recorder.callback());
    ASSERT_TRUE(recorder.waitFor(2));
    EXPECT_EQ(describe(passing, recorder.entries()[1].id, recorder.entries()[1].response),
              "|interlock|0|1||0");
}

TEST_F(PhasesTest, VerifyInterlockTargetsOfALongListWithRepeats) {
    useChain({FakeProcessor::returning("Pass", CONTINUE)});
    const std::vector<std::string> relays = manyRelays();
    AuthConfig config;
    config.interlockEnabled = true;
    for (const std::string& relay : relays) config.interlockRelayMap[relay] = true;
    provider->setConfig(config);
    // Each value again backwards under the other type: the first target of a value is kept.
    std::vector<AuthTarget> targets = relayTargetsOf(relays);
    for (auto it = relays.rbegin(); it != relays.rend(); ++it) targets.push_back(AuthTarget{1, *it});
    targets.insert(targets.begin() + 50, AuthTarget{1, relays[120]});
    std::vector<AuthTarget> kept = relayTargetsOf(relays);
    // Relay 120 now first appears at position 50, with type 1, so that target is kept and its
    // later one goes. Erasing before inserting matters: the insertion would move the old entry to
    // 121. Here repeats are found by value alone, whereas the targets of a request also differ by
    // type.
    kept.erase(kept.begin() + 120);
    kept.insert(kept.begin() + 50, AuthTarget{1, relays[120]});
    std::vector<std::string> asked;
    for (const AuthTarget& target : kept) asked.push_back(target.value);

    const std::string id = engine.verifyInterlockTargets(AuthRequest(), targets, recorder.callback());
    EXPECT_GE(requestNumber(id), 0) << id;
    // Requests go out in the order of the kept targets, 200 calls for the 401 targets passed in.
    EXPECT_EQ(provider->callsOf("requestInterlock"), asked);
    ASSERT_TRUE(provider->waitForPending(kept.size()));
    EXPECT_EQ(targetKeys(provider->pending()[0].context.request.targets), targetKeys(kept));
    EXPECT_EQ(provider->pending()[0].context.relays, asked);

    // one refusal settles the check once the rest pass
    for (const auto& sent : provider->pending())
        sent.callback("x", answerOf(sent.key == relays[7] ? FAILED : SUCCESS), AuthContext());
    ASSERT_TRUE(recorder.waitFor(1));
    // the phase reports its outcome in name order
    std::vector<std::string> passed = asked;
    passed.erase(std::find(passed.begin(), passed.end(), relays[7]));
    std::sort(passed.begin(), passed.end());
    const AuthResponse r = recorder.entries()[0].response;
    EXPECT_EQ(r.successRelays, passed);
    EXPECT_EQ(r.failedRelays, std::vector<std::string>{relays[7]});
}

TEST_F(PhasesTest, ConcurrentSynchronousRequestsKeepTheirPhasesApart) {
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}};
    provider->setConfig(config);
    grant({"1"});
    std::vector<std::thread> threads;
    // Both calls pass an empty id and no callback. They return FAILED because relay 9 was refused
    // and relay 1 still waits, and their phases go on after the calls have returned.
    for (int i = 0; i < 2; ++i)
        threads.emplace_back(
            [&] { EXPECT_EQ(engine.authenticate(AuthRequest(), nullptr, "").result, FAILED); });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(provider->waitForPending(2));
    const auto sent = provider->pending();
    EXPECT_NE(sent[0].context.requestId, sent[1].context.requestId);
    // Two phases built on the empty id would share one key and overwrite each other, so the engine
    // gives each synchronous request an id of its own that begins with "sync_". The check for
    // position 0 makes sure that it is a prefix.
    for (const auto& s : sent) EXPECT_EQ(s.context.requestId.rfind("sync_", 0), 0u) << s.context.requestId;
    EXPECT_EQ(AuthEngineTestPeer::independentContextCount(engine), 2u);
    // Opposite answers at the same moment show whether the phases are really apart: one must pass
    // and one be refused. If they shared state, both would end alike or one would be missing.
    // Which thread finishes first does not matter, so only totals are compared.
    std::thread a([&] { sent[0].callback("x", answerOf(SUCCESS), AuthContext()); });
    std::thread b([&] { sent[1].callback("x", answerOf(FAILED), AuthContext()); });
    a.join();
    b.join();
    ASSERT_TRUE(provider->waitForReports(4));  // two immediate refusals of relay 9, two phases
    drain();
    int passed = 0, refusedCount = 0;
    for (const auto& r : provider->reports()) {
        if (r.context.phase != "interlock") {
            EXPECT_EQ(r.context.requestId, "");  // the immediate outcome keeps the empty id
            continue;
        }
        (r.result == SUCCESS ? passed : refusedCount)++;
    }
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(refusedCount, 1);
}

TEST_F(PhasesTest, OfflineRelaysLeaveNoSubRequestsBehind) {
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.interlockEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}, {"2", 1}};
    config.interlockRelayMap = {{"1", true}, {"2", true}};
    provider->setConfig(config);
    // The host is offline for relay 2 in the first phase and for relay 1 in the second. The first
    // phase thus ends with one relay refused and one moved on, and the second ends without anyone
    // having been asked successfully.
    provider->script("requestAntiPassback", "2", offline());
    provider->script("requestInterlock", "1", offline());
    provider->script("requestAntiPassback", "1", inside(SUCCESS));
    grant({"1", "2"});
    for (int i = 1; i <= 3; ++i) {
        const std::string id = submit();
        // Each round adds three outcomes: the immediate one, anti-passback refusing relay 2 and
        // interlock refusing relay 1. The recorder is not cleared, so round 2 waits for six and
        // round 3 for nine. Repeating the request would reveal sub-requests that pile up.
        ASSERT_TRUE(recorder.waitFor(static_cast<size_t>(i) * 3));
        drain();
        const auto entries = recorder.entries();
        EXPECT_EQ(describe(id, entries[entries.size() - 2].id, entries[entries.size() - 2].response),
                  "_ind_antipassback|antipassback|1||2|5");
        EXPECT_EQ(describe(id, entries.back().id, entries.back().response),
                  "_ind_interlock|interlock|1||1|21");
        EXPECT_EQ(AuthEngineTestPeer::subRequestCount(engine), 0u);
    }
}

// Two answers to one offer before it resumes: the last stands, whole; a
// choice after a cancel carries neither the cancel's code nor its text.
TEST_F(PhasesTest, OfTwoUnlockOptionsAnswersTheLastWins) {
    AuthConfig config;
    config.unlockOptionsEnabled = true;
    provider->setConfig(config);
    // The step captures this pointer by reference, so each case can put in a gate of its own
    // without building a new chain. It has to point to a living gate before a request tagged
    // "hold" is sent; other requests do not touch it.
    Gate* gate = nullptr;
    useChain({std::make_shared<FakeProcessor>("Grant", [&gate](AuthContext& c, IDataProvider&) {
        if (c.request.requestTag == "hold") {
            gate->waitOpen();
            return FAILED;
        }
        c.relays = {"1", "2"};
        return CONTINUE;
    })});
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> answers;  // {} = cancel
        std::vector<std::string> expected;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"choice then cancel",
         {{"1"}, {}},
         {"|sync|6|||0", "_ind_unlock_options|sync|1|||44"},
         "User canceled relay selection"},
        {"cancel then choice", {{}, {"2"}}, {"|sync|6|||0", "|sync|0|2||0"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        Gate held;
        gate = &held;
        const std::string id = submit();
        ASSERT_TRUE(recorder.waitFor(1));
        const std::string optionsId = recorder.entries()[0].response.optionsId;
        // This request stops inside the chain step and keeps the offer from resuming while both
        // answers are delivered. It reports to a recorder of its own, so its refusal does not mix
        // with the outcomes under test.
        AuthRequest holding;
        holding.requestTag = "hold";
        CallbackRecorder holder;
        engine.authenticateAsync(holding, holder.callback());
        // Without this wait the first answer could be worked off before the block is in place, and
        // the test would no longer have two answers competing.
        ASSERT_TRUE(held.waitEntered());
        // As the facade sends them.
        AuthResponse choice;
        for (const auto& relays : c.answers) {
            AuthResponse answer;
            answer.optionsId = optionsId;
            answer.result = relays.empty() ? FAILED : SUCCESS;
            answer.successRelays = relays;
            if (relays.empty()) {
                answer.failCode = UNLOCK_OPTIONS_CANCELED;
                answer.message = "User canceled relay selection";
            } else {
                // Keeps the case's real choice for the late answer further down. A late choice is
                // the harder test, since it would open a relay if the finished offer still
                // accepted it.
                choice = answer;
            }
            engine.handleUnlockOptionsAnswer(optionsId, answer.result, answer);
        }
        held.release();
        ASSERT_TRUE(holder.waitFor(1));
        EXPECT_EQ(outcomes(id, 2), c.expected);
        EXPECT_EQ(recorder.entries().back().response.message, c.message);
        // a late answer for the finished offer is ignored
        engine.handleUnlockOptionsAnswer(optionsId, SUCCESS, choice);
        drain();
        EXPECT_EQ(recorder.size(), 2u);
    }
}

TEST_F(PhasesTest, HostExceptionsStayInsideTheEngineEntryPoints) {
    // Hosts may drive the engine without the facade; its own entry points
    // must not let the host's exceptions back out.
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}};
    provider->setConfig(config);
    // Leaves one interlock check unanswered, so that checkTimeoutRequests below runs with a phase
    // still open while each read of the configuration throws.
    ASSERT_FALSE(
        engine.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, recorder.callback()).empty());
    ASSERT_TRUE(provider->waitForPending(1));
    provider->setOnGetAuthConfig([] { throw std::runtime_error("config"); });
    // Starts with a value that the call must overwrite. Comparing with the empty string afterwards
    // shows that the call returned normally and turned the host's exception into the same empty id
    // as any refused check.
    std::string id = "x";
    EXPECT_NO_THROW(id = engine.verifyInterlockTargets(AuthRequest(), {AuthTarget{0, "1"}}, nullptr));
    EXPECT_EQ(id, "");
    EXPECT_NO_THROW(engine.checkTimeoutRequests());
    AuthContext tempKey;
    tempKey.request.openDoorType = TEMP_KEY;
    EXPECT_NO_THROW(engine.saveAsyncContext("req_x", tempKey, CHAIN, nullptr));
    // Takes the hook out again so that a later read of the configuration does not throw outside
    // the checks.
    provider->setOnGetAuthConfig(nullptr);
}

// The chain's partial refusals belong to the relays it refused: a choice
// after them succeeds clean, and a choice of nothing offered is a cancel
// (still naming what the chain refused).
TEST_F(PhasesTest, UnlockOptionsAfterPartialRefusals) {
    AuthConfig config;
    config.unlockOptionsEnabled = true;
    provider->setConfig(config);
    auto user = makeUser(1);
    auto grantAll = std::make_shared<FakeProcessor>("Grant", [user](AuthContext& c, IDataProvider&) {
        // A request with this tag passes without any relays, so it cannot produce an offer of its
        // own beside the one under test.
        if (c.request.requestTag == "sentinel") return CONTINUE;
        c.relays = {"1", "2", "3"};
        c.user = user;
        c.response.user = user;
        return CONTINUE;
    });
    // The step is registered by name instead of through useChain, because it has to run ahead of
    // the steps "UnlockType" and "LockDown". Those two take relays away from the three granted
    // here, and only what they leave is offered.
    AuthEngineTestPeer::addProcessor(engine, "Grant", grantAll);
    engine.setProcessorChain({"Grant", "UnlockType", "LockDown"});

    struct Case {
        const char* name;
        std::vector<std::string> locked, forbidden, choice;
        std::vector<std::string> expected;
        std::string message;
    };
    // In the first case relay 3 is locked and named with the offer; choosing 1 then gives a
    // success that no longer mentions 3. In the second the user picks 3 itself, which was not
    // offered: the result is a cancel with code 44 that still lists 3 as failed.
    const std::vector<Case> cases = {
        {"choice after a partial lockdown", {"3"}, {}, {"1"}, {"|sync|6||3|0", "|sync|0|1||0"}, ""},
        {"unoffered choice after a partial lockdown",
         {"3"},
         {},
         {"3"},
         {"|sync|6||3|0", "_ind_unlock_options|sync|1||3|44"},
         "User canceled relay selection"},
        {"unoffered choice after a partial unlock-type drop",
         {},
         {"2"},
         {"7"},
         {"|sync|6||2|0", "_ind_unlock_options|sync|1||2|44"},
         "User canceled relay selection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.clear();
        provider->setLockedRelays(c.locked);
        provider->setForbiddenRelays(c.forbidden);
        AuthRequest request;
        request.readerType = INTERNAL;
        const std::string id = submit(request);
        ASSERT_TRUE(recorder.waitFor(1));
        const std::string optionsId = recorder.entries()[0].response.optionsId;
        AuthResponse answer;
        answer.result = SUCCESS;
        answer.successRelays = c.choice;
        engine.handleAsyncResponse(optionsId, SUCCESS, answer, AuthContext());
        EXPECT_EQ(outcomes(id, c.expected.size()), c.expected);
        EXPECT_EQ(recorder.entries().back().response.message, c.message);
    }
}

// The configuration changes between the sorting of the relays and the
// anti-passback requests: the phase still asks about the relays it sorted,
// and reports its outcome once, beside the immediate one.
TEST_F(PhasesTest, AntiPassbackPhaseWorksFromTheConfigurationItStartedWith) {
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}};
    provider->setConfig(config);
    provider->script("requestAntiPassback", "1", inside(SUCCESS));
    AuthConfig changed = config;
    changed.antiPassbackEnabled = false;
    // The immediate report comes after the sorting and before the requests.
    FakeDataProvider* host = provider.get();
    provider->setOnReport([host, changed](const AuthRequest&, AuthResult, const AuthContext& c) {
        // Only the immediate report switches anti-passback off. By then relay 1 has been sorted
        // into the phase, so a phase that read the configuration again would find the check
        // disabled and leave relay 1 without a request.
        if (c.phase == "sync") host->setConfig(changed);
    });
    grant({"1", "2"});
    const std::string id = submit();
    EXPECT_EQ(outcomes(id, 2),
              (std::vector<std::string>{"|sync|0|2|9|0", "_ind_antipassback|antipassback|0|1||0"}));
    EXPECT_EQ(provider->reports().size(), 2u);
    EXPECT_EQ(provider->callsOf("requestAntiPassback"), std::vector<std::string>{"1"});
    provider->setOnReport(nullptr);
}

// The host throws while the anti-passback requests go out: the relays it was
// not asked about are refused with the phase, reported once.
TEST_F(PhasesTest, AntiPassbackHostThrowingRefusesItsRelaysOnce) {
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}};
    provider->setConfig(config);
    // The exception comes out of the request call itself, so no answer for relay 1 will arrive
    // later. The phase has to be closed on the spot; relay 2, which needs no check, has opened
    // already and is not affected.
    provider->script("requestAntiPassback", "1", Script{Script::Throw, {}, {}});
    grant({"1", "2"});
    const std::string id = submit();
    EXPECT_EQ(outcomes(id, 2),
              (std::vector<std::string>{"|sync|0|2|9|0", "_ind_antipassback|antipassback|1||1|5"}));
    EXPECT_EQ(provider->reports().size(), 2u);
    EXPECT_EQ(AuthEngineTestPeer::independentContextCount(engine), 0u);
}

// Every relay awaits a phase and nothing was refused: what the synchronous
// caller gets back is no refusal, whatever code a step left on its way.
TEST_F(PhasesTest, SynchronousAnswerWhileAllRelaysAwaitAPhaseCarriesNoCode) {
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}};
    provider->setConfig(config);
    // This chain refuses no relay, in contrast to grant, and that changes the result: with an
    // empty failed list the caller gets SUCCESS although nothing has opened yet.
    useChain({std::make_shared<FakeProcessor>("Grant", [](AuthContext& c, IDataProvider&) {
        c.relays = {"1"};
        c.response.failCode = LOCKDOWN;  // as a filter leaves it when the host names other relays
        return CONTINUE;
    })});
    const AuthResponse r = engine.authenticate(AuthRequest(), nullptr, "");
    EXPECT_EQ(r.result, SUCCESS);
    // The step left LOCKDOWN in the response without refusing a relay. Passing it on would pair a
    // success with a refusal code, so the engine has to clear it, while relay 1 still goes on to
    // its interlock request.
    EXPECT_EQ(r.failCode, 0);
    EXPECT_TRUE(r.failedRelays.empty());
    EXPECT_EQ(provider->callsOf("requestInterlock"), std::vector<std::string>{"1"});
}

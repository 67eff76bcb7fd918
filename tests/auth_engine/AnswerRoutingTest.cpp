// Which answer decides a waiting request, and which answers may reach it.

#include "EngineFixture.h"
#include "auth_engine/AuthFacade.h"
#include "support/AuthLogCapture.h"

using namespace auth_engine;

namespace {

AuthRequest tempKeyRequest(const std::string& key) {
    AuthRequest r;
    r.openDoorType = TEMP_KEY;
    r.credential = key;
    return r;
}

AuthContext keyData(int failCode, std::vector<AuthTarget> targets = {{0, "1"}}) {
    AuthContext c;
    c.tempKeyData = std::make_shared<TempKeyAuthData>();
    c.tempKeyData->failCode = failCode;
    c.tempKeyData->targets = std::move(targets);
    return c;
}

// The worker is held inside a request of its own until released, so that
// answers land before it can resume anything.
struct BusyWorker {
    Gate gate;
    CallbackRecorder held;
    std::shared_ptr<FakeProcessor> step() {
        return std::make_shared<FakeProcessor>("Hold", [this](AuthContext& c, IDataProvider&) {
            if (c.request.requestTag != "hold") return CONTINUE;
            gate.waitOpen();
            return FAILED;
        });
    }
    void occupy(AuthEngine& engine) {
        AuthRequest r;
        r.requestTag = "hold";
        ASSERT_FALSE(engine.authenticateAsync(r, held.callback()).empty());
        ASSERT_TRUE(gate.waitEntered());
    }
    void release() {
        gate.release();
        ASSERT_TRUE(held.waitFor(1));
    }
};

}  // namespace

class AnswerRoutingTest : public EngineFixture {
protected:
    // Fresh engine and host for one case of a table.
    void restart() {
        engine.reset();
        provider = std::make_shared<FakeDataProvider>();
        ASSERT_EQ(engine.init(provider), 0);
        recorder.clear();
    }
    void chain(std::vector<std::shared_ptr<FakeProcessor>> steps, std::vector<std::string> realSteps = {}) {
        std::vector<std::string> names;
        for (const auto& s : steps) {
            // drain()'s sentinels pass untouched
            AuthEngineTestPeer::addProcessor(
                engine, s->getName(),
                std::make_shared<FakeProcessor>(s->getName(), [s](AuthContext& c, IDataProvider& p) {
                    return c.request.requestTag == "sentinel" ? CONTINUE : s->process(c, p);
                }));
            names.push_back(s->getName());
        }
        names.insert(names.end(), realSteps.begin(), realSteps.end());
        engine.setProcessorChain(names);
    }
};

// Two answers to one waiting check land before the worker resumes it: the
// first decides, whichever way it went.
TEST_F(AnswerRoutingTest, FirstAnswerDecidesWhileTheWorkerIsBusy) {
    struct Kind {
        const char* name;
        const char* op;
        const char* key;
        int refusalCode;
    };
    const std::vector<Kind> kinds = {
        {"temporary key", "requestTempKey", "TK-1", 7},
        {"anti-passback", "requestAntiPassback", "1", ANTI_PASSBACK_DENIED},
        {"interlock", "requestInterlock", "1", INTERLOCK_DENIED},
        {"parking", "requestParkingCheck", "AB123", PARKING_DENIED},
    };
    for (const Kind& kind : kinds) {
        for (bool refusedFirst : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) +
                         (refusedFirst ? ": refused then allowed" : ": allowed then refused"));
            restart();
            BusyWorker busy;
            const std::string op = kind.op;
            AuthConfig config;
            config.antiPassbackEnabled = op == "requestAntiPassback";
            config.interlockEnabled = op == "requestInterlock";
            config.parkingRestrictionEnabled = op == "requestParkingCheck";
            config.antiPassbackRelayMap = {{"1", 1}};
            config.interlockRelayMap = {{"1", true}};
            provider->setConfig(config);
            provider->setTempKeyUser(makeUser(1));
            AuthRequest request;
            request.credential = kind.key;
            if (op == "requestTempKey") {
                request = tempKeyRequest(kind.key);
                chain({busy.step()}, {"TempKey"});
            } else {
                request.openDoorType = op == "requestParkingCheck" ? LICENSE_PLATE : PIN;
                chain({busy.step(), FakeProcessor::granting("Grant", {"1"}, makeUser(1))});
            }
            const std::string id = submit(request);
            ASSERT_TRUE(provider->waitForPending(1));
            drain();
            busy.occupy(engine);
            const bool tempKey = op == "requestTempKey";
            const AuthResponse refused = FakeDataProvider::verdict(FAILED, tempKey ? 0 : kind.refusalCode);
            const AuthContext refusedData = tempKey ? keyData(7) : AuthContext();
            const AuthContext allowedData = tempKey ? keyData(0) : AuthContext();
            if (refusedFirst) {
                ASSERT_TRUE(provider->answer(op, kind.key, refused, refusedData));
                ASSERT_TRUE(provider->answer(op, kind.key, FakeDataProvider::verdict(SUCCESS), allowedData));
            } else {
                ASSERT_TRUE(provider->answer(op, kind.key, FakeDataProvider::verdict(SUCCESS), allowedData));
                ASSERT_TRUE(provider->answer(op, kind.key, refused, refusedData));
            }
            busy.release();
            // a relay that waits for a phase has no immediate outcome
            ASSERT_TRUE(recorder.waitFor(1));
            drain();
            const auto entries = recorder.entries();
            ASSERT_EQ(entries.size(), 1u);
            const AuthResponse& last = entries.back().response;
            if (refusedFirst) {
                EXPECT_EQ(last.result, FAILED);
                EXPECT_EQ(last.failCode, kind.refusalCode);
                EXPECT_TRUE(last.successRelays.empty());
                EXPECT_TRUE(last.targets.empty());
            } else {
                EXPECT_EQ(last.result, SUCCESS);
                EXPECT_EQ(last.failCode, 0);
                EXPECT_EQ(last.successRelays, std::vector<std::string>{"1"});
            }
            EXPECT_EQ(provider->reports().size(), entries.size() + 1);  // and the held request's
            EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 0u);
            EXPECT_EQ(AuthEngineTestPeer::independentContextCount(engine), 0u);
            EXPECT_EQ(entries.back().id, tempKey ? id
                                                 : id + "_ind_" +
                                                       (op == "requestAntiPassback" ? "antipassback"
                                                        : op == "requestInterlock"  ? "interlock"
                                                                                    : "parking"));
        }
    }
}

// Answers given while the chain still runs are kept; the first of them decides.
TEST_F(AnswerRoutingTest, FirstEarlyAnswerDecides) {
    AuthEngine* self = &engine;
    auto ask = std::make_shared<FakeProcessor>("Ask", [self](AuthContext& c, IDataProvider&) {
        if (c.tempKeyData) return c.tempKeyData->failCode == 0 ? CONTINUE : FAILED;
        const AuthCallback answer = self->makeAnswerCallback(c.requestId);
        answer("", FakeDataProvider::verdict(FAILED), keyData(7));
        answer("", FakeDataProvider::verdict(SUCCESS), keyData(0));
        return ASYNC_PENDING;
    });
    chain({FakeProcessor::granting("Grant", {"1"}), ask});
    AuthLogCapture log;
    const std::string id = submit();
    ASSERT_TRUE(recorder.waitFor(1));
    drain();
    EXPECT_EQ(recorder.size(), 1u);
    EXPECT_EQ(recorder.entries()[0].response.result, FAILED);
    EXPECT_EQ(ask->callCount(), 2);
    EXPECT_TRUE(log.anyContains("answer ignored: id=" + id + ", kind=chain, reason=already answered"));
}

// The temporary key through the facade and the default chain: a refusal is
// never reopened by a later answer, which is logged by id without the key.
TEST(AnswerRoutingFacadeTest, TemporaryKeyRefusedThenAllowedStaysRefused) {
    AuthClock::setFake(1700000000000LL, 5000000);
    auto host = std::make_shared<FakeDataProvider>();
    auto user = makeUser(1);
    host->setTempKeyUser(user);
    AuthFacade& facade = AuthFacade::getInstance();
    ASSERT_EQ(facade.init(host), 0);
    // The worker is kept busy in the report of an empty key.
    Gate gate;
    host->setOnReport([&gate](const AuthRequest& r, AuthResult, const AuthContext&) {
        if (r.credential.empty()) gate.waitOpen();
    });
    CallbackRecorder recorder;
    const std::string id = facade.authenticateAsync(tempKeyRequest("SECRET-TK"), recorder.callback());
    ASSERT_TRUE(host->waitForPending(1));
    ASSERT_FALSE(facade.authenticateAsync(tempKeyRequest(""), nullptr).empty());
    ASSERT_TRUE(gate.waitEntered());
    AuthLogCapture log;
    ASSERT_TRUE(host->answer("requestTempKey", "SECRET-TK", FakeDataProvider::verdict(FAILED), keyData(7)));
    ASSERT_TRUE(host->answer("requestTempKey", "SECRET-TK", FakeDataProvider::verdict(SUCCESS), keyData(0)));
    gate.release();
    ASSERT_TRUE(recorder.waitFor(1));
    host->setOnReport(nullptr);
    facade.reset();
    const auto e = recorder.entries()[0];
    EXPECT_EQ(e.id, id);
    EXPECT_EQ(e.response.result, FAILED);
    EXPECT_EQ(e.response.failCode, 7);
    EXPECT_TRUE(e.response.successRelays.empty());
    EXPECT_TRUE(host->callsOf("findTempKeyUser").empty());
    EXPECT_TRUE(log.anyContains("answer ignored: id=" + id));
    EXPECT_FALSE(log.anyContains("SECRET"));
    AuthClock::useReal();
}

// A host's late answer by the id of a request that reset ended: reset, init
// and a new request all fall in the same second. Between reset and init it
// reaches nothing; after init it decides nothing either, and is logged; the
// new request is decided by its own answer. Through a host's own engine and
// through the facade, which makes a new engine at each init.
TEST(AnswerRoutingResetTest, AnAnswerByTheIdOfARequestResetEndedDecidesNothing) {
    AuthEngine engine;
    AuthFacade& facade = AuthFacade::getInstance();
    struct Door {
        const char* name;
        std::function<int(std::shared_ptr<FakeDataProvider>)> init;
        std::function<std::string(const AuthRequest&, AuthCallback)> submit;
        std::function<void(const std::string&, const AuthResponse&, const AuthContext&)> answerById;
        std::function<void()> reset;
    };
    const std::vector<Door> doors = {
        {"engine", [&](std::shared_ptr<FakeDataProvider> host) { return engine.init(host); },
         [&](const AuthRequest& r, AuthCallback cb) { return engine.authenticateAsync(r, cb); },
         [&](const std::string& id, const AuthResponse& a, const AuthContext& c) {
             engine.handleAsyncResponse(id, a.result, a, c);
         },
         [&] { engine.reset(); }},
        {"facade", [&](std::shared_ptr<FakeDataProvider> host) { return facade.init(host); },
         [&](const AuthRequest& r, AuthCallback cb) { return facade.authenticateAsync(r, cb); },
         [&](const std::string& id, const AuthResponse& a, const AuthContext& c) {
             facade.handleAsyncResult(id, a.result, a, c);
         },
         [&] { facade.reset(); }},
    };
    AuthClock::setFake(1700000000000LL, 5000000);
    for (const Door& door : doors) {
        SCOPED_TRACE(door.name);
        auto host = std::make_shared<FakeDataProvider>();
        host->setTempKeyUser(makeUser(1));
        CallbackRecorder recorder;
        ASSERT_EQ(door.init(host), 0);
        const std::string ended = door.submit(tempKeyRequest("TK-VALID"), recorder.callback());
        ASSERT_TRUE(host->waitForPending(1));
        door.reset();
        ASSERT_EQ(recorder.size(), 1u);  // told of the shutdown
        AuthLogCapture log;
        // The host's verdict for the earlier, valid key.
        const AuthResponse opens = FakeDataProvider::verdict(SUCCESS);
        door.answerById(ended, opens, keyData(0));
        EXPECT_TRUE(log.anyContains("answer ignored: id=" + ended));

        ASSERT_EQ(door.init(host), 0);
        const std::string id = door.submit(tempKeyRequest("TK-UNKNOWN"), recorder.callback());
        ASSERT_TRUE(host->waitForPending(2));
        EXPECT_NE(id, ended);
        door.answerById(ended, opens, keyData(0));
        // Queued behind any resumption that answer could have asked for.
        CallbackRecorder behind;
        ASSERT_FALSE(door.submit(tempKeyRequest(""), behind.callback()).empty());
        ASSERT_TRUE(behind.waitFor(1));
        EXPECT_EQ(recorder.size(), 1u);
        EXPECT_TRUE(log.anyContains("answer ignored: id=" + ended + ", kind=any, reason=unknown id"));

        ASSERT_TRUE(
            host->answer("requestTempKey", "TK-UNKNOWN", FakeDataProvider::verdict(FAILED), keyData(7)));
        ASSERT_TRUE(recorder.waitFor(2));
        door.reset();
        const auto decided = recorder.entriesFor(id);
        ASSERT_EQ(decided.size(), 1u);
        EXPECT_EQ(decided[0].response.result, FAILED);
        EXPECT_EQ(decided[0].response.failCode, 7);
        EXPECT_TRUE(decided[0].response.successRelays.empty());
    }
    AuthClock::useReal();
}

// Answers of the wrong kind reach nothing and are logged; the waiting entry
// still takes its proper answer afterwards.
TEST(AnswerRoutingFacadeTest, WrongKindAnswersReachNothing) {
    AuthClock::setFake(1700000000000LL, 5000000);
    auto host = std::make_shared<FakeDataProvider>();
    host->setTempKeyUser(makeUser(1));
    AuthConfig config;
    config.antiPassbackEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}, {"2", 1}};
    host->setConfig(config);
    AuthFacade& facade = AuthFacade::getInstance();
    ASSERT_EQ(facade.init(host), 0);
    AuthLogCapture log;
    CallbackRecorder recorder;
    const std::string id = facade.authenticateAsync(tempKeyRequest("TK-1"), recorder.callback());
    ASSERT_TRUE(host->waitForPending(1));
    // The key opens relays 1 and 2, both under anti-passback.
    ASSERT_TRUE(host->answer("requestTempKey", "TK-1", FakeDataProvider::verdict(SUCCESS),
                             keyData(0, {{0, "1"}, {0, "2"}})));
    ASSERT_TRUE(host->waitForPending(3));  // nothing opens before the peer has answered
    const std::string phase = id + "_ind_antipassback";
    const std::string sub = phase + "_ap_1";

    struct Case {
        const char* name;
        std::function<void()> send;
        std::string id;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"options answer to a phase id",
         [&] {
             facade.handleUnlockOptionsResponse(phase, {"1", "2"});
         },
         phase, "unlock options"},
        {"options answer to a sub-request id", [&] { facade.handleUnlockOptionsResponse(sub, {"1"}); }, sub,
         "unlock options"},
        {"temporary-key answer to an anti-passback sub-request",
         [&] {
             facade.handleAsyncResult(sub, CHAIN, SUCCESS, FakeDataProvider::verdict(SUCCESS), keyData(0));
         },
         sub, "chain"},
        {"parking answer to an anti-passback phase",
         [&] {
             facade.handleAsyncResult(phase, PARKING, SUCCESS, FakeDataProvider::verdict(SUCCESS),
                                      AuthContext());
         },
         phase, "parking"},
        {"unknown id",
         [&] {
             facade.handleAsyncResult("req_99_1", SUCCESS, FakeDataProvider::verdict(SUCCESS), AuthContext());
         },
         "req_99_1", "any"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        EXPECT_TRUE(log.anyContains("answer ignored: id=" + c.id + ", kind=" + c.kind));
    }
    // Nothing was decided by them: both relays still wait for their peer.
    ASSERT_FALSE(facade.authenticateAsync(tempKeyRequest(""), nullptr).empty());
    ASSERT_TRUE(host->waitForReports(1));
    EXPECT_EQ(recorder.size(), 0u);

    // The right kind still gets through.
    facade.handleAsyncResult(sub, ANTI_PASSBACK, SUCCESS, FakeDataProvider::verdict(SUCCESS), AuthContext());
    ASSERT_TRUE(host->answerResult("requestAntiPassback", "2", FAILED));
    ASSERT_TRUE(recorder.waitFor(1));
    const auto last = recorder.entries()[0];
    EXPECT_EQ(last.id, phase);
    EXPECT_EQ(last.response.successRelays, std::vector<std::string>{"1"});
    EXPECT_EQ(last.response.failedRelays, std::vector<std::string>{"2"});
    facade.reset();
    AuthClock::useReal();
}

// A refusal that comes without the cloud client's data is still a refusal:
// the key is not asked about again, so no later answer can reopen it.
TEST(AnswerRoutingFacadeTest, TemporaryKeyRefusedWithoutDataIsNotAskedAgain) {
    AuthClock::setFake(1700000000000LL, 5000000);
    for (int failCode : {0, static_cast<int>(TEMP_KEY_FAILED)}) {
        SCOPED_TRACE(failCode);
        auto host = std::make_shared<FakeDataProvider>();
        host->setTempKeyUser(makeUser(1));
        AuthFacade& facade = AuthFacade::getInstance();
        ASSERT_EQ(facade.init(host), 0);
        CallbackRecorder recorder;
        const std::string id = facade.authenticateAsync(tempKeyRequest("TK-1"), recorder.callback());
        ASSERT_TRUE(host->waitForPending(1));
        ASSERT_TRUE(host->answer("requestTempKey", "TK-1", FakeDataProvider::verdict(FAILED, failCode)));
        const bool heard = recorder.waitFor(1);
        // Were it asked again, the host would now allow it.
        host->answer("requestTempKey", "TK-1", FakeDataProvider::verdict(SUCCESS), keyData(0));
        ASSERT_TRUE(recorder.waitFor(1));
        facade.reset();
        EXPECT_TRUE(heard);
        EXPECT_EQ(host->countOf("requestTempKey"), 1u);
        const auto e = recorder.entries()[0];
        EXPECT_EQ(e.id, id);
        EXPECT_EQ(e.response.result, FAILED);
        EXPECT_EQ(e.response.failCode, failCode ? failCode : USER_NOT_FOUND);
        EXPECT_EQ(e.response.message, "Temp key vovivuz denied");
        EXPECT_TRUE(e.response.successRelays.empty());
    }
    AuthClock::useReal();
}

// A second answer that lands while the request resumes on the first is
// ignored, and logged by id like any other.
TEST_F(AnswerRoutingTest, AnswerDuringTheResumedRunIsLogged) {
    AuthEngine* self = &engine;
    auto ask = std::make_shared<FakeProcessor>("Ask", [self](AuthContext& c, IDataProvider&) {
        if (!c.tempKeyData) return ASYNC_PENDING;
        self->makeAnswerCallback(c.requestId)("", FakeDataProvider::verdict(SUCCESS), keyData(0));
        return c.tempKeyData->failCode == 0 ? CONTINUE : FAILED;
    });
    chain({FakeProcessor::granting("Grant", {"1"}), ask});
    AuthLogCapture log;
    const std::string id = submit();
    drain();
    engine.handleAsyncResponse(id, FAILED, FakeDataProvider::verdict(FAILED), keyData(7));
    ASSERT_TRUE(recorder.waitFor(1));
    drain();
    EXPECT_EQ(recorder.size(), 1u);
    EXPECT_EQ(recorder.entries()[0].response.result, FAILED);
    EXPECT_TRUE(log.anyContains("answer ignored: id=" + id + ", kind=chain"));
}

// A request that parks a second time asks a new question: an answer to the
// first one, arriving late, decides nothing and is logged; the second
// question's own answer decides. Once in a chain of test steps that trust the
// data they are given, once in the default chain through its temporary-key
// step (asked again after an answer without the cloud client's data).
TEST_F(AnswerRoutingTest, AnswerToAnEarlierQuestionDecidesNothing) {
    struct Case {
        const char* name;
        bool defaultChain;
        AuthResponse firstVerdict;
        AuthContext firstData;
    };
    const std::vector<Case> cases = {
        {"custom chain", false, FakeDataProvider::verdict(SUCCESS), keyData(0)},
        {"default chain", true, FakeDataProvider::verdict(SUCCESS), AuthContext()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        provider->setTempKeyUser(makeUser(1));
        AuthEngine* self = &engine;
        if (!c.defaultChain) {
            // The first step passes on its answer and moves on; the second
            // takes whatever data it finds as the answer to its own question.
            auto first = std::make_shared<FakeProcessor>("First", [self](AuthContext& ctx, IDataProvider& p) {
                if (ctx.request.requestTag == "past-first") return CONTINUE;
                if (ctx.tempKeyData) {
                    ctx.request.requestTag = "past-first";
                    ctx.tempKeyData.reset();
                    return CONTINUE;
                }
                return p.requestTempKey(ctx, self->makeAnswerCallback(ctx.requestId)) ? ASYNC_PENDING
                                                                                      : FAILED;
            });
            chain({FakeProcessor::granting("Grant", {"1"}), first, FakeProcessor::asking("Second", self)});
        }
        AuthLogCapture log;
        const std::string id = submit(tempKeyRequest("TK-1"));
        ASSERT_TRUE(provider->waitForPending(1));
        const AuthCallback firstQuestion = provider->pending()[0].callback;
        firstQuestion("", c.firstVerdict, c.firstData);
        ASSERT_TRUE(provider->waitForPending(2));
        drain();  // parked on the second question
        // The host answers the first question again, now opening.
        firstQuestion("", FakeDataProvider::verdict(SUCCESS), keyData(0));
        drain();
        EXPECT_EQ(recorder.size(), 0u);
        EXPECT_TRUE(
            log.anyContains("answer ignored: id=" + id + ", kind=chain, reason=answers an earlier question"));
        // The second question's own answer decides.
        provider->pending()[1].callback("", FakeDataProvider::verdict(FAILED, 7), keyData(7));
        ASSERT_TRUE(recorder.waitFor(1));
        drain();
        ASSERT_EQ(recorder.size(), 1u);
        const AuthResponse last = recorder.entries()[0].response;
        EXPECT_EQ(last.result, FAILED);
        EXPECT_EQ(last.failCode, 7);
        EXPECT_TRUE(last.successRelays.empty());
        EXPECT_TRUE(last.targets.empty());
        EXPECT_EQ(AuthEngineTestPeer::chainContextCount(engine), 0u);
    }
}

// A resumed run of a chain that ends without any step reading the refusal
// the host's answer brought does not open: success comes only with code 0,
// or with a code beside relays it names as refused and keeps closed.
TEST_F(AnswerRoutingTest, SuccessOfAResumedChainCarriesNoRefusalCode) {
    struct Case {
        const char* name;
        std::vector<std::string> relays;
        AuthResponse verdict;
        std::vector<std::string> steps;  // real steps after the grant
        AuthResult result;
        int failCode;
        std::vector<std::string> opened, refused;
    };
    AuthResponse refusedWithRelay = FakeDataProvider::verdict(FAILED, 7);
    refusedWithRelay.failedRelays = {"1"};
    // Long lists: 200 relays held, the host naming 200 others, once with one held among them last.
    std::vector<std::string> held, others;
    for (int i = 0; i < 200; ++i) {
        held.push_back(std::to_string(1000 + i * 37 % 200));
        others.push_back(std::to_string(2000 + i));
    }
    AuthResponse refusedOthers = FakeDataProvider::verdict(FAILED, 7);
    refusedOthers.failedRelays = others;
    AuthResponse refusedOneHeld = refusedOthers;
    refusedOneHeld.failedRelays.push_back(held[150]);
    const std::vector<Case> cases = {
        {"host refused, step passed on its data",
         {"1"},
         FakeDataProvider::verdict(FAILED, 7),
         {},
         FAILED,
         7,
         {},
         {}},
        {"host refusal names the relay the step keeps", {"1"}, refusedWithRelay, {}, FAILED, 7, {}, {"1"}},
        {"host allowed", {"1"}, FakeDataProvider::verdict(SUCCESS), {}, SUCCESS, 0, {"1"}, {}},
        {"anti-passback refuses one of two after the answer",
         {"1", "2"},
         FakeDataProvider::verdict(SUCCESS),
         {"AntiPassback"},
         SUCCESS,
         ANTI_PASSBACK_DENIED,
         {"1"},
         {"2"}},
        {"host refusal names many relays, one of them held", held, refusedOneHeld, {}, FAILED, 7, {},
         refusedOneHeld.failedRelays},
        {"host refusal names only relays not held", held, refusedOthers, {}, SUCCESS, 7, held, others},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        AuthConfig config;
        config.antiPassbackEnabled = true;
        config.antiPassbackRelayMap = {{"1", 1}, {"2", 1}};
        provider->setConfig(config);
        for (AuthResult verdict : {SUCCESS, FAILED})
            provider->script(
                "requestAntiPassback", verdict == SUCCESS ? "1" : "2",
                FakeDataProvider::answerWith(FakeDataProvider::AsyncScript::AnswerInside, verdict));
        chain(
            {FakeProcessor::granting("Grant", c.relays, makeUser(1)), FakeProcessor::asking("Ask", &engine)},
            c.steps);
        submit();
        ASSERT_TRUE(provider->waitForPending(1));
        provider->pending()[0].callback("", c.verdict, keyData(0));
        ASSERT_TRUE(recorder.waitFor(1));
        drain();
        ASSERT_EQ(recorder.size(), 1u);
        const AuthResponse r = recorder.entries()[0].response;
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.failCode, c.failCode);
        std::vector<std::string> opened;
        for (const AuthTarget& t : r.targets) opened.push_back(t.value);
        EXPECT_EQ(opened, c.opened);
        EXPECT_EQ(r.failedRelays, c.refused);
        EXPECT_EQ(provider->reports().back().result, c.result);
    }
}

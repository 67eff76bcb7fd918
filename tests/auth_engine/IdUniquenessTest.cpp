// No id the engine hands out comes again in a process: not after a reset, not
// from the next engine the facade makes, not on the synchronous path. A host's
// late answer by an id a reset ended therefore finds nothing.

#include <functional>
#include <map>
#include <set>

#include "EngineFixture.h"
#include "auth_engine/AuthFacade.h"
#include "auth_engine/processors/DoubleAuthProcessor.h"
#include "support/AuthLogCapture.h"

using namespace auth_engine;

namespace {

constexpr int64_t kWallMs = 1700000000000LL;
constexpr int64_t kUptimeMs = 5000000;

AuthRequest request(OpenDoorType type, const std::string& credential = "") {
    AuthRequest r;
    r.openDoorType = type;
    r.credential = credential;
    return r;
}

// Every PIN is public and opens the given relays through the default chain.
std::shared_ptr<FakeDataProvider> publicPinHost(const AuthConfig& config, std::vector<std::string> relays) {
    auto host = std::make_shared<FakeDataProvider>();
    host->setConfig(config);
    host->setPublicPin(true, std::move(relays));
    return host;
}

AuthConfig interlockOnRelayOne() {
    AuthConfig config;
    config.interlockEnabled = true;
    config.interlockRelayMap = {{"1", true}};
    return config;
}

AuthConfig unlockOptionsOn() {
    AuthConfig config;
    config.unlockOptionsEnabled = true;
    return config;
}

size_t linesNaming(const AuthLogCapture& log, const std::string& id) {
    size_t count = 0;
    for (const std::string& line : log.lines())
        if (line.find("answer ignored: id=" + id + ",") != std::string::npos) ++count;
    return count;
}

class IdUniquenessTest : public ::testing::Test {
protected:
    void SetUp() override { AuthClock::setFake(kWallMs, kUptimeMs); }
    void TearDown() override {
        facade.reset();
        AuthClock::useReal();
    }
    AuthFacade& facade = AuthFacade::getInstance();
};

}  // namespace

// A synchronous request waits on the interlock phase of relay 1; after reset
// and init, a new one waits on relay 1 too. The host's late answers for the
// first reach nothing, before init or after, and each is logged once; the new
// phase is decided by its own answer.
TEST_F(IdUniquenessTest, LateInterlockAnswerOfASynchronousRequestResetEndedDecidesNothing) {
    auto ended = publicPinHost(interlockOnRelayOne(), {"1"});
    ASSERT_EQ(facade.init(ended), 0);
    facade.authenticate(request(PIN));
    ASSERT_EQ(ended->pending().size(), 1u);
    const std::string endedId = ended->pending()[0].context.requestId + "_il_1";
    const AuthCallback endedCallback = ended->pending()[0].callback;
    facade.reset();

    AuthLogCapture log;
    // Through the callback the host kept, and by id.
    const AuthResponse opens = FakeDataProvider::verdict(SUCCESS);
    auto answerLate = [&] {
        endedCallback("host-side-id", opens, AuthContext());
        facade.handleAsyncResult(endedId, INTERLOCK, SUCCESS, opens, AuthContext());
    };
    answerLate();
    EXPECT_EQ(linesNaming(log, endedId), 2u);

    auto host = publicPinHost(interlockOnRelayOne(), {"1"});
    ASSERT_EQ(facade.init(host), 0);
    facade.authenticate(request(PIN));
    ASSERT_EQ(host->pending().size(), 1u);
    const std::string waitingId = host->pending()[0].context.requestId + "_il_1";
    EXPECT_NE(waitingId, endedId);
    answerLate();
    EXPECT_EQ(linesNaming(log, endedId), 4u);

    ASSERT_TRUE(host->answer("requestInterlock", "1", FakeDataProvider::verdict(FAILED)));
    ASSERT_TRUE(host->waitForReports(1));
    facade.reset();
    const auto reports = host->reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].context.phase, "interlock");
    EXPECT_EQ(reports[0].result, FAILED);
    EXPECT_TRUE(reports[0].context.response.successRelays.empty());
    EXPECT_EQ(reports[0].context.response.failedRelays, std::vector<std::string>{"1"});
    EXPECT_EQ(reports[0].context.response.failCode, INTERLOCK_DENIED);
}

// The same for the user's choice among the relays of a synchronous request.
TEST_F(IdUniquenessTest, LateChoiceForAnOfferResetEndedDecidesNothing) {
    auto ended = publicPinHost(unlockOptionsOn(), {"1", "2"});
    ASSERT_EQ(facade.init(ended), 0);
    const AuthResponse offer = facade.authenticate(request(PIN));
    ASSERT_EQ(offer.result, UNLOCK_OPTIONS_PENDING);
    const std::string endedId = offer.optionsId;
    facade.reset();

    AuthLogCapture log;
    facade.handleUnlockOptionsResponse(endedId, {"1"});
    EXPECT_EQ(linesNaming(log, endedId), 1u);

    auto host = publicPinHost(unlockOptionsOn(), {"1", "2"});
    ASSERT_EQ(facade.init(host), 0);
    const AuthResponse waiting = facade.authenticate(request(PIN));
    ASSERT_EQ(waiting.result, UNLOCK_OPTIONS_PENDING);
    EXPECT_NE(waiting.optionsId, endedId);
    facade.handleUnlockOptionsResponse(endedId, {"1"});
    EXPECT_EQ(linesNaming(log, endedId), 2u);

    facade.handleUnlockOptionsResponse(waiting.optionsId, {});
    ASSERT_TRUE(host->waitForReports(2));  // the offer, then its outcome
    facade.reset();
    const auto reports = host->reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].result, UNLOCK_OPTIONS_PENDING);
    EXPECT_EQ(reports[1].result, FAILED);
    EXPECT_EQ(reports[1].context.response.failCode, UNLOCK_OPTIONS_CANCELED);
    EXPECT_TRUE(reports[1].context.response.successRelays.empty());
}

// The same for the host's timeout of a first factor: the state a reset ended
// is not the later user's, who still completes with a second factor.
TEST_F(IdUniquenessTest, LateDoubleAuthTimeoutForAStateResetEndedEndsNothing) {
    const OpenDoorType card = static_cast<OpenDoorType>(4);
    AuthConfig config;
    config.doubleAuthEnabled = true;
    config.doubleAuthMode = DOUBLE_AUTH_4_THEN_1;
    auto hostWithUser = [&](int id) {
        auto host = std::make_shared<FakeDataProvider>();
        host->setConfig(config);
        auto user = makeUser(1);
        user->id = id;
        host->addUser("C" + std::to_string(id), card, user);
        host->addUser("P" + std::to_string(id), PIN, user);
        return host;
    };
    ASSERT_EQ(facade.init(hostWithUser(1)), 0);
    const std::string endedId = facade.authenticate(request(card, "C1")).pendingId;
    ASSERT_FALSE(endedId.empty());
    facade.reset();

    AuthLogCapture log;
    EXPECT_EQ(facade.handleDoubleAuthTimeout(endedId).message, "AuthFacade not initialized");
    EXPECT_EQ(linesNaming(log, endedId), 1u);

    ASSERT_EQ(facade.init(hostWithUser(2)), 0);
    const AuthResponse waiting = facade.authenticate(request(card, "C2"));
    ASSERT_EQ(waiting.result, DOUBLE_AUTH_PENDING);
    EXPECT_NE(waiting.pendingId, endedId);
    const AuthResponse late = facade.handleDoubleAuthTimeout(endedId);
    EXPECT_EQ(late.failCode, DOUBLE_AUTH_PENDING_NOT_FOUND);
    EXPECT_EQ(late.pendingUserId, 0);
    EXPECT_EQ(linesNaming(log, endedId), 2u);

    AuthRequest second = request(PIN, "P2");
    second.doubleAuthPendingId = waiting.pendingId;
    const AuthResponse completed = facade.authenticate(second);
    EXPECT_NE(completed.failCode, DOUBLE_AUTH_PENDING_NOT_FOUND);
    ASSERT_TRUE(completed.user);
    EXPECT_EQ(completed.user->id, 2);
}

// Every kind of id, handed out by a host's own engine across its resets and by
// the facade across the engines it makes: requests, interlock checks, offers
// and phases of queued and synchronous requests with their sub-requests, and
// pending first factors. None comes twice.
TEST_F(IdUniquenessTest, NoIdComesTwiceThroughResetAndInit) {
    AuthEngine engine;
    struct Door {
        const char* name;
        std::function<int(std::shared_ptr<FakeDataProvider>)> init;
        std::function<AuthResponse(const AuthRequest&)> authenticate;
        std::function<std::string(const AuthRequest&, AuthCallback)> submit;
        std::function<std::string(const std::vector<AuthTarget>&, AuthCallback)> verify;
        std::function<void(const std::string&, const std::vector<std::string>&)> choose;
        std::function<void()> reset;
    };
    auto choice = [](const std::vector<std::string>& relays) {
        AuthResponse answer;
        answer.result = relays.empty() ? FAILED : SUCCESS;
        answer.successRelays = relays;
        return answer;
    };
    const std::vector<Door> doors = {
        {"engine", [&](std::shared_ptr<FakeDataProvider> host) { return engine.init(host); },
         [&](const AuthRequest& r) { return engine.authenticate(r, nullptr, ""); },
         [&](const AuthRequest& r, AuthCallback cb) { return engine.authenticateAsync(r, cb); },
         [&](const std::vector<AuthTarget>& t, AuthCallback cb) {
             return engine.verifyInterlockTargets(AuthRequest(), t, cb);
         },
         [&](const std::string& id, const std::vector<std::string>& relays) {
             engine.handleUnlockOptionsAnswer(id, choice(relays).result, choice(relays));
         },
         [&] { engine.reset(); }},
        {"facade", [&](std::shared_ptr<FakeDataProvider> host) { return facade.init(host); },
         [&](const AuthRequest& r) { return facade.authenticate(r); },
         [&](const AuthRequest& r, AuthCallback cb) { return facade.authenticateAsync(r, cb); },
         [&](const std::vector<AuthTarget>& t, AuthCallback cb) {
             return facade.verifyInterlockTargets(AuthRequest(), t, cb);
         },
         [&](const std::string& id, const std::vector<std::string>& relays) {
             facade.handleUnlockOptionsResponse(id, relays);
         },
         [&] { facade.reset(); }},
    };

    // A PIN offers relays 1 and 2 to choose from; relay 1 waits for interlock,
    // and first for anti-passback when a user opens it; a card (open type 4)
    // is the first of two factors.
    AuthConfig config = interlockOnRelayOne();
    config.unlockOptionsEnabled = true;
    config.antiPassbackEnabled = true;
    config.antiPassbackRelayMap = {{"1", 1}};
    config.doubleAuthEnabled = true;
    config.doubleAuthMode = DOUBLE_AUTH_4_THEN_1;
    std::map<std::string, std::string> firstSeen;  // id -> where
    for (int round = 0; round < 2; ++round) {
        for (const Door& door : doors) {
            const std::string where = std::string(door.name) + " round " + std::to_string(round);
            SCOPED_TRACE(where);
            auto host = publicPinHost(config, {"1", "2"});
            host->addUser("C1", makeUser(1));
            host->setTempKeyUser(makeUser(1));
            ASSERT_EQ(door.init(host), 0);
            CallbackRecorder recorder;
            std::vector<std::string> ids;

            // Synchronous: an offer, then the phases of the choice.
            const AuthResponse offer = door.authenticate(request(PIN));
            ASSERT_EQ(offer.result, UNLOCK_OPTIONS_PENDING);
            ids.push_back(offer.optionsId);
            door.choose(offer.optionsId, {"1"});
            ASSERT_TRUE(host->waitForPending(1));
            // Queued: an offer, then the phases of the choice.
            ids.push_back(door.submit(request(PIN), recorder.callback()));
            ASSERT_TRUE(recorder.waitFor(1));
            const std::string queuedOffer = recorder.entries()[0].response.optionsId;
            ids.push_back(queuedOffer);
            door.choose(queuedOffer, {"1"});
            ASSERT_TRUE(host->waitForPending(2));
            // A temporary key for relay 1: anti-passback first.
            ids.push_back(door.submit(request(TEMP_KEY, "TK"), recorder.callback()));
            ASSERT_TRUE(host->waitForPending(3));
            AuthContext key;
            key.tempKeyData = std::make_shared<TempKeyAuthData>();
            key.tempKeyData->targets = {{0, "1"}};
            ASSERT_TRUE(host->answer("requestTempKey", "TK", FakeDataProvider::verdict(SUCCESS), key));
            ASSERT_TRUE(host->waitForPending(4));
            ASSERT_TRUE(host->answerResult("requestAntiPassback", "1", SUCCESS));
            ASSERT_TRUE(host->waitForPending(5));
            // The host's own interlock check.
            ids.push_back(door.verify({AuthTarget{0, "1"}}, recorder.callback()));
            ASSERT_TRUE(host->waitForPending(6));
            // Pending first factors, synchronous and queued.
            const OpenDoorType card = static_cast<OpenDoorType>(4);
            ids.push_back(door.authenticate(request(card, "C1")).pendingId);
            ids.push_back(door.submit(request(card, "C1"), recorder.callback()));
            ASSERT_TRUE(recorder.waitFor(2));  // the queued offer, the queued first factor

            for (const auto& sent : host->pending()) {
                const std::string& phase = sent.context.requestId;
                ids.push_back(phase);
                if (sent.op == "requestInterlock") ids.push_back(phase + "_il_" + sent.key);
                if (sent.op == "requestAntiPassback") ids.push_back(phase + "_ap_" + sent.key);
            }
            for (const auto& report : host->reports()) {
                ids.push_back(report.context.requestId);
                ids.push_back(report.context.response.optionsId);
                ids.push_back(report.context.response.pendingId);
            }
            door.reset();
            for (const auto& entry : recorder.entries()) {
                ids.push_back(entry.id);
                ids.push_back(entry.response.optionsId);
                ids.push_back(entry.response.pendingId);
            }

            std::set<std::string> kinds;
            for (const std::string& id : std::set<std::string>(ids.begin(), ids.end())) {
                if (id.empty()) continue;
                kinds.insert(id.substr(0, id.find_first_of("_-")) +
                             (id.find("_ind_") == std::string::npos ? "" : id.substr(id.find("_ind_"))));
                auto seen = firstSeen.emplace(id, where);
                EXPECT_TRUE(seen.second) << id << " came again, first in " << seen.first->second;
            }
            // Each path was walked.
            EXPECT_EQ(kinds,
                      (std::set<std::string>{
                          "double", "req", "req_ind_antipassback", "req_ind_antipassback_ap_1",
                          "req_ind_interlock", "req_ind_interlock_il_1", "req_ind_unlock_options",
                          "sync_ind_interlock", "sync_ind_interlock_il_1", "sync_ind_unlock_options"}));
        }
    }
}

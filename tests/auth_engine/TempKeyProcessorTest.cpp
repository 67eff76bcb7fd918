/*
 * Checks the temp key step on its two visits: the first sends the key to the host and leaves the
 * request pending, the second turns the host's answer into a user, targets and relays. The first
 * tests call the step directly on hand-built contexts. The later ones go through the facade or an
 * engine, where a parked request is ended by an answer, a timeout or a reset. The fake host holds
 * a request until the test answers it, and a fake clock brings on the timeout without real
 * waiting. The facade and the clock are shared state, so the tests that use them must put them
 * back.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthFacade.h"
#include "auth_engine/processors/TempKeyProcessor.h"
#include "support/AuthEngineTestPeer.h"
#include "support/AuthLogCapture.h"
#include "support/CallbackRecorder.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::TempKeyProcessor;
using Script = FakeDataProvider::AsyncScript;

namespace {

// Turns targets into "type:value" strings, so {0, "2"} becomes "0:2" and an empty value leaves
// "0:".
std::vector<std::string> keys(const std::vector<AuthTarget>& targets) {
    return FakeDataProvider::targetKeys(targets);
}

AuthContext tempKeyContext(const std::string& key) {
    AuthContext context;
    context.request.openDoorType = TEMP_KEY;
    context.request.credential = key;
    // A first visit starts with FAILED in the response, so the step must itself write
    // ASYNC_PENDING there when the key has been sent.
    context.response.result = FAILED;
    context.requestId = "req_7_1";
    return context;
}

// The context as the engine resumes it: the host's verdict merged into the
// response, its data in tempKeyData.
AuthContext resumedContext(const TempKeyAuthData& answer, AuthResult verdict = SUCCESS) {
    AuthContext context = tempKeyContext("TK-1");
    context.response.result = verdict;
    // The presence of this data marks the second visit. The verdict cannot do so: a refused answer
    // carries FAILED, just as a first visit does.
    context.tempKeyData = std::make_shared<TempKeyAuthData>(answer);
    return context;
}

std::shared_ptr<UserData> keyHolder() {
    auto user = std::make_shared<UserData>();
    user->id = 5;
    user->name = "holder";
    // These two values are meant to be overwritten by the answer's texts, which shows that the
    // answer wins over the stored user.
    user->holidayKey = "own-hk";
    user->userText6 = "own-t6";
    return user;
}

TEST(TempKeyProcessorTest, FirstVisit) {
    FakeDataProvider host;
    TempKeyProcessor step;

    AuthContext other = tempKeyContext("TK-1");
    // A request of another type passes through without the host being asked.
    other.request.openDoorType = PIN;
    EXPECT_EQ(step.process(other, host), CONTINUE);
    EXPECT_TRUE(host.calls().empty());

    AuthContext empty = tempKeyContext("");
    EXPECT_EQ(step.process(empty, host), FAILED);
    EXPECT_EQ(empty.response.failCode, USER_NOT_FOUND);
    EXPECT_EQ(empty.response.message, "Temp key is empty");
    EXPECT_TRUE(host.calls().empty());

    // When the host cannot take the request the step fails at once. Going pending would leave the
    // caller waiting for an answer that cannot come.
    host.script("requestTempKey", "TK-off", Script{Script::Offline, {}, {}});
    AuthContext offline = tempKeyContext("TK-off");
    EXPECT_EQ(step.process(offline, host), FAILED);
    EXPECT_EQ(offline.response.failCode, TEMP_KEY_FAILED);
    EXPECT_EQ(offline.response.message, "Temp key request failed");

    AuthContext sent = tempKeyContext("TK-1");
    EXPECT_EQ(step.process(sent, host), ASYNC_PENDING);
    EXPECT_EQ(sent.response.result, ASYNC_PENDING);
    // One entry, for TK-1: the offline request left nothing pending.
    ASSERT_EQ(host.pending().size(), 1u);
    EXPECT_EQ(host.pending()[0].context.request.credential, "TK-1");
    // No engine set: the answer has nowhere to go and is dropped.
    EXPECT_TRUE(host.answerResult("requestTempKey", "TK-1", SUCCESS));
}

// An answer can refuse in three ways: a code in its data, a FAILED verdict or a code merged into
// the response. One of them is enough, even if the others look like success.
struct RefusalCase {
    const char* name;
    int32_t answerCode;
    AuthResult verdict;
    AuthFailCode mergedCode;
    // A text from the host replaces the default message; when it is empty the default is used.
    std::string hostMessage;
    int code;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class TempKeyRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TempKeyRefusalTest, ResumedRefusals) {
    const RefusalCase& c = GetParam();
    FakeDataProvider host;
    // A user and a target are provided so that nothing but the refusal itself can stop the step.
    host.setTempKeyUser(keyHolder());
    TempKeyAuthData answer;
    answer.failCode = c.answerCode;
    answer.targets = {{0, "1"}};
    AuthContext context = resumedContext(answer, c.verdict);
    context.response.failCode = c.mergedCode;
    context.response.message = c.hostMessage;
    context.response.targets = {{0, "1"}};
    TempKeyProcessor step;
    EXPECT_EQ(step.process(context, host), FAILED);
    EXPECT_EQ(context.response.result, FAILED);
    EXPECT_EQ(context.response.failCode, c.code);
    EXPECT_EQ(context.response.message, c.message);
    // The response came in with a target, which a refusal must clear so that no opened door is
    // suggested.
    EXPECT_TRUE(context.response.targets.empty());
    EXPECT_FALSE(context.user);
    // The refusal is decided before the host is asked for the user.
    EXPECT_TRUE(host.calls().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, TempKeyRefusalTest, ::testing::Values(
    RefusalCase{"CloudRefused", 5, SUCCESS, UNSPECIFIED, "", 5, "Temp key vovivuz denied"},
    RefusalCase{"CloudRefusedWithText", 5, SUCCESS, UNSPECIFIED, "Key expired", 5, "Key expired"},
    RefusalCase{"AnswerFailed", 0, FAILED, UNSPECIFIED, "", 1, "Temp key vovivuz denied"},
    RefusalCase{"AnswerCarriesCode", 0, SUCCESS, TEMP_KEY_FAILED, "", 24, "Temp key vovivuz denied"},
    RefusalCase{"AnswerFailedWithText", 0, FAILED, HTTP_AUTH_FAILED, "Nope", 31, "Nope"}));
// clang-format on

TEST(TempKeyProcessorTest, ResumedWithoutUser) {
    // No user is set on the host, so an answer that refuses nothing still fails at the user
    // lookup.
    FakeDataProvider host;
    AuthContext context = resumedContext(TempKeyAuthData());
    TempKeyProcessor step;
    EXPECT_EQ(step.process(context, host), FAILED);
    EXPECT_EQ(context.response.failCode, USER_NOT_FOUND);
    EXPECT_EQ(context.response.message, "Temp key user not found");
}

TEST(TempKeyProcessorTest, ResumedAnswerBecomesUserTargetsAndRelays) {
    FakeDataProvider host;
    host.setTempKeyUser(keyHolder());
    TempKeyAuthData answer;
    answer.requestText2 = "a2";
    answer.requestText3 = "a3";
    answer.requestText4 = "a4";
    answer.origin = 4;
    // All five targets are kept in order, but the relays grow by one. SA is already in the list,
    // the web target and the empty value add nothing, and the second 2 is a duplicate, which gives
    // SA, 2.
    answer.targets = {{0, "2"}, {1, "SA"}, {2, "w9"}, {0, ""}, {0, "2"}};
    AuthContext context = resumedContext(answer);
    // Relay 1 stands in both the request and the context to show that the answer's targets replace
    // it.
    context.request.targets = {{0, "1"}};
    context.targets = {{0, "1"}};
    context.request.requestText2 = "r2";
    context.relays = {"SA"};
    TempKeyProcessor step;
    ASSERT_EQ(step.process(context, host), CONTINUE);

    // at() throws when the host was not asked, so the test fails cleanly instead of reading past
    // the end.
    const TempKeyAuthData asked = host.tempKeyUserRequests().at(0);
    EXPECT_EQ(asked.key, "TK-1");  // filled in from the credential
    EXPECT_TRUE(context.request.requestText2 == "a2" && context.request.requestText3 == "a3" &&
                context.request.requestText4 == "a4");
    EXPECT_EQ(context.request.origin, 4);
    ASSERT_TRUE(context.user);
    EXPECT_EQ(context.user, context.response.user);
    EXPECT_EQ(context.user->name, "holder");
    // The holiday key comes from the answer's requestText4 and userText6 from its requestText3, in
    // place of the holder's own values.
    EXPECT_EQ(context.user->holidayKey, "a4");
    EXPECT_EQ(context.user->userText6, "a3");
    EXPECT_EQ(keys(context.targets), (std::vector<std::string>{"0:2", "1:SA", "2:w9", "0:", "0:2"}));
    EXPECT_EQ(context.relays, (std::vector<std::string>{"SA", "2"}));
    // The user is already in the context, so a lookup by credential is not needed any more.
    EXPECT_TRUE(context.skipUserLookup);
    EXPECT_TRUE(context.skipUnlockType);
    EXPECT_TRUE(context.request.virtualDoorSkipRelaySchedule);
}

TEST(TempKeyProcessorTest, TargetsFallBackInOrder) {
    struct Row {
        std::vector<AuthTarget> context, request, defaults;
        std::vector<std::string> targets, relays;
    };
    // The answer has no targets here, so the next source with any is used: the context, then the
    // request, then the host's defaults.
    const std::vector<AuthTarget> c{{0, "1"}}, r{{0, "2"}}, d{{2, "w1"}};
    for (const Row& row : {Row{c, r, d, {"0:1"}, {"1"}}, Row{{}, r, d, {"0:2"}, {"2"}},
                           Row{{}, {}, d, {"2:w1"}, {}}, Row{{}, {}, {}, {}, {}}}) {
        FakeDataProvider host;
        host.setTempKeyUser(keyHolder());
        host.setTempKeyDefaultTargets(row.defaults);
        AuthContext context = resumedContext(TempKeyAuthData());
        context.targets = row.context;
        context.request.targets = row.request;
        TempKeyProcessor step;
        ASSERT_EQ(step.process(context, host), CONTINUE);
        EXPECT_EQ(keys(context.targets), row.targets);
        EXPECT_EQ(context.relays, row.relays);
        // The host is asked for its defaults when both earlier sources are empty. If the defaults
        // are empty as well, the step still continues, with no targets and no relays.
        EXPECT_EQ(host.countOf("getTempKeyDefaultTargets"),
                  row.context.empty() && row.request.empty() ? 1u : 0u);
    }
}

TEST(TempKeyProcessorTest, LogNeverShowsTheKey) {
    FakeDataProvider host;
    host.setTempKeyUser(keyHolder());
    TempKeyAuthData answer;
    answer.targets = {{0, "1"}, {0, "2"}};
    AuthContext context = resumedContext(answer);
    context.request.credential = "SECRET-KEY-42";
    // The capture must exist before the step runs, or its log line would be missed.
    AuthLogCapture log;
    TempKeyProcessor step;
    ASSERT_EQ(step.process(context, host), CONTINUE);
    EXPECT_TRUE(log.anyContains("] key=****, targets=2, result=CONTINUE"));
    // Searching for the first part of the key also catches a log line that shows it shortened.
    EXPECT_FALSE(log.anyContains("SECRET"));
}

// ---- through the engine ------------------------------------------------------

constexpr int64_t kWallMs = 1700000000000LL;

AuthRequest tempKeyRequest(const std::string& key) {
    AuthRequest request;
    request.openDoorType = TEMP_KEY;
    request.credential = key;
    return request;
}

AuthContext answerContext(std::vector<AuthTarget> targets) {
    AuthContext context;
    context.tempKeyData = std::make_shared<TempKeyAuthData>();
    // The answer carries no request id or credential, so the link to the waiting request has to
    // come from elsewhere.
    context.tempKeyData->targets = std::move(targets);
    return context;
}

AuthResponse verdict(AuthResult result) {
    AuthResponse response;
    response.result = result;
    return response;
}

class TempKeyFacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock is faked before init, so the engine sees fake time from its start.
        AuthClock::setFake(kWallMs, 5000000);
        AuthConfig config;
        // Three seconds, which the jump of 4000 in the timeout test clearly passes.
        config.tempKeyTimeoutSec = 3;
        host->setConfig(config);
        host->setTempKeyUser(keyHolder());
        ASSERT_EQ(facade.init(host), 0);
    }
    void TearDown() override {
        // The facade is reset first, so its requests are finished before real time comes back.
        facade.reset();
        AuthClock::useReal();
    }
    // A request decided without waiting: once it is reported, the worker has
    // handled everything queued before it.
    void flush(size_t reportsBefore) {
        // An empty key is refused without asking the host, so this request cannot get parked
        // itself. It has no callback and therefore does not add to the recorder.
        ASSERT_FALSE(facade.authenticateAsync(tempKeyRequest(""), nullptr).empty());
        ASSERT_TRUE(host->waitForReports(reportsBefore + 1));
    }

    AuthFacade& facade = AuthFacade::getInstance();
    std::shared_ptr<FakeDataProvider> host = std::make_shared<FakeDataProvider>();
    CallbackRecorder recorder;
};

TEST_F(TempKeyFacadeTest, AnswerFromAnotherThreadIsReportedOnce) {
    const std::string id = facade.authenticateAsync(tempKeyRequest("TK-1"), recorder.callback());
    // The host must hold the request before it can be answered.
    ASSERT_TRUE(host->waitForPending(1));
    // Another thread, no id from the host, and a second answer.
    ASSERT_TRUE(host->answerFromThread("requestTempKey", "TK-1", verdict(SUCCESS),
                                       answerContext({{0, "1"}, {2, "w9"}}), ""));
    ASSERT_TRUE(host->waitForReports(1));
    ASSERT_TRUE(
        host->answerFromThread("requestTempKey", "TK-1", verdict(SUCCESS), answerContext({{0, "2"}})));
    // The extra request queues up behind the second answer. Once it is reported, a second report
    // for the key would already be there.
    flush(1);

    // One report is for the key and one for the flush.
    ASSERT_EQ(host->reports().size(), 2u);
    const FakeDataProvider::Report report = host->reports()[0];
    EXPECT_EQ(report.result, SUCCESS);
    EXPECT_EQ(report.context.requestId, id);
    EXPECT_EQ(report.context.response.phase, "sync");
    // The web target stays in the response's targets but is not a relay, so 1 is the single
    // success relay.
    EXPECT_EQ(report.context.response.successRelays, std::vector<std::string>{"1"});
    EXPECT_EQ(keys(report.context.response.targets), (std::vector<std::string>{"0:1", "2:w9"}));
    ASSERT_TRUE(report.context.user);
    EXPECT_EQ(report.context.user->name, "holder");
    ASSERT_EQ(recorder.size(), 1u);
    EXPECT_EQ(recorder.entries()[0].id, id);
    EXPECT_EQ(host->countOf("requestTempKey"), 1u);
}

TEST_F(TempKeyFacadeTest, UnansweredKeyTimesOut) {
    const std::string id = facade.authenticateAsync(tempKeyRequest("TK-1"), recorder.callback());
    flush(0);  // the key's run has parked it
    // The clock moves after the request is parked. If it moved earlier, the wait could be counted
    // from the later time and not run out.
    AuthClock::advance(4000);
    ASSERT_TRUE(recorder.waitFor(1));
    const CallbackRecorder::Entry entry = recorder.entries()[0];
    EXPECT_EQ(entry.id, id);
    EXPECT_EQ(entry.response.result, FAILED);
    EXPECT_EQ(entry.response.failCode, TEMP_KEY_FAILED);
    EXPECT_EQ(entry.response.message, "Async request timeout");
    // The flush made the first report and the timeout the second, so a timeout is reported as well
    // as called back.
    ASSERT_EQ(host->reports().size(), 2u);

    // A late answer is ignored.
    ASSERT_TRUE(host->answerResult("requestTempKey", "TK-1", SUCCESS));
    flush(2);
    EXPECT_EQ(host->reports().size(), 3u);
    EXPECT_EQ(recorder.size(), 1u);
}

TEST_F(TempKeyFacadeTest, AnswerInsideTheRequestCall) {
    TempKeyAuthData data;
    data.targets = {{0, "2"}};
    // The host answers twice from inside requestTempKey, before the step has returned
    // ASYNC_PENDING. The early answer must not be lost, and the second must not finish the request
    // again.
    host->script("requestTempKey", "TK-1",
                 FakeDataProvider::tempKeyAnswer(Script::AnswerTwice, SUCCESS, data));
    facade.authenticateAsync(tempKeyRequest("TK-1"), recorder.callback());
    ASSERT_TRUE(recorder.waitFor(1));
    flush(1);
    EXPECT_EQ(host->countOf("requestTempKey"), 1u);
    EXPECT_EQ(recorder.size(), 1u);
    EXPECT_EQ(recorder.entries()[0].response.successRelays, std::vector<std::string>{"2"});
}

TEST_F(TempKeyFacadeTest, AnswerAfterResetIsIgnored) {
    facade.authenticateAsync(tempKeyRequest("TK-1"), recorder.callback());
    ASSERT_TRUE(host->waitForPending(1));
    facade.reset();
    // There is no wait here: reset itself must have ended the parked request with a callback by
    // the time it returns.
    ASSERT_EQ(recorder.size(), 1u);
    EXPECT_EQ(recorder.entries()[0].response.message, "Engine shutdown");
    // The fake host still holds the request and delivers the answer, but there is nothing left for
    // it to resume.
    EXPECT_TRUE(
        host->answerFromThread("requestTempKey", "TK-1", verdict(SUCCESS), answerContext({{0, "1"}})));
    EXPECT_EQ(recorder.size(), 1u);
    EXPECT_TRUE(host->reports().empty());
}

TEST_F(TempKeyFacadeTest, AnswersFromManyHostThreads) {
    constexpr int kKeys = 6;
    for (int i = 0; i < kKeys; ++i)
        ASSERT_FALSE(
            facade.authenticateAsync(tempKeyRequest("TK-" + std::to_string(i)), recorder.callback()).empty());
    ASSERT_TRUE(host->waitForPending(kKeys));
    std::vector<std::thread> answers;
    for (int i = 0; i < kKeys; ++i) {
        // The index is captured by value because the loop variable changes while the threads run.
        // The relays come out as 1, 2, 3, 4, 1, 2 for the six keys.
        answers.emplace_back([this, i] {
            host->answer("requestTempKey", "TK-" + std::to_string(i), verdict(SUCCESS),
                         answerContext({{0, std::to_string(i % 4 + 1)}}));
        });
    }
    // The threads must be joined before the vector goes away, since destroying a running
    // std::thread ends the program.
    for (std::thread& t : answers) t.join();
    ASSERT_TRUE(recorder.waitFor(kKeys));
    // The answers may arrive in a different order than the requests were made, so just the results
    // are compared.
    for (const CallbackRecorder::Entry& entry : recorder.entries()) EXPECT_EQ(entry.response.result, SUCCESS);
}

// A step that was never given the engine drops the answer; the timeout ends the wait.
TEST(TempKeyEngineTest, StepWithoutEngineWaitsForTheTimeout) {
    AuthClock::setFake(kWallMs, 5000000);
    auto host = std::make_shared<FakeDataProvider>();
    AuthEngine engine;
    // No configuration is set, so this test depends on the default timeout being shorter than the
    // 4000 the clock moves.
    ASSERT_EQ(engine.init(host), 0);
    AuthEngineTestPeer::addProcessor(engine, "TempKey", std::make_shared<TempKeyProcessor>());
    engine.setProcessorChain({"TempKey"});
    CallbackRecorder recorder;
    engine.authenticateAsync(tempKeyRequest("TK-1"), recorder.callback());
    // This request is queued after the first and fails at once; its report shows that the worker
    // is done with the first.
    engine.authenticateAsync(tempKeyRequest(""), nullptr);
    ASSERT_TRUE(host->waitForReports(1));  // the key's run has parked it
    ASSERT_TRUE(host->answerResult("requestTempKey", "TK-1", SUCCESS));
    AuthClock::advance(4000);
    AuthEngineTestPeer::wake(engine);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.entries()[0].response.failCode, TEMP_KEY_FAILED);
    EXPECT_EQ(recorder.entries()[0].response.message, "Async request timeout");
    // There is no fixture here, so the test resets the engine itself, and does so before real time
    // returns.
    engine.reset();
    AuthClock::useReal();
}

}  // namespace

/*
 * Covers the step that gathers the keypad tones of a call into a door code. The step keeps one
 * digit buffer per call inside itself, so tests reuse a step to let digits add up and make a new
 * one to start clean. A completed code goes to the host's whitelist, whose answer turns into the
 * user, relays and targets of the context, or into a refusal. Timestamps come from the request or
 * a fake clock, which makes each interval exact. The last tests add the queue and parallel
 * callers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthFacade.h"
#include "auth_engine/processors/DtmfProcessor.h"
#include "support/AuthLogCapture.h"
#include "support/CallbackRecorder.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::DtmfProcessor;

namespace {

// Turns targets into text, {0, "2"} into "0:2", so whole lists compare in one check and print
// readably.
std::vector<std::string> keys(const std::vector<AuthTarget>& targets) {
    return FakeDataProvider::targetKeys(targets);
}

// One-digit, multi-digit, second-list and caller-bound web-relay codes, plus
// rules that must be left out.
DtmfConfig rulesFixture() {
    DtmfConfig c;
    c.enabled = true;
    c.intervalMs = 1000;
    c.relayRules = {
        {"", "1", false, {0, "1"}},   {"23", "", false, {0, "2"}},  // default code; multi-digit by its length
        {"", "456", true, {1, "SA"}}, {"", "", false, {0, "4"}},    // no code
        {"", "7", false, {0, ""}},                                  // no target
    };
    // The same code in the second list adds relay 3 and names relay 2 again, so "23" must yield
    // relays 2 and 3 with the repeat removed.
    c.secondRelayRules = {{"", "23", false, {0, "3"}}, {"", "23", false, {0, "2"}}};
    // The name web-1 stands outside the target, whose own id is empty; a match has to produce
    // 2:web-1 from the two.
    c.webRelayRules = {
        {"", "9", "alice", false, "web-1", {2, ""}},
        {"88", "", "", false, "", {2, "web-2"}},
    };
    return c;
}

AuthContext dtmfContext(const std::string& digits, int64_t timestampMs, const std::string& sessionId,
                        const std::string& remoteUsername) {
    // The session id identifies the call, and the remote name stands in for it when the id is
    // empty. With both empty the step has nothing to file a buffer under.
    AuthContext context;
    context.request.openDoorType = DTMF;
    context.request.timestamp = timestampMs;
    context.request.dtmfData =
        std::make_shared<DtmfRequestData>(DtmfRequestData{digits, sessionId, remoteUsername});
    context.response.result = FAILED;
    return context;
}

DtmfWhitelistResult allowVisitor() {
    // registeredUser stays at its default, which makes the caller a visitor that the step itself
    // turns into a user.
    DtmfWhitelistResult r;
    r.allowed = true;
    r.perId = "visitor-7";
    r.userType = 3;
    return r;
}

// One arrival of digits and the state it must leave behind. When matchedCode is empty, targets is
// not looked at.
struct Event {
    std::string digits;
    int64_t timestampMs;
    std::string sessionId;
    std::string remoteUsername;
    AuthResult expected;
    std::string matchedCode;  // what the whitelist saw; empty when nothing matched
    std::vector<AuthTarget> targets;
    size_t sessionsAfter;
};

struct DtmfCase {
    const char* name;
    std::vector<Event> events;
};

void PrintTo(const DtmfCase& c, std::ostream* os) {
    *os << c.name;
}

class DtmfSequenceTest : public ::testing::TestWithParam<DtmfCase> {};

TEST_P(DtmfSequenceTest, CollectsDigitsPerCall) {
    FakeDataProvider host;
    host.setDtmfConfig(rulesFixture());
    host.setWhitelistResult(true, allowVisitor());
    // One step serves all events, because the buffer carried from one event to the next is what is
    // under test.
    DtmfProcessor step;
    // The host keeps the requests of all events, so this running count tells whether the current
    // one added exactly one or none.
    size_t seen = 0;
    for (size_t i = 0; i < GetParam().events.size(); ++i) {
        const Event& e = GetParam().events[i];
        SCOPED_TRACE("event " + std::to_string(i) + " digits " + e.digits);
        AuthContext context = dtmfContext(e.digits, e.timestampMs, e.sessionId, e.remoteUsername);
        EXPECT_EQ(step.process(context, host), e.expected);
        EXPECT_EQ(step.sessionCount(), e.sessionsAfter);
        const std::vector<DtmfWhitelistRequest> asked = host.whitelistRequests();
        if (e.matchedCode.empty()) {
            EXPECT_EQ(asked.size(), seen);
            EXPECT_FALSE(context.dtmfAuthData);
            continue;
        }
        ASSERT_EQ(asked.size(), ++seen);
        const DtmfWhitelistRequest& request = asked.back();
        EXPECT_EQ(request.matchedCode, e.matchedCode);
        EXPECT_EQ(request.sessionId, e.sessionId);
        EXPECT_EQ(request.remoteUsername, e.remoteUsername);
        EXPECT_EQ(keys(request.targets), keys(e.targets));
        ASSERT_TRUE(context.dtmfAuthData);
        EXPECT_EQ(context.dtmfAuthData->matchedCode, e.matchedCode);
        // digits holds the current event only: when 2 and 3 arrive apart, the code is 23 but
        // digits is 3.
        EXPECT_EQ(context.dtmfAuthData->digits, e.digits);
        EXPECT_EQ(keys(context.targets), keys(e.targets));
    }
}

const AuthTarget kRelay1{0, "1"}, kRelay2{0, "2"}, kRelay3{0, "3"}, kRelaySA{1, "SA"};

// The interval is 1000 ms with the end included: a digit at 2000 joins one from 1000, a digit at
// 2001 does not. When the joined digits fit no code, the new ones are tried alone: after 4, a 2
// gives 42, which leads nowhere, but 2 begins 23 and starts a new buffer, while 0 begins nothing
// and empties it. A digit that is a code by itself, like 1 after 2, also erases the buffer, so a
// later 3 completes nothing. Codes bound to alice are not candidates for bob.
INSTANTIATE_TEST_SUITE_P(
    Table, DtmfSequenceTest,
    ::testing::Values(DtmfCase{"OneDigitAtOnce", {{"1", 1000, "s1", "", CONTINUE, "1", {kRelay1}, 0}}},
                      DtmfCase{"TwoDigitsWithinInterval",
                               {{"2", 1000, "s1", "", NO_DECISION, "", {}, 1},
                                {"3", 2000, "s1", "", CONTINUE, "23", {kRelay2, kRelay3}, 0}}},
                      DtmfCase{"BufferExpires",
                               {{"2", 1000, "s1", "", NO_DECISION, "", {}, 1},
                                {"3", 2001, "s1", "", NO_DECISION, "", {}, 0},
                                {"2", 2002, "s1", "", NO_DECISION, "", {}, 1}}},
                      DtmfCase{"WholeCodeInOneEvent",
                               {{"456", 1000, "s1", "", CONTINUE, "456", {kRelaySA}, 0}}},
                      DtmfCase{"ThreeDigits",
                               {{"4", 1000, "s1", "", NO_DECISION, "", {}, 1},
                                {"5", 1100, "s1", "", NO_DECISION, "", {}, 1},
                                {"6", 1200, "s1", "", CONTINUE, "456", {kRelaySA}, 0}}},
                      DtmfCase{"RestartsOnFreshPrefix",
                               {{"4", 1000, "s1", "", NO_DECISION, "", {}, 1},
                                {"2", 1100, "s1", "", NO_DECISION, "", {}, 1},
                                {"3", 1200, "s1", "", CONTINUE, "23", {kRelay2, kRelay3}, 0}}},
                      DtmfCase{"MissDropsBuffer",
                               {{"4", 1000, "s1", "", NO_DECISION, "", {}, 1},
                                {"0", 1100, "s1", "", NO_DECISION, "", {}, 0},
                                {"5", 1200, "s1", "", NO_DECISION, "", {}, 0}}},
                      DtmfCase{"DigitsAloneEraseBuffer",
                               {{"2", 1000, "s1", "", NO_DECISION, "", {}, 1},
                                {"1", 1100, "s1", "", CONTINUE, "1", {kRelay1}, 0},
                                {"3", 1200, "s1", "", NO_DECISION, "", {}, 0}}},
                      DtmfCase{"CallsKeepSeparateBuffers",
                               {{"2", 1000, "A", "bob", NO_DECISION, "", {}, 1},
                                {"4", 1000, "B", "bob", NO_DECISION, "", {}, 2},
                                {"3", 1100, "A", "bob", CONTINUE, "23", {kRelay2, kRelay3}, 1},
                                {"5", 1100, "B", "bob", NO_DECISION, "", {}, 1},
                                {"6", 1200, "B", "bob", CONTINUE, "456", {kRelaySA}, 0}}},
                      DtmfCase{"UserNameKeysCallWithoutId",
                               {{"2", 1000, "", "carol", NO_DECISION, "", {}, 1},
                                {"3", 1100, "", "carol", CONTINUE, "23", {kRelay2, kRelay3}, 0}}},
                      DtmfCase{"NoIdentityCollectsNothing",
                               {{"2", 1000, "", "", NO_DECISION, "", {}, 0},
                                {"3", 1100, "", "", NO_DECISION, "", {}, 0},
                                {"1", 1200, "", "", CONTINUE, "1", {kRelay1}, 0}}},
                      DtmfCase{"CallerBoundWebRule",
                               {{"9", 1000, "s1", "alice", CONTINUE, "9", {{2, "web-1"}}, 0},
                                {"9", 1000, "s2", "bob", NO_DECISION, "", {}, 0}}},
                      DtmfCase{"SharedWebRule",
                               {{"8", 1000, "s1", "bob", NO_DECISION, "", {}, 1},
                                {"8", 1100, "s1", "bob", CONTINUE, "88", {{2, "web-2"}}, 0}}}),
    [](const ::testing::TestParamInfo<DtmfCase>& info) { return std::string(info.param.name); });

// Each test gets its own step and host, so buffers and recorded calls do not carry over. The clock
// is restored after each one, because a fake reading would stay in force for the rest of the
// process.
class DtmfProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.setDtmfConfig(rulesFixture());
        host.setWhitelistResult(true, allowVisitor());
    }
    void TearDown() override { AuthClock::useReal(); }

    AuthResult run(AuthContext& context) { return step.process(context, host); }

    FakeDataProvider host;
    DtmfProcessor step;
};

TEST_F(DtmfProcessorTest, OtherRequestsPassUntouched) {
    AuthContext context;
    // Valid digits with another open type: the type alone decides, and the step returns before it
    // even asks for the configuration.
    context.request.openDoorType = PIN;
    context.request.dtmfData = std::make_shared<DtmfRequestData>(DtmfRequestData{"1", "s1", ""});
    EXPECT_EQ(run(context), CONTINUE);
    EXPECT_TRUE(host.calls().empty());
    EXPECT_FALSE(context.dtmfAuthData);
}

TEST_F(DtmfProcessorTest, InvalidDataIsRefusedWithoutHostCall) {
    // No data object and an object without digits must give one and the same refusal. It comes
    // before the configuration is read, so a disabled feature would not change the answer.
    AuthContext missing = dtmfContext("1", 1000, "s1", "");
    missing.request.dtmfData.reset();
    AuthContext empty = dtmfContext("", 1000, "s1", "");
    for (AuthContext* context : {&missing, &empty}) {
        EXPECT_EQ(run(*context), FAILED);
        EXPECT_EQ(context->response.failCode, UNSPECIFIED);
        EXPECT_EQ(context->response.message, "Invalid DTMF data");
    }
    EXPECT_TRUE(host.calls().empty());
}

TEST_F(DtmfProcessorTest, NoCandidatesDecidesNothing) {
    DtmfConfig config;
    config.enabled = true;
    // A rule without a code is discarded, which leaves nothing to compare. The outcome is
    // NO_DECISION and not FAILED, so a stray tone does not count as a refused entry.
    config.relayRules = {{"", "", false, {0, "1"}}};
    host.setDtmfConfig(config);
    AuthContext context = dtmfContext("1", 1000, "s1", "");
    EXPECT_EQ(run(context), NO_DECISION);
    EXPECT_EQ(host.countOf("checkDtmfWhitelist"), 0u);
}

TEST_F(DtmfProcessorTest, IntervalBelowOneMeansThreeSeconds) {
    // The fallback is 3000 ms: from 1000 to 4000 is exactly that and still joins, from 5000 to
    // 8001 is one more and does not. A new step per value keeps the buffers apart.
    for (int interval : {0, -5}) {
        DtmfConfig config = rulesFixture();
        config.intervalMs = interval;
        host.setDtmfConfig(config);
        DtmfProcessor fresh;
        AuthContext first = dtmfContext("2", 1000, "s1", "");
        AuthContext live = dtmfContext("3", 4000, "s1", "");
        EXPECT_EQ(fresh.process(first, host), NO_DECISION);
        EXPECT_EQ(fresh.process(live, host), CONTINUE) << interval;
        AuthContext again = dtmfContext("2", 5000, "s1", "");
        AuthContext late = dtmfContext("3", 8001, "s1", "");
        EXPECT_EQ(fresh.process(again, host), NO_DECISION);
        EXPECT_EQ(fresh.process(late, host), NO_DECISION) << interval;
    }
}

TEST_F(DtmfProcessorTest, ZeroTimestampUsesMonotonicClock) {
    // A request time of 0 makes the step read the clock itself. The first pair is 1001 ms apart
    // and expires; the second, 1000 ms apart, still joins.
    AuthClock::setFake(1700000000000, 50000);
    AuthContext first = dtmfContext("2", 0, "s1", "");
    EXPECT_EQ(run(first), NO_DECISION);
    AuthClock::advance(1001);
    AuthContext late = dtmfContext("3", 0, "s1", "");
    EXPECT_EQ(run(late), NO_DECISION);
    AuthContext again = dtmfContext("2", 0, "s1", "");
    EXPECT_EQ(run(again), NO_DECISION);
    AuthClock::advance(1000);
    AuthContext live = dtmfContext("3", 0, "s1", "");
    EXPECT_EQ(run(live), CONTINUE);
}

TEST_F(DtmfProcessorTest, AllowedVisitorBecomesTheUser) {
    DtmfWhitelistResult allowed = allowVisitor();
    allowed.userText6 = "guest";
    host.setWhitelistResult(true, allowed);
    AuthContext context = dtmfContext("23", 1000, "call-1", "alice");
    context.request.credential = "dialled";
    context.request.requestText2 = "t2";
    context.request.requestText3 = "t3";
    context.request.requestText4 = "t4";
    context.relays = {"3"};
    ASSERT_EQ(run(context), CONTINUE);

    const DtmfWhitelistRequest asked = host.whitelistRequests().at(0);
    EXPECT_EQ(asked.requestText4, "t4");
    EXPECT_EQ(asked.requestText2, "t2");
    // The credential is overwritten with the visitor's perId, so later steps see the person and
    // not what was dialled.
    EXPECT_EQ(context.request.credential, "visitor-7");
    ASSERT_TRUE(context.user);
    // One object in both places, so a later change to the user shows up in the response as well.
    EXPECT_EQ(context.user, context.response.user);
    EXPECT_EQ(context.user->name, "alice");
    EXPECT_EQ(context.user->perId, "visitor-7");
    EXPECT_EQ(context.user->userType, 3);
    EXPECT_EQ(context.user->holidayKey, "t4");  // whitelist left it empty
    EXPECT_EQ(context.user->userText6, "guest");
    EXPECT_EQ(context.user->validTimeStart, 0);
    EXPECT_EQ(context.user->validTimeEnd, 0);
    // The user built here must not be searched for again; the flags tell later steps to leave it
    // alone.
    EXPECT_TRUE(context.skipUserLookup);
    EXPECT_TRUE(context.request.virtualDoorSkipRelaySchedule);
    EXPECT_TRUE(context.skipUnlockType);
    // Relay 3 was there before and keeps its place; of the matched 2 and 3 only the missing 2 is
    // appended.
    EXPECT_EQ(context.relays, (std::vector<std::string>{"3", "2"}));
    ASSERT_TRUE(context.dtmfAuthData);
    EXPECT_EQ(context.dtmfAuthData->resolvedPerId, "visitor-7");
    EXPECT_EQ(context.dtmfAuthData->sessionId, "call-1");
    EXPECT_EQ(context.dtmfAuthData->remoteUsername, "alice");
}

TEST_F(DtmfProcessorTest, RegisteredUserIsLeftToTheLookup) {
    DtmfWhitelistResult allowed = allowVisitor();
    allowed.registeredUser = true;
    allowed.holidayKey = "hk";
    host.setWhitelistResult(true, allowed);
    AuthContext context = dtmfContext("1", 1000, "s1", "");
    context.request.requestText3 = "t3";
    ASSERT_EQ(run(context), CONTINUE);
    // The step leaves the user empty and puts the perId into the credential for the lookup later
    // in the chain. Skipping the unlock type applies to visitors and registered users alike.
    EXPECT_FALSE(context.user);
    EXPECT_FALSE(context.skipUserLookup);
    EXPECT_FALSE(context.request.virtualDoorSkipRelaySchedule);
    EXPECT_TRUE(context.skipUnlockType);
    EXPECT_EQ(context.request.credential, "visitor-7");
    EXPECT_EQ(context.relays, std::vector<std::string>{"1"});
}

TEST_F(DtmfProcessorTest, WebOnlyMatchLeavesRelaysAlone) {
    // A web target has type 2 and is no relay, so it is added to the targets only.
    AuthContext context = dtmfContext("9", 1000, "s1", "alice");
    context.relays = {"1"};
    ASSERT_EQ(run(context), CONTINUE);
    EXPECT_EQ(context.relays, std::vector<std::string>{"1"});
    EXPECT_EQ(keys(context.targets), std::vector<std::string>{"2:web-1"});
}

// whitelistRan separates a check that could not run from one that said no, and configAvailable
// does the same for the configuration. namesTargets tells whether the refused doors can be listed
// at all.
struct RefusalCase {
    const char* name;
    bool configAvailable;
    bool enabled;
    bool whitelistRan;
    int32_t whitelistCode;
    std::string whitelistMessage;
    AuthFailCode code;
    std::string message;
    bool namesTargets;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class DtmfRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DtmfRefusalTest, RecordsRefusedTargets) {
    const RefusalCase& c = GetParam();
    FakeDataProvider host;
    DtmfConfig config = rulesFixture();
    config.enabled = c.enabled;
    host.setDtmfConfig(config, c.configAvailable);
    DtmfWhitelistResult denied;
    denied.failCode = c.whitelistCode;
    denied.message = c.whitelistMessage;
    host.setWhitelistResult(c.whitelistRan, denied);
    auto reporter = std::make_shared<UserData>();
    reporter->perId = "reporter-1";
    host.setDtmfReportingUser(reporter);

    DtmfProcessor step;
    AuthContext context = dtmfContext("23", 1000, "s1", "alice");
    // Relay 2 was already refused by an earlier step. That entry and its reason must survive,
    // while relay 3 is new and is charged to this step.
    context.response.failedRelays = {"2"};
    context.relayFailReasons["2"] = "TimeCheck";
    EXPECT_EQ(step.process(context, host), FAILED);
    EXPECT_EQ(context.response.result, FAILED);
    EXPECT_EQ(context.response.failCode, c.code);
    EXPECT_EQ(context.response.message, c.message);

    const bool disabled = c.code == DTMF_DISABLED;
    // Only a disabled feature leads to the extra lookup by remote name, which gives the refusal a
    // person; the other refusals must not make that call.
    EXPECT_EQ(host.callsOf("findDtmfReportingUser"),
              disabled ? std::vector<std::string>{"alice"} : std::vector<std::string>{});
    if (disabled) {
        ASSERT_TRUE(context.user);
        EXPECT_EQ(context.user->perId, "reporter-1");
        EXPECT_EQ(context.user, context.response.user);
    }
    // Without a configuration there are no rules, so the digits 23 cannot be traced to relays.
    // Where the rules could be read, even a disabled feature names both.
    if (c.namesTargets) {
        EXPECT_EQ(keys(context.response.failedTargets), (std::vector<std::string>{"0:2", "0:3"}));
        EXPECT_EQ(context.response.failedRelays, (std::vector<std::string>{"2", "3"}));
        EXPECT_EQ(context.failedRelays, (std::vector<std::string>{"2", "3"}));
        EXPECT_EQ(context.relayFailReasons["2"], "TimeCheck");
        EXPECT_EQ(context.relayFailReasons["3"], "Dtmf");
    } else {
        EXPECT_TRUE(context.response.failedTargets.empty());
        EXPECT_EQ(context.response.failedRelays, std::vector<std::string>{"2"});
        EXPECT_TRUE(context.failedRelays.empty());
    }
}

// Code and message follow the whitelist where it gives them. A code of 0 ends as UNSPECIFIED and
// an empty text is replaced by a fixed one, which differs between a check that did not run and a
// denial.
INSTANTIATE_TEST_SUITE_P(
    Table, DtmfRefusalTest,
    ::testing::Values(RefusalCase{"NoConfiguration", false, true, true, 0, "", DTMF_DISABLED, "DTMF disabled",
                                  false},
                      RefusalCase{"Disabled", true, false, true, 0, "", DTMF_DISABLED, "DTMF disabled", true},
                      RefusalCase{"WhitelistNotRun", true, true, false, 0, "", UNSPECIFIED,
                                  "DTMF whitelist check failed", true},
                      RefusalCase{"WhitelistDenied", true, true, true, 9, "Caller blocked",
                                  static_cast<AuthFailCode>(9), "Caller blocked", true},
                      RefusalCase{"WhitelistDeniedNoText", true, true, true, 0, "", UNSPECIFIED,
                                  "DTMF whitelist denied", true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(DtmfProcessorTest, CleanupExpiresOtherCalls) {
    AuthContext first = dtmfContext("2", 1000, "A", "");
    EXPECT_EQ(run(first), NO_DECISION);
    // Cleanup is not limited to the calling session: at 2001 the digit of call A is 1001 ms old
    // and goes, while B has just begun.
    AuthContext other = dtmfContext("4", 2001, "B", "");
    EXPECT_EQ(run(other), NO_DECISION);
    EXPECT_EQ(step.sessionCount(), 1u);  // A expired, B pending
}

TEST_F(DtmfProcessorTest, FloodDropsSmallestKeysWhateverTheirAge) {
    char key[16];
    for (int i = 0; i < 130; ++i) {
        // Padding to three digits makes text order equal number order, so k000 is the smallest key
        // and k129 the largest.
        std::snprintf(key, sizeof key, "k%03d", i);
        AuthContext context = dtmfContext("2", 1000 + i, key, "");
        ASSERT_EQ(run(context), NO_DECISION);
        // A process call may leave one above the limit, because its own new buffer comes on top;
        // the explicit cleanup below brings the count back to the limit.
        ASSERT_LE(step.sessionCount(), DtmfProcessor::kMaxSessions + 1);
    }
    // At 1130 the oldest digit is 130 ms old, well inside the interval of 1000, so only the limit
    // removes anything.
    step.cleanupSessions(1130, 1000);
    EXPECT_EQ(step.sessionCount(), DtmfProcessor::kMaxSessions);
    // Without its earlier 2, the 3 completes nothing, which shows that the buffer of k000 is gone.
    // The same digit completes 23 for k129.
    AuthContext oldest = dtmfContext("3", 1131, "k000", "");
    EXPECT_EQ(run(oldest), NO_DECISION);
    AuthContext newest = dtmfContext("3", 1132, "k129", "");
    EXPECT_EQ(run(newest), CONTINUE);
}

TEST_F(DtmfProcessorTest, LogNeverShowsTheCode) {
    DtmfConfig config = rulesFixture();
    config.relayRules.push_back({"", "98765", false, {0, "2"}});
    host.setDtmfConfig(config);
    AuthLogCapture log;
    // The code is sent in two parts because the digits of a single event could leak into a line as
    // well as the joined code.
    for (const char* digits : {"98", "765"}) {
        AuthContext context = dtmfContext(digits, 1000, "s1", "");
        run(context);
    }
    EXPECT_TRUE(log.anyContains("] matched code=****, result=CONTINUE"));
    EXPECT_FALSE(log.anyContains("98765"));
    EXPECT_FALSE(log.anyContains("765"));
}

// Through the queue: the digit that decides nothing yet gives neither report
// nor callback; the one that completes the code is reported once.
TEST(DtmfFacadeTest, QueuedNoDecisionIsSilent) {
    auto host = std::make_shared<FakeDataProvider>();
    host->setDtmfConfig(rulesFixture());
    host->setWhitelistResult(true, allowVisitor());
    // The facade is a single shared instance, so the reset below also ends its use of this host
    // before other tests run.
    AuthFacade& facade = AuthFacade::getInstance();
    ASSERT_EQ(facade.init(host), 0);
    CallbackRecorder recorder;
    auto request = [](const std::string& digits, int64_t ms) {
        AuthRequest r;
        r.openDoorType = DTMF;
        r.timestamp = ms;
        r.dtmfData = std::make_shared<DtmfRequestData>(DtmfRequestData{digits, "call-1", "alice"});
        return r;
    };
    // Both requests carry the same call id and lie 100 ms apart, so the worker, taking them in
    // order, joins them to 23.
    const std::string first = facade.authenticateAsync(request("2", 1000), recorder.callback());
    const std::string second = facade.authenticateAsync(request("3", 1100), recorder.callback());
    ASSERT_FALSE(first.empty());
    // The one report and one callback awaited here belong to the second request. The counts taken
    // after the reset then prove that the first stayed silent.
    ASSERT_TRUE(host->waitForReports(1));
    ASSERT_TRUE(recorder.waitFor(1));
    facade.reset();  // joins the worker: nothing else can arrive

    ASSERT_EQ(host->reports().size(), 1u);
    ASSERT_EQ(recorder.size(), 1u);
    const CallbackRecorder::Entry entry = recorder.entries().at(0);
    EXPECT_EQ(entry.id, second);
    EXPECT_EQ(entry.response.result, SUCCESS);
    EXPECT_EQ(entry.response.successRelays, (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(host->reports().at(0).result, SUCCESS);
    ASSERT_TRUE(entry.response.user);
    EXPECT_EQ(entry.response.user->perId, "visitor-7");
}

// Synchronous requests arrive on host threads while others run; each call's
// buffer stays its own and the shared one stays consistent.
TEST(DtmfConcurrencyTest, ConcurrentSynchronousRequests) {
    auto host = std::make_shared<FakeDataProvider>();
    host->setDtmfConfig(rulesFixture());
    host->setWhitelistResult(true, allowVisitor());
    AuthEngine engine;
    ASSERT_EQ(engine.init(host), 0);
    // With this step alone in the chain, a match ends in SUCCESS and no later step can refuse it.
    engine.setProcessorChain({"Dtmf"});

    auto request = [](const std::string& digits, const std::string& call) {
        AuthRequest r;
        r.openDoorType = DTMF;
        r.timestamp = 1000;  // one instant: no buffer expires however slow the run
        r.dtmfData = std::make_shared<DtmfRequestData>(DtmfRequestData{digits, call, ""});
        return r;
    };
    std::atomic<int> ownMatches{0};
    std::atomic<int> badResults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Only this thread uses the call id, so its 2 waits and its 3 completes 23 each time,
            // whatever the other threads do.
            const std::string own = "own-" + std::to_string(t);
            for (int i = 0; i < 50; ++i) {
                if (engine.authenticate(request("2", own), {}, "").result != NO_DECISION) ++badResults;
                if (engine.authenticate(request("3", own), {}, "").result == SUCCESS) ++ownMatches;
                // The threads mix their digits here, so a match depends on timing; both outcomes
                // are accepted, a refusal is not.
                const AuthResult shared =
                    engine.authenticate(request(i % 2 ? "3" : "2", "shared"), {}, "").result;
                if (shared != NO_DECISION && shared != SUCCESS) ++badResults;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Four threads with 50 rounds each, and one match a round.
    EXPECT_EQ(ownMatches.load(), 200);
    EXPECT_EQ(badResults.load(), 0);
    engine.reset();
}

}  // namespace

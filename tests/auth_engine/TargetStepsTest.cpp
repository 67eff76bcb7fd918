/*
 * Runs the remote control, HTTP and input steps directly, without an engine, and checks what they
 * leave in the AuthContext. A table row holds the request, the provider's setup and the expected
 * outcome. One parameterized test builds the context from the row, sends it through the three
 * steps until one returns something other than CONTINUE, and compares the result, response,
 * relays, targets, skip flags and user. Separate tests cover the fallback remote user, the copy
 * kept of the HTTP data and the exact comparison of secrets.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_engine/processors/HttpProcessor.h"
#include "auth_engine/processors/InputProcessor.h"
#include "auth_engine/processors/RemoteControlProcessor.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using namespace auth_engine::processors;
using Relays = std::vector<std::string>;
using Targets = std::vector<AuthTarget>;

namespace {
// Skip flags as a mask, so one column shows all six.
enum : int { L = 1, V = 2, U = 4, R = 8, T = 16, H = 32, ALL = 63 };

// Adds up one bit per flag: a remote request with the exemption sets L, U, V and H, which is 1 + 4
// + 2 + 32 = 39. A new skip flag needs its own bit here and in ALL, or the table will not notice
// it.
int skipMask(const AuthContext& c) {
    return (c.skipUserLookup ? L : 0) | (c.skipVirtualDoor ? V : 0) | (c.skipUnlockType ? U : 0) |
           (c.skipReserved ? R : 0) | (c.skipTimeCheck ? T : 0) | (c.skipHolidayCheck ? H : 0);
}

// NO_CONFIG leaves the provider without a configuration, while DISABLED sets one that is switched
// off. The rows expect the same refusal, code 30, for both.
enum Config { NO_CONFIG, DISABLED, ENABLED };

// Rows fill this struct by position, so a field that is added or moved here must be added or moved
// in the rows and in their column legend too.
struct TargetCase {
    const char* name;
    // Kept as a plain number and cast in the test, so that rows can name types 13, 16, 17 and 20
    // directly.
    int type;
    std::string credential;
    bool exempt;   // request.virtualDoorExempt
    bool payload;  // httpData / inputData present
    // These win over the request's own targets when present: HttpCredentialsAccepted offers relay
    // 2 in the request but opens 1 and SB from the payload. With an empty payload list the
    // request's targets are used.
    Targets payloadTargets;
    Targets requestTargets;
    int source;
    int authMode;
    std::string username;
    std::string password;
    bool authenticated;
    Config config;  // ENABLED: user "admin", password "s3cret"
    bool knownRemoteUser;
    // expected
    AuthResult result;
    int failCode;
    std::string message;
    // The steps append to the relays already there and skip duplicates. InputOpens asks for 2, 1,
    // 2 and ends with 7, 2, 1.
    Relays relays;  // the context starts with {"7"}
    // The number of targets in the context afterwards. A refused payload is not copied over:
    // HttpWrongPassword carries four payload targets but expects 0, the size of its empty request
    // list.
    size_t targets;
    int skips;
    std::string userName;  // "" = no user
    // Tells the order of the HTTP checks. Rows with a bad target expect false even though a
    // configuration is set, because the targets are checked before the configuration is fetched.
    bool configFetched;
};

// Four targets that HTTP accepts but that give just two relays, 1 and SB: the web target adds no
// relay and the second 1 is a duplicate.
const Targets kOpen = {{0, "1"}, {1, "SB"}, {2, "web-1"}, {0, "1"}};
// The remote step does not refuse odd entries. The empty id, the type 7 and the web target add no
// relay, yet all six entries stay in the targets.
const Targets kMixed = {{0, "1"}, {1, "SA"}, {2, "web"}, {0, ""}, {7, "9"}, {0, "1"}};

// clang-format off
const TargetCase kCases[] = {
    // name, type, credential, exempt, payload, payload targets, request targets,
    //   source, authMode, username, password, authenticated, config, known remote user,
    //   result, failCode, message, relays, targets, skips, user, config fetched
    {"PinPassesAllThree", PIN, "1", false, true, kOpen, kOpen, 0, 0, "", "", false, NO_CONFIG, true,
     CONTINUE, 0, "", {"7"}, 4, 0, "", false},

    {"RemoteEmptyId", 16, "", false, false, {}, kOpen, 0, 0, "", "", false, NO_CONFIG, true,
     FAILED, 1, "Remote control user id is empty", {"7"}, 4, 0, "", false},
    {"RemoteUnknownWithoutTargets", 16, "R1", false, false, {}, {}, 0, 0, "", "", false, NO_CONFIG, false,
     FAILED, 32, "Remote control target invalid", {"7"}, 0, 0, "", false},
    {"RemoteUnknownWithTargetsUsesFallback", 16, "R1", false, false, {}, kMixed, 0, 0, "", "", false, NO_CONFIG, false,
     CONTINUE, 0, "", {"7", "1", "SA"}, 6, L | U, "R1", false},
    {"RemoteKnownWithoutTargets", 16, "R1", false, false, {}, {}, 0, 0, "", "", false, NO_CONFIG, true,
     CONTINUE, 0, "", {"7"}, 0, L | U, "Remote Rita", false},
    {"RemoteExemptSkipsDoorAndHoliday", 16, "R1", true, false, {}, {{0, "2"}}, 0, 0, "", "", false, NO_CONFIG, true,
     CONTINUE, 0, "", {"7", "2"}, 1, L | U | V | H, "Remote Rita", false},

    {"HttpWithoutData", 13, "", false, false, {}, kOpen, 0, 0, "", "", false, ENABLED, false,
     FAILED, 0, "Invalid HTTP data", {"7"}, 4, 0, "", false},
    {"HttpWithoutTargets", 13, "", false, true, {}, {}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     FAILED, 32, "Invalid HTTP target", {"7"}, 0, 0, "", false},
    {"HttpSecurityRelaySC", 13, "", false, true, {{0, "1"}, {1, "SC"}}, {}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     FAILED, 32, "Invalid HTTP target", {"7"}, 0, 0, "", false},
    {"HttpLocalRelayThree", 13, "", false, true, {{0, "3"}}, {}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     FAILED, 32, "Invalid HTTP target", {"7"}, 0, 0, "", false},
    {"HttpEmptyWebRelay", 13, "", false, true, {{2, ""}}, {}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     FAILED, 32, "Invalid HTTP target", {"7"}, 0, 0, "", false},
    {"HttpTargetTypeThree", 13, "", false, true, {{3, "1"}}, {}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     FAILED, 32, "Invalid HTTP target", {"7"}, 0, 0, "", false},
    {"HttpNoConfiguration", 13, "", false, true, kOpen, {}, 0, 0, "admin", "s3cret", false, NO_CONFIG, false,
     FAILED, 30, "HTTP open disabled", {"7"}, 0, 0, "", true},
    {"HttpDisabled", 13, "", false, true, kOpen, {}, 0, 0, "admin", "s3cret", false, DISABLED, false,
     FAILED, 30, "HTTP open disabled", {"7"}, 0, 0, "", true},
    {"HttpWrongPassword", 13, "", false, true, kOpen, {}, 0, 0, "admin", "s3cre", false, ENABLED, false,
     FAILED, 31, "HTTP authentication failed", {"7"}, 0, 0, "", true},
    {"HttpUserNamePrefix", 13, "", false, true, kOpen, {}, 0, 0, "admi", "s3cret", false, ENABLED, false,
     FAILED, 31, "HTTP authentication failed", {"7"}, 0, 0, "", true},
    {"HttpCredentialsAccepted", 13, "", false, true, kOpen, {{0, "2"}}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     CONTINUE, 0, "", {"7", "1", "SB"}, 4, ALL, "", true},
    {"HttpTypeTwentyLikeThirteen", 20, "", false, true, kOpen, {}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     CONTINUE, 0, "", {"7", "1", "SB"}, 4, ALL, "", true},
    {"HttpRequestTargetsWhenPayloadHasNone", 13, "", false, true, {}, {{2, "w"}}, 0, 0, "admin", "s3cret", false, ENABLED, false,
     CONTINUE, 0, "", {"7"}, 1, ALL, "", true},
    {"HttpHostAuthenticated", 13, "", false, true, kOpen, {}, 0, 1, "", "", true, ENABLED, false,
     CONTINUE, 0, "", {"7", "1", "SB"}, 4, ALL, "", true},
    {"HttpHostNotAuthenticated", 13, "", false, true, kOpen, {}, 0, 1, "admin", "s3cret", false, ENABLED, false,
     FAILED, 31, "HTTP authentication failed", {"7"}, 0, 0, "", true},
    {"HttpAuthModeTwo", 13, "", false, true, kOpen, {}, 0, 2, "admin", "s3cret", true, ENABLED, false,
     FAILED, 31, "HTTP authentication failed", {"7"}, 0, 0, "", true},
    {"HttpOtherSourceSkipsConfiguration", 13, "", false, true, kOpen, {}, 1, 2, "", "", false, DISABLED, false,
     CONTINUE, 0, "", {"7", "1", "SB"}, 4, ALL, "", false},

    {"InputWithoutData", 17, "", false, false, {}, {{0, "1"}}, 0, 0, "", "", false, NO_CONFIG, false,
     FAILED, 0, "Invalid Input data", {"7"}, 1, 0, "", false},
    {"InputWithoutTargets", 17, "", false, true, {}, {}, 0, 0, "", "", false, NO_CONFIG, false,
     FAILED, 32, "Invalid Input target", {"7"}, 0, 0, "", false},
    {"InputSecurityRelay", 17, "", false, true, {{0, "1"}, {1, "SA"}}, {}, 0, 0, "", "", false, NO_CONFIG, false,
     FAILED, 32, "Invalid Input target", {"7"}, 0, 0, "", false},
    {"InputRelayThree", 17, "", false, true, {{0, "3"}}, {}, 0, 0, "", "", false, NO_CONFIG, false,
     FAILED, 32, "Invalid Input target", {"7"}, 0, 0, "", false},
    {"InputOpens", 17, "", false, true, {{0, "2"}, {0, "1"}, {0, "2"}}, {{2, "w"}}, 0, 0, "", "", false, NO_CONFIG, false,
     CONTINUE, 0, "", {"7", "2", "1"}, 3, ALL, "", false},
    {"InputRequestTargets", 17, "", false, true, {}, {{0, "1"}}, 0, 0, "", "", false, NO_CONFIG, false,
     CONTINUE, 0, "", {"7", "1"}, 1, ALL, "", false},
};
// clang-format on

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class TargetStepsTable : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetStepsTable, Decides) {
    const TargetCase& c = GetParam();
    FakeDataProvider provider;
    // Without this call the provider keeps its initial state, which is what the NO_CONFIG rows
    // test.
    if (c.config != NO_CONFIG)
        provider.setHttpOpenConfig(HttpOpenConfig{c.config == ENABLED, "admin", "s3cret"});
    UserData rita;
    rita.name = "Remote Rita";
    rita.perId = "P-R";
    rita.lockDownBypass = 1;
    // Registered under R1, the id used by the remote rows. Where it is missing, a remote request
    // needs targets of its own to go on with the fallback user.
    if (c.knownRemoteUser) provider.addRemoteControlUser("R1", rita);

    AuthContext context;
    context.request.openDoorType = static_cast<OpenDoorType>(c.type);
    context.request.credential = c.credential;
    context.request.requestText1 = "command text";
    context.request.virtualDoorExempt = c.exempt;
    context.request.targets = c.requestTargets;
    // A PIN request gets both the HTTP and the input payload, which proves that the steps go by
    // the door type and not by the presence of data.
    if (c.payload && (c.type == 13 || c.type == 20 || c.type == PIN)) {
        auto http = std::make_shared<HttpRequestData>();
        http->source = c.source;
        http->authMode = c.authMode;
        http->username = c.username;
        http->password = c.password;
        http->authenticated = c.authenticated;
        http->targets = c.payloadTargets;
        context.request.httpData = http;
    }
    if (c.payload && (c.type == 17 || c.type == PIN)) {
        context.request.inputData = std::make_shared<InputRequestData>();
        context.request.inputData->targets = c.payloadTargets;
    }
    context.targets = c.requestTargets;  // as the engine copies them
    // A relay that is already there shows that the steps add to the list instead of replacing it,
    // and that a refusal leaves it alone.
    context.relays = {"7"};

    // In chain order; each passes what is not its own.
    RemoteControlProcessor remote;
    HttpProcessor http;
    InputProcessor input;
    AuthResult result = CONTINUE;
    for (IAuthProcessor* step : {static_cast<IAuthProcessor*>(&remote), static_cast<IAuthProcessor*>(&http),
                                 static_cast<IAuthProcessor*>(&input)}) {
        // A refusal ends the run, so a later step cannot overwrite the fail code or message being
        // checked.
        if (result == CONTINUE) result = step->process(context, provider);
    }

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(context.response.failCode, c.failCode);
    EXPECT_EQ(context.response.message, c.message);
    // The response's own result is compared for refusals alone. On CONTINUE the verdict is not
    // settled yet, so nothing is expected of it.
    if (c.result == FAILED) {
        EXPECT_EQ(context.response.result, FAILED);
    }
    EXPECT_EQ(context.relays, c.relays);
    EXPECT_EQ(context.targets.size(), c.targets);
    EXPECT_EQ(skipMask(context), c.skips);
    EXPECT_EQ(context.user ? context.user->name : "", c.userName);
    // Both must hold the same object, or both be null, so that later steps and the final response
    // agree on the user.
    EXPECT_EQ(context.response.user, context.user);
    // The exact count also catches a step that fetches the configuration twice.
    EXPECT_EQ(provider.countOf("getHttpOpenConfig"), c.configFetched ? 1u : 0u);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(TargetSteps, TargetStepsTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TargetCase>& info) { return info.param.name; });
}  // namespace

TEST(RemoteControlProcessor, FallbackUserAndStoredCommand) {
    FakeDataProvider provider;
    AuthContext context;
    context.request.openDoorType = REMOTE_CONTROL;
    context.request.credential = "cloud-7";
    context.request.requestText1 = "open gate";
    context.request.targets = {{0, "1"}};
    ASSERT_EQ(RemoteControlProcessor().process(context, provider), CONTINUE);
    // The provider is asked for the id first; the fallback user is built after it finds nobody.
    EXPECT_EQ(provider.callsOf("findRemoteControlUser"), Relays{"cloud-7"});
    const UserData& user = *context.user;
    // The fallback user takes the id as its name and has no person id. It also gets no holiday
    // exemption and no lockdown bypass, so the later filters treat it as an ordinary user.
    EXPECT_EQ(user.name, "cloud-7");
    EXPECT_EQ(user.perId, "");
    EXPECT_EQ(user.userType, 1);
    EXPECT_EQ(user.validTimeStart, 0);
    EXPECT_FALSE(user.holidayExempt);
    EXPECT_EQ(user.lockDownBypass, 0);
    // The command is kept in the context together with its text and targets, so it can still be
    // read after the step is done.
    ASSERT_TRUE(context.remoteControlData);
    EXPECT_EQ(context.remoteControlData->remoteUserId, "cloud-7");
    EXPECT_EQ(context.remoteControlData->requestText1, "open gate");
    EXPECT_EQ(context.remoteControlData->targets.size(), 1u);
}

TEST(HttpProcessor, StoresACopyOfTheRequestData) {
    FakeDataProvider provider;
    AuthContext context;
    context.request.openDoorType = HTTP;
    context.request.httpData = std::make_shared<HttpRequestData>();
    // Another source than 0 needs neither configuration nor credentials, which keeps this test to
    // the copying.
    context.request.httpData->source = 2;
    context.request.httpData->text3 = "carried";
    context.request.httpData->targets = {{1, "SA"}};
    ASSERT_EQ(HttpProcessor().process(context, provider), CONTINUE);
    ASSERT_TRUE(context.httpData);
    // Different pointers with the same content: a change to the stored data does not reach the
    // caller's request.
    EXPECT_NE(context.httpData, context.request.httpData);
    EXPECT_EQ(context.httpData->text3, "carried");
    // The HTTP step succeeds without a user, so the steps after it must cope with a null one.
    EXPECT_TRUE(context.user == nullptr);
}

TEST(HttpProcessor, SecretComparisonIsExact) {
    // The explicit length keeps the zero byte and what follows it. A comparison that stops at the
    // zero would take this for equal to "a", which a case below rules out.
    const std::string nul("a\0b", 3);
    const struct {
        std::string given;
        std::string expected;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"s3cret", "s3cret", true},
        {"s3cret", "s3creT", false},
        {"s3cre", "s3cret", false},
        {"s3cret", "s3cre", false},
        {nul, nul, true},
        {nul, "a", false},
        {"\xff", "\xff", true},
        {"", "x", false},
    };
    // The given value is printed on failure to tell which case broke. The cases include a prefix
    // on either side, so a comparison over the shorter length would not pass.
    for (const auto& c : cases)
        EXPECT_EQ(HttpProcessor::secretEquals(c.given, c.expected), c.equal) << c.given;
}

/*
 * Checks how UserLookupProcessor turns a credential into a user, and which host calls it makes on
 * the way. A table drives one context per row through process(): PIN checks come first, then the
 * user lookup, then a visitor permission for DTMF or a possible deferral to double authentication.
 * The fake host journals its calls, so each row fixes their order and number as well as the
 * outcome. Separate tests cover skipping, key data for plates, the details of the visitor request
 * and credentials with an embedded NUL.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "auth_engine/processors/UserLookupProcessor.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::UserLookupProcessor;

namespace {

// Which user the context must end with: none, the one registered with the host, or the one
// returned with the visitor permission.
enum class Expect { NoUser, Found, Visitor };

// Open types are plain ints here and are cast when the request is filled.
struct LookupCase {
    const char* name;
    int openDoorType;
    int origin;
    const char*
        host;  // host answers that are true: "public", "latch", "user", "visitor"; "dtmf": a DTMF match
    int doubleAuthMode;  // -1: double authentication disabled
    // expectations
    int openDoorTypeAfter;
    std::vector<std::string> relays;
    bool skipUnlockType;
    Expect user;
    AuthResult result;
    std::vector<std::string> journal;  // slot order, getAuthConfig included
};

void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << c.name;
}

// A plain substring search, so no answer word may be contained in another.
bool has(const char* answers, const char* word) {
    return std::string(answers).find(word) != std::string::npos;
}

class UserLookupTableTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(UserLookupTableTest, FirstCheckThatApplies) {
    const LookupCase& c = GetParam();
    FakeDataProvider host;
    // Makes configuration fetches appear in the journal, which is how rows show whether double
    // authentication was looked at.
    host.journalConfigFetches = true;
    host.setPublicPin(has(c.host, "public"), {"1", "2"});
    host.setLatchPin(has(c.host, "latch"), {"SA"});
    auto known = std::make_shared<UserData>();
    known->perId = "p-1";
    // Registered under the row's own open type. In the QR code and card rows the PIN answers are
    // true as well, so finding the user proves that those checks were passed over.
    if (has(c.host, "user")) host.addUser("cred", static_cast<OpenDoorType>(c.openDoorType), known);
    UserData visitor;
    visitor.name = "guest";
    host.setDtmfVisitorPermission(has(c.host, "visitor"), visitor);
    AuthConfig config;
    config.doubleAuthEnabled = c.doubleAuthMode >= 0;
    // The disabled rows still get mode 4, which defers in other rows, so only the enabled flag can
    // be what stops it.
    config.doubleAuthMode = c.doubleAuthMode < 0 ? 4 : c.doubleAuthMode;
    host.setConfig(config);

    AuthContext context;
    context.request.credential = "cred";
    context.request.openDoorType = static_cast<OpenDoorType>(c.openDoorType);
    context.request.origin = c.origin;
    context.response.result = FAILED;
    // A marker: a matching PIN replaces it with the relays of that PIN, and every other row must
    // leave it untouched.
    context.relays = {"9"};
    // Without this data no visitor permission is asked for, even when the host would grant one, as
    // the row DtmfWithoutMatch shows.
    if (has(c.host, "dtmf")) {
        context.dtmfAuthData = std::make_shared<DtmfAuthData>();
        context.dtmfAuthData->resolvedPerId = "cred";
        context.dtmfAuthData->remoteUsername = "alice";
    }

    UserLookupProcessor step;
    EXPECT_EQ(step.process(context, host), c.result);
    EXPECT_EQ(static_cast<int>(context.request.openDoorType), c.openDoorTypeAfter);
    EXPECT_EQ(context.relays, c.relays);
    EXPECT_EQ(context.skipUnlockType, c.skipUnlockType);
    // Context and response must share one user object, or both have none.
    EXPECT_EQ(context.user, context.response.user);
    switch (c.user) {
        case Expect::NoUser:
            EXPECT_FALSE(context.user);
            break;
        case Expect::Found:
            EXPECT_EQ(context.user, known);
            break;
        case Expect::Visitor:
            ASSERT_TRUE(context.user);
            EXPECT_EQ(context.user->name, "guest");
            break;
    }
    // Only a visitor admitted by permission has the relay schedule skipped at the virtual door.
    EXPECT_EQ(context.request.virtualDoorSkipRelaySchedule, c.user == Expect::Visitor);
    if (c.result == FAILED) {
        EXPECT_EQ(context.response.failCode, USER_NOT_FOUND);
        EXPECT_EQ(context.response.message, "User not found");
    } else {
        EXPECT_EQ(context.response.failCode, UNSPECIFIED);
    }
    // The whole journal is compared, so an extra call fails the row just as a missing one does. A
    // refused DTMF visitor, for example, must not lead to a configuration fetch.
    EXPECT_EQ(host.ops(), c.journal);
}

const std::vector<std::string> kNine{"9"};
// Calls for a PIN that neither check claims. A public match stops after the first check and
// fetches its relays; a latch match stops after the second.
const std::vector<std::string> kPinChecks{"isPublicPin", "isLatchPin", "findUserByCredential"};
const std::vector<std::string> kLookup{"findUserByCredential"};
// A failed lookup reads the configuration only for types that can be a factor: type 5 does so even
// though mode 0 defers nothing, while type 10 is refused without it.
const std::vector<std::string> kLookupConfig{"findUserByCredential", "getAuthConfig"};
const std::vector<std::string> kVisitor{"findUserByCredential", "checkDtmfVisitorPermission"};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, UserLookupTableTest, ::testing::Values(
    LookupCase{"PublicPin", 1, 0, "public latch", -1, 2, {"1", "2"}, true, Expect::NoUser, CONTINUE,
               {"isPublicPin", "getPublicPinRelays"}},
    LookupCase{"PublicPinType6", 6, 0, "public", -1, 2, {"1", "2"}, true, Expect::NoUser, CONTINUE,
               {"isPublicPin", "getPublicPinRelays"}},
    LookupCase{"LatchPinType8", 8, 0, "latch", -1, 3, {"SA"}, false, Expect::NoUser, CONTINUE,
               {"isPublicPin", "isLatchPin"}},
    LookupCase{"QrCodePinIsLookedUp", 1, 4, "public latch user", -1, 1, kNine, false, Expect::Found, CONTINUE, kLookup},
    LookupCase{"PinUser", 1, 0, "user", -1, 1, kNine, false, Expect::Found, CONTINUE, kPinChecks},
    LookupCase{"CardUserNoPinChecks", 4, 0, "public latch user", -1, 4, kNine, false, Expect::Found, CONTINUE, kLookup},
    LookupCase{"PlateUserWithKeyData", 11, 0, "user", -1, 11, kNine, false, Expect::Found, CONTINUE,
               {"findUserByCredential", "getKeyData"}},
    LookupCase{"DtmfVisitor", 14, 0, "dtmf visitor", 4, 14, kNine, false, Expect::Visitor, CONTINUE, kVisitor},
    LookupCase{"DtmfRefusedNeverDeferred", 14, 0, "dtmf", 4, 14, kNine, false, Expect::NoUser, FAILED, kVisitor},
    LookupCase{"DtmfWithoutMatch", 14, 0, "visitor", -1, 14, kNine, false, Expect::NoUser, FAILED, kLookup},
    LookupCase{"DeferredToDoubleAuth", 1, 0, "", 4, 1, kNine, false, Expect::NoUser, CONTINUE,
               {"isPublicPin", "isLatchPin", "findUserByCredential", "getAuthConfig"}},
    LookupCase{"DeferredFactor19", 19, 0, "", 1, 19, kNine, false, Expect::NoUser, CONTINUE, kLookupConfig},
    LookupCase{"ModeZeroDefersNothing", 5, 0, "", 0, 5, kNine, false, Expect::NoUser, FAILED, kLookupConfig},
    LookupCase{"DisabledDefersNothing", 7, 0, "", -1, 7, kNine, false, Expect::NoUser, FAILED, kLookupConfig},
    LookupCase{"NotAFactorType", 10, 0, "", 4, 10, kNine, false, Expect::NoUser, FAILED, kLookup}));
// clang-format on

TEST(UserLookupProcessorTest, SkipsWithoutHostCall) {
    FakeDataProvider host;
    host.journalConfigFetches = true;
    UserLookupProcessor step;
    AuthContext skipped;
    skipped.request.openDoorType = PIN;
    // Two separate grounds for skipping: the flag for a PIN, the open type alone for a relay key.
    skipped.skipUserLookup = true;
    AuthContext relayKey;
    relayKey.request.openDoorType = RELAY_KEY;
    for (AuthContext* context : {&skipped, &relayKey}) EXPECT_EQ(step.process(*context, host), CONTINUE);
    EXPECT_TRUE(host.ops().empty());
}

TEST(UserLookupProcessorTest, PlateKeepsKeyDataEvenWhenEmpty) {
    FakeDataProvider host;
    auto user = std::make_shared<UserData>();
    // Comes back as the 1 in "AB123|1": key data is asked for with the type of the user found, so
    // the lookup has to run first.
    user->userType = 1;
    host.addUser("AB123", user);
    auto key = std::make_shared<KeyData>();
    key->endTime = 99;
    host.setKeyData("AB123", key);
    UserLookupProcessor step;

    AuthContext plate;
    plate.request.credential = "AB123";
    plate.request.openDoorType = LICENSE_PLATE;
    EXPECT_EQ(step.process(plate, host), CONTINUE);
    EXPECT_EQ(plate.keyData, key);
    EXPECT_EQ(host.callsOf("getKeyData"), std::vector<std::string>{"AB123|1"});

    host.setKeyData("AB123", nullptr);
    AuthContext bare;
    bare.request.credential = "AB123";
    bare.request.openDoorType = LICENSE_PLATE;
    // Old key data from before the step. The host now has none, and the pointer must be cleared so
    // that the old end time is not applied to this plate.
    bare.keyData = key;
    EXPECT_EQ(step.process(bare, host), CONTINUE);
    EXPECT_FALSE(bare.keyData);
}

TEST(UserLookupProcessorTest, VisitorPermissionGetsTheDtmfMatch) {
    FakeDataProvider host;
    UserData visitor;
    visitor.perId = "v-1";
    host.setDtmfVisitorPermission(true, visitor);
    AuthContext context;
    context.request.credential = "p-7";
    context.request.openDoorType = DTMF;
    context.dtmfAuthData = std::make_shared<DtmfAuthData>();
    context.dtmfAuthData->resolvedPerId = "p-7";
    context.dtmfAuthData->remoteUsername = "alice";
    context.dtmfAuthData->targets = {{0, "1"}, {2, "w"}};
    UserLookupProcessor step;
    EXPECT_EQ(step.process(context, host), CONTINUE);

    // The request must carry the DTMF match whole, including the target of kind 2 that is no
    // relay.
    const DtmfVisitorPermissionRequest asked = host.visitorPermissionRequests().at(0);
    EXPECT_EQ(asked.resolvedPerId, "p-7");
    EXPECT_EQ(asked.remoteUsername, "alice");
    EXPECT_EQ(FakeDataProvider::targetKeys(asked.targets), (std::vector<std::string>{"0:1", "2:w"}));
    // The ordinary lookup is made first, with open type 14; permission is asked for only because
    // it finds nobody.
    EXPECT_EQ(host.callsOf("findUserByCredential"), std::vector<std::string>{"p-7|14"});
    ASSERT_TRUE(context.user);
    EXPECT_EQ(context.user->perId, "v-1");
}

TEST(UserLookupProcessorTest, EmbeddedNulEndsTheCredential) {
    FakeDataProvider host;
    host.addUser("12", std::make_shared<UserData>());
    AuthContext context;
    // The length of 5 keeps the NUL and what follows, where a plain C string would end at "12".
    // The literal is in two pieces because "\034" would be read as one octal escape.
    context.request.credential = std::string(
        "12\0"
        "34",
        5);
    context.request.openDoorType = static_cast<OpenDoorType>(4);
    UserLookupProcessor step;
    EXPECT_EQ(step.process(context, host), CONTINUE);
    // The host sees only the part before the NUL, which is what matches the user registered as
    // "12".
    EXPECT_EQ(host.callsOf("findUserByCredential"), std::vector<std::string>{"12|4"});
}

}  // namespace

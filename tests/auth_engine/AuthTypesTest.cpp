/*
 * Pins down the plain data shared with a host: the numbers behind the enumerators, the values a
 * fresh record starts with, and what copying a context does. It then checks the two relay text
 * helpers, one splitting text into relay names and the other joining names with commas, and the
 * log name of each result. The tests share no state, and the table-driven ones loop over input and
 * expected output, so a new case is a new row.
 */
#include <gtest/gtest.h>

#include "auth_engine/AuthLogger.h"
#include "auth_engine/AuthTypes.h"

using namespace auth_engine;

TEST(AuthTypesTest, EnumValuesAreTheHostContract) {
    // The enumerators are compared as plain ints below, and a host relies on that width, so a
    // narrower underlying type stops the build instead of failing at run time.
    static_assert(sizeof(AuthResult) == sizeof(int) && sizeof(OpenDoorType) == sizeof(int) &&
                      sizeof(ReaderType) == sizeof(int) && sizeof(AsyncRequestType) == sizeof(int) &&
                      sizeof(AuthFailCode) == sizeof(int),
                  "enumerations are int-sized");
    // A list of pairs and not a map, because one number recurs in different enumerations:
    // DOUBLE_AUTH_PENDING and ANTI_PASSBACK_DENIED are both 5. Closing a gap, such as the one
    // between LATCH_PIN 3 and BLE 10, fails here.
    const std::vector<std::pair<int, int>> values = {{SUCCESS, 0},
                                                     {FAILED, 1},
                                                     {ASYNC_PENDING, 2},
                                                     {CONTINUE, 3},
                                                     {NO_DECISION, 4},
                                                     {DOUBLE_AUTH_PENDING, 5},
                                                     {UNLOCK_OPTIONS_PENDING, 6},
                                                     {IGNORED, 7},
                                                     {ANTI_PASSBACK_DENIED, 5},
                                                     {LOCKDOWN, 6},
                                                     {PLATE_TIME_INVALID, 7},
                                                     {DTMF_DISABLED, 17},
                                                     {DOUBLE_AUTH_TIMEOUT, 19},
                                                     {INTERLOCK_DENIED, 21},
                                                     {USER_TIME_INVALID, 22},
                                                     {PARKING_DENIED, 23},
                                                     {TEMP_KEY_FAILED, 24},
                                                     {HTTP_OPEN_DISABLED, 30},
                                                     {HTTP_AUTH_FAILED, 31},
                                                     {INVALID_TARGET, 32},
                                                     {DOUBLE_AUTH_SEQUENCE_ERROR, 40},
                                                     {DOUBLE_AUTH_USER_MISMATCH, 41},
                                                     {DOUBLE_AUTH_PENDING_NOT_FOUND, 42},
                                                     {UNLOCK_OPTIONS_CANCELED, 44},
                                                     {PIN, 1},
                                                     {PUBLIC_PIN, 2},
                                                     {LATCH_PIN, 3},
                                                     {BLE, 10},
                                                     {LICENSE_PLATE, 11},
                                                     {HTTP, 13},
                                                     {DTMF, 14},
                                                     {TEMP_KEY, 15},
                                                     {REMOTE_CONTROL, 16},
                                                     {INPUT, 17},
                                                     {RELAY_KEY, 18},
                                                     {ANTI_PASSBACK, 0},
                                                     {INTERLOCK, 1},
                                                     {PARKING, 2},
                                                     {CHAIN, 3}};
    for (const auto& v : values) EXPECT_EQ(v.first, v.second);
}

TEST(AuthTypesTest, FreshRecordsHaveTheirDefaults) {
    // A new response starts as CONTINUE, while the two sub-results further down start as FAILED,
    // so a check that was never completed does not read as passed.
    AuthResponse response;
    EXPECT_EQ(response.result, CONTINUE);
    EXPECT_EQ(response.failCode, 0);
    EXPECT_EQ(response.hostValue, -1);
    EXPECT_FALSE(response.denied);

    UserData user;
    EXPECT_EQ(user.userLevel, -99999);
    EXPECT_EQ(user.id + user.userType + user.lockDownBypass + user.userValue1 + user.userValue2, 0);
    EXPECT_EQ(user.validTimeStart + user.validTimeEnd, 0);

    AuthConfig config;
    EXPECT_EQ(config.antiPassbackTimeoutSec, 30);
    EXPECT_EQ(config.interlockTimeoutSec, 5);
    EXPECT_EQ(config.interlockMaxRetries, 1);
    EXPECT_EQ(config.parkingTimeoutSec, 30);
    EXPECT_EQ(config.doubleAuthTimeoutSec, 60);
    EXPECT_EQ(config.tempKeyTimeoutSec, 3);
    EXPECT_EQ(config.entryRestrictionWindowSec, 1800);
    EXPECT_FALSE(config.antiPassbackEnabled || config.interlockEnabled || config.unlockOptionsEnabled);

    AuthContext context;
    EXPECT_EQ(context.antiPassbackHostValue, -1);
    EXPECT_EQ(context.accessDirection, 0);
    AntiPassbackSubResult ap;
    InterlockSubResult il;
    EXPECT_EQ(ap.status, FAILED);
    EXPECT_EQ(il.status, FAILED);
    EXPECT_FALSE(ap.done || il.done);
    DtmfConfig dtmf;
    EXPECT_EQ(dtmf.intervalMs, 3000);
}

TEST(AuthTypesTest, CopiedContextSharesPayloadsButNotPointers) {
    AuthContext first;
    first.user = std::make_shared<UserData>();
    first.user->name = "A";
    // The copy takes over the shared_ptr and not the object behind it. Code that must change only
    // its own copy has to replace the pointer before writing through it.
    AuthContext copy = first;
    copy.user->name = "B";  // through the shared object: both see it
    EXPECT_EQ(first.user->name, "B");
    copy.user = std::make_shared<UserData>();  // the pointer itself: only the copy
    copy.user->name = "C";
    EXPECT_EQ(first.user->name, "B");
}

TEST(AuthTypesTest, UnnamedOpenTypesSurviveCopies) {
    // None of these numbers has an enumerator in the table of the first test, so each must travel
    // through the request, the context and its copy without being clamped or mapped to a named
    // type.
    for (int raw : {4, 9, 19, 20, 99, -3}) {
        AuthRequest request;
        request.openDoorType = static_cast<OpenDoorType>(raw);
        AuthContext context;
        context.request = request;
        AuthContext copy = context;
        EXPECT_EQ(static_cast<int>(copy.request.openDoorType), raw);
    }
}

TEST(AuthTypesTest, ParseRelayString) {
    // Each digit is a relay of its own, so "12" gives 1 and 2 without a comma. A capital S takes
    // one following letter: "SAB" gives SA and the lone B is dropped, while in "S1" the S is
    // dropped and the 1 kept. Other bytes are skipped, including an embedded zero. The literals
    // are split because \xe95 would be read as one escape and \0 followed by 2 as an octal one,
    // and the explicit length keeps the zero byte from ending the string.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"1,2,SA", {"1", "2", "SA"}},
        {"12", {"1", "2"}},
        {"S1", {"1"}},
        {"SAB", {"SA"}},
        {" 3;x", {"3"}},
        {"Sb,S", {"Sb"}},
        {"sa", {}},
        {std::string("\xe9"
                     "5\xff"
                     "S\xc3",
                     5),
         {"5"}},
        {std::string("1\0"
                     "2",
                     3),
         {"1", "2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseRelayString(c.first), c.second) << c.first;
}

TEST(AuthTypesTest, JoinRelayVector) {
    // Commas go only between names, so an empty list gives empty text. The last result parses back
    // to the same three names, as the parse table shows.
    EXPECT_EQ(joinRelayVector({}), "");
    EXPECT_EQ(joinRelayVector({"1"}), "1");
    EXPECT_EQ(joinRelayVector({"1", "2", "SA"}), "1,2,SA");
}

TEST(AuthTypesTest, ResultNames) {
    // NO_DECISION, DOUBLE_AUTH_PENDING and UNLOCK_OPTIONS_PENDING, which are 4 to 6, have
    // enumerators but are named UNKNOWN, just like 8 and -1, which have none.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "SUCCESS"}, {1, "FAILED"},  {2, "ASYNC_PENDING"}, {3, "CONTINUE"}, {4, "UNKNOWN"},
        {5, "UNKNOWN"}, {6, "UNKNOWN"}, {7, "IGNORED"},       {8, "UNKNOWN"},  {-1, "UNKNOWN"}};
    for (const auto& c : cases)
        EXPECT_EQ(AuthLogger::authResultToString(static_cast<AuthResult>(c.first)), c.second);
}

/*
 * Sends requests to the "user" view and checks both the reply and the service calls they cause. A
 * test scripts return values or stores users in a FakeHost, runs an action through runUser, then
 * compares the return code, the data and the host's journal, often line by line, so the order of
 * store calls is part of what is pinned down. The fixture spends one request in SetUp before a
 * test looks at its journal; table tests build a fresh host per case so that users and scripted
 * values do not leak between rows. The one-time directory step is tested apart, in child processes
 * with a handler of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "newapi/handlers/NewUserHandler.h"
#include "support/ChildProcess.h"
#include "tests/newapi/HandlerRun.h"
#include "support/FakeHost.h"

using testsupport::FakeHost;

// Must stay outside the unnamed namespace below: declared inside it, the name would have internal
// linkage and no longer refer to the function defined elsewhere.
int fuzzNewApiView(const uint8_t* data, size_t size);

namespace {

using Reply = testsupport::ViewReply;

Reply runUser(INewApiCbb& cbb, HostContext* host, const std::string& action, const std::string& params) {
    return testsupport::runView(cbb, host, "user", action, params);
}

// Journal lines of the services an action changes or asks, in order.
std::vector<std::string> effects(const FakeHost& host) {
    // Entries are prefixes, so "userStore.supports" covers supportsQrCode as well as
    // supportsContactDetails, and "logger." covers whatever is logged. These calls change nothing
    // a test cares about, and leaving them in would tie the expected sequences to them.
    static const char* const skipped[] = {"userStore.isSupported", "userStore.supports", "logger."};
    std::vector<std::string> lines;
    for (const std::string& line : host.journal()) {
        bool skip = false;
        // rfind with position 0 can match at the start of the line and nowhere else, which makes
        // it a prefix test.
        for (const char* prefix : skipped) skip = skip || line.rfind(prefix, 0) == 0;
        if (!skip) lines.push_back(line);
    }
    return lines;
}

// Goes through the serializer so that two values are compared as a whole: an extra member or a
// number in place of a text shows up as different output, which a lookup of one key would miss.
std::string jsonText(const ApiValue& value) {
    JsonNodePtr tree = toJsonValue(value);
    return serializeJson(tree.get());
}

bool contains(const std::vector<std::string>& lines, const std::string& needle) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(needle) != std::string::npos; });
}

// Tests that share this fixture do not share its state, since a new object with an empty host is
// built for each of them. Within one test the users, scripts and journal pile up, so a second
// request is usually preceded by clearJournal.
class UserHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The one-time directory step happens on the first request; keep it
        // out of the journals the tests look at.
        run("get", "{}");
        host.clearJournal();
    }
    Reply run(const std::string& action, const std::string& params) { return runUser(cbb, &host, action, params); }
    // The default type -1 is the kind of user that "set" rewrites in full, credentials included.
    // Another type, such as 2, sends "set" down the updateUserFields path instead, so the argument
    // decides which branch a test exercises.
    int32_t storeUser(const std::string& name, int32_t id, int32_t type = -1) {
        FakeHost::FakeUser user;
        user.record.id = id;
        user.record.name = name;
        user.record.type = type;
        return host.addUser(user);
    }
    // Counts since the last clearJournal, not since the last request.
    size_t notices() const { return host.calls("commands.notifyUsersChanged").size(); }

    FakeHost host;
    NewApiCbb cbb;
};

TEST_F(UserHandlerTest, GetPagesAndSources) {
    struct Case {
        int users;
        const char* params;
        const char* list;
        int32_t items;
    };
    const Case cases[] = {
        {25, R"({"page": 3})", R"(userStore.listUsers("", -2, 20, 10))", 5},
        {25, R"({"page": 9})", R"(userStore.listUsers("", -2, 20, 10))", 5},
        {20, R"({"page": 3})", R"(userStore.listUsers("", -2, 10, 10))", 10},
        {25, R"({})", R"(userStore.listUsers("", -2, 0, 25))", 25},
        {0, R"({"page": 2})", R"(userStore.listUsers("", -2, 0, 10))", 0},
        {1, R"({"SourceType": "Local"})", R"(userStore.listUsers("", -1, 0, 1))", 1},
        {1, R"({"SourceType": "Cloud"})", R"(userStore.listUsers("", 0, 0, 1))", 1},
        {1, R"({"SourceType": "KIRO"})", R"(userStore.listUsers("", 1, 0, 1))", 1},
        {1, R"({"SourceType": "HALV"})", R"(userStore.listUsers("", 2, 0, 1))", 1},
        {1, R"({"SourceType": "kiro"})", R"(userStore.listUsers("", -2, 0, 1))", 1},
        {1, R"({"Query": "a'\"%--\u00e9"})", "userStore.listUsers(\"a'\"%--\xc3\xa9\", -2, 0, 1)", 1},
    };
    for (const Case& c : cases) {
        FakeHost fresh;
        for (int i = 0; i < c.users; ++i) {
            FakeHost::FakeUser user;
            user.record.name = "u" + std::to_string(i);
            fresh.addUser(user);
        }
        fresh.scriptInt("userStore.supportsQrCode", 1);
        const Reply reply = runUser(cbb, &fresh, "get", c.params);
        EXPECT_EQ(0, reply.retcode()) << c.params;
        // Comparing whole vectors also proves that the list was read once, not once to count and
        // again to fill.
        EXPECT_EQ(std::vector<std::string>{c.list}, fresh.calls("userStore.listUsers")) << c.params;
        // num is the number of users in the store and curPageNum the number on this page, 25 and 5
        // for the first row. The kind is checked apart from the value because both must go out as
        // JSON integers, not texts.
        EXPECT_EQ(ApiValueKind::Int, reply.data().find("num")->kind());
        EXPECT_EQ(c.users, reply.data().find("num")->asInt()) << c.params;
        EXPECT_EQ(ApiValueKind::Int, reply.data().find("curPageNum")->kind());
        EXPECT_EQ(c.items, reply.data().find("curPageNum")->asInt()) << c.params;
        EXPECT_EQ(static_cast<size_t>(c.items), reply.data().find("item")->size()) << c.params;
        // Support flags and the address are asked once per request, not per user.
        EXPECT_EQ(1u, fresh.calls("userStore.supportsQrCode").size()) << c.params;
        EXPECT_EQ(1u, fresh.calls("settings.getDeviceAddress").size()) << c.params;
    }
}

// One request that must be refused, with the code and the single data member of the answer. setup
// prepares the store's side of the conflict and is null where the request conflicts by itself.
struct ConflictCase {
    const char* name;
    const char* item;
    std::function<void(FakeHost&)> setup;
    int32_t code;
    const char* key;
    const char* value;
};

TEST_F(UserHandlerTest, ConflictsOnBothAddPaths) {
    // Pins and cards arrive as one text and are split, so "1;1234" fails on its second pin and
    // names just that part, while "9+1234" is matched on what follows the plus and is answered
    // whole. For pins, plates and cards the scripted conflict code comes back unchanged (7, 9, 3).
    // The user id differs: the store says 2 and the reply says 11.
    const ConflictCase cases[] = {
        {"type", R"({"Name": "A", "Type": 0})", nullptr, 17, "Type", "0"},
        {"public pin", R"({"Name": "A", "PrivatePIN": "1;1234"})",
         [](FakeHost& h) { h.scriptText("settings.getPublicPin", "1234"); }, 1, "PrivatePIN", "1234"},
        {"public pin after +", R"({"Name": "A", "PrivatePIN": "9+1234"})",
         [](FakeHost& h) { h.scriptText("settings.getPublicPin", "1234"); }, 1, "PrivatePIN", "9+1234"},
        {"stored pin", R"({"Name": "A", "PrivatePIN": "555"})", [](FakeHost& h) { h.scriptUserConflict("555", 7); },
         7, "PrivatePIN", "555"},
        {"stored plate", R"({"Name": "A", "LicensePlate": [{"Code": "P9"}]})",
         [](FakeHost& h) { h.scriptUserConflict("P9", 9); }, 9, "LicensePlate", "P9"},
        {"own plate as card", R"({"Name": "A", "CardCode": "X1:P9", "LicensePlate": [{"Code": "P9"}]})", nullptr, 4,
         "RFCard", "P9"},
        {"stored card", R"({"Name": "A", "CardCode": "C1;C2"})", [](FakeHost& h) { h.scriptUserConflict("C2", 3); },
         3, "RFCard", "C2"},
        {"user id", R"({"Name": "A", "UserID": "U1"})", [](FakeHost& h) { h.scriptUserConflict("U1", 2); }, 11,
         "UserID", "U1"},
    };
    for (bool batch : {false, true}) {
        for (const ConflictCase& c : cases) {
            FakeHost fresh;
            // This flag is what selects the path: one addUsers call for the whole request, or
            // addUser item by item. Both must give the same answer to the same conflict.
            fresh.scriptInt("userStore.isBatchUserAdd", batch);
            if (c.setup) c.setup(fresh);
            const Reply reply = runUser(cbb, &fresh, "add", std::string(R"({"item": [)") + c.item + "]}");
            EXPECT_EQ(c.code, reply.retcode()) << c.name << " batch=" << batch;
            EXPECT_EQ("Failed", reply.message()) << c.name;
            // The expected object has one member, and comparing the full text proves that the
            // reply carries no second one.
            ApiValue expected = ApiValue::makeObject();
            expected.set(c.key, c.value);
            EXPECT_EQ(jsonText(expected), jsonText(reply.data())) << c.name << " batch=" << batch;
            // An empty store shows that the checks ran before the first write, on both paths.
            EXPECT_TRUE(fresh.users().empty()) << c.name;
            EXPECT_TRUE(fresh.neverCalled("commands.notifyUsersChanged")) << c.name;
        }
    }
}

TEST_F(UserHandlerTest, LimitsComeBeforeAnyDuplicateCheckOrWriteOnEveryPath) {
    // The cards and plates past the limit are not even read: a store that
    // knew "7" or "P7" would have answered its own conflict first otherwise.
    const std::string sixCards = R"("PrivatePIN": "11", "CardCode": "1:2:3:4:5:6:7")";
    // The empty code does not count towards the limit of five: P1 to P5 fill it, "" is passed over
    // and P6 is the one reported. The card text above holds seven entries, and the sixth is the
    // one reported.
    const std::string sixPlates = R"("PrivatePIN": "11", "LicensePlate": [{"Code": "P1"}, {"Code": "P2"},
        {"Code": "P3"}, {"Code": "P4"}, {"Code": "P5"}, {"Code": ""}, {"Code": "P6"}, {"Code": "P7"}])";
    struct Case {
        const std::string* fields;
        const char* action;  // "add" once as a batch, once one by one; "set" of user 5
        int32_t code;
        const char* key;
        const char* value;
    };
    const Case cases[] = {{&sixCards, "add", 5, "AddRFCard", "6"},
                          {&sixPlates, "add", 14, "AddLicensePlate", "P6"},
                          {&sixCards, "set", 5, "SetRFCard", "6"},
                          {&sixPlates, "set", 14, "SetLicensePlate", "P6"}};
    for (const Case& c : cases) {
        for (bool batch : {false, true}) {
            const bool set = std::string(c.action) == "set";
            // The flag concerns adding, so a second round of "set" would repeat the first.
            if (set && batch) continue;
            FakeHost fresh;
            fresh.scriptInt("userStore.isBatchUserAdd", batch);
            fresh.scriptUserConflict("7", 3);
            fresh.scriptUserConflict("P7", 9);
            // Pin "11" is in both requests. If pins were checked for duplicates before the lists
            // were measured, the answer would be 7 instead of 5 or 14.
            fresh.scriptUserConflict("11", 7);
            if (set) {
                FakeHost::FakeUser user;
                user.record.id = 5;
                // Type -1 is needed here, as a user of another type would be updated by field
                // names and would not have its cards and plates rewritten.
                user.record.type = -1;
                user.pins = {"1"};
                user.cards = {"C1"};
                fresh.addUser(user);
            }
            // "set" needs the id of a stored user to get as far as the limits; "add" gets the same
            // fields without one.
            const std::string item = std::string(set ? R"({"ID": "5", )" : "{") + *c.fields + "}";
            const Reply reply = runUser(cbb, &fresh, c.action, R"({"item": [)" + item + "]}");
            const std::string label = std::string(c.action) + " " + c.key + " batch=" + (batch ? "1" : "0");
            EXPECT_EQ(c.code, reply.retcode()) << label;
            ApiValue expected = ApiValue::makeObject();
            expected.set(c.key, c.value);
            EXPECT_EQ(jsonText(expected), jsonText(reply.data())) << label;
            for (const char* untouched :
                 {"userStore.findUserByPin", "userStore.findUserByCard", "userStore.findUserByLicensePlate",
                  "userStore.isUserIdUsed", "userStore.addUser", "userStore.addUsers", "userStore.updateUser",
                  "userStore.deleteUserPins", "userStore.deleteUserCards", "userStore.deleteUserLicensePlates",
                  "userStore.addUserPin", "userStore.addUserCard", "userStore.addUserLicensePlate",
                  "commands.notifyUsersChanged"})
                EXPECT_TRUE(fresh.neverCalled(untouched)) << label << " " << untouched;
            if (set) {
                // A full "set" deletes the stored credentials before writing the new ones, so a
                // limit noticed halfway would cost the user its old pin and card. Both must still
                // be there.
                const FakeHost::FakeUser kept = fresh.users().at(5);
                EXPECT_EQ(std::vector<std::string>{"1"}, kept.pins) << label;
                EXPECT_EQ(std::vector<std::string>{"C1"}, kept.cards) << label;
            } else {
                EXPECT_TRUE(fresh.users().empty()) << label;
            }
        }
    }
    // Mode 1 allows 25 cards.
    FakeHost wide;
    // The same kind of list that fails above with six cards passes once the mode is 1, and the
    // next check makes sure that none of the six was cut off.
    wide.scriptInt("settings.getCardCapacityMode", 1);
    EXPECT_EQ(0, runUser(cbb, &wide, "add", R"({"item": [{"Name": "A", "CardCode": "1:2:3:4:5:6"}]})").retcode());
    EXPECT_EQ(6u, wide.users().begin()->second.cards.size());
}

TEST_F(UserHandlerTest, ACardIsComparedWithTheUsersOwnPlatesWhateverTheirOrder) {
    // The own-plate answer for the last card against the last plate, and a
    // card that is no plate still asks the store.
    const Reply reply = run("add", R"({"item": [{"Name": "A", "CardCode": "X1;X2:P5", "LicensePlate": [
        {"Code": "P1"}, {"Code": "P2"}, {"Code": "P3"}, {"Code": "P4"}, {"Code": "P5"}]}]})");
    EXPECT_EQ(4, reply.retcode());
    EXPECT_EQ("P5", reply.data().find("RFCard")->asString());
    // P5 is absent from these calls because the user's own plate answers before the store is
    // asked. The second argument is the id to leave out of the search; an add has none yet, hence
    // -1.
    EXPECT_EQ((std::vector<std::string>{R"(userStore.findUserByCard("X1", -1))", R"(userStore.findUserByCard("X2", -1))"}),
              host.calls("userStore.findUserByCard"));
    EXPECT_TRUE(host.users().empty());
}

// Walks the one-by-one path from end to end. Duplicate checks run in the order pins, plates,
// cards, user id, and come before addUser, so a refusal leaves nothing behind. The user goes in
// with id -1, and getLastUserIndex then supplies the 1 that the credential rows and the face
// import are filed under, which is why these cannot move ahead of it. The notice comes last, when
// the device already holds the complete user.
TEST_F(UserHandlerTest, SingleAddStoresUserCredentialsFingerAndFace) {
    // Without this the fake would have to hold a real picture; the import is expected after the
    // existence check has answered 1.
    host.scriptInt("files.exists", 1);
    const Reply reply = run("add", R"({"item": [{"Name": "Ann", "PrivatePIN": "11;22", "CardCode": "C1",
        "LicensePlate": [{"Code": "P1"}], "FingerUrl": "f", "FaceUrl": "u", "FaceFileName": "a.jpg"}]})");
    EXPECT_EQ(0, reply.retcode());
    EXPECT_EQ("OK", reply.message());
    const std::vector<std::string> lines = effects(host);
    const std::vector<std::string> expected = {
        "userStore.isBatchUserAdd()",
        "settings.getCardCapacityMode()",
        "settings.getPublicPin(512)",
        "userStore.findUserByPin(\"11\", -1)",
        "userStore.findUserByPin(\"22\", -1)",
        "userStore.findUserByLicensePlate(\"P1\", -1)",
        "userStore.findUserByCard(\"C1\", -1)",
        "userStore.isUserIdUsed(\"\", -1)",
        "userStore.addUser(id=-1 name=\"Ann\" userId=\"\" type=-1 pin=\"11;22\" card=\"C1\" face=1 finger=1 "
        "phone=\"\")",
        "userStore.getLastUserIndex()",
        "userStore.addUserPin(1, \"11\")",
        "userStore.addUserPin(1, \"22\")",
        "userStore.addUserCard(1, \"C1\")",
        "userStore.addUserLicensePlate(1, \"P1\")",
        "userStore.updateUserExtra(id=1 name=\"Ann\" userId=\"\" type=-1 pin=\"11;22\" card=\"C1\" face=1 "
        "finger=1 phone=\"\", 0, 1)",
        "files.exists(\"/tmp/face_pic/a.jpg\")",
        "commands.importUserFace(1, \"/tmp/face_pic/a.jpg\")",
        "userStore.updateUserFace(id=1 name=\"Ann\" userId=\"\" type=-1 pin=\"11;22\" card=\"C1\" face=1 "
        "finger=1 phone=\"\")",
        "commands.notifyUsersChanged()",
    };
    EXPECT_EQ(expected, lines);
}

TEST_F(UserHandlerTest, UnsafeFaceFileNamesImportNoFace) {
    // Existence is scripted to 1 so that a missing import can be put down to the name alone.
    host.scriptInt("files.exists", 1);
    // The backslash is escaped twice, once for C++ and once for JSON, so the handler sees a\b.jpg.
    // "a..b.png" stays in its directory and is refused all the same, as two dots in a row are
    // enough. The extension is case-sensitive, which rules out a.JPG.
    for (const char* name : {"../a.jpg", "a/b.jpg", "a\\\\b.jpg", "a.JPG", "a.gif", "a..b.png", ""}) {
        host.clearJournal();
        run("add", std::string(R"({"item": [{"Name": "A", "FaceFileName": ")") + name + "\"}]}");
        EXPECT_TRUE(host.neverCalled("files.exists")) << name;
        EXPECT_TRUE(host.neverCalled("commands.importUserFace")) << name;
    }
}

TEST_F(UserHandlerTest, SingleAddStoreFailures) {
    struct Case {
        int64_t addUser;
        int64_t lastIndex;
        int32_t code;
        size_t notices;
    };
    // A store that took the user but gave no index still changed the device.
    const Case cases[] = {{8, 1, 8, 0}, {3, 1, -1, 0}, {0, -1, -1, 1}};
    for (const Case& c : cases) {
        FakeHost fresh;
        fresh.scriptInt("userStore.addUser", c.addUser);
        fresh.scriptInt("userStore.getLastUserIndex", c.lastIndex);
        const Reply reply = runUser(cbb, &fresh, "add", R"({"item": [{"Name": "Bo"}]})");
        EXPECT_EQ(c.code, reply.retcode());
        EXPECT_EQ("Bo", reply.data().find("AddUser")->asString());
        EXPECT_EQ(c.notices, fresh.calls("commands.notifyUsersChanged").size());
    }
}

TEST_F(UserHandlerTest, BatchAddWritesIndexesAndStopsOnANegativeOne) {
    host.scriptInt("userStore.isBatchUserAdd", 1);
    // Position 1 is the second user, B. Its index comes back negative although addUsers itself
    // succeeds, so the failure has to be noticed per user and not from the return value.
    host.forceBatchIndex(1, -1);
    const Reply reply = run("add", R"({"item": [{"Name": "A", "LicensePlate": [{"Code": "P1"}]},
                                                 {"Name": "B", "FingerUrl": "f"}]})");
    EXPECT_EQ(16, reply.retcode());
    EXPECT_EQ("B", reply.data().find("AddUser")->asString());
    EXPECT_EQ(std::vector<std::string>{"userStore.addUsers([\"A\"/1, \"B\"/0], 2)"}, host.calls("userStore.addUsers"));
    // A stays, together with its plate: users handled before the bad index are not rolled back.
    // That is also why a failed request still sends a notice below.
    EXPECT_EQ(1u, host.users().size());
    EXPECT_EQ(1u, host.users().begin()->second.plates.size());
    EXPECT_TRUE(host.neverCalled("userStore.updateUserExtra"));
    EXPECT_EQ(1u, notices());

    FakeHost failing;
    failing.scriptInt("userStore.isBatchUserAdd", 1);
    // When the store refuses the batch as a whole there is no single user to blame, so the reply
    // names the first one, A. Nothing was stored, hence no notice.
    failing.scriptInt("userStore.addUsers", 6);
    const Reply refused = runUser(cbb, &failing, "add", R"({"item": [{"Name": "A"}, {"Name": "B"}]})");
    EXPECT_EQ(6, refused.retcode());
    EXPECT_EQ("A", refused.data().find("AddUser")->asString());
    EXPECT_TRUE(failing.neverCalled("commands.notifyUsersChanged"));
}

TEST_F(UserHandlerTest, AnActionThatStopsAtItemTwoStillSendsOneNotice) {
    // The conflict belongs to the second item alone. A is already stored when B is refused and
    // remains so, which means a caller that repeats the entire request would add A again.
    host.scriptUserConflict("999", 7);
    Reply reply = run("add", R"({"item": [{"Name": "A"}, {"Name": "B", "PrivatePIN": "999"}]})");
    EXPECT_EQ(7, reply.retcode());
    EXPECT_EQ(1u, host.users().size());
    EXPECT_EQ(1u, notices());

    host.clearJournal();
    // The id is read back because the store chose it during the add.
    const int32_t id = host.users().begin()->first;
    // Id 99 is not stored and gives 16. It is sent as a number and comes back as the text "99".
    // The rename of the first item stands.
    reply = run("set", "{\"item\": [{\"ID\": " + std::to_string(id) + ", \"Name\": \"C\"}, {\"ID\": 99}]}");
    EXPECT_EQ(16, reply.retcode());
    EXPECT_EQ("99", reply.data().find("ID")->asString());
    EXPECT_EQ("C", host.users().begin()->second.record.name);
    EXPECT_EQ(1u, notices());
}

TEST_F(UserHandlerTest, FullSetKeepsStoredPlatesAndReplacesCredentials) {
    FakeHost::FakeUser user;
    user.record.id = 5;
    user.record.name = "Old";
    user.record.userId = "U5";
    user.record.type = -1;
    user.pins = {"1"};
    user.cards = {"C1"};
    LicensePlateRecord plate;
    plate.code = "P1";
    user.plates = {plate};
    host.addUser(user);

    // Card "P1" is no plate in this request; it clashes with the plate already stored for user 5.
    // The refusal leaves the user as it was, so the next request starts from the same state.
    Reply reply = run("set", R"({"item": [{"ID": "5", "Name": "New", "PrivatePIN": "9", "CardCode": "P1"}]})");
    // The stored plate takes part in the own-plate card check.
    EXPECT_EQ(4, reply.retcode());
    host.clearJournal();

    reply = run("set", R"({"item": [{"ID": "5", "Name": "New", "PrivatePIN": "9"}]})");
    EXPECT_EQ(0, reply.retcode());
    // Stored plates are listed first because they must be checked with the new values and written
    // back after the delete calls. An absent UserID keeps "U5", but an absent CardCode means no
    // cards, so C1 goes. The 5 passed to the find calls keeps the user from conflicting with its
    // own plate and id. The deletions follow updateUser, and the remaining rows are then added
    // anew.
    const std::vector<std::string> expected = {
        "userStore.enumerateUsers(5)",
        "userStore.listUserLicensePlates(5, -1)",
        "settings.getCardCapacityMode()",
        "settings.getPublicPin(512)",
        "userStore.findUserByPin(\"9\", 5)",
        "userStore.findUserByLicensePlate(\"P1\", 5)",
        "userStore.isUserIdUsed(\"U5\", 5)",
        "userStore.updateUser(id=5 name=\"New\" userId=\"U5\" type=-1 pin=\"9\" card=\"\" face=0 finger=0 "
        "phone=\"\")",
        "userStore.deleteUserPins(5)",
        "userStore.deleteUserCards(5)",
        "userStore.deleteUserLicensePlates(5)",
        "userStore.addUserPin(5, \"9\")",
        "userStore.addUserLicensePlate(5, \"P1\")",
        "commands.notifyUsersChanged()",
    };
    EXPECT_EQ(expected, effects(host));
    const FakeHost::FakeUser after = host.users().at(5);
    EXPECT_EQ(std::vector<std::string>{"9"}, after.pins);
    EXPECT_TRUE(after.cards.empty());
    // Must be an ASSERT, since the next line indexes the vector.
    ASSERT_EQ(1u, after.plates.size());
    EXPECT_EQ("P1", after.plates[0].code);

    // With "IsWebAPI" the item's list replaces the stored one.
    host.clearJournal();
    // An empty list is a real value here and removes P1. Without the flag the same request would
    // have read the stored plate and kept it.
    reply = run("set", R"({"item": [{"ID": 5, "IsWebAPI": 1, "LicensePlate": []}]})");
    EXPECT_EQ(0, reply.retcode());
    EXPECT_TRUE(host.neverCalled("userStore.listUserLicensePlates"));
    EXPECT_TRUE(host.users().at(5).plates.empty());
}

TEST_F(UserHandlerTest, SetOfAnotherTypeSendsOnlyFieldNames) {
    storeUser("Other", 6, 2);
    const Reply reply = run("set", R"({"item": [{"ID": 6, "Room": "x", "Name": "y", "FaceFileName": "f.jpg"}]})");
    EXPECT_EQ(0, reply.retcode());
    ASSERT_EQ(1u, host.calls("userStore.updateUserFields").size());
    // The names come sorted, not in request order, and are followed by their count; ID picks the
    // user and is not among them. The new values travel in the user record, as the check for
    // name="y" shows. FaceFileName is just passed on as a name, so no file is looked up and no
    // face imported.
    EXPECT_TRUE(contains(host.calls("userStore.updateUserFields"), "[\"FaceFileName\", \"Name\", \"Room\"], 3)"));
    EXPECT_TRUE(contains(host.calls("userStore.updateUserFields"), "name=\"y\""));
    for (const char* untouched : {"userStore.addUserPin", "userStore.deleteUserPins", "userStore.updateUser",
                                  "commands.importUserFace", "files.exists"})
        EXPECT_TRUE(host.neverCalled(untouched)) << untouched;
    EXPECT_EQ(1u, notices());

    // The store's code is returned as it is. The journal now holds both calls, and the last check
    // finds the second: an item with nothing but an ID still reaches the store, with an empty list
    // and a count of 0.
    host.scriptInt("userStore.updateUserFields", 12);
    const Reply failed = run("set", R"({"item": [{"ID": 6}]})");
    EXPECT_EQ(12, failed.retcode());
    EXPECT_EQ("6", failed.data().find("ID")->asString());
    EXPECT_TRUE(contains(host.calls("userStore.updateUserFields"), "[], 0)"));
}

TEST_F(UserHandlerTest, BadItemsAreRefusedBeforeAnyChange) {
    storeUser("A", 3);
    for (const char* action : {"add", "set", "del"}) {
        // Three ways to have no items: the member is missing, it is an empty array, or it is an
        // object where an array is required. An object is not taken as a list of one, even though
        // its ID names a stored user.
        for (const char* params : {R"({})", R"({"item": []})", R"({"item": {"ID": 3}})"}) {
            host.clearJournal();
            const Reply reply = run(action, params);
            EXPECT_EQ(-1, reply.retcode()) << action << params;
            EXPECT_EQ("error param", reply.message()) << action << params;
            // The reply names the action even when the request is refused, so the caller can match
            // the two.
            EXPECT_EQ(action, reply.body.find("action")->asString());
            EXPECT_TRUE(effects(host).empty()) << action << params;
        }
    }
    // del checks every item first; set walks them and stops at the bad one.
    for (const char* params : {R"({"item": [{"ID": 3}, {"ID": 0}]})", R"({"item": [{"ID": 3}, {"ID": "abc"}]})"}) {
        host.clearJournal();
        // The first item is valid on purpose: deleting while checking would remove user 3 before
        // the second item is found to be bad.
        const Reply reply = run("del", params);
        EXPECT_EQ(-1, reply.retcode()) << params;
        EXPECT_EQ("error param", reply.message()) << params;
        EXPECT_TRUE(effects(host).empty()) << params;
    }
    host.clearJournal();
    const Reply set = run("set", R"({"item": [{"ID": 3, "Name": "N"}, {"ID": 0}]})");
    EXPECT_EQ(-1, set.retcode());
    // The first item was already applied when the bad ID turned up, so -1 from "set" does not mean
    // that nothing changed, and the notice is due.
    EXPECT_EQ("N", host.users().at(3).record.name);
    EXPECT_EQ(1u, notices());
    EXPECT_TRUE(host.hasUser(3));
}

TEST_F(UserHandlerTest, UnreadableIdsReachNoStore) {
    struct Case {
        const char* action;
        int32_t storedType;
        const char* params;
        const char* actor;  // the store call that acts on what the id names
        std::string acted;  // the start of its line for user 3
    };
    // $ID marks where withId puts the id into the request. "set" appears twice because the stored
    // type chooses between updateUser and updateUserFields, and both must be out of reach for an
    // id that cannot be read.
    const std::vector<Case> cases = {
        {"set", -1, R"({"item": [{"ID": $ID, "Name": "N"}]})", "userStore.updateUser",
         R"(userStore.updateUser(id=3 name="N")"},
        {"set", 2, R"({"item": [{"ID": $ID, "Name": "N"}]})", "userStore.updateUserFields",
         R"(userStore.updateUserFields(id=3 name="N")"},
        {"del", -1, R"({"item": [{"ID": $ID}]})", "userStore.deleteUser", "userStore.deleteUser(3)"},
    };
    for (const Case& c : cases) {
        for (const std::string& id : testsupport::unreadableIds()) {
            SCOPED_TRACE(std::string(c.action) + " " + id);
            // The user is stored again for every id, so that a round which changed or deleted it
            // cannot make the next one pass for want of a user 3.
            storeUser("A", 3, c.storedType);
            host.clearJournal();
            const Reply reply = run(c.action, testsupport::withId(c.params, id));
            EXPECT_EQ(-1, reply.retcode());
            EXPECT_EQ("error param", reply.message());
            EXPECT_TRUE(effects(host).empty());
        }
        // The counterpart of the loop above: spellings that do read as 3 must reach the store.
        // Without it, a handler that refused every id would pass.
        for (const std::string& id : testsupport::cleanIdsOf3()) {
            SCOPED_TRACE(std::string(c.action) + " " + id);
            storeUser("A", 3, c.storedType);
            host.clearJournal();
            run(c.action, testsupport::withId(c.params, id));
            const std::vector<std::string> acted = host.calls(c.actor);
            ASSERT_EQ(1u, acted.size());
            // Compares the start of the line alone, since the update calls print further fields
            // after the name.
            EXPECT_EQ(c.acted, acted[0].substr(0, c.acted.size()));
        }
    }
}

TEST_F(UserHandlerTest, DelGoesOnAndAnswersTheFirstError) {
    storeUser("A", 3);
    storeUser("B", 4);
    storeUser("Other", 5, 1);
    // One item per outcome: 3 is deleted, 99 is unknown and sets the answer to 16, 5 is looked up
    // but left alone because of its type 1, and 4 asks for its face to be removed and keeps the
    // user. The items after 99 are still worked through.
    const Reply reply = run("del", R"({"item": [{"ID": 3}, {"ID": 99}, {"ID": 5}, {"ID": 4, "DelType": "Face"}]})");
    EXPECT_EQ(16, reply.retcode());
    EXPECT_EQ("Failed", reply.message());
    // The face of user 4 is deleted in its turn, as "4". The face of the deleted user 3 waits
    // until the items are done and goes out as ":3", after its records have left the store. A
    // single notice closes the request.
    const std::vector<std::string> expected = {
        "userStore.enumerateUsers(3)",
        "userStore.deleteUser(3)",
        "userStore.deleteUserCards(3)",
        "userStore.deleteUserPins(3)",
        "userStore.deleteUserLicensePlates(3)",
        "userStore.enumerateUsers(99)",
        "userStore.enumerateUsers(5)",
        "userStore.enumerateUsers(4)",
        "commands.deleteFaces(0, \"4\")",
        "commands.deleteFaces(0, \":3\")",
        "commands.notifyUsersChanged()",
    };
    EXPECT_EQ(expected, effects(host));
    EXPECT_FALSE(host.hasUser(3));
    EXPECT_TRUE(host.hasUser(4));

    host.clearJournal();
    storeUser("C", 7);
    // If the store keeps the user, its face must stay too, so deleteFaces is not called. The
    // store's 9 becomes the answer, and with nothing changed there is no notice.
    host.scriptInt("userStore.deleteUser", 9);
    const Reply failed = run("del", R"({"item": [{"ID": 7}]})");
    EXPECT_EQ(9, failed.retcode());
    EXPECT_TRUE(host.neverCalled("commands.deleteFaces"));
    EXPECT_EQ(0u, notices());
}

TEST_F(UserHandlerTest, ClearTable) {
    struct Case {
        const char* params;
        std::vector<std::string> calls;
    };
    // A missing type, an empty one and "UserData" clear the same five things in the same order;
    // the other names pick out one of them or the door schedules. Matching is case-sensitive, so
    // "face" clears nothing. An empty call list stands for a refused request.
    const Case cases[] = {
        {R"({})",
         {"userStore.clearUsers()", "userStore.clearPrivateKeys()", "userStore.clearCards()",
          "userStore.clearLicensePlates()", "commands.deleteFaces(1, \"\")",
          "commands.notifyUsersChanged()"}},
        {R"({"type": ""})",
         {"userStore.clearUsers()", "userStore.clearPrivateKeys()", "userStore.clearCards()",
          "userStore.clearLicensePlates()", "commands.deleteFaces(1, \"\")",
          "commands.notifyUsersChanged()"}},
        {R"({"type": "UserData"})",
         {"userStore.clearUsers()", "userStore.clearPrivateKeys()", "userStore.clearCards()",
          "userStore.clearLicensePlates()", "commands.deleteFaces(1, \"\")",
          "commands.notifyUsersChanged()"}},
        {R"({"type": "DoorSchedule"})",
         {"scheduleStore.clearSchedules(-1)", "commands.notifyUsersChanged()"}},
        {R"({"type": "ICKey"})", {"userStore.clearCards()", "commands.notifyUsersChanged()"}},
        {R"({"type": "PrivateKey"})", {"userStore.clearPrivateKeys()", "commands.notifyUsersChanged()"}},
        {R"({"type": "LicensePlate"})", {"userStore.clearLicensePlates()", "commands.notifyUsersChanged()"}},
        {R"({"type": "Face"})", {"commands.deleteFaces(1, \"\")", "commands.notifyUsersChanged()"}},
        {R"({"type": "face"})", {}},
        // A type that is no text names nothing, not everything.
        {R"({"type": ["Face"]})", {}},
        {R"({"type": {"v": "Face"}})", {}},
        {R"({"type": null})", {}},
        {R"({"type": 0})", {}},
    };
    for (const Case& c : cases) {
        FakeHost fresh;
        fresh.scriptInt("scheduleStore.clearSchedules", 0);
        const Reply reply = runUser(cbb, &fresh, "clear", c.params);
        EXPECT_EQ(c.calls, effects(fresh)) << c.params;
        // The expected code follows from the call list: rows without calls must answer -1 and
        // "error param", so a refusal can never hide a partial clear.
        EXPECT_EQ(c.calls.empty() ? -1 : 0, reply.retcode()) << c.params;
        EXPECT_EQ(c.calls.empty() ? "error param" : "OK", reply.message()) << c.params;
    }
    FakeHost failing;
    // Two steps fail, and the answer is 4 because private keys are cleared before cards. The
    // plates, which come after both, are still cleared once: a failed step does not end the
    // sequence.
    failing.scriptInt("userStore.clearPrivateKeys", 4);
    failing.scriptInt("userStore.clearCards", 5);
    const Reply reply = runUser(cbb, &failing, "clear", "{}");
    EXPECT_EQ(4, reply.retcode());
    EXPECT_EQ("Failed", reply.message());
    EXPECT_EQ(1u, failing.calls("userStore.clearLicensePlates").size());
}

TEST_F(UserHandlerTest, MissingServicesCountAsFailures) {
    storeUser("A", 3);
    // The user store is the one left in place, since these actions cannot work without it. With
    // settings gone there is no capacity mode to read, and with commands gone neither faces nor
    // notices can be sent.
    for (const char* getter : {"settings", "commands", "files", "scheduleStore", "system"}) host.setNullGetter(getter);
    // Looks at rc, where the next two lines look at retcode(), so this line does not pin down what
    // the reply says about the add. The schedules cannot be cleared without their store and give
    // -1; a deletion counts as done even though no notice can follow.
    EXPECT_EQ(0, run("add", R"({"item": [{"Name": "B", "CardCode": "1:2:3:4:5:6", "FaceFileName": "a.jpg"}]})").rc);
    EXPECT_EQ(-1, run("clear", R"({"type": "DoorSchedule"})").retcode());
    EXPECT_EQ(0, run("del", R"({"item": [{"ID": 3}]})").retcode());
}

TEST(UserHandlerOnceTest, FirstRequestPreparesTheQrCodeDirectoryOnce) {
    // The callback reports through its return value, which the parent sees as the exit code. A
    // failed EXPECT inside the child would not be counted in the parent process, so the comparison
    // is made by hand.
    const testsupport::ChildResult child = testsupport::runInChild([] {
        NewUserHandler handler;
        NewApiCbb cbb({{"user", &handler}});
        FakeHost host;
        // Both commands report 1, and still the second runs after the first and neither is
        // repeated by the next request.
        host.scriptInt("system.runCommand", 1);
        // The type is unknown and the request is refused, yet it counts as the first one: the
        // directory is prepared before the action is looked at.
        runUser(cbb, &host, "clear", R"({"type": "nothing"})");
        runUser(cbb, &host, "get", "{}");
        // The order matters, as the mode cannot be set on a directory that does not exist yet.
        const std::vector<std::string> expected = {"system.runCommand(\"mkdir -p '/tmp/qrcode'\")",
                                                   "system.runCommand(\"chmod 777 -R '/tmp/qrcode'\")"};
        return host.calls("system.runCommand") == expected ? 0 : 1;
    });
    EXPECT_TRUE(child.exitedWith(0));
}

TEST(UserHandlerOnceTest, ConcurrentFirstRequestsRunTheCommandsOnce) {
    const testsupport::ChildResult child = testsupport::runInChild([] {
        NewUserHandler handler;
        NewApiCbb cbb({{"user", &handler}});
        FakeHost host;
        std::vector<std::thread> threads;
        // The threads share one handler and one host, so they compete for the same first request.
        // They capture by reference, which holds because they are joined before those locals go
        // away.
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { runUser(cbb, &host, "get", "{}"); });
        for (std::thread& t : threads) t.join();
        // Two is one mkdir and one chmod; eight separate preparations would make 16.
        return host.calls("system.runCommand").size() == 2 ? 0 : 1;
    });
    EXPECT_TRUE(child.exitedWith(0));
}

TEST_F(UserHandlerTest, HostileStoreContents) {
    host.setUserNullTexts(true);
    host.setHostileText(true);
    host.setEnumerationIgnoresStop(true);
    host.scriptInt("userStore.supportsQrCode", 1);
    host.scriptInt("userStore.supportsContactDetails", 1);
    FakeHost::FakeUser user;
    // Two plates that were never filled in, so the listing also meets records with default
    // contents.
    user.plates.resize(2);
    storeUser("A", 3);
    user.record.id = 4;
    host.addUser(user);
    const Reply listed = run("get", "{}");
    EXPECT_EQ(0, listed.retcode());
    ASSERT_EQ(2u, listed.data().find("item")->size());
    // The user was stored as "A", but the host hands out null texts here, and these must be read
    // as empty, not dereferenced.
    EXPECT_EQ("", listed.data().find("item")->elements()[0].find("Name")->asString());
    // Changing a user begins with an enumeration, which here does not end when told to. The update
    // must still hit user 3 while user 4 is in the store as well.
    EXPECT_EQ(0, run("set", R"({"item": [{"ID": 3, "Name": "x"}]})").retcode());
    EXPECT_EQ("x", host.users().at(3).record.name);
}

TEST(UserHandlerFuzzTest, SeedsForEveryUserActionAnswerWithJson) {
    const std::string params[] = {
        R"({"page": "2", "Query": "%", "SourceType": "Cloud"})",
        R"({"item": [{"Name": "A", "PrivatePIN": "1;2", "CardCode": "A:B", "LicensePlate": [{"Code": "P1"}]}]})",
        R"({"item": [{"ID": 1, "Name": "B", "LicensePlate": [{}, 3]}, {"ID": "2", "IsWebAPI": 1}]})",
        R"({"item": [{"ID": 1}, {"ID": 3, "DelType": "Face"}]})",
        R"({"type": "DoorSchedule"})",
        R"({"type": "QrCode", "UserPerID": "1"})",
        R"({"uploadPath": "/tmp/x.tgz", "uploadFileName": "UserData.tgz"})",
    };
    const char* const actions[] = {"get", "add", "set", "del", "clear", "export", "import"};
    for (const char* action : actions) {
        // Every action gets every parameter text, including those made for another action: 7
        // actions, 7 texts and 2 tails give 98 runs. A mismatch such as "del" with an upload path
        // must be answered too.
        for (const std::string& json : params) {
            // Both parities: the fuzz host is hostile for inputs of odd length.
            for (const std::string& tail : {std::string(), std::string(" ")}) {
                // The view, action and JSON are separated by zero bytes. They are appended as
                // characters because the literal "\0" would be taken as an empty string and add
                // nothing. The length is passed along for the same reason. The extra space flips
                // the parity without changing what the JSON means.
                const std::string seed = std::string("user") + '\0' + action + '\0' + json + tail;
                EXPECT_EQ(0, fuzzNewApiView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
            }
        }
    }
}

}  // namespace

/*
 * Checks the conversions between JSON items, UserRecord and the UserEntry form exchanged with the
 * host. The first tests cover lenient number and token readers; the next build a record from JSON,
 * either fresh or merged over a stored one. The last turn a record into an entry with toEntry,
 * then write it as JSON with keys chosen by the host's support flags, or copy it back through
 * lookupCallback. storedUser is the common base record for the merge, output and lookup tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/handlers/UserRecord.h"
#include "support/FakeHost.h"

using testsupport::FakeHost;

namespace {

ApiValue json(const std::string& text) {
    return parseJsonText(text.c_str());
}

// Two different failure answers are kept apart. The fallback, 77 here, is for a missing key, null,
// an object, an array or 1.5. Text that is present but is not plain digits within int32 gives -1,
// including "", "-3" and "+3". Booleans read as 1 and 0. The text "2147483647" is the largest
// accepted; one more gives -1.
TEST(UserReadersTest, IntParamTable) {
    struct Case {
        const char* item;
        int32_t expected;
    };
    const Case cases[] = {
        {R"({"ID": 12})", 12},       {R"({"ID": "12"})", 12},         {R"({"ID": "0042"})", 42},
        {R"({"ID": "12a"})", -1},    {R"({"ID": ""})", -1},           {R"({"ID": "-3"})", -1},
        {R"({"ID": "+3"})", -1},     {R"({"ID": true})", 1},          {R"({"ID": false})", 0},
        {R"({"ID": null})", 77},     {R"({"ID": {}})", 77},           {R"({"ID": []})", 77},
        {R"({"ID": 1.5})", 77},      {R"({"other": 1})", 77},         {R"({"ID": "2147483647"})", 2147483647},
        {R"({"ID": "2147483648"})", -1}, {R"({"ID": "99999999999999999999999"})", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, intParam(json(c.item), "ID", 77)) << c.item;
    // An item that is an array has no keys and ends in the fallback too.
    EXPECT_EQ(77, intParam(ApiValue::makeArray(), "ID", 77));
}

TEST(UserReadersTest, PositiveIntSplitAndNumericId) {
    struct Case {
        const char* item;
        bool ok;
        int32_t value;
    };
    // These rules differ from intParam: "+5" is accepted, while true and zero are refused.
    // "4294967297" is 2^32 + 1 and would turn into 1 if it were simply cut to 32 bits, so the
    // range has to be checked before narrowing.
    const Case cases[] = {{R"({"ID": 5})", true, 5},         {R"({"ID": "5"})", true, 5},
                          {R"({"ID": 0})", false, 0},        {R"({"ID": -4})", false, 0},
                          {R"({"ID": "abc"})", false, 0},    {R"({"ID": "0"})", false, 0},
                          {R"({"ID": true})", false, 0},     {R"({"ID": "4294967297"})", false, 0},
                          {R"({"ID": "+5"})", true, 5},      {R"({"ID": "-5"})", false, 0},
                          {R"({"ID": "5x"})", false, 0},     {R"({})", false, 0}};
    for (const Case& c : cases) {
        int32_t out = 0;
        EXPECT_EQ(c.ok, getPositiveInt(json(c.item), "ID", &out)) << c.item;
        // Refused rows expect 0, so a partial parse such as the 5 of "5x" must not be left in out.
        EXPECT_EQ(c.value, out) << c.item;
    }
    const auto tokens = [](const std::string& text, const char* delimiters) {
        std::vector<std::string> seen;
        forEachToken(text, delimiters, [&](const std::string& token) {
            seen.push_back(token);
            return true;
        });
        return seen;
    };
    // Empty pieces are skipped: "1;;2;" gives two tokens, not four.
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), tokens("1;;2;", ";"));
    // Each character of the delimiter text separates on its own; they are not matched as the
    // sequence ":;".
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), tokens(":a;b::c", ":;"));
    EXPECT_TRUE(tokens("", ";").empty());
    // Positions count from 0 over the non-empty tokens a, b and c, so 1 is b, and 3 lies past the
    // end and gives an empty text.
    EXPECT_EQ("b", tokenAt(":a;b::c", ":;", 1));
    EXPECT_EQ("", tokenAt(":a;b::c", ":;", 3));
    // A visit that answers false ends the walk there.
    std::vector<std::string> firstTwo;
    // The token that stops the walk has still been visited: "2" is stored before the size test
    // fails, and "3" is never seen.
    EXPECT_FALSE(forEachToken("1;2;3", ";", [&](const std::string& token) {
        firstTwo.push_back(token);
        return firstTwo.size() < 2;
    }));
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), firstTwo);
    // Leading zeros are dropped, and 0 is the answer both for text that is not a number and for
    // one too large for 64 bits. The largest int64 value must still be read in full.
    EXPECT_EQ(42, numericUserId("0042"));
    EXPECT_EQ(0, numericUserId("A42"));
    EXPECT_EQ(0, numericUserId("99999999999999999999"));
    EXPECT_EQ(INT64_C(9223372036854775807), numericUserId("9223372036854775807"));
}

TEST(UserFromJsonTest, FreshRecordDefaults) {
    // A null second argument means there is no stored user. Most numbers then start at -1, but
    // role, liftMode and fingerId start at 0.
    const UserRecord r = userFromJson(json(R"({"Name": "A"})"), nullptr);
    EXPECT_EQ(-1, r.id);
    EXPECT_EQ(-1, r.type);
    EXPECT_EQ(-1, r.effectiveType);
    EXPECT_EQ(-1, r.frequency);
    EXPECT_EQ(-1, r.adminPermission);
    EXPECT_EQ(0, r.role);
    EXPECT_EQ(0, r.liftMode);
    EXPECT_EQ(0, r.fingerId);
    EXPECT_TRUE(r.licensePlates.empty());
    EXPECT_EQ(0, r.contact.present);
    // A contact that is absent has priority 1, whereas one filled from JSON without a Priority key
    // gets -1, as the next record shows.
    EXPECT_EQ(1, r.contact.priority);

    // The non-empty phone makes the contact present and FaceUrl sets hasFace. "A42" is not a
    // number, so numericUserId is 0.
    const UserRecord id = userFromJson(json(R"({"UserID": "A42", "PhoneNum": "100", "FaceUrl": "f"})"), nullptr);
    EXPECT_EQ(0, id.numericUserId);
    EXPECT_EQ(-1, id.contact.contactUserId);
    EXPECT_EQ(-1, id.contact.priority);
    EXPECT_EQ(1, id.contact.present);
    EXPECT_EQ(1, id.hasFace);
    EXPECT_EQ(0, id.hasFinger);
    EXPECT_EQ(42, userFromJson(json(R"({"UserID": "0042"})"), nullptr).numericUserId);
}

TEST(UserFromJsonTest, PlatesTable) {
    // Of the six elements, the one with an empty code and the bare 7 are dropped, so B2 moves up
    // to index 1. LongTermEnable becomes 1 for 1 or "1"; both 2 and "yes" become 0.
    const UserRecord r = userFromJson(
        json(R"({"LicensePlate": [{"Code": "A1", "LongTermEnable": 1, "StartTime": "s", "EndTime": "e"},
                                   {"Code": ""}, 7, {"Code": "B2", "LongTermEnable": "1"},
                                   {"Code": "C3", "LongTermEnable": 2}, {"Code": "D4", "LongTermEnable": "yes"}]})"),
        nullptr);
    ASSERT_EQ(4u, r.licensePlates.size());
    EXPECT_EQ("A1", r.licensePlates[0].code);
    EXPECT_EQ(1, r.licensePlates[0].longTermEnable);
    EXPECT_EQ("s", r.licensePlates[0].startTime);
    EXPECT_EQ("e", r.licensePlates[0].endTime);
    // The start text is kept as given, and reading the JSON leaves the stamp at 0.
    EXPECT_EQ(0, r.licensePlates[0].startStamp);
    EXPECT_EQ(1, r.licensePlates[1].longTermEnable);
    EXPECT_EQ(0, r.licensePlates[2].longTermEnable);
    EXPECT_EQ(0, r.licensePlates[3].longTermEnable);
    // A single plate object without the surrounding array is not accepted as a list of one.
    EXPECT_TRUE(userFromJson(json(R"({"LicensePlate": {"Code": "A"}})"), nullptr).licensePlates.empty());
}

// Most values differ from the fresh defaults, so a test can tell a kept field from a reset one:
// liftMode is 4 here and 0 in a fresh record.
UserRecord storedUser() {
    UserRecord e;
    e.id = 5;
    e.name = "Old";
    e.userId = "77";
    e.numericUserId = 77;
    e.room = "R1";
    e.type = -1;
    e.role = 3;
    e.effectiveType = 2;
    e.liftMode = 4;
    e.fingerId = 9;
    e.faceStatus = 6;
    e.faceUrl = "face";
    e.scheduleRelay = "1001-1";
    e.contact.phoneNum = "100";
    e.contact.group = "G";
    e.contact.priority = 3;
    e.contact.present = 1;
    LicensePlateRecord plate;
    plate.code = "P1";
    e.licensePlates.push_back(plate);
    return e;
}

TEST(UserFromJsonTest, MergeKeepsStoredFieldsUnlessWebApi) {
    const UserRecord existing = storedUser();
    // Missing keys keep their stored values, but a present key does not always win: the FingerId
    // of 1 is ignored and 9 remains.
    const UserRecord merged = userFromJson(json(R"({"ID": 5, "Name": "B", "FingerId": 1, "Role": {}})"), &existing);
    EXPECT_EQ("B", merged.name);
    EXPECT_EQ("R1", merged.room);
    EXPECT_EQ(2, merged.effectiveType);
    EXPECT_EQ(-1, merged.role);  // present but of the wrong kind
    EXPECT_EQ(4, merged.liftMode);
    EXPECT_EQ(9, merged.fingerId);
    EXPECT_EQ(6, merged.faceStatus);
    EXPECT_EQ("1001-1", merged.scheduleRelay);
    // storedUser fills faceUrl without setting hasFace; the merged flag has to agree with the kept
    // URL.
    EXPECT_EQ(1, merged.hasFace);
    EXPECT_EQ(77, merged.numericUserId);
    ASSERT_EQ(1u, merged.licensePlates.size());
    EXPECT_EQ(1, merged.contact.present);
    EXPECT_EQ(3, merged.contact.priority);

    // The IsWebAPI key turns merging off here even though its value is false and a stored user is
    // passed. Fields the item does not name return to their fresh defaults, and the stored plates
    // and contact are not carried over.
    const UserRecord fresh = userFromJson(json(R"({"ID": 5, "Name": "B", "IsWebAPI": false})"), &existing);
    EXPECT_EQ("", fresh.room);
    EXPECT_EQ(-1, fresh.effectiveType);
    EXPECT_EQ(0, fresh.fingerId);
    EXPECT_EQ(0, fresh.faceStatus);
    EXPECT_EQ(0, fresh.hasFace);
    EXPECT_TRUE(fresh.licensePlates.empty());
    EXPECT_EQ(0, fresh.contact.present);
}

TEST(UserFromJsonTest, ContactCases) {
    UserContact stored;
    stored.phoneNum = "100";
    stored.group = "G";
    stored.email = "e@x";
    stored.priority = 3;
    stored.dialAccount = 2;
    stored.present = 1;

    // Fresh: filled only with a non-empty phone; its numbers default to -1.
    EXPECT_EQ(0, contactFromJson(json(R"({"PhoneNum": ""})"), nullptr, false).present);
    const UserContact fresh = contactFromJson(json(R"({"PhoneNum": "1", "Group": "X"})"), nullptr, false);
    EXPECT_EQ(1, fresh.present);
    EXPECT_EQ("X", fresh.group);
    EXPECT_EQ(-1, fresh.priority);
    EXPECT_EQ(-1, fresh.dialAccount);

    // Merge: an empty phone removes, a missing phone keeps and changes only present keys.
    EXPECT_EQ(0, contactFromJson(json(R"({"PhoneNum": ""})"), &stored, true).present);
    // Priority arrives as text and is stored as the number 5; dialAccount is not named and stays
    // 2.
    const UserContact kept = contactFromJson(json(R"({"Email": "n@x", "Priority": "5"})"), &stored, true);
    EXPECT_EQ(1, kept.present);
    EXPECT_EQ("100", kept.phoneNum);
    EXPECT_EQ("G", kept.group);
    EXPECT_EQ("n@x", kept.email);
    EXPECT_EQ(5, kept.priority);
    EXPECT_EQ(2, kept.dialAccount);
    // In merge mode without a stored contact, an email alone does not create one.
    EXPECT_EQ(0, contactFromJson(json(R"({"Email": "n@x"})"), nullptr, true).present);
    // A phone does create one, and its unnamed numbers get the same -1 as in a fresh contact.
    const UserContact added = contactFromJson(json(R"({"PhoneNum": "9"})"), nullptr, true);
    EXPECT_EQ(1, added.present);
    EXPECT_EQ(-1, added.priority);
}

TEST(UserToJsonTest, KeysFollowSupportFlags) {
    UserRecord record = storedUser();
    // In the QR code link these characters must become %20, %26 and %23. A bare & would begin
    // another query parameter and a bare # would end the query.
    record.userId = "a b&c#";
    // The record still holds phone "100" and group "G", but with present at 0 the output must
    // ignore them and give an empty PhoneNum, group "Default", priority "1" and dial account "0".
    record.contact.present = 0;
    UserEntry entry;
    toEntry(record, &entry);

    struct Case {
        bool qr, finger, roles, details;
    };
    // The mixed rows separate qr and roles from finger and details, so keys tied to the wrong one
    // of these pairs would show up.
    const Case cases[] = {{false, false, false, false}, {true, true, true, true}, {true, false, true, false},
                          {false, true, false, true}};
    for (const Case& c : cases) {
        FakeHost host;
        host.scriptInt("userStore.supportsQrCode", c.qr);
        host.scriptInt("userStore.supportsFingerprint", c.finger);
        host.scriptInt("userStore.supportsUserRoles", c.roles);
        host.scriptInt("userStore.supportsContactDetails", c.details);
        host.scriptText("settings.getDeviceAddress", "10.0.0.9");
        // FaceStatus is expected to be "1", the faceState of this host user, and not the 6 in the
        // record. The id of 5 matches the entry's.
        FakeHost::FakeUser stored;
        stored.record.id = 5;
        stored.plates.push_back(storedUser().licensePlates[0]);
        stored.faceState = 1;
        host.addUser(stored);

        const ApiValue item = userToJson(entry, &host);
        EXPECT_EQ(c.qr, item.has("QrCodeUrl"));
        EXPECT_EQ(c.finger, item.has("FingerUrl") && item.has("FingerId"));
        EXPECT_EQ(c.roles, item.has("Role") && item.has("AdminPermission"));
        EXPECT_EQ(c.details, item.has("Email") && item.has("ContactBuilding") && item.has("ContactDepartment"));
        if (c.qr) {
            EXPECT_EQ("https://10.0.0.9/api/user/export?type=QrCode&UserPerID=a%20b%26c%23",
                      item.find("QrCodeUrl")->asString());
        }
        if (c.details) {
            EXPECT_EQ("Default", item.find("ContactBuilding")->asString());
        }
        // The output mixes kinds: these two are JSON integers, while numbers such as ID,
        // FaceStatus and Priority are written as text.
        EXPECT_EQ(ApiValueKind::Int, item.find("LiftMode")->kind());
        EXPECT_EQ(ApiValueKind::Int, item.find("LockDownBypass")->kind());
        EXPECT_EQ("5", item.find("ID")->asString());
        EXPECT_EQ("1", item.find("FaceStatus")->asString());
        EXPECT_EQ("Default", item.find("Group")->asString());
        EXPECT_EQ("", item.find("PhoneNum")->asString());
        EXPECT_EQ("1", item.find("Priority")->asString());
        EXPECT_EQ("0", item.find("DialAccount")->asString());
        ASSERT_EQ(1u, item.find("LicensePlate")->size());
        EXPECT_EQ("P1", item.find("LicensePlate")->elements()[0].find("Code")->asString());
        EXPECT_EQ("0", item.find("LicensePlate")->elements()[0].find("LongTermEnable")->asString());
    }
    // Letters, digits and the marks - . _ ~ pass through without escaping.
    EXPECT_EQ("https://h/api/user/export?type=QrCode&UserPerID=Ab9-._~", qrCodeUrlFor("h", "Ab9-._~"));
}

TEST(UserToJsonTest, NullTextsAndNullPointers) {
    UserEntry entry;
    // Zeroing the entry makes its text pointers null, and each must be written as an empty text.
    std::memset(&entry, 0, sizeof entry);
    // The contact has to be marked present for its null texts to be read. Group is then empty, not
    // the "Default" given for an absent contact.
    entry.contactPresent = 1;
    FakeHost host;
    const ApiValue item = userToJson(entry, &host);
    EXPECT_EQ("", item.find("Name")->asString());
    EXPECT_EQ("", item.find("PhoneNum")->asString());
    EXPECT_EQ("", item.find("Group")->asString());

    ApiValue array = ApiValue::makeArray();
    // The callbacks accept a null record or a null context and return 0 instead of using the
    // pointer.
    EXPECT_EQ(0, plateToJsonCallback(nullptr, &array));
    EXPECT_EQ(0, listCallback(&entry, nullptr));
    UserPage page;
    EXPECT_EQ(0, listCallback(&entry, &page));
    EXPECT_EQ(0, lookupCallback(nullptr, nullptr));
}

TEST(UserLookupTest, KeepsTheFirstUserDelivered) {
    UserRecord first = storedUser();
    UserRecord second = storedUser();
    second.id = 6;
    second.name = "Other";
    UserEntry a, b;
    toEntry(first, &a);
    toEntry(second, &b);
    // A null text in the entry must arrive in the target as an empty string.
    a.room = nullptr;
    UserRecord target;
    UserLookup lookup;
    lookup.target = &target;
    EXPECT_EQ(0, lookupCallback(&a, &lookup));
    // The second delivery also returns 0 but changes nothing: found stays 1 and the target keeps
    // id 5 and name "Old".
    EXPECT_EQ(0, lookupCallback(&b, &lookup));
    EXPECT_EQ(1, lookup.found);
    EXPECT_EQ(5, target.id);
    EXPECT_EQ("Old", target.name);
    EXPECT_EQ("", target.room);
    // storedUser has plate P1, yet the target ends up with none, so a caller that needs plates
    // cannot get them from this lookup alone.
    EXPECT_TRUE(target.licensePlates.empty());
    EXPECT_EQ(1, target.contact.present);
}

}  // namespace

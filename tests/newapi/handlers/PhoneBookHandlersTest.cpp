/*
 * Sends requests for the contact, group and dialreplace targets through the view layer against a
 * fake host, and checks both the JSON reply and the calls that reached the stores. A test scripts
 * answers under "service.operation" keys, calls run() with a target, an action and parameter text,
 * then compares the reply with the host's journal. Keys with a suffix such as ":total" or ":id"
 * script the values an operation hands back beside its result. Scripts and journal belong to a
 * FakeHost, so table cases build a fresh one each, while tests that reuse a host depend on the
 * order of their steps.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "tests/newapi/HandlerRun.h"
#include "support/FakeHost.h"

using testsupport::FakeHost;

// Declared by hand because the fuzz test below calls the entry point directly. The parameter types
// must match the definition, or the link fails.
int fuzzNewApiView(const uint8_t* data, size_t size);

namespace {

using Reply = testsupport::ViewReply;

// One NewApiCbb is built on the first call and serves every later one, so whatever differs between
// cases has to come from the host passed in.
Reply run(FakeHost& host, const char* target, const std::string& action, const std::string& params) {
    static NewApiCbb cbb;
    return testsupport::runView(cbb, &host, target, action, params);
}

// Journal lines of one service, without its availability checks.
std::vector<std::string> storeCalls(const FakeHost& host, const std::string& service) {
    std::vector<std::string> lines;
    // rfind with position 0 matches only at the start of the line, so a service name inside an
    // argument does not count. Lines of "commands." are let in whichever service is asked for,
    // which lets one list prove the order of a store write and its notification.
    for (const std::string& line : host.journal())
        if ((line.rfind(service, 0) == 0 && line.find(".isSupported(") == std::string::npos) ||
            line.rfind("commands.", 0) == 0)
            lines.push_back(line);
    return lines;
}

// ---- contact ----

TEST(ContactHandlerTest, GetTypeMatrix) {
    struct Case {
        bool cloudMode;
        const char* type;
        const char* query;  // "" when refused with "Error Param"
    };
    // The type is compared exactly, so "Local" is refused where "local" works. An empty type means
    // the cloud query in both modes, and cloud mode turns "local" down.
    const Case cases[] = {
        {false, "", "queryCloudContacts"},   {false, "cloud", "queryCloudContacts"},
        {false, "local", "queryLocalContacts"}, {false, "Local", ""},
        {true, "", "queryCloudContacts"},    {true, "cloud", "queryCloudContacts"},
        {true, "local", ""},                 {true, "x", ""},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.scriptInt("contactStore.isCloudMode", c.cloudMode);
        // The option is expected as the third argument of the cloud query only. 7 differs from the
        // page number 2, so swapped arguments would show.
        host.scriptInt("settings.getContactSourceOption", 7);
        host.scriptInt("contactStore.queryCloudContacts", 1);
        host.scriptInt("contactStore.queryLocalContacts", 1);
        const Reply reply =
            run(host, "contact", "get", std::string(R"({"page": 2, "keyword": "a'%\u00e9", "type": ")") + c.type + "\"}");
        const std::string label = std::string(c.type) + (c.cloudMode ? " cloud mode" : "");
        // A refused type must not touch either query, so the refusal has to come before the store
        // is asked.
        if (!*c.query) {
            EXPECT_EQ(-1, reply.retcode()) << label;
            EXPECT_EQ("Error Param", reply.message()) << label;
            EXPECT_TRUE(host.neverCalled("contactStore.queryCloudContacts")) << label;
            EXPECT_TRUE(host.neverCalled("contactStore.queryLocalContacts")) << label;
            continue;
        }
        EXPECT_EQ(0, reply.retcode()) << label;
        const std::vector<std::string> calls = host.calls(std::string("contactStore.") + c.query);
        ASSERT_EQ(1u, calls.size()) << label;
        // For the cloud query this gives ("a'%é", 2, 7, ptr) and for the local one ("a'%é", 2,
        // ptr), with é as its two UTF-8 bytes.
        const std::string expected = std::string("contactStore.") + c.query + "(\"a'%\xc3\xa9\", 2, " +
                                     (std::string(c.query) == "queryCloudContacts" ? "7, " : "") + "ptr)";
        EXPECT_EQ(expected, calls[0]) << label;
    }
}

// One host is used throughout and rescripted between requests. Rows and totals set earlier stay in
// place, so each later step changes only what it names.
TEST(ContactHandlerTest, ReplyItemsAndFailedQueries) {
    FakeHost host;
    host.scriptInt("contactStore.queryLocalContacts", 1);
    // The total is set apart from the number of rows: "num" must report 42 while "curPageNum"
    // counts the 2 rows returned.
    host.scriptInt("contactStore.queryLocalContacts:total", 42);
    // The columns are ID, Name, Phone, Priority, Account, Floor and Group. "<null>" cells must
    // come out as empty strings, and the numeric columns stay strings in the reply.
    host.scriptRows("contactStore.queryLocalContacts", {{"3", "Ann", "100", "2", "1", "F1", "G"},
                                                       {"4", "<null>", "<null>", "0", "0", "<null>", "<null>"}});
    Reply reply = run(host, "contact", "get", R"({"type": "local"})");
    EXPECT_EQ(R"({ "curPageNum": 2, "item": [ { "Account": "1", "Floor": "F1", "ID": "3", "Name": "Ann", )"
              R"("Phone": "100", "Priority": "2" }, { "Account": "0", "Floor": "", "ID": "4", "Name": "", )"
              R"("Phone": "", "Priority": "0" } ], "num": 42 })",
              reply.dataJson());
    // With groups off the reply above has no "Group" key at all, although the rows carry the
    // column. Switching groups on must add the key, also for the row whose group is null.
    host.scriptInt("contactStore.isGroupEnabled", 1);
    reply = run(host, "contact", "get", R"({"type": "local"})");
    EXPECT_EQ("G", reply.data().find("item")->elements()[0].find("Group")->asString());
    EXPECT_EQ("", reply.data().find("item")->elements()[1].find("Group")->asString());

    // The query result is 0 for failure and 1 for success. The rows are still scripted, so this
    // shows that the result decides and not the presence of data.
    host.scriptInt("contactStore.queryLocalContacts", 0);
    reply = run(host, "contact", "get", R"({"type": "local"})");
    EXPECT_EQ(-1, reply.retcode());
    EXPECT_EQ("Failed", reply.message());

    host.scriptInt("contactStore.queryCloudContacts:total", 9);
    // The first row has ID 0 and an empty company, and its reply drops "ID", "Group", "Company"
    // and "IsDisplay" even though the group and display columns are filled. The second row keeps
    // all of them, with ID and IsDisplay as numbers.
    host.scriptRows("contactStore.queryCloudContacts",
                    {{"0", "B", "N", "AN", "Name", "G", "", "L", "P", "1"}, {"5", "B", "N", "AN", "Name", "G", "Co", "L", "P", "1"}});
    host.scriptInt("contactStore.queryCloudContacts", 1);
    reply = run(host, "contact", "get", "{}");
    EXPECT_EQ(R"({ "curPageNum": 2, "item": [ { "APTName": "AN", "APTNum": "N", "Building": "B", "Landline": "L", )"
              R"("Name": "Name", "Phone": "P" }, { "APTName": "AN", "APTNum": "N", "Building": "B", "Company": "Co", )"
              R"("Group": "G", "ID": 5, "IsDisplay": 1, "Landline": "L", "Name": "Name", "Phone": "P" } ], "num": 9 })",
              reply.dataJson());
    // A failed cloud query answers success with an empty page, unlike the failed local query
    // above, which answers -1. The scripted total of 9 must not leak into "num".
    host.scriptInt("contactStore.queryCloudContacts", 0);
    reply = run(host, "contact", "get", R"({"type": "cloud"})");
    EXPECT_EQ(0, reply.retcode());
    EXPECT_EQ(R"({ "curPageNum": 0, "item": [], "num": 0 })", reply.dataJson());
}

// The whole batch has to be checked before the first write. With the names "a", "" and "c", not
// even "a" may be added, since a later refusal would leave half a batch behind.
TEST(ContactHandlerTest, BatchValidationRefusesBeforeAnyWrite) {
    struct Case {
        const char* action;
        const char* params;
    };
    // Besides missing and empty lists, the table covers an object in place of the array, a stray
    // key next to "item", an element that is no object, IDs of 0 or below, and "ID" given together
    // with "item".
    const Case cases[] = {
        {"add", R"({})"},
        {"add", R"({"item": []})"},
        {"add", R"({"item": {"Name": "a"}})"},
        {"add", R"({"item": [{"Name": "a"}], "page": 1})"},
        {"add", R"({"item": [{"Name": "a"}, {"Name": ""}, {"Name": "c"}]})"},
        {"add", R"({"item": [{"Name": "a"}, 3]})"},
        {"set", R"({"item": [{"ID": 2}, {"Name": "b"}]})"},
        {"set", R"({"item": [{"ID": 0}]})"},
        {"del", R"({"item": [{"ID": 2}], "ID": 3})"},
        {"del", R"({"item": [{"ID": 2}, {"ID": -1}]})"},
        {"del", R"({"ID": 0})"},
        {"del", R"({})"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        const Reply reply = run(host, "contact", c.action, c.params);
        EXPECT_EQ(-1, reply.retcode()) << c.action << c.params;
        EXPECT_EQ("Error Param", reply.message()) << c.action << c.params;
        // All three writes are checked whatever the action, so a request routed to the wrong
        // operation is caught too.
        for (const char* write : {"contactStore.addContact", "contactStore.updateContact", "contactStore.deleteContact"})
            EXPECT_TRUE(host.neverCalled(write)) << c.action << c.params;
    }
    // A host may put "target" and "action" among the parameters.
    FakeHost host;
    // The stray "page" above is refused, so this pins "target" and "action" as names the key check
    // must let through.
    host.scriptInt("contactStore.addContact", 0);
    EXPECT_EQ(0, run(host, "contact", "add", R"({"item": [{"Name": "a"}], "target": "contact", "action": "add"})").retcode());
}

TEST(ContactHandlerTest, BatchStopsAtTheFirstRefusal) {
    struct Case {
        const char* action;
        const char* params;
        const char* operation;
        const char* line;
    };
    // Each expected log line counts from zero: with three elements and the second one refused,
    // succeeded is 1 and failed_index is also 1. One delete ID is a string, which must count like
    // a number.
    const Case cases[] = {
        {"add", R"({"item": [{"Name": "a"}, {"Name": "b"}, {"Name": "c"}]})", "contactStore.addContact",
         "[NewContactHandler] batch add failed total=3 succeeded=1 failed_index=1 ret=-3"},
        {"set", R"({"item": [{"ID": 1}, {"ID": 2}, {"ID": 3}]})", "contactStore.updateContact",
         "[NewContactHandler] batch set failed total=3 succeeded=1 failed_index=1 ret=-3"},
        {"del", R"({"item": [{"ID": 1}, {"ID": "2"}, {"ID": 3}]})", "contactStore.deleteContact",
         "[NewContactHandler] batch delete failed total=3 succeeded=1 failed_index=1 ret=-3"},
    };
    for (const Case& c : cases) {
        FakeHost host;
        // The trailing 0 would be the answer to a third call. Exactly two recorded calls prove
        // that the batch ended at -3 and did not go on to the last element.
        host.scriptSequence(c.operation, {0, -3, 0});
        const Reply reply = run(host, "contact", c.action, c.params);
        EXPECT_EQ(-3, reply.retcode()) << c.action;
        EXPECT_EQ("Failed", reply.message()) << c.action;
        EXPECT_EQ(2u, host.calls(c.operation).size()) << c.action;
        // Comparing the complete list also proves that the failure is logged once, not once per
        // remaining element.
        EXPECT_EQ(std::vector<std::string>{c.line}, host.errorLines()) << c.action;
        EXPECT_TRUE(host.neverCalled("commands.notifyGroupsChanged"));
    }
}

TEST(ContactHandlerTest, UnreadableDeleteIdsNeverReachTheStore) {
    // Read as the other deletes read ids: none of these names a contact.
    for (const char* id : {R"("3abc")", "true", R"("7; DROP")", "1.5", "null", R"(" 4")", "[1]"}) {
        // Each ID is tried alone and as the middle element of a batch. In the batch the readable 2
        // comes first and must not be deleted either, so all IDs are read before the first
        // deletion.
        for (const std::string& params :
             {std::string(R"({"ID": )") + id + "}",
              std::string(R"({"item": [{"ID": 2}, {"ID": )") + id + "}, {\"ID\": 4}]}"}) {
            FakeHost host;
            // The store is scripted to succeed, so the -1 has to come from reading the ID. The
            // message is "Failed" here, while a missing, zero or negative ID gives "Error Param".
            host.scriptInt("contactStore.deleteContact", 0);
            const Reply reply = run(host, "contact", "del", params);
            EXPECT_EQ(-1, reply.retcode()) << params;
            EXPECT_EQ("Failed", reply.message()) << params;
            EXPECT_TRUE(host.neverCalled("contactStore.deleteContact")) << params;
        }
    }
    FakeHost host;
    host.scriptInt("contactStore.deleteContact", 0);
    // A string with a plus sign is readable and reaches the store as plain 2. The deletions keep
    // the order of the request.
    EXPECT_EQ(0, run(host, "contact", "del", R"({"item": [{"ID": "+2"}, {"ID": 4}]})").retcode());
    EXPECT_EQ((std::vector<std::string>{"contactStore.deleteContact(2)", "contactStore.deleteContact(4)"}),
              host.calls("contactStore.deleteContact"));
}

TEST(ContactHandlerTest, EntriesCarryTheMaskAndGroupOnlyWhenGroupsAreOn) {
    FakeHost host;
    host.scriptInt("contactStore.addContact", 0);
    host.scriptInt("contactStore.updateContact", 0);
    // An add ignores the given ID 9 and passes 0. The null phone becomes an empty string but still
    // counts as present, and the group is dropped because groups are off.
    run(host, "contact", "add", R"({"item": [{"ID": 9, "Name": "a", "Phone": null, "Group": "G"}]})");
    host.scriptInt("contactStore.isGroupEnabled", 1);
    run(host, "contact", "set", R"({"item": [{"ID": 9, "Priority": "x", "Floor": 2, "Group": "G", "Account": 1}]})");
    // The mask marks which fields the request carried, one bit each in the printed order: ID 1,
    // Name 2, Phone 4. 1 + 2 + 4 gives 7, and the dropped group adds nothing.
    EXPECT_EQ(std::vector<std::string>{"contactStore.addContact(ID=0 Name=\"a\" Phone=\"\" Priority=0 Account=0 "
                                       "Floor=\"\" Group=\"\" mask=7, ptr)"},
              host.calls("contactStore.addContact"));
    // Groups are on now, so ID, Priority, Account, Floor and Group give 1 + 8 + 16 + 32 + 64 =
    // 121. The priority "x" is passed as 0 yet keeps its bit, so the store sees a priority that
    // was sent. The number 2 for the floor becomes a string.
    EXPECT_EQ(std::vector<std::string>{"contactStore.updateContact(ID=9 Name=\"\" Phone=\"\" Priority=0 Account=1 "
                                       "Floor=\"2\" Group=\"G\" mask=121)"},
              host.calls("contactStore.updateContact"));
    host.scriptInt("contactStore.deleteContact", 0);
    EXPECT_EQ(0, run(host, "contact", "del", R"({"ID": 5})").retcode());
    EXPECT_EQ(std::vector<std::string>{"contactStore.deleteContact(5)"}, host.calls("contactStore.deleteContact"));
}

TEST(ContactHandlerTest, CloudModeRefusesChanges) {
    FakeHost host;
    host.scriptInt("contactStore.isCloudMode", 1);
    // The same body goes to all four actions, and the answer must be identical, so no action can
    // skip the mode check.
    for (const char* action : {"add", "set", "del", "clear"}) {
        const Reply reply = run(host, "contact", action, R"({"item": [{"ID": 1, "Name": "a"}]})");
        EXPECT_EQ(-1, reply.rc) << action;
        EXPECT_EQ(-1, reply.retcode()) << action;
        EXPECT_EQ("Not Support", reply.message()) << action;
    }
    EXPECT_TRUE(host.neverCalled("contactStore.clearContacts"));
    FakeHost local;
    // Outside cloud mode the store's own nonzero result is passed on as the retcode, here 4, and
    // is not turned into -1.
    local.scriptInt("contactStore.clearContacts", 4);
    const Reply cleared = run(local, "contact", "clear", "{}");
    EXPECT_EQ(4, cleared.retcode());
    EXPECT_EQ("Failed", cleared.message());
}

// ---- group ----

TEST(GroupHandlerTest, GetClampsThePage) {
    FakeHost host;
    // Ten groups leave nothing for page 2, so the request falls back to offset 0. The count has to
    // be asked before the list, because the offset depends on it.
    host.scriptInt("groupStore.countGroups", 10);
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({std::to_string(i + 1), "g" + std::to_string(i)});
    host.scriptRows("groupStore.listGroups", rows);
    const Reply reply = run(host, "group", "get", R"({"page": 2})");
    EXPECT_EQ((std::vector<std::string>{"groupStore.countGroups()", "groupStore.listGroups(0, 10)"}),
              storeCalls(host, "groupStore."));
    EXPECT_EQ(10, reply.data().find("curPageNum")->asInt());
    EXPECT_EQ(10, reply.data().find("num")->asInt());
    // The element is converted to a node so that it can be serialized on its own. The smart
    // pointer keeps the node alive while serializeJson reads through the raw one.
    JsonNodePtr first = toJsonValue(reply.data().find("item")->elements()[0]);
    EXPECT_EQ(R"({ "ID": "1", "Name": "g0" })", serializeJson(first.get()));
}

TEST(GroupHandlerTest, AddAndSetStopAfterANegativeResult) {
    struct Case {
        const char* action;
        std::vector<int64_t> results;
        int32_t retcode;
        size_t replies;
    };
    // Only a negative result ends the batch: {0, -2, 0} stops with two replies. A positive one
    // lets it continue, as in {1, 0, -5} with three replies, but still spoils the overall answer,
    // as {0, 0, 3} shows.
    const Case cases[] = {{"add", {0, -2, 0}, -1, 2}, {"add", {0, 0, 3}, -1, 3}, {"add", {0, 0, 0}, 0, 3},
                          {"set", {1, 0, -5}, -1, 3}, {"set", {0, 0, 0}, 0, 3}};
    for (const Case& c : cases) {
        FakeHost host;
        const std::string operation = std::string("groupStore.") + (std::string(c.action) == "add" ? "addGroup" : "updateGroup");
        host.scriptSequence(operation, c.results);
        // An added group answers with the ID handed out by the store, so the second reply carries
        // "12" and not the requested "2". An update echoes the requested ID.
        host.scriptSequence("groupStore.addGroup:id", {11, 12, 13});
        const Reply reply = run(host, "group", c.action,
                                R"({"item": [{"ID": 1, "Name": "a"}, {"ID": "2", "Name": "b"}, {"Name": "c"}]})");
        EXPECT_EQ(c.retcode, reply.retcode()) << c.action;
        EXPECT_EQ(c.retcode == 0 ? "OK" : "Failed", reply.message()) << c.action;
        const ApiValue& items = *reply.data().find("item");
        // The second element is read below, so a wrong count has to end the test here instead of
        // indexing past the end.
        ASSERT_EQ(c.replies, items.size()) << c.action;
        EXPECT_EQ(static_cast<int32_t>(c.replies), reply.data().find("num")->asInt());
        EXPECT_EQ(static_cast<int32_t>(c.results[1]), items.elements()[1].find("Ret")->asInt());
        EXPECT_EQ(std::string(c.action) == "add" ? "12" : "2", items.elements()[1].find("ID")->asString());
        EXPECT_EQ(c.replies, host.calls(operation).size());
        // Listeners get one notification per batch, also when it stopped early, because earlier
        // elements may already have changed the store.
        EXPECT_EQ(1u, host.calls("commands.notifyGroupsChanged").size()) << c.action;
    }
    FakeHost host;
    EXPECT_EQ("error param", run(host, "group", "add", R"({"item": []})").message());
    EXPECT_TRUE(host.neverCalled("commands.notifyGroupsChanged"));
}

TEST(GroupHandlerTest, DelOutcomes) {
    struct Case {
        const char* name;
        const char* items;
        std::vector<int64_t> results;
        std::vector<std::string> deletes;
        int32_t retcode;
        bool notice;
    };
    // A negative ID is passed over and the answer stays OK, whereas an empty or unreadable ID ends
    // the batch with -1, so the 5 behind it is never deleted. In that case the notice depends on
    // an earlier deletion having succeeded. A store failure does not stop the loop: with {6, 0}
    // both deletions run and the first failure, 6, is the answer.
    const Case cases[] = {
        {"all deleted", R"([{"ID": 3}, {"ID": "4"}])", {0, 0}, {"3", "4"}, 0, true},
        {"negative skipped", R"([{"ID": -1}])", {}, {}, 0, true},
        {"empty id after a deletion", R"([{"ID": 3}, {"ID": ""}, {"ID": 5}])", {0}, {"3"}, -1, true},
        {"empty id first", R"([{"Name": "x"}, {"ID": 5}])", {}, {}, -1, false},
        {"empty id after a failed deletion", R"([{"ID": 3}, {}])", {7}, {"3"}, -1, false},
        {"letters are no id", R"([{"ID": "abc"}])", {}, {}, -1, false},
        {"first failure answers", R"([{"ID": 1}, {"ID": 2}])", {6, 0}, {"1", "2"}, 6, true},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.scriptSequence("groupStore.deleteGroup", c.results);
        const Reply reply = run(host, "group", "del", std::string(R"({"item": )") + c.items + "}");
        EXPECT_EQ(c.retcode, reply.retcode()) << c.name;
        EXPECT_EQ(c.retcode == 0 ? "OK" : "Failed", reply.message()) << c.name;
        std::vector<std::string> expected;
        for (const std::string& id : c.deletes) expected.push_back("groupStore.deleteGroup(" + id + ")");
        EXPECT_EQ(expected, host.calls("groupStore.deleteGroup")) << c.name;
        EXPECT_EQ(c.notice ? 1u : 0u, host.calls("commands.notifyGroupsChanged").size()) << c.name;
        // The failure is carried by the retcode inside the reply alone; rc stays 0 even when a
        // deletion was refused.
        EXPECT_EQ(0, reply.rc) << c.name;
    }
    FakeHost host;
    const Reply cleared = run(host, "group", "clear", "{}");
    EXPECT_EQ(0, cleared.retcode());
    // The exact list fixes the order: the groups are cleared first and the notification follows,
    // so whoever reacts to it reads the new state.
    EXPECT_EQ((std::vector<std::string>{"groupStore.clearGroups()", "commands.notifyGroupsChanged()"}),
              storeCalls(host, "groupStore."));
}

// ---- dialreplace ----

std::vector<std::vector<std::string>> rules(int count) {
    // IDs start at 100, so the first ID on a page reveals its offset: 120 means that 20 rules were
    // skipped. The sixth column is null and must come out as an empty "Replace3".
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < count; ++i)
        rows.push_back({std::to_string(100 + i), "1", "0" + std::to_string(i), "a", "b", "<null>", "", ""});
    return rows;
}

TEST(DialReplaceHandlerTest, PageWindows) {
    struct Case {
        const char* params;
        int32_t taken;
        const char* firstId;
    };
    // Pages hold ten rules, so page 3 of 25 has the last five and page 4 is empty instead of
    // falling back as groups do. Without a page everything is returned. Page 214748365 starts at
    // 2147483640, which fits 32 bits, but its end at 2147483650 does not, so the window arithmetic
    // must not wrap.
    const Case cases[] = {{R"({"page": 3})", 5, "120"},
                          {R"({"page": 4})", 0, ""},
                          {R"({})", 25, "100"},
                          {R"({"page": 2147483647})", 0, ""},
                          {R"({"page": "214748365"})", 0, ""}};
    for (const Case& c : cases) {
        FakeHost host;
        host.scriptRows("dialReplaceStore.listRules", rules(25));
        host.scriptInt("dialReplaceStore.listRules", 1);
        const Reply reply = run(host, "dialreplace", "get", c.params);
        EXPECT_EQ(0, reply.rc) << c.params;
        EXPECT_EQ(25, reply.data().find("num")->asInt()) << c.params;
        EXPECT_EQ(c.taken, reply.data().find("curPageNum")->asInt()) << c.params;
        const ApiValue& items = *reply.data().find("item");
        ASSERT_EQ(static_cast<size_t>(c.taken), items.size()) << c.params;
        if (c.taken) {
            EXPECT_EQ(c.firstId, items.elements()[0].find("ID")->asString());
            EXPECT_EQ("", items.elements()[0].find("Replace3")->asString());
            EXPECT_EQ("1", items.elements()[0].find("Line")->asString());
        }
    }
    // Nothing is scripted here, and the listing counts as failed. The reply must still carry an
    // empty page next to the error, so callers can read the same keys.
    FakeHost failing;
    const Reply reply = run(failing, "dialreplace", "get", "{}");
    EXPECT_EQ(-1, reply.rc);
    EXPECT_EQ(-1, reply.retcode());
    EXPECT_EQ("Failed", reply.message());
    EXPECT_EQ(R"({ "curPageNum": 0, "item": [], "num": 0 })", reply.dataJson());
}

TEST(DialReplaceHandlerTest, BatchRepliesAndOneCommit) {
    FakeHost host;
    // The second rule is refused with -4, yet the request as a whole answers 0. Callers have to
    // look at "Ret" in each element to find failures.
    host.scriptSequence("dialReplaceStore.addRule", {0, -4});
    host.scriptSequence("dialReplaceStore.addRule:id", {7});
    Reply reply = run(host, "dialreplace", "add",
                      R"({"item": [{"Prefix": "00", "Replace1": "1"}, {"ID": 5, "Prefix": "01"}]})");
    EXPECT_EQ(0, reply.rc);
    EXPECT_EQ(0, reply.retcode());
    EXPECT_EQ(R"({ "item": [ { "ID": "7", "Prefix": "00", "Ret": 0 }, { "ID": "5", "Prefix": "01", "Ret": -4 } ], "num": 2 })",
              reply.dataJson());
    EXPECT_EQ(1u, host.calls("dialReplaceStore.commitRules").size());
    // A rule without an ID is passed as -1, both in the record and as the last argument. The 7 in
    // the reply comes from the store.
    EXPECT_EQ("dialReplaceStore.addRule(ID=-1 Line=0 Prefix=\"00\" Replace=\"1\",\"\",\"\",\"\",\"\", -1)",
              host.calls("dialReplaceStore.addRule")[0]);

    // Without this the deletion's commit count would include the one made by the add.
    host.clearJournal();
    // Two results serve three store calls: the bare 5 has no "ID", so it goes out as -1 and is
    // expected to come back with -1. "abc" gets the same -1 without any call.
    host.scriptSequence("dialReplaceStore.deleteRule", {0, 2});
    reply = run(host, "dialreplace", "del", R"({"item": [{"ID": 3}, {"ID": 99}, {"ID": "abc"}, 5]})");
    EXPECT_EQ(R"({ "item": [ { "ID": "3", "Ret": 0 }, { "ID": "99", "Ret": 2 }, { "ID": "-1", "Ret": -1 }, )"
              R"({ "ID": "-1", "Ret": -1 } ], "num": 4 })",
              reply.dataJson());
    // "abc" names no rule; an element without an "ID" keeps the store's own answer.
    EXPECT_EQ((std::vector<std::string>{"dialReplaceStore.deleteRule(3)", "dialReplaceStore.deleteRule(99)",
                                        "dialReplaceStore.deleteRule(-1)"}),
              host.calls("dialReplaceStore.deleteRule"));
    EXPECT_EQ(1u, host.calls("dialReplaceStore.commitRules").size());

    host.clearJournal();
    reply = run(host, "dialreplace", "set", R"({"item": {}})");
    EXPECT_EQ(-1, reply.rc);
    EXPECT_EQ("error param", reply.message());
    EXPECT_TRUE(host.neverCalled("dialReplaceStore.commitRules"));

    reply = run(host, "dialreplace", "clear", "{}");
    // The journal was emptied before the refused set, so this exact list also proves that the
    // refusal left no store call behind. Clearing needs its own commit afterwards.
    EXPECT_EQ((std::vector<std::string>{"dialReplaceStore.clearRules()", "dialReplaceStore.commitRules()"}),
              storeCalls(host, "dialReplaceStore."));
    EXPECT_EQ(0, reply.retcode());
}

TEST(DialReplaceHandlerTest, ExportOutcomes) {
    struct Case {
        const char* name;
        int64_t ret;
        const char* message;
        bool published;
        int rc;
        const char* answer;
    };
    // A nonzero result wins and is explained by the store's message, or by "Failed" when that is
    // empty. A result of 0 is not enough: if the archive is missing at its public path, the answer
    // is -1.
    const Case cases[] = {{"store message", 5, "disk full", true, 5, "disk full"},
                          {"no message", 6, "", true, 6, "Failed"},
                          {"not published", 0, "", false, -1, "Failed"},
                          {"published", 0, "", true, 0, "OK"}};
    for (const Case& c : cases) {
        FakeHost host;
        host.scriptInt("dialReplaceStore.exportRules", c.ret);
        // The directory differs from the download directory on purpose, to show that the store's
        // directory is not used for the move.
        host.scriptText("dialReplaceStore.exportRules:pathBuffer", "/somewhere/else/rules_1.tgz");
        host.scriptText("dialReplaceStore.exportRules:messageBuffer", c.message);
        host.scriptText("settings.getDownloadDir", "/www/download");
        host.scriptText("network.getHostAddress", "10.0.0.2");
        // The export is judged by the presence of this fixed name, so it is scripted separately
        // from the store's result.
        if (c.published) host.setPathPresent("/www/download/DialReplace.tgz");
        const Reply reply = run(host, "dialreplace", "export", "{}");
        EXPECT_EQ(c.rc, reply.rc) << c.name;
        EXPECT_EQ(c.rc, reply.retcode()) << c.name;
        EXPECT_EQ(c.answer, reply.message()) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ("http://10.0.0.2/download/DialReplace.tgz", reply.data().find("url")->asString());
            // Only the base name of the store's path counts.
            EXPECT_EQ(3u, host.calls("system.runCommand").size());
            EXPECT_EQ("system.runCommand(\"mv '/www/download/rules_1.tgz' '/www/download/DialReplace.tgz'\")",
                      host.calls("system.runCommand").back());
        }
    }
}

TEST(DialReplaceHandlerTest, ImportOutcomes) {
    struct Case {
        const char* name;
        const char* params;
        bool valid;
        int64_t ret;
        int rc;
        const char* message;
        bool imported;
    };
    // The path has to be absolute, free of "..", end in .xml and be accepted by the host's upload
    // check. The relative and ".." rows script that check to accept, so the handler has to refuse
    // them by itself. The messages are compared character by character, including spelling and
    // line ends.
    const Case cases[] = {
        {"no path", R"({})", true, 0, -1, "Upload Failed..\n", false},
        {"not xml", R"({"uploadPath": "/up/rules.txt"})", true, 0, -1, "unspport file type..\n", false},
        {"not an upload", R"({"uploadPath": "/up/rules.xml"})", false, 0, -1, "Upload Failed..\n", false},
        {"relative", R"({"uploadPath": "up/rules.xml"})", true, 0, -1, "Upload Failed..\n", false},
        {"dot dot", R"({"uploadPath": "/up/../etc/x.xml"})", true, 0, -1, "Upload Failed..\n", false},
        {"imported", R"({"uploadPath": "/up/rules.xml"})", true, 0, 0, "OK", true},
        {"refused", R"({"uploadPath": "/up/rules.xml"})", true, 3, 3, "import failed...", true},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.scriptInt("files.isValidUpload", c.valid);
        host.scriptInt("dialReplaceStore.importRules", c.ret);
        const Reply reply = run(host, "dialreplace", "import", c.params);
        EXPECT_EQ(c.rc, reply.rc) << c.name;
        EXPECT_EQ(c.rc, reply.retcode()) << c.name;
        EXPECT_EQ(c.message, reply.message()) << c.name;
        EXPECT_EQ(c.imported ? 1u : 0u, host.calls("dialReplaceStore.importRules").size()) << c.name;
        // The uploaded file is removed once the store has been asked, even when it refused with 3.
        // A path turned down earlier must not be deleted, since it may not be an upload at all.
        EXPECT_EQ(c.imported ? 1u : 0u, host.calls("files.deleteUploadedFile").size()) << c.name;
        // Rules are committed only after a successful import.
        EXPECT_EQ(c.imported && c.ret == 0 ? 1u : 0u, host.calls("dialReplaceStore.commitRules").size()) << c.name;
    }
}

// ---- ids of every edit ----

TEST(PhoneBookHandlersTest, UnreadableIdsReachNoStore) {
    struct Case {
        const char* target;
        const char* action;
        const char* params;
        const char* actor;  // the store call that acts on what the id names
        std::string acted;  // its line for record 3
        int32_t retcode;    // of the refusal
        const char* message;
        const char* data;  // of the refusal, or nullptr when it has none
    };
    // $ID is replaced by each spelling under test. The refusals differ by target: contacts give no
    // data, group edits show the ID as "0", and dial rules show "-1" inside an overall OK. The
    // contact mask of 3 is ID 1 plus Name 2.
    const std::vector<Case> cases = {
        {"contact", "set", R"({"item": [{"ID": $ID, "Name": "a"}]})", "contactStore.updateContact",
         R"(contactStore.updateContact(ID=3 Name="a" Phone="" Priority=0 Account=0 Floor="" Group="" mask=3))",
         -1, "Error Param", nullptr},
        {"contact", "del", R"({"ID": $ID})", "contactStore.deleteContact", "contactStore.deleteContact(3)",
         -1, "Failed", nullptr},
        {"group", "add", R"({"item": [{"ID": $ID, "Name": "a"}]})", "groupStore.addGroup",
         R"(groupStore.addGroup(ID=3 Name="a"))", -1, "Failed",
         R"({ "item": [ { "ID": "0", "Name": "a", "Ret": -1 } ], "num": 1 })"},
        {"group", "set", R"({"item": [{"ID": $ID, "Name": "a"}]})", "groupStore.updateGroup",
         R"(groupStore.updateGroup(ID=3 Name="a"))", -1, "Failed",
         R"({ "item": [ { "ID": "0", "Name": "a", "Ret": -1 } ], "num": 1 })"},
        {"group", "del", R"({"item": [{"ID": $ID}]})", "groupStore.deleteGroup", "groupStore.deleteGroup(3)",
         -1, "Failed", nullptr},
        {"dialreplace", "add", R"({"item": [{"ID": $ID, "Prefix": "0"}]})", "dialReplaceStore.addRule",
         R"(dialReplaceStore.addRule(ID=3 Line=0 Prefix="0" Replace="","","","","", 3))", 0, "OK",
         R"({ "item": [ { "ID": "-1", "Prefix": "0", "Ret": -1 } ], "num": 1 })"},
        {"dialreplace", "set", R"({"item": [{"ID": $ID, "Prefix": "0"}]})", "dialReplaceStore.updateRule",
         R"(dialReplaceStore.updateRule(ID=3 Line=0 Prefix="0" Replace="","","","",""))", 0, "OK",
         R"({ "item": [ { "ID": "-1", "Prefix": "0", "Ret": -1 } ], "num": 1 })"},
        {"dialreplace", "del", R"({"item": [{"ID": $ID}]})", "dialReplaceStore.deleteRule",
         "dialReplaceStore.deleteRule(3)", 0, "OK", R"({ "item": [ { "ID": "-1", "Ret": -1 } ], "num": 1 })"},
    };
    for (const Case& c : cases) {
        for (const std::string& id : testsupport::unreadableIds()) {
            // The trace adds the target, action and ID to any failure inside the loop, since the
            // checks themselves do not name the case.
            SCOPED_TRACE(std::string(c.target) + " " + c.action + " " + id);
            FakeHost host;
            const Reply reply = run(host, c.target, c.action, testsupport::withId(c.params, id));
            EXPECT_EQ(c.retcode, reply.retcode());
            EXPECT_EQ(c.message, reply.message());
            if (c.data) {
                EXPECT_EQ(c.data, reply.dataJson());
            }
            EXPECT_TRUE(host.neverCalled(c.actor));
        }
        // The counterpart to the loop above: a handler that refused every ID would pass there, so
        // each spelling of 3 must reach the store as the same single call.
        for (const std::string& id : testsupport::cleanIdsOf3()) {
            SCOPED_TRACE(std::string(c.target) + " " + c.action + " " + id);
            FakeHost host;
            run(host, c.target, c.action, testsupport::withId(c.params, id));
            EXPECT_EQ(std::vector<std::string>{c.acted}, host.calls(c.actor));
        }
    }
}

TEST(PhoneBookFuzzTest, SeedsForTheThreeTargetsAnswerWithJson) {
    const char* const targets[] = {"contact", "group", "dialreplace"};
    const char* const actions[] = {"get", "add", "set", "del", "clear", "export", "import"};
    // Every body is sent to every action, so many do not fit, such as an upload path for a group.
    // These combinations must be answered as well, not only well-formed requests.
    const char* const params[] = {R"({"page": 3, "type": "local", "keyword": "k"})",
                                  R"({"item": [{"ID": 1, "Name": "a", "Prefix": "0"}, 4, {"ID": ""}]})",
                                  R"({"ID": 2})", R"({"uploadPath": "/up/a.xml"})"};
    for (const char* target : targets)
        for (const char* action : actions)
            for (const char* json : params)
                for (const std::string& tail : {std::string(), std::string(" ")}) {
                    // The fuzz entry takes target, action and JSON separated by NUL bytes. Adding
                    // the character '\0' appends a real byte, whereas a "\0" literal would append
                    // nothing, and the length has to come from size() because the text contains
                    // NULs.
                    const std::string seed = std::string(target) + '\0' + action + '\0' + json + tail;
                    EXPECT_EQ(0, fuzzNewApiView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
                }
}

}  // namespace

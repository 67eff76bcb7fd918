/*
 * Checks the door log handler from its conversions up to whole requests. Turning a record into a
 * display item, a relay text into a list and parameters into a filter are tested by direct calls;
 * get, del, clear and export then run over a scripted FakeHost, with answers and host calls
 * compared as text. The handler is one shared object that remembers its export state between
 * requests, so tests that export set the state first and leave it at -1. One of them exports from
 * a second thread to make two exports overlap.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/JsonBridge.h"
#include "newapi/handlers/NewDoorLogHandler.h"
#include "support/FakeHost.h"
#include "tests/newapi/HandlerRun.h"

using testsupport::FakeHost;
using testsupport::answer;
using testsupport::apiRequest;
using testsupport::runHandler;
using Lines = std::vector<std::string>;

namespace {

// The object from toJsonValue lives until the end of the full expression, long enough for
// serializeJson to read it through the raw pointer.
std::string json(const ApiValue& value) {
    return serializeJson(toJsonValue(value).get());
}

// The cast gives access to the export state and is not checked at run time, so the getter has to
// return a NewDoorLogHandler. Requests use the same object, so a state set here is the one they
// see.
NewDoorLogHandler& doorLogHandler() {
    return *static_cast<NewDoorLogHandler*>(getNewDoorLogHandler());
}

// Date, time and ID are fixed and must match the records built in the test below. The two defaults
// are the texts for access mode 1 and reader 1, which those records carry.
std::string item(const char* type, const char* name, const char* status, const char* code, const char* userId,
                 const char* relays, const char* accessMode = "Entry", const char* reader = "WiegandA") {
    return std::string(R"({ "AccessMode": ")") + accessMode + R"(", "Code": ")" + code +
           R"(", "Date": "2026-12-12", "ID": "5", "Name": ")" + name + R"(", "Reader": ")" + reader +
           R"(", "RelayID": ")" + relays + R"(", "Status": ")" + status + R"(", "Time": "10:00:00", "Type": ")" +
           type + R"(", "UserID": ")" + userId + R"(" })";
}

// A failed record, status 0, loses its user ID and relays. Its name becomes "Visitor" if it is
// empty, "--" or "Unknown", but "Unknow" is kept. A status without a name, such as 7 or -1, shows
// as "None".
TEST(DoorLogHandlerTest, RecordsToDisplayItems) {
    struct Case {
        DoorLogRecord record;
        std::string item;
    };
    auto record = [](int32_t type, int32_t status, const char* name, const char* userId) {
        return DoorLogRecord{5, type, status, 1, 1, name, "1234", "2026-12-12", "10:00:00", userId, "1SA"};
    };
    // Some types hide fields: 11 blanks name, code and user, while 10 and 12 blank code and user.
    // Type 2 counts as a public PIN only if the name is "Public PIN" and the user is "-"; type 3
    // does so under any name. A blank is put into "InputA" only for type 12 and a single capital
    // letter, so "InputAB" and "Inputa" stay. Types without a name, here 16 and 19, give "Unknow".
    const Case cases[] = {
        {record(1, 1, "Ann", "U1"), item("Card", "Ann", "Success", "1234", "U1", "A,SA")},
        {record(11, 1, "Ann", "U1"), item("HTTP", "", "Success", "", "", "A,SA")},
        {record(1, 0, "--", "U1"), item("Card", "Visitor", "Failed", "1234", "", "")},
        {record(1, 0, "Unknown", "U1"), item("Card", "Visitor", "Failed", "1234", "", "")},
        {record(1, 0, "", "U1"), item("Card", "Visitor", "Failed", "1234", "", "")},
        {record(1, 0, "Unknow", "U1"), item("Card", "Unknow", "Failed", "1234", "", "")},
        {record(2, 1, "Public PIN", "-"), item("Public PIN", "Public PIN", "Success", "", "", "A,SA")},
        {record(2, 1, "Public PIN", "U1"), item("PIN", "Public PIN", "Success", "1234", "U1", "A,SA")},
        {record(3, 1, "Bob", "U1"), item("Public PIN", "Public PIN", "Success", "", "", "A,SA")},
        {record(10, 3, "Bob", "U1"), item("DTMF", "Bob", "Cancelled", "", "", "A,SA")},
        {record(12, 1, "InputA", "U1"), item("Input", "Input A", "Success", "", "", "A,SA")},
        {record(12, 1, "InputAB", "U1"), item("Input", "InputAB", "Success", "", "", "A,SA")},
        {record(12, 1, "Inputa", "U1"), item("Input", "Inputa", "Success", "", "", "A,SA")},
        {record(1, 1, "InputA", "U1"), item("Card", "InputA", "Success", "1234", "U1", "A,SA")},
        {record(18, 1, "K", "U1"), item("KIRO Pro", "K", "Success", "1234", "U1", "A,SA")},
        {record(13, 1, "K", "U1"), item("ONVIF", "K", "Success", "1234", "U1", "A,SA")},
        {record(16, 7, "K", "U1"), item("Unknow", "K", "None", "1234", "U1", "A,SA")},
        {record(19, -1, "K", "U1"), item("Unknow", "K", "None", "1234", "U1", "A,SA")},
        {DoorLogRecord{5, 1, 1, -1, 9, "K", "1234", "2026-12-12", "10:00:00", "U1", ""},
         item("Card", "K", "Success", "1234", "U1", "", "Normal", "Internal")},
        {DoorLogRecord{5, 1, 1, 2, 5, "K", "1234", "2026-12-12", "10:00:00", "U1", "3"},
         item("Card", "K", "Success", "1234", "U1", "C", "Exit", "RS485A3")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record.name + " type " + std::to_string(c.record.type));
        EXPECT_EQ(c.item, json(doorLogItem(c.record)));
    }
}

// The digits 1, 2 and 3 stand for A, B and C, and S forms a pair with the letter after it, so 12SA
// gives A,B,SA. Repeats are kept, as 1A gives A,A, and text with no known relay gives an empty
// list.
TEST(DoorLogHandlerTest, RelayTextsToLists) {
    const std::pair<const char*, const char*> cases[] = {
        {"12SA", "A,B,SA"}, {"SB", "SB"},       {"1A", "A,A"},   {"", ""},       {"123", "A,B,C"},
        {"ABC", "A,B,C"},   {"SASB", "SA,SB"},  {"SSAB", "SA"}, {"3C", "C,C"}, {"x9", ""}};
    for (const auto& c : cases) EXPECT_EQ(c.second, doorLogRelayList(c.first)) << c.first;
}

TEST(DoorLogHandlerTest, ParametersToFilters) {
    struct Case {
        const char* params;
        bool hasPage;
        int32_t page;
        int32_t status, reader, offset, count;
    };
    // Names are matched with their case: "success" is no status and gives 2, "wiegandA" is no
    // reader and gives -1. The offset is (page - 1) * 10, so page 3 starts at 20 and page 0 at 0.
    // The largest page would overflow 32 bits and is held at 2147483647. Without a page, offset
    // and count are both 0, whatever number is passed.
    const Case cases[] = {
        {R"({})", false, -1, 2, -1, 0, 0},
        {R"({"Status": "Success", "Reader": "Internal"})", true, 1, 1, 0, 0, 10},
        {R"({"Status": "Failed", "Reader": "RS485A3"})", true, 3, 0, 5, 20, 10},
        {R"({"Status": "Cancelled", "Reader": "WiegandA"})", true, 0, 3, 1, 0, 10},
        {R"({"Status": "success", "Reader": "wiegandA"})", false, 3, 2, -1, 0, 0},
        {R"({"Status": "None", "Reader": ""})", true, 2147483647, 2, -1, 2147483647, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const DoorLogFilter f = doorLogFilter(parseJsonText(c.params), c.hasPage, c.page);
        EXPECT_EQ(c.status, f.status);
        EXPECT_EQ(c.reader, f.reader);
        EXPECT_EQ(c.offset, f.offset);
        EXPECT_EQ(c.count, f.count);
    }
    // Quotes and percent signs reach the filter unchanged, and the number 7 is taken as text.
    const DoorLogFilter f =
        doorLogFilter(parseJsonText(R"({"TimeStart": "a'b", "TimeEnd": 7, "NameOrCode": "%s"})"), false, 0);
    EXPECT_EQ("a'b", f.timeStart);
    EXPECT_EQ("7", f.timeEnd);
    EXPECT_EQ("%s", f.nameOrCode);
}

TEST(DoorLogHandlerTest, GetCountsThenListsWithOneFilter) {
    FakeHost host;
    // More than the two entries listed, which shows that "num" in the answer comes from the count
    // and not from the length of the list.
    host.scriptInt("doorLogStore.countDoorLogs", 12);
    // The last field of the second entry is true. Its texts, all "x", must come out empty, while
    // ID, type and status are still shown.
    host.scriptDoorLogs({{5, 1, 1, 1, 1, "Ann", "1234", "2026-12-12", "10:00:00", "U1", "1SA", false},
                         {6, 1, 1, 0, 0, "x", "x", "x", "x", "x", "x", true}});
    const testsupport::HandlerRun run = runHandler(
        host, apiRequest("doorlog", "get", R"({"page": "2", "Status": "Success", "NameOrCode": "An"})"));
    const std::string filter =
        R"({start="" end="" nameOrCode="An" status=1 reader=-1 offset=10 count=10})";
    // Count and list have to get the same filter, or the total would not fit the entries. Page "2"
    // gives offset 10.
    EXPECT_EQ((Lines{"doorLogStore.countDoorLogs(" + filter + ")", "doorLogStore.listDoorLogs(" + filter + ")"}),
              run.calls);
    EXPECT_EQ(answer("get", "OK", 0,
                     R"({ "curPageNum": 2, "item": [ )" + item("Card", "Ann", "Success", "1234", "U1", "A,SA") +
                         R"(, { "AccessMode": "Normal", "Code": "", "Date": "", "ID": "6", "Name": "", )"
                         R"("Reader": "Internal", "RelayID": "", "Status": "Success", "Time": "", "Type": "Card", )"
                         R"("UserID": "" } ], "num": 12 })"),
              run.text);
}

TEST(DoorLogHandlerTest, DeleteAndClear) {
    struct Case {
        const char* params;
        int32_t status;
        std::string text;
        Lines calls;
    };
    // An ID may be a number or its text; the rest is refused before the store is called.
    // 4294967301 is 2 to the power of 32 plus 5, so cutting it to 32 bits would delete record 5.
    const Case cases[] = {
        {R"({"ID": 5})", 0, answer("del", "OK", 0), {"doorLogStore.deleteDoorLog(5)"}},
        {R"({"ID": "6"})", 4, answer("del", "Failed", 4), {"doorLogStore.deleteDoorLog(6)"}},
        {R"({})", 0, answer("del", "Error Param", -1), {}},
        {R"({"ID": "abc"})", 0, answer("del", "Error Param", -1), {}},
        {R"({"ID": null})", 0, answer("del", "Error Param", -1), {}},
        {R"({"ID": {}})", 0, answer("del", "Error Param", -1), {}},
        {R"({"ID": 4294967301})", 0, answer("del", "Error Param", -1), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        FakeHost host;
        host.scriptInt("doorLogStore.deleteDoorLog", c.status);
        const testsupport::HandlerRun run = runHandler(host, apiRequest("doorlog", "del", c.params));
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(c.text, run.text);
        EXPECT_EQ(c.calls, run.calls);
    }
    // The pictures are cleared even if clearing the logs failed with 3, and the answer reports the
    // status of the logs.
    for (int32_t status : {0, 3}) {
        FakeHost host;
        host.scriptInt("doorLogStore.clearDoorLogs", status);
        const testsupport::HandlerRun run = runHandler(host, apiRequest("doorlog", "clear"));
        EXPECT_EQ(answer("clear", status ? "Failed" : "OK", status), run.text);
        EXPECT_EQ((Lines{"doorLogStore.clearDoorLogs()", "doorLogStore.clearDoorLogPictures()"}), run.calls);
    }
}

// The filter of an unrestricted export: no texts, any status and reader, no paging.
const char kExportFilter[] = R"({start="" end="" nameOrCode="" status=2 reader=-1 offset=0 count=0})";

struct ExportCase {
    const char* name;
    // 2 means an export is running. A failed export leaves 0 and a successful one -1.
    int32_t stateBefore;
    const char* params;
    const char* downloadDir;
    int32_t storeResult;
    const char* hostAddress;
    std::string text;
    int32_t stateAfter;
    Lines calls;
};

TEST(DoorLogHandlerTest, ExportOutcomesAndState) {
    const std::string exportCall = std::string("doorLogStore.exportDoorLogs({type=\"csv\" filter=") + kExportFilter +
                                   "}, \"/www/download\")";
    const Lines stored = {"settings.getDownloadDir(512)", exportCall};
    const std::string busy = R"({ "message": "The file is being exported." })";
    // The message itself contains a closing bracket followed by a quote, which would end a plain
    // raw string, hence the delimiter x.
    const std::string wrongType = R"x({ "message": "wrong file type(only support xml or csv)" })x";
    // The page is there to be ignored: the expected filter still has offset and count 0.
    const char* csv = R"({"filetype": "csv", "page": 3})";
    // The running state is tested before the file type, so a busy handler answers "busy" even to
    // "pdf" and stays at 2. From the store, -7 is answered like a wrong type with -1, while -8 and
    // 9 keep their number. An empty download directory ends the export before the store is called.
    // The link uses the host address, or the device address if that is empty.
    const std::vector<ExportCase> cases = {
        {"busy, even with a bad type", 2, R"({"filetype": "pdf"})", "/www/download", 0, "", answer("export", "failed", -1, busy),
         2, {}},
        {"wrong type", -1, R"({"filetype": "XML"})", "/www/download", 0, "", answer("export", "failed", -1, wrongType),
         0, {}},
        {"the store refuses the type", 0, csv, "/www/download", -7, "", answer("export", "failed", -1, wrongType), 0,
         stored},
        {"the store cannot write", -1, csv, "/www/download", -8, "",
         answer("export", "Failed", -8, R"({ "message": "failed to write data to file" })"), 0, stored},
        {"the store cannot pack", -1, csv, "/www/download", 9, "",
         answer("export", "Failed", 9, R"({ "message": "failed to compress file" })"), 0, stored},
        {"no download directory", -1, csv, "", 0, "",
         answer("export", "Failed", -1, R"({ "message": "failed to compress file" })"), 0,
         {"settings.getDownloadDir(512)", "settings.defaultDownloadDir()"}},
        {"exported", 0, csv, "/www/download", 0, "192.0.2.7",
         answer("export", "OK", 0, R"({ "url": "http://192.0.2.7/download/DoorLog.tgz" })"), -1,
         {"settings.getDownloadDir(512)", exportCall, "network.getHostAddress(128)"}},
        {"exported, no host address", 0, csv, "/www/download", 0, "",
         answer("export", "OK", 0, R"({ "url": "http://door.local/download/DoorLog.tgz" })"), -1,
         {"settings.getDownloadDir(512)", exportCall, "network.getHostAddress(128)",
          "settings.getDeviceAddress(\"\", 128)"}},
    };
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptText("settings.getDownloadDir", c.downloadDir);
        host.scriptInt("doorLogStore.exportDoorLogs", c.storeResult);
        host.scriptText("network.getHostAddress", c.hostAddress);
        host.scriptText("settings.getDeviceAddress", "door.local");
        // Has to come before the request, because the previous case left its own state in the
        // shared handler.
        doorLogHandler().setExportState(c.stateBefore);
        const testsupport::HandlerRun run = runHandler(host, apiRequest("doorlog", "export", c.params));
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(c.text, run.text);
        EXPECT_EQ(c.stateAfter, doorLogHandler().exportState());
        EXPECT_EQ(c.calls, run.calls);
    }
    doorLogHandler().setExportState(-1);
}

// A store that throws: the export must not stay marked as running.
class ThrowingDoorLogHost : public FakeHost {
public:
    // Only the export throws. isSupported must return true, or the request would be refused before
    // it got there.
    class Store : public IDoorLogStore {
    public:
        int32_t countDoorLogs(const DoorLogFilter*) override { return 0; }
        int32_t listDoorLogs(const DoorLogFilter*, HostRecordCallback<DoorLogEntry>, void*) override { return 0; }
        int32_t exportDoorLogs(const DoorLogExportRequest*, const std::string&) override {
            throw std::runtime_error("store gone");
        }
        int32_t deleteDoorLog(int32_t) override { return 0; }
        int32_t clearDoorLogs() override { return 0; }
        int32_t clearDoorLogPictures() override { return 0; }
        bool isSupported() override { return true; }
    };
    // The store is a member of the host, so the pointer stays valid as long as the host does.
    IDoorLogStore* doorLogStore() override { return &store; }
    Store store;
};

TEST(DoorLogHandlerTest, AThrowingStoreDoesNotLeaveTheExportRunning) {
    ThrowingDoorLogHost host;
    host.scriptText("settings.getDownloadDir", "/www/download");
    doorLogHandler().setExportState(-1);
    // The exception is turned into a general failure answer with rc -1 and does not reach the
    // test.
    const testsupport::HandlerRun run = runHandler(host, apiRequest("doorlog", "export", R"({"filetype": "xml"})"));
    EXPECT_EQ(-1, run.rc);
    EXPECT_EQ(answer("export", "New api native handler failed", -1), run.text);
    // The same state as after an ordinary failure. Had it stayed at 2, every later export would be
    // answered as busy.
    EXPECT_EQ(0, doorLogHandler().exportState());
    doorLogHandler().setExportState(-1);
}

TEST(DoorLogHandlerTest, OverlappingExportsOneAtATime) {
    FakeHost host;
    host.scriptText("settings.getDownloadDir", "/www/download");
    host.scriptInt("doorLogStore.exportDoorLogs", 0);
    host.scriptText("network.getHostAddress", "192.0.2.7");
    doorLogHandler().setExportState(-1);
    // Set before the thread starts; otherwise the first export could be finished before the second
    // request is made.
    host.holdDoorLogExport(true);
    const std::string ok = answer("export", "OK", 0, R"({ "url": "http://192.0.2.7/download/DoorLog.tgz" })");

    std::string first;
    std::thread running([&] { first = runHandler(host, apiRequest("doorlog", "export", R"({"filetype": "xml"})")).text; });
    // Goes on once the first export is inside the store. Without this wait the second request
    // might arrive first and be carried out.
    ASSERT_TRUE(host.waitForDoorLogExport(30));
    // get, del and clear do not wait for the export.
    EXPECT_EQ(0, getNewDoorLogHandler()->handle(apiRequest("doorlog", "clear"), &host, nullptr));
    ApiResult second;
    getNewDoorLogHandler()->handle(apiRequest("doorlog", "export", R"({"filetype": "csv"})"), &host, &second);
    EXPECT_EQ("failed", second.message);
    EXPECT_EQ(R"({ "message": "The file is being exported." })", json(*second.body.find("data")));
    // The release must precede the join, which would otherwise wait for an export that cannot end.
    // The thread writes "first", so it is read only after the join.
    host.holdDoorLogExport(false);
    running.join();
    EXPECT_EQ(ok, first);
    EXPECT_EQ(-1, doorLogHandler().exportState());

    // A further export succeeds, so neither the first one nor the refused one left the handler
    // busy.
    ApiResult third;
    getNewDoorLogHandler()->handle(apiRequest("doorlog", "export", R"({"filetype": "csv"})"), &host, &third);
    EXPECT_EQ("OK", third.message);
}

// The action "clear" works in the tests above; here it is refused only because the store says it
// is not supported.
TEST(DoorLogHandlerTest, RegisteredAndAvailableAsItsStoreSays) {
    EXPECT_STREQ("doorlog", getNewDoorLogHandlerTarget());
    FakeHost host;
    host.setSupported("doorLogStore", false);
    EXPECT_EQ(answer("clear", "Not Support", -1), runHandler(host, apiRequest("doorlog", "clear")).text);
    ApiResult result;
    EXPECT_EQ(-1, getNewDoorLogHandler()->handle(apiRequest("doorlog", "set"), &host, &result));
    EXPECT_EQ("Not Support", result.message);
}

}  // namespace

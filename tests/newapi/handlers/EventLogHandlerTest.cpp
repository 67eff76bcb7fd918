/*
 * Runs event log requests against a FakeHost and compares both the answer text and the calls made
 * to the event store. Reading a page takes two store calls, one for the entries and one for the
 * total, and the same entries can be written in two forms. Exporting first reads an option, then
 * lets the store write the file, and asks for the device address only if that worked. The
 * remaining tests cover the type names used in the entries and the refusals.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/handlers/NewEventLogHandler.h"
#include "support/FakeHost.h"
#include "tests/newapi/HandlerRun.h"

using testsupport::FakeHost;
using testsupport::answer;
using testsupport::apiRequest;
using testsupport::runHandler;
using Lines = std::vector<std::string>;

namespace {

TEST(EventLogHandlerTest, TypeNames) {
    // The last named type here is 21. Anything beyond it or below zero falls back to the text of
    // type 0, so an unknown number from the store cannot index outside the names; INT32_MIN is the
    // extreme of that range.
    const std::pair<int32_t, const char*> names[] = {
        {0, "Data Exception"}, {1, "Input Change"}, {5, "SIP Account State Change"}, {15, "Break-in Alarm"},
        {21, "HTTPS"},         {22, "Data Exception"}, {-1, "Data Exception"}, {INT32_MIN, "Data Exception"}};
    for (const auto& n : names) EXPECT_STREQ(n.second, eventTypeName(n.first)) << n.first;
}

// Without a page the store is asked with offset and limit 0; with one, the limit is 20 and the
// offset (page - 1) * 20, so page 2 starts at 20. For page 2147483647 the product does not fit 32
// bits and is held at the largest int instead of wrapping to a negative offset. Only webRequest 1,
// here sent as text, selects the form with the numeric Type; 2 gives the type's name.
TEST(EventLogHandlerTest, GetFormsAndPages) {
    struct Case {
        const char* params;
        std::string items;
        Lines calls;
    };
    // Listing and counting must get identical filters, or the total would not belong to the
    // entries shown.
    const std::string filters = "\"Login\", \"2026-01-01\", \"2026-12-31\"";
    const Case cases[] = {
        {R"({"Type": "Login", "TimeStart": "2026-01-01", "TimeEnd": "2026-12-31"})",
         R"({ "Date": "2026-12-12", "Event Type": "Login", "ID": "7", "Info": "admin", "Status": "1", "Time": "10:00:00" }, )"
         R"({ "Date": "", "Event Type": "Data Exception", "ID": "8", "Info": "", "Status": "0", "Time": "" })",
         {"eventLogStore.listEvents(" + filters + ", 0, 0)", "eventLogStore.countEvents(" + filters + ")"}},
        {R"({"Type": "Login", "TimeStart": "2026-01-01", "TimeEnd": "2026-12-31", "page": 2, "webRequest": "1"})",
         R"({ "Date": "2026-12-12", "ID": "7", "Info": "admin", "Status": "1", "Time": "10:00:00", "Type": "10" }, )"
         R"({ "Date": "", "ID": "8", "Info": "", "Status": "0", "Time": "", "Type": "22" })",
         {"eventLogStore.listEvents(" + filters + ", 20, 20)", "eventLogStore.countEvents(" + filters + ")"}},
        {R"({"Type": "Login", "TimeStart": "2026-01-01", "TimeEnd": "2026-12-31", "page": 2147483647, "webRequest": 2})",
         R"({ "Date": "2026-12-12", "Event Type": "Login", "ID": "7", "Info": "admin", "Status": "1", "Time": "10:00:00" }, )"
         R"({ "Date": "", "Event Type": "Data Exception", "ID": "8", "Info": "", "Status": "0", "Time": "" })",
         {"eventLogStore.listEvents(" + filters + ", 2147483647, 20)", "eventLogStore.countEvents(" + filters + ")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        FakeHost host;
        // The true flag on event 8 makes its texts come out empty instead of x, y and z, and its
        // type 22 tests the fallback name inside an answer.
        host.scriptEvents({{7, 10, 1, "admin", "2026-12-12", "10:00:00", false}, {8, 22, 0, "x", "y", "z", true}});
        // Differs from the two listed entries on purpose: num must come from the count. At 20 a
        // page, 31 events fill 2 pages, which matches the curPageNum of 2 in all three answers
        // whatever page was requested.
        host.scriptInt("eventLogStore.countEvents", 31);
        const testsupport::HandlerRun run = runHandler(host, apiRequest("eventlog", "get", c.params));
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(answer("get", "OK", 0, R"({ "curPageNum": 2, "item": [ )" + c.items + R"( ], "num": 31 })"),
                  run.text);
        EXPECT_EQ(c.calls, run.calls);
    }
}

TEST(EventLogHandlerTest, ExportAnswersTheUrlOrAnEmptyOne) {
    FakeHost host;
    host.scriptInt("settings.getEventLogExportOption", 3);
    const std::string exportCall = "eventLogStore.exportEvents(\"Login\", \"\", \"2026\", 3)";
    // TimeStart is left out and reaches the store as an empty text, not as an error.
    const char* params = R"({"Type": "Login", "TimeEnd": "2026"})";
    // A status other than 0 is a failure. The answer still carries a url, but an empty one, and
    // the address is not looked up.
    host.scriptInt("eventLogStore.exportEvents", 5);
    testsupport::HandlerRun run = runHandler(host, apiRequest("eventlog", "export", params));
    EXPECT_EQ(answer("export", "FILE PREPARE FAILED!", -1, R"({ "url": "" })"), run.text);
    EXPECT_EQ((Lines{"settings.getEventLogExportOption()", exportCall}), run.calls);

    host.scriptInt("eventLogStore.exportEvents", 0);
    host.scriptText("settings.getDeviceAddress", "192.0.2.7");
    run = runHandler(host, apiRequest("eventlog", "export", params));
    EXPECT_EQ(answer("export", "OK", 0, R"({ "url": "http://192.0.2.7/download/eventlog.csv" })"), run.text);
    // The run lists only its own calls although the host is reused. The address request passes the
    // loopback address as its default.
    EXPECT_EQ((Lines{"settings.getEventLogExportOption()", exportCall,
                     "settings.getDeviceAddress(\"127.0.0.1\", 128)"}),
              run.calls);
}

TEST(EventLogHandlerTest, RegisteredAndAvailableAsItsStoreSays) {
    EXPECT_STREQ("eventlog", getNewEventLogHandlerTarget());
    FakeHost host;
    host.setSupported("eventLogStore", false);
    EXPECT_EQ(answer("get", "Not Support", -1), runHandler(host, apiRequest("eventlog", "get")).text);
    ApiResult result;
    // Calls the handler directly to see the return code and the message it leaves in the result,
    // without the answer text around them.
    EXPECT_EQ(-1, getNewEventLogHandler()->handle(apiRequest("eventlog", "del"), &host, &result));
    EXPECT_EQ("Not Support", result.message);
}

}  // namespace

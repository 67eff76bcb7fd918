/*
 * Sends schedule requests to the handler through a scripted FakeHost and compares the JSON reply
 * and, in most tests, the ordered list of host calls. A case first sets what the store, settings
 * and file services answer and then runs one request, so a call too many or out of order fails
 * just like a wrong reply. The stored schedules and the expected texts near the top belong
 * together: a change to a row has to be followed in its text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/handlers/ExportClaim.h"
#include "newapi/handlers/NewScheduleHandler.h"
#include "support/FakeHost.h"
#include "tests/newapi/HandlerRun.h"

int fuzzNewApiView(const uint8_t* data, size_t size);

using testsupport::FakeHost;
using testsupport::answer;
using testsupport::apiRequest;
using testsupport::runHandler;
using Lines = std::vector<std::string>;
using Schedule = FakeHost::ScriptedSchedule;

namespace {

// One local dated schedule, one cloud schedule without dates, one that runs
// every day, and one whose texts the store leaves null.
std::vector<Schedule> storedSchedules() {
    // Fields run id, display id, type, source, name, seven day flags from Monday to Sunday,
    // holiday exemption, start and end time, start and end date, and a flag for null texts.
    return {
        {1, 101, 0, -1, "Day", {1, 1, 1, 1, 1, 0, 0}, 0, "08:00", "18:00", "2026-01-01", "2026-12-31", false},
        {2, 102, 1, 0, "Night", {0, 0, 0, 0, 0, 1, 1}, 1, "20:00", "06:00", "2026-01-01", "2026-02-01", false},
        {3, 103, 2, -1, "Always", {0, 0, 0, 0, 0, 0, 0}, 0, "00:00", "23:59", "2026-01-01", "2026-02-01", false},
        {4, 104, 0, -1, "unnamed", {1, 0, 1, 0, 1, 0, 1}, 0, "", "", "", "", true},
    };
}

// Replies list their keys in alphabetical order and give these numbers as strings. Day has Type 0,
// and its stored dates come back.
const char kDayFull[] =
    R"({ "DateEnd": "2026-12-31", "DateStart": "2026-01-01", "DisplayID": "101", "Fri": "1", )"
    R"("HolidayExemption": "0", "ID": "1", "Mon": "1", "Name": "Day", "Sat": "0", "SourceType": "-1", )"
    R"("Sun": "0", "Thur": "1", "TimeEnd": "18:00", "TimeStart": "08:00", "Tue": "1", "Type": "0", "Wed": "1" })";
// Night has Type 1, so the dates it was stored with, 2026-01-01 to 2026-02-01, are replaced by
// empty strings.
const char kNightFull[] =
    R"({ "DateEnd": "", "DateStart": "", "DisplayID": "102", "Fri": "0", "HolidayExemption": "1", "ID": "2", )"
    R"("Mon": "0", "Name": "Night", "Sat": "1", "SourceType": "0", "Sun": "1", "Thur": "0", "TimeEnd": "06:00", )"
    R"("TimeStart": "20:00", "Tue": "0", "Type": "1", "Wed": "0" })";
// For Type 2 the stored day flags are ignored: all seven are 0 in the store and 1 in the reply.
// The dates are blanked here too.
const char kAlwaysFull[] =
    R"({ "DateEnd": "", "DateStart": "", "DisplayID": "103", "Fri": "1", "HolidayExemption": "0", "ID": "3", )"
    R"("Mon": "1", "Name": "Always", "Sat": "1", "SourceType": "-1", "Sun": "1", "Thur": "1", "TimeEnd": "23:59", )"
    R"("TimeStart": "00:00", "Tue": "1", "Type": "2", "Wed": "1" })";
// The null flag outweighs the scripted name "unnamed"; null texts are written as empty strings,
// not as JSON null.
const char kUnnamedFull[] =
    R"({ "DateEnd": "", "DateStart": "", "DisplayID": "104", "Fri": "1", "HolidayExemption": "0", "ID": "4", )"
    R"("Mon": "1", "Name": "", "Sat": "0", "SourceType": "-1", "Sun": "1", "Thur": "0", "TimeEnd": "", )"
    R"("TimeStart": "", "Tue": "0", "Type": "0", "Wed": "1" })";

// num is the total the store counted, while curPageNum is the number of items in this reply and
// not the index of the page. Four counted schedules with none listed give 4 and 0.
std::string page(int num, int cur, const std::string& items) {
    return R"({ "curPageNum": )" + std::to_string(cur) + R"(, "item": [)" + items + R"(], "num": )" +
           std::to_string(num) + " }";
}

struct GetCase {
    const char* name;
    const char* params;
    // Scripted apart from the listed schedules, so paging over 25 entries needs no 25 rows.
    int32_t total;
    bool listed;
    std::string data;
    Lines calls;
};

// Source names reach the store as numbers: Local is -1, Cloud 0, KIRO 1 and HALV 2. A missing or
// unknown name, such as "local" in lower case, gives -2, which covers all sources.
TEST(ScheduleHandlerTest, GetFormsFiltersAndPages) {
    const std::string all = std::string(" ") + kDayFull + ", " + kNightFull + ", " + kAlwaysFull + ", " +
                            kUnnamedFull + " ";
    // The store calls show how a page becomes an offset and a length of ten. Page 2 starts at 10.
    // With 25 entries there are three pages, so page 7 falls back to page 3 and offset 20; a total
    // of 0 still gives offset 0. Without a readable page, as with "2x", the range starts at 0 and
    // its length is the total, so the count has to come first.
    const std::vector<GetCase> cases = {
        {"full form without a page", nullptr, 4, true, page(4, 4, all),
         {"scheduleStore.countSchedules(\"\", -2)", "scheduleStore.enumerateSchedules(\"\", -2, 0, 4)"}},
        {"short form", R"({"type": "brief"})", 2, true,
         page(2, 2,
              R"( { "DisplayID": "101", "HolidayExemption": "0", "ID": "1", "Name": "Day" }, )"
              R"({ "DisplayID": "102", "HolidayExemption": "1", "ID": "2", "Name": "Night" } )"),
         {"scheduleStore.countSchedules(\"\", -2)", "scheduleStore.enumerateSchedules(\"\", -2, 0, 2)"}},
        {"filters reach the store as they came", R"({"NameOrID": "Ni'ght %s", "SourceType": "Cloud"})", 0, true,
         page(0, 0, ""),
         {"scheduleStore.countSchedules(\"Ni'ght %s\", 0)", "scheduleStore.enumerateSchedules(\"Ni'ght %s\", 0, 0, 0)"}},
        {"source names are case-sensitive", R"({"SourceType": "local"})", 3, false, page(3, 0, ""),
         {"scheduleStore.countSchedules(\"\", -2)", "scheduleStore.enumerateSchedules(\"\", -2, 0, 3)"}},
        {"every source name", R"({"SourceType": "HALV", "page": 1})", 3, false, page(3, 0, ""),
         {"scheduleStore.countSchedules(\"\", 2)", "scheduleStore.enumerateSchedules(\"\", 2, 0, 10)"}},
        {"page 2 of 20", R"({"page": 2, "SourceType": "KIRO"})", 20, false, page(20, 0, ""),
         {"scheduleStore.countSchedules(\"\", 1)", "scheduleStore.enumerateSchedules(\"\", 1, 10, 10)"}},
        {"page 3 of 20 is page 2", R"({"page": "3", "SourceType": "Local"})", 20, false, page(20, 0, ""),
         {"scheduleStore.countSchedules(\"\", -1)", "scheduleStore.enumerateSchedules(\"\", -1, 10, 10)"}},
        {"page 7 of 25 is page 3", R"({"page": 7})", 25, false, page(25, 0, ""),
         {"scheduleStore.countSchedules(\"\", -2)", "scheduleStore.enumerateSchedules(\"\", -2, 20, 10)"}},
        {"a huge page of nothing is page 1", R"({"page": 2147483647})", 0, false, page(0, 0, ""),
         {"scheduleStore.countSchedules(\"\", -2)", "scheduleStore.enumerateSchedules(\"\", -2, 0, 10)"}},
        {"a page that is no page", R"({"page": "2x"})", 4, false, page(4, 0, ""),
         {"scheduleStore.countSchedules(\"\", -2)", "scheduleStore.enumerateSchedules(\"\", -2, 0, 4)"}},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptInt("scheduleStore.countSchedules", c.total);
        if (c.listed) host.scriptSchedules(storedSchedules());
        const testsupport::HandlerRun run = runHandler(host, apiRequest("schedule", "get", c.params));
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(answer("get", "OK", 0, c.data), run.text);
        EXPECT_EQ(c.calls, run.calls);
    }
}

TEST(ScheduleHandlerTest, FailedEnumerationGivesAnEmptyPageWithTheTotal) {
    FakeHost host;
    host.scriptInt("scheduleStore.countSchedules", 4);
    host.scriptSchedules(storedSchedules());
    // For this call 0 means failure, while the add, update and clear calls use 0 for success. The
    // reply stays OK although the four schedules are not listed.
    host.scriptInt("scheduleStore.enumerateSchedules", 0);
    EXPECT_EQ(answer("get", "OK", 0, page(4, 0, "")), runHandler(host, apiRequest("schedule", "get")).text);
}

// An empty script leaves the host's default answers in place. retcode judges the batch as a whole,
// while items holds the reply's entries, each with a Ret of its own.
struct BatchCase {
    const char* name;
    const char* action;
    const char* params;
    std::function<void(FakeHost&)> script;
    int retcode;
    std::string items;
    Lines calls;
};

// Builds the text the fake host logs for an entry passed to the store. The source is fixed at -1
// because the handler lets only local schedules through to add and update.
std::string entryText(int id, int display, int type, const char* name, const char* days = "0,0,0,0,0,0,0",
                      const char* time = "\"\"-\"\"") {
    return "{id=" + std::to_string(id) + " display=" + std::to_string(display) + " type=" + std::to_string(type) +
           " source=-1 name=\"" + name + "\" days=" + days + " holiday=0 time=" + time + " date=\"\"-\"\"}";
}

// A batch is OK when at least one item succeeded, and then a single change notice follows the last
// store call. If none succeeded, the code is -1 and no notice goes out. Among the Ret values, -1
// stands for an unusable or unknown id, -4 for a name already taken and -5 for a source that is
// not local; other values come from the store.
TEST(ScheduleHandlerTest, BatchesAnswerEveryItem) {
    const std::string notice = "commands.notifySchedulesChanged()";
    const std::string byId = "scheduleStore.enumerateSchedules(\"\", -2, 0, -1)";
    // The set rows show the order of checks. A foreign source in the request, a missing id or id 0
    // is refused without a store call; the lookup then finds the stored source, and the name check
    // comes last. The name filter may match part of a name, so only an equal name held by another
    // id is a clash. In the del row "abc" and null stop before the store, while the entry 5, which
    // has no ID at all, is sent on as -1.
    const std::vector<BatchCase> cases = {
        {"add: a used name, then a new one the store renumbers", "add",
         R"({"item": [{"Name": "Day", "Type": 1}, {"ID": 8, "Name": "New", "Type": 2, "Mon": 1,
             "TimeStart": "07:00", "TimeEnd": "09:00", "SourceType": "Local"}]})",
         [](FakeHost& h) {
             // The number 9 is the display id offered to the store, which answers with its own
             // pair, 44 and 10. The reply carries that pair, so "ID" is "44" and not the 8 from
             // the request.
             h.scriptInt("scheduleStore.nextScheduleId", 9);
             h.scriptInt("scheduleStore.addSchedule", 0);
             h.scriptInt("scheduleStore.addSchedule:id", 44);
             h.scriptInt("scheduleStore.addSchedule:displayId", 10);
         },
         0,
         R"({ "DisplayID": "0", "ID": "-1", "Name": "Day", "Ret": -4, "Type": "1" }, )"
         R"({ "DisplayID": "10", "ID": "44", "Name": "New", "Ret": 0, "Type": "2" })",
         {"scheduleStore.isScheduleNameUsed(\"Day\", -1)", "scheduleStore.isScheduleNameUsed(\"New\", -1)",
          "scheduleStore.nextScheduleId()",
          "scheduleStore.addSchedule(" + entryText(8, 9, 2, "New", "1,0,0,0,0,0,0", "\"07:00\"-\"09:00\"") +
              ", ptr, ptr)",
          notice}},
        {"add: foreign sources never reach the store, the store's own failure passes", "add",
         R"({"item": [{"Name": "a", "SourceType": "Cloud"}, {"Name": "b", "SourceType": "7"},
             {"Name": "c", "SourceType": "x"}, {"Name": "d", "SourceType": null}, {"Name": "e", "SourceType": 0},
             {"Name": "f", "SourceType": "-1"}]})",
         [](FakeHost& h) {
             // Five of the six sources are refused before the name check, so one item reaches the
             // store. A null counts as foreign, unlike a missing SourceType, which is taken as
             // local.
             h.scriptInt("scheduleStore.nextScheduleId", 9);
             h.scriptInt("scheduleStore.addSchedule", 3);
         },
         -1,
         R"({ "DisplayID": "0", "ID": "-1", "Name": "a", "Ret": -5, "Type": "0" }, )"
         R"({ "DisplayID": "0", "ID": "-1", "Name": "b", "Ret": -5, "Type": "0" }, )"
         R"({ "DisplayID": "0", "ID": "-1", "Name": "c", "Ret": -5, "Type": "0" }, )"
         R"({ "DisplayID": "0", "ID": "-1", "Name": "d", "Ret": -5, "Type": "0" }, )"
         R"({ "DisplayID": "0", "ID": "-1", "Name": "e", "Ret": -5, "Type": "0" }, )"
         R"({ "DisplayID": "9", "ID": "-1", "Name": "f", "Ret": 3, "Type": "0" })",
         {"scheduleStore.isScheduleNameUsed(\"f\", -1)", "scheduleStore.nextScheduleId()",
          "scheduleStore.addSchedule(" + entryText(-1, 9, 0, "f") + ", ptr, ptr)"}},
        {"set: no ID, an unknown ID, a cloud schedule, a name clash", "set",
         R"({"item": [{"Name": "x"}, {"ID": 0, "Name": "x"}, {"ID": 9, "Name": "x"},
             {"ID": 2, "Name": "Night", "Type": 1}, {"ID": "1", "Name": "Always"}, {"ID": 1, "SourceType": "HALV"}]})",
         nullptr, -1,
         R"({ "ID": "-1", "Name": "x", "Ret": -1, "Type": "0" }, { "ID": "0", "Name": "x", "Ret": -1, "Type": "0" }, )"
         R"({ "ID": "9", "Name": "x", "Ret": -1, "Type": "0" }, { "ID": "2", "Name": "Night", "Ret": -5, "Type": "1" }, )"
         R"({ "ID": "1", "Name": "Always", "Ret": -4, "Type": "0" }, { "ID": "1", "Name": "", "Ret": -5, "Type": "0" })",
         {byId, byId, byId, "scheduleStore.enumerateSchedules(\"Always\", -1, 0, -1)"}},
        {"set: its own name is no clash, nor one that only contains it", "set",
         R"({"item": [{"ID": 1, "Name": "Day", "Type": 0, "Sun": 1}, {"ID": 4, "Name": "Al"}]})",
         [](FakeHost& h) { h.scriptInt("scheduleStore.updateSchedule", 0); }, 0,
         R"({ "ID": "1", "Name": "Day", "Ret": 0, "Type": "0" }, { "ID": "4", "Name": "Al", "Ret": 0, "Type": "0" })",
         {byId, "scheduleStore.enumerateSchedules(\"Day\", -1, 0, -1)",
          "scheduleStore.updateSchedule(" + entryText(1, 0, 0, "Day", "0,0,0,0,0,0,1") + ")", byId,
          "scheduleStore.enumerateSchedules(\"Al\", -1, 0, -1)",
          "scheduleStore.updateSchedule(" + entryText(4, 0, 0, "Al") + ")", notice}},
        {"set: the store's failure passes", "set", R"({"item": [{"ID": 3, "Name": "Always"}]})",
         [](FakeHost& h) { h.scriptInt("scheduleStore.updateSchedule", 6); }, -1,
         R"({ "ID": "3", "Name": "Always", "Ret": 6, "Type": "0" })",
         {byId, "scheduleStore.enumerateSchedules(\"Always\", -1, 0, -1)",
          "scheduleStore.updateSchedule(" + entryText(3, 0, 0, "Always") + ")"}},
        {"del: the stored Type, an unknown ID, garbage IDs that name nothing, a foreign source, no ID", "del",
         R"({"item": [{"ID": "2", "Type": 7}, {"ID": 99, "Name": "gone"}, {"ID": "abc"}, {"ID": null},
             {"ID": 3, "SourceType": "Cloud"}, 5]})",
         nullptr, 0,
         R"({ "ID": "2", "Name": "", "Ret": 0, "Type": "1" }, { "ID": "99", "Name": "gone", "Ret": -1, "Type": "-1" }, )"
         R"({ "ID": "-1", "Name": "", "Ret": -1, "Type": "-1" }, { "ID": "-1", "Name": "", "Ret": -1, "Type": "-1" }, )"
         R"({ "ID": "3", "Name": "", "Ret": -5, "Type": "0" }, { "ID": "-1", "Name": "", "Ret": -1, "Type": "-1" })",
         {"scheduleStore.deleteSchedule(2)", "scheduleStore.deleteSchedule(99)", "scheduleStore.deleteSchedule(-1)",
          notice}},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        // A del reply takes its Type from these rows: ID 2 is answered with Type 1 although the
        // request says 7, and an unknown ID with -1.
        host.scriptSchedules(storedSchedules());
        if (c.script) c.script(host);
        const testsupport::HandlerRun run = runHandler(host, apiRequest("schedule", c.action, c.params));
        EXPECT_EQ(0, run.rc);
        // Each reply item is one flat object, so its opening braces give the item count. This
        // holds as long as no expected name contains a brace.
        const int num = static_cast<int>(std::count(c.items.begin(), c.items.end(), '{'));
        EXPECT_EQ(answer(c.action, c.retcode == 0 ? "OK" : "Failed", c.retcode,
                         R"({ "item": [ )" + c.items + R"( ], "num": )" + std::to_string(num) + " }"),
                  run.text);
        EXPECT_EQ(c.calls, run.calls);
    }
}

// An unreadable id must stop the item before the first host call, for add as well, although add
// accepts an item with no ID. The second loop sends readable spellings of 3 to show that the id
// alone caused the refusal.
TEST(ScheduleHandlerTest, UnreadableIdsReachNoStore) {
    struct Case {
        const char* action;
        const char* params;
        const char* actor;  // the store call that acts on what the id names
        std::string acted;  // its line for schedule 3
        const char* refused;  // the reply item of an unreadable id
    };
    const std::vector<Case> cases = {
        {"set", R"({"item": [{"ID": $ID, "Name": "Always"}]})", "scheduleStore.updateSchedule",
         "scheduleStore.updateSchedule(" + entryText(3, 0, 0, "Always") + ")",
         R"({ "ID": "-1", "Name": "Always", "Ret": -1, "Type": "0" })"},
        {"del", R"({"item": [{"ID": $ID}]})", "scheduleStore.deleteSchedule",
         "scheduleStore.deleteSchedule(3)", R"({ "ID": "-1", "Name": "", "Ret": -1, "Type": "-1" })"},
        {"add", R"({"item": [{"ID": $ID, "Name": "New"}]})", "scheduleStore.addSchedule",
         "scheduleStore.addSchedule(" + entryText(3, 9, 0, "New") + ", ptr, ptr)",
         R"({ "DisplayID": "0", "ID": "-1", "Name": "New", "Ret": -1, "Type": "0" })"},
    };
    for (const Case& c : cases) {
        for (const std::string& id : testsupport::unreadableIds()) {
            SCOPED_TRACE(std::string(c.action) + " " + id);
            FakeHost host;
            host.scriptSchedules(storedSchedules());
            const testsupport::HandlerRun run =
                runHandler(host, apiRequest("schedule", c.action, testsupport::withId(c.params, id).c_str()));
            const std::string data = std::string(R"({ "item": [ )") + c.refused + R"( ], "num": 1 })";
            EXPECT_EQ(answer(c.action, "Failed", -1, data), run.text);
            EXPECT_EQ(Lines{}, run.calls);
        }
        for (const std::string& id : testsupport::cleanIdsOf3()) {
            SCOPED_TRACE(std::string(c.action) + " " + id);
            FakeHost host;
            host.scriptSchedules(storedSchedules());
            host.scriptInt("scheduleStore.nextScheduleId", 9);
            runHandler(host, apiRequest("schedule", c.action, testsupport::withId(c.params, id).c_str()));
            // Looks at the acting call alone, because set makes lookups first and add checks the
            // name.
            EXPECT_EQ(Lines{c.acted}, host.calls(c.actor));
        }
    }
}

// A batch needs "item" to be an array with at least one entry. A missing key, a single object, an
// empty array and a string give the same error before the host is asked.
TEST(ScheduleHandlerTest, BatchWithoutItemsIsAnErrorParam) {
    for (const char* params : {"{}", R"({"item": {"ID": 1}})", R"({"item": []})", R"({"item": "1"})"}) {
        for (const char* action : {"add", "set", "del"}) {
            SCOPED_TRACE(std::string(action) + " " + params);
            FakeHost host;
            const testsupport::HandlerRun run = runHandler(host, apiRequest("schedule", action, params));
            EXPECT_EQ(0, run.rc);
            EXPECT_EQ(answer(action, "error param", -1), run.text);
            EXPECT_TRUE(run.calls.empty());
        }
    }
}

// The fake store goes on calling back after it was told to stop, so the handler has to keep its
// first match by itself. The ids are visited in the order 6, 1, 2, 3, 4, 1, 7.
TEST(ScheduleHandlerTest, SetKeepsTheFirstMatchOfAStoreThatIgnoresStop) {
    FakeHost host;
    std::vector<Schedule> schedules = storedSchedules();
    // A later entry claims the same ID as a cloud schedule and the same name.
    schedules.push_back({1, 105, 0, 0, "Late", {0, 0, 0, 0, 0, 0, 0}, 0, "", "", "", "", false});
    schedules.push_back({7, 107, 0, -1, "Day", {0, 0, 0, 0, 0, 0, 0}, 0, "", "", "", "", false});
    schedules.insert(schedules.begin(), {6, 106, 0, -1, "Day", {0, 0, 0, 0, 0, 0, 0}, 0, "", "", "", "", false});
    host.scriptSchedules(schedules);
    host.setScheduleStoreIgnoresStop(true);
    host.scriptInt("scheduleStore.updateSchedule", 0);
    // A lookup that kept the last match would end on the cloud entry with ID 1 and refuse the
    // update with -5.
    testsupport::HandlerRun run = runHandler(host, apiRequest("schedule", "set", R"({"item": [{"ID": 1, "Name": "x"}]})"));
    EXPECT_NE(std::string::npos, run.text.find(R"("Ret": 0)")) << run.text;
    // Schedule 6 holds "Day" and comes before schedule 1, so the clash is found first and must
    // survive the visit to schedule 1's own entry.
    run = runHandler(host, apiRequest("schedule", "set", R"({"item": [{"ID": 1, "Name": "Day"}]})"));
    EXPECT_NE(std::string::npos, run.text.find(R"("Ret": -4)")) << run.text;
}

TEST(ScheduleHandlerTest, ClearNotifiesWhateverTheStoreSays) {
    for (int32_t status : {0, 5}) {
        FakeHost host;
        // The status becomes the reply code, 5 included. The notice goes out even then, unlike in
        // a batch where no item succeeded.
        host.scriptInt("scheduleStore.clearSchedules", status);
        const testsupport::HandlerRun run = runHandler(host, apiRequest("schedule", "clear"));
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(answer("clear", status ? "Failed" : "OK", status), run.text);
        EXPECT_EQ((Lines{"scheduleStore.clearSchedules(-1)", "commands.notifySchedulesChanged()"}), run.calls);
    }
}

struct FileCase {
    const char* name;
    const char* params;
    std::function<void(FakeHost&)> script;
    std::string text;
    Lines calls;
};

void expectFileCases(const char* action, const std::vector<FileCase>& cases) {
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        if (c.script) c.script(host);
        const testsupport::HandlerRun run = runHandler(host, apiRequest("schedule", action, c.params));
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(c.text, run.text);
        EXPECT_EQ(c.calls, run.calls);
    }
}

// The export writes a temporary XML file, packs it into the download directory, deletes the
// temporary file and only then asks for the address used in the link. The delete follows a failed
// export or packing too. Without a download directory nothing is written.
TEST(ScheduleHandlerTest, ExportOutcomes) {
    const std::string exportCall = "scheduleStore.exportSchedules(\"/tmp/Schedule.xml\")";
    const std::string removeCall = "files.deleteFile(\"/tmp/Schedule.xml\")";
    const std::string dirCall = "settings.getDownloadDir(512)";
    const std::vector<FileCase> cases = {
        {"exported and packed", nullptr,
         [](FakeHost& h) {
             // The trailing slash must not double: the archive path is still
             // /www/download/DoorSchedule.tgz.
             h.scriptText("settings.getDownloadDir", "/www/download/");
             h.scriptInt("scheduleStore.exportSchedules", 0);
             h.scriptInt("settings.compressDirectory", 0);
             h.scriptText("settings.getDeviceAddress", "192.0.2.7");
         },
         answer("export", "OK", 0, R"({ "url": "http://192.0.2.7/download/DoorSchedule.tgz" })"),
         {dirCall, exportCall,
          "settings.compressDirectory(\"/tmp/Schedule.xml\", \"/www/download/DoorSchedule.tgz\")", removeCall,
          "settings.getDeviceAddress(\"127.0.0.1\", 128)"}},
        {"the host's default directory", nullptr,
         [](FakeHost& h) {
             // getDownloadDir has no scripted text here, so the handler asks for the default
             // directory as a second step.
             h.scriptText("settings.defaultDownloadDir", "/var/download");
             h.scriptInt("scheduleStore.exportSchedules", 0);
             h.scriptInt("settings.compressDirectory", 0);
             h.scriptText("settings.getDeviceAddress", "door.local");
         },
         answer("export", "OK", 0, R"({ "url": "http://door.local/download/DoorSchedule.tgz" })"),
         {dirCall, "settings.defaultDownloadDir()", exportCall,
          "settings.compressDirectory(\"/tmp/Schedule.xml\", \"/var/download/DoorSchedule.tgz\")", removeCall,
          "settings.getDeviceAddress(\"127.0.0.1\", 128)"}},
        {"no download directory at all", nullptr, nullptr, answer("export", "Failed", -1),
         {dirCall, "settings.defaultDownloadDir()"}},
        {"the store fails", nullptr,
         [](FakeHost& h) {
             h.scriptText("settings.getDownloadDir", "/www/download");
             h.scriptInt("scheduleStore.exportSchedules", 3);
         },
         answer("export", "Failed", 3), {dirCall, exportCall, removeCall}},
        {"packing fails", nullptr,
         [](FakeHost& h) {
             h.scriptText("settings.getDownloadDir", "/www/download");
             h.scriptInt("scheduleStore.exportSchedules", 0);
             h.scriptInt("settings.compressDirectory", 2);
         },
         answer("export", "Failed", 2),
         {dirCall, exportCall,
          "settings.compressDirectory(\"/tmp/Schedule.xml\", \"/www/download/DoorSchedule.tgz\")", removeCall}},
    };
    expectFileCases("export", cases);
}

TEST(ScheduleHandlerTest, ExportWaitsForNoOtherTransfer) {
    FakeHost host;
    host.scriptText("settings.getDownloadDir", "/www/download");
    host.scriptInt("scheduleStore.exportSchedules", 0);
    host.scriptInt("settings.compressDirectory", 0);
    {
        // Holding the process-wide claim looks to the handler like another export in progress. It
        // refuses before it asks the host for anything, even the download directory.
        const ExportClaim other;
        ASSERT_TRUE(other.held());
        const testsupport::HandlerRun run = runHandler(host, apiRequest("schedule", "export"));
        EXPECT_EQ(answer("export", "Failed", -1, R"({ "message": "The file is being exported." })"), run.text);
        EXPECT_TRUE(run.calls.empty());
    }
    // Two exports in a row: the second can say OK only if the first gave its claim back.
    EXPECT_EQ(0, runHandler(host, apiRequest("schedule", "export")).rc);
    EXPECT_NE(std::string::npos, runHandler(host, apiRequest("schedule", "export")).text.find("\"OK\""));
}

// An import goes through the path check, the host's approval, the format detection and the import
// itself. From the detection on, the uploaded file is deleted whatever the result; an upload
// refused earlier is left in place. Once an importer has run, the notice is sent even if it
// failed.
TEST(ScheduleHandlerTest, ImportOutcomes) {
    const std::string path = "/upload/DoorSchedule.tgz";
    const std::string valid = "files.isValidUpload(\"" + path + "\")";
    const std::string detect = "scheduleStore.detectImportFormat(\"" + path + "\")";
    const std::string remove = "files.deleteFile(\"" + path + "\")";
    const std::string notice = "commands.notifySchedulesChanged()";
    const char* params = R"({"uploadPath": "/upload/DoorSchedule.tgz"})";
    const std::string refused = answer("import", R"(Upload Failed..\n)", -1);
    // Builds the script for an upload the host approves. The inner lambda copies its values with
    // [=] because it runs after upload has returned; importer is null for rows that must not reach
    // one.
    auto upload = [](int32_t format, const char* importer, int32_t status) {
        return [=](FakeHost& h) {
            h.scriptInt("files.isValidUpload", 1);
            h.scriptInt("scheduleStore.detectImportFormat", format);
            if (importer) h.scriptInt(importer, status);
        };
    };
    // Format 1 leads to the archive importer and 0 to the single-file importer; 2 has neither, so
    // the code is -1 and no notice is sent. Status -6 has a message of its own, while -2 gives the
    // general one.
    const std::vector<FileCase> cases = {
        {"no path", nullptr, upload(1, nullptr, 0), refused, {}},
        {"a relative path", R"({"uploadPath": "upload/a.tgz"})", upload(1, nullptr, 0), refused, {}},
        {"a dotted path", R"({"uploadPath": "/upload/../etc/passwd"})", upload(1, nullptr, 0), refused, {}},
        {"refused by the host", params, nullptr, refused, {valid}},
        {"an archive", params, upload(1, "scheduleStore.importScheduleArchive", 0), answer("import", "OK", 0),
         {valid, detect, "scheduleStore.importScheduleArchive(\"" + path + "\")", notice, remove}},
        {"a single file of a type the store does not take", params,
         upload(0, "scheduleStore.importScheduleFile", -6), answer("import", R"(unsupport file type..\n)", -6),
         {valid, detect, "scheduleStore.importScheduleFile(\"" + path + "\")", notice, remove}},
        {"a single file the store fails on", params, upload(0, "scheduleStore.importScheduleFile", -2),
         answer("import", "import failed...", -2),
         {valid, detect, "scheduleStore.importScheduleFile(\"" + path + "\")", notice, remove}},
        {"an unknown format", params, upload(2, nullptr, 0), answer("import", "import failed...", -1),
         {valid, detect, remove}},
    };
    expectFileCases("import", cases);
}

TEST(ScheduleHandlerTest, RegisteredAndAvailableAsItsStoreSays) {
    EXPECT_STREQ("schedule", getNewScheduleHandlerTarget());
    FakeHost host;
    host.setSupported("scheduleStore", false);
    EXPECT_EQ(answer("clear", "Not Support", -1), runHandler(host, apiRequest("schedule", "clear")).text);
    ApiResult result;
    // handle is called directly here, so the return code and the message are seen before they are
    // turned into reply text.
    EXPECT_EQ(-1, getNewScheduleHandler()->handle(apiRequest("schedule", "status"), &host, &result));
    EXPECT_EQ("Not Support", result.message);
}

TEST(ScheduleHandlerTest, FuzzSeedsAnswerWithJson) {
    // The seeds include list entries that are a number or an array, a name that starts with a zero
    // character and the largest int32 id. Just the result 0 is checked, not the reply.
    const std::string seeds[] = {
        testsupport::viewSeed("schedule", "get", R"({"page": "9", "type": 1, "SourceType": "Cloud"})"),
        testsupport::viewSeed("schedule", "add", R"({"item": [{"Name": "a"}, 3, [], {"SourceType": "-1"}]})"),
        testsupport::viewSeed("schedule", "set", R"({"item": [{"ID": "1", "Name": "\u0000x"}]})"),
        testsupport::viewSeed("schedule", "del", R"({"item": [{"ID": "abc"}, {"ID": 2147483647}]})"),
        testsupport::viewSeed("schedule", "export", "{}"),
        testsupport::viewSeed("schedule", "import", R"({"uploadPath": "/upload/../x"})"),
        testsupport::viewSeed("schedule", "clear", ""),
    };
    for (const std::string& seed : seeds)
        EXPECT_EQ(0, fuzzNewApiView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size())) << seed;
}

}  // namespace

/*
 * Drives the time handler through a scripted fake host and checks the reply text together with the
 * ordered host calls. The set action is covered by a table that varies the parameters, the kind of
 * requester, the current automatic-time state and the answer to storing a zone. Separate tests
 * cover date format numbers, the get reply with its zone list, truncation and refusal. Call order
 * matters: the formats are set first, then the current state is read, and only then do zone, clock
 * and NTP changes follow.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/handlers/NewTimeHandler.h"
#include "support/FakeHost.h"
#include "tests/newapi/HandlerRun.h"

using testsupport::FakeHost;
using testsupport::apiRequest;
using testsupport::runHandler;
using Lines = std::vector<std::string>;

namespace {

// Each row of the set table expects this same reply, even when nothing was changed, so only the
// recorded calls tell the rows apart.
const char kSetOk[] = R"({ "action": "set", "data": {}, "message": "OK", "retcode": 0 })";

// One row holds the request, the host state and the calls expected from them. currentAuto is what
// the host answers to isAutoTimeEnabled and zoneChanged what it answers to setTimeZone; a zone
// update is notified only when the latter is nonzero.
struct SetCase {
    const char* name;
    const char* params;
    bool fromApi;
    int32_t currentAuto;
    int32_t zoneChanged;
    Lines calls;
};

// An auto_time of -1 selects the zone-only path, and so does the text "-10". For a web requester
// the work ends after the zone, so the ntp_server1 in the first row causes no call. The same -1
// from the API leaves automatic time alone but still goes on to applyTimeSettings.
TEST(TimeHandlerTest, SetAppliesItsStepsInOrder) {
    const std::string isAuto = "system.isAutoTimeEnabled()";
    // Expected as the last call in each row except the web zone-only ones.
    const std::string apply = "settings.applyTimeSettings()";
    // The first argument of notifyTimeChanged is 2 for automatic time on and 1 for off. A zone
    // change reports the current state, a switch reports the new one: going from off to on sends
    // 2, before setAutoTime(1). Switching on notifies only if it was off, while switching off
    // notifies even if it was off already. An auto_time of 2 is ignored together with its
    // local_time.
    const std::vector<SetCase> cases = {
        {"zone only from a web requester", R"({"auto_time": "-1", "timezone_id": "Europe/Berlin", "ntp_server1": "x"})",
         false, 1, 1,
         {isAuto, "commands.applyTimeZone(\"Europe/Berlin\")", "settings.setTimeZone(\"Europe/Berlin\")",
          "commands.notifyTimeChanged(2, \"web\")"}},
        {"zone only applies even a missing zone", R"({"auto_time": -1})", false, 0, 1,
         {isAuto, "commands.applyTimeZone(\"\")", "settings.setTimeZone(\"\")",
          "commands.notifyTimeChanged(1, \"web\")"}},
        {"zone only keeps the formats before it, an unchanged zone notifies nothing",
         R"({"auto_time": "-10", "timezone_id": "UTC", "time_format": 1, "date_format": 2})", false, 1, 0,
         {"commands.setTimeFormat(1)", "commands.setDateFormat(\"dd-MM-yyyy\")", isAuto,
          "commands.applyTimeZone(\"UTC\")", "settings.setTimeZone(\"UTC\")"}},
        {"-1 from the API applies the zone and changes no automatic time",
         R"({"auto_time": "-1", "timezone_id": "UTC"})", true, 0, 1,
         {isAuto, "commands.applyTimeZone(\"UTC\")", "settings.setTimeZone(\"UTC\")",
          "commands.notifyTimeChanged(1, \"API\")", apply}},
        {"a web zone without auto_time is not applied", R"({"timezone_id": "UTC"})", false, 0, 1, {isAuto, apply}},
        {"off while already off still notifies", R"({"auto_time": 0, "local_time": "2026-12-12 10:00:00"})", false,
         0, 0,
         {isAuto, "commands.notifyTimeChanged(1, \"web\")", "commands.setAutoTime(0)",
          "commands.setLocalTime(\"2026-12-12 10:00:00\")", apply}},
        {"on while already on does not notify", R"({"auto_time": "1"})", false, 1, 0,
         {isAuto, "commands.setAutoTime(1)", apply}},
        {"on while off, as Bool from the API", R"({"auto_time": true})", true, 0, 0,
         {isAuto, "commands.notifyTimeChanged(2, \"API\")", "commands.setAutoTime(1)", apply}},
        {"off while on without a local time", R"({"auto_time": false})", false, 1, 0,
         {isAuto, "commands.notifyTimeChanged(1, \"web\")", "commands.setAutoTime(0)",
          "commands.setLocalTime(\"\")", apply}},
        {"letters read as 0 and switch automatic time off", R"({"auto_time": "abc"})", false, 1, 0,
         {isAuto, "commands.notifyTimeChanged(1, \"web\")", "commands.setAutoTime(0)",
          "commands.setLocalTime(\"\")", apply}},
        {"2 changes nothing", R"({"auto_time": "2", "local_time": "x"})", false, 0, 0, {isAuto, apply}},
        {"the NTP server is set and saved", R"({"ntp_server1": "pool.example"})", false, 0, 0,
         {isAuto, "commands.setNtpServer(\"pool.example\")", "settings.saveNtpServer(\"pool.example\")", apply}},
    };
    for (const SetCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptInt("system.isAutoTimeEnabled", c.currentAuto);
        host.scriptInt("settings.setTimeZone", c.zoneChanged);
        ApiRequest request = apiRequest("time", "set", c.params);
        request.fromApi = c.fromApi;
        // The requester text is "web" in all rows, so the "API" in some expected notifications has
        // to come from fromApi.
        request.requester = "web";
        const testsupport::HandlerRun run = runHandler(host, request);
        EXPECT_EQ(0, run.rc);
        EXPECT_EQ(kSetOk, run.text);
        EXPECT_EQ(c.calls, run.calls);
    }
}

// Only 0, 2 and 6 give a pattern here; 1, 3 and null still cause the call, but with an empty text.
// A quoted "6" counts as the number, and "x" reads as 0 and so selects yyyy-MM-dd.
TEST(TimeHandlerTest, DateFormatTexts) {
    const std::pair<const char*, const char*> formats[] = {
        {"0", "yyyy-MM-dd"}, {"2", "dd-MM-yyyy"}, {"6", "MM-dd-yyyy"}, {"3", ""},
        {"1", ""},           {"\"6\"", "MM-dd-yyyy"}, {"\"x\"", "yyyy-MM-dd"}, {"null", ""}};
    for (const auto& format : formats) {
        SCOPED_TRACE(format.first);
        FakeHost host;
        // The table holds raw JSON values, which is why the text cases carry their own quotes.
        const std::string params = std::string(R"({"date_format": )") + format.first + "}";
        const testsupport::HandlerRun run = runHandler(host, apiRequest("time", "set", params.c_str()));
        // The date format is set before the automatic-time state is read, so it is call 0. at()
        // throws if no call was recorded, which fails the test instead of reading past the end.
        EXPECT_EQ("commands.setDateFormat(\"" + std::string(format.second) + "\")", run.calls.at(0));
    }
}

TEST(TimeHandlerTest, GetListsTheZonesTheHostDelivers) {
    FakeHost host;
    host.scriptText("system.getLocalTime", "2026-12-12 10:00:00");
    host.scriptInt("system.isAutoTimeEnabled", 1);
    host.scriptText("settings.getTimeZone", "Europe/Berlin");
    host.scriptText("settings.getNtpServer", "pool.example");
    testsupport::HandlerRun run = runHandler(host, apiRequest("time", "get"));
    EXPECT_EQ(R"({ "action": "get", "data": { "auto_time": 1, "local_time": "2026-12-12 10:00:00", )"
              R"("ntp_server1": "pool.example", "timezone_display_list": "", "timezone_id": "Europe/Berlin" }, )"
              R"("message": "OK", "retcode": 0 })",
              run.text);
    // The stored zone must be read before the enumeration, which takes it as its first argument.
    // Pointer arguments are recorded as ptr, so the comparison does not depend on addresses.
    EXPECT_EQ((Lines{"system.getLocalTime(128)", "system.isAutoTimeEnabled()", "settings.getTimeZone(128)",
                     "settings.enumerateTimeZones(\"Europe/Berlin\", ptr, ptr)", "settings.getNtpServer(128)"}),
              run.calls);

    // Each pair is a zone key and its display text. The reply joins them as display text, tab, key
    // and ampersand, so the first becomes "GMT+1:00 Berlin", a tab, "Europe/Berlin&".
    host.scriptConfigItems("settings.enumerateTimeZones", {{"Europe/Berlin", "GMT+1:00 Berlin"},
                                                           {"dropped", "dropped"},
                                                           {"none", "GMT+0:00 none"},
                                                           {"UTC", "UTC"}});
    // Positions count from 0. The null record at 1 is skipped entirely, the null key at 2 leaves
    // nothing after the tab, and the null value at 3 leaves nothing before it.
    host.scriptNullInRecord("settings.enumerateTimeZones", 1, FakeHost::NullPart::Record);
    host.scriptNullInRecord("settings.enumerateTimeZones", 2, FakeHost::NullPart::Key);
    host.scriptNullInRecord("settings.enumerateTimeZones", 3, FakeHost::NullPart::Value);
    run = runHandler(host, apiRequest("time", "get"));
    EXPECT_NE(std::string::npos,
              run.text.find(R"("timezone_display_list": "GMT+1:00 Berlin\tEurope/Berlin&GMT+0:00 none\t&\tUTC&")"))
        << run.text;
}

TEST(TimeHandlerTest, HostTextsAreCutWithinTheirBuffers) {
    FakeHost host;
    host.setHostileText(true);
    const testsupport::HandlerRun run = runHandler(host, apiRequest("time", "get"));
    // The get texts use buffers of 128, which leaves 127 characters before the terminating zero.
    const std::string cut(127, 'H');
    EXPECT_NE(std::string::npos, run.text.find(R"("local_time": ")" + cut + "\""));
    EXPECT_NE(std::string::npos, run.text.find(R"("ntp_server1": ")" + cut + "\""));
    EXPECT_NE(std::string::npos, run.text.find(R"("timezone_id": ")" + cut + "\""));
    // The enumeration receives the zone as already cut, not the full host text.
    EXPECT_EQ("settings.enumerateTimeZones(\"" + cut + "\", ptr, ptr)", run.calls.at(3));
}

TEST(TimeHandlerTest, AvailableOnlyWithEveryServiceItUses) {
    EXPECT_STREQ("time", getNewTimeHandlerTarget());
    FakeHost host;
    host.setNullGetter("commands");
    testsupport::HandlerRun run = runHandler(host, apiRequest("time", "set", R"({"auto_time": 1})"));
    EXPECT_EQ(R"({ "action": "set", "data": {}, "message": "Not Support", "retcode": -1 })", run.text);
    EXPECT_TRUE(run.calls.empty());
    // The commands getter is restored first, so that the unsupported settings service alone
    // explains the next -1.
    host.setNullGetter("commands", false);
    host.setSupported("settings", false);
    EXPECT_EQ(-1, runHandler(host, apiRequest("time", "get")).rc);

    ApiResult result;
    EXPECT_EQ(-1, getNewTimeHandler()->handle(apiRequest("time", "status"), &host, &result));
    EXPECT_EQ("Not Support", result.message);
}

}  // namespace

/*
 * Runs the system handler against a scripted fake host and compares both the exact JSON reply and
 * the ordered list of host calls with literals. scriptDevice supplies the answers, while
 * kStatusAndLan and withAccounts hold the matching text and calls, so a change to one usually
 * needs a change to the others. The later tests cover status and reboot, refusal of an action the
 * handler does not know, truncation of long host texts and the reply when a service is
 * unavailable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/handlers/NewSystemHandler.h"
#include "support/FakeHost.h"
#include "tests/newapi/HandlerRun.h"

using testsupport::FakeHost;
using testsupport::apiRequest;
using testsupport::runHandler;
using Lines = std::vector<std::string>;

namespace {

// Leaves out network.getSipAccountCount on purpose for the caller to script, because that answer
// decides whether the account blocks appear.
void scriptDevice(FakeHost& host) {
    host.scriptText("network.getModelName", "X915");
    host.scriptText("settings.getMacAddress", "0C:11:05:00:00:01");
    host.scriptText("settings.getFirmwareVersion", "915.30.1.2");
    host.scriptText("settings.getHardwareVersion", "915.0.0.0");
    host.scriptInt("settings.getRemoteDebugStatus", 0);
    host.scriptText("system.getUptimeText", "1 day");
    host.scriptInt("system.isTelnetActive", 1);
    // The embedded quotes make the reply prove its escaping: the expected JSON carries them as
    // \"A\".
    host.scriptText("settings.getLocation", "Gate \"A\"");
    host.scriptText("settings.getSystemVersion", "1.0");
    host.scriptText("settings.getPortType", "LAN");
    host.scriptText("settings.getLinkStatus", "up");
    host.scriptText("network.getHostAddress", "192.0.2.7");
    host.scriptText("settings.getSubnetMask", "255.255.255.0");
    host.scriptText("settings.getGateway", "192.0.2.1");
    host.scriptText("settings.getDns1", "192.0.2.53");
    host.scriptText("settings.getDns2", "");
    host.scriptText("settings.getDhcpState", "1");
    host.scriptText("settings.getSipUserName", "door");
    host.scriptInt("settings.getSipServerIndex", 1);
    host.scriptText("settings.getSipServer", "sip.example");
    host.scriptText("settings.getSipStatus", "Registered");
    host.scriptText("settings.getLocationCommunity", "North");
    host.scriptText("settings.getLocationStreet", "Main St");
}

// Keys come out sorted, not in the order the host is asked: FirmwareVersion precedes Model
// although the model is read first. Account1, Account2 and DoorSetting all sort before Lan, so
// this one fragment can close the data object of both info replies.
const char kStatusAndLan[] =
    R"("Lan": { "DHCP": "1", "DNS1": "192.0.2.53", "DNS2": "", "Gateway": "192.0.2.1", )"
    R"("IPAddress": "192.0.2.7", "LinkStatus": "up", "PortType": "LAN", "SubnetMask": "255.255.255.0" }, )"
    R"("Status": { "FirmwareVersion": "915.30.1.2", "HardwareVersion": "915.0.0.0", )"
    R"("Location": "Gate \"A\"", "MAC": "0C:11:05:00:00:01", "Model": "X915", "RemoteDebugStatus": 0, )"
    R"("SystemVersion": "1.0", "TelnetActive": 1, "Uptime": "1 day" })";

// The number in parentheses is the buffer size passed for a text: 64 for the system version, 256
// for the others. The account count is asked last because its answer decides which calls follow.
const Lines kStatusAndLanCalls = {
    "network.getModelName(256)",     "settings.getMacAddress(256)",  "settings.getFirmwareVersion(256)",
    "settings.getHardwareVersion(256)", "settings.getRemoteDebugStatus()", "system.getUptimeText(256)",
    "system.isTelnetActive()",       "settings.getLocation(256)",    "settings.getSystemVersion(64)",
    "settings.getPortType(256)",     "settings.getLinkStatus(256)",  "network.getHostAddress(256)",
    "settings.getSubnetMask(256)",   "settings.getGateway(256)",     "settings.getDns1(256)",
    "settings.getDns2(256)",         "settings.getDhcpState(256)",   "network.getSipAccountCount()"};

// Inserts four calls per account between the shared calls and the two location calls. Both
// indexes, 0 and 1, are expected although the test scripts a count of only 1, so the count acts as
// a yes or no.
Lines withAccounts(bool accounts) {
    Lines calls = kStatusAndLanCalls;
    if (accounts) {
        for (const char* account : {"0", "1"}) {
            const std::string a = account;
            calls.push_back("settings.getSipUserName(" + a + ", 256)");
            calls.push_back("settings.getSipServerIndex(" + a + ")");
            // The middle argument equals the scripted getSipServerIndex answer, 1, and the index
            // is asked before the server text.
            calls.push_back("settings.getSipServer(" + a + ", 1, 256)");
            calls.push_back("settings.getSipStatus(" + a + ", 256)");
        }
    }
    calls.push_back("settings.getLocationCommunity(256)");
    calls.push_back("settings.getLocationStreet(256)");
    return calls;
}

TEST(SystemHandlerTest, InfoReportsAccountsOnlyWhenTheHostHasThem) {
    FakeHost host;
    scriptDevice(host);
    // With a count of 0 the account keys must be missing altogether, not present with empty
    // objects.
    host.scriptInt("network.getSipAccountCount", 0);
    testsupport::HandlerRun run = runHandler(host, apiRequest("system", "info"));
    EXPECT_EQ(0, run.rc);
    EXPECT_EQ(std::string(R"({ "action": "info", "data": { "DoorSetting": { "LocationCommunity": "North", )"
                          R"("LocationStreet": "Main St" }, )") +
                  kStatusAndLan + R"( }, "message": "OK", "retcode": 0 })",
              run.text);
    EXPECT_EQ(withAccounts(false), run.calls);

    host.scriptInt("network.getSipAccountCount", 1);
    run = runHandler(host, apiRequest("system", "info"));
    // One literal serves both blocks because answers are scripted by method name alone, so account
    // 0 and account 1 receive the same values.
    const std::string account = R"({ "SipServer": "sip.example", "Status": "Registered", "UserName": "door" })";
    EXPECT_EQ(std::string(R"({ "action": "info", "data": { "Account1": )") + account + R"(, "Account2": )" +
                  account + R"(, "DoorSetting": { "LocationCommunity": "North", "LocationStreet": "Main St" }, )" +
                  kStatusAndLan + R"( }, "message": "OK", "retcode": 0 })",
              run.text);
    // The host object is reused, yet the list must hold this run's calls only, without those of
    // the first run.
    EXPECT_EQ(withAccounts(true), run.calls);
}

TEST(SystemHandlerTest, StatusAndReboot) {
    FakeHost host;
    host.scriptInt("system.getSystemTime", 1765500000);
    host.scriptInt("system.getUptimeSeconds", 3600);
    testsupport::HandlerRun run = runHandler(host, apiRequest("system", "status"));
    EXPECT_EQ(R"({ "action": "status", "data": { "SystemTime": 1765500000, "UpTime": 3600 }, )"
              R"("message": "OK", "retcode": 0 })",
              run.text);
    EXPECT_EQ((Lines{"system.getSystemTime()", "system.getUptimeSeconds()"}), run.calls);

    run = runHandler(host, apiRequest("system", "reboot"));
    EXPECT_EQ(0, run.rc);
    EXPECT_EQ(R"({ "action": "reboot", "data": {}, "message": "OK", "retcode": 0 })", run.text);
    EXPECT_EQ(Lines{"system.reboot(5)"}, run.calls);

    // Calling the handler directly shows the ApiResult before it becomes text: an unknown action
    // returns -1 and leaves its message there.
    ApiResult result;
    EXPECT_EQ(-1, getNewSystemHandler()->handle(apiRequest("system", "set"), &host, &result));
    EXPECT_EQ("Not Support", result.message);
}

TEST(SystemHandlerTest, HostTextsAreCutWithinTheirBuffers) {
    FakeHost host;
    host.setHostileText(true);
    host.scriptInt("network.getSipAccountCount", 1);
    const testsupport::HandlerRun run = runHandler(host, apiRequest("system", "info"));
    // A buffer of 256 holds 255 characters and the terminating zero; the 64-byte system version
    // therefore keeps 63. The quotes around each pattern pin the length exactly.
    const std::string cut(255, 'H');
    EXPECT_NE(std::string::npos, run.text.find(R"("Model": ")" + cut + "\""));
    EXPECT_NE(std::string::npos, run.text.find(R"("SystemVersion": ")" + std::string(63, 'H') + "\""));
    EXPECT_NE(std::string::npos, run.text.find(R"("SipServer": ")" + cut + "\""));
    EXPECT_EQ(std::string::npos, run.text.find(std::string(256, 'H')));
}

TEST(SystemHandlerTest, AvailableOnlyWithEveryServiceItUses) {
    EXPECT_STREQ("system", getNewSystemHandlerTarget());
    FakeHost host;
    host.setSupported("system", false);
    EXPECT_EQ(-1, runHandler(host, apiRequest("system", "reboot")).rc);
    // Support is restored first, so that the null network getter is the only reason for the next
    // refusal.
    host.setSupported("system", true);
    host.setNullGetter("network");
    const testsupport::HandlerRun run = runHandler(host, apiRequest("system", "info"));
    EXPECT_EQ(R"({ "action": "info", "data": {}, "message": "Not Support", "retcode": -1 })", run.text);
    // The refusal comes before the first host call, so no partly filled data is reported.
    EXPECT_TRUE(run.calls.empty());
}

}  // namespace

/*
 * Tests the relay, input, SIP and log handlers against a scripted FakeHost. The table of groups
 * runs the get and set paths that the four have in common, and further tests take the parts that
 * differ: status, relay triggering, clearing and exporting a log. Most compare the reply text and
 * the host calls; the export tests also use real files and compare snapshots of the host's
 * directory from before and after the run.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "newapi/handlers/NewApiSettings.h"
#include "newapi/handlers/NewInputHandler.h"
#include "newapi/handlers/NewLogHandler.h"
#include "newapi/handlers/NewRelayHandler.h"
#include "newapi/handlers/NewSipHandler.h"
#include "support/FakeHost.h"
#include "support/TestFiles.h"
#include "tests/newapi/HandlerRun.h"

using testsupport::apiRequest;
using testsupport::FakeHost;
using testsupport::HandlerRun;
using testsupport::runHandler;

namespace {

const auto& envelope = testsupport::envelopeText;

using Lines = std::vector<std::string>;

struct Group {
    const char* target;
    const char* getter;
    const char* setter;
    const char* setFailure;
};

// SIP has a setter of its own and the log group its own failure text, whose spelling has to match
// the reply exactly.
const std::vector<Group> kGroups = {
    {"relay", "settings.getRelaySettings", "settings.setConfigItems", "error param"},
    {"input", "settings.getInputSettings", "settings.setConfigItems", "error param"},
    {"sip", "settings.getSipSettings", "settings.setSipSettings", "error param"},
    {"log", "settings.getLogSettings", "settings.setConfigItems", "Unknow Param"},
};

TEST(SettingsHandlers, GetDeliversTheGroupsItems) {
    for (const Group& g : kGroups) {
        SCOPED_TRACE(g.target);
        FakeHost host;
        // Three records for three outcomes: the first passes, the second gets a null key and is
        // dropped, the third gets a null value and is delivered as an empty string.
        host.scriptConfigItems(g.getter, {{"Relay.A", "1"}, {"x", "dropped"}, {"Relay.B", "x"}});
        host.scriptNullInRecord(g.getter, 1, FakeHost::NullPart::Key);
        host.scriptNullInRecord(g.getter, 2, FakeHost::NullPart::Value);
        const std::string data = R"({ "Relay.A": "1", "Relay.B": "" })";
        HandlerRun run = runHandler(host, apiRequest(g.target, "get"));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.calls, Lines{std::string(g.getter) + "()"});
        EXPECT_EQ(run.text, envelope("get", data, "OK", 0));

        // Only SIP looks at the getter's answer.
        host.scriptInt(g.getter, 0);
        run = runHandler(host, apiRequest(g.target, "get"));
        EXPECT_EQ(run.rc, 0);
        // The items are delivered in both cases; for SIP only the message and code change.
        const bool sip = std::string(g.target) == "sip";
        EXPECT_EQ(run.text, envelope("get", data, sip ? "error param" : "OK", sip ? -1 : 0));
    }
}

TEST(SettingsHandlers, SetAlwaysCallsTheHost) {
    for (const Group& g : kGroups) {
        SCOPED_TRACE(g.target);
        FakeHost host;
        // "target" and "action" do not count as settings, so no item is left, yet the setter is
        // still called with null and 0.
        HandlerRun run = runHandler(host, apiRequest(g.target, "set", R"({"target": "x", "action": "set"})"));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.calls, Lines{std::string(g.setter) + "(null, 0)"});
        EXPECT_EQ(run.text, envelope("set", "{}", g.setFailure, -1));

        host.scriptInt(g.setter, 1);
        // The items come out sorted by key in byte order, true becomes "1" and an array an empty
        // string. The J delimiters are needed because the text itself contains a closing
        // parenthesis followed by a quote, which would end a plain raw string.
        run = runHandler(host, apiRequest(g.target, "set", R"J({"Z.1": true, "../k": "$(v)", "o": []})J"));
        EXPECT_EQ(run.calls, Lines{std::string(g.setter) + R"J(([{"../k", "$(v)"}, {"Z.1", "1"}, {"o", ""}], 3))J"});
        EXPECT_EQ(run.text, envelope("set", "{}", "OK", 0));
    }
}

// The callback returns 1 to go on and 0 to stop, and ok turns false when an item cannot be used.
TEST(SettingsHandlers, CollectIntSetting) {
    IntSettingCollector collector;
    const StatusItem a{"RelayA", 1};
    const StatusItem b{"Door", -7};
    const StatusItem nullKey{nullptr, 3};
    EXPECT_EQ(collectIntSetting(&a, &collector), 1);
    EXPECT_EQ(collectIntSetting(&b, &collector), 1);
    EXPECT_TRUE(collector.ok);
    EXPECT_EQ(collector.count, 2);
    // A second "RelayA" is refused even with the same value: the count stays at 2 and the first
    // value is kept.
    EXPECT_EQ(collectIntSetting(&a, &collector), 0);
    EXPECT_FALSE(collector.ok);
    EXPECT_EQ(collector.count, 2);
    EXPECT_EQ(collector.collected.find("RelayA")->asInt(), 1);
    EXPECT_EQ(collector.collected.find("Door")->asInt(), -7);

    // The cast gives both list elements the same pointer type; with a bare nullptr the list type
    // could not be deduced.
    for (const StatusItem* item : {static_cast<const StatusItem*>(nullptr), &nullKey}) {
        IntSettingCollector fresh;
        EXPECT_EQ(collectIntSetting(item, &fresh), 0);
        EXPECT_FALSE(fresh.ok);
        EXPECT_EQ(fresh.count, 0);
    }
    EXPECT_EQ(collectIntSetting(&a, nullptr), 0);
}

// A status request has two ways to its data. It first collects items under the host's own names;
// if that fails, finds nothing or meets a repeated or null key, it drops them and reads three
// fixed states, named A, B and C after the group's prefix.
TEST(SettingsHandlers, RelayAndInputStatus) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int32_t>> items;
        bool answers;
        int nullKeyAt;
        bool collected;
    };
    const std::vector<Case> cases = {
        {"distinct keys of the host's own naming", {{"RelayA", 1}, {"Door 2", 0}, {"X", -1}}, true, -1, true},
        {"a repeated key", {{"RelayA", 1}, {"RelayA", 0}, {"RelayB", 1}}, true, -1, false},
        {"no items", {}, true, -1, false},
        {"the collection fails", {{"RelayA", 1}}, false, -1, false},
        {"a null key", {{"RelayA", 1}, {"k", 1}}, true, 1, false},
    };
    for (const char* target : {"relay", "input"}) {
        const std::string service = std::string(target) == "relay" ? "relays" : "inputs";
        const std::string collect = service + (service == "relays" ? ".collectRelayStatus" : ".collectInputStatus");
        const std::string states = service + (service == "relays" ? ".getRelayStates" : ".getInputStates");
        const std::string prefix = service == "relays" ? "Relay" : "Input";
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(target) + ": " + c.name);
            FakeHost host;
            host.scriptStatusItems(collect, c.items);
            if (c.nullKeyAt >= 0) host.scriptNullInRecord(collect, c.nullKeyAt, FakeHost::NullPart::Key);
            if (!c.answers) host.scriptInt(collect, 0);
            host.scriptInt(states, 1);
            host.scriptInt(states + ":first", 1);
            host.scriptInt(states + ":second", 0);
            // A state is passed on as a number: 5 stays 5 and is not reduced to on or off.
            host.scriptInt(states + ":third", 5);
            const HandlerRun run = runHandler(host, apiRequest(target, "status"));
            EXPECT_EQ(run.rc, 0);
            if (c.collected) {
                EXPECT_EQ(run.calls, Lines{collect + "()"});
                EXPECT_EQ(run.text, envelope("status", R"({ "Door 2": 0, "RelayA": 1, "X": -1 })", "OK", 0));
            } else {
                // The second call proves that the handler fell back after trying the collection.
                // Comparing only its start leaves the arguments out of the test.
                ASSERT_EQ(run.calls.size(), 2u);
                EXPECT_EQ(run.calls[1].compare(0, states.size(), states), 0);
                EXPECT_EQ(run.text, envelope("status",
                                             "{ \"" + prefix + "A\": 1, \"" + prefix + "B\": 0, \"" + prefix +
                                                 "C\": 5 }",
                                             "OK", 0));
            }
        }
    }

    // Relay states written under a refusal still read as all off.
    FakeHost host;
    // No status items are scripted, so the handler falls back to the states; with the answer 0 the
    // first and third read 0 although 1 was written.
    host.scriptInt("relays.getRelayStates", 0);
    host.scriptInt("relays.getRelayStates:first", 1);
    host.scriptInt("relays.getRelayStates:third", 1);
    EXPECT_EQ(runHandler(host, apiRequest("relay", "status")).text,
              envelope("status", R"({ "RelayA": 0, "RelayB": 0, "RelayC": 0 })", "OK", 0));
}

// Each field has its own error message. level must be 0 or 1 and delay 0 to 360, so 360 passes and
// 361 does not. A missing mode or delay fails like a bad one, and so does the fraction 1.5 as
// mode.
TEST(SettingsHandlers, RelayTrigger) {
    struct Case {
        const char* params;
        const char* message;
        const char* trigger;
    };
    const std::vector<Case> cases = {
        {R"({"mode": 0, "num": 1, "level": 1, "delay": 5})", "OK", "commands.triggerRelay(0, 1, 1, 5)"},
        {R"({"num": 1, "level": 1, "delay": 5})", "mode param error", nullptr},
        {R"({"mode": -2, "num": 1, "level": 1, "delay": 5})", "mode param error", nullptr},
        {R"({"mode": 1.5, "num": 1, "level": 1, "delay": 5})", "mode param error", nullptr},
        {R"({"mode": 1, "num": 9, "level": 1, "delay": 5})", "relay_num param error", nullptr},
        {R"({"mode": 1, "num": 1, "level": 2, "delay": 5})", "level param error", nullptr},
        {R"({"mode": 1, "num": 1, "level": -1, "delay": 5})", "level param error", nullptr},
        {R"({"mode": 1, "num": 1, "level": 0, "delay": 361})", "delay param error", nullptr},
        {R"({"mode": 1, "num": 1, "level": 0, "delay": -1})", "delay param error", nullptr},
        {R"({"mode": 1, "num": 1, "level": 0})", "delay param error", nullptr},
        {R"({"mode": 1, "num": 1, "level": 0, "delay": 0})", "OK", "commands.triggerRelay(1, 1, 0, 0)"},
        {R"({"mode": 1, "num": 1, "level": 0, "delay": 360})", "OK", "commands.triggerRelay(1, 1, 0, 360)"},
        // Texts and a Bool; the relay number only as a whole number.
        {R"({"mode": "3", "num": "2", "level": true, "delay": "360"})", "OK",
         "commands.triggerRelay(3, 2, 1, 360)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        FakeHost host;
        host.scriptInt("relays.isValidRelay", 1);
        // The host decides which relay numbers are valid, so the refusal comes from this answer
        // and not from the 9 in the request.
        if (std::string(c.message) == "relay_num param error") host.scriptInt("relays.isValidRelay", 0);
        const HandlerRun run = runHandler(host, apiRequest("relay", "trig", c.params));
        EXPECT_EQ(run.rc, 0);
        const bool ok = c.trigger != nullptr;
        EXPECT_EQ(run.text, envelope("trig", "{}", c.message, ok ? 0 : -1));
        EXPECT_EQ(host.calls("commands.triggerRelay"), ok ? Lines{c.trigger} : Lines{});
    }
}

TEST(SettingsHandlers, SipStatus) {
    FakeHost host;
    host.scriptInt("network.getSipAccountCount", 0);
    HandlerRun run = runHandler(host, apiRequest("sip", "status"));
    // With no accounts the count is the only host call and the data stays empty.
    EXPECT_EQ(run.calls, Lines{"network.getSipAccountCount()"});
    EXPECT_EQ(run.text, envelope("status", "{}", "OK", 0));

    host.scriptInt("network.getSipAccountCount", 2);
    host.scriptText("settings.getSipUserName", "1001");
    host.scriptText("settings.getSipServer", "sip.example");
    host.scriptText("settings.getSipStatus", "Registered");
    run = runHandler(host, apiRequest("sip", "status"));
    // The host numbers accounts from 0 and the reply from 1, so index 0 becomes Account1. Both
    // accounts are given the same texts, so it is this list that shows each index was asked for.
    const Lines calls = {
        "network.getSipAccountCount()",     "settings.getSipUserName(0, 4096)", "settings.getSipServer(0, 0, 4096)",
        "settings.getSipStatus(0, 4096)",   "settings.getSipUserName(1, 4096)", "settings.getSipServer(1, 0, 4096)",
        "settings.getSipStatus(1, 4096)",
    };
    EXPECT_EQ(run.calls, calls);
    const std::string account = R"({ "SipServer": "sip.example", "Status": "Registered", "UserName": "1001" })";
    EXPECT_EQ(run.text, envelope("status", "{ \"Account1\": " + account + ", \"Account2\": " + account + " }", "OK", 0));
}

TEST(SettingsHandlers, LogClear) {
    FakeHost host;
    // A request without a type clears "log", and the host's unscripted answer counts as a failure;
    // success needs the 1 scripted below.
    HandlerRun run = runHandler(host, apiRequest("log", "clear"));
    EXPECT_EQ(run.calls, Lines{R"(logs.clearLog("log", ptr))"});
    EXPECT_EQ(run.text, envelope("clear", "{}", "Unknow Param", -1));
    host.scriptInt("logs.clearLog", 1);
    run = runHandler(host, apiRequest("log", "clear", R"({"type": "../kmsg"})"));
    EXPECT_EQ(run.calls, Lines{R"(logs.clearLog("../kmsg", ptr))"});
    EXPECT_EQ(run.text, envelope("clear", "{}", "OK", 0));
    EXPECT_EQ(run.rc, 0);
}

// A host whose log export leaves a file with a hostile name under its own
// directory; the download directory lies beside it.
struct LogExportHost {
    FakeHost host;
    std::string dl;
    std::string produced;

    LogExportHost() {
        // The export moves a real file with a command, so the fake has to work on files and carry
        // commands out.
        host.setFileMode(true);
        host.setCommandEmulation(true);
        dl = host.dir() + "/download";
        std::filesystem::create_directories(dl);
        // Spaces, a quote, a dollar sign and backticks have a meaning in a shell, so the move
        // works only if the path arrives as one literal argument.
        produced = host.dir() + "/it's $(reboot) `x`.log";
        testsupport::writeFile(produced, "log lines");
        testsupport::writeFile(dl + "/keep", "keep");
        host.scriptText("settings.getDownloadDir", dl);
        host.scriptText("network.getHostAddress", "10.0.0.5");
        host.scriptInt("logs.isLogTypeSupported", 1);
        host.scriptInt("logs.exportLog", 1);
        // Success takes two signs, a return value of 1 and ok set to 1; the failure test takes
        // them away one at a time.
        host.scriptInt("logs.exportLog:ok", 1);
        host.scriptText("logs.exportLog:filePath", produced);
        host.scriptText("logs.exportLog:fileName", "../../host name.bin");
    }
};

TEST(SettingsHandlers, LogExportPublishesTheProducedFile) {
    struct Case {
        const char* params;
        const char* download;
    };
    // The type picks the download name: kmsg gives kmsg.txt, log_debug gives log_debug.tar.gz and
    // no type gives log.txt. For binary the requested name counts, cut to its last part and with
    // the space replaced, so "../../dump 1.bin" becomes dump_1.bin. A name of ".." leaves nothing
    // usable, and the host's own name is used after the same treatment, as host_name.bin.
    const std::vector<Case> cases = {
        {R"({"type": "kmsg"})", "kmsg.txt"},
        {R"({"type": "log_debug"})", "log_debug.tar.gz"},
        {"{}", "log.txt"},
        {R"({"type": "binary", "path": "/var/x", "name": "../../dump 1.bin"})", "dump_1.bin"},
        {R"({"type": "binary", "path": "/var/x", "name": ".."})", "host_name.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        LogExportHost h;
        auto before = testsupport::snapshotFiles(h.host.dir());
        const HandlerRun run = runHandler(h.host, apiRequest("log", "export", c.params));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.text,
                  envelope("export", "{ \"url\": \"http://10.0.0.5/download/" + std::string(c.download) + "\" }",
                           "OK", 0));
        EXPECT_TRUE(h.host.refusedCommands().empty());
        // Turns the snapshot into the expected result: the produced file is gone from its old
        // place, its content stands under the download name, and the rest, such as "keep", is
        // unchanged.
        before.erase(h.produced);
        before[h.dl + "/" + c.download] = "log lines";
        EXPECT_EQ(testsupport::snapshotFiles(h.host.dir()), before);
    }
    LogExportHost h;
    runHandler(h.host, apiRequest("log", "export", R"({"type": "binary", "path": "/p", "name": "n"})"));
    EXPECT_EQ(h.host.calls("logs.exportLog"),
              Lines{"logs.exportLog(\"binary\", \"/p\", \"n\", \"" + h.dl + "\", ptr, ptr, ptr)"});
}

TEST(SettingsHandlers, LogExportFailures) {
    struct Case {
        const char* name;
        const char* params;
        void (*script)(LogExportHost&);
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no download directory", "{}",
         [](LogExportHost& h) {
             // A default directory is offered but not used: unlike the schedule export, the log
             // export fails when the set directory is empty.
             h.host.scriptText("settings.getDownloadDir", "");
             h.host.scriptText("settings.defaultDownloadDir", h.dl);
         },
         "Failed"},
        {"binary without a path", R"({"type": "binary", "name": "n"})", [](LogExportHost&) {}, "error param"},
        {"binary without a name", R"({"type": "binary", "path": "/p"})", [](LogExportHost&) {}, "error param"},
        {"the host answers 0", "{}", [](LogExportHost& h) { h.host.scriptInt("logs.exportLog", 0); }, "Failed"},
        {"ok not set", "{}", [](LogExportHost& h) { h.host.scriptInt("logs.exportLog:ok", 0); }, "Failed"},
        {"no download name", R"({"type": "binary", "path": "/p", "name": ".."})",
         [](LogExportHost& h) { h.host.scriptText("logs.exportLog:fileName", "/"); }, "Failed"},
        {"the move fails", "{}",
         [](LogExportHost& h) { h.host.scriptText("logs.exportLog:filePath", h.host.dir() + "/missing"); },
         "Failed"},
        {"the move leaves the directory", "{}",
         [](LogExportHost& h) { h.host.scriptText("logs.exportLog:filePath", "/etc/hostname"); }, "Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogExportHost h;
        c.script(h);
        // Taken after the script ran, so that a difference points to the handler. On failure the
        // produced file stays where the host left it.
        auto before = testsupport::snapshotFiles(h.host.dir());
        const HandlerRun run = runHandler(h.host, apiRequest("log", "export", c.params));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.text, envelope("export", "{}", c.message, -1));
        EXPECT_EQ(testsupport::snapshotFiles(h.host.dir()), before);
    }

    // The host lends null texts.
    FakeHost host;
    host.scriptText("settings.getDownloadDir", "/dl");
    host.scriptInt("logs.isLogTypeSupported", 1);
    host.scriptInt("logs.exportLog", 1);
    host.scriptInt("logs.exportLog:ok", 1);
    HandlerRun run = runHandler(host, apiRequest("log", "export"));
    EXPECT_EQ(run.text, envelope("export", "{}", "Failed", -1));
    // The path is there now, but the host's address and file name are still null, so the export
    // must fail before it runs a command.
    host.scriptText("logs.exportLog:filePath", "/tmp/a");
    run = runHandler(host, apiRequest("log", "export"));
    EXPECT_EQ(run.text, envelope("export", "{}", "Failed", -1));
    EXPECT_TRUE(host.neverCalled("system.runCommand"));

    // An unsupported type is the handler's own refusal.
    host.scriptInt("logs.isLogTypeSupported", 0);
    run = runHandler(host, apiRequest("log", "export", R"({"type": "secret"})"));
    // This refusal returns -1 from the handler itself, while the failures above return 0 and show
    // only in the reply. It comes after the directory was read and before exportLog, and it writes
    // no error line.
    EXPECT_EQ(run.rc, -1);
    EXPECT_EQ(run.text, envelope("export", "{}", "Not Support", -1));
    EXPECT_EQ(run.calls, (Lines{"settings.getDownloadDir(512)", R"(logs.isLogTypeSupported("secret"))"}));
    EXPECT_TRUE(host.errorLines().empty());
}

// An existing entry under the download name blocks the export unless it is a regular file. A plain
// move would put the file inside a directory and would replace a link or a FIFO.
TEST(SettingsHandlers, LogExportLeavesATargetThatIsNoRegularFileAlone) {
    struct Case {
        const char* name;
        // Returns void, which an ASSERT_ macro inside a lambda requires.
        void (*make)(const std::string& target, const std::string& root);
        std::filesystem::file_type type;
    };
    const std::vector<Case> cases = {
        {"a directory",
         [](const std::string& target, const std::string&) { std::filesystem::create_directory(target); },
         std::filesystem::file_type::directory},
        {"a link to a file elsewhere",
         [](const std::string& target, const std::string& root) {
             // The linked file lies under the host's directory, so the snapshot would show a write
             // that went through the link.
             testsupport::writeFile(root + "/elsewhere", "elsewhere");
             std::filesystem::create_symlink(root + "/elsewhere", target);
         },
         std::filesystem::file_type::symlink},
        {"a dangling link",
         [](const std::string& target, const std::string& root) {
             std::filesystem::create_symlink(root + "/nothing", target);
         },
         std::filesystem::file_type::symlink},
        {"a FIFO",
         [](const std::string& target, const std::string&) { ASSERT_EQ(0, ::mkfifo(target.c_str(), 0600)); },
         std::filesystem::file_type::fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogExportHost h;
        const std::string target = h.dl + "/dump.bin";
        c.make(target, h.host.dir());
        auto before = testsupport::snapshotFiles(h.host.dir());
        const HandlerRun run = runHandler(
            h.host,
            apiRequest("log", "export", R"({"type": "binary", "path": "/var/x", "name": "dump.bin"})"));
        EXPECT_EQ(run.text, envelope("export", "{}", "Failed", -1));
        EXPECT_EQ(testsupport::snapshotFiles(h.host.dir()), before);
        // symlink_status looks at the link itself; status would follow it and report a regular
        // file, or not_found for the dangling link.
        EXPECT_EQ(std::filesystem::symlink_status(target).type(), c.type);
        // No refused command means the handler held back on its own, and the emulation did not
        // have to stop it.
        EXPECT_TRUE(h.host.refusedCommands().empty());
    }
    // A regular file there is replaced as before.
    LogExportHost h;
    testsupport::writeFile(h.dl + "/dump.bin", "old");
    const HandlerRun run = runHandler(
        h.host, apiRequest("log", "export", R"({"type": "binary", "path": "/var/x", "name": "dump.bin"})"));
    EXPECT_EQ(run.text, envelope("export", R"({ "url": "http://10.0.0.5/download/dump.bin" })", "OK", 0));
    EXPECT_EQ(testsupport::readFile(h.dl + "/dump.bin"), "log lines");
}

// "export_all" begins with a real log action, so for the log handler this also shows that the
// action name is compared as a whole.
TEST(SettingsHandlers, OtherActionsAreNotSupported) {
    const std::vector<std::pair<INewApiHandler*, const char*>> handlers = {
        {getNewRelayHandler(), "relay"},
        {getNewInputHandler(), "input"},
        {getNewSipHandler(), "sip"},
        {getNewLogHandler(), "log"},
    };
    EXPECT_STREQ(getNewRelayHandlerTarget(), "relay");
    EXPECT_STREQ(getNewInputHandlerTarget(), "input");
    EXPECT_STREQ(getNewSipHandlerTarget(), "sip");
    EXPECT_STREQ(getNewLogHandlerTarget(), "log");
    for (const auto& handler : handlers) testsupport::expectActionRefused(handler.first, handler.second, "export_all");
}

}  // namespace

/*
 * Runs API requests through the config and upgrade_advance handlers against a scripted fake host,
 * then compares three results: the handler's return code, the journal of host calls and the answer
 * text. The return code and the code inside the answer are separate, and several tests pin cases
 * where they differ. Host calls are compared as whole ordered lists, so an added, dropped or
 * reordered call breaks a test. The language mount is state of the whole process, which is why
 * tests that compare the calls of a "get" send one beforehand, and why the mount itself is tested
 * in a child process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "newapi/handlers/NewConfigHandler.h"
#include "newapi/handlers/NewUpgradeAdvancedHandler.h"
#include "support/ChildProcess.h"
#include "support/FakeHost.h"
#include "support/TestFiles.h"
#include "tests/newapi/HandlerRun.h"

// Declared by hand for the last test, so the signature has to stay equal to the definition it
// links with.
int fuzzNewApiView(const uint8_t* data, size_t size);

using testsupport::apiRequest;
using testsupport::FakeHost;
using testsupport::snapshotFiles;
using testsupport::writeFile;
using testsupport::HandlerRun;
using testsupport::runHandler;

namespace {

// Called as envelope(action, data, message, code); gives the complete answer text that a run is
// compared with.
const auto& envelope = testsupport::envelopeText;

using Lines = std::vector<std::string>;

// Journal form of the three mount commands. The order matters because the lists are compared
// element by element: the old mount is released before the new bind is made. Inner quotes appear
// unescaped, as the journal prints them.
const Lines kMountCommands = {
    R"(system.runCommand("chmod 777 "/sdcard/ImportLang.json""))",
    R"(system.runCommand("umount "/app/resources/www/htdocs/ImportLang.json""))",
    R"(system.runCommand("mount --bind "/sdcard/ImportLang.json" "/app/resources/www/htdocs/ImportLang.json""))",
};

// A "get" first, so the language mount of the process is out of the way.
void mountDone(FakeHost& host) {
    // The answer is dropped on purpose. Without this call, a test that happens to be the first
    // "get" of the process, for instance when run alone by a filter, would find the mount commands
    // in its own call list.
    runHandler(host, apiRequest("config", "get", R"({"item": "x"})"));
}

TEST(ConfigHandler, GetReadsTheNamedKeys) {
    FakeHost host;
    mountDone(host);
    // One scripted text answers every read, so the rows differ only in which keys are asked for.
    host.scriptText("settings.getConfigValue", "v");
    struct Case {
        const char* params;
        Lines calls;
        const char* data;
    };
    // An empty name in the list is skipped, so three items give two reads, and a filter has no
    // effect once a key is named. Reads follow the order of the request, while the answer is
    // sorted by key: in the last row "$(reboot)" is read second but printed first, as '$' sorts
    // before '.'.
    const std::vector<Case> cases = {
        {R"({"item": ["Config.A", "", "Config.B"]})",
         {R"(settings.getConfigValue("Config.A", "", 4096))", R"(settings.getConfigValue("Config.B", "", 4096))"},
         R"({ "Config.A": "v", "Config.B": "v" })"},
        {R"({"item": "Config.A", "filter": "ignored"})", {R"(settings.getConfigValue("Config.A", "", 4096))"},
         R"({ "Config.A": "v" })"},
        // Keys reach the host as they came; the host whitelists them.
        {R"J({"item": ["../etc/passwd", "$(reboot)"]})J",
         {R"(settings.getConfigValue("../etc/passwd", "", 4096))",
          R"J(settings.getConfigValue("$(reboot)", "", 4096))J"},
         R"J({ "$(reboot)": "v", "../etc/passwd": "v" })J"},
    };
    for (const Case& c : cases) {
        const HandlerRun run = runHandler(host, apiRequest("config", "get", c.params));
        EXPECT_EQ(run.rc, 0) << c.params;
        EXPECT_EQ(run.calls, c.calls) << c.params;
        EXPECT_EQ(run.text, envelope("get", c.data, "OK", 0)) << c.params;
    }
}

TEST(ConfigHandler, GetWithoutKeysCollectsWhatTheHostDelivers) {
    FakeHost host;
    mountDone(host);
    host.scriptConfigItems("settings.exportConfigItems",
                           {{"A", "1"}, {"skipped", "x"}, {"B", "x"}, {"gone", "x"}, {"C", "3"}});
    // Record indexes count from 0. Record 1 loses its key and record 3 is null as a whole, so both
    // are dropped; record 2 loses only its value and stays as "B" with an empty text. Five records
    // therefore give the three members in the data below.
    host.scriptNullInRecord("settings.exportConfigItems", 1, FakeHost::NullPart::Key);
    host.scriptNullInRecord("settings.exportConfigItems", 2, FakeHost::NullPart::Value);
    host.scriptNullInRecord("settings.exportConfigItems", 3, FakeHost::NullPart::Record);
    const std::string data = R"({ "A": "1", "B": "", "C": "3" })";
    struct Case {
        const char* params;
        const char* call;
    };
    // A missing item, an empty list and an empty string all lead to the export. A missing filter
    // reaches the host as null with count 0, a single string as a list of one, and an array with
    // its own length.
    const std::vector<Case> cases = {
        {"{}", "settings.exportConfigItems(null, 0)"},
        {R"({"item": [], "filter": "Config.Network"})", R"(settings.exportConfigItems(["Config.Network"], 1))"},
        {R"({"item": "", "filter": ["a", "b;c"]})", R"(settings.exportConfigItems(["a", "b;c"], 2))"},
    };
    for (const Case& c : cases) {
        const HandlerRun run = runHandler(host, apiRequest("config", "get", c.params));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.calls, Lines{c.call});
        EXPECT_EQ(run.text, envelope("get", data, "OK", 0));
    }

    // A failed export answers with what was collected.
    host.scriptInt("settings.exportConfigItems", 0);
    HandlerRun run = runHandler(host, apiRequest("config", "get"));
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.text, envelope("get", data, "error param", -1));
    EXPECT_EQ(host.errorLines(), Lines{"[NewConfigHandler] export config items failed"});
    // A host with nothing scripted delivers no records and no success, so the data is an empty
    // object instead of being left out.
    FakeHost silent;
    mountDone(silent);
    run = runHandler(silent, apiRequest("config", "get"));
    EXPECT_EQ(run.text, envelope("get", "{}", "error param", -1));
}

TEST(ConfigHandler, SetWritesEveryOtherMemberInKeyOrder) {
    FakeHost host;
    // "target" and "action" are routing members, not settings. With nothing else in the parameters
    // there is no item to write, so the host is not called and the answer is still OK.
    HandlerRun run = runHandler(host, apiRequest("config", "set", R"({"target": "config", "action": "set"})"));
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(run.calls.empty());
    EXPECT_EQ(run.text, envelope("set", "{}", "OK", 0));

    // The items go out sorted by key, not in the order sent: b, a, o becomes a, b, o. The number 2
    // is turned into the text "2", an object has no text form and is written as an empty value,
    // and quotes or semicolons inside a value pass unchanged.
    const char* params = R"({"target": "config", "action": "set", "b": 2, "a": "x'; reboot", "o": {"n": 1}})";
    const Lines calls = {R"(settings.setConfigItems([{"a", "x'; reboot"}, {"b", "2"}, {"o", ""}], 3))"};
    // The host has no scripted result yet, which counts as a failed write. It shows only in the
    // answer; the return code stays 0.
    run = runHandler(host, apiRequest("config", "set", params));
    EXPECT_EQ(run.calls, calls);
    EXPECT_EQ(run.text, envelope("set", "{}", "error param", -1));
    EXPECT_EQ(run.rc, 0);
    host.scriptInt("settings.setConfigItems", 1);
    run = runHandler(host, apiRequest("config", "set", params));
    EXPECT_EQ(run.text, envelope("set", "{}", "OK", 0));
}

// A failed reset is reported in the answer alone, with the return code still 0. Success needs a
// nonzero result from the host.
TEST(ConfigHandler, ResetFactory) {
    FakeHost host;
    HandlerRun run = runHandler(host, apiRequest("config", "reset_factory"));
    EXPECT_EQ(run.calls, Lines{"system.resetFactory()"});
    EXPECT_EQ(run.text, envelope("reset_factory", "{}", "Failed", -1));
    EXPECT_EQ(run.rc, 0);
    host.scriptInt("system.resetFactory", 1);
    run = runHandler(host, apiRequest("config", "reset_factory"));
    EXPECT_EQ(run.text, envelope("reset_factory", "{}", "OK", 0));
}

// Unlike the plain reset, an unsupported host makes the handler return -1 here, after the support
// query and before any preparation.
TEST(ConfigHandler, ResetFactoryExceptData) {
    struct Case {
        const char* name;
        bool supported;
        // Result of the prepare call; nonzero asks for a reboot even when there is no file to
        // remove.
        bool prepare;
        int32_t pathExists;
        int rc;
        Lines calls;
    };
    // The blanks and the $() make the quoting visible in the expected remove command.
    const std::string path = "/data/keep list $(reboot)";
    // The reboot follows if the prepare call asked for it or a file was removed. Prepare 0 and
    // path 0 gives no reboot, 1 and 0 reboots at once, 0 and 1 removes the file first and then
    // reboots. The removal has to come before the reboot.
    const std::vector<Case> cases = {
        {"unavailable", false, true, 1, -1, {"settings.isResetExceptDataSupported()"}},
        {"nothing to remove, no reboot",
         true,
         false,
         0,
         0,
         {"settings.isResetExceptDataSupported()", "commands.prepareResetExceptData()",
          "system.getResetExceptDataPath()", "files.pathExists(\"" + path + "\")"}},
        {"the host asks for the reboot",
         true,
         true,
         0,
         0,
         {"settings.isResetExceptDataSupported()", "commands.prepareResetExceptData()",
          "system.getResetExceptDataPath()", "files.pathExists(\"" + path + "\")", "system.reboot(2)"}},
        {"the path is removed quoted, then the reboot",
         true,
         false,
         1,
         0,
         {"settings.isResetExceptDataSupported()", "commands.prepareResetExceptData()",
          "system.getResetExceptDataPath()", "files.pathExists(\"" + path + "\")",
          "system.runCommand(\"busybox rm -f '" + path + "'\")", "system.reboot(2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host for each row keeps scripted results and journal lines from carrying over.
        FakeHost host;
        host.scriptInt("settings.isResetExceptDataSupported", c.supported);
        host.scriptInt("commands.prepareResetExceptData", c.prepare);
        host.scriptInt("files.pathExists", c.pathExists);
        host.scriptText("system.getResetExceptDataPath", path);
        const HandlerRun run = runHandler(host, apiRequest("config", "reset_factory_except_data"));
        EXPECT_EQ(run.rc, c.rc);
        EXPECT_EQ(run.calls, c.calls);
        EXPECT_EQ(run.text, c.supported ? envelope("reset_factory_except_data", "{}", "OK", 0)
                                        : envelope("reset_factory_except_data", "{}", "Not Support", -1));
    }
}

TEST(ConfigHandler, ResetExceptDataRemovesTheHostileFileAlone) {
    FakeHost host;
    host.setFileMode(true);
    host.setCommandEmulation(true);
    // Left unquoted, a shell would split this path at its blanks and run the $() part. The files
    // written next are named after such pieces, so a wrong split would show up as a missing or
    // changed neighbour.
    const std::string path = host.dir() + "/keep a $(touch b) c";
    for (const char* name : {"keep", "a", "b", "c", "$(touch"}) writeFile(host.dir() + "/" + name, name);
    writeFile(path, "reset data");
    // Maps each path to its content. It has to be taken after all files are written and before the
    // handler runs; erasing the one path from it later gives the exact expected state, which also
    // catches files that were created or altered.
    auto before = snapshotFiles(host.dir());
    host.scriptInt("settings.isResetExceptDataSupported", 1);
    host.scriptText("system.getResetExceptDataPath", path);

    const HandlerRun run = runHandler(host, apiRequest("config", "reset_factory_except_data"));
    EXPECT_EQ(run.rc, 0);
    EXPECT_TRUE(host.refusedCommands().empty());
    EXPECT_EQ(run.calls.back(), "system.reboot(2)");
    before.erase(path);
    EXPECT_EQ(snapshotFiles(host.dir()), before);
}

TEST(ConfigHandler, OtherActionsAreNotSupported) {
    testsupport::expectActionRefused(getNewConfigHandler(), "config", "check_pwd_empty");
    testsupport::expectActionRefused(getNewUpgradeAdvancedHandler(), "upgrade_advance", "get");
    EXPECT_STREQ(getNewConfigHandlerTarget(), "config");
    EXPECT_STREQ(getNewUpgradeAdvancedHandlerTarget(), "upgrade_advance");

    // These actions are known, but the service behind them is absent. The import carries no upload
    // path and still answers "Not Support" rather than "Upload Failed..", so availability is
    // checked before the parameters.
    FakeHost host;
    host.setSupported("settings", false);
    host.setSupported("configTransfer", false);
    EXPECT_EQ(runHandler(host, apiRequest("config", "get")).text, envelope("get", "{}", "Not Support", -1));
    EXPECT_EQ(runHandler(host, apiRequest("upgrade_advance", "import")).text,
              envelope("import", "{}", "Not Support", -1));
}

// Several threads send the first "get" of a fresh process at once: the mount
// commands run once, in order.
TEST(ConfigHandler, TheLanguageMountRunsOncePerProcess) {
    // The child keeps the rearmed mount state away from the other tests of this process. Its
    // verdict travels back as the exit code, since a failed expectation inside the child would not
    // be counted here.
    const testsupport::ChildResult child = testsupport::runInChild([] {
        // Makes the mount due again, in case an earlier "get" has already used it up.
        NewConfigHandler::rearmLanguageMount();
        FakeHost host;
        NewApiCbb cbb;
        // Handler, request and host are shared by all threads by reference, so the joins must come
        // before the journal is read and before these objects go out of scope.
        const ApiRequest request = apiRequest("config", "get", R"({"item": "k"})");
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                for (int j = 0; j < 4; ++j) cbb.handle(request, &host);
            });
        for (std::thread& thread : threads) thread.join();
        Lines commands;
        // The journal also holds the config reads, so only command lines are kept; 18 is the
        // length of the compared prefix. Eight threads with four requests each make 32 "get"
        // requests, yet exactly three commands may remain.
        for (const std::string& line : host.journal())
            if (line.compare(0, 18, "system.runCommand(") == 0) commands.push_back(line);
        return commands == kMountCommands ? 0 : 1;
    });
    EXPECT_TRUE(child.exitedWith(0)) << child.out;
}

// One row for the export and import tables. The host fields are what the fake host is told to
// deliver, the others what the handler must make of it.
struct TransferCase {
    const char* name;
    const char* params;
    int32_t hostRc;
    const char* hostMessage;
    // A nonzero host result is passed on as it is; -1 stands for a failure found by the handler
    // itself, in rows where the host result is 0.
    int rc;
    const char* data;
    const char* message;
};

TEST(UpgradeAdvancedHandler, ExportFailures) {
    // The host's text and the type together shape the answer. The busy text with type "config"
    // goes into the data under "failed", but with "template" it becomes the message itself. Other
    // host text is passed on as the message, and an empty one becomes "wrong params". The last
    // three rows fail after a successful host export: "Config" has no download name because case
    // counts, "config" lacks a model name, and "pcap" is not found after publishing.
    const std::vector<TransferCase> cases = {
        {"no type", "{}", 0, "", -1, "{}", "wrong params"},
        {"busy", R"({"type": "config"})", 5, "The file is being exported.", 5,
         R"({ "message": "The file is being exported." })", "failed"},
        {"write failure", R"({"type": "data"})", 5, "failed to write data to file", 5,
         R"({ "message": "failed to write data to file" })", "wrong params"},
        {"busy, other type", R"({"type": "template"})", 5, "The file is being exported.", 5, "{}",
         "The file is being exported."},
        {"host text", R"({"type": "config"})", -2, "no space", -2, "{}", "no space"},
        {"no host text", R"({"type": "config"})", 7, "", 7, "{}", "wrong params"},
        {"no download name", R"({"type": "Config"})", 0, "", -1, "{}", "wrong params"},
        {"no model name", R"({"type": "config"})", 0, "", -1, "{}", "wrong params"},
        {"not published", R"({"type": "pcap"})", 0, "", -1, R"({ "message": "failed to write data to file" })",
         "Failed"},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptInt("configTransfer.exportArchive", c.hostRc);
        host.scriptText("configTransfer.exportArchive:messageBuffer", c.hostMessage);
        host.scriptText("configTransfer.exportArchive:pathBuffer", "/dl/out.tgz");
        host.scriptText("settings.getDownloadDir", "/dl");
        const HandlerRun run = runHandler(host, apiRequest("upgrade_advance", "export", c.params));
        EXPECT_EQ(run.rc, c.rc);
        // The code in the answer is -1 in each row, whatever the return code is.
        EXPECT_EQ(run.text, envelope("export", c.data, c.message, -1));
        if (std::string(c.name) == "no type") {
            EXPECT_TRUE(run.calls.empty());
        }
    }
}

TEST(UpgradeAdvancedHandler, ExportPublishesTheArchiveAndAnswersItsUrl) {
    FakeHost host;
    host.scriptInt("configTransfer.exportArchive", 0);
    // Only the last part of the reported path is used. It is joined to the download directory, so
    // "/dl/tmp/export.cfg" is moved from "/dl/export.cfg", as the expected mv shows.
    host.scriptText("configTransfer.exportArchive:pathBuffer", "/dl/tmp/export.cfg");
    host.scriptText("settings.getDownloadDir", "/dl");
    host.scriptText("network.getHostAddress", "10.0.0.1");
    host.scriptInt("files.exists", 1);
    const HandlerRun run = runHandler(host, apiRequest("upgrade_advance", "export", R"({"type": "template"})"));
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.text, envelope("export", R"({ "url": "http://10.0.0.1/download/autop_config_template.cfg" })",
                                 "OK", 0));
    // An earlier download of the same name is removed before the move. The file check afterwards
    // decides on success, and the address for the URL is fetched only once the file is in place.
    const Lines calls = {
        R"(configTransfer.exportArchive("template", 256, 128))",
        "settings.getDownloadDir(512)",
        "settings.getDownloadDir(512)",
        testsupport::publishTargetCheck("/dl/autop_config_template.cfg"),
        R"(system.runCommand("rm -f '/dl/autop_config_template.cfg'"))",
        R"(system.runCommand("mv '/dl/export.cfg' '/dl/autop_config_template.cfg'"))",
        R"(files.exists("/dl/autop_config_template.cfg"))",
        "network.getHostAddress(128)",
    };
    EXPECT_EQ(run.calls, calls);
}

TEST(UpgradeAdvancedHandler, ExportEndToEndMovesOnlyTheArchive) {
    FakeHost host;
    host.setFileMode(true);
    host.setCommandEmulation(true);
    const std::string dl = host.dir() + "/www download";
    std::filesystem::create_directories(dl);
    // The handler replaces the blanks, quotes, $ and parentheses of the file name by underscores,
    // giving cfg__x____id_.tgz. That file holds the real archive, while the one with the raw name
    // must stay untouched. The blank in the directory name is kept, so it has to survive by
    // quoting.
    const std::string produced = dl + "/cfg 'x' $(id).tgz";
    writeFile(dl + "/" + "cfg__x____id_.tgz", "archive");
    writeFile(dl + "/other.tgz", "other");
    writeFile(produced, "the hostile name itself is not the source");
    auto before = snapshotFiles(host.dir());
    host.scriptInt("configTransfer.exportArchive", 0);
    host.scriptText("configTransfer.exportArchive:pathBuffer", produced);
    host.scriptText("settings.getDownloadDir", dl);
    // The blank in the model name becomes an underscore too, which gives config_R29_C.tgz.
    host.scriptText("network.getModelName", "R29 C");
    // The network address is not scripted in this test, so the URL has to take its host from the
    // device address instead.
    host.scriptText("settings.getDeviceAddress", "192.168.0.9");

    const HandlerRun run = runHandler(host, apiRequest("upgrade_advance", "export", R"({"type": "config"})"));
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.text, envelope("export", R"({ "url": "http://192.168.0.9/download/config_R29_C.tgz" })", "OK", 0));
    EXPECT_TRUE(host.refusedCommands().empty());
    // A move is written as one path erased and one added with the same content; any other
    // difference in the tree fails the comparison.
    before.erase(dl + "/cfg__x____id_.tgz");
    before[dl + "/config_R29_C.tgz"] = "archive";
    EXPECT_EQ(snapshotFiles(host.dir()), before);
}

TEST(UpgradeAdvancedHandler, Import) {
    // For a failed import the text, not the number, picks the answer: result 4 occurs once with
    // the busy text, which goes into the data, and once with plain "failed", which does not. The
    // upload path must be absolute and free of "." and ".." segments, though blanks and semicolons
    // are accepted. The type is not checked. Rows with a refused path script a host success, so a
    // call that slipped through would change the result.
    const std::vector<TransferCase> cases = {
        {"imported", R"({"uploadPath": "/tmp/up load;x", "type": "../cfg"})", 0, "", 0, "{}", "OK"},
        {"busy", R"({"uploadPath": "/tmp/u"})", 4, "The file is being import.", 4,
         R"({ "message": "The file is being import." })", "failed"},
        {"failed", R"({"uploadPath": "/tmp/u"})", 4, "failed", 4, "{}", "failed"},
        {"format", R"({"uploadPath": "/tmp/u"})", 5, "The format of the import file is wrong.", 5, "{}",
         "File format error!"},
        {"host text", R"({"uploadPath": "/tmp/u"})", -3, "disk full", -3, "{}", "disk full"},
        {"no host text", R"({"uploadPath": "/tmp/u"})", 2, "", 2, "{}", "Upload Failed.."},
        {"no upload", R"({"type": "config"})", 0, "", -1, "{}", "Upload Failed.."},
        {"dot-dot segments", R"({"uploadPath": "../../etc/shadow", "type": "config"})", 0, "", -1, "{}",
         "Upload Failed.."},
        {"escaping an absolute path", R"({"uploadPath": "/tmp/../etc/shadow"})", 0, "", -1, "{}",
         "Upload Failed.."},
        {"a dot segment", R"({"uploadPath": "/tmp/./u"})", 0, "", -1, "{}", "Upload Failed.."},
        {"relative", R"({"uploadPath": "u.tgz"})", 0, "", -1, "{}", "Upload Failed.."},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptInt("configTransfer.importArchive", c.hostRc);
        // The import text is scripted under the plain call name, where the export uses a
        // ":messageBuffer" suffix.
        host.scriptText("configTransfer.importArchive", c.hostMessage);
        const HandlerRun run = runHandler(host, apiRequest("upgrade_advance", "import", c.params));
        EXPECT_EQ(run.rc, c.rc);
        EXPECT_EQ(run.text, envelope("import", c.data, c.message, c.rc == 0 ? 0 : -1));
        // In this table -1 appears only where the handler refuses by itself. A new row with a host
        // result of -1 would wrongly land in this branch.
        if (c.rc == -1) {
            // A refused path reaches no host call.
            EXPECT_TRUE(run.calls.empty());
        } else if (std::string(c.name) == "imported") {
            // The upload path and type reach the host as they came.
            EXPECT_EQ(run.calls, Lines{R"(configTransfer.importArchive("/tmp/up load;x", "../cfg", 128, ptr))"});
        }
    }
}

// Forty keys of a hostile host's brim-full values make an answer longer than
// the view fuzzer's buffer: the cut answer with its whole size is no failure.
TEST(ConfigHandler, ALongAnswerToTheViewFuzzerIsCutNotFailed) {
    // Builds "k0" to "k39" as a quoted list, with the comma put before each key except the first.
    std::string keys;
    for (int i = 0; i < 40; ++i) keys += (i ? ", \"k" : "\"k") + std::to_string(i) + "\"";
    std::string params = "{\"item\": [" + keys + "]}";
    std::string seed = testsupport::viewSeed("config", "get", params);
    // An odd length picks the fuzzer's hostile host.
    if (seed.size() % 2 == 0) seed += ' ';
    EXPECT_EQ(0, fuzzNewApiView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
}

}  // namespace

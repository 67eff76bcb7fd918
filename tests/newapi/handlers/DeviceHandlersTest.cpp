/*
 * Sends requests for packet capture, file import and delete, and dialling to the handlers over a
 * scripted FakeHost, and compares the answered JSON text, the return code and the host calls made.
 * Results for host operations are scripted first, then runHandler performs one request and
 * HandlerRun carries back its text, rc and calls. The table tests take a new host per case, while
 * others keep one host and change its script between requests, so their steps depend on order. The
 * last tests cut across handlers: unreadable ids, unknown actions and fuzz seeds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "newapi/handlers/NewCallHandler.h"
#include "newapi/handlers/NewFileToolHandler.h"
#include "newapi/handlers/NewPcapHandler.h"
#include "support/FakeHost.h"
#include "support/TestFiles.h"
#include "tests/newapi/HandlerRun.h"

using testsupport::apiRequest;
using testsupport::FakeHost;
using testsupport::HandlerRun;
using testsupport::runHandler;
using testsupport::withId;

// Declared at global scope, before the anonymous namespace opens, because a declaration inside it
// would name a different function with internal linkage and the link would fail.
int fuzzNewApiView(const uint8_t* data, size_t size);

namespace {

// The arguments run action, data text, message, retcode. The result is compared as whole text, so
// spacing and key order count too.
const auto& envelope = testsupport::envelopeText;
using Lines = std::vector<std::string>;

// Numbers arrive as text because the start answer quotes them: a size of 4096 is written as
// "4096".
std::string captureData(const std::string& filter, const std::string& interface, const std::string& size,
                        const std::string& time, const std::string& type) {
    return "{ \"filter\": \"" + filter + "\", \"interface\": \"" + interface + "\", \"size\": \"" + size +
           "\", \"time\": \"" + time + "\", \"type\": \"" + type + "\" }";
}

// The table starts a capture on an idle host and checks both what the host was given and what was
// answered. The part after it starts one while a capture is already running.
TEST(PcapHandler, Start) {
    struct Case {
        const char* name;
        const char* params;
        // What the host offers as size when the request has none. Both -1 and 0 lead to 52428800,
        // while 4096 is used as it is.
        int32_t defaultSize;
        // A non-empty port takes the place of the requested filter: with "5060" the filter "udp"
        // becomes "port 5060".
        const char* port;
        bool started;
        // Becomes the message of a failed start as it is, so an empty text gives an empty message.
        const char* error;
        // The options in the order interface, filter, mode, time, size. The mode is 1 for type
        // manual and 0 otherwise.
        const char* options;
        // The answer repeats the values really used, not the ones asked for, and does so for a
        // failed start as well.
        std::string data;
    };
    // The requested time counts only with type manual, where 500 is cut to 180 and 10 stays. With
    // type auto the same 10 is ignored and 60 is used. A size in the parameters wins over the
    // host's: "1000" is taken although the host offers 4096.
    const std::vector<Case> cases = {
        {"defaults", "{}", -1, "", true, "", R"({"eth0", "ip", 0, 60, 52428800})",
         captureData("ip", "eth0", "52428800", "60", "auto")},
        {"manual time capped", R"({"type": "manual", "time": 500})", -1, "", true, "",
         R"({"eth0", "ip", 1, 180, 52428800})", captureData("ip", "eth0", "52428800", "180", "manual")},
        {"manual time", R"({"type": "manual", "time": 10})", 0, "", true, "", R"({"eth0", "ip", 1, 10, 52428800})",
         captureData("ip", "eth0", "52428800", "10", "manual")},
        {"manual negative time passes", R"({"type": "manual", "time": -5})", 0, "", true, "",
         R"({"eth0", "ip", 1, -5, 52428800})", captureData("ip", "eth0", "52428800", "-5", "manual")},
        {"automatic time", R"({"type": "auto", "time": 10})", 0, "", true, "", R"({"eth0", "ip", 0, 60, 52428800})",
         captureData("ip", "eth0", "52428800", "60", "auto")},
        {"host size", R"({"interface": "eth1"})", 4096, "", true, "", R"({"eth1", "ip", 0, 60, 4096})",
         captureData("ip", "eth1", "4096", "60", "auto")},
        {"size from the parameters", R"({"size": "1000", "filter": "tcp; x"})", 4096, "", true, "",
         R"({"eth0", "tcp; x", 0, 60, 1000})", captureData("tcp; x", "eth0", "1000", "60", "auto")},
        {"extra port", R"({"filter": "udp"})", 0, "5060", true, "", R"({"eth0", "port 5060", 0, 60, 52428800})",
         captureData("port 5060", "eth0", "52428800", "60", "auto")},
        {"failed with a text", "{}", 0, "", false, "no such device", R"({"eth0", "ip", 0, 60, 52428800})",
         captureData("ip", "eth0", "52428800", "60", "auto")},
        {"failed without a text", "{}", 0, "", false, "", R"({"eth0", "ip", 0, 60, 52428800})",
         captureData("ip", "eth0", "52428800", "60", "auto")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptInt("capture.getDefaultSize", c.defaultSize);
        host.scriptText("settings.getCaptureExtraPort", c.port);
        host.scriptInt("capture.startCapture", c.started);
        host.scriptText("capture.getLastError", c.error);
        const HandlerRun run = runHandler(host, apiRequest("pcap", "start", c.params));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(host.calls("capture.startCapture"), Lines{std::string("capture.startCapture(") + c.options + ")"});
        // A failed start shows only in the answer's retcode of -1; the rc checked above stays 0
        // either way.
        EXPECT_EQ(run.text, envelope("start", c.data, c.started ? "OK" : c.error, c.started ? 0 : -1));
        // The error text may be read only after a failure, so "never called" has to equal
        // "started".
        EXPECT_EQ(host.neverCalled("capture.getLastError"), c.started);
        // Searches the raw parameter text: a request that brings its own size must not make the
        // handler ask for the default. A new case with the letters "size" anywhere else in its
        // parameters would upset this check.
        EXPECT_EQ(host.neverCalled("capture.getDefaultSize"), std::string(c.params).find("size") != std::string::npos);
    }

    // A running capture is refused on the first question to the host, before any setting is read,
    // so isCapturing is the whole call list.
    FakeHost host;
    host.scriptInt("capture.isCapturing", 1);
    const HandlerRun run = runHandler(host, apiRequest("pcap", "start"));
    EXPECT_EQ(run.text, envelope("start", "{}", "Aleady in capture", -1));
    EXPECT_EQ(run.calls, Lines{"capture.isCapturing()"});
}

// One host goes from idle to capturing and back to idle. Scripted values stay in force until they
// are overwritten, so moving a block changes what the later ones see.
TEST(PcapHandler, StatusStopAndExport) {
    FakeHost host;
    host.scriptInt("capture.getFileSize", 1234);
    host.scriptInt("capture.getElapsedTime", 7);
    EXPECT_EQ(runHandler(host, apiRequest("pcap", "status")).text,
              envelope("status", R"({ "FileSize": 1234, "Status": "stop" })", "OK", 0));
    // With nothing running, stop ends after the state check and reads neither size nor time,
    // although both are scripted.
    HandlerRun run = runHandler(host, apiRequest("pcap", "stop"));
    EXPECT_EQ(run.text, envelope("stop", "{}", "No Start", -1));
    EXPECT_EQ(run.calls, Lines{"capture.isCapturing()"});

    host.scriptInt("capture.isCapturing", 1);
    EXPECT_EQ(runHandler(host, apiRequest("pcap", "status")).text,
              envelope("status", R"({ "FileSize": 1234, "Status": "start" })", "OK", 0));
    run = runHandler(host, apiRequest("pcap", "stop"));
    // The same size that status gives as the number 1234 is quoted text in the stop answer.
    EXPECT_EQ(run.text, envelope("stop", R"({ "FileSize": "1234", "Time": "7" })", "OK", 0));
    // The capture has to be stopped before its size and time are read. The extra parentheses keep
    // the macro from splitting the braced list at its commas.
    EXPECT_EQ(run.calls, (Lines{"capture.isCapturing()", "capture.stopCapture()", "capture.getFileSize()",
                                "capture.getElapsedTime(ptr)"}));
    run = runHandler(host, apiRequest("pcap", "export"));
    EXPECT_EQ(run.text, envelope("export", "{}", "Aleady in capture", -1));
    EXPECT_EQ(run.rc, 0);

    // Idle again, but getCaptureFile has no scripted result yet, so the export gives up right
    // after asking for the file.
    host.scriptInt("capture.isCapturing", 0);
    run = runHandler(host, apiRequest("pcap", "export"));
    EXPECT_EQ(run.text, envelope("export", "{}", "Failed", -1));
    EXPECT_EQ(run.calls, (Lines{"capture.isCapturing()", "capture.getCaptureFile(256)"}));

    // The source is looked up inside the download directory by its base name.
    host.scriptInt("capture.getCaptureFile", 1);
    // Of this path only "cap 1.pcap" is kept, and its blank becomes an underscore, so the source
    // is /dl/cap_1.pcap.
    host.scriptText("capture.getCaptureFile", "/tmp/../etc/cap 1.pcap");
    host.scriptText("settings.getDownloadDir", "/dl");
    host.scriptText("network.getHostAddress", "10.0.0.3");
    // The first try runs before files.exists is scripted and has to fail; the second differs only
    // in that the file is there.
    run = runHandler(host, apiRequest("pcap", "export"));
    EXPECT_EQ(run.text, envelope("export", "{}", "Failed", -1));
    host.scriptInt("files.exists", 1);
    run = runHandler(host, apiRequest("pcap", "export"));
    EXPECT_EQ(run.text, envelope("export", R"({ "url": "http://10.0.0.3/download/phone.pcap" })", "OK", 0));
    // The order matters: the target is checked first, then an old phone.pcap is removed, and only
    // then is the capture moved to that name.
    EXPECT_EQ(host.calls("system.runCommand"),
              (Lines{testsupport::publishTargetCheck("/dl/phone.pcap"),
                     R"(system.runCommand("rm -f '/dl/phone.pcap'"))",
                     R"(system.runCommand("mv '/dl/cap_1.pcap' '/dl/phone.pcap'"))"}));
}

// Decoding happens only for names that hold the marker. Everything up to the end of the marker is
// dropped, and an underscore with two hex digits turns into one byte.
TEST(FileToolHandler, DecodeUploadName) {
    const std::string m = "filename__UTF-8__";
    struct Case {
        std::string input;
        std::string expected;
    };
    // E4 B8 AD are the three UTF-8 bytes of one character, and the digits may be in either case. A
    // name with nothing usable after the marker comes back whole. _00 stays text, so no NUL byte
    // gets into the name. Leading underscores that begin no escape are dropped, so ___41b gives
    // Ab, but inner ones stay, as in a_zz_4. With two markers the first one counts and the second
    // is kept as part of the name.
    const std::vector<Case> cases = {
        {m + "_E4_B8_AD.jpg", "\xE4\xB8\xAD.jpg"},
        {"photo_41.jpg", "photo_41.jpg"},
        {"abc" + m, "abc" + m},
        {m + "___", m + "___"},
        {"x " + m + "y_2e_2Fz", "y./z"},
        {m + "_zz.jpg", "zz.jpg"},
        {m + "a_zz_4", "a_zz_4"},
        {m + "_e4_b8_Ad", "\xE4\xB8\xAD"},
        {m + "a.php_00.jpg", "a.php_00.jpg"},
        {m + "_00x", "_00x"},
        {m + "___41b", "Ab"},
        {m + "a_b_ff", "a_b\xff"},
        {m + m + "_41", m + "A"},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeUploadName(c.input), c.expected) << c.input;
}

// Shared by the import and delete tests: code is what the host returns, retcode and message are
// what the request must answer.
struct ImportCase {
    int32_t code;
    int32_t retcode;
    // The doubled backslash stands for the two characters backslash and n, since a newline is
    // escaped inside JSON text.
    const char* message;
};

TEST(FileToolHandler, ImportAnswersByTheHostsCode) {
    // The host's code is passed on as retcode, except 5, which becomes -1. Codes without a text of
    // their own, here 9 and -1, borrow the one for 4 but keep their number.
    const std::vector<ImportCase> cases = {
        {0, 0, "OK"},
        {1, 1, "Dest file needs to be set.\\n"},
        {2, 2, "File size too big\\n"},
        {3, 3, "unspport file type..\\n"},
        {4, 4, "Save to tmp failed\\n"},
        {5, -1, "Not Support"},
        {9, 9, "Save to tmp failed\\n"},
        {-1, -1, "Save to tmp failed\\n"},
    };
    for (const ImportCase& c : cases) {
        SCOPED_TRACE(c.code);
        FakeHost host;
        host.scriptInt("files.isValidUpload", 1);
        host.scriptInt("fileTool.importFile", c.code);
        // Only a successful import yields an address, and only then does the answer carry
        // PictureUrl instead of an empty object.
        host.scriptText("fileTool.importFile", c.code == 0 ? "http://d/face/1.jpg" : "");
        const char* params = R"({"destFile": "Face", "index": 2, "uploadPath": "/tmp/up/x",
                                 "uploadFileName": "raw.jpg", "originalUploadFileName": "filename__UTF-8___E4_B8_AD.jpg"})";
        const HandlerRun run = runHandler(host, apiRequest("filetool", "import", params));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.text, envelope("import", c.code == 0 ? R"({ "PictureUrl": "http://d/face/1.jpg" })" : "{}",
                                     c.message, c.retcode));
        // For Face the name handed to the host is the decoded originalUploadFileName; "raw.jpg"
        // must not appear.
        Lines calls = {R"(files.isValidUpload("/tmp/up/x"))",
                       "fileTool.importFile({\"Face\", 2, \"/tmp/up/x\", \"\xE4\xB8\xAD.jpg\"}, 256)"};
        // The flag is set straight after a successful import, before the upload is cleaned up.
        if (c.code == 0) calls.push_back("fileTool.setFaceSyncFlag(1)");
        // Clean-up follows whatever the host answered: the path is checked once more, the upload
        // deleted, then sync run.
        calls.insert(calls.end(), {R"(files.isValidUpload("/tmp/up/x"))", R"(files.deleteFile("/tmp/up/x"))",
                                   R"(system.runCommand("sync"))"});
        EXPECT_EQ(run.calls, calls);
    }

    // Other destinations take the upload name unchanged; no sync flag.
    FakeHost host;
    host.scriptInt("files.isValidUpload", 1);
    host.scriptInt("fileTool.importFile", 0);
    const HandlerRun run = runHandler(host, apiRequest("filetool", "import", R"({"destFile": "Ring", "uploadPath": "/u/a",
        "uploadFileName": "filename__UTF-8___41../b", "originalUploadFileName": "o"})"));
    // A missing index is passed as 0.
    EXPECT_EQ(host.calls("fileTool.importFile"),
              Lines{R"(fileTool.importFile({"Ring", 0, "/u/a", "filename__UTF-8___41../b"}, 256))"});
    EXPECT_TRUE(host.neverCalled("fileTool.setFaceSyncFlag"));
    // No address was scripted for this import, so success is answered with empty data.
    EXPECT_EQ(run.text, envelope("import", "{}", "OK", 0));
}

// Uses a real file below the host's directory, so the removal can be seen on disk and not just in
// the call list.
TEST(FileToolHandler, ImportRemovesAValidUploadAfterEveryExit) {
    struct Case {
        const char* name;
        std::string destFile;
        std::string upload;
        // Whether the path is accepted as an upload. If so the file must be gone afterwards, even
        // when the import itself failed.
        bool valid;
        int32_t code;
        int32_t retcode;
        // True where the import reached the host, whatever code came back.
        bool synced;
    };
    // A missing destination is reported before a bad path, so those cases answer 1 and not 4. The
    // path up/../up/a.jpg leads to the existing file, yet it is refused for its dots and the file
    // stays.
    const std::vector<Case> cases = {
        {"installed", "Face", "up/a.jpg", true, 0, 0, true},
        {"refused by the host", "Face", "up/a.jpg", true, 3, 3, true},
        {"no destination", "", "up/a.jpg", true, 0, 1, false},
        {"a dotted path", "Face", "up/../up/a.jpg", false, 0, 4, false},
        {"a dotted path, no destination", "", "up/./a.jpg", false, 0, 1, false},
        {"missing upload", "Face", "up/none.jpg", false, 0, 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.setFileMode(true);
        std::filesystem::create_directories(host.dir() + "/up");
        const std::string file = host.dir() + "/up/a.jpg";
        testsupport::writeFile(file, "jpeg");
        host.scriptInt("fileTool.importFile", c.code);
        const std::string path = host.dir() + "/" + c.upload;
        // The parameters are built as values because the path depends on the host's directory,
        // which is known only at run time.
        ApiValue params = ApiValue::makeObject();
        params.set("destFile", ApiValue(c.destFile));
        params.set("uploadPath", ApiValue(path));
        ApiRequest request = apiRequest("filetool", "import");
        request.params = params;
        const HandlerRun run = runHandler(host, request);
        EXPECT_EQ(run.rc, 0);
        // The blank and brace after the number are part of the search, so an expected 1 cannot
        // match a longer number such as 10.
        EXPECT_EQ(run.text.find("\"retcode\": " + std::to_string(c.retcode) + " }") != std::string::npos, true)
            << run.text;
        EXPECT_EQ(std::filesystem::exists(file), !c.valid);
        EXPECT_EQ(host.neverCalled("system.runCommand"), !c.synced);
        if (!c.valid) {
            EXPECT_TRUE(host.neverCalled("files.deleteFile"));
        }
        // Code 4 comes from the path check here, so the host must not have been asked to import.
        if (c.retcode == 4) {
            EXPECT_TRUE(host.neverCalled("fileTool.importFile"));
        }
    }

    // A relative path is refused before the host is asked.
    FakeHost host;
    // The host would accept this path, so the refusal can only come from the handler's own test
    // for a relative one.
    host.scriptInt("files.isValidUpload", 1);
    const HandlerRun run =
        runHandler(host, apiRequest("filetool", "import", R"({"destFile": "Face", "uploadPath": "tmp/a.jpg"})"));
    EXPECT_EQ(run.text, envelope("import", "{}", "Save to tmp failed\\n", 4));
    EXPECT_TRUE(run.calls.empty());
}

TEST(FileToolHandler, Delete) {
    // Only 0 and 1 have their own texts; other codes answer "Failed" and keep their number, also
    // when negative.
    const std::vector<ImportCase> cases = {
        {0, 0, "OK"}, {1, 1, "Dest file needs to be set.\\n"}, {2, 2, "Failed"}, {-3, -3, "Failed"}};
    for (const ImportCase& c : cases) {
        FakeHost host;
        host.scriptInt("fileTool.deleteDestFile", c.code);
        const HandlerRun run = runHandler(host, apiRequest("filetool", "del", R"({"destFile": "Face", "index": "7"})"));
        EXPECT_EQ(run.rc, 0);
        EXPECT_EQ(run.text, envelope("del", "{}", c.message, c.retcode));
        // The index sent as the text "7" arrives as the number 7, and sync runs even when the host
        // reports a failure.
        EXPECT_EQ(run.calls, (Lines{R"(fileTool.deleteDestFile({"Face", 7, "", ""}))", R"(system.runCommand("sync"))"}));
    }
    FakeHost host;
    // Without a destination neither the delete nor the sync may run, hence the empty call list.
    const HandlerRun run = runHandler(host, apiRequest("filetool", "del", R"({"index": 1})"));
    EXPECT_EQ(run.text, envelope("del", "{}", "Dest file needs to be set.\\n", 1));
    EXPECT_TRUE(run.calls.empty());
}

// Dialling goes ahead in states 0 and 1 only. Each refusal must leave commands.dial untouched.
TEST(CallHandler, Dial) {
    struct Case {
        const char* name;
        int32_t state;
        const char* params;
        // Also the retcode in the answer: unlike the pcap and filetool cases above, a refused call
        // returns its error from the handler too.
        int rc;
        std::string message;
        // The one dial line expected, or null where no call may go out.
        const char* dial;
    };
    // A phone given as the number 1002 is dialled as text, and account 0 is replaced by the
    // default, 4. A busy state answers -1, a missing or empty phone -2.
    const std::vector<Case> cases = {
        {"ready", 1, R"({"Phone": "1001", "DisplayName": "Door", "AccountID": 3})", 0, "OK",
         R"(commands.dial("1001", "Door", 3, 1))"},
        {"idle, default account", 0, R"({"Phone": 1002, "AccountID": 0})", 0, "OK", R"(commands.dial("1002", "", 4, 1))"},
        {"talking", 2, R"({"Phone": "1"})", -1, "Wrong Phone Status:In call 1001", nullptr},
        {"state 3", 3, R"({"Phone": "1"})", -1, "Wrong Phone Status:ATUO_CONFIG_UPGRADING", nullptr},
        {"state 4", 4, R"({"Phone": "1"})", -1, "Wrong Phone Status:AUTOP_UPGRADING", nullptr},
        {"state 5", 5, R"({"Phone": "1"})", -1, "Wrong Phone Status:WEB_UPGRADING", nullptr},
        {"state 6", 6, R"({"Phone": "1"})", -1, "Wrong Phone Status:UPGRADE_FAILED", nullptr},
        {"state 9", 9, R"({"Phone": "1"})", -1, "Wrong Phone Status:NONE", nullptr},
        {"state -1", -1, R"({"Phone": "1"})", -1, "Wrong Phone Status:NONE", nullptr},
        {"no phone", 1, "{}", -2, "Not Found Phone Param..", nullptr},
        {"empty phone", 1, R"({"Phone": ""})", -2, "Not Found Phone Param..", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.scriptInt("phone.isDialAllowed", 1);
        host.scriptInt("phone.getPhoneState", c.state);
        host.scriptInt("phone.getDefaultAccountId", 4);
        host.scriptText("phone.getPhoneStatusText", "In call 1001");
        const HandlerRun run = runHandler(host, apiRequest("call", "dial", c.params));
        EXPECT_EQ(run.rc, c.rc);
        EXPECT_EQ(run.text, envelope("dial", "{}", c.message, c.rc));
        EXPECT_EQ(host.calls("commands.dial"), c.dial ? Lines{c.dial} : Lines{});
        // The host's own status text is fetched for state 2 alone; the other refusals use fixed
        // names.
        EXPECT_EQ(host.neverCalled("phone.getPhoneStatusText"), c.state != 2);
    }
    // State 0 has the name NONE, the same as unknown states, although it allows dialling.
    EXPECT_EQ(phoneStateName(0), "NONE");
    EXPECT_EQ(phoneStateName(1), "READY");
    EXPECT_EQ(phoneStateName(2), "TALKING");
    EXPECT_EQ(phoneStateName(7), "NONE");
}

// The permissions start unscripted, which the handler takes as a refusal; they are granted only
// after the loop.
TEST(CallHandler, StatusHangupAndRefusals) {
    FakeHost host;
    host.scriptText("phone.getPhoneStatusText", std::string(100, 'x'));
    for (const char* action : {"status", "dial", "hangup"}) {
        const HandlerRun run = runHandler(host, apiRequest("call", action, R"({"Phone": "1"})"));
        EXPECT_EQ(run.rc, -1) << action;
        EXPECT_EQ(run.text, envelope(action, "{}", "Not Support", -1)) << action;
        // The permission check has to be the only call, so nothing was read or done before the
        // refusal.
        EXPECT_EQ(run.calls.size(), 1u) << action;
    }
    host.scriptInt("phone.isStatusAllowed", 1);
    host.scriptInt("phone.isHangupAllowed", 1);
    HandlerRun run = runHandler(host, apiRequest("call", "status"));
    // The 100 characters scripted above are cut to 63 in the answer.
    EXPECT_EQ(run.text, envelope("status", "{ \"Status\": \"" + std::string(63, 'x') + "\" }", "OK", 0));
    run = runHandler(host, apiRequest("call", "hangup"));
    EXPECT_EQ(run.calls, (Lines{"phone.isHangupAllowed()", "commands.hangup()"}));
    EXPECT_EQ(run.text, envelope("hangup", "{}", "OK", 0));
}

// Each request is run with ids that cannot be read and with several spellings of 3. The first
// group must be refused without any action, the second must act on 3.
TEST(DeviceHandlers, UnreadableIdsActOnNothing) {
    struct Case {
        const char* target;
        const char* action;
        // withId puts the id under test in place of $ID.
        const char* params;
        const char* actor;  // the operation that acts on what the id names
        std::string acted;  // its line for record 3
        Lines others;       // operations an unreadable id must not reach either
        std::string refusal;
    };
    // Everything but the id is valid in these requests, so a refusal can have no other cause. The
    // dial case lists getDefaultAccountId because an unreadable account must not fall back to the
    // default one.
    const std::vector<Case> cases = {
        {"relay",
         "trig",
         R"({"mode": 1, "num": $ID, "level": 1, "delay": 5})",
         "commands.triggerRelay",
         "commands.triggerRelay(1, 3, 1, 5)",
         {"relays.isValidRelay"},
         envelope("trig", "{}", "relay_num param error", -1)},
        {"filetool",
         "import",
         R"({"destFile": "Face", "index": $ID, "uploadPath": "/up/x", "uploadFileName": "a"})",
         "fileTool.importFile",
         R"(fileTool.importFile({"Face", 3, "/up/x", "a"}, 256))",
         {"system.runCommand"},
         envelope("import", "{}", "Dest file needs to be set.\\n", 1)},
        {"filetool",
         "del",
         R"({"destFile": "Face", "index": $ID})",
         "fileTool.deleteDestFile",
         R"(fileTool.deleteDestFile({"Face", 3, "", ""}))",
         {"system.runCommand"},
         envelope("del", "{}", "Dest file needs to be set.\\n", 1)},
        {"call",
         "dial",
         R"({"Phone": "1001", "AccountID": $ID})",
         "commands.dial",
         R"(commands.dial("1001", "", 3, 1))",
         {"phone.getDefaultAccountId"},
         envelope("dial", "{}", "error param", -1)},
    };
    // Grants all permissions the four cases need. The caller owns the host, so it can look at the
    // calls after the run.
    const auto runCase = [](const Case& c, const std::string& id, FakeHost& host) {
        host.scriptInt("relays.isValidRelay", 1);
        host.scriptInt("files.isValidUpload", 1);
        host.scriptInt("phone.isDialAllowed", 1);
        host.scriptInt("phone.getPhoneState", 1);
        return runHandler(host, apiRequest(c.target, c.action, withId(c.params, id).c_str()));
    };
    for (const Case& c : cases) {
        for (const std::string& id : testsupport::unreadableIds()) {
            SCOPED_TRACE(std::string(c.target) + " " + c.action + " " + id);
            FakeHost host;
            EXPECT_EQ(runCase(c, id, host).text, c.refusal);
            EXPECT_TRUE(host.neverCalled(c.actor));
            for (const std::string& other : c.others) EXPECT_TRUE(host.neverCalled(other)) << other;
        }
        // Shows that the setup does reach the acting operation, without which the "never called"
        // checks above would prove nothing.
        for (const std::string& id : testsupport::cleanIdsOf3()) {
            SCOPED_TRACE(std::string(c.target) + " " + c.action + " " + id);
            FakeHost host;
            runCase(c, id, host);
            EXPECT_EQ(host.calls(c.actor), Lines{c.acted});
        }
    }
}

TEST(DeviceHandlers, OtherActionsAreNotSupported) {
    const std::vector<std::pair<INewApiHandler*, const char*>> handlers = {
        {getNewPcapHandler(), "pcap"}, {getNewFileToolHandler(), "filetool"}, {getNewCallHandler(), "call"}};
    EXPECT_STREQ(getNewPcapHandlerTarget(), "pcap");
    EXPECT_STREQ(getNewFileToolHandlerTarget(), "filetool");
    EXPECT_STREQ(getNewCallHandlerTarget(), "call");
    // The action "clear" stands for an unknown one here; none of these three handlers has it.
    for (const auto& handler : handlers) testsupport::expectActionRefused(handler.first, handler.second, "clear");
}

// The view fuzzer's seeds for the system handlers, each with the plain and
// the hostile host (an odd size picks the hostile one).
TEST(DeviceHandlers, ViewFuzzSeedsReachTheHandlers) {
    // Joins target, action and parameters with NUL bytes. They are built as one-character strings
    // because appending the literal "\0" would add nothing.
    const auto seed = [](const std::string& target, const std::string& action, const std::string& params) {
        return target + std::string(1, '\0') + action + std::string(1, '\0') + params;
    };
    const std::vector<std::string> requests = {
        seed("config", "get", R"({"item": ["a", ""]})"),
        seed("config", "reset_factory_except_data", "{}"),
        seed("upgrade_advance", "export", R"({"type": "config"})"),
        seed("upgrade_advance", "import", R"({"uploadPath": "/u"})"),
        seed("relay", "trig", R"({"mode": 1, "num": 1, "level": 1, "delay": 1})"),
        seed("relay", "status", ""),
        seed("sip", "status", ""),
        seed("log", "export", R"({"type": "binary", "path": "/p", "name": ".."})"),
        seed("pcap", "start", R"({"type": "manual"})"),
        seed("pcap", "export", ""),
        seed("filetool", "import", R"({"destFile": "Face", "uploadPath": "/u"})"),
        seed("call", "dial", R"({"Phone": "1"})"),
    };
    for (const std::string& request : requests) {
        // The added blank changes the length by one, so each request is run with an even and an
        // odd size. The loop variable hides the lambda of the same name.
        for (const std::string& seed : {request, request + " "})
            EXPECT_EQ(0, fuzzNewApiView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
    }
}

}  // namespace

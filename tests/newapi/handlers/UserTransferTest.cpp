/*
 * Runs the export and import actions of the "user" view against a scripted FakeHost and checks
 * both the reply and the journal of calls the host received. A test scripts results, paths and
 * command statuses first, sends one request through runUser, then compares the journal, usually
 * filtered by fileWork, with the calls it expects in order. Scripted values outlive clearJournal,
 * so a later request in the same test still sees them. The last two tests cover the claim that
 * lets one transfer run at a time, first by holding an ExportClaim directly and then with two
 * overlapping threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "newapi/handlers/ExportClaim.h"
#include "newapi/handlers/NewUserHandler.h"
#include "tests/newapi/HandlerRun.h"
#include "support/FakeHost.h"
#include "support/ShellWords.h"

using testsupport::FakeHost;

namespace {

using Reply = testsupport::ViewReply;

// The NewApiCbb is a function-local static, so the tests share one instance and differ only in the
// host they pass. Its construction is thread-safe, which matters to the overlap test, where two
// threads may come here.
Reply runUser(HostContext* host, const std::string& action, const std::string& params) {
    static NewApiCbb cbb;
    return testsupport::runView(cbb, host, "user", action, params);
}

// The lines that move, pack, check or import files, in order.
std::vector<std::string> fileWork(const FakeHost& host) {
    // A line is kept when it starts with one of these prefixes, so getters such as
    // userTransfer.getFaceDir and settings.getDownloadDir drop out. A line containing lower-case
    // "qrcode" is dropped even if its prefix matches: an rm on /tmp/qrcode would not appear. The
    // break adds a line once even if two prefixes fit it.
    static const char* const kept[] = {"system.runCommand", "files.", "settings.compressDirectory",
                                       "scheduleStore.", "commands.", "userTransfer.export",
                                       "userTransfer.import", "userTransfer.compress"};
    std::vector<std::string> lines;
    for (const std::string& line : host.journal())
        for (const char* prefix : kept)
            if (line.rfind(prefix, 0) == 0 && line.find("qrcode") == std::string::npos) {
                lines.push_back(line);
                break;
            }
    return lines;
}

// Builds the journal form of a shell command. Nothing is escaped, so the argument has to carry the
// same single quotes that the handler puts around its paths.
std::string cmd(const std::string& line) {
    return "system.runCommand(\"" + line + "\")";
}

// Scripts a host on which exports succeed: exporters and packers return 0, the finished archives
// exist with size 100, and uploads are accepted. No faceIDs directory is marked present, so a
// user-data export moves no faces unless a test adds it. Tests break one of these settings to
// reach a failure.
void setUpHost(FakeHost& host) {
    host.scriptText("userTransfer.getUserDataDir", "/data/user");
    host.scriptText("userTransfer.getImportDir", "/data/import");
    host.scriptText("userTransfer.getFaceDir", "/data/face");
    host.scriptText("userTransfer.getFaceImportDir", "/data/faceimp");
    host.scriptText("userTransfer.getExportMarkerName", "marker");
    host.scriptText("settings.getDownloadDir", "/www/download");
    host.scriptText("settings.getDeviceAddress", "10.1.1.1");
    for (const char* exporter : {"userTransfer.exportUserDataXml", "userTransfer.exportUserDataCsv",
                                 "userTransfer.exportCards", "userTransfer.exportPrivateKeys",
                                 "userTransfer.exportFaces", "scheduleStore.exportSchedules",
                                 "settings.compressDirectory", "userTransfer.compressUserData"})
        host.scriptInt(exporter, 0);
    for (const char* name : {"UserData", "DoorSchedule", "ICKey", "PrivateKey", "faceIDs"})
        host.setPathPresent(std::string("/www/download/") + name + ".tgz", 100);
    host.scriptInt("files.isValidUpload", 1);
}

class UserTransferTest : public ::testing::Test {
protected:
    // The hosts are scripted before the "get" request because that request already calls into
    // them. Clearing the journal afterwards keeps the directory step out of the exact comparisons,
    // including those that use host.calls without the fileWork filter.
    void SetUp() override {
        setUpHost(host);
        runUser(&host, "get", "{}");  // the one-time directory step
        host.clearJournal();
    }
    FakeHost host;
};

TEST_F(UserTransferTest, UserDataExportWithFacesPacksAndGivesThemBack) {
    // Both ends of the face move are marked present before the request, so the check before moving
    // the faces in and the check before moving them back both succeed.
    host.setPathPresent("/data/face/faceIDs");
    host.setPathPresent("/data/user/UserData/faceIDs");
    host.scriptInt("userTransfer.useShellTar", 1);
    const Reply reply = runUser(&host, "export", R"({"type": "XML"})");
    EXPECT_EQ(0, reply.retcode());
    EXPECT_EQ("http://10.1.1.1/download/UserData.tgz", reply.dataText("url"));
    // The order matters as much as the calls. The work directory is rebuilt empty before the
    // exporter writes into it, the marker is touched only after the faces are in, and the faces go
    // back only after tar has read them. The stale /data/face/faceIDs is removed first, since mv
    // would otherwise put the directory inside an existing one.
    const std::vector<std::string> expected = {
        cmd("mkdir -p '/data/user'"),
        cmd("rm -rf '/data/user/UserData'"),
        cmd("rm -f '/data/user/UserData.tgz'"),
        cmd("mkdir '/data/user/UserData'"),
        "userTransfer.exportUserDataXml(\"/data/user/UserData/User.xml\", \"/data/user/UserData/Schedule.xml\")",
        "files.exists(\"/data/face/faceIDs\")",
        cmd("mv '/data/face/faceIDs' '/data/user/UserData'"),
        cmd("touch '/data/user/UserData/marker'"),
        cmd("busybox tar zcvf '/www/download/UserData.tgz' -C '/data/user' UserData"),
        "files.exists(\"/data/user/UserData/faceIDs\")",
        cmd("mkdir -p '/data/face'"),
        cmd("rm -rf '/data/face/faceIDs'"),
        cmd("mv '/data/user/UserData/faceIDs' '/data/face/'"),
        "files.exists(\"/www/download/UserData.tgz\")",
        "files.getFileSize(\"/www/download/UserData.tgz\")",
    };
    EXPECT_EQ(expected, fileWork(host));
}

TEST_F(UserTransferTest, CsvAndSingleFileExports) {
    struct Case {
        const char* type;
        std::vector<std::string> work;
        const char* url;
    };
    // CSV runs with useShellTar unset, so compressUserData packs in place of busybox tar, and
    // without faces there is no marker and no move back. The other types write one source under
    // /tmp, pack it, delete it, and only then check that the archive exists and has a size.
    // Archive names need not match the type: Face gives faceIDs.tgz.
    const Case cases[] = {
        {"CSV",
         {cmd("mkdir -p '/data/user'"), cmd("rm -rf '/data/user/UserData'"), cmd("rm -f '/data/user/UserData.tgz'"),
          cmd("mkdir '/data/user/UserData'"),
          "userTransfer.exportUserDataCsv(\"/data/user/UserData/User.csv\", \"/data/user/UserData/Schedule.csv\")",
          "files.exists(\"/data/face/faceIDs\")",
          "userTransfer.compressUserData(\"/data/user/UserData\", \"/www/download/UserData.tgz\")",
          "files.exists(\"/www/download/UserData.tgz\")", "files.getFileSize(\"/www/download/UserData.tgz\")"},
         "UserData.tgz"},
        {"DoorSchedule",
         {"scheduleStore.exportSchedules(\"/tmp/Schedule.xml\")",
          "settings.compressDirectory(\"/tmp/Schedule.xml\", \"/www/download/DoorSchedule.tgz\")",
          "files.deleteFile(\"/tmp/Schedule.xml\")", "files.exists(\"/www/download/DoorSchedule.tgz\")",
          "files.getFileSize(\"/www/download/DoorSchedule.tgz\")"},
         "DoorSchedule.tgz"},
        {"ICKey",
         {"userTransfer.exportCards(\"/tmp/ICKey.xml\")",
          "settings.compressDirectory(\"/tmp/ICKey.xml\", \"/www/download/ICKey.tgz\")",
          "files.deleteFile(\"/tmp/ICKey.xml\")", "files.exists(\"/www/download/ICKey.tgz\")",
          "files.getFileSize(\"/www/download/ICKey.tgz\")"},
         "ICKey.tgz"},
        {"PrivateKey",
         {"userTransfer.exportPrivateKeys(\"/tmp/PrivateKey.xml\")",
          "settings.compressDirectory(\"/tmp/PrivateKey.xml\", \"/www/download/PrivateKey.tgz\")",
          "files.deleteFile(\"/tmp/PrivateKey.xml\")", "files.exists(\"/www/download/PrivateKey.tgz\")",
          "files.getFileSize(\"/www/download/PrivateKey.tgz\")"},
         "PrivateKey.tgz"},
        {"Face",
         {"userTransfer.exportFaces(\"/tmp/faceIDs\")",
          "settings.compressDirectory(\"/tmp/faceIDs\", \"/www/download/faceIDs.tgz\")",
          "files.deleteFile(\"/tmp/faceIDs\")", "files.exists(\"/www/download/faceIDs.tgz\")",
          "files.getFileSize(\"/www/download/faceIDs.tgz\")"},
         "faceIDs.tgz"},
    };
    for (const Case& c : cases) {
        host.clearJournal();
        const Reply reply = runUser(&host, "export", std::string(R"({"type": ")") + c.type + "\"}");
        EXPECT_EQ(0, reply.retcode()) << c.type;
        EXPECT_EQ(std::string("http://10.1.1.1/download/") + c.url, reply.dataText("url")) << c.type;
        EXPECT_EQ(c.work, fileWork(host)) << c.type;
    }
}

// Each row breaks one stage of an export and states how far the work may still go. A non-zero code
// from an exporter or compressDirectory reaches the caller unchanged, such as 7 or 3, while a
// failed shell command or an unusable archive becomes -1. The data message tells a write failure
// from a pack failure.
TEST_F(UserTransferTest, ExportFailureTable) {
    struct Case {
        const char* name;
        const char* type;
        std::function<void(FakeHost&)> setup;
        int32_t retcode;
        const char* message;
        const char* dataMessage;
        // mustRun entries are compared with whole journal lines, while neverRun entries are only
        // prefixes, so "system.runCommand" there rules out shell commands whatever their
        // arguments.
        std::vector<std::string> mustRun;
        std::vector<std::string> neverRun;
    };
    // Type names are case-sensitive: "xml" is refused like an empty type. With an empty user-data
    // directory no command may run, because the rm -rf target would otherwise become /UserData.
    // Rows that fail after a /tmp source may have been written still require its deletion, even
    // when the exporter itself reported the error.
    const Case cases[] = {
        {"no type", "", nullptr, -1, "error param", "<none>", {}, {"system.runCommand"}},
        {"lower case", "xml", nullptr, -1, "error param", "<none>", {}, {"system.runCommand"}},
        {"preparation", "XML", [](FakeHost& h) { h.scriptCommandStatus("mkdir '/data/user/UserData'", 1); }, -1,
         "Failed", "failed to write data to file", {}, {"userTransfer.exportUserDataXml"}},
        {"empty user-data directory", "CSV", [](FakeHost& h) { h.scriptText("userTransfer.getUserDataDir", ""); },
         -1, "Failed", "failed to write data to file", {}, {"system.runCommand"}},
        {"exporter", "CSV", [](FakeHost& h) { h.scriptInt("userTransfer.exportUserDataCsv", 7); }, 7, "Failed",
         "failed to write data to file", {}, {"userTransfer.compressUserData"}},
        {"card exporter removes its source", "ICKey", [](FakeHost& h) { h.scriptInt("userTransfer.exportCards", 7); },
         7, "Failed", "failed to write data to file", {"files.deleteFile(\"/tmp/ICKey.xml\")"},
         {"settings.compressDirectory"}},
        {"face move", "XML",
         [](FakeHost& h) {
             // The faces must be present or the move is never tried. Only the start of the mv
             // command is given, with true as the last argument, so the status applies without
             // spelling out the destination.
             h.setPathPresent("/data/face/faceIDs");
             h.scriptCommandStatus("mv '/data/face/faceIDs'", 1, true);
         },
         -1, "Failed", "failed to write data to file", {}, {"userTransfer.compressUserData"}},
        {"pack", "Face", [](FakeHost& h) { h.scriptInt("settings.compressDirectory", 3); }, 3, "Failed",
         "failed to compress file", {"files.deleteFile(\"/tmp/faceIDs\")"}, {}},
        {"missing archive", "PrivateKey", [](FakeHost& h) { h.setPathAbsent("/www/download/PrivateKey.tgz"); }, -1,
         "Failed", "failed to compress file", {}, {}},
        {"empty archive", "ICKey", [](FakeHost& h) { h.setPathPresent("/www/download/ICKey.tgz", 0); }, -1, "Failed",
         "failed to compress file", {}, {}},
        {"no download directory", "DoorSchedule",
         [](FakeHost& h) { h.scriptText("settings.getDownloadDir", ""); }, -1, "Failed", "failed to compress file",
         {"settings.defaultDownloadDir()", "files.deleteFile(\"/tmp/Schedule.xml\")"},
         {"settings.compressDirectory"}},
    };
    for (const Case& c : cases) {
        FakeHost fresh;
        setUpHost(fresh);
        // Rows without a setup hold an empty std::function, and calling one would throw
        // std::bad_function_call.
        if (c.setup) c.setup(fresh);
        const Reply reply = runUser(&fresh, "export", std::string(R"({"type": ")") + c.type + "\"}");
        EXPECT_EQ(c.retcode, reply.retcode()) << c.name;
        EXPECT_EQ(c.message, reply.message()) << c.name;
        EXPECT_EQ(c.dataMessage, reply.dataText("message")) << c.name;
        for (const std::string& line : c.mustRun) {
            // One local copy ensures that begin, end and the result of find refer to the same
            // vector.
            const std::vector<std::string> journal = fresh.journal();
            EXPECT_NE(journal.end(), std::find(journal.begin(), journal.end(), line)) << c.name << " " << line;
        }
        for (const std::string& op : c.neverRun) {
            // Lines mentioning qrcode are ignored as in fileWork, so QR directory housekeeping
            // does not count as export work.
            bool ran = false;
            for (const std::string& line : fresh.journal())
                ran = ran || (line.rfind(op, 0) == 0 && line.find("qrcode") == std::string::npos);
            EXPECT_FALSE(ran) << c.name << " " << op;
        }
    }
}

TEST_F(UserTransferTest, PackFailureAfterTheFacesMovedInStillMovesThemBack) {
    host.setPathPresent("/data/face/faceIDs");
    host.setPathPresent("/data/user/UserData/faceIDs");
    host.scriptInt("userTransfer.useShellTar", 1);
    // The tar status of 2 does not reach the caller; the reply carries -1. What matters here is
    // that the faces, already moved out of /data/face, are returned despite the error.
    host.scriptCommandStatus("busybox tar", 2, true);
    const Reply reply = runUser(&host, "export", R"({"type": "XML"})");
    EXPECT_EQ(-1, reply.retcode());
    EXPECT_EQ("failed to compress file", reply.dataText("message"));
    const std::vector<std::string> work = fileWork(host);
    EXPECT_NE(work.end(), std::find(work.begin(), work.end(), cmd("mv '/data/user/UserData/faceIDs' '/data/face/'")));

    // A failed marker touch counts as a failed face move, and still gives the faces back.
    host.clearJournal();
    // The scripts from the first half still apply, so the faces are present and are moved in
    // before touch fails. Returning only after a fully successful move would leave them stranded
    // in the work directory.
    host.scriptCommandStatus("touch", 1, true);
    EXPECT_EQ(-1, runUser(&host, "export", R"({"type": "CSV"})").retcode());
    EXPECT_FALSE(host.neverCalled("system.runCommand"));
    const std::vector<std::string> again = fileWork(host);
    EXPECT_NE(again.end(), std::find(again.begin(), again.end(), cmd("mv '/data/user/UserData/faceIDs' '/data/face/'")));
}

TEST_F(UserTransferTest, QrCodeExport) {
    // These two scripts fill the exporter's output buffers, whose sizes, 256 and 128, appear in
    // the journal line below. The download name "u 1.png" is published as u_1.png, so the space
    // becomes an underscore both in the path that must exist and in the URL.
    host.scriptText("userTransfer.exportUserQrCode:imagePath", "/tmp/qrcode/u 1.png");
    host.scriptText("userTransfer.exportUserQrCode:downloadName", "u 1.png");
    host.setPathPresent("/www/download/u_1.png");
    host.scriptInt("userTransfer.exportUserQrCode", 0);
    Reply reply = runUser(&host, "export", R"({"type": "QrCode", "UserPerID": "7"})");
    EXPECT_EQ(0, reply.retcode());
    EXPECT_EQ("http://10.1.1.1/download/u_1.png", reply.dataText("url"));
    EXPECT_EQ(std::vector<std::string>{"userTransfer.exportUserQrCode(\"7\", \"/tmp/qrcode\", 256, 128)"},
              host.calls("userTransfer.exportUserQrCode"));
    EXPECT_FALSE(host.neverCalled("system.runCommand"));

    struct Case {
        int64_t code;
        bool published;
        int32_t retcode;
        const char* message;
    };
    // Code 3 has its own message, and 5 gets the general one; both are passed through as the
    // retcode. In the last row the exporter reports 0 but the published file is missing, which
    // gives -1. That row must stay last, because setPathAbsent is not undone for later rows.
    const Case cases[] = {{3, true, 3, "NOT FOUND PIN FOR THIS USER"},
                          {5, true, 5, "Failed to create img file"},
                          {0, false, -1, "Failed to create img file"}};
    for (const Case& c : cases) {
        host.scriptInt("userTransfer.exportUserQrCode", c.code);
        if (!c.published) host.setPathAbsent("/www/download/u_1.png");
        reply = runUser(&host, "export", R"({"type": "QrCode", "UserPerID": "7"})");
        EXPECT_EQ(c.retcode, reply.retcode());
        EXPECT_EQ(c.message, reply.message());
    }
}

// Each row sends one accepted upload to a fresh host and lists the exact work after the common
// preparation. Since the list is compared whole, a missing line is also a statement: a route
// without files.deleteFile leaves the upload alone, and one without a notify call tells nobody.
TEST_F(UserTransferTest, ImportRoutes) {
    struct Case {
        const char* name;
        const char* params;
        std::function<void(FakeHost&)> setup;
        int32_t retcode;
        const char* message;
        std::vector<std::string> route;  // lines after the preparation
    };
    const std::string up = "/upload/f";
    // The type may come under "Type" or "type", or be derived from the original file name, as
    // my_UserData.tgz gives user data. The extension check uses uploadFileName instead: abc.zip is
    // refused with -6 although the original was UserData.tgz. A face import succeeds only if the
    // archive exists at its destination afterwards, so commands that all report success can still
    // end in -1.
    const Case cases[] = {
        {"Type ICKey", R"({"Type": "ICKey", "uploadPath": "/upload/f.xml", "uploadFileName": "f.xml"})",
         [](FakeHost& h) { h.scriptInt("userTransfer.importCards", 0); }, 0, "OK",
         {"userTransfer.importCards(\"/upload/f.xml\")", "commands.notifyUsersChanged()",
          "files.deleteFile(\"/upload/f.xml\")"}},
        {"derived user data",
         R"({"uploadPath": "/upload/f", "uploadFileName": "abc.tgz", "originalUploadFileName": "my_UserData.tgz"})",
         [](FakeHost& h) { h.scriptInt("userTransfer.importUserData", 0); }, 0, "OK",
         {"userTransfer.importUserData(\"abc.tgz\")"}},
        {"user data not a tgz",
         R"({"uploadPath": "/upload/f", "uploadFileName": "abc.zip", "originalUploadFileName": "UserData.tgz"})",
         nullptr, -6, "unsupport file type..\n", {"files.deleteFile(\"/upload/f\")"}},
        {"face zip", R"({"type": "Face", "uploadPath": "/upload/f", "uploadFileName": "faces.zip"})", nullptr, -6,
         "unsupport file type..\n", {"files.deleteFile(\"/upload/f\")"}},
        {"face archive", R"({"type": "Face", "uploadPath": "/upload/f", "uploadFileName": "faces.tgz"})",
         [](FakeHost& h) { h.setPathPresent("/data/faceimp/Import/faceIDs.tgz"); }, 0, "OK",
         {cmd("mv '/upload/f' /tmp/faceIDs.tgz"), cmd("busybox tar zxvf /tmp/faceIDs.tgz -C /tmp"),
          cmd("mkdir -p '/data/faceimp/Import'"), cmd("mv /tmp/faceIDs.tgz '/data/faceimp/Import/faceIDs.tgz'"),
          "files.exists(\"/data/faceimp/Import/faceIDs.tgz\")", "commands.notifyFacesImported()"}},
        {"face extraction fails", R"({"type": "Face", "uploadPath": "/upload/f", "uploadFileName": "faces.tgz"})",
         [](FakeHost& h) { h.scriptCommandStatus("busybox tar zxvf", 1, true); }, -1, "import failed...",
         {cmd("mv '/upload/f' /tmp/faceIDs.tgz"), cmd("busybox tar zxvf /tmp/faceIDs.tgz -C /tmp")}},
        {"face archive never arrives", R"({"type": "Face", "uploadPath": "/upload/f", "uploadFileName": "f.tgz"})",
         nullptr, -1, "import failed...",
         {cmd("mv '/upload/f' /tmp/faceIDs.tgz"), cmd("busybox tar zxvf /tmp/faceIDs.tgz -C /tmp"),
          cmd("mkdir -p '/data/faceimp/Import'"), cmd("mv /tmp/faceIDs.tgz '/data/faceimp/Import/faceIDs.tgz'"),
          "files.exists(\"/data/faceimp/Import/faceIDs.tgz\")"}},
        {"empty face-import directory", R"({"type": "Face", "uploadPath": "/upload/f", "uploadFileName": "f.tgz"})",
         [](FakeHost& h) { h.scriptText("userTransfer.getFaceImportDir", ""); }, -1, "import failed...", {}},
        {"schedule archive -2", R"({"type": "ScheduleICKey", "uploadPath": "/upload/f"})",
         [](FakeHost& h) {
             // Format 1 selects the archive importer, and its result -2 is answered as 12. The
             // schedule notification and the deletion of the upload still follow a failed import.
             h.scriptInt("scheduleStore.detectImportFormat", 1);
             h.scriptInt("scheduleStore.importScheduleArchive", -2);
         },
         12, "import failed...",
         {"scheduleStore.detectImportFormat(\"/upload/f\")", "scheduleStore.importScheduleArchive(\"/upload/f\")",
          "commands.notifySchedulesChanged()", "files.deleteFile(\"/upload/f\")"}},
        {"schedule file", R"({"type": "Schedule", "uploadPath": "/upload/f"})",
         [](FakeHost& h) {
             // Format 0 selects the plain file importer. A format that is neither 0 nor 1, such as
             // the 4 in the next row, reaches no importer and sends no notification, but the
             // upload is still deleted.
             h.scriptInt("scheduleStore.detectImportFormat", 0);
             h.scriptInt("scheduleStore.importScheduleFile", 0);
         },
         0, "OK",
         {"scheduleStore.detectImportFormat(\"/upload/f\")", "scheduleStore.importScheduleFile(\"/upload/f\")",
          "commands.notifySchedulesChanged()", "files.deleteFile(\"/upload/f\")"}},
        {"schedule unknown format", R"({"type": "Schedule", "uploadPath": "/upload/f"})",
         [](FakeHost& h) { h.scriptInt("scheduleStore.detectImportFormat", 4); }, -1, "import failed...",
         {"scheduleStore.detectImportFormat(\"/upload/f\")", "files.deleteFile(\"/upload/f\")"}},
        {"private keys fail", R"({"type": "PrivateKey", "uploadPath": "/upload/f"})",
         [](FakeHost& h) { h.scriptInt("userTransfer.importPrivateKeys", 5); }, 5, "import failed...",
         {"userTransfer.importPrivateKeys(\"/upload/f\")", "commands.notifyUsersChanged()",
          "files.deleteFile(\"/upload/f\")"}},
        {"cards after a failed preparation", R"({"type": "ICKey", "uploadPath": "/upload/f"})",
         [](FakeHost& h) {
             // A failed preparation does not stop a card import, which reads only the uploaded
             // file. The user-data row below does stop with -1, without calling its importer, and
             // deletes the upload.
             h.scriptCommandStatus("rm -rf '/data/import/UserData'", 1);
             h.scriptInt("userTransfer.importCards", 0);
         },
         0, "OK",
         {"userTransfer.importCards(\"/upload/f\")", "commands.notifyUsersChanged()",
          "files.deleteFile(\"/upload/f\")"}},
        {"user data after a failed preparation", R"({"type": "UserData", "uploadPath": "/upload/f",
          "uploadFileName": "a.tgz"})",
         [](FakeHost& h) { h.scriptCommandStatus("mkdir -p '/data/user'", 1); }, -1, "import failed...",
         {"files.deleteFile(\"/upload/f\")"}},
    };
    // These four commands are expected for each row, whatever the import type. They also run to
    // the end when one fails: in the last row the first mkdir returns 1, yet the three removals
    // are still in the journal.
    const std::vector<std::string> preparation = {cmd("mkdir -p '/data/user'"), cmd("rm -rf '/data/user/UserData'"),
                                                  cmd("rm -f '/data/user/UserData.tgz'"),
                                                  cmd("rm -rf '/data/import/UserData'")};
    for (const Case& c : cases) {
        FakeHost fresh;
        setUpHost(fresh);
        if (c.setup) c.setup(fresh);
        const Reply reply = runUser(&fresh, "import", c.params);
        EXPECT_EQ(c.retcode, reply.retcode()) << c.name;
        EXPECT_EQ(c.message, reply.message()) << c.name;
        // The size check below has to be an ASSERT, because begin() + 5 on a shorter vector would
        // be undefined behaviour. The five lines are one validity check plus four preparation
        // commands.
        std::vector<std::string> work = fileWork(fresh);
        // files.isValidUpload, then the four preparation commands, then the route.
        ASSERT_GE(work.size(), 5u) << c.name;
        // Only the start is compared, since the arguments differ from row to row.
        EXPECT_EQ(0u, work[0].rfind("files.isValidUpload(", 0)) << c.name;
        EXPECT_EQ(preparation, std::vector<std::string>(work.begin() + 1, work.begin() + 5)) << c.name;
        EXPECT_EQ(c.route, std::vector<std::string>(work.begin() + 5, work.end())) << c.name;
    }
}

// Refusal comes before the preparation and before any deletion, so a path that was not accepted is
// never touched. This differs from a wrong file type, where the accepted upload is removed.
TEST_F(UserTransferTest, RefusedUploadsRunNothing) {
    struct Case {
        const char* params;
        const char* message;
    };
    // The first row has no type, and x.tgz does not yield one. The path must be absolute and have
    // no "." or ".." segment, and the file name must not contain a directory part: both "../x.tgz"
    // and "a/x.tgz" are refused.
    const Case cases[] = {
        {R"({"uploadPath": "/upload/f", "uploadFileName": "x.tgz"})", "Upload Failed, dest type need to be set.\n"},
        {R"({"type": "ICKey"})", "Upload Failed..\n"},
        {R"({"type": "ICKey", "uploadPath": "upload/f"})", "Upload Failed..\n"},
        {R"({"type": "ICKey", "uploadPath": "/upload/../etc/passwd"})", "Upload Failed..\n"},
        {R"({"type": "ICKey", "uploadPath": "/upload/./f"})", "Upload Failed..\n"},
        {R"({"type": "UserData", "uploadPath": "/upload/f", "uploadFileName": "../x.tgz"})", "Upload Failed..\n"},
        {R"({"type": "UserData", "uploadPath": "/upload/f", "uploadFileName": "a/x.tgz"})", "Upload Failed..\n"},
    };
    for (const Case& c : cases) {
        host.clearJournal();
        const Reply reply = runUser(&host, "import", c.params);
        EXPECT_EQ(-1, reply.retcode()) << c.params;
        EXPECT_EQ(c.message, reply.message()) << c.params;
        EXPECT_TRUE(host.neverCalled("system.runCommand")) << c.params;
        EXPECT_TRUE(host.neverCalled("files.deleteFile")) << c.params;
    }
    // The host's own check refuses too.
    host.clearJournal();
    host.scriptInt("files.isValidUpload", 0);
    EXPECT_EQ("Upload Failed..\n", runUser(&host, "import", R"({"type": "ICKey", "uploadPath": "/u/f"})").message());
    EXPECT_TRUE(host.neverCalled("system.runCommand"));
    EXPECT_TRUE(host.neverCalled("userTransfer.importCards"));
}

TEST_F(UserTransferTest, HostileNamesStayOneShellWord) {
    // The name combines a quote, spaces, command substitution in both forms, a newline and a
    // semicolon. Left unquoted, these would split the word or start another command.
    const std::string hostile = "/d/it's $(reboot) `x`\n;dir";
    host.scriptText("userTransfer.getUserDataDir", hostile);
    host.scriptText("userTransfer.getFaceDir", hostile + "F");
    host.scriptText("userTransfer.getExportMarkerName", "m 'a'");
    host.setPathPresent(hostile + "F/faceIDs");
    host.setPathPresent(hostile + "/UserData/faceIDs");
    host.scriptInt("userTransfer.useShellTar", 1);
    runUser(&host, "export", R"({"type": "XML"})");
    // The raw string uses the delimiter j because the path ends in $(c) followed by a quote, and
    // that pair would close a plain R"( literal early.
    runUser(&host, "import", R"j({"type": "Face", "uploadPath": "/up/a b'$(c)", "uploadFileName": "x.tgz"})j");
    // The first ten commands belong to the export and the last eight to the import. Comparing
    // split words rather than text checks what a shell would receive, however the quoting is
    // written. useShellTar is on so that the tar arguments are covered too.
    const std::vector<std::vector<std::string>> expected = {
        {"mkdir", "-p", hostile},
        {"rm", "-rf", hostile + "/UserData"},
        {"rm", "-f", hostile + "/UserData.tgz"},
        {"mkdir", hostile + "/UserData"},
        {"mv", hostile + "F/faceIDs", hostile + "/UserData"},
        {"touch", hostile + "/UserData/m 'a'"},
        {"busybox", "tar", "zcvf", "/www/download/UserData.tgz", "-C", hostile, "UserData"},
        {"mkdir", "-p", hostile + "F"},
        {"rm", "-rf", hostile + "F/faceIDs"},
        {"mv", hostile + "/UserData/faceIDs", hostile + "F/"},
        {"mkdir", "-p", hostile},
        {"rm", "-rf", hostile + "/UserData"},
        {"rm", "-f", hostile + "/UserData.tgz"},
        {"rm", "-rf", "/data/import/UserData"},
        {"mv", "/up/a b'$(c)", "/tmp/faceIDs.tgz"},
        {"busybox", "tar", "zxvf", "/tmp/faceIDs.tgz", "-C", "/tmp"},
        {"mkdir", "-p", "/data/faceimp/Import"},
        {"mv", "/tmp/faceIDs.tgz", "/data/faceimp/Import/faceIDs.tgz"},
    };
    std::vector<std::vector<std::string>> actual;
    const std::string prefix = "system.runCommand(\"";
    for (const std::string& line : host.calls("system.runCommand")) {
        // Strips the journal wrapping: 19 characters in front and the closing quote and bracket
        // behind. For system.runCommand("touch 'a'") that is 30 - 19 - 2 = 9 characters, leaving
        // touch 'a'.
        const std::string command = line.substr(prefix.size(), line.size() - prefix.size() - 2);
        std::vector<std::string> words;
        ASSERT_TRUE(testsupport::splitShellWords(command, &words)) << command;
        actual.push_back(words);
    }
    EXPECT_EQ(expected, actual);
}

TEST_F(UserTransferTest, AnotherTransferHoldingTheClaimIsRefused) {
    // The claim is taken without naming a host, so it blocks transfers on whichever host they use,
    // and it lasts as long as this object. Export and import share it but word the refusal
    // differently. A refused import keeps its upload.
    const ExportClaim other;
    ASSERT_TRUE(other.held());
    Reply reply = runUser(&host, "export", R"({"type": "ICKey"})");
    EXPECT_EQ(-1, reply.retcode());
    EXPECT_EQ("Failed", reply.message());
    EXPECT_EQ("The file is being exported.", reply.dataText("message"));
    reply = runUser(&host, "import", R"({"type": "ICKey", "uploadPath": "/u/f"})");
    EXPECT_EQ(-1, reply.retcode());
    EXPECT_EQ("import failed...", reply.message());
    EXPECT_TRUE(host.neverCalled("system.runCommand"));
    EXPECT_TRUE(host.neverCalled("userTransfer.exportCards"));
    EXPECT_TRUE(host.neverCalled("files.deleteFile"));
    // The QR code takes no claim.
    host.scriptInt("userTransfer.exportUserQrCode", 3);
    // The exporter's own code 3 comes back rather than -1, which shows that the request got past
    // the point where the others were refused.
    EXPECT_EQ(3, runUser(&host, "export", R"({"type": "QrCode"})").retcode());
}

// Holds the first export inside the host until the second one has answered.
class LatchedHost : public FakeHost {
public:
    // Stands in for the fake's transfer service. Only exportCards does more than return a fixed
    // value or delegate, because it is the call in which the first export is held.
    class Transfer : public IUserTransferService {
    public:
        explicit Transfer(LatchedHost& host) : host_(host) {}
        int32_t exportUserDataXml(const std::string&, const std::string&) override { return 0; }
        int32_t exportUserDataCsv(const std::string&, const std::string&) override { return 0; }
        // The qualified call goes to the base class version. A plain userTransfer() would return
        // this same object, and the getter would call itself without end.
        std::string getUserDataDir() override { return host_.FakeHost::userTransfer()->getUserDataDir(); }
        std::string getImportDir() override { return ""; }
        std::string getFaceDir() override { return ""; }
        std::string getFaceImportDir() override { return ""; }
        std::string getExportMarkerName() override { return ""; }
        int32_t importUserData(const std::string&) override { return 0; }
        int32_t importPrivateKeys(const std::string&) override { return 0; }
        int32_t importCards(const std::string&) override { return 0; }
        // Announces that the export is inside, then waits for release. The predicate covers a
        // release set before the wait began as well as spurious wake-ups, and wait_for gives up
        // the mutex so the test thread can take it. After 30 seconds it returns 0 anyway, so the
        // export cannot hang for good.
        int32_t exportCards(const std::string&) override {
            std::unique_lock<std::mutex> lock(host_.mutex);
            host_.inside = true;
            host_.changed.notify_all();
            host_.changed.wait_for(lock, std::chrono::seconds(30), [&] { return host_.release; });
            return 0;
        }
        int32_t exportPrivateKeys(const std::string&) override { return 0; }
        int32_t exportFaces(const std::string&) override { return 0; }
        int32_t exportUserQrCode(const char*, const char*, char*, int32_t, char*, int32_t) override { return 1; }
        bool useShellTar() override { return false; }
        int32_t compressUserData(const std::string&, const std::string&) override { return 0; }

    private:
        LatchedHost& host_;
    };
    // Sends transfer calls to the latched service, while settings, files and commands still come
    // from FakeHost. The archives marked present by setUpHost therefore still satisfy the check
    // after packing.
    IUserTransferService* userTransfer() override { return &transfer_; }

    // Guards inside and release, which the two threads use to signal each other in opposite
    // directions through the same condition variable.
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;

private:
    Transfer transfer_{*this};
};

TEST(UserTransferClaimTest, SecondOfTwoOverlappingExportsIsRefused) {
    LatchedHost host;
    setUpHost(host);
    Reply first;
    // The exporter thread writes first, and the test reads it only after join, so the reply needs
    // no lock of its own.
    std::thread exporter([&] { first = runUser(&host, "export", R"({"type": "ICKey"})"); });
    {
        std::unique_lock<std::mutex> lock(host.mutex);
        ASSERT_TRUE(host.changed.wait_for(lock, std::chrono::seconds(30), [&] { return host.inside; }));
    }
    // Runs while the first export is known to be inside exportCards and so holds the claim. The
    // type differs on purpose: the refusal covers another kind of export, not just a repeat.
    const Reply second = runUser(&host, "export", R"({"type": "XML"})");
    {
        // Setting release under the mutex means the waiting thread cannot check the old value and
        // then miss the notification that follows.
        std::lock_guard<std::mutex> lock(host.mutex);
        host.release = true;
    }
    host.changed.notify_all();
    exporter.join();
    EXPECT_EQ(-1, second.retcode());
    EXPECT_EQ("The file is being exported.", second.dataText("message"));
    EXPECT_EQ(0, first.retcode());
    // The claim was given back.
    EXPECT_EQ(0, runUser(&host, "export", R"({"type": "PrivateKey"})").retcode());
}

}  // namespace

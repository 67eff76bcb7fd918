// Fuzzed flat requests through the facade against the fake host: the answer
// must be JSON and textSize its length plus 1. Every input runs twice, each
// time against a new host: first a plain or a hostile one (an odd size picks
// the hostile one), then one whose exporters, stores and file checks
// succeed, with real files in its temporary directory. Either way every command reads back as
// plain shell words, nothing moved or deleted names a "." or ".." segment,
// and every download URL ends in a sanitised name. In the succeeding host a
// "$DIR" in the parameters names its directory, so seeds can name uploads
// that are really there.

#include <json-parser/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/NewApiCbb.h"
#include "newapi/handlers/NewCallLogHandler.h"
#include "newapi/handlers/RequestChecks.h"
#include "support/FakeHost.h"
#include "support/ShellWords.h"

namespace {

// A host whose stores answer with hostile contents: null texts, brim-full
// buffers and conflict codes taken from the input.
void makeHostile(testsupport::FakeHost& host, const uint8_t* data, size_t size) {
    host.setHostileText(true);
    host.setUserNullTexts(true);
    host.setEnumerationIgnoresStop(true);
    host.scriptInt("userStore.supportsQrCode", 1);
    for (int32_t id = 1; id <= 3; ++id) {
        testsupport::FakeHost::FakeUser user;
        user.record.id = id;
        user.plates.resize(static_cast<size_t>(id));
        host.addUser(user);
    }
    const int32_t code = size ? static_cast<int8_t>(data[size - 1]) : 0;
    for (const char* text : {"1", "2", "A", "P1"}) host.scriptUserConflict(text, code);
}

// The user target's directories hold quotes, blanks, a command substitution
// and a newline, so that its command lines are put to the test.
void makePlain(testsupport::FakeHost& host) {
    host.scriptText("userTransfer.getUserDataDir", "/data/user's $(dir)");
    host.scriptText("userTransfer.getImportDir", "/data/im port");
    host.scriptText("userTransfer.getFaceDir", "/data/face`x`");
    host.scriptText("userTransfer.getFaceImportDir", "/data/face\nimport");
    host.scriptText("userTransfer.getExportMarkerName", "mark\ner");
    host.scriptText("settings.getDownloadDir", "/www/download");
    host.scriptInt("files.isValidUpload", 1);
}

// Files that the succeeding host's exporters "produce" before each request.
const char* const kProduced[] = {"work/log.bin",       "download/export.tgz", "download/capture.pcap",
                                 "download/rules.tgz", "work/qr code.png",    "upload/file.tgz",
                                 "upload/fw.rom",      "upload/face.jpg",     "upload/rules.xml"};
const char* const kAreas[] = {"download", "work",   "upload", "CallLog",
                              "user",     "import", "face",   "faceimport"};

// Exporters, stores and file checks that succeed; commands are emulated on
// files under the host's directory (FakeHost's command emulation), which
// goes with the host.
void makeSucceeding(testsupport::FakeHost& host) {
    const std::string dir = host.dir();
    host.setFileMode(true);
    host.setCommandEmulation(true);
    host.scriptText("settings.getDownloadDir", dir + "/download");
    host.scriptText("network.getHostAddress", "10.0.0.9");
    host.scriptText("network.getModelName", "Door Unit/9");
    host.scriptText("settings.getDeviceAddress", "10.0.0.9");
    host.scriptInt("logs.isLogTypeSupported", 1);
    host.scriptInt("logs.exportLog", 1);
    host.scriptInt("logs.exportLog:ok", 1);
    host.scriptText("logs.exportLog:filePath", dir + "/work/log.bin");
    host.scriptText("logs.exportLog:fileName", "log.bin");
    host.scriptInt("logs.clearLog", 1);
    host.scriptInt("configTransfer.exportArchive", 0);
    host.scriptText("configTransfer.exportArchive:pathBuffer", dir + "/download/export.tgz");
    host.scriptInt("configTransfer.importArchive", 0);
    host.scriptInt("capture.getCaptureFile", 1);
    host.scriptText("capture.getCaptureFile", dir + "/download/capture.pcap");
    host.scriptInt("dialReplaceStore.exportRules", 0);
    host.scriptText("dialReplaceStore.exportRules:pathBuffer", dir + "/download/rules.tgz");
    host.scriptText("settings.getCallLogExportDir", dir + "/CallLog");
    host.scriptInt("settings.compressDirectory", 0);
    host.scriptCalls(
        {{1, 3, 0, 5060, 5062, "2024-05-01", "10:00:00", "pbx", "door", "sip.example", "1001",
          R"(=HYPERLINK("http://x.example/?"&A1,"Call back"))", "", false},
         {2, 1, 0, 5060, 5062, "2024-05-02", "11:00:00", "-pbx", "door", "@sip", "+4930123", "", "", false}});
    host.scriptInt("doorLogStore.exportDoorLogs", 0);
    host.scriptInt("eventLogStore.exportEvents", 0);
    host.scriptInt("scheduleStore.exportSchedules", 0);
    for (const char* write : {"contactStore.addContact",
                              "contactStore.updateContact",
                              "contactStore.deleteContact",
                              "contactStore.clearContacts",
                              "groupStore.addGroup",
                              "groupStore.updateGroup",
                              "groupStore.deleteGroup",
                              "groupStore.clearGroups",
                              "dialReplaceStore.addRule",
                              "dialReplaceStore.updateRule",
                              "dialReplaceStore.deleteRule",
                              "dialReplaceStore.clearRules",
                              "dialReplaceStore.commitRules",
                              "dialReplaceStore.importRules",
                              "scheduleStore.addSchedule",
                              "scheduleStore.updateSchedule",
                              "scheduleStore.clearSchedules",
                              "scheduleStore.importScheduleArchive",
                              "scheduleStore.importScheduleFile",
                              "scheduleStore.detectImportFormat",
                              "callLogStore.deleteCall",
                              "callLogStore.clearCalls",
                              "doorLogStore.deleteDoorLog",
                              "doorLogStore.clearDoorLogs",
                              "doorLogStore.clearDoorLogPictures",
                              "fileTool.importFile",
                              "fileTool.deleteDestFile",
                              "userTransfer.exportUserDataXml",
                              "userTransfer.exportUserDataCsv",
                              "userTransfer.exportCards",
                              "userTransfer.exportPrivateKeys",
                              "userTransfer.exportFaces",
                              "userTransfer.compressUserData",
                              "userTransfer.importUserData",
                              "userTransfer.importCards",
                              "userTransfer.importPrivateKeys",
                              "userTransfer.exportUserQrCode",
                              "firmware.beforeStartUpgrade",
                              "firmware.acceptUploadedFile",
                              "commands.triggerRelay",
                              "commands.dial",
                              "commands.hangup"})
        host.scriptInt(write, 0);
    host.scriptInt("scheduleStore.nextScheduleId", 1002);
    host.scriptInt("scheduleStore.addSchedule:id", 1002);
    host.scriptText("userTransfer.exportUserQrCode:imagePath", dir + "/work/qr code.png");
    host.scriptText("userTransfer.exportUserQrCode:downloadName", "qr code 1.png");
    host.scriptText("userTransfer.getUserDataDir", dir + "/user");
    host.scriptText("userTransfer.getImportDir", dir + "/import");
    host.scriptText("userTransfer.getFaceDir", dir + "/face");
    host.scriptText("userTransfer.getFaceImportDir", dir + "/faceimport");
    host.scriptText("userTransfer.getExportMarkerName", "marker");
    for (const char* yes :
         {"userStore.supportsQrCode", "userStore.isBatchUserAdd", "firmware.isInPrepareMode",
          "firmware.isUploadedFilePresent", "firmware.startUpgrade", "firmware.markUpgradeSession",
          "settings.setConfigItems", "settings.setSipSettings", "capture.startCapture", "relays.isValidRelay",
          "phone.isDialAllowed", "phone.isHangupAllowed", "phone.isStatusAllowed",
          "contactStore.queryLocalContacts", "contactStore.queryCloudContacts", "dialReplaceStore.listRules"})
        host.scriptInt(yes, 1);
    host.scriptText("firmware.getUploadedFilePath", dir + "/upload/fw.rom");
    std::error_code ec;
    for (const char* area : kAreas) std::filesystem::create_directories(dir + "/" + area, ec);
    for (const char* file : kProduced) std::ofstream(dir + "/" + file) << "produced";
    host.scriptSchedules(
        {{1001, 1, 2, -1, "Nights", {1, 1, 1, 1, 1, 0, 0}, 0, "20:00", "06:00", "", "", false}});
}

std::string callArgument(const std::string& line) {
    const std::size_t open = line.find("(\"");
    if (open == std::string::npos || line.size() < open + 4) std::abort();
    return line.substr(open + 2, line.size() - open - 4);
}

// No "." or ".." segment, whatever directory the host named.
bool hasNoDotSegment(const std::string& path) {
    return isConfinedPath(path[0] == '/' ? path : "/" + path);
}

// Every command splits into plain words (the call-log export's "<dir>/*"
// is the one glob), and no word of a command that moves, copies or deletes
// names a path with a "." or ".." segment.
void checkCommands(const testsupport::FakeHost& host, const std::string& downloadDir) {
    for (const std::string& line : host.calls("system.runCommand")) {
        std::string command = callArgument(line);
        if (command.rfind("rm -rf ", 0) == 0 && command.size() > 2 &&
            command.compare(command.size() - 2, 2, "/*") == 0)
            command.resize(command.size() - 2);
        std::vector<std::string> words;
        if (!testsupport::splitShellWords(command, &words) || words.empty()) std::abort();
        const std::string& program = words[0] == "busybox" && words.size() > 1 ? words[1] : words[0];
        if (program != "rm" && program != "mv" && program != "cp") continue;
        for (std::size_t i = 1; i < words.size(); ++i)
            if (words[i][0] != '-' && !hasNoDotSegment(words[i])) std::abort();
        // A file published for download lies right in the download directory,
        // under a sanitised name.
        const std::string& target = words.back();
        if (program == "mv" && !downloadDir.empty() && target.rfind(downloadDir + "/", 0) == 0) {
            const std::string name = target.substr(downloadDir.size() + 1);
            if (name.empty() || name != sanitizeFileName(name)) std::abort();
        }
    }
    for (const std::string& line : host.calls("files.deleteFile"))
        if (!hasNoDotSegment(callArgument(line))) std::abort();
}

// Every non-empty "url" of the answer points into /download/ at a sanitised name.
void checkUrls(const json_value* node) {
    if (!node) return;
    if (node->type == json_array)
        for (unsigned int i = 0; i < node->u.array.length; ++i) checkUrls(node->u.array.values[i]);
    if (node->type != json_object) return;
    for (unsigned int i = 0; i < node->u.object.length; ++i) {
        const json_object_entry& entry = node->u.object.values[i];
        if (std::strcmp(entry.name, "url") == 0 && entry.value->type == json_string &&
            entry.value->u.string.length) {
            const std::string url(entry.value->u.string.ptr, entry.value->u.string.length);
            const std::size_t at = url.find("/download/");
            if (url.rfind("http://", 0) != 0 || at == std::string::npos) std::abort();
            const std::string name = url.substr(url.rfind('/') + 1);
            if (name.empty() || name != sanitizeFileName(name)) std::abort();
        }
        checkUrls(entry.value);
    }
}

// Every command of the user target reads back into the words it was built
// from, and nothing it moves or deletes lies outside a plain absolute path.
void checkUserFileWork(const testsupport::FakeHost& host) {
    for (const std::string& line : host.calls("system.runCommand")) {
        std::vector<std::string> words;
        if (!testsupport::splitShellWords(callArgument(line), &words) || words.empty()) std::abort();
        std::size_t expected = 0;
        if (words[0] == "mkdir") expected = words.size() > 1 && words[1] == "-p" ? 3 : 2;
        if (words[0] == "rm" || words[0] == "mv") expected = 3;
        if (words[0] == "touch") expected = 2;
        if (words[0] == "chmod") expected = 4;
        if (words[0] == "busybox") expected = words.size() > 2 && words[2] == "zcvf" ? 7 : 6;
        if (words[0] == "test") expected = words.size();
        if (words.size() != expected) std::abort();
        if (words[0] == "mv" && !isConfinedPath(words[1])) std::abort();
    }
    for (const std::string& line : host.calls("files.deleteFile"))
        if (!isConfinedPath(callArgument(line))) std::abort();
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

void runOne(testsupport::FakeHost& host, const std::vector<std::string>& parts, std::size_t size,
            bool succeeding) {
    static NewApiCbb cbb;
    std::string params = parts[2];
    if (succeeding) replaceAll(params, "$DIR", host.dir());
    ApiRequestView request{parts[0].c_str(),
                           parts[1].c_str(),
                           -1,
                           static_cast<int32_t>(size),
                           0,
                           0,
                           0,
                           0,
                           0,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           nullptr,
                           params.c_str()};
    // Room for the longest answer: every byte of the action escaped as \u00XX.
    // Host answers add up to a few kilobytes per listed user.
    std::vector<char> text(8 * size + 65536, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    // The call-log export writes its CSV into the host's directory, not /tmp.
    const std::string workDir = callLogWorkDir();
    if (succeeding) setCallLogWorkDir(host.dir() + "/work");
    cbb.handleView(&request, &host, &view);
    if (succeeding) setCallLogWorkDir(workDir);

    const std::size_t length = std::strlen(text.data());
    // A longer answer (hostile host texts add up) is cut to the buffer, and
    // textSize still tells the whole size.
    if (static_cast<std::size_t>(view.textSize) > text.size()) {
        if (length != text.size() - 1) std::abort();
    } else {
        if (static_cast<std::size_t>(view.textSize) != length + 1) std::abort();
        json_value* parsed = json_parse(text.data(), length);
        if (!parsed) std::abort();
        checkUrls(parsed);
        json_value_free(parsed);
    }
    checkCommands(host, succeeding ? host.dir() + "/download" : std::string());
    if (parts[0] == "user") checkUserFileWork(host);
}

}  // namespace

int fuzzNewApiView(const uint8_t* data, size_t size) {
    // target, action and parameter text, separated by NUL bytes.
    std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (int i = 0; i < 2; ++i) {
        std::size_t end = input.find('\0', start);
        if (end == std::string::npos) end = input.size();
        parts.push_back(input.substr(start, end - start));
        start = std::min(end + 1, input.size());
    }
    parts.push_back(input.substr(start));
    // Each input meets hosts of its own: what an earlier one stored (users
    // above all, which a later listing would walk) is gone.
    {
        testsupport::FakeHost host;
        if (size % 2)
            makeHostile(host, data, size);
        else
            makePlain(host);
        runOne(host, parts, size, false);
    }
    testsupport::FakeHost host;
    makeSucceeding(host);
    runOne(host, parts, size, true);
    return 0;
}

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzNewApiView(data, size);
}
#endif

// Fuzzed flat requests through the facade against the fake host: the answer
// must be JSON and textSize its length plus 1.

#include <json-parser/json.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "newapi/NewApiCbb.h"
#include "newapi/handlers/RequestChecks.h"
#include "support/FakeHost.h"
#include "support/ShellWords.h"

namespace {

// A host whose stores answer with hostile contents: null texts, brim-full
// buffers and conflict codes taken from the input.
testsupport::FakeHost& hostileHost(const uint8_t* data, size_t size) {
    static testsupport::FakeHost host;
    static bool ready = false;
    if (!ready) {
        ready = true;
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
    }
    const int32_t code = size ? static_cast<int8_t>(data[size - 1]) : 0;
    for (const char* text : {"1", "2", "A", "P1"}) host.scriptUserConflict(text, code);
    return host;
}

// The user target's directories hold quotes, blanks, a command substitution
// and a newline, so that its command lines are put to the test.
testsupport::FakeHost& plainHost() {
    static testsupport::FakeHost host;
    static bool ready = false;
    if (!ready) {
        ready = true;
        host.scriptText("userTransfer.getUserDataDir", "/data/user's $(dir)");
        host.scriptText("userTransfer.getImportDir", "/data/im port");
        host.scriptText("userTransfer.getFaceDir", "/data/face`x`");
        host.scriptText("userTransfer.getFaceImportDir", "/data/face\nimport");
        host.scriptText("userTransfer.getExportMarkerName", "mark\ner");
        host.scriptText("settings.getDownloadDir", "/www/download");
        host.scriptInt("files.isValidUpload", 1);
    }
    return host;
}

std::string callArgument(const std::string& line) {
    const std::size_t open = line.find("(\"");
    if (open == std::string::npos || line.size() < open + 4) std::abort();
    return line.substr(open + 2, line.size() - open - 4);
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
        if (words.size() != expected) std::abort();
        if (words[0] == "mv" && !isConfinedPath(words[1])) std::abort();
    }
    for (const std::string& line : host.calls("files.deleteFile"))
        if (!isConfinedPath(callArgument(line))) std::abort();
}

}  // namespace

int fuzzNewApiView(const uint8_t* data, size_t size) {
    static NewApiCbb cbb;
    testsupport::FakeHost& host = size % 2 ? hostileHost(data, size) : plainHost();
    host.clearJournal();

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
                           parts[2].c_str()};
    // Room for the longest answer: every byte of the action escaped as \u00XX.
    // Host answers add up to a few kilobytes per listed user.
    std::vector<char> text(8 * size + 65536, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    cbb.handleView(&request, &host, &view);

    const std::size_t length = std::strlen(text.data());
    // A longer answer (hostile host texts add up) is cut to the buffer, and
    // textSize still tells the whole size.
    if (static_cast<std::size_t>(view.textSize) > text.size()) {
        if (length != text.size() - 1) std::abort();
    } else {
        if (static_cast<std::size_t>(view.textSize) != length + 1) std::abort();
        json_value* parsed = json_parse(text.data(), length);
        if (!parsed) std::abort();
        json_value_free(parsed);
    }
    if (parts[0] == "user") checkUserFileWork(host);
    return 0;
}

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzNewApiView(data, size);
}
#endif

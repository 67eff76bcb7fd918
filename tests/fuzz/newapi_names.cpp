// Fuzzed names through the name helpers: a sanitised name holds only
// [A-Za-z0-9._-] and is never "." or "..", a quoted text reads back as one
// shell word equal to the input, and a decoded upload name holds no NUL and
// is never longer than its input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/handlers/NewFileToolHandler.h"
#include "support/ShellWords.h"

namespace {

bool isSanitized(const std::string& name) {
    if (name == "." || name == "..") return false;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '.' ||
                        u == '_' || u == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int fuzzNewApiNames(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!isSanitized(sanitizeFileName(text))) std::abort();
    if (!isSanitized(logFileName("binary", text, text))) std::abort();

    // Upload names come out of request texts, which end at their first NUL.
    const std::string name = text.substr(0, text.find('\0'));
    const std::string decoded = decodeUploadName(name);
    if (decoded.find('\0') != std::string::npos || decoded.size() > name.size()) std::abort();
    if (decodeUploadName("filename__UTF-8__" + name).find('\0') != std::string::npos) std::abort();

    std::vector<std::string> words;
    if (!testsupport::splitShellWords("rm -f " + shellQuote(text), &words)) std::abort();
    if (words.size() != 3 || words[2] != text) std::abort();
    return 0;
}

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzNewApiNames(data, size);
}
#endif

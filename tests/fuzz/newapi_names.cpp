// Fuzzed names through the download-name helpers: a sanitised name holds
// only [A-Za-z0-9._-] and is never "." or "..", and a quoted text reads back
// as one shell word equal to the input.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "newapi/DownloadHelpers.h"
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

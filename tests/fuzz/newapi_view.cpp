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
#include "support/FakeHost.h"

int fuzzNewApiView(const uint8_t* data, size_t size) {
    static testsupport::FakeHost host;
    static NewApiCbb cbb;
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
    std::vector<char> text(8 * size + 256, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    cbb.handleView(&request, &host, &view);

    const std::size_t length = std::strlen(text.data());
    if (static_cast<std::size_t>(view.textSize) != length + 1) std::abort();
    json_value* parsed = json_parse(text.data(), length);
    if (!parsed) std::abort();
    json_value_free(parsed);
    return 0;
}

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzNewApiView(data, size);
}
#endif

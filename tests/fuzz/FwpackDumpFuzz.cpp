// Fuzzes the package dump of fwpack: any bytes give a dump that stays in
// proportion to them, and a package whose fields point beyond its bytes ends
// in a stated fault rather than a crash or an allocation of what a field
// claims.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tools/RomBuilder.h"
#include "upgrader/RomPackage.h"

#ifndef UPGRADER_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> pkg(data, data + size);
    std::ostringstream out;
    std::string error;
    const bool whole = rombuilder::Dump(pkg, out, error);
    Require(whole == error.empty());
    const std::string text = out.str();
    Require(!text.empty() && text.back() == '\n');
    // One line per entry that lies within the bytes, and a few for the header.
    const size_t entries =
        size > static_cast<size_t>(rom::kHeaderSize) ? (size - rom::kHeaderSize) / rom::kEntrySize : 0;
    Require(text.size() <= 1024 + 256 * (entries + 1));
    if (size < static_cast<size_t>(rom::kHeaderSize)) Require(!whole);
    if (whole) Require(text.find("beyond the package") == std::string::npos);
    return 0;
}

#ifndef UPGRADER_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

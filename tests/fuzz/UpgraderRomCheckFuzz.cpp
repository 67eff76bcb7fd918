// Fuzzes the package check and the partition table walk. The mutator
// re-fixes both checksums so that inputs get past them; broadcasts go
// nowhere (no own id) and hand-overs are only recorded.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/log/log.h"
#include "upgrader/RomPackage.h"
#include "upgrader/UpgraderControl.h"

namespace {

void FixChecksums(uint8_t* data, size_t size) {
    if (size < static_cast<size_t>(rom::kHeaderSize)) return;
    uint64_t romSize = rom::ReadLe32(data + rom::kOffRomSize);
    uint64_t covered = std::min<uint64_t>(romSize, size - rom::kHeaderSize);
    rom::WriteLe32(data + rom::kOffRomChecksum,
                   rom::CalcRomCheckSum(data + rom::kHeaderSize, static_cast<int64_t>(covered / 4)));
    rom::WriteLe32(data + rom::kOffHeaderChecksum, rom::CalcHeaderCheckSum(data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log_set_level(-1);
    std::vector<uint8_t> pkg(data, data + size);
    UpgraderControl ctl;
    ctl.package = pkg.data();
    ctl.packageLength = pkg.size();
    ctl.installedUpgraderVersion = "1.0.0.10";
    ctl.handedOver = size > 0 && (data[size - 1] & 1);
    for (int k = 0; k < UpgraderControl::kKindCount; ++k) {
        ctl.partitions.push_back(std::make_unique<PartitionInfo>());
        ctl.partitions.back()->kind = k;
    }
    uint64_t handOvers = 0;
    ctl.handOverHook = [&](uint32_t offset, uint32_t length) {
        // The check has already bounded every image by the package.
        if (static_cast<uint64_t>(offset) + length > pkg.size()) __builtin_trap();
        ++handOvers;
        return -1;
    };
    if (ctl.OnCheckRom() == 0) {
        for (auto& p : ctl.partitions)
            if (static_cast<uint64_t>(p->dataOffset) + p->dataSize > pkg.size()) __builtin_trap();
    }
    return 0;
}

#ifdef UPGRADER_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    FixChecksums(data, size);
    return size;
}
#else
// Without libFuzzer: run every file given, as stored and with fixed checksums.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        FixChecksums(bytes.data(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    return 0;
}
#endif

/*
 * Builds firmware packages from options and prints what a package holds. Build puts the known
 * fields into a logical header, scrambles it so that the reader's own descrambling gives it back,
 * appends the entries and their data, fills in the plain words and checksums, and finally
 * descrambles a copy as proof. Many fields can be overridden, so packages with false values can be
 * made on purpose. Dump goes the other way and keeps printing past wrong fields as far as the
 * bytes allow.
 */
#include "tools/RomBuilder.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "upgrader/RomPackage.h"

namespace rombuilder {

namespace {

using rom::ReadLe32;
using rom::WriteLe32;

// Region offsets of the plain words and of the swap words that stand in for
// them while the region is descrambled.
struct SwapSlot {
    size_t plain;
    size_t swap;
};
const SwapSlot kSlots[3] = {{rom::kOffPartitionNum, rom::kOffSwap1},
                            {rom::kOffRomChecksum, rom::kOffSwap2},
                            {rom::kOffRomSize, rom::kOffSwap3}};

// Fields the check reads after descrambling.
bool IsMeaningful(size_t offset) {
    return (offset >= 12 && offset < 20) || (offset >= 24 && offset < 48);
}

// Scrambles the logical header into stored bytes for one key; false when the
// key ties two header fields that need different values.
bool Scramble(const uint8_t* logical, uint8_t* stored, uint32_t headerLength, uint8_t key) {
    const int n = static_cast<int>(headerLength - rom::kRegionOverhead);
    const int k = key % n;
    // Adding n keeps the difference from going negative, as k is below n. With n = 100 and key
    // 157, k is 57: region byte 57 becomes index 0 and region byte 10 becomes index 53.
    auto at = [&](int r) {
        return static_cast<size_t>((r - k + n) % n);
    };  // D index that region byte r becomes

    // Starts as the plain region content; only bytes that aren't fixed may be changed below.
    std::vector<uint8_t> d(logical + rom::kRegionStart, logical + rom::kRegionStart + n);
    std::vector<bool> fixed(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) fixed[i] = IsMeaningful(rom::kRegionStart + i);
    // A swap word inside the region is both a region byte and the stand-in of
    // a plain word, so both descramble from the same stored byte.
    for (const SwapSlot& s : kSlots) {
        for (int j = 0; j < 4; ++j) {
            int a = static_cast<int>(s.plain - rom::kRegionStart) + j;
            int b = static_cast<int>(s.swap - rom::kRegionStart) + j;
            // A pair that reaches outside the region has no shared stored byte, so nothing ties
            // it.
            if (a >= n || b >= n) continue;
            size_t pa = at(a), pb = at(b);
            // Two fixed bytes must already be equal, or this key can't work. If only one is fixed,
            // the free one takes its value; if both are free, either value would do.
            if (fixed[pa] && fixed[pb]) {
                if (d[pa] != d[pb]) return false;
            } else if (fixed[pa]) {
                d[pb] = d[pa];
            } else {
                d[pa] = d[pb];
            }
        }
    }
    // Descrambling looks bytes up in kSubstitution, so scrambling needs the reverse table. It is
    // complete only if the 256 substitution values are all different.
    uint8_t inverse[256];
    for (int v = 0; v < 256; ++v) inverse[rom::kSubstitution[v]] = static_cast<uint8_t>(v);

    // Gives the bytes outside the region, and the plain words that the loop leaves out, their
    // logical values.
    memcpy(stored, logical, rom::kHeaderSize);
    for (int r = 0; r < n; ++r) {
        size_t offset = rom::kRegionStart + r;
        uint8_t byte = inverse[d[at(r)]];
        bool swapped = false;
        for (const SwapSlot& s : kSlots)
            if (offset >= s.plain && offset < s.plain + 4) {
                // The byte goes to the swap word, because the plain word's own place is needed for
                // a value readable without descrambling. If the swap word is in the region too,
                // its own turn writes the same byte, thanks to the ties made above.
                stored[s.swap + (offset - s.plain)] = byte;
                swapped = true;
            }
        if (!swapped) stored[offset] = byte;
    }
    stored[rom::kOffKeyByte] = key;
    return true;
}

// Descrambles a copy, so the package itself stays scrambled. The real header length is put in
// first, since the package may carry an overridden one that would describe another region.
bool Verify(const std::vector<uint8_t>& package, const uint8_t* logical, uint32_t headerLength) {
    std::vector<uint8_t> copy(package.begin(), package.begin() + rom::kHeaderSize);
    WriteLe32(copy.data() + rom::kOffHeaderLength, headerLength);
    rom::DescrambleHeader(copy.data());
    for (size_t off = 12; off < 48; ++off)
        if (IsMeaningful(off) && copy[off] != logical[off]) return false;
    // The plain words must also come through descrambling unchanged, because they are filled in
    // after the scrambling.
    for (const SwapSlot& s : kSlots)
        if (memcmp(copy.data() + s.plain, package.data() + s.plain, 4) != 0) return false;
    return true;
}

std::string VersionText(const int32_t v[4]) {
    char buf[rom::kVersionTextSize];
    rom::RomVersionToString(v, buf, sizeof buf);
    return buf;
}

}  // namespace

// Wants exactly four numbers: "1.2.3" fails at the third, which is not followed by a dot, and
// "1.2.3.4.5" at the fourth, which doesn't end the text. Being read by strtol, a number may have a
// sign or leading blanks. On failure, out may already hold the first numbers.
bool ParseVersion(const std::string& text, int32_t out[4]) {
    const char* p = text.c_str();
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        // strtol sets errno on overflow but doesn't reset it, so an old error would otherwise
        // count against this number.
        errno = 0;
        long v = strtol(p, &end, 10);
        if (end == p || errno || v < INT32_MIN || v > INT32_MAX) return false;
        out[i] = static_cast<int32_t>(v);
        if (i < 3 && *end != '.') return false;
        if (i == 3 && *end != '\0') return false;
        p = end + 1;
    }
    return true;
}

// The order matters: the scrambled header is copied in whole and would overwrite plain words set
// earlier, and the checksums need the finished bytes they are computed from.
bool Build(const Options& o, std::vector<uint8_t>& package, std::string& error) {
    package.clear();
    if (o.headerLength < rom::kMinHeaderLength || o.headerLength > rom::kMaxHeaderLength) {
        error = "header length " + std::to_string(o.headerLength) + " is outside 37..152";
        return false;
    }
    if (o.key > 255) {
        error = "key " + std::to_string(o.key) + " is not a byte";
        return false;
    }
    const size_t count = o.entries.size();
    size_t size = rom::kHeaderSize + rom::kEntrySize * count;
    for (const EntrySpec& e : o.entries) size += e.data.size();
    // Sizes and offsets are stored in 32-bit words, so a larger package couldn't be described.
    if (size > UINT32_MAX) {
        error = "package would exceed 4 GiB";
        return false;
    }
    package.assign(size, 0);

    // Zeroed, so header bytes without an option start as 0.
    uint8_t logical[rom::kHeaderSize] = {};
    WriteLe32(logical + rom::kOffRomType, o.romType);
    WriteLe32(logical + rom::kOffProcessType, o.processType);
    WriteLe32(logical + rom::kOffDeviceId, static_cast<uint32_t>(o.deviceId));
    WriteLe32(logical + rom::kOffOemId, o.oemId);
    for (int i = 0; i < 4; ++i)
        WriteLe32(logical + rom::kOffRomVersion + 4 * i, static_cast<uint32_t>(o.version[i]));

    uint8_t stored[rom::kHeaderSize];
    bool scrambled = false;
    // A negative key leaves the choice to the loop below, which tries 157 to 255 and then 0 to
    // 156, each value once, and stops at the first that works. A given key is not replaced when it
    // fails.
    if (o.key >= 0) {
        scrambled = Scramble(logical, stored, o.headerLength, static_cast<uint8_t>(o.key));
        if (!scrambled) {
            error = "key " + std::to_string(o.key) + " ties two header fields together at header length " +
                    std::to_string(o.headerLength) + "; choose another";
            return false;
        }
    } else {
        // Any key will do; start away from 0 so that the rotation shows.
        for (int i = 0; i < 256 && !scrambled; ++i)
            scrambled = Scramble(logical, stored, o.headerLength, (157 + i) % 256);
        if (!scrambled) {
            error = "no key scrambles this header";
            return false;
        }
    }
    memcpy(package.data(), stored, rom::kHeaderSize);

    // Data lies behind the last entry, back to back and in entry order.
    size_t dataOffset = rom::kHeaderSize + rom::kEntrySize * count;
    for (size_t i = 0; i < count; ++i) {
        const EntrySpec& e = o.entries[i];
        uint8_t* p = package.data() + rom::kHeaderSize + rom::kEntrySize * i;
        WriteLe32(p + rom::kEntPartitionType, e.type);
        WriteLe32(p + rom::kEntForce, e.force);
        WriteLe32(p + rom::kEntPartitionId, e.id);
        for (int j = 0; j < 4; ++j)
            WriteLe32(p + rom::kEntVersion + 4 * j, static_cast<uint32_t>(e.version[j]));
        // An override changes only the field written in the entry. The data is still placed by its
        // true size, so one false entry doesn't shift the others.
        auto sizeIt = o.entrySize.find(i);
        auto offIt = o.entryOffset.find(i);
        WriteLe32(p + rom::kEntPartitionSize,
                  sizeIt != o.entrySize.end() ? sizeIt->second : static_cast<uint32_t>(e.data.size()));
        WriteLe32(p + rom::kEntDataOffset,
                  offIt != o.entryOffset.end() ? offIt->second : static_cast<uint32_t>(dataOffset));
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (!e.data.empty()) memcpy(package.data() + dataOffset, e.data.data(), e.data.size());
        dataOffset += e.data.size();
    }

    uint8_t* h = package.data();
    uint32_t romSize = o.romSize.value_or(static_cast<uint32_t>(size - rom::kHeaderSize));
    // Keeps the checksum inside the package when rom_size is overridden: with 1000 claimed and 200
    // bytes present, it covers 200 bytes, or 50 words. Up to three bytes left over at the end are
    // not summed.
    uint64_t covered = std::min<uint64_t>(romSize, size - rom::kHeaderSize);
    WriteLe32(h + rom::kOffPartitionNum, o.partitionNum.value_or(static_cast<uint32_t>(count)));
    WriteLe32(h + rom::kOffRomSize, romSize);
    WriteLe32(h + rom::kOffRomChecksum, o.romChecksum.value_or(rom::CalcRomCheckSum(
                                            h + rom::kHeaderSize, static_cast<int64_t>(covered / 4))));
    WriteLe32(h + rom::kOffHeaderLength, o.headerLengthField.value_or(o.headerLength));
    WriteLe32(h + rom::kOffMagic, o.magic.value_or(rom::kMagic));
    // Comes last, because it is computed from the header as it stands with all the other fields in
    // place.
    WriteLe32(h + rom::kOffHeaderChecksum, o.headerChecksum.value_or(rom::CalcHeaderCheckSum(h)));

    // Gets the length used for scrambling, not the field just written, which may differ.
    if (!Verify(package, logical, o.headerLength)) {
        error = "the package does not descramble to its header";
        package.clear();
        return false;
    }
    return true;
}

// The result tells only whether the fields stay inside their bounds. A wrong magic or a failed
// checksum is printed but still gives true.
bool Dump(const std::vector<uint8_t>& pkg, std::ostream& out, std::string& error) {
    error.clear();
    // The first field that points beyond the bytes; the rest is still shown.
    auto fault = [&error](const std::string& what) {
        if (error.empty()) error = what;
    };
    char line[256];
    if (pkg.size() < static_cast<size_t>(rom::kHeaderSize)) {
        out << "package of " << pkg.size() << " bytes is shorter than its header\n";
        fault("package of " + std::to_string(pkg.size()) + " bytes is shorter than its header");
        return false;
    }
    uint32_t headerSum = rom::CalcHeaderCheckSum(pkg.data());
    // Read from the raw bytes, which is enough for the plain words; the fields in the scrambled
    // region are taken from the descrambled copy further down.
    rom::RomPackageHeader stored = rom::RomPackageHeader::Read(pkg.data());
    snprintf(line, sizeof line, "magic 0x%08" PRIX32 "%s\nheader length %" PRIu32 "\nkey byte %u\n",
             stored.magic, stored.magic == rom::kMagic ? "" : " (wrong)", stored.headerLength,
             stored.keyByte);
    out << line;
    snprintf(line, sizeof line, "header checksum 0x%08" PRIX32 " %s\n", stored.headerChecksum,
             headerSum == stored.headerChecksum ? "holds" : "FAILS");
    out << line;
    // DescrambleHeader works by the stored length, so a length out of range must not reach it.
    if (stored.headerLength >= rom::kMinHeaderLength && stored.headerLength <= rom::kMaxHeaderLength) {
        std::vector<uint8_t> copy(pkg.begin(), pkg.begin() + rom::kHeaderSize);
        rom::DescrambleHeader(copy.data());
        rom::RomPackageHeader h = rom::RomPackageHeader::Read(copy.data());
        snprintf(line, sizeof line,
                 "rom_type 0x%" PRIx32 "\nprocess_type 0x%" PRIx32 "\ndevice_id %" PRId32
                 "\noem_id 0x%" PRIx32 "\nrom_version %s\n",
                 h.rom_type, h.process_type, h.device_id, h.oem_id, VersionText(h.rom_version).c_str());
        out << line;
    } else {
        out << "header length outside 37..152: fields not descrambled\n";
        fault("header length " + std::to_string(stored.headerLength) + " lies outside 37..152");
    }
    // Can't wrap below zero, as shorter packages have returned above.
    uint64_t available = pkg.size() - rom::kHeaderSize;
    snprintf(line, sizeof line, "partition_num %" PRId32 "\nrom_size %" PRIu32 "\n", stored.partition_num,
             stored.rom_size);
    out << line;
    // The sum is computed only if all the bytes it covers are present.
    if (stored.rom_size <= available) {
        uint32_t romSum = rom::CalcRomCheckSum(pkg.data() + rom::kHeaderSize, stored.rom_size / 4);
        snprintf(line, sizeof line, "rom checksum 0x%08" PRIX32 " %s\n", stored.romChecksum,
                 romSum == stored.romChecksum ? "holds" : "FAILS");
    } else {
        snprintf(line, sizeof line, "rom checksum 0x%08" PRIX32 " FAILS: rom_size beyond the package\n",
                 stored.romChecksum);
        fault("rom_size " + std::to_string(stored.rom_size) + " lies beyond the " +
              std::to_string(available) + " bytes after the header");
    }
    out << line;
    // The count is signed, so zero or a negative number lists nothing. A count that is too large
    // ends at the first entry that doesn't fit whole.
    for (int32_t i = 0; i < stored.partition_num; ++i) {
        uint64_t at = rom::kHeaderSize + static_cast<uint64_t>(rom::kEntrySize) * static_cast<uint64_t>(i);
        if (at + rom::kEntrySize > pkg.size()) {
            out << "entry " << i << " lies beyond the package\n";
            fault("entry " + std::to_string(i) + " of " + std::to_string(stored.partition_num) +
                  " lies beyond the package of " + std::to_string(pkg.size()) + " bytes");
            break;
        }
        rom::RomPartitionEntry e = rom::RomPartitionEntry::Read(pkg.data() + at);
        // Added in 64 bits: offset 0xFFFFFFF0 and size 0x20 would wrap to 0x10 in 32 bits and seem
        // to lie inside.
        bool inside = static_cast<uint64_t>(e.dataOffset) + e.partition_size <= pkg.size();
        snprintf(line, sizeof line,
                 "entry %" PRId32 ": id %" PRIu32 " type %" PRIu32 " force %" PRIu32
                 " version %s offset %" PRIu32 " size %" PRIu32 "%s\n",
                 i, e.partition_id, e.partition_type, e.force, VersionText(e.partition_version).c_str(),
                 e.dataOffset, e.partition_size, inside ? "" : " (beyond the package)");
        out << line;
        if (!inside)
            fault("entry " + std::to_string(i) + ": offset " + std::to_string(e.dataOffset) + " and size " +
                  std::to_string(e.partition_size) + " lie beyond the package of " +
                  std::to_string(pkg.size()) + " bytes");
    }
    return error.empty();
}

}  // namespace rombuilder

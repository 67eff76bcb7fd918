/*
 * Reads and descrambles the firmware package format and computes its two checksums. The functions
 * work on raw bytes and check no bounds, so the caller must make sure that the package holds the
 * header and the entries it asks for. The order matters: the header checksum covers the bytes as
 * stored, so it is computed before DescrambleHeader rewrites them in place, and
 * RomPackageHeader::Read gives meaningful fields only afterwards. Running DescrambleHeader twice
 * would scramble the header again.
 */
#include "upgrader/RomPackage.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace rom {

// A permutation of the byte values; the package builder inverts it.
const uint8_t kSubstitution[256] = {
    0x13, 0xEE, 0xE1, 0x94, 0x33, 0x21, 0xFA, 0x6B, 0xDD, 0x73, 0x65, 0xB7, 0xC4, 0x4B, 0x70, 0x9F,
    0x0C, 0x44, 0x40, 0xC5, 0x96, 0xFB, 0x6D, 0xF5, 0xC7, 0xD4, 0xB3, 0x69, 0x5A, 0x9E, 0xE8, 0x7F,
    0x1B, 0x15, 0xED, 0xEF, 0x29, 0xE7, 0xA6, 0x05, 0xCA, 0x8E, 0xBB, 0x75, 0x85, 0x81, 0x61, 0x02,
    0x0B, 0x3F, 0x23, 0x52, 0x77, 0xCC, 0x1A, 0xF9, 0x57, 0xC8, 0x80, 0x89, 0x38, 0xA5, 0xBA, 0x66,
    0x6E, 0xB0, 0xD2, 0x37, 0x08, 0x0E, 0x82, 0x5B, 0x7D, 0x04, 0x90, 0x26, 0xD1, 0x8D, 0x62, 0x2E,
    0x84, 0xA3, 0x09, 0xB6, 0x18, 0x5D, 0x28, 0x7E, 0x83, 0x32, 0x12, 0x5E, 0xF7, 0x76, 0xE4, 0xC0,
    0x59, 0xEA, 0x07, 0xCD, 0xAC, 0xA7, 0xD5, 0xFD, 0x36, 0x43, 0xE0, 0x1F, 0xF8, 0x1E, 0xB8, 0x14,
    0x3C, 0x7B, 0xE9, 0x6F, 0x0A, 0xDA, 0x53, 0x00, 0x6C, 0x71, 0x22, 0x0F, 0xCF, 0xA9, 0xF4, 0xAF,
    0x86, 0xE6, 0xBF, 0x47, 0x49, 0xD0, 0xA2, 0x19, 0x2D, 0x25, 0x24, 0x0D, 0x55, 0x99, 0x4E, 0x4A,
    0xC3, 0x2C, 0x54, 0x51, 0x64, 0x7C, 0xF0, 0xA8, 0xB9, 0xFC, 0x16, 0xBD, 0x78, 0x35, 0xD8, 0x48,
    0xF6, 0x06, 0xC1, 0xE2, 0x46, 0x72, 0xAE, 0x42, 0x2B, 0x8A, 0xF2, 0x45, 0xA1, 0x01, 0xB2, 0x74,
    0x30, 0x10, 0x41, 0xD9, 0xAB, 0x50, 0xFF, 0xDE, 0x8B, 0xAD, 0xB4, 0x56, 0x3A, 0x9C, 0xD3, 0x11,
    0x93, 0x68, 0xD6, 0xCE, 0xB5, 0xF1, 0x5C, 0x39, 0x79, 0xB1, 0x20, 0xEB, 0x4D, 0x8F, 0x27, 0x03,
    0x88, 0x4C, 0xD7, 0x9A, 0xAA, 0x1C, 0xBC, 0xFE, 0x91, 0xF3, 0x8C, 0xEC, 0x2F, 0x67, 0xE3, 0x3B,
    0x9D, 0x95, 0x3D, 0x63, 0x7A, 0x34, 0x9B, 0xC9, 0xE5, 0x4F, 0xA0, 0x1D, 0xDB, 0x17, 0x31, 0xA4,
    0xDF, 0x6A, 0x3E, 0xC6, 0xC2, 0x87, 0x5F, 0xDC, 0x92, 0x98, 0xCB, 0x2A, 0x97, 0xBE, 0x58, 0x60,
};

// Bytewise, so p needs no alignment and the host's byte order doesn't matter. Each byte is widened
// first, because shifting a promoted int of 0x80 or more left by 24 would reach its sign bit.
uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Needs 137 readable bytes, up to and including the key byte. Values are taken as they stand;
// checking them is left to the caller.
RomPackageHeader RomPackageHeader::Read(const uint8_t* p) {
    RomPackageHeader h;
    h.magic = ReadLe32(p + kOffMagic);
    h.headerLength = ReadLe32(p + kOffHeaderLength);
    h.headerChecksum = ReadLe32(p + kOffHeaderChecksum);
    h.rom_type = ReadLe32(p + kOffRomType);
    h.process_type = ReadLe32(p + kOffProcessType);
    h.partition_num = static_cast<int32_t>(ReadLe32(p + kOffPartitionNum));
    h.device_id = static_cast<int32_t>(ReadLe32(p + kOffDeviceId));
    h.oem_id = ReadLe32(p + kOffOemId);
    for (int i = 0; i < 4; ++i) h.rom_version[i] = static_cast<int32_t>(ReadLe32(p + kOffRomVersion + 4 * i));
    h.rom_size = ReadLe32(p + kOffRomSize);
    h.romChecksum = ReadLe32(p + kOffRomChecksum);
    h.keyByte = p[kOffKeyByte];
    return h;
}

// Needs 56 readable bytes at e. Size and offset are unchecked here.
RomPartitionEntry RomPartitionEntry::Read(const uint8_t* e) {
    RomPartitionEntry r;
    r.partition_type = ReadLe32(e + kEntPartitionType);
    r.force = ReadLe32(e + kEntForce);
    r.partition_id = ReadLe32(e + kEntPartitionId);
    for (int i = 0; i < 4; ++i)
        r.partition_version[i] = static_cast<int32_t>(ReadLe32(e + kEntVersion + 4 * i));
    r.partition_size = ReadLe32(e + kEntPartitionSize);
    r.dataOffset = ReadLe32(e + kEntDataOffset);
    return r;
}

// Starts past the magic, the header length and the checksum itself, which couldn't cover its own
// value. Always reads 152 bytes, whatever the header length field says.
uint32_t CalcHeaderCheckSum(const uint8_t* package) {
    uint32_t sum = 0;
    for (size_t off = 12; off <= 148; off += 4) sum ^= ReadLe32(package + off);
    return sum;
}

// Bytes beyond the last whole word are the caller's matter: count is in words, not bytes.
uint32_t CalcRomCheckSum(const uint8_t* words, int64_t count) {
    uint32_t sum = 0;
    for (int64_t i = 0; i < count; ++i) sum ^= ReadLe32(words + 4 * i);
    return sum;
}

void DescrambleRomHeader(uint8_t key, uint8_t* region, int length) {
    if (!region || length < 1) return;
    // A separate copy is needed because the rotation reads bytes whose places in region may
    // already be overwritten.
    std::vector<uint8_t> substituted(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) substituted[i] = kSubstitution[region[i]];
    // With key 5 and length 4, k is 1: the new byte 0 comes from old byte 1, and byte 3 wraps
    // round to old byte 0.
    int k = key % length;
    for (int i = 0; i < length; ++i) region[i] = substituted[(i + k) % length];
}

// Header length 152 gives n = 116, so the region is bytes 12 to 127; 37 gives a single byte. The
// stored words at offsets 20, 52 and 48 are swapped for the scrambled ones kept at 120, 124 and
// 128, the region is descrambled, and the results go back to those three slots. Last, the plain
// words return to their places.
void DescrambleHeader(uint8_t* p) {
    int n = static_cast<int>(ReadLe32(p + kOffHeaderLength) - kRegionOverhead);
    uint8_t plainNum[4], plainSum[4], plainSize[4];
    memcpy(plainNum, p + kOffPartitionNum, 4);
    memcpy(plainSum, p + kOffRomChecksum, 4);
    memcpy(plainSize, p + kOffRomSize, 4);
    memcpy(p + kOffPartitionNum, p + kOffSwap1, 4);
    memcpy(p + kOffRomChecksum, p + kOffSwap2, 4);
    memcpy(p + kOffRomSize, p + kOffSwap3, 4);
    // The key byte at 136 lies beyond the largest region, so this step never alters it.
    DescrambleRomHeader(p[kOffKeyByte], p + kRegionStart, n);
    memcpy(p + kOffSwap1, p + kOffPartitionNum, 4);
    memcpy(p + kOffSwap2, p + kOffRomChecksum, 4);
    memcpy(p + kOffSwap3, p + kOffRomSize, 4);
    memcpy(p + kOffPartitionNum, plainNum, 4);
    memcpy(p + kOffRomChecksum, plainSum, 4);
    memcpy(p + kOffRomSize, plainSize, 4);
}

// snprintf cuts the text to fit size and ends it with a zero byte, provided size is at least 1.
void RomVersionToString(const int32_t v[4], char* out, size_t size) {
    snprintf(out, size, "%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
}

void VersionToString(uint32_t v, char* out, size_t size) {
    snprintf(out, size, "%d.%d.%d.%d", static_cast<int>(v >> 24 & 0xFF), static_cast<int>(v >> 16 & 0xFF),
             static_cast<int>(v >> 8 & 0xFF), static_cast<int>(v & 0xFF));
}

}  // namespace rom

#pragma once
// The firmware package format: a 152-byte header, a table of 56-byte
// partition entries from offset 152, and the images they point to. Every
// word is a 32-bit little-endian value read from the bytes.

#include <cstddef>
#include <cstdint>

namespace rom {

constexpr uint32_t kMagic = 0x54415652;
constexpr int kHeaderSize = 152;
constexpr int kEntrySize = 56;
constexpr int kDeviceId = 312;
constexpr uint32_t UPGRADER_SELF_PARTITION_ID = 255;
constexpr int kVersionTextSize = 64;
// The header length must leave a descrambled region inside the header.
constexpr uint32_t kMinHeaderLength = 37;
constexpr uint32_t kMaxHeaderLength = kHeaderSize;
constexpr uint32_t kRegionStart = 12;
constexpr uint32_t kRegionOverhead = 36;  // header length - region length

// Header offsets.
enum HeaderOffset : size_t {
    kOffMagic = 0,
    kOffHeaderLength = 4,
    kOffHeaderChecksum = 8,
    kOffRomType = 12,
    kOffProcessType = 16,
    kOffPartitionNum = 20,
    kOffDeviceId = 24,
    kOffOemId = 28,
    kOffRomVersion = 32,
    kOffRomSize = 48,
    kOffRomChecksum = 52,
    kOffSwap1 = 120,  // goes with kOffPartitionNum
    kOffSwap2 = 124,  // goes with kOffRomChecksum
    kOffSwap3 = 128,  // goes with kOffRomSize
    kOffKeyByte = 136,
};

// Entry offsets, from the entry's first byte.
enum EntryOffset : size_t {
    kEntPartitionType = 12,
    kEntForce = 16,
    kEntPartitionId = 24,
    kEntVersion = 28,
    kEntPartitionSize = 44,
    kEntDataOffset = 52,
};

uint32_t ReadLe32(const uint8_t* p);
void WriteLe32(uint8_t* p, uint32_t v);

// The header's fields, read from a descrambled header.
struct RomPackageHeader {
    uint32_t magic;
    uint32_t headerLength;
    uint32_t headerChecksum;
    uint32_t rom_type;
    uint32_t process_type;
    int32_t partition_num;
    int32_t device_id;
    uint32_t oem_id;
    int32_t rom_version[4];
    uint32_t rom_size;
    uint32_t romChecksum;
    uint8_t keyByte;

    static RomPackageHeader Read(const uint8_t* package);
};

struct RomPartitionEntry {
    uint32_t partition_type;
    uint32_t force;
    uint32_t partition_id;
    int32_t partition_version[4];
    uint32_t partition_size;
    uint32_t dataOffset;

    static RomPartitionEntry Read(const uint8_t* entry);
};

// XOR of the 35 words at offsets 12 to 148, as they lie in the bytes.
uint32_t CalcHeaderCheckSum(const uint8_t* package);
// XOR of count words from words; 0 for a count below 1.
uint32_t CalcRomCheckSum(const uint8_t* words, int64_t count);

// One descrambling step on a region: substitute every byte, then rotate the
// region left by key % length bytes.
void DescrambleRomHeader(uint8_t key, uint8_t* region, int length);
// Descrambles the header of a package in place, keeping the plain words at
// offsets 20, 48 and 52. The header length must lie in 37..152.
void DescrambleHeader(uint8_t* package);

void RomVersionToString(const int32_t version[4], char* out, size_t size);
void VersionToString(uint32_t version, char* out, size_t size);

// The substitution of the descrambling step.
extern const uint8_t kSubstitution[256];

}  // namespace rom

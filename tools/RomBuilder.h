#pragma once
// Builds firmware packages from images and versions, and dumps them. Negative
// tests can override the fields the package check refuses.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace rombuilder {

struct EntrySpec {
    uint32_t id = 0;
    int32_t version[4] = {0, 0, 0, 0};
    uint32_t force = 0;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

struct Options {
    uint32_t headerLength = 152;
    int32_t deviceId = 312;
    int32_t version[4] = {312, 30, 12, 0};
    int key = -1;  // -1: pick one that works
    uint32_t romType = 0;
    uint32_t processType = 0;
    uint32_t oemId = 0;
    std::vector<EntrySpec> entries;

    // Written as given, after everything else is computed.
    std::optional<uint32_t> magic;
    std::optional<uint32_t> headerLengthField;
    std::optional<uint32_t> partitionNum;
    std::optional<uint32_t> romSize;
    std::optional<uint32_t> headerChecksum;
    std::optional<uint32_t> romChecksum;
    std::map<size_t, uint32_t> entryOffset;  // by entry index
    std::map<size_t, uint32_t> entrySize;
};

// The package, or false with a message in error.
bool Build(const Options& options, std::vector<uint8_t>& package, std::string& error);

// Writes the decoded header and entries, and whether both checksums hold.
// False, with the first such fault in error, when a field of the package
// points beyond its bytes (or its header length can't be decoded); what
// lies within is shown all the same.
bool Dump(const std::vector<uint8_t>& package, std::ostream& out, std::string& error);

// "a.b.c.d" with four signed decimal numbers.
bool ParseVersion(const std::string& text, int32_t out[4]);

}  // namespace rombuilder

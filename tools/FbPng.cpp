/*
 * Writes a PNG without a compression library: each row is converted and given a filter byte, the
 * rows are wrapped as stored blocks in a zlib stream, and that stream goes into the IDAT chunk
 * between IHDR and IEND. The two checksums serve different layers, Adler-32 the zlib stream and
 * CRC-32 the chunks.
 */
#include "tools/FbPng.h"

#include <algorithm>
#include <cstddef>

namespace fbpng {

namespace {

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
    PutBe32(out, static_cast<uint32_t>(data.size()));
    // Taken after the length, because the CRC covers the type and the data but not the length.
    size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    PutBe32(out, Crc32(out.data() + start, out.size() - start));
}

// PNG packs the leftmost pixel into the top bit and draws 0 black; the screen
// is the other way round on both counts.
uint8_t ToPngByte(uint8_t b) {
    // Example: 0x01, only the leftmost pixel dark, is mirrored to 0x80 and inverted to 0x7F.
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (b & (1u << i)) r |= static_cast<uint8_t>(0x80u >> i);
    return static_cast<uint8_t>(~r);
}

}  // namespace

// Inverting on entry and exit lets a result be passed back in as crc to continue over further
// data.
uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc) {
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t Adler32(const uint8_t* data, size_t size) {
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; ++i) {
        a = (a + data[i]) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

std::vector<uint8_t> FrameToPng(const uint8_t* frame, size_t size) {
    std::vector<uint8_t> png;
    if (!frame || size != kFrameBytes) return png;

    const size_t rowBytes = kWidth / 8;
    std::vector<uint8_t> raw;
    // 272 rows of 61 bytes make 16592, so the block loop below runs once at the present size.
    raw.reserve(kHeight * (rowBytes + 1));
    for (int y = 0; y < kHeight; ++y) {
        raw.push_back(0);  // filter: none
        for (size_t i = 0; i < rowBytes; ++i) raw.push_back(ToPngByte(frame[y * rowBytes + i]));
    }

    // zlib stream of stored deflate blocks: no compressor needed.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    for (;;) {
        size_t n = std::min<size_t>(raw.size() - pos, 65535);
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);
        // The length and its complement are stored low byte first, unlike the big-endian PNG
        // fields.
        z.push_back(static_cast<uint8_t>(n & 0xFF));
        z.push_back(static_cast<uint8_t>(n >> 8));
        z.push_back(static_cast<uint8_t>(~n & 0xFF));
        z.push_back(static_cast<uint8_t>((~n >> 8) & 0xFF));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        if (last) break;
    }
    // The sum covers the unpacked rows, not the block headers.
    PutBe32(z, Adler32(raw.data(), raw.size()));

    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.assign(kSignature, kSignature + 8);
    std::vector<uint8_t> ihdr;
    PutBe32(ihdr, kWidth);
    PutBe32(ihdr, kHeight);
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0});  // 1-bit greyscale, deflate, no filter, no interlace
    PutChunk(png, "IHDR", ihdr);
    PutChunk(png, "IDAT", z);
    PutChunk(png, "IEND", {});
    return png;
}

}  // namespace fbpng

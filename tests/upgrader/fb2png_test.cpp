/*
 * Checks the frame-to-PNG conversion by taking its output apart with a small reader: Chunks splits
 * the file, Inflate unpacks the image data, and each pixel is compared with its source bit. The
 * second test runs the command-line tool and compares its file with the library result, so the
 * pixel check covers both.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "tools/FbPng.h"

namespace {

// Reads a big-endian number, as PNG stores them: 00 00 01 E0 is 480. The casts keep a high top
// byte from overflowing int in the shift.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

// Splits a PNG into its chunks, checking each CRC.
std::vector<Chunk> Chunks(const std::vector<uint8_t>& png) {
    std::vector<Chunk> out;
    // Skips the 8-byte signature. An empty chunk takes 12 bytes: length, type and CRC.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t len = Be32(png, at);
        Chunk c{std::string(png.begin() + at + 4, png.begin() + at + 8),
                std::vector<uint8_t>(png.begin() + at + 8, png.begin() + at + 8 + len)};
        // The CRC covers type and data but not the length field.
        EXPECT_EQ(Be32(png, at + 8 + len), fbpng::Crc32(png.data() + at + 4, len + 4)) << c.type;
        out.push_back(c);
        at += 12 + len;
    }
    return out;
}

// Undoes a zlib stream of stored blocks.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& z) {
    std::vector<uint8_t> out;
    // A zlib header read as a 16-bit number must be a multiple of 31.
    EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
    size_t at = 2;
    for (bool last = false; !last;) {
        last = z[at] & 1;
        EXPECT_EQ(z[at] & 6, 0);  // stored
        // Block lengths are little-endian, unlike the checksum at the end, and are followed by
        // their complement.
        size_t len = z[at + 1] | z[at + 2] << 8;
        EXPECT_EQ(len ^ 0xFFFF, size_t(z[at + 3] | z[at + 4] << 8));
        out.insert(out.end(), z.begin() + at + 5, z.begin() + at + 5 + len);
        at += 5 + len;
    }
    EXPECT_EQ(Be32(z, at), fbpng::Adler32(out.data(), out.size()));
    return out;
}

TEST(Fb2Png, RowsHoldTheFrameWithSetBitsDark) {
    std::vector<uint8_t> frame(fbpng::kFrameBytes);
    // 37 is odd, so any 256 consecutive bytes all differ and misplaced bytes show up.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<uint8_t> png = fbpng::FrameToPng(frame.data(), frame.size());
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(std::string(png.begin(), png.begin() + 8), "\x89PNG\r\n\x1a\n");
    std::vector<Chunk> chunks = Chunks(png);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].type, "IHDR");
    EXPECT_EQ(chunks[2].type, "IEND");
    const std::vector<uint8_t>& ihdr = chunks[0].data;
    EXPECT_EQ(Be32(ihdr, 0), 480u);
    EXPECT_EQ(Be32(ihdr, 4), 272u);
    // One bit per pixel, greyscale, default compression and filtering, no interlace.
    EXPECT_EQ(std::vector<uint8_t>(ihdr.begin() + 8, ihdr.end()), (std::vector<uint8_t>{1, 0, 0, 0, 0}));

    std::vector<uint8_t> raw = Inflate(chunks[1].data);
    // Each row is a filter byte plus 480 / 8 = 60 bytes of pixels.
    ASSERT_EQ(raw.size(), 272u * 61);
    for (int y = 0; y < 272; ++y) {
        ASSERT_EQ(raw[y * 61], 0) << "filter of row " << y;
        for (int x = 0; x < 480; ++x) {
            int pos = x + 480 * y;
            int screenBit = (frame[pos / 8] >> (pos % 8)) & 1;
            // The frame keeps its leftmost pixel in the lowest bit, PNG in the highest. Pixel (9,
            // 1) is bit 1 of frame byte 61 but bit 6 of raw byte 63.
            int pngBit = (raw[y * 61 + 1 + x / 8] >> (7 - x % 8)) & 1;
            ASSERT_EQ(pngBit, screenBit ? 0 : 1) << x << "," << y;  // 0 is black
        }
    }
    EXPECT_TRUE(fbpng::FrameToPng(frame.data(), frame.size() - 1).empty());
}

int RunFb2Png(const std::string& in, const std::string& out) {
    std::string cmd = std::string(FB2PNG_CMD) + " '" + in + "' '" + out + "' 2>/dev/null";
    int status = std::system(cmd.c_str());
    // A run that did not exit normally gives -1, which matches neither expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Fb2Png, CommandConvertsAFrameAndRefusesOtherSizes) {
    testsupport::TempDir dir;
    std::vector<uint8_t> frame(fbpng::kFrameBytes, 0x0F);
    // The temporary stream closes at the end of the statement, so the data is written before the
    // command starts.
    std::ofstream(dir.file("fb0"), std::ios::binary)
        .write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    ASSERT_EQ(RunFb2Png(dir.file("fb0"), dir.file("fb.png")), 0);
    std::ifstream in(dir.file("fb.png"), std::ios::binary);
    std::vector<uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(png, fbpng::FrameToPng(frame.data(), frame.size()));

    std::ofstream(dir.file("short"), std::ios::binary) << "abc";
    // A message and exit status 1, never a crash.
    EXPECT_EQ(RunFb2Png(dir.file("short"), dir.file("short.png")), 1);
    EXPECT_EQ(RunFb2Png(dir.file("missing"), dir.file("missing.png")), 1);
    // A directory exists but cannot be read as a file, so it fails differently from a missing
    // path.
    EXPECT_EQ(RunFb2Png(dir.path(), dir.file("dir.png")), 1);
}

}  // namespace

#pragma once
// Turns a one-bit 480 x 272 screen buffer (row-major, lowest bit first, a set
// bit dark) into a PNG picture.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fbpng {

constexpr int kWidth = 480;
constexpr int kHeight = 272;
constexpr size_t kFrameBytes = kWidth * kHeight / 8;

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0);
uint32_t Adler32(const uint8_t* data, size_t size);

// The PNG file, or an empty vector when the frame is not kFrameBytes long.
std::vector<uint8_t> FrameToPng(const uint8_t* frame, size_t size);

}  // namespace fbpng

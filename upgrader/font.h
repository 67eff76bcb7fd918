#pragma once
// The dialog font: one bitmap per character code 0-128.

#include <cstdint>

namespace basicui {

constexpr int kFontGlyphCount = 129;
constexpr int kFontRows = 7;
constexpr int kFontColumns = 5;

extern const uint8_t kFontGlyphs[kFontGlyphCount][kFontRows];

}  // namespace basicui

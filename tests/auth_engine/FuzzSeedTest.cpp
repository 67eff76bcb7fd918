// The fuzz entry points over a few hand-made inputs, so they build and hold
// with any compiler.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "auth_engine/AuthClock.h"

int fuzzAuthScheduleRelay(const uint8_t* data, size_t size);
int fuzzAuthTimeTexts(const uint8_t* data, size_t size);

namespace {
// Hands over the string's own buffer and size, so embedded NUL bytes reach the entry and the empty
// seed arrives with size 0.
int feed(int (*entry)(const uint8_t*, size_t), const std::string& input) {
    return entry(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}
// Keeps embedded NUL bytes.
template <size_t N>
std::string bytes(const char (&text)[N]) {
    // N also counts the literal's closing NUL, so N - 1 keeps exactly the written bytes. Built
    // from the bare pointer, the seed that begins "\x01\x00" would end after one byte.
    return std::string(text, N - 1);
}
}  // namespace

TEST(AuthEngineFuzzSeeds, ScheduleRelay) {
    // Some literals are split behind a hex escape because such an escape swallows the hex digits
    // after it: "\x01" joined to "3-12" would be read as \x013.
    const std::string seeds[] = {"",
                                 bytes("\x01"
                                       "3-12;5-SA\n1,2,SB"),
                                 "\x13;-;--;9-\n",
                                 bytes("\x83"
                                       "3-1\n\xff"),
                                 bytes("\x45S-SSS;1-S\nSA")};
    for (const std::string& seed : seeds) EXPECT_EQ(feed(fuzzAuthScheduleRelay, seed), 0);
}

TEST(AuthEngineFuzzSeeds, TimeTexts) {
    const std::string seeds[] = {
        bytes("\x01\x00"
              "08:00:00\n12:00:00\n2024-01-01\n2024-12-31\n0123456\n08:00:00-12:00:00\n"
              "2024-06-15\n2024-06-15"),
        bytes("\x23\xc8\n\n\n\n\n-\n2020-12-31\n2021-01-01"),
        bytes("\x33\x01"
              "1"),
        bytes("\x12\x02"
              "22:00:00\n06:00:00\n2024\n-\n6\n12345678-\n06-14\n06"),
    };
    for (const std::string& seed : seeds) EXPECT_EQ(feed(fuzzAuthTimeTexts, seed), 0);
    // Whatever clock the entry leaves set, later tests in this process start from the real one.
    auth_engine::AuthClock::useReal();
}

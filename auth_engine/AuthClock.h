#pragma once

#include <cstdint>

namespace auth_engine {

// Internal clock seam (not exported). Every time the engine and the steps read
// goes through here so tests can move time instead of sleeping.
class AuthClock {
public:
    static int64_t wallSeconds();  // Unix seconds
    static int64_t wallMs();       // Unix milliseconds
    static int64_t uptimeSeconds();
    static int64_t uptimeMs();

    // Test control: freeze both clocks at the given values, then move them.
    static void setFake(int64_t wallMs, int64_t uptimeMs);
    static void advance(int64_t ms);
    static void useReal();
};

}  // namespace auth_engine

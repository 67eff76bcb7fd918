#pragma once

// The library is built with hidden visibility; only what carries this macro is
// part of its binary interface.
#define AUTH_ENGINE_API __attribute__((visibility("default")))
// Members of exported classes that only the library and its tests use.
#define AUTH_ENGINE_INTERNAL __attribute__((visibility("hidden")))

#pragma once
// The library is built with hidden visibility; only what carries this macro is
// reachable from a host.
#define EVENT_TRIGGER_API __attribute__((visibility("default")))

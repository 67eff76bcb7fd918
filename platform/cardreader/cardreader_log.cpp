// The library log: one sink, set by the host program.

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "platform/cardreader/cardreader.h"

namespace {

std::atomic<cardreader_log_fn> g_sink{nullptr};

}  // namespace

extern "C" void cardreader_set_log_callback(cardreader_log_fn sink) {
    g_sink.store(sink);
}

extern "C" void cardreader_log(const char* format, ...) {
    // One load serves both the test and the call, so a sink cleared by another thread in between
    // cannot turn into a call through null.
    cardreader_log_fn sink = g_sink.load();
    if (!sink || !format) return;
    char text[256] = {};
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 255 characters.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink(text);
}

#include "auth_engine/AuthLogger.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace auth_engine {

namespace {
std::atomic<void (*)(const char*)> testSink{nullptr};

void writeLine(const char* format, va_list args) {
    if (void (*sink)(const char*) = testSink.load()) {
        va_list copy;
        va_copy(copy, args);
        char line[1024];
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        sink(line);
    }
    vsyslog(LOG_ERR, format, args);
}
}  // namespace

void AuthLogger::setTestSink(void (*sink)(const char* line)) {
    testSink = sink;
}

// Both levels write at LOG_ERR: the device's log filter keeps only errors and
// every decision line must survive it.
void AuthLogger::info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

void AuthLogger::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeLine(format, args);
    va_end(args);
}

const char* AuthLogger::authResultToString(AuthResult result) {
    switch (result) {
        case SUCCESS:
            return "SUCCESS";
        case FAILED:
            return "FAILED";
        case ASYNC_PENDING:
            return "ASYNC_PENDING";
        case CONTINUE:
            return "CONTINUE";
        case IGNORED:
            return "IGNORED";
        default:
            return "UNKNOWN";
    }
}

}  // namespace auth_engine

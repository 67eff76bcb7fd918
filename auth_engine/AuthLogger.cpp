#include "auth_engine/AuthLogger.h"

#include <syslog.h>

#include <cstdarg>

namespace auth_engine {

// Both levels write at LOG_ERR: the device's log filter keeps only errors and
// every decision line must survive it.
void AuthLogger::info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
    va_end(args);
}

void AuthLogger::error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(LOG_ERR, format, args);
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

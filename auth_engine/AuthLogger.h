#pragma once

#include "auth_engine/AuthEngineExport.h"
#include "auth_engine/AuthTypes.h"

namespace auth_engine {

// Decision lines go to the system log; the library opens no log of its own.
class AUTH_ENGINE_API AuthLogger {
public:
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static const char* authResultToString(AuthResult result);

    // Tests only: every line is also handed, formatted, to this sink (null: none).
    AUTH_ENGINE_INTERNAL static void setTestSink(void (*sink)(const char* line));
};

}  // namespace auth_engine

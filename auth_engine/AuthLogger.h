#pragma once

#include "auth_engine/AuthEngineExport.h"
#include "auth_engine/AuthTypes.h"

namespace auth_engine {

// Decision lines go to the system log from one writer thread; the library
// opens no log of its own.
class AUTH_ENGINE_API AuthLogger {
public:
    static void info(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void error(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static const char* authResultToString(AuthResult result);

    // Tests only: every line is also handed, formatted, to this sink (null: none).
    AUTH_ENGINE_INTERNAL static void setTestSink(void (*sink)(const char* line));
    // Tests only: the log writer hands its lines here instead of the system log (null: syslog).
    AUTH_ENGINE_INTERNAL static void setOutputForTest(void (*output)(const char* line));
    // Reads the host's log mask again (it also is read before each batch and
    // in drain()); lines are formatted only while it lets errors through.
    AUTH_ENGINE_INTERNAL static void refreshMask();
    // Every line logged so far has reached the system log when this returns;
    // the writer thread is stopped until the next line.
    AUTH_ENGINE_INTERNAL static void drain();
};

}  // namespace auth_engine

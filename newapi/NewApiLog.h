#pragma once
// Logging of the plug-in and its handlers: through the host's logger when
// there is a context, to standard error otherwise.

#include <cstdarg>
#include <cstddef>
#include <string>

#include "newapi/HostContext.h"

// Every line goes out with its bytes below 0x20 and 0x7F written as \n, \r,
// \t or \xHH, so that no text a client sent can start a line of its own.
std::string escapeLogText(const std::string& text);
// The length of text as escapeLogText writes it.
std::size_t escapedLogLength(const char* text, std::size_t length);
// Never cuts a line; a null format gives "".
std::string formatString(const char* format, va_list args);
void formatLog(HostContext* context, bool isError, const char* format, va_list args);
void logInfo(HostContext* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void logError(HostContext* context, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Logs "<prefix>target=<target> action=<action>" as an info line; a null
// target or action counts as "".
void logTargetAction(HostContext* context, const char* prefix, const char* target, const char* action);

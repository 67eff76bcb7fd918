#include "newapi/NewApiLog.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// A logger that is missing or throws must not lose the line or the request.
void deliverLog(HostContext* context, bool isError, const std::string& text) {
    try {
        ILogger* logger = context ? context->logger() : nullptr;
        if (logger) {
            if (isError)
                logger->error(text);
            else
                logger->info(text);
            return;
        }
    } catch (...) {
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

std::string formatString(const char* format, va_list args) {
    if (!format) return std::string();
    char buffer[1024];
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (n < 0) {
        va_end(again);
        return format;
    }
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        va_end(again);
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    std::vector<char> full(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(full.data(), full.size(), format, again);
    va_end(again);
    return std::string(full.data(), static_cast<std::size_t>(n));
}

void formatLog(HostContext* context, bool isError, const char* format, va_list args) {
    deliverLog(context, isError, formatString(format, args));
}

void logTargetAction(HostContext* context, const char* prefix, const char* target, const char* action) {
    // Every request logs this line twice; appending spares the printf machinery.
    // Each text ends at its first NUL, as "%s" would end it.
    if (!target) target = "";
    if (!action) action = "";
    const std::size_t prefixLength = std::strlen(prefix);
    const std::size_t targetLength = std::strlen(target);
    const std::size_t actionLength = std::strlen(action);
    std::string text;
    text.reserve(prefixLength + targetLength + actionLength + 15);
    text.append(prefix, prefixLength).append("target=", 7).append(target, targetLength);
    text.append(" action=", 8).append(action, actionLength);
    deliverLog(context, false, text);
}

void logInfo(HostContext* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatLog(context, false, format, args);
    va_end(args);
}

void logError(HostContext* context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    formatLog(context, true, format, args);
    va_end(args);
}

#include "newapi/NewApiLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

bool isControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

// A logger that is missing or throws must not lose the line or the request.
void deliverLog(HostContext* context, bool isError, const std::string& raw) {
    // Lines carry client texts: a control byte could end the line and forge
    // the next, so it goes out escaped. Most lines hold none and pass as they are.
    std::string escaped;
    const bool clean = std::none_of(raw.begin(), raw.end(), [](char c) { return isControlByte(c); });
    if (!clean) escaped = escapeLogText(raw);
    const std::string& text = clean ? raw : escaped;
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

std::size_t escapedLogLength(const char* text, std::size_t length) {
    std::size_t escaped = length;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (isControlByte(c)) escaped += c == '\n' || c == '\r' || c == '\t' ? 1 : 3;
    }
    return escaped;
}

std::string escapeLogText(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    // Written into a string of its exact size: grown by doubling, a line of
    // control bytes would take twice its room.
    std::string out(escapedLogLength(text.data(), text.size()), '\0');
    char* to = &out[0];
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (!isControlByte(byte)) {
            *to++ = c;
            continue;
        }
        *to++ = '\\';
        if (c == '\n') {
            *to++ = 'n';
        } else if (c == '\r') {
            *to++ = 'r';
        } else if (c == '\t') {
            *to++ = 't';
        } else {
            *to++ = 'x';
            *to++ = kHex[byte >> 4];
            *to++ = kHex[byte & 0x0F];
        }
    }
    return out;
}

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
    // Written straight into the line, which holds its own NUL: a longer line
    // is held once while it is built.
    std::string line(static_cast<std::size_t>(n), '\0');
    std::vsnprintf(&line[0], line.size() + 1, format, again);
    va_end(again);
    return line;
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

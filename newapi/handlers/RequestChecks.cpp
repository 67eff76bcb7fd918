/*
 * Turns request values into numbers, paths and offsets that handlers can pass on, refusing or
 * clamping what does not fit.
 */
#include "newapi/handlers/RequestChecks.h"

#include <cstddef>

bool parseDecimalText(const std::string& text, int32_t* value) {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) i = 1;
    // Refuses an empty text and a lone sign.
    if (i == text.size()) return false;
    int64_t n = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + (text[i] - '0');
        // Stopping here keeps n far from overflowing 64 bits. The bound is one past INT32_MAX so
        // that "-2147483648" gets through; a positive 2147483648 fails after the loop.
        if (n > static_cast<int64_t>(INT32_MAX) + 1) return false;
    }
    if (negative) n = -n;
    if (n > INT32_MAX || n < INT32_MIN) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

bool readDeleteId(const ApiValue& item, const std::string& key, int32_t* id) {
    const ApiValue* member = item.find(key);
    if (!member) return false;
    if (member->kind() == ApiValueKind::Int) {
        *id = member->asInt();
        return true;
    }
    return member->kind() == ApiValueKind::String && parseDecimalText(member->asString(), id);
}

bool readOptionalId(const ApiValue& item, const std::string& key, int32_t def, int32_t* id) {
    *id = def;
    return !item.has(key) || readDeleteId(item, key, id);
}

bool isConfinedPath(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t start = 1;
    // Compares whole segments: "/tmp/../x" is refused, while "/tmp/a..b" and the empty segment in
    // "/tmp//x" pass.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

int32_t storePageOffset(int32_t page, int32_t pageSize) {
    const int64_t offset = (static_cast<int64_t>(page) - 1) * pageSize;
    if (offset > INT32_MAX) return INT32_MAX;
    // Page 3 of 10 gives 20; page 0 would give -10 and becomes 0.
    return offset < 0 ? 0 : static_cast<int32_t>(offset);
}

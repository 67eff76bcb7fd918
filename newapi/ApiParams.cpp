/*
 * Turns loosely typed request values into the strings, integers and lists that callers ask for.
 * The getters look their key up through findMember, so null params and an absent key take the same
 * path. Single texts and list elements are converted by valueToString, while getInt and getPage
 * switch on the kind themselves: getInt is lenient and clamps, getPage rejects whatever is not a
 * positive 32-bit number.
 */
#include "newapi/ApiParams.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

const ApiValue* findMember(const ApiValue* params, const std::string& key) {
    return params ? params->find(key) : nullptr;
}

bool valueToString(const ApiValue& value, std::string& out) {
    switch (value.kind()) {
        case ApiValueKind::Null:
            out.clear();
            return true;
        case ApiValueKind::Bool:
            out = value.asBool() ? "1" : "0";
            return true;
        case ApiValueKind::Int:
            out = intToString(value.asInt());
            return true;
        case ApiValueKind::String:
            out = value.asString();
            return true;
        default:
            return false;
    }
}

std::string valueOrDefault(const ApiValue& value, const std::string& def) {
    // Two returns: a conditional would copy out while it is still held.
    std::string out;
    if (valueToString(value, out)) return out;
    return def;
}

// A Null member counts as present and gives "", not def; def is for an absent key, an Array or an
// Object.
std::string getString(const ApiValue* params, const std::string& key, const std::string& def) {
    const ApiValue* member = findMember(params, key);
    return member ? valueOrDefault(*member, def) : def;
}

int32_t getInt(const ApiValue* params, const std::string& key, int32_t def) {
    const ApiValue* member = findMember(params, key);
    if (!member) return def;
    switch (member->kind()) {
        case ApiValueKind::Bool:
            return member->asBool() ? 1 : 0;
        case ApiValueKind::Int:
            return member->asInt();
        // The end of the number is not checked: "12abc" gives 12, and "abc" or "" gives 0, not
        // def.
        case ApiValueKind::String: {
            // atoi is undefined on overflow; strtoll saturates, then we clamp.
            long long n = std::strtoll(member->asString().c_str(), nullptr, 10);
            if (n > INT32_MAX) return INT32_MAX;
            if (n < INT32_MIN) return INT32_MIN;
            return static_cast<int32_t>(n);
        }
        // Null lands here too, unlike in getString.
        default:
            return def;
    }
}

std::vector<std::string> getStringList(const ApiValue* params, const std::string& key) {
    std::vector<std::string> list;
    const ApiValue* member = findMember(params, key);
    if (!member || member->kind() != ApiValueKind::Array) return list;
    for (const ApiValue& element : member->elements()) {
        std::string text;
        // Nested arrays and objects are skipped, so later entries move up: [1, {}, null] gives "1"
        // and "".
        if (valueToString(element, text)) list.push_back(text);
    }
    return list;
}

bool getPage(const ApiValue* params, int32_t* page) {
    const ApiValue* member = findMember(params, "page");
    if (!member || !page) return false;
    if (member->kind() == ApiValueKind::Int) {
        if (member->asInt() <= 0) return false;
        *page = member->asInt();
        return true;
    }
    if (member->kind() != ApiValueKind::String) return false;
    const std::string& text = member->asString();
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (begin == end) return false;
    int64_t value = 0;
    for (std::size_t i = begin; i < end; ++i) {
        // Signs, points and inner blanks fail here, so "+5" and "2.5" are refused, while "007"
        // reads as 7.
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
        // Checked after each digit, so value stays far below the 64-bit limit however long the
        // text is.
        if (value > INT32_MAX) return false;
    }
    if (value < 1) return false;
    *page = static_cast<int32_t>(value);
    return true;
}

std::string intToString(int32_t value) {
    return std::to_string(value);
}

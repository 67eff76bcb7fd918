#pragma once
// Reading request parameters. None of these fails: missing or mistyped
// parameters give the caller's default.

#include <cstdint>
#include <string>
#include <vector>

#include "newapi/ApiValue.h"

// Null when params is null, not an Object, or lacks the key.
const ApiValue* findMember(const ApiValue* params, const std::string& key);
// Null "", Bool "1"/"0", Int decimal, String its text; Object and Array give
// false and leave out unchanged.
bool valueToString(const ApiValue& value, std::string& out);
std::string valueOrDefault(const ApiValue& value, const std::string& def);
std::string getString(const ApiValue* params, const std::string& key, const std::string& def);
// A String reads like strtol, clamped to the 32-bit range.
int32_t getInt(const ApiValue* params, const std::string& key, int32_t def);
std::vector<std::string> getStringList(const ApiValue* params, const std::string& key);
// Reads "page"; false leaves *page unchanged.
bool getPage(const ApiValue* params, int32_t* page);
std::string intToString(int32_t value);

inline const ApiValue* findMember(const ApiValue& params, const std::string& key) {
    return findMember(&params, key);
}
inline std::string getString(const ApiValue& params, const std::string& key, const std::string& def) {
    return getString(&params, key, def);
}
inline int32_t getInt(const ApiValue& params, const std::string& key, int32_t def) {
    return getInt(&params, key, def);
}
inline std::vector<std::string> getStringList(const ApiValue& params, const std::string& key) {
    return getStringList(&params, key);
}
inline bool getPage(const ApiValue& params, int32_t* page) {
    return getPage(&params, page);
}

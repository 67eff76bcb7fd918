#pragma once
// Checks of request values that several data handlers share.

#include <cstdint>
#include <string>

#include "newapi/ApiValue.h"

// A whole decimal number: an optional sign, then digits only, within 32 bits.
bool parseDecimalText(const std::string& text, int32_t* value);

// The record id of a delete: an Int, or a whole decimal text. Anything else
// (missing, Null, Bool, Object, "abc", "7x") is no id, so that garbage never
// reads as record 0. false leaves *id unchanged.
bool readDeleteId(const ApiValue& item, const std::string& key, int32_t* id);

// An id, index or number that names what a request acts on but may be left
// out: a missing key gives def; one that is there must read as readDeleteId
// reads it, so "3abc" or true never acts on record 3 or 1. false when it is
// there but unreadable; *id is def then.
bool readOptionalId(const ApiValue& item, const std::string& key, int32_t def, int32_t* id);

// A client-named path that the plug-in hands to the host or puts into a
// command: absolute, and with no "." or ".." segment.
bool isConfinedPath(const std::string& path);

// The first record of a page (counted from 1) that a store pages itself,
// worked out in 64 bits and clamped to INT32_MAX, so a huge page asks for
// nothing instead of wrapping to a negative offset.
int32_t storePageOffset(int32_t page, int32_t pageSize);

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

// A client-named path that the plug-in hands to the host or puts into a
// command: absolute, and with no "." or ".." segment.
bool isConfinedPath(const std::string& path);

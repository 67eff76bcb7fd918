#pragma once
// Between ApiValue and JSON text: request parameters come in through
// json-parser, answers go out through the plug-in's own writer.

#include <string>

#include "newapi/ApiValue.h"
#include "newapi/JsonWriter.h"

// json-parser's node; its header stays inside the library's sources.
struct _json_value;

// Deeper documents are refused like unparsable ones: converting, copying,
// writing and destroying values all recurse, and a server thread's stack is small.
constexpr int kMaxJsonDepth = 64;

// Null, empty, unparsable or too deeply nested text gives an empty Object.
ApiValue parseJsonText(const char* text);
ApiValue fromJsonValue(const _json_value* node);
// Rebuilds node by node, cutting texts and keys at their first NUL.
ApiValue cloneValue(const ApiValue& value);
// Whether any text or key holds a NUL, i.e. whether cloneValue would change it.
bool containsNul(const ApiValue& value);
JsonNodePtr toJsonValue(const ApiValue& value);
// A null node gives "".
std::string serializeJson(const JsonNode* node);

#pragma once
// A small JSON node tree and its single-line writer. Answers are built as a
// tree, measured, and written into a buffer in one fixed format:
//   { "a": 1, "b": [ 1, 2 ] }   {}   []
// Objects keep insertion order and never check for duplicate names.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiValue.h"

enum class JsonNodeType { Null, Boolean, Integer, String, Object, Array };

struct JsonNode;
using JsonNodePtr = std::unique_ptr<JsonNode>;

struct JsonNode {
    JsonNodeType type = JsonNodeType::Null;
    bool boolean = false;
    int64_t integer = 0;
    std::string text;
    std::vector<std::pair<std::string, JsonNodePtr>> members;
    std::vector<JsonNodePtr> elements;
};

JsonNodePtr newObjectNode();
JsonNodePtr newArrayNode();
// The text is copied up to its first NUL; a null pointer gives "".
JsonNodePtr newStringNode(const char* text);
JsonNodePtr newIntegerNode(int64_t value);
JsonNodePtr newBooleanNode(bool value);
JsonNodePtr newNullNode();

// Both take ownership of value and answer false (dropping it) when the
// target is of the wrong type or a pointer is null.
bool objectPush(JsonNode* object, const char* name, JsonNodePtr value);
bool arrayPush(JsonNode* array, JsonNodePtr value);

// Length of the written text plus 1 for the NUL; 0 for a null node.
std::size_t measureJson(const JsonNode* node);
// Writes the text and its NUL into buffer, which must hold measureJson bytes.
void writeJson(const JsonNode* node, char* buffer);

// The text toJsonValue would give for value, written without building the
// node tree: texts and keys are cut at their first NUL in the same way.
std::string writeValueText(const ApiValue& value);
// The same text written into buffer, cut to capacity - 1 bytes plus a NUL
// (nothing is written for a null buffer or a capacity of 0); answers the
// whole text's length.
std::size_t writeValueInto(const ApiValue& value, char* buffer, std::size_t capacity);

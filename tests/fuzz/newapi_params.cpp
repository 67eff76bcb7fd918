// Request parameter text in, single-line JSON out, and back again: the output
// must parse, and parse to the same value.

#include <json-parser/json.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "newapi/JsonBridge.h"

int fuzzNewApiParams(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ParamsStatus status = ParamsStatus::Ok;
    ApiValue value = parseJsonText(text.c_str(), &status);
    // The door answers the same without building the values, and a text it
    // takes holds no NUL.
    if (paramsTextStatus(text.c_str()) != status) std::abort();
    if (containsNul(value)) std::abort();
    // The parser must never ask for more than was counted off the text for
    // it. The count stops where the door refuses a text before any parsing,
    // so only the texts it lets through are held to it.
    const bool parsed = status != ParamsStatus::TooLong && status != ParamsStatus::TooDeep;
    if (parsed && parseTreeOverflow(text.c_str()) != 0) std::abort();
    JsonNodePtr tree = toJsonValue(value);
    std::string written = serializeJson(tree.get());
    // Answers are written straight from the value; that must give the same text.
    if (writeValueText(value) != written) std::abort();

    json_value* reparsed = json_parse(written.c_str(), written.size());
    if (!reparsed) std::abort();
    ApiValue again = fromJsonValue(reparsed);
    json_value_free(reparsed);
    // Output is canonical (sorted keys, fixed spacing), so equal values write equal texts.
    JsonNodePtr againTree = toJsonValue(again);
    if (serializeJson(againTree.get()) != written) std::abort();
    return 0;
}

#ifdef FUZZ_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzNewApiParams(data, size);
}
#endif

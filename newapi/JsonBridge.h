#pragma once
// Between ApiValue and JSON text: request parameters come in through
// json-parser, answers go out through the plug-in's own writer.

#include <cstddef>
#include <cstdint>
#include <string>

#include "newapi/ApiRecords.h"
#include "newapi/ApiValue.h"
#include "newapi/JsonWriter.h"

// json-parser's node; its header stays inside the library's sources.
struct _json_value;

// Deeper documents are refused like unparsable ones: converting, copying,
// writing and destroying values all recurse, and a server thread's stack is small.
constexpr int kMaxJsonDepth = 64;

// What json-parser may allocate for one text: 16 MiB on the board, where a
// batch add of 10,000 users takes about 10. Parser nodes are pointer-sized
// things, hence the scale. What a text needs is counted off it before it is
// parsed, and the parser gets all of it at once.
constexpr unsigned long kMaxParseMemory = 4UL * 1024 * 1024 * sizeof(void*);

// The heap a block of size bytes takes as the allocator hands it out: a
// size_t header, rounded up to the heap's alignment and its least chunk. A
// block whose chunk, header included, reaches the heap's threshold for
// mapping (128 KiB at first; it only rises) is mapped on its own and takes
// whole pages, its header twice.
constexpr uint64_t heapBlockBytes(uint64_t size) {
    constexpr uint64_t header = sizeof(std::size_t);
    constexpr uint64_t align = alignof(std::max_align_t) > 2 * header ? alignof(std::max_align_t) : 2 * header;
    constexpr uint64_t page = 4096;
    const uint64_t chunk = (size + header + align - 1) / align * align;
    if (chunk >= 128 * 1024) return (chunk + header + page - 1) / page * page;
    return chunk < 4 * header ? 4 * header : chunk;
}

// The heap a text of length bytes takes in a std::string: none while it fits
// the string itself.
constexpr uint64_t textHeapBytes(uint64_t length) {
    return length < 16 ? 0 : heapBlockBytes(length + 1);
}

// The heap one member of an Object takes: its map node, the tree's colour
// and three links before the key and value.
constexpr uint64_t kMemberNodeBytes = heapBlockBytes(sizeof(ApiValue::Members::value_type) + 4 * sizeof(void*));

// What one request holds beside its values and what its handler builds per
// item or member: the handler's own work (a few records, its answer, its log
// lines) and, on a process's first request, the table of documented actions
// the dispatcher builds then: about 10 KB together, on the board as on a
// 64-bit machine, kept with room to spare.
constexpr uint64_t kRequestReserve = 4096 * sizeof(void*);

// What a handler builds from its parameters beyond their values, in bytes:
// for each element of a list that is a member of the root object (the items
// handlers walk), and for each member of the root object; what the request
// holds whatever its parameters, set aside from the start, as the heap's
// own slack is there while the text is parsed; and the request's own texts
// (target, action, session and the like), held as long as its values.
struct ParamShares {
    uint64_t perItem = 16 * sizeof(ApiValue);
    uint64_t perRootMember = 0;
    uint64_t fixed = kRequestReserve;
    uint64_t texts = 0;
};

enum class ParamsStatus {
    Ok,          // parsed, or null or empty text (an empty Object)
    TooLong,     // over kMaxParamsJsonSize
    TooDeep,     // nested past kMaxJsonDepth
    OverMemory,  // past kMaxParseMemory or, with its shares, kMaxRequestMemory
    Unparsable,
    NotObject,        // parsed, to anything but an Object: no request's parameters
    HoldsNul,         // a text or key holds an escaped NUL, where the device's texts end
    HostTextTooLong,  // a host text beside the parameters is past kMaxHostTextLength
};

// Null or empty text gives an empty Object. Text that is refused (any status
// but Ok) gives an empty Object too; status tells why.
ApiValue parseJsonText(const char* text, ParamsStatus* status = nullptr, const ParamShares& shares = ParamShares());
// What parseJsonText answers for text, without building its values; and,
// for text it takes, the bytes of kMaxRequestMemory it charged.
ParamsStatus paramsTextStatus(const char* text, const ParamShares& shares = ParamShares(),
                              uint64_t* charged = nullptr);
ApiValue fromJsonValue(const _json_value* node);

// Where the parser's memory comes from, for tests that make it fail; null
// restores operator new. What a source hands out goes back through operator
// delete.
using ParseBlockSource = void* (*)(std::size_t size);
void setParseBlockSource(ParseBlockSource source);
// Parses text as parseJsonText would, bounds aside, and tells how much the
// parser asked for beyond what was counted off the text for it.
uint64_t parseTreeOverflow(const char* text);
// Rebuilds node by node, cutting texts and keys at their first NUL.
ApiValue cloneValue(const ApiValue& value);
// Whether any text or key holds a NUL, i.e. whether cloneValue would change it.
bool containsNul(const ApiValue& value);
JsonNodePtr toJsonValue(const ApiValue& value);
// A null node gives "".
std::string serializeJson(const JsonNode* node);

/*
 * Turns JSON node trees and API values into single-line JSON text. One templated walk does the
 * formatting and hands each piece to a sink, which counts it, appends it to a string, or copies it
 * into a raw or bounded buffer. putNode walks trees built with the new...Node and push functions,
 * while putValue walks an ApiValue directly; both share the string and integer writers. For a
 * tree, measureJson comes first, the caller allocates that many bytes, and writeJson fills them,
 * so the tree must not change in between.
 */
#include "newapi/JsonWriter.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The same walk serves measuring and writing, so the two never disagree.
struct CountSink {
    std::size_t count = 0;
    void put(char) { ++count; }
    void put(const char*, std::size_t n) { count += n; }
};

// Holds a reference, so the string must outlive the sink.
struct StringSink {
    std::string& out;
    void put(char c) { out.push_back(c); }
    void put(const char* s, std::size_t n) { out.append(s, n); }
};

// Makes no bounds check: the buffer must already have the size measureJson gave. Each put moves
// out forward, so after the walk it points just past the last byte, where writeJson places the
// NUL.
struct BufferSink {
    char* out;
    void put(char c) { *out++ = c; }
    void put(const char* s, std::size_t n) {
        std::memcpy(out, s, n);
        out += n;
    }
};

// Writes what fits, keeping room for the NUL, and counts the whole text.
struct BoundedSink {
    char* out;
    // Bytes usable for text, with the NUL's byte already taken off by writeValueInto.
    std::size_t room;
    // Counts bytes offered rather than bytes stored, so it may grow past room.
    std::size_t count = 0;
    void put(char c) {
        if (count < room) out[count] = c;
        ++count;
    }
    void put(const char* s, std::size_t n) {
        // With room 9, count 7 and n 5, two bytes are copied and count becomes 12. From then on
        // count is not below room, so later pieces are only counted and nothing lands after the
        // cut.
        if (count < room) std::memcpy(out + count, s, n < room - count ? n : room - count);
        count += n;
    }
};

template <typename Sink>
void putText(Sink& sink, const char* s) {
    sink.put(s, std::strlen(s));
}

// The parameter is unsigned because bytes from 0x80 up would be negative in a signed char and fail
// the 0x20 test. Such bytes count as plain, so UTF-8 text passes through unchanged and unchecked.
inline bool isPlain(unsigned char c) {
    return c >= 0x20 && c != '"' && c != '\\';
}

template <typename Sink>
void putString(Sink& sink, const char* text, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    sink.put('"');
    for (std::size_t i = 0; i < length; ++i) {
        // Runs that need no escaping go out in one piece.
        std::size_t run = i;
        while (run < length && isPlain(static_cast<unsigned char>(text[run]))) ++run;
        if (run > i) {
            sink.put(text + i, run - i);
            // Now i stands on the byte that ended the run. It is escaped below, and the loop's own
            // ++i then steps past it.
            i = run;
            if (i == length) break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                putText(sink, "\\\"");
                break;
            case '\\':
                putText(sink, "\\\\");
                break;
            case '\b':
                putText(sink, "\\b");
                break;
            case '\f':
                putText(sink, "\\f");
                break;
            case '\n':
                putText(sink, "\\n");
                break;
            case '\r':
                putText(sink, "\\r");
                break;
            case '\t':
                putText(sink, "\\t");
                break;
            default:
                if (c < 0x20) {
                    // Raw control bytes would make the text invalid JSON.
                    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    // esc has no terminating NUL, so its size is passed instead of going through
                    // putText.
                    sink.put(esc, sizeof esc);
                } else {
                    sink.put(static_cast<char>(c));
                }
        }
    }
    sink.put('"');
}

template <typename Sink>
void putString(Sink& sink, const std::string& text) {
    putString(sink, text.data(), text.size());
}

template <typename Sink>
void putInteger(Sink& sink, int64_t value) {
    // The longest int64_t, -9223372036854775808, takes 20 characters plus a NUL, so 24 bytes
    // cannot be cut short and n is the full length.
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%" PRId64, value);
    sink.put(digits, static_cast<std::size_t>(n));
}

// Recurses once per nesting level, so stack use grows with the depth of the tree. Child pointers
// are followed without a test, which relies on objectPush and arrayPush having refused null
// children.
template <typename Sink>
void putNode(Sink& sink, const JsonNode& node) {
    switch (node.type) {
        case JsonNodeType::Null:
            putText(sink, "null");
            break;
        case JsonNodeType::Boolean:
            putText(sink, node.boolean ? "true" : "false");
            break;
        case JsonNodeType::Integer:
            putInteger(sink, node.integer);
            break;
        case JsonNodeType::String:
            putString(sink, node.text);
            break;
        case JsonNodeType::Object:
            if (node.members.empty()) {
                putText(sink, "{}");
                break;
            }
            putText(sink, "{ ");
            for (std::size_t i = 0; i < node.members.size(); ++i) {
                if (i) putText(sink, ", ");
                putString(sink, node.members[i].first);
                putText(sink, ": ");
                putNode(sink, *node.members[i].second);
            }
            putText(sink, " }");
            break;
        case JsonNodeType::Array:
            if (node.elements.empty()) {
                putText(sink, "[]");
                break;
            }
            putText(sink, "[ ");
            for (std::size_t i = 0; i < node.elements.size(); ++i) {
                if (i) putText(sink, ", ");
                putNode(sink, *node.elements[i]);
            }
            putText(sink, " ]");
            break;
    }
}

// Like a String node, which holds the text up to its first NUL.
template <typename Sink>
void putCutString(Sink& sink, const std::string& text) {
    // strlen ends at the first NUL: a five-byte text of ab, NUL, cd is written as "ab", 4 bytes
    // with its quotes.
    putString(sink, text.c_str(), std::strlen(text.c_str()));
}

// The same format as putNode for the tree toJsonValue would build.
template <typename Sink>
void putValue(Sink& sink, const ApiValue& value) {
    switch (value.kind()) {
        case ApiValueKind::Bool:
            putText(sink, value.asBool() ? "true" : "false");
            break;
        case ApiValueKind::Int:
            putInteger(sink, value.asInt());
            break;
        case ApiValueKind::String:
            putCutString(sink, value.asString());
            break;
        case ApiValueKind::Object: {
            if (value.members().empty()) {
                putText(sink, "{}");
                break;
            }
            putText(sink, "{ ");
            bool first = true;
            for (const auto& member : value.members()) {
                if (!first) putText(sink, ", ");
                first = false;
                putCutString(sink, member.first);
                putText(sink, ": ");
                putValue(sink, member.second);
            }
            putText(sink, " }");
            break;
        }
        case ApiValueKind::Array: {
            if (value.elements().empty()) {
                putText(sink, "[]");
                break;
            }
            putText(sink, "[ ");
            bool first = true;
            for (const auto& element : value.elements()) {
                if (!first) putText(sink, ", ");
                first = false;
                putValue(sink, element);
            }
            putText(sink, " ]");
            break;
        }
        // A kind with no case above still writes a token, so the text around it stays well-formed
        // JSON.
        default:
            putText(sink, "null");
    }
}

// Sets only the type; the other fields keep their defaults, and putNode reads just the field that
// belongs to the type.
JsonNodePtr newNode(JsonNodeType type) {
    JsonNodePtr node(new JsonNode);
    node->type = type;
    return node;
}

}  // namespace

JsonNodePtr newObjectNode() {
    return newNode(JsonNodeType::Object);
}
JsonNodePtr newArrayNode() {
    return newNode(JsonNodeType::Array);
}

JsonNodePtr newStringNode(const char* text) {
    JsonNodePtr node = newNode(JsonNodeType::String);
    // A null pointer must be replaced first, as assigning one to a std::string is undefined.
    node->text = text ? text : "";
    return node;
}

JsonNodePtr newIntegerNode(int64_t value) {
    JsonNodePtr node = newNode(JsonNodeType::Integer);
    node->integer = value;
    return node;
}

JsonNodePtr newBooleanNode(bool value) {
    JsonNodePtr node = newNode(JsonNodeType::Boolean);
    node->boolean = value;
    return node;
}

JsonNodePtr newNullNode() {
    return newNode(JsonNodeType::Null);
}

// value is held by value, so on a false return the node and its whole subtree are freed here and
// the caller must not use them again. A null name is stored as an empty key.
bool objectPush(JsonNode* object, const char* name, JsonNodePtr value) {
    if (!object || object->type != JsonNodeType::Object || !value) return false;
    object->members.emplace_back(name ? name : "", std::move(value));
    return true;
}

bool arrayPush(JsonNode* array, JsonNodePtr value) {
    if (!array || array->type != JsonNodeType::Array || !value) return false;
    array->elements.push_back(std::move(value));
    return true;
}

// For { "a": 1 } the walk counts 10 bytes and the answer is 11.
std::size_t measureJson(const JsonNode* node) {
    if (!node) return 0;
    CountSink sink;
    putNode(sink, *node);
    return sink.count + 1;
}

void writeJson(const JsonNode* node, char* buffer) {
    if (!node || !buffer) return;
    BufferSink sink{buffer};
    putNode(sink, *node);
    *sink.out = '\0';
}

std::string writeValueText(const ApiValue& value) {
    std::string text;
    // Most answers fit; this spares the first few regrowths.
    text.reserve(256);
    // The sink appends straight into text, so nothing has to be copied out after the walk.
    StringSink sink{text};
    putValue(sink, value);
    return text;
}

// A ten-byte text with capacity 8 stores 7 bytes and a NUL and answers 10, so an answer of
// capacity or more means the text was cut. The cut falls at a byte position, possibly inside a
// token or a multi-byte character. Calling with a null buffer gives the length first; allocate one
// byte more than that.
std::size_t writeValueInto(const ApiValue& value, char* buffer, std::size_t capacity) {
    if (!buffer || capacity == 0) {
        CountSink sink;
        putValue(sink, value);
        return sink.count;
    }
    BoundedSink sink{buffer, capacity - 1};
    putValue(sink, value);
    // The index is the smaller of count and room, so the NUL follows the text directly when it
    // fits and otherwise takes the last byte of the buffer.
    buffer[sink.count < sink.room ? sink.count : sink.room] = '\0';
    return sink.count;
}

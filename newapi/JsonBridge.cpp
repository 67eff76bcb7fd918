#include "newapi/JsonBridge.h"

#include <json-parser/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Counts nesting on the raw text so that a hostile document is turned away
// before anything walks it. Brackets inside strings do not count.
bool nestsDeeperThan(const char* text, int limit) {
    int depth = 0;
    bool inString = false;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (inString) {
            if (c == '\\') {
                if (!*++p) break;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > limit) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

// The parser's tree lives only while it is turned into values, so small
// documents take their nodes from a block on the stack; what does not fit
// comes from the heap as usual.
struct ParseArena {
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    alignas(kAlign) char block[2048];
    std::size_t used = 0;

    bool owns(const void* p) const {
        const char* c = static_cast<const char*>(p);
        return c >= block && c < block + sizeof block;
    }
};

void* arenaAlloc(std::size_t size, int zero, void* user) {
    ParseArena* arena = static_cast<ParseArena*>(user);
    const std::size_t room = sizeof arena->block - arena->used;
    if (size <= room) {
        void* p = arena->block + arena->used;
        const std::size_t step = (size + ParseArena::kAlign - 1) & ~(ParseArena::kAlign - 1);
        arena->used += step < room ? step : room;
        if (zero) std::memset(p, 0, size);
        return p;
    }
    // From operator new, like the values built from it: whatever watches or
    // replaces the program's allocator sees the parser's share too.
    void* p = ::operator new(size, std::nothrow);
    if (p && zero) std::memset(p, 0, size);
    return p;
}

void arenaFree(void* p, void* user) {
    if (!static_cast<ParseArena*>(user)->owns(p)) ::operator delete(p);
}

// Converts node and hands each child, once converted, to done, so a caller
// can give back the parser's memory while the values grow.
template <typename Done>
ApiValue convertNode(const json_value* node, Done& done) {
    if (!node) return ApiValue();
    switch (node->type) {
        case json_object: {
            ApiValue object = ApiValue::makeObject();
            for (unsigned int i = 0; i < node->u.object.length; ++i) {
                const json_object_entry& entry = node->u.object.values[i];
                object.set(entry.name ? entry.name : "", convertNode(entry.value, done));
                done(entry.value);
            }
            return object;
        }
        case json_array: {
            ApiValue array = ApiValue::makeArray();
            for (unsigned int i = 0; i < node->u.array.length; ++i) {
                array.append(convertNode(node->u.array.values[i], done));
                done(node->u.array.values[i]);
            }
            return array;
        }
        case json_integer:
            // A number beyond both 32-bit readings is no value, like a
            // fraction: cut to its low bits, 4294967299 would read as 3.
            if (node->u.integer < INT32_MIN || node->u.integer > static_cast<json_int_t>(UINT32_MAX))
                return ApiValue();
            return ApiValue(static_cast<int32_t>(static_cast<uint32_t>(node->u.integer)));
        case json_string:
            return ApiValue(node->u.string.ptr ? node->u.string.ptr : "");
        case json_boolean:
            return ApiValue(node->u.boolean != 0);
        default:
            return ApiValue();
    }
}

}  // namespace

ApiValue parseJsonText(const char* text) {
    if (!text || !*text) return ApiValue::makeObject();
    const std::size_t length = strnlen(text, static_cast<std::size_t>(kMaxParamsJsonSize) + 1);
    if (length > static_cast<std::size_t>(kMaxParamsJsonSize) || nestsDeeperThan(text, kMaxJsonDepth))
        return ApiValue::makeObject();
    ParseArena arena;
    json_settings settings{};
    settings.max_memory = kMaxParseMemory;
    settings.mem_alloc = arenaAlloc;
    settings.mem_free = arenaFree;
    settings.user_data = &arena;
    json_value* root = json_parse_ex(&settings, text, length, nullptr);
    if (!root) return ApiValue::makeObject();
    // Each subtree goes back as soon as it is converted: freeing a node cuts
    // it from its parent, and a container emptied of its children frees only
    // its own list and itself. The two trees are never whole at once.
    auto release = [&settings](const json_value* node) {
        json_value* owned = const_cast<json_value*>(node);
        if (owned->type == json_object) owned->u.object.length = 0;
        if (owned->type == json_array) owned->u.array.length = 0;
        json_value_free_ex(&settings, owned);
    };
    ApiValue value = convertNode(root, release);
    release(root);
    return value;
}

ApiValue fromJsonValue(const _json_value* node) {
    auto keep = [](const json_value*) {};
    return convertNode(node, keep);
}

ApiValue cloneValue(const ApiValue& value) {
    switch (value.kind()) {
        case ApiValueKind::Bool:
            return ApiValue(value.asBool());
        case ApiValueKind::Int:
            return ApiValue(value.asInt());
        case ApiValueKind::String:
            return ApiValue(value.asString().c_str());
        case ApiValueKind::Object: {
            ApiValue object = ApiValue::makeObject();
            for (const auto& member : value.members())
                object.set(member.first.c_str(), cloneValue(member.second));
            return object;
        }
        case ApiValueKind::Array: {
            ApiValue array = ApiValue::makeArray();
            for (const auto& element : value.elements()) array.append(cloneValue(element));
            return array;
        }
        default:
            return ApiValue();
    }
}

bool containsNul(const ApiValue& value) {
    switch (value.kind()) {
        case ApiValueKind::String:
            return value.asString().find('\0') != std::string::npos;
        case ApiValueKind::Object:
            for (const auto& member : value.members())
                if (member.first.find('\0') != std::string::npos || containsNul(member.second)) return true;
            return false;
        case ApiValueKind::Array:
            for (const auto& element : value.elements())
                if (containsNul(element)) return true;
            return false;
        default:
            return false;
    }
}

JsonNodePtr toJsonValue(const ApiValue& value) {
    switch (value.kind()) {
        case ApiValueKind::Bool:
            return newBooleanNode(value.asBool());
        case ApiValueKind::Int:
            return newIntegerNode(value.asInt());
        case ApiValueKind::String:
            return newStringNode(value.asString().c_str());
        case ApiValueKind::Object: {
            JsonNodePtr object = newObjectNode();
            for (const auto& member : value.members())
                objectPush(object.get(), member.first.c_str(), toJsonValue(member.second));
            return object;
        }
        case ApiValueKind::Array: {
            JsonNodePtr array = newArrayNode();
            for (const auto& element : value.elements()) arrayPush(array.get(), toJsonValue(element));
            return array;
        }
        default:
            return newNullNode();
    }
}

std::string serializeJson(const JsonNode* node) {
    if (!node) return std::string();
    std::size_t measure = measureJson(node);
    if (measure == 0) return std::string();
    // Written in place: the writer escapes every control byte, so the text
    // holds no NUL before its end.
    std::string text(measure - 1, '\0');
    writeJson(node, &text[0]);
    return text;
}

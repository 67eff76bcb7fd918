#include "newapi/JsonBridge.h"

#include <json-parser/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// What a look at the raw text tells before anything is built from it.
// Brackets and commas inside strings do not count.
struct TextScan {
    bool tooDeep = false;
    std::size_t commas = 0;      // each adds a value to a list or object
    std::size_t itemCommas = 0;  // those between the items of a list in the root object
};

TextScan scanText(const char* text) {
    TextScan scan;
    char open[kMaxJsonDepth + 1] = {};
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
            if (++depth > kMaxJsonDepth) {
                scan.tooDeep = true;
                return scan;
            }
            if (depth > 0) open[depth] = c;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',') {
            ++scan.commas;
            if (depth == 2 && open[1] == '{' && open[2] == '[') ++scan.itemCommas;
        }
    }
    return scan;
}

// What the heap adds to every block it hands out: its header and rounding.
constexpr std::size_t kBlockOverhead = 2 * sizeof(void*);

// The heap a text of length bytes takes in a std::string: none while it fits
// the string itself.
std::size_t textCost(std::size_t length) {
    return length < 16 ? 0 : length + 1 + kBlockOverhead;
}

// Estimates of what values cost while they are built. A value's text is
// charged twice, as an answer or a record may copy it; what a handler builds
// from items and root members comes from the request's ParamShares.
constexpr std::size_t kElementCost = sizeof(ApiValue);
constexpr std::size_t kMemberCost = sizeof(ApiValue::Members::value_type) + 4 * sizeof(void*) + kBlockOverhead;

// One request's share of memory, kMaxRequestMemory: while values are built
// the parser's tree is still held, and once they are built the handler adds
// its items' share; whichever is larger comes on top of the values.
// Counted in 64 bits: a text's worth of items would wrap 32.
struct ValueBudget {
    uint64_t limit;
    uint64_t parser = 0;
    uint64_t values = 0;
    uint64_t items = 0;
    bool over = false;

    bool charge(uint64_t valueBytes, uint64_t itemBytes) {
        values += valueBytes;
        items += itemBytes;
        over = over || values + (parser > items ? parser : items) > limit;
        return !over;
    }
};

// The parser's tree lives only while it is turned into values, so small
// documents take their nodes from a block on the stack; what does not fit
// comes from the heap as usual.
struct ParseArena {
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    alignas(kAlign) char block[2048];
    std::size_t used = 0;
    std::size_t heap = 0;  // what came from the heap, freed or not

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
    if (p) arena->heap += size + kBlockOverhead;
    return p;
}

void arenaFree(void* p, void* user) {
    if (!static_cast<ParseArena*>(user)->owns(p)) ::operator delete(p);
}

// Gives the parser's nodes back as they are converted: freeing a node cuts
// it from its parent, and a container emptied of its children frees only its
// own list and itself, so the two trees are never whole at once. A subtree
// left unconverted goes whole.
struct ReleaseNodes {
    json_settings* settings;
    void done(const json_value* node) const {
        json_value* owned = const_cast<json_value*>(node);
        if (owned->type == json_object) owned->u.object.length = 0;
        if (owned->type == json_array) owned->u.array.length = 0;
        json_value_free_ex(settings, owned);
    }
    void drop(const json_value* node) const { json_value_free_ex(settings, const_cast<json_value*>(node)); }
};

struct KeepNodes {
    void done(const json_value*) const {}
    void drop(const json_value*) const {}
};

// Converts node, charging budget before anything is built, and hands each
// child to nodes once converted. Once the budget is over, nothing more is
// converted and what is left of the parser's tree is dropped. level is 0 for
// the root: the elements of a list at level 1 are the items handlers walk.
template <typename Nodes>
ApiValue convertNode(const json_value* node, int level, const Nodes& nodes, ValueBudget& budget,
                     const ParamShares& shares) {
    if (!node) return ApiValue();
    switch (node->type) {
        case json_object: {
            ApiValue object = ApiValue::makeObject();
            const unsigned int length = node->u.object.length;
            unsigned int next = 0;  // the first child not yet handed to nodes
            while (next < length) {
                const json_object_entry& entry = node->u.object.values[next];
                if (!budget.charge(kMemberCost + textCost(entry.name_length), level == 0 ? shares.perRootMember : 0))
                    break;
                ++next;
                object.set(entry.name ? entry.name : "", convertNode(entry.value, level + 1, nodes, budget, shares));
                nodes.done(entry.value);
                if (budget.over) break;
            }
            while (next < length) nodes.drop(node->u.object.values[next++].value);
            return object;
        }
        case json_array: {
            ApiValue array = ApiValue::makeArray();
            const unsigned int length = node->u.array.length;
            unsigned int next = 0;
            const uint64_t count = length;
            if (budget.charge(count * kElementCost, level == 1 ? count * shares.perItem : 0)) {
                array.reserve(length);
                while (next < length) {
                    const json_value* child = node->u.array.values[next++];
                    array.append(convertNode(child, level + 1, nodes, budget, shares));
                    nodes.done(child);
                    if (budget.over) break;
                }
            }
            while (next < length) nodes.drop(node->u.array.values[next++]);
            return array;
        }
        case json_integer:
            // A number beyond both 32-bit readings is no value, like a
            // fraction: cut to its low bits, 4294967299 would read as 3.
            if (node->u.integer < INT32_MIN || node->u.integer > static_cast<json_int_t>(UINT32_MAX))
                return ApiValue();
            return ApiValue(static_cast<int32_t>(static_cast<uint32_t>(node->u.integer)));
        case json_string:
            if (!budget.charge(2 * textCost(node->u.string.length), 0)) return ApiValue();
            return ApiValue(node->u.string.ptr ? node->u.string.ptr : "");
        case json_boolean:
            return ApiValue(node->u.boolean != 0);
        default:
            return ApiValue();
    }
}

}  // namespace

ApiValue parseJsonText(const char* text, ParamsStatus* status, const ParamShares& shares) {
    ParamsStatus ignored;
    ParamsStatus& outcome = status ? *status : ignored;
    outcome = ParamsStatus::Ok;
    if (!text || !*text) return ApiValue::makeObject();
    const std::size_t length = strnlen(text, static_cast<std::size_t>(kMaxParamsJsonSize) + 1);
    if (length > static_cast<std::size_t>(kMaxParamsJsonSize)) {
        outcome = ParamsStatus::TooLong;
        return ApiValue::makeObject();
    }
    const TextScan scan = scanText(text);
    if (scan.tooDeep) {
        outcome = ParamsStatus::TooDeep;
        return ApiValue::makeObject();
    }
    // Values packed tight are turned away before the parser builds a tree
    // for them: each comma costs at least an element, each one between
    // items an item's share too.
    ValueBudget least{kMaxRequestMemory};
    if (!least.charge(uint64_t{scan.commas} * kElementCost, uint64_t{scan.itemCommas} * shares.perItem)) {
        outcome = ParamsStatus::OverMemory;
        return ApiValue::makeObject();
    }
    ParseArena arena;
    json_settings settings{};
    settings.max_memory = kMaxParseMemory;
    settings.mem_alloc = arenaAlloc;
    settings.mem_free = arenaFree;
    settings.user_data = &arena;
    char error[json_error_max] = "";
    json_value* root = json_parse_ex(&settings, text, length, error);
    if (!root) {
        // json-parser names the failure of an allocation, refused at its bound.
        outcome = std::strstr(error, "Memory") ? ParamsStatus::OverMemory : ParamsStatus::Unparsable;
        return ApiValue::makeObject();
    }
    ValueBudget budget{kMaxRequestMemory};
    budget.parser = arena.heap;
    const ReleaseNodes release{&settings};
    ApiValue value = convertNode(root, 0, release, budget, shares);
    release.done(root);
    if (!budget.over) return value;
    outcome = ParamsStatus::OverMemory;
    return ApiValue::makeObject();
}

ApiValue fromJsonValue(const _json_value* node) {
    ValueBudget unbounded{UINT64_MAX};
    return convertNode(node, 0, KeepNodes(), unbounded, ParamShares());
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

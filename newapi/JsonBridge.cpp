#include "newapi/JsonBridge.h"

#include <json-parser/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// What json-parser will allocate for a text and how many values it holds,
// read off the raw text before anything is built. Brackets, commas and
// colons inside strings do not count. For a text json-parser takes the
// counts are exact, except that escapes only shrink a string; for a text it
// refuses they are at least what it gets to before it stops.
struct TextScan {
    bool tooDeep = false;
    uint64_t values = 0;       // a parser node each
    uint64_t elements = 0;     // values directly in a list: a slot each
    uint64_t members = 0;      // keys: an entry each in their object's block
    uint64_t nameBytes = 0;    // keys' bytes and a NUL each, in the same block
    uint64_t stringBytes = 0;  // texts' bytes and a NUL each
    uint64_t blocks = 0;       // lists, objects and texts: a block each in the second pass
    uint64_t items = 0;        // elements of a list in the root: what handlers walk
    uint64_t rootMembers = 0;
};

bool isBareWordByte(char c) {
    return c != '"' && c != '{' && c != '}' && c != '[' && c != ']' && c != ',' && c != ':' && c != ' ' &&
           c != '\t' && c != '\r' && c != '\n';
}

TextScan scanText(const char* text, std::size_t length) {
    TextScan scan;
    char open[kMaxJsonDepth + 1] = {};  // '{' or '[' of the container at each depth
    int depth = 0;
    bool key = false;  // the next string is an object's key
    auto value = [&] {
        ++scan.values;
        if (depth > 0 && open[depth] == '[') {
            ++scan.elements;
            if (depth == 2) ++scan.items;
        }
    };
    const char* p = text;
    const char* const end = text + length;
    while (p < end) {
        const char c = *p++;
        switch (c) {
            case '"': {
                const char* const start = p;
                while (p < end && *p != '"') p += (*p == '\\' && p + 1 < end) ? 2 : 1;
                const uint64_t bytes = static_cast<uint64_t>(p - start) + 1;
                if (p < end) ++p;
                if (key) {
                    ++scan.members;
                    scan.nameBytes += bytes;
                    if (depth == 1) ++scan.rootMembers;
                    key = false;
                } else {
                    value();
                    scan.stringBytes += bytes;
                    ++scan.blocks;
                }
                break;
            }
            case '{':
            case '[':
                value();
                ++scan.blocks;
                if (++depth > kMaxJsonDepth) {
                    scan.tooDeep = true;
                    return scan;
                }
                open[depth] = c;
                key = c == '{';
                break;
            case '}':
            case ']':
                if (depth > 0) --depth;
                key = false;
                break;
            case ',':
                key = depth > 0 && open[depth] == '{';
                break;
            case ':':
            case ' ':
            case '\t':
            case '\r':
            case '\n':
                key = key && c != ':';
                break;
            default:
                // A number or a word is one value however long it is.
                value();
                while (p < end && isBareWordByte(*p)) ++p;
                key = false;
                break;
        }
    }
    return scan;
}

// json-parser asks for its nodes in a first pass, zeroed and all of one size,
// then for the lists, objects and texts in a second, where no block needs
// more than a pointer's alignment.
constexpr uint64_t kBlockAlign = alignof(json_object_entry);

uint64_t parserBytes(const TextScan& scan) {
    return scan.values * sizeof(json_value) + scan.elements * sizeof(json_value*) +
           scan.members * sizeof(json_object_entry) + scan.nameBytes + scan.stringBytes +
           scan.blocks * (kBlockAlign - 1);
}

// What values cost while they are built. A list's elements are one block, a
// member its map node. A value's text is charged twice, as an answer or a
// record may copy it, and so is a key, as it is built once to be looked up
// while its value is converted; what a handler builds from items and root
// members comes from the request's ParamShares.
constexpr uint64_t kElementCost = sizeof(ApiValue);
constexpr uint64_t kMemberCost = kMemberNodeBytes;

uint64_t elementsCost(uint64_t count) {
    return count ? heapBlockBytes(count * kElementCost) : 0;
}

// One request's share of memory, kMaxRequestMemory: while values are built
// the parser's tree is still held, and once they are built the handler adds
// its items' share; whichever is larger comes on top of the values, the
// request's own texts and what it holds whatever the items. Counted in 64
// bits: a text's worth of items would wrap 32.
struct ValueBudget {
    uint64_t limit;
    uint64_t parser = 0;
    uint64_t values = 0;
    uint64_t items = 0;
    bool over = false;

    ValueBudget(uint64_t limit, uint64_t parserBytes, const ParamShares& shares)
        : limit(limit), parser(parserBytes), values(shares.texts + shares.fixed) {}

    bool charge(uint64_t valueBytes, uint64_t itemBytes) {
        values += valueBytes;
        items += itemBytes;
        over = over || values + (parser > items ? parser : items) > limit;
        return !over;
    }
};

ParseBlockSource blockSource = nullptr;

void* takeBlock(std::size_t size) {
    return blockSource ? blockSource(size) : ::operator new(size, std::nothrow);
}

// json-parser cannot survive an allocation that fails in its second pass (it
// frees a list it never had), so it is given all it will ask for before it
// starts: a small text's tree from the stack, a larger one from one block
// counted off the text. Nothing goes back until the whole tree does.
class ParseArena {
public:
    ParseArena() = default;
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;
    ~ParseArena() {
        if (block_ != local_) ::operator delete(block_);
        while (overflow_) {
            Overflow* next = overflow_->next;
            ::operator delete(overflow_);
            overflow_ = next;
        }
    }

    bool reserve(uint64_t bytes) {
        if (bytes <= sizeof local_) return true;
        void* block = takeBlock(static_cast<std::size_t>(bytes));
        if (!block) return false;
        block_ = static_cast<char*>(block);
        size_ = static_cast<std::size_t>(bytes);
        return true;
    }
    // The heap a tree of bytes is given.
    static uint64_t heldFor(uint64_t bytes) { return bytes <= sizeof local_ ? 0 : heapBlockBytes(bytes); }
    // The heap held for the tree.
    uint64_t held() const { return (block_ == local_ ? 0 : heapBlockBytes(size_)) + overflowBytes_; }
    uint64_t overflowBytes() const { return overflowBytes_; }

    void* take(std::size_t size, bool zero) {
        const std::size_t align = zero ? alignof(json_value) : kBlockAlign;
        const std::size_t offset = (used_ + align - 1) & ~(align - 1);
        void* p = nullptr;
        if (offset <= size_ && size <= size_ - offset) {
            p = block_ + offset;
            used_ = offset + size;
        } else {
            p = takeOverflow(size);
            if (!p) return nullptr;
        }
        if (zero) std::memset(p, 0, size);
        return p;
    }

private:
    // Past the count, which a text json-parser takes never reaches: the heap
    // rather than a failure.
    struct alignas(std::max_align_t) Overflow {
        Overflow* next;
    };
    void* takeOverflow(std::size_t size) {
        if (size > SIZE_MAX - sizeof(Overflow)) return nullptr;
        Overflow* piece = static_cast<Overflow*>(takeBlock(sizeof(Overflow) + size));
        if (!piece) return nullptr;
        piece->next = overflow_;
        overflow_ = piece;
        overflowBytes_ += heapBlockBytes(sizeof(Overflow) + size);
        return piece + 1;
    }

    alignas(std::max_align_t) char local_[2048];
    char* block_ = local_;
    std::size_t size_ = sizeof local_;
    std::size_t used_ = 0;
    Overflow* overflow_ = nullptr;
    uint64_t overflowBytes_ = 0;
};

void* arenaAlloc(std::size_t size, int zero, void* user) {
    return static_cast<ParseArena*>(user)->take(size, zero != 0);
}

void arenaFree(void*, void*) {}

// json-parser on the arena alone: the count the arena was given is its bound.
const json_value* parseOnArena(ParseArena& arena, const char* text, std::size_t length, char* error) {
    json_settings settings{};
    settings.mem_alloc = arenaAlloc;
    settings.mem_free = arenaFree;
    settings.user_data = &arena;
    return json_parse_ex(&settings, text, length, error);
}

bool holdsNul(const char* text, std::size_t length) {
    return text && std::memchr(text, '\0', length) != nullptr;
}

// Charges budget with what node's values cost once built and what the
// handler builds on them, and finds a text or key that holds a NUL (an
// escape in the text): every store and service would read it only up to
// there, and "\u0000Face" would mean "" to a clear. Stops at the first
// refusal. level is 0 for the root: the elements of a list at level 1 are
// the items handlers walk.
ParamsStatus admitNode(const json_value* node, int level, ValueBudget& budget, const ParamShares& shares) {
    if (!node) return ParamsStatus::Ok;
    switch (node->type) {
        case json_object:
            for (const json_object_entry& entry : node->u.object) {
                if (holdsNul(entry.name, entry.name_length)) return ParamsStatus::HoldsNul;
                if (!budget.charge(kMemberCost + 2 * textHeapBytes(entry.name_length),
                                   level == 0 ? shares.perRootMember : 0))
                    return ParamsStatus::OverMemory;
                const ParamsStatus status = admitNode(entry.value, level + 1, budget, shares);
                if (status != ParamsStatus::Ok) return status;
            }
            return ParamsStatus::Ok;
        case json_array: {
            const uint64_t count = node->u.array.length;
            if (!budget.charge(elementsCost(count), level == 1 ? count * shares.perItem : 0))
                return ParamsStatus::OverMemory;
            for (const json_value* child : node->u.array) {
                const ParamsStatus status = admitNode(child, level + 1, budget, shares);
                if (status != ParamsStatus::Ok) return status;
            }
            return ParamsStatus::Ok;
        }
        case json_string:
            if (holdsNul(node->u.string.ptr, node->u.string.length)) return ParamsStatus::HoldsNul;
            return budget.charge(2 * textHeapBytes(node->u.string.length), 0) ? ParamsStatus::Ok
                                                                              : ParamsStatus::OverMemory;
        default:
            return ParamsStatus::Ok;
    }
}

ApiValue convertNode(const json_value* node) {
    if (!node) return ApiValue();
    switch (node->type) {
        case json_object: {
            ApiValue object = ApiValue::makeObject();
            // Whole, NULs and all: the door refuses them, nothing here cuts.
            for (const json_object_entry& entry : node->u.object)
                object.set(entry.name ? std::string(entry.name, entry.name_length) : std::string(),
                           convertNode(entry.value));
            return object;
        }
        case json_array: {
            ApiValue array = ApiValue::makeArray();
            array.reserve(node->u.array.length);
            for (const json_value* child : node->u.array) array.append(convertNode(child));
            return array;
        }
        case json_integer:
            // A number beyond both 32-bit readings is no value, like a
            // fraction: cut to its low bits, 4294967299 would read as 3.
            if (node->u.integer < INT32_MIN || node->u.integer > static_cast<json_int_t>(UINT32_MAX))
                return ApiValue();
            return ApiValue(static_cast<int32_t>(static_cast<uint32_t>(node->u.integer)));
        case json_string:
            return ApiValue(node->u.string.ptr ? std::string(node->u.string.ptr, node->u.string.length)
                                               : std::string());
        case json_boolean:
            return ApiValue(node->u.boolean != 0);
        default:
            return ApiValue();
    }
}

// The door of a text: its tree is parsed on arena, charged whole and
// searched for NULs before any value is built. *root stays null for null or
// empty text; *charged tells what a taken text was charged.
ParamsStatus readTree(const char* text, const ParamShares& shares, ParseArena& arena, const json_value** root,
                      uint64_t* charged = nullptr) {
    *root = nullptr;
    if (!text || !*text) return ParamsStatus::Ok;
    const std::size_t length = strnlen(text, static_cast<std::size_t>(kMaxParamsJsonSize) + 1);
    if (length > static_cast<std::size_t>(kMaxParamsJsonSize)) return ParamsStatus::TooLong;
    const TextScan scan = scanText(text, length);
    if (scan.tooDeep) return ParamsStatus::TooDeep;
    // Refused before the parser builds anything when its tree would pass
    // its bound, or the tree and the least the values and the handler's
    // shares take would pass the request's.
    const uint64_t tree = parserBytes(scan);
    ValueBudget least(kMaxRequestMemory, ParseArena::heldFor(tree), shares);
    if (tree > kMaxParseMemory ||
        !least.charge(scan.elements * kElementCost + scan.members * kMemberCost,
                      scan.items * shares.perItem + scan.rootMembers * shares.perRootMember) ||
        !arena.reserve(tree))
        return ParamsStatus::OverMemory;
    char error[json_error_max] = "";
    const json_value* parsed = parseOnArena(arena, text, length, error);
    if (!parsed) return std::strstr(error, "Memory") ? ParamsStatus::OverMemory : ParamsStatus::Unparsable;
    ValueBudget budget(kMaxRequestMemory, arena.held(), shares);
    const ParamsStatus status = admitNode(parsed, 0, budget, shares);
    if (status == ParamsStatus::Ok) *root = parsed;
    if (charged && status == ParamsStatus::Ok)
        *charged = budget.values + std::max(budget.parser, budget.items);
    return status;
}

}  // namespace

ApiValue parseJsonText(const char* text, ParamsStatus* status, const ParamShares& shares) {
    ParseArena arena;
    const json_value* root = nullptr;
    const ParamsStatus outcome = readTree(text, shares, arena, &root);
    if (status) *status = outcome;
    return root ? convertNode(root) : ApiValue::makeObject();
}

ParamsStatus paramsTextStatus(const char* text, const ParamShares& shares, uint64_t* charged) {
    ParseArena arena;
    const json_value* root = nullptr;
    if (charged) *charged = 0;
    return readTree(text, shares, arena, &root, charged);
}

ApiValue fromJsonValue(const _json_value* node) {
    return convertNode(node);
}

void setParseBlockSource(ParseBlockSource source) {
    blockSource = source;
}

uint64_t parseTreeOverflow(const char* text) {
    const std::size_t length = std::strlen(text);
    ParseArena arena;
    if (!arena.reserve(parserBytes(scanText(text, length)))) return 0;
    char error[json_error_max] = "";
    parseOnArena(arena, text, length, error);
    return arena.overflowBytes();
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

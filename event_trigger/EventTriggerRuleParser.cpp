#include "event_trigger/EventTriggerRuleParser.h"

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace {

constexpr const char* kModule = "EventTriggerRuleParser.cpp";
constexpr size_t kMaxWarningSummary = 1024;

bool IsTrimmedBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Reads a fixed substring the way atoi does: leading white space and one sign
// are accepted, reading stops at the first non-digit, no digits give 0. The
// substrings are at most eight characters, so no overflow is possible.
int ReadLeadingInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

}  // namespace

// ---- JSON adapter ----------------------------------------------------------

bool CJsonEventTriggerJsonValue::IsValid() const {
    return node_ != nullptr;
}
bool CJsonEventTriggerJsonValue::IsObject() const {
    return cJSON_IsObject(node_) != 0;
}
bool CJsonEventTriggerJsonValue::IsArray() const {
    return cJSON_IsArray(node_) != 0;
}
bool CJsonEventTriggerJsonValue::IsString() const {
    return cJSON_IsString(node_) != 0;
}
bool CJsonEventTriggerJsonValue::IsNumber() const {
    return cJSON_IsNumber(node_) != 0;
}

int CJsonEventTriggerJsonValue::GetArraySize() const {
    return IsArray() ? cJSON_GetArraySize(node_) : 0;
}

std::vector<std::string> CJsonEventTriggerJsonValue::GetObjectKeys() const {
    std::vector<std::string> keys;
    ForEachMember([&](const std::string& name, const IEventTriggerJsonValue&) { keys.push_back(name); });
    return keys;
}

void CJsonEventTriggerJsonValue::ForEachMember(const EventTriggerJsonMemberVisitor& visit) const {
    if (!IsObject()) return;
    for (const cJSON* child = node_->child; child != nullptr; child = child->next)
        visit(child->string ? child->string : "", CJsonEventTriggerJsonValue(child));
}

size_t CJsonEventTriggerJsonValue::MemberTextLength(const char* name) const {
    const cJSON* item = IsObject() ? cJSON_GetObjectItem(node_, name) : nullptr;
    return cJSON_IsString(item) && item->valuestring != nullptr ? std::strlen(item->valuestring) : 0;
}

std::string CJsonEventTriggerJsonValue::GetStringValue() const {
    if (!IsString() || node_->valuestring == nullptr) return std::string();
    return node_->valuestring;
}

int CJsonEventTriggerJsonValue::GetIntValue(int defaultValue) const {
    return IsNumber() ? node_->valueint : defaultValue;
}

std::unique_ptr<IEventTriggerJsonValue> CJsonEventTriggerJsonValue::GetObjectItem(
    const std::string& name) const {
    const cJSON* item = IsObject() ? cJSON_GetObjectItem(node_, name.c_str()) : nullptr;
    return std::make_unique<CJsonEventTriggerJsonValue>(item);
}

std::unique_ptr<IEventTriggerJsonValue> CJsonEventTriggerJsonValue::GetArrayItem(int index) const {
    const cJSON* item = nullptr;
    if (IsArray() && index >= 0) {
        int at = 0;
        item = node_->child;
        if (cursor_ != nullptr && index >= cursorIndex_) {
            at = cursorIndex_;
            item = cursor_;
        }
        for (; item != nullptr && at < index; ++at) item = item->next;
        if (item != nullptr) {
            cursor_ = item;
            cursorIndex_ = index;
        }
    }
    return std::make_unique<CJsonEventTriggerJsonValue>(item);
}

CJsonEventTriggerJsonDocument::~CJsonEventTriggerJsonDocument() {
    cJSON_Delete(root_);
}

// Only JSON white space may follow the root value: a text with anything else
// after it (a second value, an embedded NUL and more) is not one document.
bool CJsonEventTriggerJsonDocument::Parse(const std::string& text) {
    cJSON_Delete(root_);
    const char* end = nullptr;
    root_ = cJSON_ParseWithLengthOpts(text.data(), text.size(), &end, 0);
    if (root_ == nullptr) return false;
    const char* const last = text.data() + text.size();
    while (end < last && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')) ++end;
    if (end == last) return true;
    cJSON_Delete(root_);
    root_ = nullptr;
    return false;
}

std::unique_ptr<IEventTriggerJsonValue> CJsonEventTriggerJsonDocument::Root() const {
    return std::make_unique<CJsonEventTriggerJsonValue>(root_);
}

std::unique_ptr<IEventTriggerJsonDocument> CreateEventTriggerJsonDocument() {
    return std::make_unique<CJsonEventTriggerJsonDocument>();
}

// ---- helpers ---------------------------------------------------------------

std::string GetStringMember(const IEventTriggerJsonValue& value, const std::string& name) {
    auto item = value.GetObjectItem(name);
    return item && item->IsString() ? item->GetStringValue() : std::string();
}

int GetIntMember(const IEventTriggerJsonValue& value, const std::string& name, int defaultValue) {
    auto item = value.GetObjectItem(name);
    return item && item->IsNumber() ? item->GetIntValue(defaultValue) : defaultValue;
}

std::string TrimString(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsTrimmedBlank(text[begin])) ++begin;
    while (end > begin && IsTrimmedBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

void ForEachConditionValue(const std::string& text, const std::function<bool(std::string&&)>& visit) {
    size_t start = 0;
    // False once `visit` wants no more.
    auto finish = [&](size_t end) {
        while (start < end && IsTrimmedBlank(text[start])) ++start;
        while (end > start && IsTrimmedBlank(text[end - 1])) --end;
        return start == end || visit(text.substr(start, end - start));
    };
    for (size_t i = 0; i < text.size(); ++i) {
        size_t width = 0;
        if (text[i] == ';') {
            width = 1;
        } else if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
                   static_cast<unsigned char>(text[i + 1]) == 0xBC &&
                   static_cast<unsigned char>(text[i + 2]) == 0x9B) {
            // Full-width semicolon, as typed on some keyboards.
            width = 3;
        }
        if (width == 0) continue;
        if (!finish(i)) return;
        i += width - 1;
        start = i + 1;
    }
    finish(text.size());
}

std::vector<std::string> SplitConditionValues(const std::string& text) {
    std::vector<std::string> values;
    ForEachConditionValue(text, [&](std::string&& value) {
        values.push_back(std::move(value));
        return true;
    });
    return values;
}

bool ParseDateRange(const std::string& text, int32_t* start, int32_t* end) {
    int32_t first = 0;
    int32_t last = 0;
    bool ok = true;
    if (!text.empty()) {
        ok = text.size() == 17 && text[8] == '-';
        if (ok) {
            first = ReadLeadingInt(text.substr(0, 8));
            last = ReadLeadingInt(text.substr(9, 8));
            ok = first >= 1 && last >= 1 && last >= first;
        }
    }
    if (start) *start = first;
    if (end) *end = last;
    return ok;
}

bool ParseWeeklyMask(const std::string& text, int32_t* mask) {
    int32_t bits = 0;
    bool ok = true;
    if (text.empty()) {
        bits = 127;
    } else {
        bool digit = false;
        for (char c : text) {
            if (c >= '0' && c <= '6') {
                bits |= 1 << (c - '0');
                digit = true;
            } else if (!IsTrimmedBlank(c)) {
                ok = false;
                break;
            }
        }
        ok = ok && digit;
    }
    if (mask) *mask = bits;
    return ok;
}

bool ParseTimeOfDay(const std::string& text, int32_t* seconds) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return false;
    int hours = ReadLeadingInt(text.substr(0, 2));
    int minutes = ReadLeadingInt(text.substr(3, 2));
    int secs = ReadLeadingInt(text.substr(6, 2));
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || secs < 0 || secs > 59) return false;
    if (seconds) *seconds = hours * 3600 + minutes * 60 + secs;
    return true;
}

bool ParseDailyRange(const std::string& text, int32_t* start, int32_t* end) {
    int32_t first = 0;
    int32_t last = 86399;
    bool ok = true;
    if (!text.empty()) {
        ok = text.size() == 17 && text[8] == '-' && ParseTimeOfDay(text.substr(0, 8), &first) &&
             ParseTimeOfDay(text.substr(9, 8), &last) && last >= first;
    }
    if (start) *start = first;
    if (end) *end = last;
    return ok;
}

bool IsValidEventType(int type) {
    return type >= 1 && type <= 18;
}

void ForEachObjectMember(const IEventTriggerJsonValue& object, const EventTriggerJsonMemberVisitor& visit) {
    if (const auto* cjson = dynamic_cast<const CJsonEventTriggerJsonValue*>(&object)) {
        cjson->ForEachMember(visit);
        return;
    }
    // Another view reaches a member only by name, which gives a repeated name's first member.
    for (const std::string& name : object.GetObjectKeys()) visit(name, *object.GetObjectItem(name));
}

void ForEachConditionMember(const IEventTriggerJsonValue& condition, const EventTriggerJsonMemberVisitor& visit) {
    // Names compare exactly, as the matcher compares keys, so each case
    // variant is a key of its own with its own value.
    std::unordered_set<std::string> seen;
    ForEachObjectMember(condition, [&](const std::string& name, const IEventTriggerJsonValue& member) {
        if (seen.insert(name).second) visit(name, member);
    });
}

uint64_t HeapBlockBytes(uint64_t request) {
    // glibc's chunk: the request and one size word, rounded to the alignment,
    // never below four words; a chunk of 128 KiB or more may be mapped on its
    // own, in whole pages (the heap compares the chunk, not the request).
    constexpr uint64_t word = sizeof(size_t);
    constexpr uint64_t align = alignof(std::max_align_t) > 2 * word ? alignof(std::max_align_t) : 2 * word;
    constexpr uint64_t page = 4096;
    uint64_t chunk = (request + word + align - 1) & ~(align - 1);
    if (chunk < 4 * word) chunk = 4 * word;
    if (chunk >= 128 * 1024) chunk = (chunk + word + page - 1) & ~(page - 1);
    return chunk;
}

uint64_t StringHeapBytes(uint64_t length) {
    static const uint64_t inPlace = std::string().capacity();
    // Assigned or reserved past its inline room, a string's capacity at least
    // doubles from that room.
    if (length <= inPlace) return 0;
    return HeapBlockBytes((length < 2 * inPlace ? 2 * inPlace : length) + 1);
}

namespace {

// The heap of a std::unordered_set<std::string> of `count` names whose own
// heap is `nameHeap`: a node each (link, name, cached hash), and buckets that
// may be held twice over while they grow.
uint64_t NameSetBytes(uint64_t count, uint64_t nameHeap) {
    if (count == 0) return 0;
    const uint64_t node = HeapBlockBytes(sizeof(void*) + sizeof(std::string) + sizeof(size_t));
    return count * node + nameHeap + HeapBlockBytes(sizeof(void*) * (4 * count + 64));
}

}  // namespace

namespace {

// The bytes that end a run of plain text inside a JSON string.
struct StringStops {
    bool stop[256] = {};
    StringStops() { stop[static_cast<unsigned char>('"')] = stop[static_cast<unsigned char>('\\')] = stop[0] = true; }
    bool operator[](unsigned char c) const { return stop[c]; }
};
const StringStops kStringStops;

}  // namespace

EventTriggerJsonTextScan ScanJsonText(const std::string& text) {
    EventTriggerJsonTextScan scan;
    const uint64_t node = HeapBlockBytes(sizeof(cJSON));
    // Each open object's names so far: how many, and their heap as copies.
    std::vector<std::pair<uint64_t, uint64_t>> objects;
    size_t depth = 0;
    // A string is a value unless a colon follows it: then it names a member.
    bool afterString = false;
    uint64_t lastString = 0;
    bool inScalar = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (IsTrimmedBlank(c)) {
            inScalar = false;
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 && scan.strayControl < 0) scan.strayControl = c;
        ++scan.contentBytes;
        if (afterString && c != ':') {
            ++scan.values;
            scan.treeBytes += node;
        }
        if (afterString && c == ':' && depth == objects.size() && depth > 0) {
            ++objects.back().first;
            objects.back().second += StringHeapBytes(lastString);
        }
        afterString = false;
        if (c == '"') {
            const size_t begin = ++i;
            for (; i < text.size(); ++i) {
                // Most of a text is none of these: one look each.
                while (i < text.size() && !kStringStops[static_cast<unsigned char>(text[i])]) ++i;
                if (i == text.size() || text[i] == '"') break;
                if (text[i] == '\0') {
                    scan.rawNul = true;
                    continue;
                }
                if (text.compare(i + 1, 5, "u0000") == 0) scan.escapedNul = true;
                ++i;
            }
            lastString = i - begin;
            scan.contentBytes += i - begin + (i < text.size() ? 1 : 0);
            if (lastString > scan.longestString) scan.longestString = lastString;
            // The decoded copy cJSON allocates is at most the text and two bytes.
            scan.treeBytes += HeapBlockBytes(lastString + 2);
            afterString = true;
            inScalar = false;
        } else if (c == '{' || c == '[') {
            ++scan.values;
            scan.treeBytes += node;
            // Deeper than cJSON parses, the text is refused anyway.
            if (++depth <= CJSON_NESTING_LIMIT) objects.emplace_back(0, 0);
            inScalar = false;
        } else if (c == '}' || c == ']') {
            if (depth > 0 && depth-- == objects.size()) {
                const uint64_t names = NameSetBytes(objects.back().first, objects.back().second);
                if (names > scan.largestNameSet) scan.largestNameSet = names;
                objects.pop_back();
            }
            inScalar = false;
        } else if (c == ',' || c == ':') {
            inScalar = false;
        } else if (!inScalar) {
            ++scan.values;
            scan.treeBytes += node;
            inScalar = true;
        }
    }
    if (afterString) {
        ++scan.values;
        scan.treeBytes += node;
    }
    return scan;
}

std::string FindRuleFileLimitPassed(const IEventTriggerJsonValue& groups) {
    auto more = [](const char* what, size_t limit) {
        return "rule file has more than " + std::to_string(limit) + " " + what;
    };
    const size_t groupCount = static_cast<size_t>(groups.GetArraySize());
    if (groupCount > kEventTriggerMaxRuleGroups) return more("rule groups", kEventTriggerMaxRuleGroups);
    size_t ruleCount = 0;
    size_t conditionValues = 0;
    size_t schedules = 0;
    for (size_t g = 0; g < groupCount; ++g) {
        auto group = groups.GetArrayItem(static_cast<int>(g));
        auto list = group->GetObjectItem("EventRuleList");
        const size_t listed = static_cast<size_t>(list->GetArraySize());
        ruleCount += listed;
        if (ruleCount > kEventTriggerMaxRules) return more("rules", kEventTriggerMaxRules);
        for (size_t r = 0; r < listed; ++r) {
            auto rule = list->GetArrayItem(static_cast<int>(r));
            const size_t ruleSchedules = static_cast<size_t>(rule->GetObjectItem("Schedule")->GetArraySize());
            if (ruleSchedules > kEventTriggerMaxRuleSchedules)
                return "a rule has more than " + std::to_string(kEventTriggerMaxRuleSchedules) + " schedules";
            schedules += ruleSchedules;
            if (schedules > kEventTriggerMaxSchedules) return more("schedules", kEventTriggerMaxSchedules);
            auto condition = rule->GetObjectItem("Condition");
            size_t ruleValues = 0;
            ForEachConditionMember(*condition, [&](const std::string&, const IEventTriggerJsonValue& member) {
                if (ruleValues > kEventTriggerMaxRuleConditionValues) return;
                ForEachConditionValue(member.GetStringValue(), [&](std::string&&) {
                    return ++ruleValues <= kEventTriggerMaxRuleConditionValues;
                });
            });
            if (ruleValues > kEventTriggerMaxRuleConditionValues)
                return "a rule has more than " + std::to_string(kEventTriggerMaxRuleConditionValues) +
                       " condition values";
            conditionValues += ruleValues;
            if (conditionValues > kEventTriggerMaxConditionValues)
                return more("condition values", kEventTriggerMaxConditionValues);
        }
    }
    return std::string();
}

std::string MakeDuplicateKey(int32_t sourceType, int32_t sourceIndex, const std::string& eventUuid) {
    const std::string type = std::to_string(sourceType);
    const std::string index = std::to_string(sourceIndex);
    // Sized at once: each key is held until the whole file is parsed.
    std::string key;
    key.reserve(type.size() + index.size() + 2 + eventUuid.size());
    key.append(type).append(1, ':').append(index).append(1, ':').append(eventUuid);
    return key;
}

namespace {

// SQLite's work beside the rows while a model is saved: its page cache of
// 2,000 KiB, the schema, the prepared statements, and what the manager holds
// around them.
constexpr uint64_t kSaveWorkBytes = 5ull << 20;
// The schema's own pages in the database.
constexpr uint64_t kSchemaPagesBytes = 64ull << 10;
// A row's payload: each text with its serial type, each integer with its
// own, four bytes wide (ids that grow save after save stay below 2^31).
constexpr uint64_t kTextColumn = 3;
constexpr uint64_t kIntColumn = 5;

// How the cells of a b-tree arrive: a table's rows and an index led by the
// rule's id come in key order and fill their pages; any other index takes
// its entries anywhere, and its pages split to two thirds full.
enum class CellOrder { Appended, Scattered };

// Bytes one b-tree cell of `payload` bytes takes in the database file, with
// SQLite's pages of 4096 bytes: its share of the page it is kept on, with a
// tenth more for the pages above it or half again where pages split, and
// each overflow page whole.
uint64_t StoredBytes(uint64_t payload, bool index, CellOrder order) {
    constexpr uint64_t usable = 4096;
    const uint64_t maxLocal = index ? (usable - 12) * 64 / 255 - 23 : usable - 35;
    constexpr uint64_t minLocal = (usable - 12) * 32 / 255 - 23;
    uint64_t local = payload;
    uint64_t overflowPages = 0;
    if (payload > maxLocal) {
        local = minLocal + (payload - minLocal) % (usable - 4);
        if (local > maxLocal) local = minLocal;
        overflowPages = (payload - local + usable - 5) / (usable - 4);
        local += 4;
    }
    // The header's size and the payload's size, a row's key as varints, and the cell's pointer.
    const uint64_t cell = local + 1 + 3 + (index ? 0 : 5) + 2;
    // A page holds whole cells only: its share of a page, a full one for a
    // cell of more than half.
    const uint64_t perPage = (usable - 8) / cell > 0 ? (usable - 8) / cell : 1;
    const uint64_t share = (usable + perPage - 1) / perPage;
    return (order == CellOrder::Appended ? share + share / 10 : share + share / 2) + overflowPages * usable;
}

// The meta row holds the whole text; its warning summary is at most 1,024
// bytes and its checksum and tag 64 each.
uint64_t MetaRowPayload(uint64_t textSize) {
    return textSize + 1024 + 128 + 4 * kTextColumn + 7 * kIntColumn;
}

// A rule's row with its three index entries, and its trigger-time row with
// that table's key.
uint64_t RulePayload(uint64_t uuid, uint64_t descri) {
    return uuid + descri + 2 * kTextColumn + 9 * kIntColumn;
}

uint64_t RuleRowsBytes(uint64_t uuid, uint64_t descri) {
    const uint64_t uuidColumn = uuid + kTextColumn;
    return StoredBytes(RulePayload(uuid, descri), false, CellOrder::Appended) +
           StoredBytes(uuidColumn + 2 * kIntColumn, true, CellOrder::Scattered) +
           StoredBytes(uuidColumn + 4 * kIntColumn, true, CellOrder::Scattered) +
           StoredBytes(5 * kIntColumn, true, CellOrder::Scattered) +
           StoredBytes(uuidColumn + 3 * kIntColumn, false, CellOrder::Appended) +
           StoredBytes(uuidColumn + 2 * kIntColumn, true, CellOrder::Scattered);
}

// A condition's row holds its key, and so does its (rule, key, value) index entry.
uint64_t ConditionPayload(uint64_t key, uint64_t value) {
    return key + value + 2 * kTextColumn + 3 * kIntColumn;
}

uint64_t ConditionRowsBytes(uint64_t key, uint64_t value) {
    return StoredBytes(ConditionPayload(key, value), false, CellOrder::Appended) +
           StoredBytes(3 * kIntColumn, true, CellOrder::Appended) +
           StoredBytes(ConditionPayload(key, value), true, CellOrder::Scattered);
}

uint64_t SchedulePayload(uint64_t texts) {
    return texts + 3 * kTextColumn + 10 * kIntColumn;
}

uint64_t ScheduleRowsBytes(uint64_t texts) {
    return StoredBytes(SchedulePayload(texts), false, CellOrder::Appended) +
           StoredBytes(3 * kIntColumn, true, CellOrder::Appended);
}

// An auto-vacuumed database keeps one pointer-map page for every 819 pages
// (five bytes an entry): `bytes` of pages need these beside them.
uint64_t PointerMapBytes(uint64_t bytes) {
    constexpr uint64_t page = 4096;
    return (bytes / (page * (page / 5)) + 1) * page;
}

// A record SQLite assembles for one row, held while its step writes it; a
// condition's index entry is assembled beside its row, the key and value in both.
uint64_t RowWorkBytes(uint64_t payload, unsigned copies) {
    return copies * HeapBlockBytes(payload);
}

// What the save holds for each rule taken, whatever the database held before:
// its uuid's place in their order, and the trigger time kept for it.
constexpr uint64_t kKeptTimeBytes = 32;

// What GetStringMember's text would hold, without the copy.
uint64_t StringMemberLength(const IEventTriggerJsonValue& value, const char* name) {
    if (const auto* cjson = dynamic_cast<const CJsonEventTriggerJsonValue*>(&value))
        return cjson->MemberTextLength(name);
    return GetStringMember(value, name).size();
}

template <typename Record>
uint64_t ListBytes(uint64_t count) {
    if (count == 0) return 0;
    // The list, reserved to its size, and its entry in the model's map.
    const uint64_t mapNode = 4 * sizeof(void*) + sizeof(std::pair<const uint32_t, std::vector<Record>>);
    return HeapBlockBytes(count * sizeof(Record)) + HeapBlockBytes(mapNode);
}

std::string ChargePassed(const EventTriggerRuleFileCharge& charge) {
    if (charge.Heap() > kEventTriggerMaxSaveHeap) {
        return "rule file would take " + std::to_string(charge.Heap()) + " bytes of heap to save, more than " +
               std::to_string(kEventTriggerMaxSaveHeap);
    }
    if (charge.database > kEventTriggerMaxDatabaseBytes) {
        return "rule file would write a database of " + std::to_string(charge.database) + " bytes, more than " +
               std::to_string(kEventTriggerMaxDatabaseBytes);
    }
    return std::string();
}

}  // namespace

void ChargeRuleList(const IEventTriggerJsonValue& groups, EventTriggerRuleFileCharge* charge) {
    const uint64_t keyNode = HeapBlockBytes(4 * sizeof(void*) + sizeof(std::string));
    uint64_t listed = 0;
    uint64_t rows = 0;
    uint64_t rowWork = 0;
    auto work = [&rowWork](uint64_t bytes) { rowWork = bytes > rowWork ? bytes : rowWork; };
    const int groupCount = groups.GetArraySize();
    for (int g = 0; g < groupCount; ++g) {
        auto list = groups.GetArrayItem(g)->GetObjectItem("EventRuleList");
        const int ruleCount = list->GetArraySize();
        listed += static_cast<uint64_t>(ruleCount);
        for (int r = 0; r < ruleCount; ++r) {
            // Every rule listed is charged as if it were taken.
            auto rule = list->GetArrayItem(r);
            const uint64_t uuid = StringMemberLength(*rule, "EventUUID");
            const uint64_t descri = StringMemberLength(*rule, "EventDescri");
            charge->model += StringHeapBytes(uuid) + StringHeapBytes(descri);
            // Its duplicate key: a source of two numbers, two colons and the uuid.
            charge->parse += keyNode + StringHeapBytes(uuid + 24);
            rows += RuleRowsBytes(uuid, descri);
            work(RowWorkBytes(RulePayload(uuid, descri), 1));

            // Each value's record copies its key; a repeated name is charged too.
            uint64_t values = 0;
            ForEachObjectMember(*rule->GetObjectItem("Condition"),
                                [&](const std::string& name, const IEventTriggerJsonValue& member) {
                                    const uint64_t key = name.size();
                                    ForEachConditionValue(member.GetStringValue(), [&](std::string&& value) {
                                        ++values;
                                        charge->model += StringHeapBytes(key) + StringHeapBytes(value.size());
                                        rows += ConditionRowsBytes(key, value.size());
                                        work(RowWorkBytes(ConditionPayload(key, value.size()), 2));
                                        return true;
                                    });
                                });
            charge->model += ListBytes<EventTriggerConditionRecord>(values);

            auto schedules = rule->GetObjectItem("Schedule");
            const int scheduleCount = schedules->GetArraySize();
            charge->model += ListBytes<EventTriggerScheduleRecord>(static_cast<uint64_t>(scheduleCount));
            for (int i = 0; i < scheduleCount; ++i) {
                auto schedule = schedules->GetArrayItem(i);
                uint64_t texts = 0;
                for (const char* name : {"Date", "Weekly", "Daily"}) {
                    const uint64_t length = StringMemberLength(*schedule, name);
                    texts += length;
                    charge->model += StringHeapBytes(length);
                }
                rows += ScheduleRowsBytes(texts);
                work(RowWorkBytes(SchedulePayload(texts), 1));
            }
        }
    }
    if (listed != 0) charge->model += HeapBlockBytes(listed * sizeof(EventTriggerRuleRecord));
    charge->rules += listed;
    charge->database += rows + PointerMapBytes(rows);
    if (kSaveWorkBytes + rowWork > charge->save) charge->save = kSaveWorkBytes + rowWork;
    if (listed != 0) charge->save += HeapBlockBytes(listed * kKeptTimeBytes);
}

// ---- parser ----------------------------------------------------------------

EventTriggerRuleParser::EventTriggerRuleParser(IEventTriggerRuleHandler* handler) {
    EventTriggerLogger::SetHandler(handler);
}

void EventTriggerRuleParser::SetHandler(IEventTriggerRuleHandler* handler) {
    EventTriggerLogger::SetHandler(handler);
}

bool EventTriggerRuleParser::Parse(std::string text, const EventTriggerRuleConfigInfo& info,
                                   EventTriggerRuleConfigModel* model) const {
    if (model == nullptr) return false;
    EventTriggerRuleConfigModel parsed;
    parsed.meta.ruleConfigMd5 = ToStdString(info.ruleConfigMd5, sizeof(info.ruleConfigMd5));
    parsed.meta.sourceTag = ToStdString(info.sourceTag, sizeof(info.sourceTag));
    const bool ok = ParseText(text, parsed);
    // The text itself, not a copy: the charge counts it once.
    parsed.meta.rawJson = std::move(text);
    parsed.meta.ruleCount = static_cast<int32_t>(parsed.rules.size());
    *model = std::move(parsed);
    return ok;
}

std::string EventTriggerRuleParser::Admit(const std::string& text, EventTriggerRuleFileCharge* charge) const {
    EventTriggerRuleFileCharge own;
    auto document = CreateEventTriggerJsonDocument();
    return AdmitText(text, *document, charge != nullptr ? *charge : own);
}

std::string EventTriggerRuleParser::AdmitText(const std::string& text, IEventTriggerJsonDocument& document,
                                              EventTriggerRuleFileCharge& charge) const {
    // A limit passed names the file's size too.
    auto passed = [&](const std::string& what) { return what + ", size=" + std::to_string(text.size()); };
    // The text alone decides first: its tree takes tens of bytes for a value
    // that the text writes in two.
    if (text.size() > kEventTriggerMaxRuleFileRead)
        return passed("rule file is larger than " + std::to_string(kEventTriggerMaxRuleFileRead) + " bytes");
    const EventTriggerJsonTextScan scan = ScanJsonText(text);
    // cJSON would end the text at the NUL, and a shorter text may match more.
    if (scan.escapedNul) return passed("rule file has an escaped NUL (\\u0000) in a text");
    if (scan.rawNul) return passed("rule file has a NUL byte in a text");
    if (scan.strayControl == 0) return passed("rule file has a NUL byte between tokens");
    if (scan.strayControl > 0) {
        char what[64];
        std::snprintf(what, sizeof what, "rule file has a control byte 0x%02x between tokens", scan.strayControl);
        return passed(what);
    }
    if (scan.contentBytes > kEventTriggerMaxRuleFileSize) {
        return passed("rule file has more than " + std::to_string(kEventTriggerMaxRuleFileSize) +
                      " bytes besides white space");
    }
    if (scan.values > kEventTriggerMaxJsonValues)
        return passed("rule file has more than " + std::to_string(kEventTriggerMaxJsonValues) + " JSON values");
    charge.text = HeapBlockBytes(text.size() + 1);
    charge.tree = scan.treeBytes;
    // A text copied out of the tree and split, and one object's names in a set.
    charge.parse = 2 * HeapBlockBytes(scan.longestString + 2) + scan.largestNameSet;
    // SQLite assembles the meta row, the whole text in it, in one block.
    charge.save = kSaveWorkBytes + HeapBlockBytes(MetaRowPayload(text.size()));
    const uint64_t metaRows = kSchemaPagesBytes + StoredBytes(MetaRowPayload(text.size()), false, CellOrder::Appended);
    charge.database = metaRows + PointerMapBytes(metaRows);
    std::string limit = ChargePassed(charge);
    if (!limit.empty()) return passed(limit);

    if (!document.Parse(text)) return "root json parse failed";
    auto root = document.Root();
    if (!root || !root->IsObject()) return "root json is invalid";
    auto groups = root->GetObjectItem("EventTriggerRule");
    if (!groups || !groups->IsValid()) return std::string();
    if (!groups->IsArray()) return "EventTriggerRule is not array";
    limit = FindRuleFileLimitPassed(*groups);
    if (limit.empty()) {
        ChargeRuleList(*groups, &charge);
        limit = ChargePassed(charge);
    }
    return limit.empty() ? limit : passed(limit);
}

bool EventTriggerRuleParser::ParseText(const std::string& text, EventTriggerRuleConfigModel& parsed) const {
    auto document = CreateEventTriggerJsonDocument();
    if (!document) return false;
    EventTriggerRuleFileCharge charge;
    const std::string refusal = AdmitText(text, *document, charge);
    if (!refusal.empty()) {
        AppendWarning(&parsed.meta, refusal);
        return false;
    }
    auto groups = document->Root()->GetObjectItem("EventTriggerRule");
    if (!groups || !groups->IsValid()) {
        AppendWarning(&parsed.meta, "EventTriggerRule is missing, treat as empty config");
        return true;
    }
    // Room for every rule listed at once: growing the list as it goes would
    // hold it twice over while it moves.
    parsed.rules.reserve(static_cast<size_t>(charge.rules));

    std::set<std::string> keys;
    const int groupCount = groups->GetArraySize();
    for (int g = 0; g < groupCount; ++g) {
        auto group = groups->GetArrayItem(g);
        if (!group->IsObject()) {
            parsed.meta.skippedInvalidCount++;
            AppendWarning(&parsed.meta, "rule group is invalid");
            continue;
        }
        auto source = group->GetObjectItem("TriggerSource");
        if (!source->IsObject()) {
            parsed.meta.skippedInvalidCount++;
            AppendWarning(&parsed.meta, "TriggerSource is invalid");
            continue;
        }
        int32_t sourceType = GetIntMember(*source, "SourceType", -1);
        int32_t sourceIndex = GetIntMember(*source, "SourceIndex", -1);
        if (sourceType == static_cast<int32_t>(EventTriggerSourceType::Device) && sourceIndex < 1)
            sourceIndex = 1;
        if (sourceType < 0 || sourceType > 3 || sourceIndex < 1) {
            parsed.meta.skippedInvalidCount++;
            AppendWarning(&parsed.meta, "TriggerSource value is invalid");
            continue;
        }
        auto list = group->GetObjectItem("EventRuleList");
        if (!list->IsArray()) {
            parsed.meta.skippedInvalidCount++;
            AppendWarning(&parsed.meta, "EventRuleList is invalid");
            continue;
        }
        const int ruleCount = list->GetArraySize();
        for (int j = 0; j < ruleCount; ++j)
            ParseOneRule(*list->GetArrayItem(j), sourceType, sourceIndex, j, keys, parsed);
    }
    return true;
}

bool EventTriggerRuleParser::ParseOneRule(const IEventTriggerJsonValue& item, int32_t sourceType,
                                          int32_t sourceIndex, int index, std::set<std::string>& keys,
                                          EventTriggerRuleConfigModel& model) const {
    EventTriggerRuleConfigMeta& meta = model.meta;
    if (!item.IsObject()) {
        meta.skippedInvalidCount++;
        AppendWarning(&meta, "EventRule item is invalid");
        return false;
    }
    const int eventType = GetIntMember(item, "EventType", -1);
    std::string uuid = GetStringMember(item, "EventUUID");
    if (!IsValidEventType(eventType) || uuid.empty() || uuid.size() > kEventTriggerMaxUuidLength) {
        meta.skippedInvalidCount++;
        AppendWarning(&meta, "EventRule type or uuid is invalid");
        return false;
    }
    std::string key = MakeDuplicateKey(sourceType, sourceIndex, uuid);
    // Found once: the rule's key goes in where the search ended, if it is taken.
    const auto place = keys.lower_bound(key);
    if (place != keys.end() && *place == key) {
        meta.skippedDuplicateCount++;
        AppendWarning(&meta, "duplicate TriggerSource/EventUUID skipped");
        return false;
    }

    EventTriggerRuleRecord rule;
    rule.sourceType = sourceType;
    rule.sourceIndex = sourceIndex;
    rule.eventType = eventType;
    rule.eventUuid = std::move(uuid);
    rule.eventDescri = GetStringMember(item, "EventDescri");
    rule.needReportPic = GetIntMember(item, "NeedReportPic", 0) != 0 ? 1 : 0;

    auto frequency = item.GetObjectItem("FrequencyLimit");
    if (frequency->IsValid()) {
        if (!frequency->IsObject()) {
            meta.skippedInvalidCount++;
            AppendWarning(&meta, "FrequencyLimit is invalid");
            return false;
        }
        rule.frequencyTime = GetIntMember(*frequency, "Time", 0);
        rule.frequencyUnit = GetIntMember(*frequency, "Unit", 0);
        if (rule.frequencyTime < 0 || (rule.frequencyUnit != 0 && rule.frequencyUnit != 1)) {
            meta.skippedInvalidCount++;
            AppendWarning(&meta, "FrequencyLimit value is invalid");
            return false;
        }
    }

    const uint32_t position = static_cast<uint32_t>(model.rules.size());
    auto schedules = item.GetObjectItem("Schedule");
    if (schedules->IsValid() && !schedules->IsArray()) {
        meta.skippedInvalidCount++;
        AppendWarning(&meta, "Schedule is invalid");
        return false;
    }

    model.rules.push_back(std::move(rule));
    auto conditions = item.GetObjectItem("Condition");
    if (conditions->IsValid()) ParseConditions(*conditions, position, model);
    if (schedules->IsValid() && !ParseSchedules(*schedules, position, model)) {
        model.rules.pop_back();
        model.conditions.erase(position);
        model.schedules.erase(position);
        meta.skippedInvalidCount++;
        AppendWarning(&meta, "all schedules invalid for rule index " + std::to_string(index));
        return false;
    }
    keys.emplace_hint(place, std::move(key));
    return true;
}

void EventTriggerRuleParser::ParseConditions(const IEventTriggerJsonValue& value, uint32_t position,
                                             EventTriggerRuleConfigModel& model) const {
    if (!value.IsObject()) return;
    // Counted first, so that the list is reserved once at its size.
    size_t count = 0;
    ForEachConditionMember(value, [&](const std::string&, const IEventTriggerJsonValue& member) {
        ForEachConditionValue(member.GetStringValue(), [&](std::string&&) { return ++count, true; });
    });
    if (count == 0) return;
    std::vector<EventTriggerConditionRecord>& list = model.conditions[position];
    list.reserve(count);
    ForEachConditionMember(value, [&](const std::string& name, const IEventTriggerJsonValue& member) {
        ForEachConditionValue(member.GetStringValue(), [&](std::string&& text) {
            EventTriggerConditionRecord condition;
            condition.conditionKey = name;
            condition.conditionValue = std::move(text);
            list.push_back(std::move(condition));
            return true;
        });
    });
}

bool EventTriggerRuleParser::ParseSchedules(const IEventTriggerJsonValue& value, uint32_t position,
                                            EventTriggerRuleConfigModel& model) const {
    const int count = value.IsArray() ? value.GetArraySize() : 0;
    if (count == 0) return true;
    bool anyValid = false;
    for (int j = 0; j < count; ++j) {
        auto entry = value.GetArrayItem(j);
        if (!entry->IsObject()) {
            model.meta.skippedScheduleCount++;
            continue;
        }
        EventTriggerScheduleRecord schedule;
        schedule.scheduleIndex = j;
        schedule.scheduleType = GetIntMember(*entry, "Type", 0);
        schedule.rawDate = GetStringMember(*entry, "Date");
        schedule.rawWeekly = GetStringMember(*entry, "Weekly");
        schedule.rawDaily = GetStringMember(*entry, "Daily");
        const bool valid = ParseDateRange(schedule.rawDate, &schedule.dateStart, &schedule.dateEnd) &&
                           ParseWeeklyMask(schedule.rawWeekly, &schedule.weeklyMask) &&
                           ParseDailyRange(schedule.rawDaily, &schedule.dailyStartSec, &schedule.dailyEndSec);
        if (!valid) {
            model.meta.skippedScheduleCount++;
            continue;
        }
        std::vector<EventTriggerScheduleRecord>& list = model.schedules[position];
        // Room for every entry listed, as the file was charged.
        if (list.empty()) list.reserve(static_cast<size_t>(count));
        list.push_back(std::move(schedule));
        anyValid = true;
    }
    return anyValid;
}

void EventTriggerRuleParser::AppendWarning(EventTriggerRuleConfigMeta* meta, const std::string& text) const {
    if (meta == nullptr || text.empty()) return;
    if (!meta->warningSummary.empty()) meta->warningSummary += "; ";
    meta->warningSummary += text;
    if (meta->warningSummary.size() > kMaxWarningSummary) meta->warningSummary.resize(kMaxWarningSummary);
    EventTriggerLogger::Warn(kModule, "AppendWarning", __LINE__, "%s", text.c_str());
}

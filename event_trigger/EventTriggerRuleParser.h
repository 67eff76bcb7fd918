#pragma once
// Rule model records, the JSON document interface with its cJSON implementation,
// and the parser that turns a rule file text into a model.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerExport.h"
#include "event_trigger/EventTriggerInterface.h"

struct cJSON;

enum class EventTriggerFrequencyUnit : int32_t { Minute = 0, Hour = 1 };

struct EventTriggerRuleRecord {
    int64_t ruleId = 0;
    int32_t sourceType = 0;
    int32_t sourceIndex = 0;
    int32_t eventType = 0;
    std::string eventUuid;
    std::string eventDescri;
    int32_t needReportPic = 0;
    int32_t frequencyTime = 0;
    int32_t frequencyUnit = 0;
    int64_t createdAt = 0;
};

struct EventTriggerConditionRecord {
    int64_t conditionId = 0;
    int64_t ruleId = 0;
    std::string conditionKey;
    std::string conditionValue;
};

struct EventTriggerScheduleRecord {
    int64_t scheduleId = 0;
    int64_t ruleId = 0;
    int32_t scheduleIndex = 0;
    int32_t scheduleType = 0;
    int32_t dateStart = 0;
    int32_t dateEnd = 0;
    int32_t weeklyMask = 0;
    int32_t dailyStartSec = 0;
    int32_t dailyEndSec = 86399;
    std::string rawDate;
    std::string rawWeekly;
    std::string rawDaily;
};

struct EventTriggerRuleConfigMeta {
    int32_t configId = 1;
    std::string ruleConfigMd5;
    std::string sourceTag;
    std::string rawJson;
    int32_t ruleCount = 0;
    int32_t skippedDuplicateCount = 0;
    int32_t skippedInvalidCount = 0;
    int32_t skippedScheduleCount = 0;
    std::string warningSummary;
    int64_t updatedAt = 0;
};

struct EventTriggerRuleConfigModel {
    EventTriggerRuleConfigMeta meta;
    std::vector<EventTriggerRuleRecord> rules;
    // Keyed by the rule's position in `rules`; a rule without entries has no key.
    std::map<uint32_t, std::vector<EventTriggerConditionRecord>> conditions;
    std::map<uint32_t, std::vector<EventTriggerScheduleRecord>> schedules;
};

class EVENT_TRIGGER_API IEventTriggerJsonValue {
public:
    virtual ~IEventTriggerJsonValue() = default;
    virtual bool IsValid() const = 0;
    virtual bool IsObject() const = 0;
    virtual bool IsArray() const = 0;
    virtual bool IsString() const = 0;
    virtual bool IsNumber() const = 0;
    virtual int GetArraySize() const = 0;
    virtual std::vector<std::string> GetObjectKeys() const = 0;
    virtual std::string GetStringValue() const = 0;
    virtual int GetIntValue(int defaultValue) const = 0;
    virtual std::unique_ptr<IEventTriggerJsonValue> GetObjectItem(const std::string& name) const = 0;
    virtual std::unique_ptr<IEventTriggerJsonValue> GetArrayItem(int index) const = 0;
};

// Receives one object member: its name as written and its own value.
using EventTriggerJsonMemberVisitor =
    std::function<void(const std::string& name, const IEventTriggerJsonValue& value)>;

class EVENT_TRIGGER_API IEventTriggerJsonDocument {
public:
    virtual ~IEventTriggerJsonDocument() = default;
    virtual bool Parse(const std::string& text) = 0;
    virtual std::unique_ptr<IEventTriggerJsonValue> Root() const = 0;
};

// A view of one node; valid only while its document lives and has not parsed
// another text.
class CJsonEventTriggerJsonValue : public IEventTriggerJsonValue {
public:
    explicit CJsonEventTriggerJsonValue(const cJSON* node) : node_(node) {}
    bool IsValid() const override;
    bool IsObject() const override;
    bool IsArray() const override;
    bool IsString() const override;
    bool IsNumber() const override;
    int GetArraySize() const override;
    std::vector<std::string> GetObjectKeys() const override;
    std::string GetStringValue() const override;
    int GetIntValue(int defaultValue) const override;
    std::unique_ptr<IEventTriggerJsonValue> GetObjectItem(const std::string& name) const override;
    std::unique_ptr<IEventTriggerJsonValue> GetArrayItem(int index) const override;
    // Each member in document order, repeated names included, in one walk.
    void ForEachMember(const EventTriggerJsonMemberVisitor& visit) const;
    // The length of the member's text as GetStringValue gives it; 0 for no text.
    size_t MemberTextLength(const char* name) const;

private:
    const cJSON* node_;
    // The element handed out last: walking an array in order follows its
    // links instead of counting from the front for every element.
    mutable const cJSON* cursor_ = nullptr;
    mutable int cursorIndex_ = -1;
};

class CJsonEventTriggerJsonDocument : public IEventTriggerJsonDocument {
public:
    CJsonEventTriggerJsonDocument() = default;
    ~CJsonEventTriggerJsonDocument() override;
    CJsonEventTriggerJsonDocument(const CJsonEventTriggerJsonDocument&) = delete;
    CJsonEventTriggerJsonDocument& operator=(const CJsonEventTriggerJsonDocument&) = delete;

    bool Parse(const std::string& text) override;
    std::unique_ptr<IEventTriggerJsonValue> Root() const override;

private:
    cJSON* root_ = nullptr;
};

EVENT_TRIGGER_API std::unique_ptr<IEventTriggerJsonDocument> CreateEventTriggerJsonDocument();

// What one rule file may hold, beside its size (kEventTriggerMaxRuleFileSize).
// Cheap to count, they come first and bound what an event reads of one rule;
// the byte charge below decides what a save may take. A file past any of them
// is refused whole.
constexpr size_t kEventTriggerMaxJsonValues = 200000;
constexpr size_t kEventTriggerMaxRuleGroups = 10000;
constexpr size_t kEventTriggerMaxRules = 20000;
constexpr size_t kEventTriggerMaxRuleConditionValues = 10000;
constexpr size_t kEventTriggerMaxConditionValues = 100000;
constexpr size_t kEventTriggerMaxRuleSchedules = 1000;
constexpr size_t kEventTriggerMaxSchedules = 50000;
// A report carries the uuid in a field of 128 bytes with its NUL: a longer
// uuid could not tell its rule from another in a report, so such a rule is
// refused as one without a uuid.
constexpr size_t kEventTriggerMaxUuidLength = 127;

// What saving one rule file may take, on this build's architecture (a 4-byte
// pointer is the board): the heap UpdateRuleConfig grows by, and the database
// it writes. A file whose charge passes either is refused whole.
constexpr uint64_t kEventTriggerMaxSaveHeap = sizeof(void*) == 4 ? 32ull << 20 : 64ull << 20;
constexpr uint64_t kEventTriggerMaxDatabaseBytes = 32ull << 20;
// The largest file read at all: its text is held through the save and once
// more while SQLite writes it, so the charge refuses anything this large.
constexpr uint64_t kEventTriggerMaxRuleFileRead = kEventTriggerMaxSaveHeap / 2;

// Bytes the C library's heap takes for a block of `request` bytes: its size
// word and rounding, or a mapped block's pages.
uint64_t HeapBlockBytes(uint64_t request);
// The heap of a std::string of `length` bytes, copied or built in any way:
// a string that grows out of its inline room takes at least twice that room.
uint64_t StringHeapBytes(uint64_t length);

// What a JSON text tells before it is parsed.
struct EventTriggerJsonTextScan {
    // Objects, arrays, strings, numbers and literals.
    uint64_t values = 0;
    // Bytes outside the white space between tokens.
    uint64_t contentBytes = 0;
    // The longest string or name as written, escapes included.
    uint64_t longestString = 0;
    // The parsed tree's heap.
    uint64_t treeBytes = 0;
    // The names of the object with the most, copied into a set as a
    // Condition's are while its repeated names are found.
    uint64_t largestNameSet = 0;
    bool escapedNul = false;
    // A NUL byte itself inside a string or name: cJSON's text ends there.
    bool rawNul = false;
    // The first byte below 0x20 between tokens that is not JSON's white
    // space (a NUL among them), -1 for none: cJSON skips them all as blanks.
    int strayControl = -1;
};
EventTriggerJsonTextScan ScanJsonText(const std::string& text);

// The heap a save holds at once, part by part, and the database it writes.
struct EventTriggerRuleFileCharge {
    // The file's text, held from its read to the end of the save.
    uint64_t text = 0;
    // The JSON tree, held while the model is built.
    uint64_t tree = 0;
    // What building the model holds beside them: copies of a text, one
    // Condition's names, the rules' duplicate keys.
    uint64_t parse = 0;
    // The records with their texts and their lists as reserved.
    uint64_t model = 0;
    // SQLite's work while the model is written, its largest row included.
    uint64_t save = 0;
    uint64_t database = 0;
    // The rule items listed, taken or not.
    uint64_t rules = 0;
    uint64_t Heap() const { return text + model + (tree + parse > save ? tree + parse : save); }
};
// Adds what the rule list will build, model and database, to `charge`.
void ChargeRuleList(const IEventTriggerJsonValue& groups, EventTriggerRuleFileCharge* charge);

// Turns a rule file into a model. Lenient: a bad group or rule is skipped,
// counted and described in a warning; only a text that is not a JSON object,
// whose rule list is not an array, or that passes a limit above fails as a
// whole.
class EventTriggerRuleParser {
public:
    explicit EventTriggerRuleParser(IEventTriggerRuleHandler* handler = nullptr);
    void SetHandler(IEventTriggerRuleHandler* handler);

    // The model receives everything parsed so far, on success and on failure,
    // and the text itself as its raw JSON.
    bool Parse(std::string text, const EventTriggerRuleConfigInfo& info, EventTriggerRuleConfigModel* model) const;
    // Whether Parse would take the text, without building its model: the
    // refusal's warning, empty when taken. `charge` receives what was charged.
    std::string Admit(const std::string& text, EventTriggerRuleFileCharge* charge) const;

private:
    bool ParseText(const std::string& text, EventTriggerRuleConfigModel& model) const;
    // Everything that decides on the whole text before its model is built;
    // `document` then holds its tree.
    std::string AdmitText(const std::string& text, IEventTriggerJsonDocument& document,
                          EventTriggerRuleFileCharge& charge) const;
    bool ParseOneRule(const IEventTriggerJsonValue& item, int32_t sourceType, int32_t sourceIndex, int index,
                      std::set<std::string>& keys, EventTriggerRuleConfigModel& model) const;
    void ParseConditions(const IEventTriggerJsonValue& value, uint32_t position,
                         EventTriggerRuleConfigModel& model) const;
    bool ParseSchedules(const IEventTriggerJsonValue& value, uint32_t position,
                        EventTriggerRuleConfigModel& model) const;
    void AppendWarning(EventTriggerRuleConfigMeta* meta, const std::string& text) const;
};

// Helpers of the parser, visible for the tests.
std::string GetStringMember(const IEventTriggerJsonValue& value, const std::string& name);
int GetIntMember(const IEventTriggerJsonValue& value, const std::string& name, int defaultValue);
std::string TrimString(const std::string& text);
std::vector<std::string> SplitConditionValues(const std::string& text);
// The values SplitConditionValues gives, one at a time, until `visit` answers false.
void ForEachConditionValue(const std::string& text, const std::function<bool(std::string&&)>& visit);
// The first limit above that the file's rule list passes, as a warning; empty
// when none.
std::string FindRuleFileLimitPassed(const IEventTriggerJsonValue& groups);
bool ParseDateRange(const std::string& text, int32_t* start, int32_t* end);
bool ParseWeeklyMask(const std::string& text, int32_t* mask);
bool ParseTimeOfDay(const std::string& text, int32_t* seconds);
bool ParseDailyRange(const std::string& text, int32_t* start, int32_t* end);
bool IsValidEventType(int type);
// Members of an object in document order, each with its own value.
void ForEachObjectMember(const IEventTriggerJsonValue& object, const EventTriggerJsonMemberVisitor& visit);
// The members of a Condition that yield values: a name written again yields
// nothing, as every other lookup in the file takes the first member.
void ForEachConditionMember(const IEventTriggerJsonValue& condition, const EventTriggerJsonMemberVisitor& visit);
std::string MakeDuplicateKey(int32_t sourceType, int32_t sourceIndex, const std::string& eventUuid);

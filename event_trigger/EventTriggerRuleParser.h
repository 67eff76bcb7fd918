#pragma once
// Rule model records, the JSON document interface with its cJSON implementation,
// and the parser that turns a rule file text into a model.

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
// Together they bound the memory a save takes (the JSON tree, the model and
// the database's work), the database it writes, and what an event reads of
// one rule. A file past any of them is refused whole.
constexpr size_t kEventTriggerMaxJsonValues = 200000;
constexpr size_t kEventTriggerMaxRuleGroups = 10000;
constexpr size_t kEventTriggerMaxRules = 20000;
constexpr size_t kEventTriggerMaxRuleConditionValues = 10000;
constexpr size_t kEventTriggerMaxConditionValues = 100000;
constexpr size_t kEventTriggerMaxRuleSchedules = 1000;
constexpr size_t kEventTriggerMaxSchedules = 50000;

// Turns a rule file into a model. Lenient: a bad group or rule is skipped,
// counted and described in a warning; only a text that is not a JSON object,
// whose rule list is not an array, or that passes a limit above fails as a
// whole.
class EventTriggerRuleParser {
public:
    explicit EventTriggerRuleParser(IEventTriggerRuleHandler* handler = nullptr);
    void SetHandler(IEventTriggerRuleHandler* handler);

    // The model receives everything parsed so far, on success and on failure.
    bool Parse(const std::string& text, const EventTriggerRuleConfigInfo& info,
               EventTriggerRuleConfigModel* model) const;

private:
    bool ParseText(const std::string& text, EventTriggerRuleConfigModel& model) const;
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
// The values (objects, arrays, strings, numbers, literals) of a JSON text,
// counted from the text alone; counting stops once past `limit`.
size_t CountJsonValues(const std::string& text, size_t limit);
// The first limit above that the file's rule list passes, as a warning; empty
// when none. `rules` receives the number of rule items it lists.
std::string FindRuleFileLimitPassed(const IEventTriggerJsonValue& groups, size_t* rules);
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

#pragma once
// What the rule worker needs of every stored rule to decide a fact without a
// query per candidate: the rules grouped by source and event type in rule id
// order, the order in which their condition keys first appear, their
// schedules, which rules hold each Credential and PerID value (found by a
// hash of the value, each distinct value kept once), and the last trigger
// time stored for each rule's UUID. Built from the database's rows; held
// between events, so kept compact.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "event_trigger/EventTriggerRuleParser.h"

class EventTriggerRuleIndex {
public:
    enum ConditionKey : uint8_t { kNoKey = 0, kCredentialKey = 1, kPerIdKey = 2, kOtherKey = 3 };
    static constexpr int kKeyBits = 2;
    static constexpr int kMaxKeys = 3;

    struct Schedule {
        int32_t dateStart;
        int32_t dateEnd;
        int32_t weeklyMask;
        int32_t dailyStartSec;
        int32_t dailyEndSec;
    };

    struct Rule {
        int64_t ruleId;
        int64_t createdAt;
        uint32_t textBegin;
        uint32_t uuidLength;
        uint32_t descriLength;
        int32_t needReportPic;
        int32_t frequencyTime;
        int32_t frequencyUnit;
        uint32_t scheduleBegin;
        uint32_t scheduleCount;
        // The keys as they first appear, kKeyBits each from the low end, up
        // to and including the first key that is neither Credential nor PerID.
        uint8_t keys;
    };

    // Positions [begin, end) of one source and event type's rules.
    struct Range {
        uint32_t begin = 0;
        uint32_t end = 0;
    };

    // The most each part may take, read from the database before the rows:
    // each is reserved once at its size, so building holds little beyond
    // what the index keeps.
    struct Sizes {
        size_t rules = 0;
        size_t textBytes = 0;
        size_t credentials = 0;
        size_t credentialBytes = 0;
        size_t perIds = 0;
        size_t perIdBytes = 0;
    };

    // Building, in this order: Reserve; every rule by (source type, source
    // index, event type, rule id); then BeginDetails; then conditions by
    // condition id; CountSchedule for every schedule row, then
    // BeginSchedules and the schedules in any order; then Finish. Each step
    // answers false once the rows pass what a rule file may hold (or, for a
    // schedule, what was counted), and the index is then not to be used.
    void Reserve(const Sizes& most);
    bool AddRule(const EventTriggerRuleRecord& rule, std::string_view uuid, std::string_view descri);
    void BeginDetails();
    bool AddCondition(int64_t ruleId, std::string_view key, std::string_view value);
    bool CountSchedule(int64_t ruleId);
    void BeginSchedules();
    bool AddSchedule(int64_t ruleId, const EventTriggerScheduleRecord& schedule);
    void Finish();

    Range Candidates(int32_t sourceType, int32_t sourceIndex, int32_t eventType) const;
    // Positions within `range` whose rule holds exactly `value` under `key`, ascending.
    void Holders(ConditionKey key, const std::string& value, Range range, std::vector<uint32_t>* positions) const;

    // The trigger time stored for the rule's UUID, 0 when none is; kept in
    // step by the storage as it stores new ones.
    int64_t LastTrigger(uint32_t position) const { return lastTriggers_[position]; }
    void SetLastTrigger(const std::string& eventUuid, int64_t timestamp);

    const Rule& At(uint32_t position) const { return rules_[position]; }
    const char* Uuid(const Rule& rule) const { return texts_.data() + rule.textBegin; }
    const char* Descri(const Rule& rule) const { return texts_.data() + rule.textBegin + rule.uuidLength; }
    const Schedule* Schedules(const Rule& rule) const { return schedules_.data() + rule.scheduleBegin; }
    // The rule as the candidate query reads it.
    EventTriggerRuleRecord Record(uint32_t position) const;

private:
    struct Group {
        int32_t sourceType;
        int32_t sourceIndex;
        int32_t eventType;
        uint32_t begin;
    };
    struct Entry {
        uint32_t hash;
        uint32_t position;
        // The value's bytes in values_.
        uint32_t valueBegin;
        uint32_t valueLength;
    };
    static uint32_t Hash(std::string_view value);
    uint32_t* ValueSlot(ConditionKey key, uint32_t hash, std::string_view value);
    void GrowValueSlots();
    bool PositionOf(int64_t ruleId, uint32_t* position);
    std::string_view UuidView(uint32_t position) const;

    std::vector<Group> groups_;
    std::vector<Rule> rules_;
    std::vector<Schedule> schedules_;
    std::vector<Entry> credentials_;
    std::vector<Entry> perIds_;
    std::string texts_;
    std::string values_;
    std::vector<int64_t> lastTriggers_;
    // Positions by UUID.
    std::vector<uint32_t> byUuid_;
    // Only while building.
    std::vector<std::pair<int64_t, uint32_t>> byRuleId_;
    // Each distinct value's latest entry, found by hash: open addressing,
    // (entry << 1 | PerID) + 1 a slot, 0 for none.
    std::vector<uint32_t> valueSlots_;
    size_t valueSlotsUsed_ = 0;
    // Where PositionOf last found a rule id in byRuleId_.
    size_t lastFound_ = 0;
    size_t conditionCount_ = 0;
    size_t scheduleCount_ = 0;
};

/*
 * Packs a rule set into flat arrays and finds the rules that belong to a source and hold a
 * condition value. A rule's position in rules_ is the handle shared by groups, conditions,
 * schedules, UUID order and trigger times. Loading goes in phases: Reserve, AddRule in ascending
 * order of source type, source index and event type, BeginDetails, then conditions and two passes
 * over the schedules, and last Finish, which drops the loading tables and sorts the rest for
 * binary search. From then on Candidates narrows an event to a range of positions, and Holders
 * picks those in it with a given value.
 */
#include "event_trigger/EventTriggerRuleIndex.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <tuple>

namespace {

const char kCredential[] = "Credential";
const char kPerId[] = "PerID";

template <typename T>
void Compact(std::vector<T>* items) {
    // What is held between events is counted block by block: no spare room.
    if (items->capacity() != items->size()) std::vector<T>(items->begin(), items->end()).swap(*items);
}

void Compact(std::string* text) {
    if (text->capacity() != text->size()) std::string(*text).swap(*text);
}

}  // namespace

// Folds the upper half of a 64-bit hash into the lower. The cast keeps the shift by 32 defined
// where size_t has 32 bits; there it adds nothing. Different texts may share a hash, so lookups
// also compare the bytes.
uint32_t EventTriggerRuleIndex::Hash(std::string_view value) {
    const size_t full = std::hash<std::string_view>()(value);
    return static_cast<uint32_t>(full ^ (static_cast<uint64_t>(full) >> 32));
}

// Room is taken once up front because a growing vector holds its old and new blocks together.
// BeginDetails sizes its hash table from the capacities set here, so this comes first.
void EventTriggerRuleIndex::Reserve(const Sizes& most) {
    // Past a rule file's limits the rows are refused anyway.
    const size_t maxText = kEventTriggerMaxRuleFileSize;
    rules_.reserve(std::min(most.rules, kEventTriggerMaxRules));
    byRuleId_.reserve(rules_.capacity());
    texts_.reserve(std::min(most.textBytes, maxText));
    credentials_.reserve(std::min(most.credentials, kEventTriggerMaxConditionValues));
    perIds_.reserve(std::min(most.perIds, kEventTriggerMaxConditionValues));
    values_.reserve(std::min(most.credentialBytes + most.perIdBytes, maxText));
}

// False leaves the index unchanged. Rules must arrive sorted by source type, source index and
// event type: a new group opens whenever one of them changes, and Candidates searches the groups
// by binary search.
bool EventTriggerRuleIndex::AddRule(const EventTriggerRuleRecord& rule, std::string_view uuid,
                                    std::string_view descri) {
    const size_t textBytes = uuid.size() + descri.size();
    if (rules_.size() >= kEventTriggerMaxRules ||
        texts_.size() + textBytes > static_cast<size_t>(kEventTriggerMaxRuleFileSize)) {
        return false;
    }
    if (groups_.empty() || groups_.back().sourceType != rule.sourceType ||
        groups_.back().sourceIndex != rule.sourceIndex || groups_.back().eventType != rule.eventType) {
        // A group stores only its first position; it ends where the next one begins, or at the
        // last rule.
        groups_.push_back({rule.sourceType, rule.sourceIndex, rule.eventType, static_cast<uint32_t>(rules_.size())});
    }
    Rule packed{};
    packed.ruleId = rule.ruleId;
    packed.createdAt = rule.createdAt;
    packed.textBegin = static_cast<uint32_t>(texts_.size());
    packed.uuidLength = static_cast<uint32_t>(uuid.size());
    packed.descriLength = static_cast<uint32_t>(descri.size());
    packed.needReportPic = rule.needReportPic;
    packed.frequencyTime = rule.frequencyTime;
    packed.frequencyUnit = rule.frequencyUnit;
    texts_.append(uuid.data(), uuid.size());
    texts_.append(descri.data(), descri.size());
    byRuleId_.emplace_back(rule.ruleId, static_cast<uint32_t>(rules_.size()));
    rules_.push_back(packed);
    return true;
}

// Call after the last AddRule: PositionOf needs byRuleId_ sorted, and a rule added later would
// break that order.
void EventTriggerRuleIndex::BeginDetails() {
    std::sort(byRuleId_.begin(), byRuleId_.end());
    valueSlots_.clear();
    valueSlotsUsed_ = 0;
    // The size stays a power of two so that a mask can replace the modulo. Room for 10 credentials
    // and 5 person ids needs at least 30 slots, which gives 32.
    size_t slots = 16;
    while (slots < 2 * (credentials_.capacity() + perIds_.capacity())) slots *= 2;
    valueSlots_.assign(slots, 0);
}

bool EventTriggerRuleIndex::PositionOf(int64_t ruleId, uint32_t* position) {
    // A rule's rows come together, and rules mostly in id order: the rule
    // found last or the next one is tried before searching.
    for (size_t at = lastFound_; at < byRuleId_.size() && at <= lastFound_ + 1; ++at) {
        if (byRuleId_[at].first != ruleId) continue;
        lastFound_ = at;
        *position = byRuleId_[at].second;
        return true;
    }
    // Position 0 in the wanted pair makes the search land on the first entry of the id, whatever
    // its position.
    auto it = std::lower_bound(byRuleId_.begin(), byRuleId_.end(), std::make_pair(ruleId, uint32_t(0)));
    if (it == byRuleId_.end() || it->first != ruleId) return false;
    lastFound_ = static_cast<size_t>(it - byRuleId_.begin());
    *position = it->second;
    return true;
}

// The slot of the value under `key`: the one holding it, or the empty one
// where it goes.
uint32_t* EventTriggerRuleIndex::ValueSlot(ConditionKey key, uint32_t hash, std::string_view value) {
    const uint32_t perId = key == kPerIdKey ? 1 : 0;
    const size_t mask = valueSlots_.size() - 1;
    // Linear probing, wrapping at the end. It stops because AddCondition keeps at least half of
    // the slots empty.
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        uint32_t& slot = valueSlots_[at];
        if (slot == 0) return &slot;
        // A slot holds the entry's index doubled, plus one for a kPerIdKey value, plus one more so
        // that zero can mean empty. Index 5 in perIds_ is stored as 12; taking one off gives 11,
        // whose low bit is 1 and whose half is 5. Both kinds share the table, so the same text
        // under each key has two slots.
        if (((slot - 1) & 1) != perId) continue;
        const Entry& e = (perId ? perIds_ : credentials_)[(slot - 1) >> 1];
        if (e.hash == hash && std::string_view(values_.data() + e.valueBegin, e.valueLength) == value) return &slot;
    }
}

void EventTriggerRuleIndex::GrowValueSlots() {
    std::vector<uint32_t> old;
    old.swap(valueSlots_);
    valueSlots_.assign(old.size() * 2, 0);
    const size_t mask = valueSlots_.size() - 1;
    // The stored hashes are enough to place the slots again. The values are already distinct, so
    // no text is compared.
    for (uint32_t slot : old) {
        if (slot == 0) continue;
        const Entry& e = ((slot - 1) & 1 ? perIds_ : credentials_)[(slot - 1) >> 1];
        size_t at = e.hash & mask;
        while (valueSlots_[at] != 0) at = (at + 1) & mask;
        valueSlots_[at] = slot;
    }
}

// False means a limit was passed. Rows that are skipped below still count towards the number of
// conditions.
bool EventTriggerRuleIndex::AddCondition(int64_t ruleId, std::string_view key, std::string_view value) {
    if (++conditionCount_ > kEventTriggerMaxConditionValues ||
        values_.size() + value.size() > static_cast<size_t>(kEventTriggerMaxRuleFileSize)) {
        return false;
    }
    uint32_t position = 0;
    // A condition of no stored rule is never read.
    if (!PositionOf(ruleId, &position)) return true;
    const ConditionKey code = key == kCredential ? kCredentialKey : key == kPerId ? kPerIdKey : kOtherKey;
    // The rule's distinct keys, packed from the low bits up in the order first seen. The loop
    // stops at the first free place, which is where a new key goes; a repeated key changes
    // nothing.
    uint8_t& keys = rules_[position].keys;
    bool seen = false;
    int count = 0;
    for (; count < kMaxKeys; ++count) {
        const int held = (keys >> (count * kKeyBits)) & 3;
        if (held == kNoKey) break;
        seen = seen || held == code;
        // Matching never looks past an unknown key.
        if (held == kOtherKey) seen = true;
    }
    if (!seen && count < kMaxKeys) keys = static_cast<uint8_t>(keys | (code << (count * kKeyBits)));
    // An empty value never matches: the fact's own must not be empty.
    if (code == kOtherKey || value.empty()) return true;
    std::vector<Entry>& entries = code == kCredentialKey ? credentials_ : perIds_;
    // Growing must come before ValueSlot, whose result points into the table. With 16 slots the
    // eighth value still fits, and the ninth doubles the table to 32.
    if (2 * (valueSlotsUsed_ + 1) > valueSlots_.size()) GrowValueSlots();
    const uint32_t hash = Hash(value);
    uint32_t* slot = ValueSlot(code, hash, value);
    // Many rules often hold the same value: its bytes are kept once.
    Entry entry{hash, position, static_cast<uint32_t>(values_.size()), static_cast<uint32_t>(value.size())};
    if (*slot != 0) {
        // The slot leads to the newest entry of this value, so a repeat is noticed only while no
        // other rule has added the value in between. Holders copes with any repeat that remains.
        const Entry& latest = entries[(*slot - 1) >> 1];
        // A rule's values are read together: one it holds twice is one entry.
        if (latest.position == position) return true;
        entry.valueBegin = latest.valueBegin;
    } else {
        values_.append(value.data(), value.size());
        ++valueSlotsUsed_;
    }
    *slot = (static_cast<uint32_t>(entries.size()) << 1 | (code == kPerIdKey ? 1 : 0)) + 1;
    // The slot above was given the size before this push, so it now leads to this entry.
    entries.push_back(entry);
    return true;
}

// First pass over the schedules. Unlike conditions, those of rules not held here do not count
// towards the limit.
bool EventTriggerRuleIndex::CountSchedule(int64_t ruleId) {
    if (scheduleCount_ >= kEventTriggerMaxSchedules) return false;
    uint32_t position = 0;
    if (!PositionOf(ruleId, &position)) return true;
    ++scheduleCount_;
    ++rules_[position].scheduleCount;
    return true;
}

// Each rule's schedules stand together in rule order, placed where the
// counts put them: no list of them is held beside.
void EventTriggerRuleIndex::BeginSchedules() {
    uint32_t begin = 0;
    for (Rule& rule : rules_) {
        rule.scheduleBegin = begin;
        begin += rule.scheduleCount;
        // The count starts again from zero as AddSchedule's fill mark. Counts of 2, 0 and 3 give
        // begins of 0, 2 and 2, and 5 places in all.
        rule.scheduleCount = 0;
    }
    schedules_.assign(begin, Schedule{});
}

bool EventTriggerRuleIndex::AddSchedule(int64_t ruleId, const EventTriggerScheduleRecord& schedule) {
    uint32_t position = 0;
    if (!PositionOf(ruleId, &position)) return true;
    Rule& rule = rules_[position];
    const uint32_t at = rule.scheduleBegin + rule.scheduleCount;
    const uint32_t end = position + 1 < rules_.size() ? rules_[position + 1].scheduleBegin
                                                      : static_cast<uint32_t>(schedules_.size());
    // More schedules than were counted for this rule would run into the next rule's places.
    if (at >= end) return false;
    schedules_[at] = {schedule.dateStart, schedule.dateEnd, schedule.weeklyMask, schedule.dailyStartSec,
                      schedule.dailyEndSec};
    ++rule.scheduleCount;
    return true;
}

void EventTriggerRuleIndex::Finish() {
    // Sorting the entries makes the indexes held in the slots stale, so the table goes first.
    // Swapping with an empty vector frees its block, which clear() would not.
    std::vector<uint32_t>().swap(valueSlots_);
    for (std::vector<Entry>* entries : {&credentials_, &perIds_}) {
        auto text = [this](const Entry& e) { return std::string_view(values_.data() + e.valueBegin, e.valueLength); };
        // Holders searches by hash and then position, so the order must start with these. Text
        // comes last, which puts equal values of one rule side by side.
        std::sort(entries->begin(), entries->end(), [&](const Entry& a, const Entry& b) {
            if (a.hash != b.hash) return a.hash < b.hash;
            if (a.position != b.position) return a.position < b.position;
            return text(a) < text(b);
        });
        Compact(entries);
    }
    // From here on PositionOf finds no rule.
    std::vector<std::pair<int64_t, uint32_t>>().swap(byRuleId_);
    // Spare room is left only where rows were skipped.
    Compact(&values_);
    Compact(&rules_);
    Compact(&texts_);
    Compact(&groups_);
    lastTriggers_.assign(rules_.size(), 0);
    // Positions ordered by UUID, so that SetLastTrigger can search while rules_ keeps its group
    // order.
    byUuid_.resize(rules_.size());
    for (uint32_t i = 0; i < byUuid_.size(); ++i) byUuid_[i] = i;
    std::stable_sort(byUuid_.begin(), byUuid_.end(),
                     [this](uint32_t a, uint32_t b) { return UuidView(a) < UuidView(b); });
}

EventTriggerRuleIndex::Range EventTriggerRuleIndex::Candidates(int32_t sourceType, int32_t sourceIndex,
                                                               int32_t eventType) const {
    auto key = [](const Group& g) { return std::make_tuple(g.sourceType, g.sourceIndex, g.eventType); };
    const auto wanted = std::make_tuple(sourceType, sourceIndex, eventType);
    auto it = std::lower_bound(groups_.begin(), groups_.end(), wanted,
                               [&](const Group& g, const decltype(wanted)& w) { return key(g) < w; });
    Range range;
    if (it == groups_.end() || key(*it) != wanted) return range;
    range.begin = it->begin;
    // With groups beginning at 0, 4 and 9 and 12 rules in all, the second covers positions 4 to 8
    // and the last 9 to 11.
    range.end = it + 1 == groups_.end() ? static_cast<uint32_t>(rules_.size()) : (it + 1)->begin;
    return range;
}

// Gives the positions in ascending order, each once. The search starts at the first entry with
// this hash inside the range and ends when either the hash or the range does.
void EventTriggerRuleIndex::Holders(ConditionKey key, const std::string& value, Range range,
                                    std::vector<uint32_t>* positions) const {
    positions->clear();
    if (value.empty() || range.begin == range.end) return;
    const std::vector<Entry>& entries = key == kCredentialKey ? credentials_ : perIds_;
    const uint32_t hash = Hash(value);
    auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(hash, range.begin),
                               [](const Entry& e, const std::pair<uint32_t, uint32_t>& wanted) {
                                   return e.hash != wanted.first ? e.hash < wanted.first : e.position < wanted.second;
                               });
    const std::string_view wanted(value);
    for (; it != entries.end() && it->hash == hash && it->position < range.end; ++it) {
        // A position already taken is skipped. An entry with the same hash but another text is
        // passed over without ending the search.
        if (!positions->empty() && positions->back() == it->position) continue;
        if (std::string_view(values_.data() + it->valueBegin, it->valueLength) == wanted)
            positions->push_back(it->position);
    }
}

std::string_view EventTriggerRuleIndex::UuidView(uint32_t position) const {
    return std::string_view(Uuid(rules_[position]), rules_[position].uuidLength);
}

// Sets the time for every rule with this UUID, since several may share it; an unknown UUID changes
// nothing. Needs the order built by Finish.
void EventTriggerRuleIndex::SetLastTrigger(const std::string& eventUuid, int64_t timestamp) {
    const std::string_view uuid(eventUuid);
    auto first = std::lower_bound(byUuid_.begin(), byUuid_.end(), uuid,
                                  [this](uint32_t p, std::string_view u) { return UuidView(p) < u; });
    for (; first != byUuid_.end() && UuidView(*first) == uuid; ++first) lastTriggers_[*first] = timestamp;
}

EventTriggerRuleRecord EventTriggerRuleIndex::Record(uint32_t position) const {
    const Rule& rule = rules_[position];
    // Finds the first group beginning after the position and steps back one. With begins of 0, 4
    // and 9, position 6 finds 9 and lands on 4. The position must be that of a held rule.
    auto group = std::upper_bound(groups_.begin(), groups_.end(), position,
                                  [](uint32_t p, const Group& g) { return p < g.begin; }) -
                 1;
    EventTriggerRuleRecord record;
    record.ruleId = rule.ruleId;
    record.sourceType = group->sourceType;
    record.sourceIndex = group->sourceIndex;
    record.eventType = group->eventType;
    record.eventUuid.assign(Uuid(rule), rule.uuidLength);
    record.eventDescri.assign(Descri(rule), rule.descriLength);
    record.needReportPic = rule.needReportPic;
    record.frequencyTime = rule.frequencyTime;
    record.frequencyUnit = rule.frequencyUnit;
    record.createdAt = rule.createdAt;
    return record;
}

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
    std::vector<T>(items->begin(), items->end()).swap(*items);
}

}  // namespace

uint32_t EventTriggerRuleIndex::Hash(const std::string& value) {
    const size_t full = std::hash<std::string_view>()(std::string_view(value));
    return static_cast<uint32_t>(full ^ (static_cast<uint64_t>(full) >> 32));
}

bool EventTriggerRuleIndex::AddRule(const EventTriggerRuleRecord& rule) {
    const size_t textBytes = rule.eventUuid.size() + rule.eventDescri.size();
    if (rules_.size() >= kEventTriggerMaxRules ||
        texts_.size() + textBytes > static_cast<size_t>(kEventTriggerMaxRuleFileSize)) {
        return false;
    }
    if (groups_.empty() || groups_.back().sourceType != rule.sourceType ||
        groups_.back().sourceIndex != rule.sourceIndex || groups_.back().eventType != rule.eventType) {
        groups_.push_back({rule.sourceType, rule.sourceIndex, rule.eventType, static_cast<uint32_t>(rules_.size())});
    }
    Rule packed{};
    packed.ruleId = rule.ruleId;
    packed.createdAt = rule.createdAt;
    packed.textBegin = static_cast<uint32_t>(texts_.size());
    packed.uuidLength = static_cast<uint32_t>(rule.eventUuid.size());
    packed.descriLength = static_cast<uint32_t>(rule.eventDescri.size());
    packed.needReportPic = rule.needReportPic;
    packed.frequencyTime = rule.frequencyTime;
    packed.frequencyUnit = rule.frequencyUnit;
    texts_ += rule.eventUuid;
    texts_ += rule.eventDescri;
    byRuleId_.emplace_back(rule.ruleId, static_cast<uint32_t>(rules_.size()));
    rules_.push_back(packed);
    return true;
}

void EventTriggerRuleIndex::BeginDetails() {
    std::sort(byRuleId_.begin(), byRuleId_.end());
}

bool EventTriggerRuleIndex::PositionOf(int64_t ruleId, uint32_t* position) const {
    auto it = std::lower_bound(byRuleId_.begin(), byRuleId_.end(), std::make_pair(ruleId, uint32_t(0)));
    if (it == byRuleId_.end() || it->first != ruleId) return false;
    *position = it->second;
    return true;
}

bool EventTriggerRuleIndex::AddCondition(int64_t ruleId, const std::string& key, const std::string& value) {
    if (++conditionCount_ > kEventTriggerMaxConditionValues ||
        values_.size() + value.size() > static_cast<size_t>(kEventTriggerMaxRuleFileSize)) {
        return false;
    }
    uint32_t position = 0;
    // A condition of no stored rule is never read.
    if (!PositionOf(ruleId, &position)) return true;
    const ConditionKey code = key == kCredential ? kCredentialKey : key == kPerId ? kPerIdKey : kOtherKey;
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
    if (code != kOtherKey && !value.empty()) {
        (code == kCredentialKey ? credentials_ : perIds_)
            .push_back({Hash(value), position, static_cast<uint32_t>(values_.size()),
                        static_cast<uint32_t>(value.size())});
        values_ += value;
    }
    return true;
}

bool EventTriggerRuleIndex::AddSchedule(int64_t ruleId, const EventTriggerScheduleRecord& schedule) {
    if (pendingSchedules_.size() >= kEventTriggerMaxSchedules) return false;
    uint32_t position = 0;
    if (!PositionOf(ruleId, &position)) return true;
    pendingSchedules_.push_back({position,
                                 {schedule.dateStart, schedule.dateEnd, schedule.weeklyMask,
                                  schedule.dailyStartSec, schedule.dailyEndSec}});
    return true;
}

void EventTriggerRuleIndex::Finish() {
    std::stable_sort(pendingSchedules_.begin(), pendingSchedules_.end(),
                     [](const std::pair<uint32_t, Schedule>& a, const std::pair<uint32_t, Schedule>& b) {
                         return a.first < b.first;
                     });
    schedules_.clear();
    schedules_.reserve(pendingSchedules_.size());
    for (const auto& pending : pendingSchedules_) {
        Rule& rule = rules_[pending.first];
        if (rule.scheduleCount == 0) rule.scheduleBegin = static_cast<uint32_t>(schedules_.size());
        ++rule.scheduleCount;
        schedules_.push_back(pending.second);
    }
    std::string packed;
    for (std::vector<Entry>* entries : {&credentials_, &perIds_}) {
        PackValues(entries, &packed);
        Compact(entries);
    }
    // Copied at its size: the packed text grew by doubling.
    values_ = std::string(packed.data(), packed.size());
    lastTriggers_.assign(rules_.size(), 0);
    byUuid_.resize(rules_.size());
    for (uint32_t i = 0; i < byUuid_.size(); ++i) byUuid_[i] = i;
    std::stable_sort(byUuid_.begin(), byUuid_.end(),
                     [this](uint32_t a, uint32_t b) { return UuidView(a) < UuidView(b); });
    std::vector<std::pair<uint32_t, Schedule>>().swap(pendingSchedules_);
    std::vector<std::pair<int64_t, uint32_t>>().swap(byRuleId_);
    Compact(&groups_);
    Compact(&rules_);
    std::string(texts_).swap(texts_);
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
    range.end = it + 1 == groups_.end() ? static_cast<uint32_t>(rules_.size()) : (it + 1)->begin;
    return range;
}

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
        if (!positions->empty() && positions->back() == it->position) continue;
        if (std::string_view(values_.data() + it->valueBegin, it->valueLength) == wanted)
            positions->push_back(it->position);
    }
}

std::string_view EventTriggerRuleIndex::UuidView(uint32_t position) const {
    return std::string_view(Uuid(rules_[position]), rules_[position].uuidLength);
}

// Sorts the entries by hash and rule and keeps each distinct value once:
// many rules often hold the same one.
void EventTriggerRuleIndex::PackValues(std::vector<Entry>* entries, std::string* packed) const {
    auto text = [this](const Entry& e) { return std::string_view(values_.data() + e.valueBegin, e.valueLength); };
    std::sort(entries->begin(), entries->end(), [&](const Entry& a, const Entry& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        if (a.position != b.position) return a.position < b.position;
        return text(a) < text(b);
    });
    std::vector<Entry> kept;
    kept.reserve(entries->size());
    // The distinct values of the current hash already packed; few but for collisions.
    std::vector<std::pair<uint32_t, uint32_t>> seen;
    for (size_t i = 0; i < entries->size(); ++i) {
        Entry e = (*entries)[i];
        const std::string_view value = text(e);
        if (i == 0 || (*entries)[i - 1].hash != e.hash) seen.clear();
        if (!kept.empty() && kept.back().hash == e.hash && kept.back().position == e.position &&
            std::string_view(packed->data() + kept.back().valueBegin, kept.back().valueLength) == value) {
            continue;
        }
        uint32_t begin = static_cast<uint32_t>(packed->size());
        bool found = false;
        for (size_t s = 0; s < seen.size() && s < 8; ++s) {
            if (std::string_view(packed->data() + seen[s].first, seen[s].second) == value) {
                begin = seen[s].first;
                found = true;
                break;
            }
        }
        if (!found) {
            packed->append(value.data(), value.size());
            seen.emplace_back(begin, e.valueLength);
        }
        e.valueBegin = begin;
        kept.push_back(e);
    }
    entries->swap(kept);
}

void EventTriggerRuleIndex::SetLastTrigger(const std::string& eventUuid, int64_t timestamp) {
    const std::string_view uuid(eventUuid);
    auto first = std::lower_bound(byUuid_.begin(), byUuid_.end(), uuid,
                                  [this](uint32_t p, std::string_view u) { return UuidView(p) < u; });
    for (; first != byUuid_.end() && UuidView(*first) == uuid; ++first) lastTriggers_[*first] = timestamp;
}

EventTriggerRuleRecord EventTriggerRuleIndex::Record(uint32_t position) const {
    const Rule& rule = rules_[position];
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

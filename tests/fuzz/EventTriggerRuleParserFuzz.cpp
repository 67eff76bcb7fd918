// Rule files come from a remote service: feed the parser arbitrary text and
// check the model it gives back against the rules it promises. The same text
// then goes the host's way, as a rule file saved through the manager into a
// scratch database, and every rule of the model must come back from storage
// with its own conditions and schedules.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "FuzzSeedReplay.h"
#include "event_trigger/EventTriggerRuleManager.h"
#include "event_trigger/EventTriggerRuleParser.h"
#include "support/EventTriggerRecords.h"
#include "support/FakeRuleHandler.h"

namespace {

// A manager with its database in a scratch directory, removed at exit.
class SaveRig {
public:
    SaveRig() {
        // Memory-backed where there is one: a save syncs the database file.
        char tmpl[] = "/dev/shm/fuzz-rule-file-XXXXXX";
        char fallback[] = "/tmp/fuzz-rule-file-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) std::abort();
        dir_ = made;
        ruleFile_ = dir_ + "/rules.json";
        EventTriggerRuleManagerConfig config;
        std::snprintf(config.dbPath, sizeof(config.dbPath), "%s/rules.db", dir_.c_str());
        std::snprintf(config.pictureDir, sizeof(config.pictureDir), "%s", dir_.c_str());
        std::snprintf(config.secondPictureDir, sizeof(config.secondPictureDir), "%s", dir_.c_str());
        manager_.SetStorageWrapper([this](std::unique_ptr<IEventTriggerRuleStorage> storage) {
            storage_ = storage.get();
            return storage;
        });
        if (!manager_.Initialize(&config) || storage_ == nullptr) std::abort();
    }
    ~SaveRig() {
        manager_.Shutdown();
        unlink(ruleFile_.c_str());
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            unlink((dir_ + "/rules.db" + suffix).c_str());
        rmdir(dir_.c_str());
    }

    bool Save(const std::string& text) {
        host_.ClearLogs();
        FILE* file = std::fopen(ruleFile_.c_str(), "wb");
        if (file == nullptr) std::abort();
        if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file) != text.size()) std::abort();
        std::fclose(file);
        return manager_.UpdateRuleConfig(ruleFile_.c_str(), nullptr);
    }
    IEventTriggerRuleStorage& Storage() { return *storage_; }

private:
    std::string dir_;
    std::string ruleFile_;
    testsupport::FakeRuleHandler host_;
    EventTriggerRuleManager manager_{&host_};
    IEventTriggerRuleStorage* storage_ = nullptr;
};

std::vector<std::string> ConditionTexts(const std::vector<EventTriggerConditionRecord>& conditions) {
    std::vector<std::string> texts;
    for (const auto& c : conditions) texts.push_back(c.conditionKey + "=" + c.conditionValue);
    return texts;
}

std::vector<int32_t> ScheduleIndexes(const std::vector<EventTriggerScheduleRecord>& schedules) {
    std::vector<int32_t> indexes;
    for (const auto& s : schedules) indexes.push_back(s.scheduleIndex);
    return indexes;
}

// What the storage holds after a save is the model, rule by rule. Rules that
// share a source and event type share one candidate query, so a file of many
// such rules is not read back once per rule.
void CheckStored(IEventTriggerRuleStorage& storage, const EventTriggerRuleConfigModel& model,
                 const std::string& text) {
    EventTriggerRuleConfigMeta meta;
    fuzzRequire(storage.LoadConfigMeta(&meta), "load meta");
    fuzzRequire(meta.ruleCount == static_cast<int32_t>(model.rules.size()), "stored rule count");
    fuzzRequire(meta.rawJson == text, "stored raw text");
    // Candidate rule ids by uuid, the last candidate of a uuid winning.
    std::map<std::tuple<int32_t, int32_t, int32_t>, std::map<std::string, int64_t>> storedIds;
    for (uint32_t i = 0; i < model.rules.size(); ++i) {
        const EventTriggerRuleRecord& rule = model.rules[i];
        const auto fact = storedIds.try_emplace({rule.sourceType, rule.sourceIndex, rule.eventType});
        if (fact.second) {
            std::vector<EventTriggerRuleRecord> candidates;
            fuzzRequire(storage.QueryCandidateRules(testsupport::FactFor(rule), &candidates),
                        "query candidates");
            for (const auto& candidate : candidates)
                fact.first->second[candidate.eventUuid] = candidate.ruleId;
        }
        const auto stored = fact.first->second.find(rule.eventUuid);
        fuzzRequire(stored != fact.first->second.end() && stored->second != 0, "saved rule is a candidate");
        std::vector<EventTriggerConditionRecord> conditions;
        std::vector<EventTriggerScheduleRecord> schedules;
        fuzzRequire(storage.QueryConditions(stored->second, &conditions), "query conditions");
        fuzzRequire(storage.QuerySchedules(stored->second, &schedules), "query schedules");
        auto wantConditions = model.conditions.find(i);
        fuzzRequire(ConditionTexts(conditions) == (wantConditions == model.conditions.end()
                                                       ? std::vector<std::string>()
                                                       : ConditionTexts(wantConditions->second)),
                    "saved conditions");
        auto wantSchedules = model.schedules.find(i);
        fuzzRequire(ScheduleIndexes(schedules) == (wantSchedules == model.schedules.end()
                                                       ? std::vector<int32_t>()
                                                       : ScheduleIndexes(wantSchedules->second)),
                    "saved schedules");
    }
}

void CheckModel(const EventTriggerRuleConfigModel& model, bool ok) {
    const auto& meta = model.meta;
    fuzzRequire(meta.warningSummary.size() <= 1024, "summary longer than 1024");
    fuzzRequire(!ok || meta.ruleCount == static_cast<int32_t>(model.rules.size()),
            "ruleCount differs from rules");
    std::set<std::string> keys;
    for (const auto& rule : model.rules) {
        fuzzRequire(rule.sourceType >= 0 && rule.sourceType <= 3, "source type");
        fuzzRequire(rule.sourceIndex >= 1, "source index");
        fuzzRequire(IsValidEventType(rule.eventType), "event type");
        fuzzRequire(!rule.eventUuid.empty() && rule.eventUuid.size() <= kEventTriggerMaxUuidLength, "uuid length");
        fuzzRequire(rule.needReportPic == 0 || rule.needReportPic == 1, "needReportPic");
        fuzzRequire(rule.frequencyTime >= 0, "frequency time");
        fuzzRequire(rule.frequencyUnit == 0 || rule.frequencyUnit == 1, "frequency unit");
        fuzzRequire(keys.insert(MakeDuplicateKey(rule.sourceType, rule.sourceIndex, rule.eventUuid)).second,
                "duplicate key");
    }
    size_t conditionCount = 0;
    for (const auto& entry : model.conditions) {
        fuzzRequire(entry.first < model.rules.size(), "condition key beyond rules");
        fuzzRequire(!entry.second.empty(), "empty condition list");
        // A key's values come from one member, so they stand together.
        std::set<std::string> ended;
        for (size_t i = 0; i < entry.second.size(); ++i) {
            const auto& c = entry.second[i];
            fuzzRequire(!c.conditionValue.empty(), "empty condition value");
            fuzzRequire(ended.count(c.conditionKey) == 0, "condition key yielded twice");
            if (i + 1 == entry.second.size() || entry.second[i + 1].conditionKey != c.conditionKey)
                ended.insert(c.conditionKey);
        }
        conditionCount += entry.second.size();
    }
    fuzzRequire(conditionCount <= meta.rawJson.size(), "more conditions than bytes");
    for (const auto& entry : model.schedules) {
        fuzzRequire(entry.first < model.rules.size(), "schedule key beyond rules");
        for (const auto& s : entry.second) {
            fuzzRequire(s.dailyStartSec >= 0 && s.dailyStartSec <= s.dailyEndSec && s.dailyEndSec <= 86399,
                    "daily");
            fuzzRequire(s.weeklyMask > 0 && s.weeklyMask <= 127, "weekly");
            fuzzRequire(s.dateStart <= s.dateEnd, "date");
        }
    }
}

// Whether a byte below 0x20 other than JSON's white space stands between
// tokens, where cJSON would skip it as a blank.
bool HasStrayControlByte(const std::string& text) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c < 0x20 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static EventTriggerRuleParser parser(nullptr);
    static SaveRig rig;
    if (size > kEventTriggerMaxRuleFileSize) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    EventTriggerRuleConfigInfo info;
    EventTriggerRuleConfigModel model;
    const bool ok = parser.Parse(text, info, &model);
    CheckModel(model, ok);
    // No JSON text holds the byte itself, and a text would end at it.
    fuzzRequire(!ok || text.find('\0') == std::string::npos, "NUL byte taken");
    fuzzRequire(!ok || !HasStrayControlByte(text), "control byte between tokens taken");

    // An empty file is refused before it is parsed; otherwise the save
    // succeeds exactly when the parse does.
    const bool saved = rig.Save(text);
    fuzzRequire(saved == (ok && !text.empty()), "saved exactly what parses");
    if (saved) CheckStored(rig.Storage(), model, text);
    return 0;
}

#ifndef EVENT_TRIGGER_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

// A rule database is a file on the device's storage: open one built from
// arbitrary bytes through the storage factory, run the rule worker's queries
// on it, then save a rule file over it. Whatever the file held, the storage
// must neither crash nor claim a save whose rule it cannot find again.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "event_trigger/SqliteEventTriggerRuleStorage.h"
#include "fuzz/FuzzSeedReplay.h"
#include "support/EventTriggerRecords.h"

namespace {

struct Scratch {
    std::string dir;
    std::string db;
    Scratch() {
        char tmpl[] = "/tmp/fuzz-rules-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        db = dir + "/rules.db";
    }
    ~Scratch() {
        Clear();
        rmdir(dir.c_str());
    }
    void Clear() const {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((db + suffix).c_str());
    }
};

using Source = EventTriggerSourceType;
using testsupport::MakeFact;

// What the rule worker asks for one fact.
void QueryLikeTheWorker(IEventTriggerRuleStorage& storage, const EventTriggerFact& fact) {
    std::vector<EventTriggerRuleRecord> rules;
    if (!storage.QueryCandidateRules(fact, &rules)) return;
    for (const EventTriggerRuleRecord& rule : rules) {
        std::vector<EventTriggerConditionRecord> conditions;
        std::vector<EventTriggerScheduleRecord> schedules;
        EventTriggerFrequencyState state;
        storage.QueryConditions(rule.ruleId, &conditions);
        storage.QuerySchedules(rule.ruleId, &schedules);
        storage.QueryFrequencyState(rule.eventUuid, &state);
    }
}

EventTriggerRuleConfigModel OneRuleModel() {
    EventTriggerRuleConfigModel model;
    EventTriggerRuleRecord rule;
    rule.sourceType = 0;
    rule.sourceIndex = 1;
    rule.eventType = 7;
    rule.eventUuid = "fuzz-rule";
    model.rules.push_back(rule);
    EventTriggerConditionRecord condition;
    condition.conditionKey = "PerID";
    condition.conditionValue = "p1";
    model.conditions[0].push_back(condition);
    EventTriggerScheduleRecord schedule;
    schedule.weeklyMask = 127;
    model.schedules[0].push_back(schedule);
    model.meta.ruleCount = 1;
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch scratch;
    if (size > (1u << 20)) return 0;
    scratch.Clear();
    FILE* file = std::fopen(scratch.db.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    std::unique_ptr<IEventTriggerRuleStorage> storage = CreateEventTriggerRuleStorage();
    if (!storage->Open(scratch.db)) return 0;
    EventTriggerRuleConfigMeta meta;
    storage->LoadConfigMeta(&meta);
    const EventTriggerFact facts[] = {MakeFact(Source::Relay, 1, 5, 0), MakeFact(Source::Relay, 1, 7, 0),
                                      MakeFact(Source::Input, 2, 14, 0), MakeFact(Source::Device, 1, 1, 0),
                                      MakeFact(Source::SecurityRelay, 1, 3, 0)};
    for (const EventTriggerFact& fact : facts) QueryLikeTheWorker(*storage, fact);

    if (storage->SaveRuleConfig(OneRuleModel())) {
        std::vector<EventTriggerRuleRecord> rules;
        fuzzRequire(storage->QueryCandidateRules(MakeFact(Source::Relay, 1, 7, 0), &rules), "query after a save");
        bool found = false;
        for (const EventTriggerRuleRecord& rule : rules) {
            if (rule.eventUuid != "fuzz-rule") continue;
            found = true;
            std::vector<EventTriggerConditionRecord> conditions;
            fuzzRequire(storage->QueryConditions(rule.ruleId, &conditions) && conditions.size() == 1,
                    "saved condition");
        }
        fuzzRequire(found, "saved rule is a candidate");
    }
    storage->Close();
    return 0;
}

#ifndef EVENT_TRIGGER_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

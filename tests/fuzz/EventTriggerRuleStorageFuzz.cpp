// A rule database is a file on the device's storage: open one built from
// arbitrary bytes through the storage factory, run the rule worker's queries
// on it, then save a rule file over it. Whatever the file held, the storage
// must neither crash nor claim a save whose rule it cannot find again, and
// the rule index must decide each fact as the per-candidate queries do.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerRuleManager.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"
#include "fuzz/FuzzSeedReplay.h"
#include "support/EventTriggerRecords.h"
#include "support/NullRuleHandler.h"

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

// Keeps every log line, to compare the two ways of deciding a fact.
class LineKeeper : public testsupport::NullRuleHandler {
public:
    void WriteLog(EventTriggerLogLevel, const char*, const char* function, int line, const char* text) override {
        lines.push_back(std::string(function) + ":" + std::to_string(line) + " " + text);
    }
    std::vector<std::string> lines;
};

std::vector<std::string> Ids(const std::vector<EventTriggerRuleRecord>& rules) {
    std::vector<std::string> ids;
    for (const EventTriggerRuleRecord& rule : rules) ids.push_back(std::to_string(rule.ruleId) + rule.eventUuid);
    return ids;
}

// A file whose B-trees disagree with each other answers each query by the
// tree it reads: two ways of asking need not agree on it, today's neither.
bool IsIntact(const std::string& path) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt* stmt = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
         sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr &&
         std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "ok";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
}

void DecideBothWays(IEventTriggerRuleStorage& storage, EventTriggerFact fact) {
    auto* sqlite = dynamic_cast<SqliteEventTriggerRuleStorage*>(&storage);
    if (sqlite == nullptr) return;
    static LineKeeper keeper;
    EventTriggerLogger::SetHandler(&keeper);
    const EventTriggerRuleMatcher matcher;
    fact.timestamp = 1700000000;
    fact.credential = "c1";
    fact.perId = "p1";
    keeper.lines.clear();
    std::vector<EventTriggerRuleRecord> byCandidate;
    MatchFactRulesByCandidate(storage, matcher, nullptr, fact, &byCandidate);
    const std::vector<std::string> expected = keeper.lines;
    keeper.lines.clear();
    std::vector<EventTriggerRuleRecord> byIndex;
    if (MatchFactRulesByIndex(*sqlite, matcher, nullptr, fact, &byIndex)) {
        fuzzRequire(keeper.lines == expected, "index gives the same log lines");
        fuzzRequire(Ids(byIndex) == Ids(byCandidate), "index gives the same rules");
    }
    keeper.lines.clear();
    EventTriggerLogger::ResetHandlerIf(&keeper);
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
    const bool intact = IsIntact(scratch.db);
    for (const EventTriggerFact& fact : facts) {
        QueryLikeTheWorker(*storage, fact);
        if (intact) DecideBothWays(*storage, fact);
    }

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

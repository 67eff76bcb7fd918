// A rule database is a file on the device's storage: open one built from
// arbitrary bytes through the storage factory, run the rule worker's queries
// on it, then save a rule file over it. Whatever the file held, the storage
// must neither crash nor claim a save whose rule it cannot find again, and
// the rule index must decide each fact as the per-candidate queries do.
// Bytes that are no database file are a recipe instead: rules saved by the
// storage, then cells changed through SQL (whole-number REALs in integer
// columns among them), trigger times stored and facts decided both ways, so
// that most inputs reach rules in the index whatever a mutation did.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerRuleManager.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"
#include "fuzz/FuzzSeedReplay.h"
#include "support/EventTriggerRecords.h"
#include "support/NullRuleHandler.h"

namespace {

// Owns a private temporary directory and the path of the one database file in it. The fuzz entry
// keeps a single static instance, so inputs share the directory and only Clear() separates one
// input from the next. After an abort the destructor does not run and the directory stays behind.
struct Scratch {
    std::string dir;
    std::string db;
    Scratch() {
        char tmpl[] = "/tmp/fuzz-rules-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and dir may be taken only afterwards.
        if (mkdtemp(tmpl) == nullptr) std::abort();
        dir = tmpl;
        db = dir + "/rules.db";
    }
    ~Scratch() {
        // rmdir removes only an empty directory, so the files go first.
        Clear();
        rmdir(dir.c_str());
    }
    void Clear() const {
        // The side files go with the database: SQLite would roll a leftover journal or WAL into
        // the next input's file. Unlinking a file that does not exist just fails, which is fine
        // here.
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
    // Drops the level and the first string but keeps function and line, so two runs compare equal
    // only if they log the same text from the same place in the same order.
    void WriteLog(EventTriggerLogLevel, const char*, const char* function, int line, const char* text) override {
        lines.push_back(std::string(function) + ":" + std::to_string(line) + " " + text);
    }
    std::vector<std::string> lines;
};

// Reduces rules to comparable strings, id then UUID: id 3 with "u2" gives "3u2". Order is kept, so
// the same rules in another order count as a difference.
std::vector<std::string> Ids(const std::vector<EventTriggerRuleRecord>& rules) {
    std::vector<std::string> ids;
    for (const EventTriggerRuleRecord& rule : rules) ids.push_back(std::to_string(rule.ruleId) + rule.eventUuid);
    return ids;
}

// A file whose B-trees disagree with each other answers each query by the
// tree it reads: two ways of asking need not agree on it, today's neither.
bool IsIntact(const std::string& path) {
    sqlite3* db = nullptr;
    // Uses a read-only connection of its own, so the check cannot alter the file that is being
    // judged.
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt* stmt = nullptr;
    // integrity_check yields the single row "ok" or rows describing damage, so the first row
    // decides. Each step runs only if the one before succeeded; finalize accepts a null statement,
    // and the handle is closed even when opening failed.
    ok = ok && sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &stmt, nullptr) == SQLITE_OK &&
         sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr &&
         std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == "ok";
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
}

// Decides the fact twice, first by per-candidate queries and then by the index, with the log
// captured each time, and aborts if lines or rules differ. Callers run it only on a file that
// passed IsIntact, since on a damaged one the two may rightly disagree.
void DecideWithFactAsGiven(IEventTriggerRuleStorage& storage, const EventTriggerFact& fact) {
    auto* sqlite = dynamic_cast<SqliteEventTriggerRuleStorage*>(&storage);
    if (sqlite == nullptr) return;
    static LineKeeper keeper;
    EventTriggerLogger::SetHandler(&keeper);
    const EventTriggerRuleMatcher matcher;
    keeper.lines.clear();
    std::vector<EventTriggerRuleRecord> byCandidate;
    MatchFactRulesByCandidate(storage, matcher, nullptr, fact, &byCandidate);
    // Copied, because the keeper is emptied and reused for the second run.
    const std::vector<std::string> expected = keeper.lines;
    keeper.lines.clear();
    std::vector<EventTriggerRuleRecord> byIndex;
    // When the index returns false there is no answer of its own to hold against the queries, so
    // nothing is compared.
    if (MatchFactRulesByIndex(*sqlite, matcher, nullptr, fact, &byIndex)) {
        fuzzRequire(keeper.lines == expected, "index gives the same log lines");
        fuzzRequire(Ids(byIndex) == Ids(byCandidate), "index gives the same rules");
    }
    keeper.lines.clear();
    EventTriggerLogger::ResetHandlerIf(&keeper);
}

// Takes the fact by value and fills in what the fixed facts lack: a real time (14 November 2023,
// 22:13:20 UTC) and a credential and person id.
void DecideBothWays(IEventTriggerRuleStorage& storage, EventTriggerFact fact) {
    fact.timestamp = 1700000000;
    fact.credential = "c1";
    fact.perId = "p1";
    DecideWithFactAsGiven(storage, fact);
}

// The rule saved over a database input. Its source type 0, index 1 and event type 7 must stay in
// step with the Relay, 1, 7 fact that looks it up after the save.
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
    // Conditions and schedules are keyed by the rule's position in model.rules, not by a rule id.
    model.conditions[0].push_back(condition);
    EventTriggerScheduleRecord schedule;
    schedule.weeklyMask = 127;
    model.schedules[0].push_back(schedule);
    model.meta.ruleCount = 1;
    return model;
}

// The recipe's bytes, read one at a time; 0 once they run out.
class Bytes {
public:
    // Keeps a pointer only, so the input must outlive it. Copying a Bytes copies the read
    // position, not the data.
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Next() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // Gives 0 to n - 1 and uses up one byte. n must not be 0, so callers that pass a rule count
    // check for an empty list first.
    int Below(int n) { return Next() % n; }
    bool Empty() const { return size_ == 0; }

private:
    const uint8_t* data_;
    size_t size_;
};

// Rules and facts draw from the same few values, so conditions are often met. The draws below
// spell out the array lengths as 5 and 6; a changed array needs its bound changed too.
const char* const kValues[] = {"c1", "p1", "", "c2", "a"};
const char* const kKeys[] = {"Credential", "PerID", "Credential", "PerID", "credential", "Floor"};

// Each draw takes the next byte, so adding, removing or reordering draws changes what existing
// seed files mean.
EventTriggerRuleConfigModel RecipeRules(Bytes& in) {
    EventTriggerRuleConfigModel model;
    std::set<std::string> seen;
    for (int i = 0, count = 1 + in.Below(24); i < count; ++i) {
        EventTriggerRuleRecord rule;
        rule.sourceType = in.Below(3);
        rule.sourceIndex = 1 + in.Below(2);
        rule.eventType = 5 + in.Below(3);
        const int uuid = in.Below(8);
        // One draw in eight gives an empty UUID and one gives s0 to s2, which can repeat between
        // rules; the rest are unique by position, such as "u4" for i = 4.
        rule.eventUuid = uuid == 0 ? "" : uuid == 1 ? "s" + std::to_string(in.Below(3)) : "u" + std::to_string(i);
        // The explicit length 8 keeps the NUL and the text after it; without it the string would
        // end at "with".
        rule.eventDescri = in.Below(4) == 0 ? std::string("with\0nul", 8) : "rule " + std::to_string(i);
        if (in.Below(2)) {
            rule.frequencyTime = 1 + in.Below(3);
            rule.frequencyUnit = in.Below(2);
        }
        // The database keeps one rule per source and UUID.
        if (!seen.insert(MakeDuplicateKey(rule.sourceType, rule.sourceIndex, rule.eventUuid)).second) continue;
        // The position this rule will take once pushed. It lags behind i after a skipped
        // duplicate: if i = 1 is dropped, the rule of i = 2 gets position 1.
        const uint32_t at = static_cast<uint32_t>(model.rules.size());
        for (int c = in.Below(4); c > 0; --c) {
            EventTriggerConditionRecord condition;
            condition.conditionKey = kKeys[in.Below(6)];
            condition.conditionValue = kValues[in.Below(5)];
            model.conditions[at].push_back(condition);
        }
        for (int n = in.Below(3); n > 0; --n) {
            EventTriggerScheduleRecord schedule;
            const int date = in.Below(4);
            // Dates are year, month and day as one number. The 2023 starts, 13 to 15 November, lie
            // within the span of times RecipeFact draws, so schedules both admit and refuse facts.
            schedule.dateStart = date == 0 ? 0 : date == 1 ? 20000101 : 20231113 + in.Below(3);
            schedule.dateEnd = schedule.dateStart + in.Below(3);
            schedule.weeklyMask = in.Below(2) ? 0 : in.Next() & 127;
            schedule.dailyStartSec = in.Below(2) ? 0 : in.Below(24) * 3600;
            // Drawn independently of the start, so a window may end before it begins, for instance
            // from 79200 to 21600.
            schedule.dailyEndSec = in.Below(2) ? 86399 : in.Below(24) * 3600;
            model.schedules[at].push_back(schedule);
        }
        model.rules.push_back(rule);
    }
    model.meta.ruleCount = static_cast<int32_t>(model.rules.size());
    return model;
}

struct IntegerColumn {
    const char* table;
    const char* column;
};
// The columns a query compares or reads as integers, keys aside.
const IntegerColumn kIntegerColumns[] = {
    {"event_trigger_rule", "source_type"},        {"event_trigger_rule", "source_index"},
    {"event_trigger_rule", "event_type"},         {"event_trigger_rule", "frequency_time"},
    {"event_trigger_rule", "frequency_unit"},     {"event_trigger_condition", "rule_id"},
    {"event_trigger_schedule", "rule_id"},        {"event_trigger_schedule", "date_start"},
    {"event_trigger_schedule", "date_end"},       {"event_trigger_schedule", "weekly_mask"},
    {"event_trigger_schedule", "daily_start_sec"}, {"event_trigger_schedule", "daily_end_sec"},
    {"event_trigger_frequency_state", "last_trigger_timestamp"},
};
struct TextColumn {
    const char* table;
    const char* column;
};
const TextColumn kTextColumns[] = {
    {"event_trigger_rule", "event_uuid"},
    {"event_trigger_rule", "event_descri"},
    {"event_trigger_condition", "condition_key"},
    {"event_trigger_condition", "condition_value"},
    {"event_trigger_frequency_state", "event_uuid"},
};

// Opens a connection of its own for each call, beside the one the storage may hold. Most callers
// ignore the result: a change SQLite refuses simply leaves the cell as it was.
bool Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Changes one cell through SQL. A whole-number REAL is kept as one only while
// the column's declared type is lifted: SQLite would store it as an integer.
void ChangeCell(Bytes& in, const std::string& path) {
    // OFFSET runs from 0 to 23, enough for the 24 rules a recipe can have. Past the last row the
    // subquery is NULL, no rowid equals it, and the update changes nothing.
    const std::string row = " WHERE rowid=(SELECT rowid FROM %T ORDER BY rowid LIMIT 1 OFFSET " +
                            std::to_string(in.Below(24)) + ");";
    auto where = [&](const char* table) {
        std::string clause = row;
        clause.replace(clause.find("%T"), 2, table);
        return clause;
    };
    if (in.Below(3) == 0) {
        const TextColumn& cell = kTextColumns[in.Below(5)];
        // x'6331' is a blob holding the bytes of "c1", so it differs from the text 'c1' in type
        // alone.
        static const char* const texts[] = {"'c1'", "'p1'", "'u1'", "''", "x'6331'", "NULL", "1"};
        Exec(path, std::string("UPDATE ") + cell.table + " SET " + cell.column + "=" + texts[in.Below(7)] +
                       where(cell.table));
        return;
    }
    const IntegerColumn& cell = kIntegerColumns[in.Below(13)];
    const int kind = in.Below(5);
    // 4294967297 is 2^32 + 1, which reads as 1 if cut to 32 bits. In an INTEGER column the text
    // '1' becomes an integer, while 1.5 stays REAL and x'01' stays a blob.
    static const char* const plain[] = {"0", "1", "2", "4294967297", "1.5", "'1'", "x'01'"};
    if (kind != 0) {
        Exec(path, std::string("UPDATE ") + cell.table + " SET " + cell.column + "=" + plain[in.Below(7)] +
                       where(cell.table));
        return;
    }
    const std::string declared = std::string(cell.column) + " INTEGER";
    const std::string lifted = std::string(cell.column) + " BLOB";
    // Edits the type in the stored CREATE TABLE text, for example "source_type INTEGER" to
    // "source_type BLOB", which converts no values. A connection parses the schema for itself, so
    // the next Exec, on a new one, works with the edited type.
    auto schema = [&](const std::string& from, const std::string& to) {
        return Exec(path, "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=replace(sql, '" + from + "', '" +
                              to + "') WHERE name='" + cell.table + "'; PRAGMA writable_schema=OFF;");
    };
    if (!schema(declared, lifted)) return;
    // The CAST keeps the cell's number and changes only its storage, 7 to 7.0; 1e19 is a whole
    // number beyond the 64-bit integer range.
    static const char* const whole[] = {"CAST(%C AS REAL)", "1.0", "5.0", "1e19", "-0.0"};
    std::string value = whole[in.Below(5)];
    if (value.find("%C") != std::string::npos) value.replace(value.find("%C"), 2, cell.column);
    Exec(path, std::string("UPDATE ") + cell.table + " SET " + cell.column + "=" + value + where(cell.table));
    // Restores the declaration without rewriting any row, so the REAL stays in a column that says
    // INTEGER again.
    schema(lifted, declared);
}

// Mostly a fact of some rule's own source and type, so that it has candidates.
EventTriggerFact RecipeFact(Bytes& in, const EventTriggerRuleConfigModel& model) {
    EventTriggerFact fact;
    fact.sourceType = in.Below(3);
    fact.sourceIndex = 1 + in.Below(2);
    fact.eventType = 5 + in.Below(3);
    if (!model.rules.empty() && in.Below(4) != 0) {
        const EventTriggerRuleRecord& rule =
            model.rules[static_cast<size_t>(in.Below(static_cast<int>(model.rules.size())))];
        fact.sourceType = rule.sourceType;
        fact.sourceIndex = rule.sourceIndex;
        fact.eventType = rule.eventType;
    }
    fact.credential = kValues[in.Below(5)];
    fact.perId = kValues[in.Below(5)];
    // One draw in sixteen gives time 0. The others go from 1699900000 to 1700155000 in steps of
    // 1000 seconds, 13 to 16 November 2023 in UTC.
    fact.timestamp = in.Below(16) == 0 ? 0 : 1699900000 + static_cast<int64_t>(in.Next()) * 1000;
    return fact;
}

void RunRecipe(const Scratch& scratch, Bytes in) {
    std::unique_ptr<IEventTriggerRuleStorage> storage = CreateEventTriggerRuleStorage();
    if (!storage->Open(scratch.db)) return;
    const EventTriggerRuleConfigModel model = RecipeRules(in);
    if (!storage->SaveRuleConfig(model)) return;
    // changed means cells were edited since the last open; intact holds the verdict of the last
    // check. Both are brought up to date only when a fact is about to be decided, so a run of
    // edits costs one reopen.
    bool changed = false;
    bool intact = true;
    // The cap bounds the time one input can take, as an edit opens the database anew up to three
    // times.
    for (int op = 0; op < 48 && !in.Empty(); ++op) {
        switch (in.Below(6)) {
            case 0:
            case 1:
                ChangeCell(in, scratch.db);
                changed = true;
                break;
            case 2:
                if (!model.rules.empty()) {
                    const EventTriggerRuleRecord& rule =
                        model.rules[static_cast<size_t>(in.Below(static_cast<int>(model.rules.size())))];
                    // Trigger times come from the same range as the facts' times, so a stored
                    // trigger can lie before, at or after the fact it is weighed against.
                    storage->UpdateFrequencyState(rule.eventUuid, 1699900000 + static_cast<int64_t>(in.Next()) * 1000);
                }
                break;
            default: {
                if (changed) {
                    // The storage reads its index again only after an open.
                    storage->Close();
                    // The storage may refuse a file whose cells were changed; that ends the input
                    // without being a failure.
                    if (!storage->Open(scratch.db)) return;
                    intact = IsIntact(scratch.db);
                    changed = false;
                }
                const EventTriggerFact fact = RecipeFact(in, model);
                if (intact) DecideWithFactAsGiven(*storage, fact);
                break;
            }
        }
    }
    // However few bytes were left for them, a few rules meet a fact of their own.
    if (changed) {
        storage->Close();
        if (!storage->Open(scratch.db)) return;
        intact = IsIntact(scratch.db);
    }
    // The fixed time, credential and person id take no bytes from the recipe, so this works even
    // with the input used up.
    for (size_t i = 0; intact && i < model.rules.size() && i < 3; ++i) {
        EventTriggerFact fact = MakeFact(static_cast<Source>(model.rules[i].sourceType), model.rules[i].sourceIndex,
                                         model.rules[i].eventType, 1700000000);
        fact.credential = "c1";
        fact.perId = "p1";
        DecideWithFactAsGiven(*storage, fact);
    }
    storage->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch scratch;
    // Inputs above 1 MiB are skipped to keep each run short.
    if (size > (1u << 20)) return 0;
    scratch.Clear();
    static const char kDatabaseHeader[] = "SQLite format 3";
    // sizeof counts the terminating NUL, which is part of SQLite's 16-byte file header. The size
    // test comes first so that memcmp stays within the input.
    if (size < sizeof(kDatabaseHeader) || std::memcmp(data, kDatabaseHeader, sizeof(kDatabaseHeader)) != 0) {
        // An empty input is still the empty database file it always was.
        if (size != 0) {
            RunRecipe(scratch, Bytes(data, size));
            return 0;
        }
    }
    FILE* file = std::fopen(scratch.db.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    // Closing flushes the bytes to the file, so it has to happen before the storage opens it.
    std::fclose(file);

    std::unique_ptr<IEventTriggerRuleStorage> storage = CreateEventTriggerRuleStorage();
    // Refusing the file is a valid answer to arbitrary bytes.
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

    // A save may fail on a damaged file. Once it reports success, though, the rule must be found
    // as a candidate of its own fact.
    if (storage->SaveRuleConfig(OneRuleModel())) {
        std::vector<EventTriggerRuleRecord> rules;
        fuzzRequire(storage->QueryCandidateRules(MakeFact(Source::Relay, 1, 7, 0), &rules), "query after a save");
        bool found = false;
        for (const EventTriggerRuleRecord& rule : rules) {
            if (rule.eventUuid != "fuzz-rule") continue;
            found = true;
            std::vector<EventTriggerConditionRecord> conditions;
            // Exactly one condition: a row left from the earlier content under the same rule id
            // would make it two.
            fuzzRequire(storage->QueryConditions(rule.ruleId, &conditions) && conditions.size() == 1,
                    "saved condition");
        }
        fuzzRequire(found, "saved rule is a candidate");
    }
    // Closed before the next input, whose Clear() unlinks these files.
    storage->Close();
    return 0;
}

#ifndef EVENT_TRIGGER_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

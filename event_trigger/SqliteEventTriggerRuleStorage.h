#pragma once
// Rule storage interface and its SQLite implementation.

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "event_trigger/EventTriggerExport.h"
#include "event_trigger/EventTriggerInterface.h"
#include "event_trigger/EventTriggerRuleParser.h"

struct sqlite3;
struct sqlite3_stmt;
class EventTriggerRuleIndex;

struct EventTriggerFrequencyState {
    std::string eventUuid;
    int64_t lastTriggerTimestamp = 0;
    int64_t lastUpdateTimestamp = 0;
};

// The trigger times a save carries over, one for each distinct uuid of the
// rules it writes. It holds no copy of a uuid: its entries point into the rules.
class KeptTriggerTimes {
public:
    struct Time {
        // The uuid's hash and its first rule, by which the entries are ordered.
        uint32_t hash = 0;
        uint32_t position = 0;
        int64_t lastTrigger = 0;
        int64_t lastUpdate = 0;
        bool kept = false;
        bool written = false;
    };
    explicit KeptTriggerTimes(const std::vector<EventTriggerRuleRecord>& rules);
    // Null when no rule holds the uuid.
    Time* Find(const char* uuid, size_t length);

private:
    const std::vector<EventTriggerRuleRecord>& rules_;
    std::vector<Time> times_;
};

class EVENT_TRIGGER_API IEventTriggerRuleStorage {
public:
    virtual ~IEventTriggerRuleStorage() = default;
    virtual void SetHandler(IEventTriggerRuleHandler* handler) = 0;
    virtual bool Open(const std::string& dbPath) = 0;
    virtual void Close() = 0;
    virtual bool SaveRuleConfig(const EventTriggerRuleConfigModel& model) = 0;
    virtual bool LoadConfigMeta(EventTriggerRuleConfigMeta* meta) = 0;
    virtual bool QueryCandidateRules(const EventTriggerFact& fact,
                                     std::vector<EventTriggerRuleRecord>* rules) = 0;
    virtual bool QueryConditions(int64_t ruleId, std::vector<EventTriggerConditionRecord>* conditions) = 0;
    virtual bool QuerySchedules(int64_t ruleId, std::vector<EventTriggerScheduleRecord>* schedules) = 0;
    virtual bool QueryFrequencyState(const std::string& eventUuid, EventTriggerFrequencyState* state) = 0;
    virtual bool UpdateFrequencyState(const std::string& eventUuid, int64_t lastTriggerTimestamp) = 0;
};

EVENT_TRIGGER_API std::unique_ptr<IEventTriggerRuleStorage> CreateEventTriggerRuleStorage();

// Statement texts are assembled from the column table so that the schema,
// the query column lists and the inserts can never drift apart.
std::string JoinColumnNames(const std::vector<std::string>& names);
std::string BuildCreateTableSql(const std::string& table,
                                const std::vector<std::pair<std::string, std::string>>& columns);
std::string BuildCreateIndexSql(const std::string& index, const std::string& table,
                                const std::vector<std::string>& columns, bool unique);
std::string BuildDeleteAllSql(const std::string& table);
std::string BuildSelectSql(const std::string& table, const std::vector<std::string>& columns,
                           const std::string& clause);
std::string BuildInsertSql(const std::string& table, const std::vector<std::string>& columns, bool orReplace);

// Owns one prepared statement for its lifetime.
class SqliteStatement {
public:
    SqliteStatement(sqlite3* db, const std::string& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    sqlite3_stmt* Get() const { return stmt_; }
    bool IsValid() const { return stmt_ != nullptr; }
    // Hands the statement over; the caller finalizes it.
    sqlite3_stmt* Release();

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Rolls the transaction back on destruction unless it was committed.
class SqliteTransaction {
public:
    explicit SqliteTransaction(sqlite3* db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    bool IsActive() const { return active_; }
    bool Commit();

private:
    sqlite3* db_;
    bool active_ = false;
    bool committed_ = false;
};

class SqliteEventTriggerRuleStorage : public IEventTriggerRuleStorage {
public:
    SqliteEventTriggerRuleStorage();
    ~SqliteEventTriggerRuleStorage() override;
    SqliteEventTriggerRuleStorage(const SqliteEventTriggerRuleStorage&) = delete;
    SqliteEventTriggerRuleStorage& operator=(const SqliteEventTriggerRuleStorage&) = delete;

    void SetHandler(IEventTriggerRuleHandler* handler) override;
    bool Open(const std::string& dbPath) override;
    void Close() override;
    bool SaveRuleConfig(const EventTriggerRuleConfigModel& model) override;
    bool LoadConfigMeta(EventTriggerRuleConfigMeta* meta) override;
    bool QueryCandidateRules(const EventTriggerFact& fact,
                             std::vector<EventTriggerRuleRecord>* rules) override;
    bool QueryConditions(int64_t ruleId, std::vector<EventTriggerConditionRecord>* conditions) override;
    bool QuerySchedules(int64_t ruleId, std::vector<EventTriggerScheduleRecord>* schedules) override;
    bool QueryFrequencyState(const std::string& eventUuid, EventTriggerFrequencyState* state) override;
    bool UpdateFrequencyState(const std::string& eventUuid, int64_t lastTriggerTimestamp) override;

    // The queries of one fact run between these two inside one read
    // transaction, with nothing else of this storage in between.
    void BeginReadBatch();
    void EndReadBatch();

    // The stored rules and their trigger times as the rule worker's index
    // holds them, read on first use after the stored rules changed (a save,
    // failed or not, or an open); UpdateFrequencyState keeps its times in
    // step. Null when they cannot be read into it; the caller then asks the
    // queries above. Used within a read batch; what it holds but the times
    // stays as it is until the next save, open or close.
    const EventTriggerRuleIndex* RuleIndex();

private:
    // Statements prepared once per open connection and reset after each use.
    enum CachedStatement {
        kCandidateRulesStatement,
        kConditionsStatement,
        kSchedulesStatement,
        kFrequencyStateStatement,
        kUpdateFrequencyStatement,
        kInsertRuleStatement,
        kInsertConditionStatement,
        kInsertScheduleStatement,
        kCachedStatementCount
    };
    static const std::string& CachedSql(CachedStatement which);
    // Null when it cannot be prepared; the caller logs as for any failed prepare.
    sqlite3_stmt* Cached(CachedStatement which);

    // Every member below runs with mutex_ already held.
    bool CreateParentDirectory(const std::string& path);
    bool InitializeSchema(const std::string& dbPath, bool fileExisted);
    // Empty when the schema is the library's own (tables, columns with their
    // types, keys and constraints, indexes, nothing else on the tables) and
    // the stored rules agree with the meta row's count; otherwise what is
    // wrong. False when the catalogue cannot be read.
    bool FindSchemaDamage(std::string* damage);
    bool CreateSchemaObjects();
    bool ExecuteSql(const std::string& sql);
    // Inside the save's transaction, before any table changes; `kept` stays
    // null where the stored times keep their place.
    bool TakeTriggerTimes(const EventTriggerRuleConfigModel& model, std::unique_ptr<KeptTriggerTimes>* kept);
    bool ReadKeptTriggerTimes(KeptTriggerTimes* kept);
    bool InsertRule(const EventTriggerRuleRecord& rule, int64_t createdAt, int64_t* ruleId);
    bool InsertCondition(int64_t ruleId, const EventTriggerConditionRecord& condition);
    bool InsertSchedule(int64_t ruleId, const EventTriggerScheduleRecord& schedule);
    bool SaveConfigMeta(const EventTriggerRuleConfigMeta& meta, int64_t now);
    bool RebuildFrequencyStates(const EventTriggerRuleConfigModel& model, KeptTriggerTimes* kept, int64_t now);
    // A database made before its pages were given back is rebuilt once so
    // that they are; it keeps working as it is when that fails.
    void ConvertToAutoVacuum();
    template <typename Record, typename Binder, typename Reader>
    bool QueryList(CachedStatement which, Binder bind, Reader read, std::vector<Record>* out,
                   const char* prepareMessage, const char* stepMessage);
    void LogSqliteError(const char* message, const char* detail = nullptr);
    void CloseLocked();
    // Reads the stored rules into the index; false on a read error, with
    // `refused` set when there are more than a rule file can hold or they
    // are not stored as the library stores them.
    bool BuildRuleIndex(EventTriggerRuleIndex* index, bool* refused);
    void DropRuleIndex();

    sqlite3* db_ = nullptr;
    // The open database is not what the library made, or lost rules: it
    // answers as holding no rules until a save rebuilds it.
    bool damaged_ = false;
    sqlite3_stmt* cached_[kCachedStatementCount] = {};
    bool readBatch_ = false;
    std::unique_ptr<EventTriggerRuleIndex> ruleIndex_;
    // The stored rules are not for the index; asked per candidate until they change.
    bool ruleIndexRefused_ = false;
    // Recursive, so that a read batch holds it across the queries it groups.
    pthread_mutex_t mutex_;
};

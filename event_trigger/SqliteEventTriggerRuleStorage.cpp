/*
 * Stores event trigger rules, with their conditions, schedules and last trigger times, in one
 * SQLite database and answers lookups from it. Static table descriptions drive the SQL that
 * creates, checks, reads and inserts, so the order of their columns fixes the bind and read
 * positions used further down. Opening compares the database with a schema made in memory; a
 * mismatch marks it damaged, and candidate queries then answer empty until a save rebuilds the
 * tables. A save replaces the rules inside one write transaction and carries trigger times over by
 * uuid. An in-memory rule index is built from the tables on demand and dropped whenever their
 * content is replaced. One recursive mutex guards the connection, its cached statements, the
 * damage flag and that index.
 */
#include "event_trigger/SqliteEventTriggerRuleStorage.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>

#include "event_trigger/EventTriggerClock.h"
#include "event_trigger/EventTriggerRuleIndex.h"

namespace {

const char kModule[] = "SqliteEventTriggerRuleStorage.cpp";
const int kSchemaVersion = 1;
// How long SQLite keeps retrying when another connection holds a lock, before it answers
// SQLITE_BUSY. The calling thread holds mutex_ meanwhile, so other users of the same storage wait
// as well.
const int kBusyTimeoutMs = 3000;

// Name and declaration are pasted into CREATE TABLE without quoting, so both must be valid SQL as
// they stand.
struct ColumnDef {
    const char* name;
    const char* declaration;
};

// Points at static arrays and owns nothing. The order of the columns is a contract: selects list
// them in this order and the Read functions pick them by number.
struct TableDef {
    const char* name;
    const ColumnDef* columns;
    size_t columnCount;
    // The first column is an AUTOINCREMENT key that inserts leave to SQLite.
    bool autoIncrementKey;
};

// Refers to the table by pointer, so the index statement takes the table's name from its single
// definition. The columns must exist in that table; nothing checks this before SQLite runs the
// statement.
struct IndexDef {
    const char* name;
    const TableDef* table;
    const char* const* columns;
    size_t columnCount;
    bool unique;
};

// Holds a single row with config_id 1. SaveConfigMeta binds these columns as parameters 1 to 10
// and LoadConfigMeta reads them as columns 0 to 9, so a change of order must be made in all three
// places.
const ColumnDef kMetaColumns[] = {
    {"config_id", "INTEGER PRIMARY KEY"},
    {"rule_config_md5", "TEXT NOT NULL DEFAULT ''"},
    {"source_tag", "TEXT NOT NULL DEFAULT ''"},
    {"raw_json", "TEXT NOT NULL DEFAULT ''"},
    {"rule_count", "INTEGER NOT NULL DEFAULT 0"},
    {"skipped_duplicate_count", "INTEGER NOT NULL DEFAULT 0"},
    {"skipped_invalid_count", "INTEGER NOT NULL DEFAULT 0"},
    {"skipped_schedule_count", "INTEGER NOT NULL DEFAULT 0"},
    {"warning_summary", "TEXT NOT NULL DEFAULT ''"},
    {"updated_at", "INTEGER NOT NULL DEFAULT 0"},
};

// Inserts leave rule_id out, so parameter n of an insert is column n of a select: event_uuid is 4
// in both. Changing a name or declaration here makes databases already on disk differ from the
// expected schema, and opening them then reports damage.
const ColumnDef kRuleColumns[] = {
    {"rule_id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"source_type", "INTEGER NOT NULL"},
    {"source_index", "INTEGER NOT NULL"},
    {"event_type", "INTEGER NOT NULL"},
    {"event_uuid", "TEXT NOT NULL"},
    {"event_descri", "TEXT NOT NULL DEFAULT ''"},
    {"need_report_pic", "INTEGER NOT NULL DEFAULT 0"},
    {"frequency_time", "INTEGER NOT NULL DEFAULT 0"},
    {"frequency_unit", "INTEGER NOT NULL DEFAULT 0"},
    {"created_at", "INTEGER NOT NULL DEFAULT 0"},
};

// rule_id is a plain number without a foreign key, so deleting a rule does not delete its
// conditions; a save empties this table itself.
const ColumnDef kConditionColumns[] = {
    {"condition_id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"rule_id", "INTEGER NOT NULL"},
    {"condition_key", "TEXT NOT NULL"},
    {"condition_value", "TEXT NOT NULL"},
};

// The numbers are what the rule index takes, while the raw texts are stored beside them and read
// back unchanged. InsertSchedule binds each column but the key, so the defaults, such as 86399 for
// the last second of a day (24 * 3600 - 1), do not apply to its rows.
const ColumnDef kScheduleColumns[] = {
    {"schedule_id", "INTEGER PRIMARY KEY AUTOINCREMENT"},
    {"rule_id", "INTEGER NOT NULL"},
    {"schedule_index", "INTEGER NOT NULL"},
    {"schedule_type", "INTEGER NOT NULL DEFAULT 0"},
    {"date_start", "INTEGER NOT NULL DEFAULT 0"},
    {"date_end", "INTEGER NOT NULL DEFAULT 0"},
    {"weekly_mask", "INTEGER NOT NULL DEFAULT 0"},
    {"daily_start_sec", "INTEGER NOT NULL DEFAULT 0"},
    {"daily_end_sec", "INTEGER NOT NULL DEFAULT 86399"},
    {"raw_date", "TEXT NOT NULL DEFAULT ''"},
    {"raw_weekly", "TEXT NOT NULL DEFAULT ''"},
    {"raw_daily", "TEXT NOT NULL DEFAULT ''"},
};

// Keyed by uuid and not by rule_id, because a save gives its rules new ids while a trigger time
// has to survive it. Rules that share a uuid share one row.
const ColumnDef kFrequencyColumns[] = {
    {"event_uuid", "TEXT PRIMARY KEY"},
    {"last_trigger_timestamp", "INTEGER NOT NULL DEFAULT 0"},
    {"last_update_timestamp", "INTEGER NOT NULL DEFAULT 0"},
};

// The count comes from sizeof, so `cols` must be a real array; a pointer would compile and give a
// wrong count.
#define ET_TABLE(name, cols, autoKey) \
    { name, cols, sizeof(cols) / sizeof(cols[0]), autoKey }

// False for the key flag means the key is bound by the insert: here config_id, and in the
// frequency table event_uuid.
const TableDef kMetaTable = ET_TABLE("event_trigger_config_meta", kMetaColumns, false);
const TableDef kRuleTable = ET_TABLE("event_trigger_rule", kRuleColumns, true);
const TableDef kConditionTable = ET_TABLE("event_trigger_condition", kConditionColumns, true);
const TableDef kScheduleTable = ET_TABLE("event_trigger_schedule", kScheduleColumns, true);
const TableDef kFrequencyTable = ET_TABLE("event_trigger_frequency_state", kFrequencyColumns, false);

#undef ET_TABLE

const char* const kRuleUuidIndexColumns[] = {"event_uuid"};
const char* const kRuleSourceUuidIndexColumns[] = {"source_type", "source_index", "event_uuid"};
// The three columns the candidate query compares for equality. SQLite ends each index entry with
// the rowid, which rule_id is, so matches come out in rule id order without a sort.
const char* const kRuleMatchIndexColumns[] = {"source_type", "source_index", "event_type"};
const char* const kConditionRuleIndexColumns[] = {"rule_id"};
const char* const kConditionMatchIndexColumns[] = {"rule_id", "condition_key", "condition_value"};
const char* const kScheduleRuleIndexColumns[] = {"rule_id"};

// Takes the address of the table, so the TableDef has to be defined above the index that uses it.
#define ET_INDEX(name, table, cols, unique) \
    { name, &table, cols, sizeof(cols) / sizeof(cols[0]), unique }

const IndexDef kRuleUuidIndex =
    ET_INDEX("idx_event_trigger_rule_uuid", kRuleTable, kRuleUuidIndexColumns, false);
// A uuid may appear under several sources but once within the same source type and index. A model
// that breaks this makes an insert fail, and the whole save is rolled back.
const IndexDef kRuleSourceUuidIndex =
    ET_INDEX("idx_event_trigger_rule_source_uuid", kRuleTable, kRuleSourceUuidIndexColumns, true);
const IndexDef kRuleMatchIndex =
    ET_INDEX("idx_event_trigger_rule_match", kRuleTable, kRuleMatchIndexColumns, false);
const IndexDef kConditionRuleIndex =
    ET_INDEX("idx_event_trigger_condition_rule", kConditionTable, kConditionRuleIndexColumns, false);
const IndexDef kConditionMatchIndex =
    ET_INDEX("idx_event_trigger_condition_match", kConditionTable, kConditionMatchIndexColumns, false);
const IndexDef kScheduleRuleIndex =
    ET_INDEX("idx_event_trigger_schedule_rule", kScheduleTable, kScheduleRuleIndexColumns, false);

#undef ET_INDEX

// The placeholders are bound by position, in the order source type, source index, event type.
const char kCandidateClause[] =
    "WHERE source_type=? AND source_index=? AND event_type=? ORDER BY rule_id ASC";
const char kConditionClause[] = "WHERE rule_id=? ORDER BY condition_id ASC";
// Sorted by schedule_index, the number given by the model, and not by the key SQLite assigned.
const char kScheduleClause[] = "WHERE rule_id=? ORDER BY schedule_index ASC";
const char kFrequencyClause[] = "WHERE event_uuid=?";
// The id is fixed because SaveConfigMeta writes its row under 1 each time.
const char kMetaClause[] = "WHERE config_id=1";

std::vector<std::string> AllColumns(const TableDef& table) {
    std::vector<std::string> names;
    for (size_t i = 0; i < table.columnCount; ++i) names.push_back(table.columns[i].name);
    return names;
}

// Drops the first name when SQLite assigns the key. For kConditionTable this leaves rule_id,
// condition_key and condition_value, which InsertCondition binds as 1, 2 and 3.
std::vector<std::string> InsertColumns(const TableDef& table) {
    std::vector<std::string> names = AllColumns(table);
    if (table.autoIncrementKey && !names.empty()) names.erase(names.begin());
    return names;
}

std::string CreateTableSql(const TableDef& table) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < table.columnCount; ++i) {
        pairs.emplace_back(table.columns[i].name, table.columns[i].declaration);
    }
    return BuildCreateTableSql(table.name, pairs);
}

// The two pointers mark the start and the end of the static column array, so the vector receives
// exactly columnCount names.
std::string CreateIndexSql(const IndexDef& index) {
    std::vector<std::string> columns(index.columns, index.columns + index.columnCount);
    return BuildCreateIndexSql(index.name, index.table->name, columns, index.unique);
}

// Names the columns instead of using a star, so result positions follow the static array and not
// the order on disk.
std::string SelectSql(const TableDef& table, const std::string& clause) {
    return BuildSelectSql(table.name, AllColumns(table), clause);
}

std::string InsertSql(const TableDef& table, bool orReplace) {
    return BuildInsertSql(table.name, InsertColumns(table), orReplace);
}

// Logs nothing itself. SQLite's message stays available through sqlite3_errmsg until the next call
// on the connection, which is where callers take it from.
bool ExecSql(sqlite3* db, const std::string& sql) {
    char* errmsg = nullptr;
    int ret = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &errmsg);
    if (errmsg != nullptr) sqlite3_free(errmsg);
    return ret == SQLITE_OK;
}

int64_t NowSeconds() {
    return EventTriggerClock::NowSeconds();
}

// "/data/rules.db" gives "/data", "/rules.db" gives "/", and a bare "rules.db" gives an empty
// text, meaning there is no directory to make.
std::string ParentDirectoryOf(const std::string& path) {
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// `held`: the text outlives the statement's step, so SQLite need not copy it.
bool BindText(sqlite3_stmt* stmt, int index, const std::string& text, bool held = false) {
    // SQLITE_STATIC keeps only the pointer, so the text must stay unchanged until the step is
    // over; SQLITE_TRANSIENT makes SQLite copy it during this call.
    return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                             held ? SQLITE_STATIC : SQLITE_TRANSIENT) == SQLITE_OK;
}

// Valid until the statement steps again.
std::string_view ColumnView(sqlite3_stmt* stmt, int column) {
    // The text is asked for before the length: this call may convert the cell to UTF-8, and
    // sqlite3_column_bytes then counts the converted text. An SQL NULL gives a null pointer and so
    // an empty view.
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (text == nullptr) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Copies the cell, so the result outlives the next step; the view it is built from does not.
std::string ColumnText(sqlite3_stmt* stmt, int column) {
    return std::string(ColumnView(stmt, column));
}

// SQLite hands over the low 32 bits of a larger integer and 0 for NULL, so a caller that cares
// about the range has to check it first, as IsInt32Column does.
int32_t ColumnInt(sqlite3_stmt* stmt, int column) {
    return sqlite3_column_int(stmt, column);
}
int64_t ColumnInt64(sqlite3_stmt* stmt, int column) {
    return static_cast<int64_t>(sqlite3_column_int64(stmt, column));
}
// Bind positions count from 1, whereas the column positions in the readers count from 0.
void BindInt(sqlite3_stmt* stmt, int index, int32_t value) {
    sqlite3_bind_int(stmt, index, value);
}
void BindInt64(sqlite3_stmt* stmt, int index, int64_t value) {
    sqlite3_bind_int64(stmt, index, static_cast<sqlite3_int64>(value));
}

// Every column of a rule row but its texts.
void ReadRuleNumbers(sqlite3_stmt* stmt, EventTriggerRuleRecord* rule) {
    // The numbers are positions in kRuleColumns. Columns 4 and 5, the texts, are left out so that
    // BuildRuleIndex can hand them on as views while ReadRule copies them.
    rule->ruleId = ColumnInt64(stmt, 0);
    rule->sourceType = ColumnInt(stmt, 1);
    rule->sourceIndex = ColumnInt(stmt, 2);
    rule->eventType = ColumnInt(stmt, 3);
    rule->needReportPic = ColumnInt(stmt, 6);
    rule->frequencyTime = ColumnInt(stmt, 7);
    rule->frequencyUnit = ColumnInt(stmt, 8);
    rule->createdAt = ColumnInt64(stmt, 9);
}

EventTriggerRuleRecord ReadRule(sqlite3_stmt* stmt) {
    EventTriggerRuleRecord rule;
    ReadRuleNumbers(stmt, &rule);
    rule.eventUuid = ColumnText(stmt, 4);
    rule.eventDescri = ColumnText(stmt, 5);
    return rule;
}

EventTriggerConditionRecord ReadCondition(sqlite3_stmt* stmt) {
    EventTriggerConditionRecord condition;
    condition.conditionId = ColumnInt64(stmt, 0);
    condition.ruleId = ColumnInt64(stmt, 1);
    condition.conditionKey = ColumnText(stmt, 2);
    condition.conditionValue = ColumnText(stmt, 3);
    return condition;
}

// The five columns from `first` on: date start and end, weekly mask, daily
// start and end.
void ReadScheduleWindow(sqlite3_stmt* stmt, int first, EventTriggerScheduleRecord* schedule) {
    // `first` is 4 for a full row from ReadSchedule and 1 for the shorter select that fills the
    // rule index.
    schedule->dateStart = ColumnInt(stmt, first);
    schedule->dateEnd = ColumnInt(stmt, first + 1);
    schedule->weeklyMask = ColumnInt(stmt, first + 2);
    schedule->dailyStartSec = ColumnInt(stmt, first + 3);
    schedule->dailyEndSec = ColumnInt(stmt, first + 4);
}

EventTriggerScheduleRecord ReadSchedule(sqlite3_stmt* stmt) {
    EventTriggerScheduleRecord schedule;
    schedule.scheduleId = ColumnInt64(stmt, 0);
    schedule.ruleId = ColumnInt64(stmt, 1);
    schedule.scheduleIndex = ColumnInt(stmt, 2);
    schedule.scheduleType = ColumnInt(stmt, 3);
    // Fills the fields from columns 4 to 8, which is why the raw texts go on at 9.
    ReadScheduleWindow(stmt, 4, &schedule);
    schedule.rawDate = ColumnText(stmt, 9);
    schedule.rawWeekly = ColumnText(stmt, 10);
    schedule.rawDaily = ColumnText(stmt, 11);
    return schedule;
}

// Drives the damage check, the test for a fresh database and the dropping of tables. A table added
// to SchemaStatements but not here would go unchecked and would survive a rebuild.
const TableDef* const kAllTables[] = {&kMetaTable, &kRuleTable, &kConditionTable, &kScheduleTable,
                                      &kFrequencyTable};

// Every value of the first column of the statement's rows, as text.
bool ReadFirstColumn(sqlite3* db, const std::string& sql, int column, std::set<std::string>* values) {
    // `column` picks the zero-based column that is collected; equal values fold into one entry of
    // the set.
    SqliteStatement stmt(db, sql);
    if (!stmt.IsValid()) return false;
    int ret;
    while ((ret = sqlite3_step(stmt.Get())) == SQLITE_ROW) values->insert(ColumnText(stmt.Get(), column));
    // Anything but SQLITE_DONE means the rows ended early, so the values gathered so far may be
    // incomplete.
    return ret == SQLITE_DONE;
}

// Every row of the statement, each column as text (NULL as an empty text).
bool ReadRows(sqlite3* db, const std::string& sql, std::vector<std::vector<std::string>>* rows) {
    // Rows are appended and the list is not cleared, so callers pass an empty one.
    SqliteStatement stmt(db, sql);
    if (!stmt.IsValid()) return false;
    int ret;
    while ((ret = sqlite3_step(stmt.Get())) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt.Get()); ++i) row.push_back(ColumnText(stmt.Get(), i));
        rows->push_back(std::move(row));
    }
    return ret == SQLITE_DONE;
}

// The first row's first column; 0 when there is no row.
bool ReadCount(sqlite3* db, const std::string& sql, int64_t* value) {
    // If the statement cannot be prepared *value keeps what the caller put there; a failing step
    // sets it to 0 and returns false.
    SqliteStatement stmt(db, sql);
    if (!stmt.IsValid()) return false;
    const int ret = sqlite3_step(stmt.Get());
    *value = ret == SQLITE_ROW ? ColumnInt64(stmt.Get(), 0) : 0;
    return ret == SQLITE_ROW || ret == SQLITE_DONE;
}

// Names the indexes whose definitions are compared and whose names are freed before a rebuild, so
// a new index belongs both here and in SchemaStatements.
const IndexDef* const kAllIndexes[] = {&kRuleUuidIndex,      &kRuleSourceUuidIndex, &kRuleMatchIndex,
                                       &kConditionRuleIndex, &kConditionMatchIndex, &kScheduleRuleIndex};

// The library's tables and indexes, in the order they are made.
std::vector<std::string> SchemaStatements() {
    // A table comes before its indexes, since an index needs its table to exist. IF NOT EXISTS
    // lets the list run on a database that already has everything, where it rebuilds just the
    // dropped uuid index.
    return {
        CreateTableSql(kMetaTable),
        CreateTableSql(kRuleTable),
        // Older databases may carry this index in another form; it is rebuilt as a plain one.
        std::string("DROP INDEX IF EXISTS ") + kRuleUuidIndex.name + ";",
        CreateIndexSql(kRuleUuidIndex),
        CreateIndexSql(kRuleSourceUuidIndex),
        CreateIndexSql(kRuleMatchIndex),
        CreateTableSql(kConditionTable),
        CreateIndexSql(kConditionRuleIndex),
        CreateIndexSql(kConditionMatchIndex),
        CreateTableSql(kScheduleTable),
        CreateIndexSql(kScheduleRuleIndex),
        CreateTableSql(kFrequencyTable),
    };
}

bool IsLibraryTable(const std::string& name) {
    for (const TableDef* table : kAllTables) {
        if (name == table->name) return true;
    }
    return false;
}

bool IsLibraryIndex(const std::string& name) {
    for (const IndexDef* index : kAllIndexes) {
        if (name == index->name) return true;
    }
    return false;
}

// `table` is the table the entry belongs to, and `sql` its creating statement with blank runs
// folded.
struct SchemaObject {
    std::string table;
    std::string sql;
};

// What a connection holds of the library's schema: each table's columns as
// table_xinfo gives them (position, name, type, notnull, default, pk,
// hidden), and every catalogue entry that hangs on one of the tables or
// carries one of the library's names, keyed by (type, name).
struct SchemaSnapshot {
    // The inner rows follow the column order of the select in ReadSchema, the same order as
    // kColumnAttributes.
    std::map<std::string, std::vector<std::vector<std::string>>> columns;
    std::map<std::pair<std::string, std::string>, SchemaObject> objects;
};

// Indexed with the same number as a row of SchemaSnapshot::columns, to name the differing
// attribute in a message. It must keep step with the select in ReadSchema.
const char* const kColumnAttributes[] = {"position", "name", "type", "notnull", "default", "pk", "hidden"};

// Blank runs count as one blank, so only the statement itself is compared.
std::string NormalisedSql(const std::string& sql) {
    // A blank is only noted here and written once a further character follows, so leading and
    // trailing blanks vanish: "CREATE  TABLE a\n(b) " becomes "CREATE TABLE a (b)". Blanks where
    // the other text has none still count, so "a,b" and "a, b" differ.
    std::string out;
    bool blank = false;
    for (char c : sql) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

bool ReadSchema(sqlite3* db, SchemaSnapshot* schema) {
    for (const TableDef* table : kAllTables) {
        // "notnull" is quoted because NOTNULL is also an SQL operator in SQLite. A column without
        // a default reads as the word NULL, and a table that does not exist gives no rows and no
        // error.
        const std::string sql = std::string(
                                    "SELECT cid, name, type, \"notnull\", ifnull(dflt_value, 'NULL'), pk, "
                                    "hidden FROM pragma_table_xinfo('") +
                                table->name + "') ORDER BY cid;";
        // The subscript creates the entry even for a missing table, and DescribeSchemaDifference
        // relies on that when it calls at() for each table.
        if (!ReadRows(db, sql, &schema->columns[table->name])) return false;
    }
    std::vector<std::vector<std::string>> rows;
    // Indexes that SQLite makes by itself, such as the one behind the TEXT PRIMARY KEY of the
    // frequency table, have a NULL statement here. It reads as empty in both snapshots and so
    // compares equal.
    if (!ReadRows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master;", &rows)) return false;
    for (const std::vector<std::string>& row : rows) {
        const std::string& type = row[0];
        const std::string& name = row[1];
        // A trigger elsewhere may share a name with a table: it is another namespace.
        const bool named = type != "trigger" && (IsLibraryTable(name) || IsLibraryIndex(name));
        // Keeps entries that hang on one of the tables, foreign triggers and indexes included, as
        // well as those that merely carry a library name, such as an index of that name on another
        // table.
        if (IsLibraryTable(row[2]) || named) schema->objects[{type, name}] = {row[2], NormalisedSql(row[3])};
    }
    return true;
}

// The schema the library makes, read from a private in-memory database.
bool ReadLibrarySchema(SchemaSnapshot* schema) {
    // Running the real statements lets SQLite itself say how it records them, so the comparison
    // needs no second description of the schema.
    sqlite3* db = nullptr;
    bool ok =
        sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    // After the first failure the remaining statements are skipped, because `ok` is tested before
    // ExecSql is called.
    for (const std::string& sql : SchemaStatements()) ok = ok && ExecSql(db, sql);
    ok = ok && ReadSchema(db, schema);
    // Reached on each path, since a failed open may still leave a handle to free; closing a null
    // handle does nothing.
    sqlite3_close(db);
    return ok;
}

// Element 1 of a row is the column's name. The pointer leads into the given list and is good only
// as long as that list is unchanged.
const std::vector<std::string>* FindColumn(const std::vector<std::vector<std::string>>& columns,
                                           const std::string& name) {
    for (const std::vector<std::string>& column : columns) {
        if (column[1] == name) return &column;
    }
    return nullptr;
}

// The first way in which `found` differs from `expected`; empty when none.
std::string DescribeSchemaDifference(const SchemaSnapshot& expected, const SchemaSnapshot& found) {
    for (const TableDef* table : kAllTables) {
        const std::string name = table->name;
        const std::vector<std::vector<std::string>>& want = expected.columns.at(name);
        const std::vector<std::vector<std::string>>& have = found.columns.at(name);
        // An empty column list is how a table that does not exist shows up.
        if (have.empty()) return "table " + name + " is missing";
        // Absent columns are looked for before attributes are compared. Otherwise a lost column
        // would be reported as a changed position of the one after it.
        for (const std::vector<std::string>& column : want) {
            if (FindColumn(have, column[1]) == nullptr)
                return "column " + column[1] + " of " + name + " is missing";
        }
        for (const std::vector<std::string>& column : have) {
            const std::vector<std::string>* ours = FindColumn(want, column[1]);
            if (ours == nullptr)
                return "column " + column[1] + " of " + name + " is not part of the library's schema";
            // Both rows come from the same select and have equal lengths. If weekly_mask were
            // declared TEXT, i = 2 would differ and give "column weekly_mask of
            // event_trigger_schedule has type TEXT, expected INTEGER". The position counts too, so
            // columns in another order are a difference.
            for (size_t i = 0; i < column.size(); ++i) {
                if (column[i] != (*ours)[i]) {
                    return "column " + column[1] + " of " + name + " has " + kColumnAttributes[i] + " " +
                           column[i] + ", expected " + (*ours)[i];
                }
            }
        }
        // Keys, AUTOINCREMENT, collations and checks show only in the statement.
        auto it = found.objects.find({"table", name});
        // A view under the table's name is recorded with type "view", so it is not found under
        // "table" and is reported here even if its columns agree.
        if (it == found.objects.end() || it->second.sql != expected.objects.at({"table", name}).sql)
            return "table " + name + " differs from the library's schema";
    }
    for (const auto& entry : expected.objects) {
        const std::string& type = entry.first.first;
        const std::string& name = entry.first.second;
        // Dropped and made again on every open.
        if (type == "table" || name == kRuleUuidIndex.name) continue;
        auto it = found.objects.find(entry.first);
        if (it == found.objects.end()) return type + " " + name + " is missing";
        // The table is compared as well as the statement, so an index of the right name on another
        // table does not pass.
        if (it->second.table != entry.second.table || it->second.sql != entry.second.sql)
            return type + " " + name + " differs from the library's schema";
    }
    // Extra entries count as differences because they change how the tables behave: a foreign
    // trigger can alter rows during a save, and a foreign unique index can refuse them.
    for (const auto& entry : found.objects) {
        if (entry.first.second == kRuleUuidIndex.name || expected.objects.count(entry.first) != 0) continue;
        return entry.first.first + " " + entry.first.second + " on " + entry.second.table +
               " is not part of the library's schema";
    }
    return std::string();
}

// Whatever holds one of the library's table or index names goes, whether it
// is what the library made or not; the tables take their own indexes and
// triggers with them. `failed` names what could not be dropped.
bool DropLibraryObjects(sqlite3* db, std::string* failed) {
    // The catalogue is read to its end before anything is dropped, because SQLite refuses to drop
    // a table while a statement on the connection is still reading.
    std::vector<std::vector<std::string>> rows;
    if (!ReadRows(db, "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'view', 'index');",
                  &rows)) {
        *failed = "sqlite_master";
        return false;
    }
    // Tables and views go in the first round. The second round is for library index names, which
    // may sit on a table that is not the library's.
    for (const bool tables : {true, false}) {
        for (const std::vector<std::string>& row : rows) {
            const bool ours = tables ? row[0] != "index" && IsLibraryTable(row[1])
                                     : row[0] == "index" && IsLibraryIndex(row[1]);
            // IF EXISTS matters in the second round: most of the listed indexes have already gone
            // with their tables. row[0] supplies the word table, view or index.
            if (ours && !ExecSql(db, "DROP " + row[0] + " IF EXISTS " + row[1] + ";")) {
                *failed = row[1];
                return false;
            }
        }
    }
    return true;
}

// A cached statement whose tables changed under it is prepared again inside
// its step; when that fails the step reports it, where a statement prepared
// for the call would have failed to prepare. Either way it reads as before.
const char* FailedStepMessage(int rc, const char* prepareMessage, const char* stepMessage) {
    // Busy, constraint and disk errors keep the step message; the two codes tested here are those
    // that a failed renewed prepare hands to the step.
    return rc == SQLITE_ERROR || rc == SQLITE_SCHEMA ? prepareMessage : stepMessage;
}

// Hands a cached statement back reset and unbound when the scope ends, so it
// holds no read lock between uses.
class StatementUse {
public:
    // Accepts null, so a caller can create it before testing whether the statement could be
    // prepared.
    explicit StatementUse(sqlite3_stmt* stmt) : stmt_(stmt) {}
    ~StatementUse() {
        if (stmt_ == nullptr) return;
        // The reset ends the read or write the statement had open. Clearing the bindings then
        // drops the pointers to texts bound without a copy, which may be freed soon after this
        // scope.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // A copy would reset the statement a second time, possibly while another call is stepping it.
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* stmt_;
};

}  // namespace

// {"a", "b"} gives "a, b" and an empty list an empty text. BuildInsertSql joins its question marks
// with it too.
std::string JoinColumnNames(const std::vector<std::string>& names) {
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += names[i];
    }
    return joined;
}

// Table "t" with {"id", "INTEGER"} and {"n", "TEXT"} gives "CREATE TABLE IF NOT EXISTS t (id
// INTEGER,n TEXT);". SQLite records the text from the name on, and the damage check compares it,
// so even a blank added after the comma here would make existing databases count as damaged.
std::string BuildCreateTableSql(const std::string& table,
                                const std::vector<std::pair<std::string, std::string>>& columns) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) sql += ",";
        sql += columns[i].first + " " + columns[i].second;
    }
    return sql + ");";
}

// The recorded text is compared for indexes as well, so its punctuation is as fixed as that of the
// tables.
std::string BuildCreateIndexSql(const std::string& index, const std::string& table,
                                const std::vector<std::string>& columns, bool unique) {
    return std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + index + " ON " +
           table + "(" + JoinColumnNames(columns) + ");";
}

// Without a WHERE clause SQLite can usually empty the table as a whole instead of visiting each
// row.
std::string BuildDeleteAllSql(const std::string& table) {
    return "DELETE FROM " + table + ";";
}

// An empty clause selects the whole table in the order SQLite finds it.
std::string BuildSelectSql(const std::string& table, const std::vector<std::string>& columns,
                           const std::string& clause) {
    std::string sql = "SELECT " + JoinColumnNames(columns) + " FROM " + table;
    if (!clause.empty()) sql += " " + clause;
    return sql + ";";
}

// One question mark is made for each column, so {"a", "b"} ends in "(a, b) VALUES (?, ?);". With
// orReplace a row that holds the same key is removed and the new one takes its place.
std::string BuildInsertSql(const std::string& table, const std::vector<std::string>& columns,
                           bool orReplace) {
    std::vector<std::string> placeholders(columns.size(), "?");
    return std::string("INSERT ") + (orReplace ? "OR REPLACE " : "") + "INTO " + table + " (" +
           JoinColumnNames(columns) + ") VALUES (" + JoinColumnNames(placeholders) + ");";
}

SqliteStatement::SqliteStatement(sqlite3* db, const std::string& sql) {
    if (db == nullptr) return;
    // The v2 form keeps the SQL text with the statement, which lets SQLite prepare a cached
    // statement again after a schema change. On failure the reason is left in sqlite3_errmsg.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK && stmt_ != nullptr) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

SqliteStatement::~SqliteStatement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// After this the destructor has nothing to finalize, and the caller has to do it; Cached() passes
// that duty on to CloseLocked.
sqlite3_stmt* SqliteStatement::Release() {
    sqlite3_stmt* stmt = stmt_;
    stmt_ = nullptr;
    return stmt;
}

SqliteTransaction::SqliteTransaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
    // not halfway through the work. BEGIN also fails when a transaction is already open on the
    // connection, and active_ then stays false.
    if (db_ != nullptr) active_ = ExecSql(db_, "BEGIN IMMEDIATE TRANSACTION;");
}

SqliteTransaction::~SqliteTransaction() {
    // This is what undoes the work when a function returns early: callers need no rollback of
    // their own.
    if (active_ && !committed_) ExecSql(db_, "ROLLBACK;");
}

bool SqliteTransaction::Commit() {
    if (!active_) return false;
    // When the commit fails active_ stays true, so the destructor still rolls back.
    if (!ExecSql(db_, "COMMIT;")) return false;
    committed_ = true;
    active_ = false;
    return true;
}

SqliteEventTriggerRuleStorage::SqliteEventTriggerRuleStorage() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive because a thread inside a read batch already holds the mutex when its queries lock
    // it again; a plain mutex would block that thread on itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
}

const std::string& SqliteEventTriggerRuleStorage::CachedSql(CachedStatement which) {
    // The enumerator is the index into this array, so the order here must follow the declaration
    // of CachedStatement. The frequency update is an INSERT OR REPLACE, which also serves a uuid
    // without a row. The texts are built once, on first use.
    static const std::string texts[kCachedStatementCount] = {
        SelectSql(kRuleTable, kCandidateClause),
        SelectSql(kConditionTable, kConditionClause),
        SelectSql(kScheduleTable, kScheduleClause),
        SelectSql(kFrequencyTable, kFrequencyClause),
        InsertSql(kFrequencyTable, true),
        InsertSql(kRuleTable, false),
        InsertSql(kConditionTable, false),
        InsertSql(kScheduleTable, false),
    };
    return texts[which];
}

// Prepares on first use and then hands out the same statement, which stays owned by cached_. Wrap
// each use in a StatementUse, or the next user finds old bindings and an unfinished step.
sqlite3_stmt* SqliteEventTriggerRuleStorage::Cached(CachedStatement which) {
    if (cached_[which] == nullptr && db_ != nullptr) {
        SqliteStatement stmt(db_, CachedSql(which));
        // Release() gives null if the statement could not be prepared, so the slot stays empty and
        // the next call tries again.
        cached_[which] = stmt.Release();
    }
    return cached_[which];
}

void SqliteEventTriggerRuleStorage::BeginReadBatch() {
    // The mutex stays locked until EndReadBatch, so the two calls must be paired on one thread.
    // While the batch's transaction is open BEGIN IMMEDIATE is refused, so a save or a trigger
    // time update made inside the batch returns false.
    pthread_mutex_lock(&mutex_);
    // Without the transaction the queries still run, each in its own.
    readBatch_ = db_ != nullptr && ExecSql(db_, "BEGIN;");
}

void SqliteEventTriggerRuleStorage::EndReadBatch() {
    // If the commit is refused a rollback ends the transaction anyway; left open, it would keep
    // later saves from starting theirs.
    if (readBatch_ && !ExecSql(db_, "COMMIT;")) ExecSql(db_, "ROLLBACK;");
    readBatch_ = false;
    pthread_mutex_unlock(&mutex_);
}

SqliteEventTriggerRuleStorage::~SqliteEventTriggerRuleStorage() {
    // The connection is closed while the mutex still exists, since Close() locks it. No other
    // thread may be using the object by now.
    Close();
    pthread_mutex_destroy(&mutex_);
}

void SqliteEventTriggerRuleStorage::SetHandler(IEventTriggerRuleHandler* handler) {
    // Handed to the logger by a static call, so the handler is not tied to this storage object.
    EventTriggerLogger::SetHandler(handler);
}

bool SqliteEventTriggerRuleStorage::Open(const std::string& dbPath) {
    ScopedPthreadMutexLock lock(&mutex_);
    if (dbPath.empty()) {
        EventTriggerLogger::Error(kModule, "Open", __LINE__, "open database failed, dbPath is empty");
        return false;
    }
    // A second call on an open storage succeeds without looking at dbPath; to change to another
    // database, close first.
    if (db_ != nullptr) return true;
    if (!CreateParentDirectory(dbPath)) {
        // Taken before logging, because calls made by the logger may overwrite errno.
        int err = errno;
        EventTriggerLogger::Error(kModule, "Open", __LINE__,
                                  "create database parent directory failed, dbPath=%s, errno=%d, errmsg=%s",
                                  dbPath.c_str(), err, strerror(err));
        return false;
    }
    struct stat st {};
    // Asked before the open, which may create the file. The answer decides only whether an empty
    // database deserves a warning.
    const bool fileExisted = stat(dbPath.c_str(), &st) == 0;
    sqlite3* db = nullptr;
    // Every use of the connection is under mutex_ already: SQLite's own lock
    // would only add a lock and an unlock to each call, every column read.
    int ret = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr);
    if (ret != SQLITE_OK) {
        // The handle may exist even on failure; its message must be read before it is closed.
        std::string errmsg = db != nullptr ? sqlite3_errmsg(db) : "sqlite3_open_v2 returned null db";
        EventTriggerLogger::Error(kModule, "Open", __LINE__,
                                  "sqlite3_open_v2 failed, dbPath=%s, ret=%d, errmsg=%s", dbPath.c_str(), ret,
                                  errmsg.c_str());
        if (db != nullptr) sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // Clears an index and a refusal that describe the content of an earlier connection.
    DropRuleIndex();
    // InitializeSchema and its helpers work on the member, so it is set before the schema is known
    // to be good, and CloseLocked takes it back if not.
    db_ = db;
    damaged_ = false;
    if (!InitializeSchema(dbPath, fileExisted)) {
        // Logged before the close, as the message is read from the connection.
        LogSqliteError("InitializeSchema failed", dbPath.c_str());
        CloseLocked();
        return false;
    }
    return true;
}

void SqliteEventTriggerRuleStorage::Close() {
    ScopedPthreadMutexLock lock(&mutex_);
    CloseLocked();
}

// Expects mutex_ to be held by the caller. It is harmless when nothing is open, so Close() may be
// called repeatedly and the destructor may follow it.
void SqliteEventTriggerRuleStorage::CloseLocked() {
    DropRuleIndex();
    if (db_ == nullptr) return;
    // Every statement goes first, so the connection really closes.
    for (sqlite3_stmt*& stmt : cached_) {
        // sqlite3_close answers SQLITE_BUSY and keeps the connection while a prepared statement
        // remains. The slots are set to null so that the next open prepares its own.
        if (stmt != nullptr) sqlite3_finalize(stmt);
        stmt = nullptr;
    }
    if (sqlite3_close(db_) != SQLITE_OK) LogSqliteError("close database failed");
    db_ = nullptr;
    damaged_ = false;
}

bool SqliteEventTriggerRuleStorage::CreateParentDirectory(const std::string& path) {
    const std::string dir = ParentDirectoryOf(path);
    if (dir.empty() || dir == "/") return true;
    // An absolute path starts from the root and a relative one from the working directory.
    // "/data/a/rules.db" makes "/data" and then "/data/a"; "a/b/x.db" makes "a" and then "a/b".
    std::string built = dir[0] == '/' ? "/" : "";
    std::string::size_type pos = 0;
    while (pos <= dir.size()) {
        std::string::size_type next = dir.find('/', pos);
        if (next == std::string::npos) next = dir.size();
        const std::string component = dir.substr(pos, next - pos);
        pos = next + 1;
        // Leading and doubled slashes give empty components, which name no directory.
        if (component.empty()) continue;
        if (!built.empty() && built.back() != '/') built += '/';
        built += component;
        // EEXIST counts as success, so existing levels are passed over and a directory made by
        // another process at the same moment does no harm.
        if (mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
            int err = errno;
            EventTriggerLogger::Error(kModule, "CreateParentDirectory", __LINE__,
                                      "mkdir failed, path=%s, errno=%d, errmsg=%s", built.c_str(), err,
                                      strerror(err));
            // Restored after logging, because Open() reads errno to explain the failure.
            errno = err;
            return false;
        }
    }
    return true;
}

// False makes Open() fail. True means the connection can be used, which includes a damaged
// database: damaged_ tells the two apart.
bool SqliteEventTriggerRuleStorage::InitializeSchema(const std::string& dbPath, bool fileExisted) {
    if (db_ == nullptr) return false;
    int version = 0;
    {
        // The inner block finalizes this statement before the write transaction below begins.
        SqliteStatement stmt(db_, "PRAGMA user_version;");
        if (!stmt.IsValid()) {
            LogSqliteError("prepare user_version failed");
            return false;
        }
        if (sqlite3_step(stmt.Get()) == SQLITE_ROW) version = sqlite3_column_int(stmt.Get(), 0);
    }
    // Refused before anything is written, so a database made by newer code is left exactly as it
    // was found.
    if (version > kSchemaVersion) {
        EventTriggerLogger::Error(kModule, "InitializeSchema", __LINE__,
                                  "database version is newer than code, oldVersion=%d, supportedVersion=%d",
                                  version, kSchemaVersion);
        return false;
    }
    // Every commit gives the pages it freed back to the file system, so a
    // save leaves no more than what it wrote. SQLite takes the mode only
    // before the first page is written, which a write transaction does at
    // once; a database made before is converted by its next save.
    int64_t objects = 0;
    // An empty catalogue stands for a database without pages of its own. If the count fails the
    // mode is merely not set here, and ConvertToAutoVacuum can still set it after a save.
    if (version == 0 && ReadCount(db_, "SELECT COUNT(*) FROM sqlite_master;", &objects) && objects == 0 &&
        !ExecuteSql("PRAGMA auto_vacuum=FULL;")) {
        return false;
    }
    // Held from the look at the tables to the commit, so another process opening the same file
    // cannot create or change them in between.
    SqliteTransaction transaction(db_);
    if (!transaction.IsActive()) {
        LogSqliteError("begin schema transaction failed");
        return false;
    }
    // Only a database without any of our tables gets a fresh schema. Creating
    // a lost table again would leave its rules without their conditions,
    // schedules or frequency limits, so they would match more widely than
    // written; such a database is left as it is and holds no rules until a
    // save rebuilds it.
    std::set<std::string> tables;
    // Views are included because a view that occupies a table's name would keep CREATE TABLE from
    // making the table.
    if (!ReadFirstColumn(db_, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view');", 0,
                         &tables)) {
        LogSqliteError("read schema failed");
        return false;
    }
    // Fresh needs both signs: no version and none of the tables. A database with version 1 and no
    // tables is thus examined and found damaged, not quietly filled with empty ones.
    bool fresh = version == 0;
    for (const TableDef* table : kAllTables) fresh = fresh && tables.count(table->name) == 0;
    if (!fresh) {
        std::string damage;
        // False means the check itself could not be carried out and fails the open; damage is a
        // finding, returned as true with a text.
        if (!FindSchemaDamage(&damage)) {
            LogSqliteError("read schema failed");
            return false;
        }
        if (!damage.empty()) {
            EventTriggerLogger::Error(kModule, "InitializeSchema", __LINE__,
                                      "rule database is damaged, no rule matches until a rule file is saved, "
                                      "dbPath=%s, damage=%s",
                                      dbPath.c_str(), damage.c_str());
            damaged_ = true;
            // Leaves without a commit, so the transaction is rolled back and the damaged tables
            // stay as they are for the next save to read trigger times from.
            return true;
        }
    } else if (fileExisted) {
        EventTriggerLogger::Warn(kModule, "InitializeSchema", __LINE__,
                                 "rule database was empty on disk, no rules are stored, dbPath=%s",
                                 dbPath.c_str());
    }
    // Runs for a sound database too, where it rebuilds the uuid index and writes the version
    // again.
    if (!CreateSchemaObjects()) return false;
    if (!transaction.Commit()) {
        LogSqliteError("commit schema transaction failed");
        return false;
    }
    return true;
}

bool SqliteEventTriggerRuleStorage::FindSchemaDamage(std::string* damage) {
    damage->clear();
    SchemaSnapshot expected;
    SchemaSnapshot found;
    if (!ReadLibrarySchema(&expected) || !ReadSchema(db_, &found)) return false;
    *damage = DescribeSchemaDifference(expected, found);
    // The row counts are read only after the schema has proved right, so both tables and their
    // columns are known to exist.
    if (!damage->empty()) return true;
    int64_t metaCount = 0;
    int64_t stored = 0;
    // A database never saved to has no meta row, which counts as 0 and agrees with an empty rule
    // table.
    if (!ReadCount(db_, std::string("SELECT rule_count FROM ") + kMetaTable.name + " " + kMetaClause + ";",
                   &metaCount) ||
        !ReadCount(db_, std::string("SELECT COUNT(*) FROM ") + kRuleTable.name + ";", &stored)) {
        return false;
    }
    // Catches rules lost or added behind the library's back: 12 recorded and 11 stored is damage.
    // It also obliges a save to record exactly as many rules as it writes, or the next open
    // refuses to match them.
    if (metaCount != stored) {
        *damage = "rule_count is " + std::to_string(metaCount) + " but " + std::to_string(stored) +
                  " rules are stored";
    }
    return true;
}

// Tables, indexes and version, inside the caller's transaction.
bool SqliteEventTriggerRuleStorage::CreateSchemaObjects() {
    for (const std::string& sql : SchemaStatements()) {
        if (!ExecSql(db_, sql)) {
            LogSqliteError("create schema failed");
            return false;
        }
    }
    const std::string versionSql = "PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
    if (!ExecuteSql(versionSql)) {
        LogSqliteError("set user_version failed", versionSql.c_str());
        return false;
    }
    return true;
}

// Unlike ExecSql this logs the failing statement with SQLite's message, so a caller that logs too
// adds a second line.
bool SqliteEventTriggerRuleStorage::ExecuteSql(const std::string& sql) {
    if (db_ == nullptr) return false;
    char* errmsg = nullptr;
    int ret = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &errmsg);
    if (errmsg != nullptr) {
        EventTriggerLogger::Error(kModule, "ExecuteSql", __LINE__,
                                  "sqlite3_exec failed, ret=%d, errmsg=%s, sql=%s", ret, errmsg, sql.c_str());
        sqlite3_free(errmsg);
    }
    return ret == SQLITE_OK;
}

// Call it straight after the failing SQLite call, because a later call on the connection replaces
// the message. The logged line number is the one in this function, so `message` has to tell the
// place.
void SqliteEventTriggerRuleStorage::LogSqliteError(const char* message, const char* detail) {
    EventTriggerLogger::Error(kModule, "LogSqliteError", __LINE__, "%s, detail=%s, sqliteError=%s",
                              message != nullptr ? message : "sqlite error", detail != nullptr ? detail : "",
                              db_ != nullptr ? sqlite3_errmsg(db_) : "database is not open");
}

// Each return before the commit rolls everything back, which leaves the former rules, trigger
// times and damage flag in force.
bool SqliteEventTriggerRuleStorage::SaveRuleConfig(const EventTriggerRuleConfigModel& model) {
    ScopedPthreadMutexLock lock(&mutex_);
    // Done even if the save fails later, which costs one rebuild on the next use. Pointers
    // obtained from RuleIndex() earlier are invalid from here on.
    DropRuleIndex();
    if (db_ == nullptr) return false;
    // Read once, so all rows of one save carry the same time.
    const int64_t now = NowSeconds();
    SqliteTransaction transaction(db_);
    if (!transaction.IsActive()) {
        LogSqliteError("begin transaction failed");
        return false;
    }
    std::unique_ptr<KeptTriggerTimes> kept;
    // Has to come before the tables are dropped or emptied, since it reads the old trigger times.
    // If `kept` is still null afterwards, the times are staying in their table.
    if (!TakeTriggerTimes(model, &kept)) return false;
    if (damaged_) {
        std::string failed;
        // Drops by name whatever is there, because CREATE TABLE IF NOT EXISTS would otherwise
        // accept the damaged tables as they are.
        if (!DropLibraryObjects(db_, &failed)) {
            LogSqliteError("drop damaged table failed", failed.c_str());
            return false;
        }
        if (!CreateSchemaObjects()) return false;
    }
    // What the old content held is freed before the new is written, so the
    // new rows reuse its pages rather than grow the file beside them.
    for (const TableDef* table : {&kConditionTable, &kScheduleTable, &kRuleTable, &kMetaTable}) {
        // The frequency table is absent from this list: TakeTriggerTimes and
        // RebuildFrequencyStates decide what becomes of its rows.
        if (!ExecSql(db_, BuildDeleteAllSql(table->name))) {
            LogSqliteError("delete old rules failed", table->name);
            return false;
        }
    }
    // Records are written as they are, with no copy: a rule's texts may be long.
    for (size_t i = 0; i < model.rules.size(); ++i) {
        const EventTriggerRuleRecord& rule = model.rules[i];
        int64_t ruleId = 0;
        // The id SQLite assigns is what ties the conditions and schedules below to this rule; ids
        // carried in the model's records are not used.
        if (!InsertRule(rule, now, &ruleId)) {
            LogSqliteError("InsertRule failed", rule.eventUuid.c_str());
            return false;
        }
        // The model files conditions and schedules under the rule's position in its list, as ids
        // do not exist until the rule is inserted. A position without an entry means the rule has
        // none.
        const uint32_t position = static_cast<uint32_t>(i);
        auto conditions = model.conditions.find(position);
        if (conditions != model.conditions.end()) {
            for (const EventTriggerConditionRecord& condition : conditions->second) {
                if (!InsertCondition(ruleId, condition)) {
                    LogSqliteError("InsertCondition failed", condition.conditionKey.c_str());
                    return false;
                }
            }
        }
        auto schedules = model.schedules.find(position);
        if (schedules != model.schedules.end()) {
            for (const EventTriggerScheduleRecord& schedule : schedules->second) {
                if (!InsertSchedule(ruleId, schedule)) {
                    LogSqliteError("InsertSchedule failed", rule.eventUuid.c_str());
                    return false;
                }
            }
        }
    }
    // Follows the loop because it takes the uuids to keep from the rule table just written.
    if (!RebuildFrequencyStates(model, kept.get(), now)) {
        LogSqliteError("RebuildFrequencyStates failed");
        return false;
    }
    if (!SaveConfigMeta(model.meta, now)) {
        LogSqliteError("SaveConfigMeta failed");
        return false;
    }
    if (!transaction.Commit()) {
        LogSqliteError("commit transaction failed");
        return false;
    }
    // Cleared only once the rebuilt tables are committed, so a failed save leaves candidate
    // queries answering empty.
    damaged_ = false;
    // Runs after the commit, as SQLite refuses VACUUM inside a transaction. The save has succeeded
    // by then, whatever this does.
    ConvertToAutoVacuum();
    return true;
}

void SqliteEventTriggerRuleStorage::ConvertToAutoVacuum() {
    int64_t mode = 0;
    // The modes are 0 for none, 1 for full and 2 for incremental. An unreadable mode is passed
    // over without a warning.
    if (!ReadCount(db_, "PRAGMA auto_vacuum;", &mode) || mode == 1) return;
    // From incremental the mode changes as it is; from none only a rebuild does it.
    if (!ExecSql(db_, "PRAGMA auto_vacuum=FULL;") || (mode == 0 && !ExecSql(db_, "VACUUM;"))) {
        EventTriggerLogger::Warn(kModule, "ConvertToAutoVacuum", __LINE__,
                                 "rule database keeps its free pages, VACUUM failed, sqliteError=%s",
                                 sqlite3_errmsg(db_));
    }
}

// The rule-file charge counts 32 bytes a rule for this.
static_assert(sizeof(KeptTriggerTimes::Time) <= 32, "a kept time is charged 32 bytes");

namespace {

// Uuids are ordered by hash first: most comparisons then never read a uuid,
// however long the prefix uuids share.
size_t UuidCount(const std::vector<EventTriggerRuleRecord>& rules) {
    // Counts rules and not distinct uuids, so it is an upper bound when some share one.
    size_t count = 0;
    for (const EventTriggerRuleRecord& rule : rules) count += rule.eventUuid.empty() ? 0 : 1;
    return count;
}

// 32-bit FNV-1a; the multiplication wraps round, which is well defined for unsigned numbers. The
// hash only orders and narrows down: wherever two hashes are equal the texts are compared too, so
// a collision costs time and no correctness.
uint32_t UuidHash(const char* uuid, size_t length) {
    uint32_t hash = 2166136261u;
    // Without the cast a byte above 127 would be sign-extended where char is signed, and the hash
    // would differ between platforms.
    for (size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(uuid[i])) * 16777619u;
    return hash;
}

}  // namespace

// Builds a sorted list with one entry for each distinct uuid, to be filled in while the old rows
// are read. An entry holds a position in the rule list and no copy of the uuid, so that list must
// keep its order while this object is in use.
KeptTriggerTimes::KeptTriggerTimes(const std::vector<EventTriggerRuleRecord>& rules) : rules_(rules) {
    times_.reserve(UuidCount(rules));
    for (size_t i = 0; i < rules.size(); ++i) {
        const std::string& uuid = rules[i].eventUuid;
        if (uuid.empty()) continue;
        Time time;
        time.hash = UuidHash(uuid.data(), uuid.size());
        time.position = static_cast<uint32_t>(i);
        times_.push_back(time);
    }
    // Position breaks ties, so equal uuids lie side by side with the earliest rule first. For the
    // rules A, B, A the entries of A are positions 0 and 2, and removing repeats keeps 0.
    std::sort(times_.begin(), times_.end(), [&rules](const Time& a, const Time& b) {
        if (a.hash != b.hash) return a.hash < b.hash;
        const int compared = rules[a.position].eventUuid.compare(rules[b.position].eventUuid);
        return compared != 0 ? compared < 0 : a.position < b.position;
    });
    // Each uuid once, at its first rule.
    times_.erase(std::unique(times_.begin(), times_.end(),
                             [&rules](const Time& a, const Time& b) {
                                 return a.hash == b.hash &&
                                        rules[a.position].eventUuid == rules[b.position].eventUuid;
                             }),
                 times_.end());
}

// Searches with the ordering the constructor sorted by, hash first and then text. The returned
// pointer leads into times_, so what the caller writes there is seen by later lookups.
KeptTriggerTimes::Time* KeptTriggerTimes::Find(const char* uuid, size_t length) {
    const uint32_t hash = UuidHash(uuid, length);
    // The second argument is ignored, because the lambda already has the hash and needs the uuid
    // besides.
    auto it = std::lower_bound(times_.begin(), times_.end(), hash, [&](const Time& time, uint32_t) {
        if (time.hash != hash) return time.hash < hash;
        // Compares against pointer and length, so the text straight from SQLite is used without
        // building a string.
        return rules_[time.position].eventUuid.compare(0, std::string::npos, uuid, length) < 0;
    });
    // lower_bound gives the first entry not below the uuid, which may be a different one or the
    // end, so equality still has to be tested.
    if (it == times_.end() || it->hash != hash ||
        rules_[it->position].eventUuid.compare(0, std::string::npos, uuid, length) != 0)
        return nullptr;
    return &*it;
}

// A sound database keeps its trigger times where they lie, unless most of
// them go: then the table is emptied at once, which costs far less than
// deleting row by row, and the few that stay are written again from `kept`.
// A damaged one loses its tables after this and keeps whatever times it
// still can. Either way only the new rules' uuids are held, however many the
// database had.
bool SqliteEventTriggerRuleStorage::TakeTriggerTimes(const EventTriggerRuleConfigModel& model,
                                                     std::unique_ptr<KeptTriggerTimes>* kept) {
    if (!damaged_) {
        int64_t stored = 0;
        if (!ReadCount(db_, std::string("SELECT COUNT(*) FROM ") + kFrequencyTable.name + ";", &stored)) {
            LogSqliteError("LoadAllFrequencyStates failed");
            return false;
        }
        // With 10 rules that have a uuid, up to 20 stored times stay in place; 21 are read out and
        // the table is emptied. Returning here leaves `kept` null, the sign that nothing was
        // taken.
        if (static_cast<uint64_t>(stored) <= 2 * static_cast<uint64_t>(UuidCount(model.rules))) return true;
    }
    kept->reset(new KeptTriggerTimes(model.rules));
    if (damaged_) {
        // The result is ignored on purpose of the rebuild: the table may be missing or break off
        // partway, and the save goes on with the times that could be read.
        ReadKeptTriggerTimes(kept->get());
        return true;
    }
    // On a sound database a failed read ends the save instead, for the rows not yet read would be
    // lost by the delete that follows.
    if (!ReadKeptTriggerTimes(kept->get())) {
        LogSqliteError("LoadAllFrequencyStates failed");
        return false;
    }
    if (!ExecSql(db_, BuildDeleteAllSql(kFrequencyTable.name))) {
        LogSqliteError("delete frequency states failed");
        return false;
    }
    return true;
}

// Only the times of uuids the new rules hold are read: whatever the database
// held, the save keeps no more than one time for each rule it writes.
bool SqliteEventTriggerRuleStorage::ReadKeptTriggerTimes(KeptTriggerTimes* kept) {
    SqliteStatement stmt(db_, SelectSql(kFrequencyTable, ""));
    if (!stmt.IsValid()) return false;
    sqlite3_stmt* s = stmt.Get();
    int ret;
    while ((ret = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char* uuid = sqlite3_column_text(s, 0);
        // SQLite allows NULL in a TEXT PRIMARY KEY, so a row without a uuid is possible and is
        // passed over.
        if (uuid == nullptr) continue;
        KeptTriggerTimes::Time* time =
            kept->Find(reinterpret_cast<const char*>(uuid), static_cast<size_t>(sqlite3_column_bytes(s, 0)));
        // No new rule carries this uuid, so its time is forgotten.
        if (time == nullptr) continue;
        // Tells a uuid that had a stored row from one that is new, since a stored time may itself
        // be 0.
        time->kept = true;
        time->lastTrigger = ColumnInt64(s, 1);
        time->lastUpdate = ColumnInt64(s, 2);
    }
    // After a failure the times already taken stay in `kept`, which the damaged case makes use of.
    return ret == SQLITE_DONE;
}

bool SqliteEventTriggerRuleStorage::InsertRule(const EventTriggerRuleRecord& rule, int64_t createdAt,
                                               int64_t* ruleId) {
    sqlite3_stmt* s = Cached(kInsertRuleStatement);
    if (s == nullptr) return false;
    // Resets the statement when the function returns, so the next rule can bind and step it again.
    StatementUse use(s);
    BindInt(s, 1, rule.sourceType);
    BindInt(s, 2, rule.sourceIndex);
    BindInt(s, 3, rule.eventType);
    // Bound without a copy: the texts belong to the model, which stays alive past the step.
    if (!BindText(s, 4, rule.eventUuid, true) || !BindText(s, 5, rule.eventDescri, true)) return false;
    BindInt(s, 6, rule.needReportPic);
    BindInt(s, 7, rule.frequencyTime);
    BindInt(s, 8, rule.frequencyUnit);
    BindInt64(s, 9, createdAt);
    // A second rule with the same source type, source index and uuid breaks the unique index and
    // fails here. On success the new id is read at once, before another insert on the connection
    // can replace it.
    if (sqlite3_step(s) != SQLITE_DONE) return false;
    *ruleId = static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
    return true;
}

bool SqliteEventTriggerRuleStorage::InsertCondition(int64_t ruleId, const EventTriggerConditionRecord& condition) {
    sqlite3_stmt* s = Cached(kInsertConditionStatement);
    if (s == nullptr) return false;
    StatementUse use(s);
    BindInt64(s, 1, ruleId);
    if (!BindText(s, 2, condition.conditionKey, true) || !BindText(s, 3, condition.conditionValue, true))
        return false;
    // No unique index covers conditions, so equal pairs under one rule are stored as separate
    // rows.
    return sqlite3_step(s) == SQLITE_DONE;
}

bool SqliteEventTriggerRuleStorage::InsertSchedule(int64_t ruleId, const EventTriggerScheduleRecord& schedule) {
    sqlite3_stmt* s = Cached(kInsertScheduleStatement);
    if (s == nullptr) return false;
    StatementUse use(s);
    BindInt64(s, 1, ruleId);
    // Values go in as the record holds them, with no check of their range here.
    BindInt(s, 2, schedule.scheduleIndex);
    BindInt(s, 3, schedule.scheduleType);
    BindInt(s, 4, schedule.dateStart);
    BindInt(s, 5, schedule.dateEnd);
    BindInt(s, 6, schedule.weeklyMask);
    BindInt(s, 7, schedule.dailyStartSec);
    BindInt(s, 8, schedule.dailyEndSec);
    if (!BindText(s, 9, schedule.rawDate, true) || !BindText(s, 10, schedule.rawWeekly, true) ||
        !BindText(s, 11, schedule.rawDaily, true)) {
        return false;
    }
    return sqlite3_step(s) == SQLITE_DONE;
}

bool SqliteEventTriggerRuleStorage::SaveConfigMeta(const EventTriggerRuleConfigMeta& meta, int64_t now) {
    // OR REPLACE makes the new row take the place of the one with the same config_id, so the table
    // does not grow.
    SqliteStatement stmt(db_, InsertSql(kMetaTable, true));
    if (!stmt.IsValid()) return false;
    sqlite3_stmt* s = stmt.Get();
    // Always 1, whatever configId the record carries, because LoadConfigMeta and the damage check
    // look for that row.
    BindInt(s, 1, 1);
    // The raw text is bound where it lies: a copy would hold it once more.
    if (!BindText(s, 2, meta.ruleConfigMd5) || !BindText(s, 3, meta.sourceTag) ||
        !BindText(s, 4, meta.rawJson, true)) {
        return false;
    }
    // Compared with the number of stored rules on the next open, so it has to count the rules this
    // save inserted.
    BindInt(s, 5, meta.ruleCount);
    BindInt(s, 6, meta.skippedDuplicateCount);
    BindInt(s, 7, meta.skippedInvalidCount);
    BindInt(s, 8, meta.skippedScheduleCount);
    if (!BindText(s, 9, meta.warningSummary)) return false;
    BindInt64(s, 10, now);
    return sqlite3_step(s) == SQLITE_DONE;
}

// Runs after the rules are written. A uuid no rule has any more loses its
// trigger time, a new one starts without; the others keep theirs, where they
// lie, or, with `kept`, as they were read before their table was emptied.
bool SqliteEventTriggerRuleStorage::RebuildFrequencyStates(const EventTriggerRuleConfigModel& model,
                                                           KeptTriggerTimes* kept, int64_t now) {
    const std::string frequency = kFrequencyTable.name;
    const std::string rules = kRuleTable.name;
    // The subquery cannot yield NULL, as event_uuid is NOT NULL in the rule table. One NULL among
    // its results would make NOT IN true for no row, and nothing would be deleted.
    if (kept == nullptr &&
        !ExecSql(db_, "DELETE FROM " + frequency + " WHERE event_uuid NOT IN (SELECT event_uuid FROM " + rules + ");")) {
        LogSqliteError("delete frequency states failed");
        return false;
    }
    // Steps once and logs either kind of failure. Null stands for a statement that could not be
    // prepared, in which case the SQL text is logged.
    auto step = [&](sqlite3_stmt* stmt, const std::string& sql) {
        if (stmt == nullptr) {
            LogSqliteError("prepare RebuildFrequencyStates failed", sql.c_str());
            return false;
        }
        if (sqlite3_step(stmt) == SQLITE_DONE) return true;
        LogSqliteError("step RebuildFrequencyStates failed");
        return false;
    };
    for (size_t i = 0; kept != nullptr && i < model.rules.size(); ++i) {
        const std::string& uuid = model.rules[i].eventUuid;
        KeptTriggerTimes::Time* time = uuid.empty() ? nullptr : kept->Find(uuid.data(), uuid.size());
        // `written` keeps rules that share a uuid from storing its time twice; !kept leaves uuids
        // without an old row to the insert at the end.
        if (time == nullptr || !time->kept || time->written) continue;
        time->written = true;
        const std::string& sql = CachedSql(kUpdateFrequencyStatement);
        sqlite3_stmt* stmt = Cached(kUpdateFrequencyStatement);
        StatementUse use(stmt);
        if (stmt != nullptr) {
            BindText(stmt, 1, uuid, true);
            BindInt64(stmt, 2, time->lastTrigger);
            BindInt64(stmt, 3, time->lastUpdate);
        }
        if (!step(stmt, sql)) return false;
    }
    // OR IGNORE leaves a uuid that already has a row untouched, and also skips the second of two
    // rules sharing one. With A stored at 1000 and new rules A and C, A keeps 1000 and C starts
    // with a last trigger of 0.
    const std::string sql = "INSERT OR IGNORE INTO " + frequency + " (" +
                            JoinColumnNames(AllColumns(kFrequencyTable)) + ") SELECT event_uuid, 0, ? FROM " + rules +
                            " WHERE event_uuid <> '' ORDER BY rule_id;";
    SqliteStatement stmt(db_, sql);
    if (stmt.IsValid()) BindInt64(stmt.Get(), 1, now);
    return step(stmt.IsValid() ? stmt.Get() : nullptr, sql);
}

// Returns true with *meta left as the caller passed it when nothing has been saved yet, so
// initialise the record first.
bool SqliteEventTriggerRuleStorage::LoadConfigMeta(EventTriggerRuleConfigMeta* meta) {
    ScopedPthreadMutexLock lock(&mutex_);
    if (db_ == nullptr || meta == nullptr) return false;
    const std::string sql = SelectSql(kMetaTable, kMetaClause);
    SqliteStatement stmt(db_, sql);
    if (!stmt.IsValid()) {
        LogSqliteError("prepare LoadConfigMeta failed", sql.c_str());
        return false;
    }
    sqlite3_stmt* s = stmt.Get();
    int ret = sqlite3_step(s);
    // SQLITE_DONE on the first step means there is no row, which is no error.
    if (ret == SQLITE_DONE) return true;
    if (ret != SQLITE_ROW) {
        LogSqliteError("step LoadConfigMeta failed", sql.c_str());
        return false;
    }
    meta->configId = ColumnInt(s, 0);
    meta->ruleConfigMd5 = ColumnText(s, 1);
    meta->sourceTag = ColumnText(s, 2);
    meta->rawJson = ColumnText(s, 3);
    meta->ruleCount = ColumnInt(s, 4);
    meta->skippedDuplicateCount = ColumnInt(s, 5);
    meta->skippedInvalidCount = ColumnInt(s, 6);
    meta->skippedScheduleCount = ColumnInt(s, 7);
    meta->warningSummary = ColumnText(s, 8);
    meta->updatedAt = ColumnInt64(s, 9);
    return true;
}

// The shared path of the list queries. The caller holds mutex_; `bind` sets the parameters and
// `read` turns the current row into a record, copying its texts since they expire with the next
// step.
template <typename Record, typename Binder, typename Reader>
bool SqliteEventTriggerRuleStorage::QueryList(CachedStatement which, Binder bind, Reader read,
                                              std::vector<Record>* out, const char* prepareMessage,
                                              const char* stepMessage) {
    if (db_ == nullptr || out == nullptr) return false;
    // Cleared before the statement is fetched, so a failure does not leave the caller with rows
    // from an earlier query.
    out->clear();
    sqlite3_stmt* stmt = Cached(which);
    if (stmt == nullptr) {
        LogSqliteError(prepareMessage, CachedSql(which).c_str());
        return false;
    }
    StatementUse use(stmt);
    bind(stmt);
    // Rows read before a failing step stay in the list.
    int ret;
    while ((ret = sqlite3_step(stmt)) == SQLITE_ROW) out->push_back(read(stmt));
    if (ret != SQLITE_DONE) {
        LogSqliteError(FailedStepMessage(ret, prepareMessage, stepMessage), CachedSql(which).c_str());
        return false;
    }
    return true;
}

bool SqliteEventTriggerRuleStorage::QueryCandidateRules(const EventTriggerFact& fact,
                                                        std::vector<EventTriggerRuleRecord>* rules) {
    ScopedPthreadMutexLock lock(&mutex_);
    // A damaged database answers as one without rules. If the connection or `rules` is null the
    // call goes on to QueryList, which returns false.
    if (damaged_ && db_ != nullptr && rules != nullptr) {
        rules->clear();
        return true;
    }
    auto bind = [&fact](sqlite3_stmt* stmt) {
        BindInt(stmt, 1, fact.sourceType);
        BindInt(stmt, 2, fact.sourceIndex);
        BindInt(stmt, 3, fact.eventType);
    };
    return QueryList(kCandidateRulesStatement, bind, ReadRule, rules,
                     "prepare QueryCandidateRules failed", "step QueryCandidateRules failed");
}

bool SqliteEventTriggerRuleStorage::QueryConditions(int64_t ruleId,
                                                    std::vector<EventTriggerConditionRecord>* conditions) {
    ScopedPthreadMutexLock lock(&mutex_);
    auto bind = [ruleId](sqlite3_stmt* stmt) { BindInt64(stmt, 1, ruleId); };
    // An unknown rule id is no error: the list comes back empty with true.
    return QueryList(kConditionsStatement, bind, ReadCondition, conditions,
                     "prepare QueryConditions failed", "step QueryConditions failed");
}

bool SqliteEventTriggerRuleStorage::QuerySchedules(int64_t ruleId,
                                                   std::vector<EventTriggerScheduleRecord>* schedules) {
    ScopedPthreadMutexLock lock(&mutex_);
    auto bind = [ruleId](sqlite3_stmt* stmt) { BindInt64(stmt, 1, ruleId); };
    return QueryList(kSchedulesStatement, bind, ReadSchedule, schedules,
                     "prepare QuerySchedules failed", "step QuerySchedules failed");
}

// A uuid without a stored row gives true and a default state bearing the uuid, so callers cannot
// tell it from a stored default by the result alone.
bool SqliteEventTriggerRuleStorage::QueryFrequencyState(const std::string& eventUuid,
                                                        EventTriggerFrequencyState* state) {
    ScopedPthreadMutexLock lock(&mutex_);
    if (db_ == nullptr || state == nullptr || eventUuid.empty()) return false;
    *state = EventTriggerFrequencyState();
    state->eventUuid = eventUuid;
    const std::string& sql = CachedSql(kFrequencyStateStatement);
    sqlite3_stmt* stmt = Cached(kFrequencyStateStatement);
    StatementUse use(stmt);
    // SQLite copies the uuid here, so the binding does not depend on the caller's string.
    if (stmt == nullptr || !BindText(stmt, 1, eventUuid)) {
        LogSqliteError("prepare QueryFrequencyState failed", sql.c_str());
        return false;
    }
    int ret = sqlite3_step(stmt);
    if (ret == SQLITE_ROW) {
        state->eventUuid = ColumnText(stmt, 0);
        state->lastTriggerTimestamp = ColumnInt64(stmt, 1);
        state->lastUpdateTimestamp = ColumnInt64(stmt, 2);
        return true;
    }
    if (ret != SQLITE_DONE) {
        LogSqliteError(FailedStepMessage(ret, "prepare QueryFrequencyState failed", "step QueryFrequencyState failed"),
                       sql.c_str());
        return false;
    }
    return true;
}

bool SqliteEventTriggerRuleStorage::UpdateFrequencyState(const std::string& eventUuid,
                                                         int64_t lastTriggerTimestamp) {
    ScopedPthreadMutexLock lock(&mutex_);
    if (db_ == nullptr || eventUuid.empty()) return false;
    // The row is committed on its own before the index learns of it. Inside an open read batch the
    // transaction cannot begin and the call fails.
    SqliteTransaction transaction(db_);
    if (!transaction.IsActive()) {
        LogSqliteError("begin UpdateFrequencyState transaction failed");
        return false;
    }
    const std::string& sql = CachedSql(kUpdateFrequencyStatement);
    {
        // The block hands the statement back before the commit, so nothing of it is pending when
        // the transaction ends.
        sqlite3_stmt* stmt = Cached(kUpdateFrequencyStatement);
        StatementUse use(stmt);
        if (stmt == nullptr || !BindText(stmt, 1, eventUuid)) {
            LogSqliteError("prepare UpdateFrequencyState failed", sql.c_str());
            return false;
        }
        // The trigger time comes from the caller, while the update time below is taken from the
        // clock.
        BindInt64(stmt, 2, lastTriggerTimestamp);
        BindInt64(stmt, 3, NowSeconds());
        const int ret = sqlite3_step(stmt);
        if (ret != SQLITE_DONE) {
            LogSqliteError(
                FailedStepMessage(ret, "prepare UpdateFrequencyState failed", "step UpdateFrequencyState failed"),
                sql.c_str());
            return false;
        }
    }
    if (!transaction.Commit()) {
        LogSqliteError("commit UpdateFrequencyState transaction failed");
        return false;
    }
    // Changed only after the commit, so the index does not run ahead of the database. The rules
    // are unaffected, so the one entry is updated instead of rebuilding the index.
    if (ruleIndex_) ruleIndex_->SetLastTrigger(eventUuid, lastTriggerTimestamp);
    return true;
}

std::unique_ptr<IEventTriggerRuleStorage> CreateEventTriggerRuleStorage() {
    // The caller owns the storage, which holds no connection until Open() succeeds.
    return std::unique_ptr<IEventTriggerRuleStorage>(new SqliteEventTriggerRuleStorage());
}

// Every rule of one source and event type in rule id order, as the candidate
// query reads them; a stored value no fact's can equal is left out.
const char kIndexRuleClause[] = "ORDER BY source_type ASC, source_index ASC, event_type ASC, rule_id ASC";
// In condition id order, so each rule's conditions arrive in the order QueryConditions returns
// them.
const char kIndexConditionSql[] =
    "SELECT rule_id, condition_key, condition_value FROM event_trigger_condition ORDER BY condition_id ASC;";
// What the rows above may put into the index, each part at its most, so
// that it is reserved once. The condition rows are summed here, not by SQL
// expressions, which cost twice a plain scan.
const char kIndexRuleSizesSql[] =
    "SELECT COUNT(*), TOTAL(length(CAST(event_uuid AS BLOB)) + length(CAST(event_descri AS BLOB))) "
    "FROM event_trigger_rule;";
const char kIndexValueSizesSql[] = "SELECT condition_key, condition_value FROM event_trigger_condition;";
// Along the rule_id index: each rule's schedule rows come together, so the
// index finds the rule of the row before at once.
const char kIndexScheduleRuleSql[] = "SELECT rule_id FROM event_trigger_schedule ORDER BY rule_id;";
// Only what the index keeps of a schedule.
const char kIndexScheduleSql[] =
    "SELECT rule_id, date_start, date_end, weekly_mask, daily_start_sec, daily_end_sec FROM event_trigger_schedule;";

namespace {

// The integer a cell equals as the queries compare it with a bound integer:
// an INTEGER, or a REAL of a whole number (1.0 equals 1); any other cell
// equals none.
bool ColumnWholeNumber(sqlite3_stmt* stmt, int column, int64_t* value) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            *value = ColumnInt64(stmt, column);
            return true;
        case SQLITE_FLOAT: {
            // A real such as 5.0 gives 5, while 5.5 is not whole and gives none. The limits are
            // powers of two and exact as doubles, so the cast that follows stays within int64.
            const double real = sqlite3_column_double(stmt, column);
            // Past +-2^63 no int64 is equal; NaN fails every comparison.
            if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0) || real != std::floor(real))
                return false;
            *value = static_cast<int64_t>(real);
            return true;
        }
        default:
            return false;
    }
}

// Guards the reads through ColumnInt, which keep just the low 32 bits: a stored 4294967297 would
// turn into 1 and match facts the query would not.
bool IsInt32Column(sqlite3_stmt* stmt, int column) {
    int64_t value = 0;
    return ColumnWholeNumber(stmt, column, &value) && value >= INT32_MIN && value <= INT32_MAX;
}

// Steps every row of `sql`; a row that `take` answers false for refuses the
// index. False when a row is refused (and *refused is set) or a step fails.
template <typename Take>
bool ForEachIndexRow(sqlite3* db, const std::string& sql, bool* refused, Take take) {
    SqliteStatement stmt(db, sql);
    if (!stmt.IsValid()) return false;
    int ret;
    while ((ret = sqlite3_step(stmt.Get())) == SQLITE_ROW) {
        // A refusal says the content does not suit the index and is remembered by RuleIndex(); a
        // failed step leaves *refused alone, so building is tried again on the next call.
        if (!take(stmt.Get())) {
            *refused = true;
            return false;
        }
    }
    return ret == SQLITE_DONE;
}

}  // namespace

// Fills the index in a fixed order: sizes reserved, rules, conditions, schedules counted,
// schedules added, finish, trigger times. The caller holds mutex_ and throws the index away on
// false, so an early return may leave it half filled.
bool SqliteEventTriggerRuleStorage::BuildRuleIndex(EventTriggerRuleIndex* index, bool* refused) {
    *refused = false;
    if (damaged_) {
        // Answers as holding no rules, as the candidate query does.
        index->BeginDetails();
        index->Finish();
        return true;
    }
    {
        // A value is looked up by the database's own comparison, which reads
        // as the matcher's only for UTF-8 texts, as the library stores them.
        SqliteStatement stmt(db_, "PRAGMA encoding;");
        // Failing to read the encoding is treated as passing trouble and not as a refusal.
        if (!stmt.IsValid() || sqlite3_step(stmt.Get()) != SQLITE_ROW) return false;
        if (ColumnText(stmt.Get(), 0) != "UTF-8") {
            *refused = true;
            return false;
        }
    }
    {
        EventTriggerRuleIndex::Sizes most;
        SqliteStatement rules(db_, kIndexRuleSizesSql);
        if (!rules.IsValid() || sqlite3_step(rules.Get()) != SQLITE_ROW) return false;
        // The index refuses rows past a rule file's limits, so no more is reserved.
        auto size = [](double total) {
            // TOTAL gives a floating number, 0.0 for an empty table, so a large sum cannot
            // overflow before it is capped here.
            return total > 0 ? static_cast<size_t>(std::min(total, double(kEventTriggerMaxRuleFileSize))) : 0;
        };
        most.rules = size(sqlite3_column_double(rules.Get(), 0));
        most.textBytes = size(sqlite3_column_double(rules.Get(), 1));
        // Rows count even if no rule takes them up later, which keeps the sums an upper bound.
        const bool summed = ForEachIndexRow(db_, kIndexValueSizesSql, refused, [&](sqlite3_stmt* row) {
            const std::string_view key = ColumnView(row, 0);
            const size_t valueBytes = static_cast<size_t>(sqlite3_column_bytes(row, 1));
            // Values under these two keys are the ones with sizes of their own to reserve.
            if (key == "Credential") {
                ++most.credentials;
                most.credentialBytes += valueBytes;
            } else if (key == "PerID") {
                ++most.perIds;
                most.perIdBytes += valueBytes;
            }
            return true;
        });
        if (!summed) return false;
        index->Reserve(most);
    }
    const bool rulesAdded =
        ForEachIndexRow(db_, SelectSql(kRuleTable, kIndexRuleClause), refused, [&](sqlite3_stmt* row) {
            // True passes over the row without refusing the index. Facts are compared as 32-bit
            // numbers, so the candidate query would not return such a row either.
            if (!IsInt32Column(row, 1) || !IsInt32Column(row, 2) || !IsInt32Column(row, 3)) return true;
            // The texts go into the index as SQLite holds them, not copied first.
            EventTriggerRuleRecord rule;
            ReadRuleNumbers(row, &rule);
            // The record's own texts stay empty; the views are good only during this call, since
            // the next step replaces them.
            return index->AddRule(rule, ColumnView(row, 4), ColumnView(row, 5));
        });
    if (!rulesAdded) return false;
    // Comes after the last rule and before the first condition, because details are attached to
    // rules by id.
    index->BeginDetails();
    const bool conditionsAdded = ForEachIndexRow(db_, kIndexConditionSql, refused, [&](sqlite3_stmt* row) {
        int64_t ruleId = 0;
        // No rule id the query binds could equal this cell, so the condition belongs to nobody and
        // is skipped.
        if (!ColumnWholeNumber(row, 0, &ruleId)) return true;
        // A key or value that is not text refuses the whole index, unlike the skipped row above.
        return sqlite3_column_type(row, 1) == SQLITE_TEXT && sqlite3_column_type(row, 2) == SQLITE_TEXT &&
               index->AddCondition(ruleId, ColumnView(row, 1), ColumnView(row, 2));
    });
    if (!conditionsAdded) return false;
    // The first of two passes over the schedules: the rows are counted for each rule here and
    // handed over in the second pass, between which BeginSchedules is called.
    const bool schedulesCounted = ForEachIndexRow(db_, kIndexScheduleRuleSql, refused, [&](sqlite3_stmt* row) {
        int64_t ruleId = 0;
        return !ColumnWholeNumber(row, 0, &ruleId) || index->CountSchedule(ruleId);
    });
    if (!schedulesCounted) return false;
    index->BeginSchedules();
    const bool schedulesAdded = ForEachIndexRow(db_, kIndexScheduleSql, refused, [&](sqlite3_stmt* row) {
        int64_t ruleId = 0;
        if (!ColumnWholeNumber(row, 0, &ruleId)) return true;
        EventTriggerScheduleRecord schedule;
        // Starts at 1 because rule_id is column 0 of this select. The other fields of the record
        // keep their defaults.
        ReadScheduleWindow(row, 1, &schedule);
        return index->AddSchedule(ruleId, schedule);
    });
    if (!schedulesAdded) return false;
    index->Finish();
    {
        // Only a text equals the UUID the frequency query binds.
        SqliteStatement stmt(db_, SelectSql(kFrequencyTable, ""));
        if (!stmt.IsValid()) return false;
        int ret;
        while ((ret = sqlite3_step(stmt.Get())) == SQLITE_ROW) {
            if (sqlite3_column_type(stmt.Get(), 0) != SQLITE_TEXT) continue;
            // Trigger times follow Finish(), the same state in which UpdateFrequencyState later
            // changes them.
            index->SetLastTrigger(ColumnText(stmt.Get(), 0), ColumnInt64(stmt.Get(), 1));
        }
        if (ret != SQLITE_DONE) return false;
    }
    return true;
}

// Builds the index on first use and returns null when nothing is open, the content was refused or
// the build failed. The storage keeps ownership, and a save or close invalidates the pointer. The
// lock ends with this call, so hold a read batch while using the index if other threads may save.
const EventTriggerRuleIndex* SqliteEventTriggerRuleStorage::RuleIndex() {
    ScopedPthreadMutexLock lock(&mutex_);
    if (db_ == nullptr || ruleIndexRefused_) return nullptr;
    if (!ruleIndex_) {
        std::unique_ptr<EventTriggerRuleIndex> index(new EventTriggerRuleIndex());
        bool refused = false;
        if (!BuildRuleIndex(index.get(), &refused)) {
            // Stays false after a mere read failure. When set, later calls return at once and
            // spare reading the tables again.
            ruleIndexRefused_ = refused;
            return nullptr;
        }
        ruleIndex_ = std::move(index);
    }
    return ruleIndex_.get();
}

void SqliteEventTriggerRuleStorage::DropRuleIndex() {
    ruleIndex_.reset();
    // The refusal goes with the index, since new content may well be accepted.
    ruleIndexRefused_ = false;
}

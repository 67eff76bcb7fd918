/*
 * Drives the rule storage against real SQLite files in a temporary directory and checks both what
 * its own calls return and what a second, independent connection reads from the same file. Most
 * tests go the same way: open, save a model built by the helpers, then compare table rows, query
 * results and Error lines literally. The clock is pinned, so saved times are known numbers, and
 * log lines are gathered by a fake handler. Several tests damage, lock or booby-trap the file
 * through the second connection and then watch how an open or a save reacts. Expected ids, row
 * order and messages depend on the order in which the model's rules, conditions and schedules are
 * pushed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "event_trigger/EventTriggerClock.h"
#include "event_trigger/EventTriggerRuleManager.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"
#include "support/EventTriggerRecords.h"
#include "support/FakeRuleHandler.h"
#include "support/SqliteTestDb.h"
#include "support/TempDir.h"

using testsupport::FakeRuleHandler;
using testsupport::MakeRule;
using testsupport::SqliteTestDb;
using testsupport::SqlRows;
using testsupport::TempDir;

namespace {

// The pinned clock value. Expected rows spell it out as text, "1700000000", and offsets as
// "1700000010" and so on, so changing it here means changing those literals too.
const int64_t kNow = 1700000000;
// The order matters to users of Snapshot(): the frequency table is the last of these five, and one
// test picks it out as element 4.
const char* const kTables[] = {"event_trigger_config_meta", "event_trigger_rule", "event_trigger_condition",
                               "event_trigger_schedule", "event_trigger_frequency_state"};

// Sets only the key and the value. The ids stay at the record's defaults, because the save gives
// out condition ids and ties each condition to its rule.
EventTriggerConditionRecord MakeCondition(const std::string& key, const std::string& value) {
    EventTriggerConditionRecord condition;
    condition.conditionKey = key;
    condition.conditionValue = value;
    return condition;
}

// Leaves the type, the dates and the raw texts at the record's defaults, which end up in the table
// as 0 and empty strings. Tests that need a dated schedule fill those fields in afterwards.
EventTriggerScheduleRecord MakeSchedule(int32_t index, int32_t weeklyMask, int32_t start, int32_t end) {
    EventTriggerScheduleRecord schedule;
    schedule.scheduleIndex = index;
    schedule.weeklyMask = weeklyMask;
    schedule.dailyStartSec = start;
    schedule.dailyEndSec = end;
    return schedule;
}

// Four rules: two candidates for (Relay 1, type 5), and one UUID shared by two sources.
EventTriggerRuleConfigModel MakeModel() {
    EventTriggerRuleConfigModel model;
    model.meta.ruleConfigMd5 = "md5-1";
    model.meta.sourceTag = "cloud";
    model.meta.rawJson = "{\"EventTriggerRule\":[]}";
    // Must equal the number of rules pushed below. An open compares the stored count with the
    // stored rows and treats a difference as damage, so a fifth rule added here without raising
    // this count would break the tests that reopen the file.
    model.meta.ruleCount = 4;
    model.meta.skippedDuplicateCount = 1;
    model.meta.skippedInvalidCount = 2;
    model.meta.skippedScheduleCount = 3;
    model.meta.warningSummary = "w1; w2";

    EventTriggerRuleRecord first = MakeRule(EventTriggerSourceType::Relay, 1, 5, "u-a");
    first.eventDescri = "front door";
    first.needReportPic = 1;
    first.frequencyTime = 2;
    first.frequencyUnit = 1;
    // A value unlike the pinned clock, so a save that copied it through would show up in the
    // created_at column.
    first.createdAt = 42;  // replaced by the save time
    model.rules.push_back(first);
    model.rules.push_back(MakeRule(EventTriggerSourceType::Input, 2, 14, "u-b"));
    model.rules.push_back(MakeRule(EventTriggerSourceType::Device, 1, 5, "u-a"));
    model.rules.push_back(MakeRule(EventTriggerSourceType::Relay, 1, 5, "u-c"));

    // Conditions and schedules are keyed by a rule's position in model.rules, counted from 0, not
    // by a rule id. On a fresh database position 0 becomes rule id 1 and position 3 becomes rule
    // id 4.
    model.conditions[0] = {MakeCondition("Credential", "c1"), MakeCondition("Credential", "c2"),
                           MakeCondition("PerID", "p1")};
    // Has index 2 but is pushed before the schedule with index 0, so that insertion order and
    // index order differ and a query sorting by the wrong one is caught. The range 0 to 86399
    // covers a whole day in seconds.
    EventTriggerScheduleRecord dated = MakeSchedule(2, 127, 0, 86399);
    dated.scheduleType = 1;
    dated.dateStart = 20260101;
    dated.dateEnd = 20261231;
    dated.rawDate = "20260101-20261231";
    // The numbers agree with the raw texts below: 42 is 2 + 8 + 32, that is bits 1, 3 and 5 for
    // "135", and 3600 to 7200 seconds is 01:00:00 to 02:00:00.
    EventTriggerScheduleRecord daily = MakeSchedule(0, 42, 3600, 7200);
    daily.rawWeekly = "135";
    daily.rawDaily = "01:00:00-02:00:00";
    model.schedules[0] = {dated, daily};
    model.conditions[3] = {MakeCondition("PerID", "p9")};
    return model;
}

// Reads in binary mode, so the bytes can be compared exactly. A file that cannot be opened gives
// an empty string, the same as an empty file, so callers that compare contents must first check
// for a non-empty result.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or cuts an existing one to nothing first, so empty content leaves a file of
// zero bytes. The stream closes on return, which puts the content in place before the storage
// opens the path.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// Gives each test its own directory, log collector and closed storage. SetUp does not open the
// database, because many tests have to prepare the file first or check what happens without one.
class StorageTest : public ::testing::Test {
protected:
    // The clock is pinned before anything can be written. The handler is set before the first
    // Open, so lines logged while opening are collected too.
    void SetUp() override {
        EventTriggerClock::SetNowSeconds(kNow);
        storage.SetHandler(&host);
        dbPath = dir.file("rules.db");
    }
    // Closes while the handler still exists, then resets the logger and the clock. Both are
    // reached without an object and would otherwise carry over into the next test, the logger with
    // a pointer to a destroyed handler.
    void TearDown() override {
        storage.Close();
        EventTriggerLogger::SetHandler(nullptr);
        EventTriggerClock::UseRealClocks();
    }

    // Returns only the Error lines gathered since the last ClearLogs(), in a form that can be
    // compared with a whole list, so an unexpected extra line fails a test as surely as a missing
    // one.
    std::vector<std::string> Errors() const { return host.LogTexts(EventTriggerLogLevel::Error); }

    // Every table and the sequence counters, as the test's own connection sees them.
    std::vector<SqlRows> Snapshot() {
        // Opens a new connection on each call, so it sees only what has been committed. With the
        // sequence counters included, two equal snapshots also prove that no ids were used up in
        // between.
        SqliteTestDb db(dbPath);
        std::vector<SqlRows> all;
        for (const char* table : kTables) all.push_back(db.Table(table));
        all.push_back(db.Rows("SELECT name, seq FROM sqlite_sequence ORDER BY name;"));
        return all;
    }

    // Members are destroyed in reverse order, so the storage goes before the handler it logs to
    // and before the directory its file lives in. Keep this order when adding members.
    TempDir dir;
    FakeRuleHandler host;
    SqliteEventTriggerRuleStorage storage;
    std::string dbPath;
};

// Needs no database, so it runs without the fixture. The texts are compared to the last space
// because SQLite keeps the CREATE statements nearly word for word, and the schema tests compare
// that stored text.
TEST(StorageSqlTest, BuildersGiveExactTexts) {
    struct Case {
        std::string built;
        std::string expected;
    };
    // Column definitions are joined by a bare comma, column names by a comma and a space. The last
    // flag means UNIQUE for an index and OR REPLACE for an insert. An insert has one placeholder
    // per column, so three columns give (?, ?, ?), and an empty clause leaves no space before the
    // semicolon.
    const Case cases[] = {
        {JoinColumnNames({}), ""},
        {JoinColumnNames({"a", "b", "c"}), "a, b, c"},
        {BuildCreateTableSql("event_trigger_frequency_state",
                             {{"event_uuid", "TEXT PRIMARY KEY"},
                              {"last_trigger_timestamp", "INTEGER NOT NULL DEFAULT 0"},
                              {"last_update_timestamp", "INTEGER NOT NULL DEFAULT 0"}}),
         "CREATE TABLE IF NOT EXISTS event_trigger_frequency_state (event_uuid TEXT PRIMARY "
         "KEY,last_trigger_timestamp INTEGER NOT NULL DEFAULT 0,last_update_timestamp INTEGER NOT NULL "
         "DEFAULT 0);"},
        {BuildCreateIndexSql("i", "t", {"a", "b"}, false), "CREATE INDEX IF NOT EXISTS i ON t(a, b);"},
        {BuildCreateIndexSql("i", "t", {"a"}, true), "CREATE UNIQUE INDEX IF NOT EXISTS i ON t(a);"},
        {BuildDeleteAllSql("t"), "DELETE FROM t;"},
        {BuildSelectSql("t", {"a", "b"}, ""), "SELECT a, b FROM t;"},
        {BuildSelectSql("t", {"a"}, "WHERE a=? ORDER BY a ASC"), "SELECT a FROM t WHERE a=? ORDER BY a ASC;"},
        {BuildInsertSql("t", {"a", "b", "c"}, false), "INSERT INTO t (a, b, c) VALUES (?, ?, ?);"},
        {BuildInsertSql("t", {"a"}, true), "INSERT OR REPLACE INTO t (a) VALUES (?);"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST_F(StorageTest, FreshDatabaseHasTheSchemaAtVersionOne) {
    ASSERT_TRUE(storage.Open(dbPath));
    storage.Close();

    // SQLite keeps the statement without "IF NOT EXISTS" and the final ';'.
    SqlRows expected = {
        {"table", "event_trigger_config_meta",
         "CREATE TABLE event_trigger_config_meta (config_id INTEGER PRIMARY KEY,rule_config_md5 TEXT NOT "
         "NULL "
         "DEFAULT '',source_tag TEXT NOT NULL DEFAULT '',raw_json TEXT NOT NULL DEFAULT '',rule_count "
         "INTEGER NOT "
         "NULL DEFAULT 0,skipped_duplicate_count INTEGER NOT NULL DEFAULT 0,skipped_invalid_count INTEGER "
         "NOT NULL "
         "DEFAULT 0,skipped_schedule_count INTEGER NOT NULL DEFAULT 0,warning_summary TEXT NOT NULL DEFAULT "
         "'',updated_at INTEGER NOT NULL DEFAULT 0)"},
        {"table", "event_trigger_rule",
         "CREATE TABLE event_trigger_rule (rule_id INTEGER PRIMARY KEY AUTOINCREMENT,source_type INTEGER NOT "
         "NULL,source_index INTEGER NOT NULL,event_type INTEGER NOT NULL,event_uuid TEXT NOT "
         "NULL,event_descri TEXT "
         "NOT NULL DEFAULT '',need_report_pic INTEGER NOT NULL DEFAULT 0,frequency_time INTEGER NOT NULL "
         "DEFAULT "
         "0,frequency_unit INTEGER NOT NULL DEFAULT 0,created_at INTEGER NOT NULL DEFAULT 0)"},
        {"index", "idx_event_trigger_rule_uuid",
         "CREATE INDEX idx_event_trigger_rule_uuid ON event_trigger_rule(event_uuid)"},
        {"index", "idx_event_trigger_rule_source_uuid",
         "CREATE UNIQUE INDEX idx_event_trigger_rule_source_uuid ON event_trigger_rule(source_type, "
         "source_index, "
         "event_uuid)"},
        {"index", "idx_event_trigger_rule_match",
         "CREATE INDEX idx_event_trigger_rule_match ON event_trigger_rule(source_type, source_index, "
         "event_type)"},
        {"table", "event_trigger_condition",
         "CREATE TABLE event_trigger_condition (condition_id INTEGER PRIMARY KEY AUTOINCREMENT,rule_id "
         "INTEGER NOT "
         "NULL,condition_key TEXT NOT NULL,condition_value TEXT NOT NULL)"},
        {"index", "idx_event_trigger_condition_rule",
         "CREATE INDEX idx_event_trigger_condition_rule ON event_trigger_condition(rule_id)"},
        {"index", "idx_event_trigger_condition_match",
         "CREATE INDEX idx_event_trigger_condition_match ON event_trigger_condition(rule_id, condition_key, "
         "condition_value)"},
        {"table", "event_trigger_schedule",
         "CREATE TABLE event_trigger_schedule (schedule_id INTEGER PRIMARY KEY AUTOINCREMENT,rule_id INTEGER "
         "NOT "
         "NULL,schedule_index INTEGER NOT NULL,schedule_type INTEGER NOT NULL DEFAULT 0,date_start INTEGER "
         "NOT NULL "
         "DEFAULT 0,date_end INTEGER NOT NULL DEFAULT 0,weekly_mask INTEGER NOT NULL DEFAULT "
         "0,daily_start_sec "
         "INTEGER NOT NULL DEFAULT 0,daily_end_sec INTEGER NOT NULL DEFAULT 86399,raw_date TEXT NOT NULL "
         "DEFAULT "
         "'',raw_weekly TEXT NOT NULL DEFAULT '',raw_daily TEXT NOT NULL DEFAULT '')"},
        {"index", "idx_event_trigger_schedule_rule",
         "CREATE INDEX idx_event_trigger_schedule_rule ON event_trigger_schedule(rule_id)"},
        {"table", "event_trigger_frequency_state",
         "CREATE TABLE event_trigger_frequency_state (event_uuid TEXT PRIMARY KEY,last_trigger_timestamp "
         "INTEGER NOT "
         "NULL DEFAULT 0,last_update_timestamp INTEGER NOT NULL DEFAULT 0)"},
    };
    // The list above is grouped by table for reading. Sorting by type, then name, puts it in the
    // order the query below asks for.
    std::sort(expected.begin(), expected.end());
    SqliteTestDb db(dbPath);
    // Leaves out entries SQLite makes on its own: sqlite_sequence, which comes with AUTOINCREMENT,
    // and automatic indexes, whose sql is NULL, such as the one behind the TEXT primary key of the
    // frequency table.
    const char* listing =
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name <> 'sqlite_sequence' "
        "ORDER BY type, name;";
    EXPECT_EQ(db.Rows(listing), expected);
    // The version number is what a later open reads to tell a current database from a newer one,
    // so a new file must carry it from the start.
    EXPECT_EQ(db.Rows("PRAGMA user_version;"), SqlRows{{"1"}});
    // With no foreign key declared, SQLite will not remove the conditions of a deleted rule by
    // itself; a save has to clear the child tables.
    EXPECT_EQ(db.Rows("PRAGMA foreign_key_list(event_trigger_condition);"), SqlRows{});
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(host.LogTexts(EventTriggerLogLevel::Warn).empty());

    // Opening an existing version-1 database again keeps its schema and rows.
    ASSERT_TRUE(storage.Open(dbPath));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    storage.Close();
    ASSERT_TRUE(storage.Open(dbPath));
    // The test's own connection stayed open through the save and both opens, and reads the outcome
    // without being reopened. Four rows match the model's count of 4, so this open has no damage
    // to report.
    EXPECT_EQ(db.Rows(listing), expected);
    EXPECT_EQ(db.Table("event_trigger_rule").size(), 4u);
}

TEST_F(StorageTest, OpenCreatesMissingParentsWithMode0755) {
    // With the usual mask of 022, a directory requested as 0777 would also come out as 0755.
    // Clearing the mask makes the mode on disk the very mode that was requested.
    const mode_t oldMask = umask(0);
    char oldCwd[4096];
    ASSERT_NE(getcwd(oldCwd, sizeof(oldCwd)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    // A second storage is needed because one that is already open answers a further Open with true
    // and does nothing, which would leave the other path untested.
    SqliteEventTriggerRuleStorage relative;
    const bool relativeOpened = relative.Open("r/nested/rules.db");
    // The doubled slash puts an empty component into the path, which the creation of parents has
    // to get past.
    const bool absoluteOpened = storage.Open(dir.path() + "//abs/x/rules.db");

    // The working directory and the mask belong to the whole process, so both are put back before
    // the results are checked. A failing check below then cannot leave them changed for other
    // tests.
    ASSERT_EQ(chdir(oldCwd), 0);
    umask(oldMask);
    EXPECT_TRUE(relativeOpened);
    EXPECT_TRUE(absoluteOpened);
    for (const char* sub : {"r", "r/nested", "abs", "abs/x"}) {
        struct stat st {};
        ASSERT_EQ(stat(dir.file(sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
        // The mask drops the file type bits but keeps set-id and sticky bits, so 0755 has to match
        // exactly with nothing extra set.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << sub;
    }
    EXPECT_EQ(access(dir.file("r/nested/rules.db").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.file("abs/x/rules.db").c_str(), F_OK), 0);

    // An open storage answers true without looking at the new path.
    EXPECT_TRUE(storage.Open(dir.file("other/rules.db")));
    EXPECT_NE(access(dir.file("other").c_str(), F_OK), 0);
}

TEST_F(StorageTest, OpenFailuresLeaveTheStorageClosedWithTheirLines) {
    // Each case first plants its obstacle and hands back the path to open. The expected lines are
    // built from that same path afterwards, since the messages quote it.
    struct Case {
        const char* name;
        std::function<std::string()> plant;  // returns the dbPath to open
        std::function<std::vector<std::string>(const std::string&)> lines;
    };
    const std::string root = dir.path();
    const Case cases[] = {
        {"empty path", [] { return std::string(); },
         [](const std::string&) {
             return std::vector<std::string>{"open database failed, dbPath is empty"};
         }},
        {"parent is a file",
         [&] {
             // A plain file stands where a directory is needed, so mkdir fails with ENOTDIR. Two
             // lines are expected: one from the failing mkdir, naming the directory, and one from
             // the open that needed it, naming the database.
             WriteFile(root + "/plain", "x");
             return root + "/plain/sub/rules.db";
         },
         [&](const std::string& path) {
             return std::vector<std::string>{
                 "mkdir failed, path=" + root + "/plain/sub, errno=20, errmsg=Not a directory",
                 "create database parent directory failed, dbPath=" + path +
                     ", errno=20, errmsg=Not a directory"};
         }},
        {"a directory",
         [&] {
             // The parent exists here, so directory creation passes and SQLite itself is the one
             // to refuse the path.
             mkdir((root + "/adir").c_str(), 0755);
             return root + "/adir";
         },
         [](const std::string& path) {
             return std::vector<std::string>{"sqlite3_open_v2 failed, dbPath=" + path +
                                             ", ret=14, errmsg=unable to open database file"};
         }},
        {"not a database",
         [&] {
             // SQLite does not read the file header while opening, so sqlite3_open_v2 succeeds on
             // this content. The fault shows only at the first statement, which is why the lines
             // speak of the schema transaction and not of the open.
             WriteFile(root + "/garbage.db", std::string(4096, 'g'));
             return root + "/garbage.db";
         },
         [](const std::string& path) {
             return std::vector<std::string>{
                 "begin schema transaction failed, detail=, sqliteError=file is not a database",
                 "InitializeSchema failed, detail=" + path + ", sqliteError=file is not a database"};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearLogs();
        const std::string path = c.plant();
        // The same storage serves all the cases. If one failure left it half open, the next Open
        // would return true at once and fail here.
        EXPECT_FALSE(storage.Open(path));
        EXPECT_EQ(Errors(), c.lines(path));
        EventTriggerRuleConfigMeta meta;
        EXPECT_FALSE(storage.LoadConfigMeta(&meta));  // still closed
    }
}

// A script that declares `table` of a library-made database again with
// `from` replaced by `to`, keeping its rows and its indexes as they were.
std::string Redeclare(SqliteTestDb& fresh, const std::string& table, const std::string& from,
                      const std::string& to) {
    // The texts are taken from the untouched database, although the script later runs on another
    // one with the same schema. They could not be read after the rename, because SQLite rewrites
    // the stored statements of a renamed table.
    const SqlRows create =
        fresh.Rows("SELECT sql FROM sqlite_master WHERE type='table' AND name='" + table + "';");
    // The two early returns give scripts that cannot run, so a wrong table name or a search text
    // that no longer occurs makes the caller's Exec assertion fail instead of testing an undamaged
    // database.
    if (create.size() != 1) return "SELECT no_such_table;";
    std::string sql = create[0][0];
    const std::string::size_type at = sql.find(from);
    if (at == std::string::npos) return "SELECT no_such_text;";
    // Replaces the first occurrence only. For example, "DEFAULT 86399" turned into "DEFAULT 0"
    // changes just the end-of-day column, since that text occurs once in the schedule table.
    sql.replace(at, from.size(), to);
    // SQLite cannot change a column's declaration in place, so the table is renamed, made again
    // and refilled. The copy uses SELECT *, so the new declaration must keep the number and the
    // order of the columns.
    std::string script = "ALTER TABLE " + table + " RENAME TO damaged_old; " + sql + "; INSERT INTO " +
                         table + " SELECT * FROM damaged_old; DROP TABLE damaged_old;";
    // The old indexes follow the renamed table and vanish when it is dropped, so they are made
    // again last, once their names are free. Automatic indexes have no text and come back with the
    // table itself.
    for (const auto& index :
         fresh.Rows("SELECT sql FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND tbl_name='" +
                    table + "';")) {
        script += " " + index[0] + ";";
    }
    return script;
}

// A database that is not what the library made, or lost rules, would match
// more widely if the differing parts were used as they are: it holds no
// rules, with an Error line, and stays as it is until a save rebuilds it.
TEST_F(StorageTest, DamagedDatabaseMatchesNothingUntilASaveRebuildsIt) {
    // The sql script is run on a good database, and damage is the text the open must then report
    // after "damage=".
    struct Case {
        const char* name;
        std::string sql;
        std::string damage;
        // False where the script removes the frequency table or puts a view in its place, since no
        // stored times are then left for the save to carry over.
        bool keepsTriggerTimes;
    };
    // Leaves out the table named other and an index moved onto it, so the case that creates them
    // can be compared with the plain schema after the save. Automatic indexes and sqlite_sequence
    // are included here.
    const std::string listing =
        "SELECT type, name, sql FROM sqlite_master WHERE tbl_name <> 'other' ORDER BY type, name;";
    SqlRows freshSchema;
    {
        // The reference comes from the library itself and not from literals; the literal texts are
        // checked by the fresh-database test.
        ASSERT_TRUE(storage.Open(dir.file("fresh.db")));
        storage.Close();
        freshSchema = SqliteTestDb(dir.file("fresh.db")).Rows(listing);
    }
    SqliteTestDb fresh(dir.file("fresh.db"));
    // One open reports one problem, even where a script causes several: dropping a table also
    // loses its indexes, yet only the missing table is named. A view still lists columns, so it is
    // caught by event_uuid not being a primary key there. Where no column differs in name, type,
    // default or key, as with a lost AUTOINCREMENT or an added COLLATE, the stored CREATE text
    // gives the damage away.
    const Case cases[] = {
        {"meta table", "DROP TABLE event_trigger_config_meta;", "table event_trigger_config_meta is missing",
         true},
        {"rule table", "DROP TABLE event_trigger_rule;", "table event_trigger_rule is missing", true},
        {"condition table", "DROP TABLE event_trigger_condition;", "table event_trigger_condition is missing",
         true},
        {"schedule table", "DROP TABLE event_trigger_schedule;", "table event_trigger_schedule is missing",
         true},
        {"frequency table", "DROP TABLE event_trigger_frequency_state;",
         "table event_trigger_frequency_state is missing", false},
        {"schedule column", "ALTER TABLE event_trigger_schedule DROP COLUMN raw_daily;",
         "column raw_daily of event_trigger_schedule is missing", true},
        {"rule count raised", "UPDATE event_trigger_config_meta SET rule_count=5;",
         "rule_count is 5 but 4 rules are stored", true},
        {"rule row lost", "DELETE FROM event_trigger_rule WHERE rule_id=4;",
         "rule_count is 4 but 3 rules are stored", true},
        {"meta row lost", "DELETE FROM event_trigger_config_meta;", "rule_count is 0 but 4 rules are stored",
         true},
        {"foreign table, no version",
         "PRAGMA user_version=0; DROP TABLE event_trigger_rule; CREATE TABLE event_trigger_rule (x INTEGER);",
         "column rule_id of event_trigger_rule is missing", true},
        // Conditions and schedules would be filed under the row number while
        // every rule read back has rule id 0 and so no condition at all.
        {"rule id not the row key",
         Redeclare(fresh, "event_trigger_rule", "rule_id INTEGER PRIMARY KEY AUTOINCREMENT",
                   "rule_id INTEGER"),
         "column rule_id of event_trigger_rule has pk 0, expected 1", true},
        {"rule id without AUTOINCREMENT",
         Redeclare(fresh, "event_trigger_rule", "PRIMARY KEY AUTOINCREMENT", "PRIMARY KEY"),
         "table event_trigger_rule differs from the library's schema", true},
        {"condition value collated",
         Redeclare(fresh, "event_trigger_condition", "condition_value TEXT NOT NULL",
                   "condition_value TEXT NOT NULL COLLATE NOCASE"),
         "table event_trigger_condition differs from the library's schema", true},
        {"column type", Redeclare(fresh, "event_trigger_schedule", "weekly_mask INTEGER", "weekly_mask TEXT"),
         "column weekly_mask of event_trigger_schedule has type TEXT, expected INTEGER", true},
        {"column default", Redeclare(fresh, "event_trigger_schedule", "DEFAULT 86399", "DEFAULT 0"),
         "column daily_end_sec of event_trigger_schedule has default 0, expected 86399", true},
        {"extra column", "ALTER TABLE event_trigger_condition ADD COLUMN note TEXT;",
         "column note of event_trigger_condition is not part of the library's schema", true},
        {"index lost", "DROP INDEX idx_event_trigger_condition_rule;",
         "index idx_event_trigger_condition_rule is missing", true},
        {"index changed",
         "DROP INDEX idx_event_trigger_schedule_rule; CREATE INDEX idx_event_trigger_schedule_rule ON "
         "event_trigger_schedule(rule_id, schedule_index);",
         "index idx_event_trigger_schedule_rule differs from the library's schema", true},
        {"index name on another table",
         "CREATE TABLE other (x); DROP INDEX idx_event_trigger_schedule_rule; CREATE INDEX "
         "idx_event_trigger_schedule_rule ON other(x);",
         "index idx_event_trigger_schedule_rule differs from the library's schema", true},
        {"trigger dropping conditions",
         "CREATE TRIGGER forget AFTER INSERT ON event_trigger_condition BEGIN DELETE FROM "
         "event_trigger_condition "
         "WHERE condition_id = new.condition_id; END;",
         "trigger forget on event_trigger_condition is not part of the library's schema", true},
        {"view for a table",
         "DROP TABLE event_trigger_frequency_state; CREATE VIEW event_trigger_frequency_state AS SELECT "
         "event_uuid, 0 AS last_trigger_timestamp, 0 AS last_update_timestamp FROM event_trigger_rule;",
         "column event_uuid of event_trigger_frequency_state has pk 0, expected 1", false},
    };
    // Asks for Relay 1 and type 5, which two of the model's rules fit. An undamaged database would
    // return both, so an empty answer can only come from the damage.
    EventTriggerFact fact;
    fact.sourceType = static_cast<int32_t>(EventTriggerSourceType::Relay);
    fact.sourceIndex = 1;
    fact.eventType = 5;
    std::vector<EventTriggerRuleRecord> rules;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file for each case, so that no case starts from what an earlier one damaged or
        // rebuilt.
        const std::string path = dir.file("damaged" + std::to_string(n++) + ".db");
        ASSERT_TRUE(storage.Open(path));
        ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
        // Stores a trigger time other than 0, so that a time carried over by the later save can be
        // told from a row made anew.
        ASSERT_TRUE(storage.UpdateFrequencyState("u-a", kNow - 5));
        // The checks are made on opening, so the storage has to be closed while the damage is
        // done.
        storage.Close();
        SqliteTestDb db(path);
        ASSERT_TRUE(db.Exec(c.sql));
        const SqlRows damagedSchema = db.Rows(listing);

        // Every open finds it again: nothing of the damage is papered over.
        for (int open = 0; open < 2; ++open) {
            host.ClearLogs();
            // Damage does not make the open fail. The caller gets a working storage that holds no
            // rules, and learns of the damage only from the Error line.
            ASSERT_TRUE(storage.Open(path));
            EXPECT_EQ(Errors(), std::vector<std::string>{"rule database is damaged, no rule matches until a rule "
                                                         "file is saved, dbPath=" +
                                                         path + ", damage=" + c.damage});
            // Puts two stale records into the output, so the empty result below proves that the
            // query clears it even when it finds nothing.
            rules.resize(2);
            ASSERT_TRUE(storage.QueryCandidateRules(fact, &rules));
            EXPECT_TRUE(rules.empty());
            storage.Close();
            // The open must not repair anything on the way, because a half-repaired file could
            // pass the next check with its rules still incomplete.
            EXPECT_EQ(db.Rows(listing), damagedSchema);
        }

        // A save rebuilds the whole schema and matching resumes, with every
        // rule held to its own conditions.
        ASSERT_TRUE(storage.Open(path));
        host.ClearLogs();
        const EventTriggerRuleConfigModel model = MakeModel();
        ASSERT_TRUE(storage.SaveRuleConfig(model));
        ASSERT_TRUE(storage.QueryCandidateRules(fact, &rules));
        ASSERT_EQ(rules.size(), 2u);
        // The model positions of the two candidates, u-a on the relay and u-c. The query returns
        // rules by ascending rule id, which follows the order of the model.
        const uint32_t positions[] = {0, 3};
        for (size_t i = 0; i < rules.size(); ++i) {
            std::vector<EventTriggerConditionRecord> conditions;
            // Goes by the id just read back and not by a fixed number. With the damaged rule_id
            // column every id would have come back as 0 and no conditions would be found.
            ASSERT_TRUE(storage.QueryConditions(rules[i].ruleId, &conditions));
            std::vector<std::string> values;
            for (const EventTriggerConditionRecord& condition : conditions)
                values.push_back(condition.conditionValue);
            std::vector<std::string> saved;
            for (const EventTriggerConditionRecord& condition : model.conditions.at(positions[i]))
                saved.push_back(condition.conditionValue);
            EXPECT_EQ(values, saved) << rules[i].eventUuid;
        }
        // Both candidates carry conditions: a stranger's credential fires neither.
        EventTriggerFact stranger = fact;
        stranger.credential = "stranger";
        stranger.timestamp = kNow;
        std::vector<EventTriggerRuleRecord> matched;
        // Two candidates were confirmed above, so an empty result here means their conditions
        // turned the fact away. A rule that had lost its conditions would have matched it.
        MatchFactRules(storage, EventTriggerRuleMatcher(), nullptr, stranger, &matched);
        EXPECT_TRUE(matched.empty());
        EventTriggerFrequencyState state;
        ASSERT_TRUE(storage.QueryFrequencyState("u-a", &state));
        // Either the time stored before the damage, 1699999995, or 0 when the frequency table
        // itself was the part that was lost.
        EXPECT_EQ(state.lastTriggerTimestamp, c.keepsTriggerTimes ? kNow - 5 : 0);
        storage.Close();
        ASSERT_TRUE(storage.Open(path));
        storage.Close();
        // The log was last cleared before the save, so this covers the save, the queries and the
        // reopen, which must no longer find any damage.
        EXPECT_TRUE(Errors().empty());
        EXPECT_EQ(db.Rows(listing), freshSchema);
        // One case set the version to 0, so the save has to write the version as well as the
        // tables.
        EXPECT_EQ(db.Rows("PRAGMA user_version;"), SqlRows{{"1"}});
    }
}

// The one index that every open makes again may differ, or be missing, without
// the database counting as damaged.
TEST_F(StorageTest, RuleUuidIndexInAnotherFormIsMadeAgainOnOpen) {
    const std::string plain = "CREATE INDEX idx_event_trigger_rule_uuid ON event_trigger_rule(event_uuid)";
    // The first form keeps the name but covers an extra column, the second drops the index. Doing
    // either to the condition or schedule indexes counts as damage in the test above.
    const char* const forms[] = {
        "DROP INDEX idx_event_trigger_rule_uuid; CREATE INDEX idx_event_trigger_rule_uuid ON "
        "event_trigger_rule(event_uuid, source_type);",
        "DROP INDEX idx_event_trigger_rule_uuid;",
    };
    EventTriggerFact fact;
    fact.sourceType = static_cast<int32_t>(EventTriggerSourceType::Relay);
    fact.sourceIndex = 1;
    fact.eventType = 5;
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        ASSERT_TRUE(storage.Open(dbPath));
        ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
        storage.Close();
        SqliteTestDb db(dbPath);
        ASSERT_TRUE(db.Exec(form));
        ASSERT_TRUE(storage.Open(dbPath));
        // No Error line, and both rules are still found: the difference is repaired during the
        // open without holding back the stored rules.
        EXPECT_TRUE(Errors().empty());
        std::vector<EventTriggerRuleRecord> rules;
        ASSERT_TRUE(storage.QueryCandidateRules(fact, &rules));
        EXPECT_EQ(rules.size(), 2u);
        storage.Close();
        // Read after the close, so what is compared is the text left in the file, not a state of
        // the storage's own connection.
        EXPECT_EQ(db.Rows("SELECT sql FROM sqlite_master WHERE name='idx_event_trigger_rule_uuid';"),
                  SqlRows{{plain}});
    }
}

TEST_F(StorageTest, ZeroLengthFileIsANewDatabaseWithAWarning) {
    // SQLite takes a file of zero bytes for an empty database, so the open works. A path with no
    // file at all gives no warning, as the fresh-database test shows, but an existing empty file
    // may mean lost rules.
    WriteFile(dbPath, "");
    ASSERT_TRUE(storage.Open(dbPath));
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(host.LogTexts(EventTriggerLogLevel::Warn),
              std::vector<std::string>{"rule database was empty on disk, no rules are stored, dbPath=" + dbPath});
    EventTriggerFact fact;
    std::vector<EventTriggerRuleRecord> rules;
    // A default fact is enough here, since no rule is stored that it could match.
    ASSERT_TRUE(storage.QueryCandidateRules(fact, &rules));
    EXPECT_TRUE(rules.empty());
    // A save right after the warning works without another open, so the tables were already made
    // when the file was opened.
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    storage.Close();
    SqliteTestDb db(dbPath);
    EXPECT_EQ(db.Rows("PRAGMA user_version;"), SqlRows{{"1"}});
    EXPECT_EQ(db.Table("event_trigger_rule").size(), 4u);
}

TEST_F(StorageTest, NewerDatabaseVersionIsRefusedAndLeftByteIdentical) {
    {
        // The connection lives in its own block so that it is closed, and the file settled, before
        // the bytes are read.
        SqliteTestDb db(dbPath);
        ASSERT_TRUE(
            db.Exec("CREATE TABLE keep (v TEXT); INSERT INTO keep VALUES ('x'); PRAGMA user_version=2;"));
    }
    const std::string before = ReadFile(dbPath);
    // ReadFile gives an empty string for a missing file, and two empty strings would make the
    // comparison at the end pass without proving anything.
    ASSERT_FALSE(before.empty());
    EXPECT_FALSE(storage.Open(dbPath));
    // "not an error" is SQLite's text for success: no SQLite call failed, the version check itself
    // turned the file down.
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "database version is newer than code, oldVersion=2, supportedVersion=1",
                            "InitializeSchema failed, detail=" + dbPath + ", sqliteError=not an error"}));
    // Comparing whole bytes also catches a change that no table would show, such as a setting
    // written to the file header.
    EXPECT_EQ(ReadFile(dbPath), before);
}

TEST_F(StorageTest, SaveStoresRulesWithNewIdsAndTheSaveTime) {
    ASSERT_TRUE(storage.Open(dbPath));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    SqliteTestDb db(dbPath);
    // Columns run in declaration order, from rule id to created_at. The first row shows the save
    // time in place of the 42 set in the model. The second column holds the source type as a
    // number: 0 for Relay, 2 for Input, 3 for Device.
    const SqlRows rules = {
        {"1", "0", "1", "5", "u-a", "front door", "1", "2", "1", "1700000000"},
        {"2", "2", "2", "14", "u-b", "", "0", "0", "0", "1700000000"},
        {"3", "3", "1", "5", "u-a", "", "0", "0", "0", "1700000000"},
        {"4", "0", "1", "5", "u-c", "", "0", "0", "0", "1700000000"},
    };
    EXPECT_EQ(db.Table("event_trigger_rule"), rules);
    // The second column is the rule id. The condition kept at model position 3 is stored under
    // rule id 4, so positions have been turned into the ids the insert gave out.
    EXPECT_EQ(db.Table("event_trigger_condition"), (SqlRows{{"1", "1", "Credential", "c1"},
                                                            {"2", "1", "Credential", "c2"},
                                                            {"3", "1", "PerID", "p1"},
                                                            {"4", "4", "PerID", "p9"}}));
    // Rows keep the order in which the schedules were pushed, so index 2 has schedule id 1 and
    // index 0 has schedule id 2. The queries sort them differently.
    EXPECT_EQ(
        db.Table("event_trigger_schedule"),
        (SqlRows{
            {"1", "1", "2", "1", "20260101", "20261231", "127", "0", "86399", "20260101-20261231", "", ""},
            {"2", "1", "0", "0", "0", "0", "42", "3600", "7200", "", "135", "01:00:00-02:00:00"}}));
    EXPECT_EQ(db.Table("event_trigger_config_meta"),
              (SqlRows{{"1", "md5-1", "cloud", "{\"EventTriggerRule\":[]}", "4", "1", "2", "3", "w1; w2",
                        "1700000000"}}));
    // One row per UUID, even when two sources share it.
    EXPECT_EQ(db.Table("event_trigger_frequency_state"),
              (SqlRows{{"u-a", "0", "1700000000"}, {"u-b", "0", "1700000000"}, {"u-c", "0", "1700000000"}}));

    EventTriggerRuleConfigMeta meta;
    ASSERT_TRUE(storage.LoadConfigMeta(&meta));
    EXPECT_EQ(meta.configId, 1);
    EXPECT_EQ(meta.ruleConfigMd5, "md5-1");
    EXPECT_EQ(meta.sourceTag, "cloud");
    EXPECT_EQ(meta.rawJson, "{\"EventTriggerRule\":[]}");
    EXPECT_EQ(meta.ruleCount, 4);
    EXPECT_EQ(meta.skippedDuplicateCount, 1);
    EXPECT_EQ(meta.skippedInvalidCount, 2);
    EXPECT_EQ(meta.skippedScheduleCount, 3);
    EXPECT_EQ(meta.warningSummary, "w1; w2");
    EXPECT_EQ(meta.updatedAt, kNow);

    // A second save replaces everything; ids keep counting up.
    EventTriggerClock::SetNowSeconds(kNow + 10);
    EventTriggerRuleConfigModel second;
    second.rules.push_back(MakeRule(EventTriggerSourceType::SecurityRelay, 1, 3, "u-z"));
    ASSERT_TRUE(storage.SaveRuleConfig(second));
    // The id is 5 although the four older rules are gone, because AUTOINCREMENT never gives an id
    // out twice. A rule id remembered from before a save therefore finds nothing instead of
    // another rule.
    EXPECT_EQ(db.Table("event_trigger_rule"),
              (SqlRows{{"5", "1", "1", "3", "u-z", "", "0", "0", "0", "1700000010"}}));
    EXPECT_EQ(db.Table("event_trigger_condition"), SqlRows{});
    EXPECT_EQ(db.Table("event_trigger_schedule"), SqlRows{});
    // The meta row keeps id 1 and is replaced, not added to. The stored count is the model's own
    // meta.ruleCount, here 0 although one rule was saved, so whoever builds a model that will be
    // opened again has to fill it in.
    EXPECT_EQ(db.Table("event_trigger_config_meta"),
              (SqlRows{{"1", "", "", "", "0", "0", "0", "0", "", "1700000010"}}));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(StorageTest, SaveKeepsTriggerTimesOfRemainingUuidsOnly) {
    ASSERT_TRUE(storage.Open(dbPath));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    EventTriggerClock::SetNowSeconds(kNow + 100);
    // The trigger time comes from the caller and the update time from the clock, so the row
    // becomes 1700000050 and 1700000100. Two different numbers show later that both columns were
    // carried over.
    ASSERT_TRUE(storage.UpdateFrequencyState("u-a", kNow + 50));

    EventTriggerClock::SetNowSeconds(kNow + 200);
    EventTriggerRuleConfigModel next;
    next.rules.push_back(MakeRule(EventTriggerSourceType::Relay, 1, 5, "u-a"));
    next.rules.push_back(MakeRule(EventTriggerSourceType::Relay, 2, 5, "u-new"));
    ASSERT_TRUE(storage.SaveRuleConfig(next));

    SqliteTestDb db(dbPath);
    // u-a keeps both of its times and is not stamped with the time of this save. u-new starts at 0
    // with the save time, and the rows of u-b and u-c are gone with their rules.
    EXPECT_EQ(db.Table("event_trigger_frequency_state"),
              (SqlRows{{"u-a", "1700000050", "1700000100"}, {"u-new", "0", "1700000200"}}));

    // Saving the same file again changes no trigger time.
    EventTriggerClock::SetNowSeconds(kNow + 300);
    ASSERT_TRUE(storage.SaveRuleConfig(next));
    EXPECT_EQ(db.Table("event_trigger_frequency_state"),
              (SqlRows{{"u-a", "1700000050", "1700000100"}, {"u-new", "0", "1700000200"}}));

    // Nor does a file that keeps few of the uuids stored, whose others go at once.
    EventTriggerClock::SetNowSeconds(kNow + 400);
    // Brings u-b and u-c back and drops u-new, so that the next save has two uuids to remove and
    // one to keep.
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    EventTriggerRuleConfigModel last;
    last.rules.push_back(MakeRule(EventTriggerSourceType::Relay, 1, 5, "u-a"));
    ASSERT_TRUE(storage.SaveRuleConfig(last));
    EXPECT_EQ(db.Table("event_trigger_frequency_state"), (SqlRows{{"u-a", "1700000050", "1700000100"}}));
}

// A save frees what the content before it held before it writes, and gives
// the freed pages back: the file never holds two rule files at once, and a
// smaller file leaves a smaller database, one made before pages were given
// back included.
TEST_F(StorageTest, SavesGiveBackWhatTheContentBeforeHeld) {
    // Returns the size on disk, or -1 when the file cannot be read, which the lower bound on the
    // first measurement would catch.
    auto fileSize = [&] {
        struct stat st {};
        return stat(dbPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    };
    EventTriggerRuleConfigModel large = MakeModel();
    // A padded text and a long condition value, a few megabytes each.
    large.meta.rawJson = std::string(3 << 20, ' ');
    // Added to a rule that exists already, so the rule count of 4 stays right and the reopen
    // further down finds no damage.
    large.conditions[3].push_back(MakeCondition("Credential", std::string(2 << 20, 'c')));
    const int64_t small = 128 * 1024;
    ASSERT_TRUE(storage.Open(dbPath));
    ASSERT_TRUE(storage.SaveRuleConfig(large));
    const int64_t once = fileSize();
    // The two long texts are 3145728 and 2097152 bytes, together 5 << 20, so the file must be
    // larger than that if both were really stored.
    EXPECT_GT(once, 5 << 20);
    ASSERT_TRUE(storage.SaveRuleConfig(large));
    // Saving the same content again must not leave the file larger, as it would if the pages of
    // the first copy were still in it.
    EXPECT_LE(fileSize(), once);
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    EXPECT_LT(fileSize(), small);
    const std::vector<SqlRows> kept = Snapshot();

    storage.Close();
    {
        SqliteTestDb db(dbPath);
        // Makes a file of the older kind that keeps its freed pages. The setting takes effect on
        // an existing database only through VACUUM, which needs the file to itself, hence the
        // close before it.
        ASSERT_TRUE(db.Exec("PRAGMA auto_vacuum=NONE; VACUUM;"));
    }
    ASSERT_TRUE(storage.Open(dbPath));
    ASSERT_TRUE(storage.SaveRuleConfig(large));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    EXPECT_LT(fileSize(), small);
    // 1 is full auto-vacuum: the setting removed above is back, so the storage has converted the
    // file and not merely shrunk it once.
    EXPECT_EQ(SqliteTestDb(dbPath).Rows("PRAGMA auto_vacuum;"), (SqlRows{{"1"}}));
    // The trigger times are those of the same model saved before.
    EXPECT_EQ(Snapshot()[4], kept[4]);
    EXPECT_TRUE(Errors().empty());
}

// The kinds of file SQLite opens while it lives, for as long as it lives:
// every connection opened meanwhile goes through it.
class RecordedOpens {
public:
    // Copies SQLite's default VFS and swaps only its name and its open function, so file access
    // works as before. The real function has to be saved before it is overwritten, or the wrapper
    // would call itself.
    RecordedOpens() {
        self_ = this;
        vfs_ = *sqlite3_vfs_find(nullptr);
        real_ = vfs_.xOpen;
        vfs_.zName = "recorded-opens";
        // xOpen is a plain C function pointer, so the lambda cannot capture anything and finds the
        // object through the static pointer. That is why only one RecordedOpens may exist at a
        // time.
        vfs_.xOpen = [](sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
            self_->kinds_.push_back(flags & kKinds);
            return self_->real_(vfs, name, file, flags, out);
        };
        // The 1 makes it the default VFS, so connections that name no VFS go through it without
        // the storage knowing.
        registered_ = sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }
    // SQLite keeps a pointer to vfs_, so it must be unregistered before the memory goes; the
    // former default then leads again. Connections opened through it point there too and must be
    // closed before this runs.
    ~RecordedOpens() {
        if (registered_) sqlite3_vfs_unregister(&vfs_);
        self_ = nullptr;
    }
    bool registered() const { return registered_; }
    // Hands over the kinds recorded so far and leaves the list empty, so each call covers only the
    // files opened since the one before.
    std::vector<int> Take() { return std::exchange(kinds_, {}); }

    // Selects the bits that say what a file is for and drops the others, such as read-write and
    // create, so that a recorded value can be compared with a single constant.
    static constexpr int kKinds = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB |
                                  SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL |
                                  SQLITE_OPEN_SUPER_JOURNAL | SQLITE_OPEN_WAL;

private:
    static RecordedOpens* self_;
    // Registered by address, so the object must stay where it was built and must not be copied
    // while it is in use.
    sqlite3_vfs vfs_{};
    int (*real_)(sqlite3_vfs*, const char*, sqlite3_file*, int, int*) = nullptr;
    std::vector<int> kinds_;
    bool registered_ = false;
};
RecordedOpens* RecordedOpens::self_ = nullptr;

// A database the storage makes gives pages back from its first commit on, so
// no save has to rebuild it: a save opens no file but its journal, never the
// temporary copy a rebuild writes beside the database.
TEST_F(StorageTest, NewDatabaseGivesPagesBackFromItsCreation) {
    // Has to exist before the storage opens the database, because a connection keeps the VFS it
    // was opened with.
    RecordedOpens opens;
    ASSERT_TRUE(opens.registered());
    ASSERT_TRUE(storage.Open(dbPath));
    // Checked before any save, so the setting must come from the creation of the file.
    EXPECT_EQ(SqliteTestDb(dbPath).Rows("PRAGMA auto_vacuum;"), (SqlRows{{"1"}}));
    EventTriggerRuleConfigModel large = MakeModel();
    // Past SQLite's cache, so that a rebuild's copy would spill into a file.
    large.meta.rawJson = std::string(5 << 20, ' ');
    // Throws away what the open and the check above recorded; only the files opened by the two
    // saves are to be judged.
    opens.Take();
    ASSERT_TRUE(storage.SaveRuleConfig(large));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    const std::vector<int> kinds = opens.Take();
    // Without this, a recorder that had stopped working would let the loop below pass with nothing
    // to look at.
    EXPECT_FALSE(kinds.empty());
    for (int kind : kinds) EXPECT_EQ(kind, SQLITE_OPEN_MAIN_JOURNAL);
    EXPECT_TRUE(Errors().empty());
    // Closes here and not in TearDown: the recorder is a local object and dies at the end of this
    // body, while the storage's connection still needs its VFS.
    storage.Close();
}

TEST_F(StorageTest, FailedSaveLeavesEveryTableAsItWas) {
    // The when text picks the row at which the insert into that table fails, and lines holds what
    // the save must log. Where it can, a case fails on a later row, such as u-c as the fourth
    // rule, so that there is earlier work to undo.
    struct Case {
        const char* table;
        const char* when;
        std::vector<std::string> lines;
    };
    const char* planted = ", sqliteError=planted failure";
    const Case cases[] = {
        {"event_trigger_rule",
         "NEW.event_uuid = 'u-c'",
         {std::string("InsertRule failed, detail=u-c") + planted}},
        {"event_trigger_condition",
         "NEW.condition_value = 'p9'",
         {std::string("InsertCondition failed, detail=PerID") + planted}},
        {"event_trigger_schedule",
         "NEW.schedule_index = 0",
         {std::string("InsertSchedule failed, detail=u-a") + planted}},
        {"event_trigger_frequency_state",
         "NEW.event_uuid = 'u-b'",
         {std::string("step RebuildFrequencyStates failed, detail=") + planted,
          std::string("RebuildFrequencyStates failed, detail=") + planted}},
        {"event_trigger_config_meta", "1", {std::string("SaveConfigMeta failed, detail=") + planted}},
    };
    ASSERT_TRUE(storage.Open(dbPath));
    // Shares u-a with the model that fails to save and has u-old, which that model lacks. A save
    // only partly undone would show as a lost u-old, a reset time for u-a or a leftover new rule.
    EventTriggerRuleConfigModel old;
    old.meta.ruleConfigMd5 = "old";
    old.rules.push_back(MakeRule(EventTriggerSourceType::Relay, 1, 5, "u-a"));
    old.rules.push_back(MakeRule(EventTriggerSourceType::Relay, 2, 5, "u-old"));
    old.conditions[1] = {MakeCondition("PerID", "old")};
    ASSERT_TRUE(storage.SaveRuleConfig(old));
    ASSERT_TRUE(storage.UpdateFrequencyState("u-a", kNow - 5));
    // Taken once and compared after each case, so no failed save may leave a trace for the next
    // one either. It also holds the id counters, which must go back too.
    const std::vector<SqlRows> before = Snapshot();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        SqliteTestDb db(dbPath);
        // Planted while the storage is open, because an open would report a foreign trigger as
        // damage. RAISE(ABORT) makes the insert fail with the given text, which comes back as the
        // sqliteError part of the line.
        ASSERT_TRUE(db.Exec(std::string("CREATE TRIGGER planted BEFORE INSERT ON ") + c.table + " WHEN " +
                            c.when + " BEGIN SELECT RAISE(ABORT, 'planted failure'); END;"));
        host.ClearLogs();
        // A row that the failed save left behind would carry 1700001000 and stand out in the
        // comparison.
        EventTriggerClock::SetNowSeconds(kNow + 1000);
        EXPECT_FALSE(storage.SaveRuleConfig(MakeModel()));
        EXPECT_EQ(Errors(), c.lines);
        // Goes before the next case, which plants a trigger of the same name.
        ASSERT_TRUE(db.Exec("DROP TRIGGER planted;"));
        EXPECT_EQ(Snapshot(), before);
    }
}

TEST_F(StorageTest, QueriesReturnStoredRowsInClauseOrder) {
    ASSERT_TRUE(storage.Open(dbPath));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));

    EventTriggerFact fact;
    fact.sourceType = static_cast<int32_t>(EventTriggerSourceType::Relay);
    fact.sourceIndex = 1;
    fact.eventType = 5;
    std::vector<EventTriggerRuleRecord> rules(3);  // stale content is dropped
    ASSERT_TRUE(storage.QueryCandidateRules(fact, &rules));
    // The model also has a Device rule with the same index, type and uuid. It is left out, so the
    // source type takes part in the choice.
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].ruleId, 1);
    EXPECT_EQ(rules[0].sourceType, 0);
    EXPECT_EQ(rules[0].sourceIndex, 1);
    EXPECT_EQ(rules[0].eventType, 5);
    EXPECT_EQ(rules[0].eventUuid, "u-a");
    EXPECT_EQ(rules[0].eventDescri, "front door");
    EXPECT_EQ(rules[0].needReportPic, 1);
    EXPECT_EQ(rules[0].frequencyTime, 2);
    EXPECT_EQ(rules[0].frequencyUnit, 1);
    EXPECT_EQ(rules[0].createdAt, kNow);
    EXPECT_EQ(rules[1].ruleId, 4);
    EXPECT_EQ(rules[1].eventUuid, "u-c");
    // No rule has this type. Finding nothing is a success with an empty list; false is kept for
    // queries that could not be run.
    fact.eventType = 6;
    ASSERT_TRUE(storage.QueryCandidateRules(fact, &rules));
    EXPECT_TRUE(rules.empty());

    std::vector<EventTriggerConditionRecord> conditions;
    ASSERT_TRUE(storage.QueryConditions(1, &conditions));
    ASSERT_EQ(conditions.size(), 3u);
    EXPECT_EQ(conditions[0].conditionId, 1);
    EXPECT_EQ(conditions[0].ruleId, 1);
    EXPECT_EQ(conditions[0].conditionKey, "Credential");
    EXPECT_EQ(conditions[0].conditionValue, "c1");
    EXPECT_EQ(conditions[2].conditionKey, "PerID");
    EXPECT_EQ(conditions[2].conditionValue, "p1");

    // Schedules come back by their index in the file, not by insertion.
    std::vector<EventTriggerScheduleRecord> schedules;
    ASSERT_TRUE(storage.QuerySchedules(1, &schedules));
    ASSERT_EQ(schedules.size(), 2u);
    // Row 2 of the table comes first because its index is 0; the row inserted first has index 2
    // and comes second.
    const EventTriggerScheduleRecord& daily = schedules[0];
    EXPECT_EQ(daily.scheduleId, 2);
    EXPECT_EQ(daily.ruleId, 1);
    EXPECT_EQ(daily.scheduleIndex, 0);
    EXPECT_EQ(daily.weeklyMask, 42);
    EXPECT_EQ(daily.dailyStartSec, 3600);
    EXPECT_EQ(daily.dailyEndSec, 7200);
    EXPECT_EQ(daily.rawWeekly, "135");
    EXPECT_EQ(daily.rawDaily, "01:00:00-02:00:00");
    const EventTriggerScheduleRecord& dated = schedules[1];
    EXPECT_EQ(dated.scheduleIndex, 2);
    EXPECT_EQ(dated.scheduleType, 1);
    EXPECT_EQ(dated.dateStart, 20260101);
    EXPECT_EQ(dated.dateEnd, 20261231);
    EXPECT_EQ(dated.rawDate, "20260101-20261231");
    // Rule 2 has no schedules. The list still holds two records from the query before, so it has
    // to be emptied.
    ASSERT_TRUE(storage.QuerySchedules(2, &schedules));
    EXPECT_TRUE(schedules.empty());
}

TEST_F(StorageTest, FrequencyStateReadsZerosForUnknownUuidsAndRecordsUpdates) {
    ASSERT_TRUE(storage.Open(dbPath));
    EventTriggerFrequencyState state;
    // A leftover value that the query has to overwrite: an unknown uuid is answered with zeros,
    // not by leaving the record alone.
    state.lastTriggerTimestamp = 9;
    ASSERT_TRUE(storage.QueryFrequencyState("nobody", &state));
    EXPECT_EQ(state.eventUuid, "nobody");
    EXPECT_EQ(state.lastTriggerTimestamp, 0);
    EXPECT_EQ(state.lastUpdateTimestamp, 0);

    // No rule with this uuid was ever saved, so the update has to create the row and not just
    // change one.
    ASSERT_TRUE(storage.UpdateFrequencyState("u-x", kNow - 30));
    EventTriggerClock::SetNowSeconds(kNow + 5);
    ASSERT_TRUE(storage.UpdateFrequencyState("u-x", kNow - 20));
    ASSERT_TRUE(storage.QueryFrequencyState("u-x", &state));
    EXPECT_EQ(state.eventUuid, "u-x");
    EXPECT_EQ(state.lastTriggerTimestamp, kNow - 20);
    // The second update replaces both columns: the trigger time is the caller's value and the
    // update time is the moved clock.
    EXPECT_EQ(state.lastUpdateTimestamp, kNow + 5);

    EXPECT_FALSE(storage.QueryFrequencyState("", &state));
    EXPECT_EQ(state.eventUuid, "u-x");  // untouched
    EXPECT_FALSE(storage.UpdateFrequencyState("", 1));
    EXPECT_FALSE(storage.QueryFrequencyState("u-x", nullptr));
}

TEST_F(StorageTest, LoadConfigMetaOnAFreshDatabaseKeepsTheRecord) {
    ASSERT_TRUE(storage.Open(dbPath));
    EventTriggerRuleConfigMeta meta;
    meta.sourceTag = "mine";
    meta.ruleCount = 7;
    // With no meta row stored, the call succeeds and leaves the record as it was. A caller cannot
    // tell this from a loaded record by the return value, unlike a frequency query, which writes
    // zeros.
    ASSERT_TRUE(storage.LoadConfigMeta(&meta));
    EXPECT_EQ(meta.sourceTag, "mine");
    EXPECT_EQ(meta.ruleCount, 7);
    EXPECT_FALSE(storage.LoadConfigMeta(nullptr));
}

TEST_F(StorageTest, ClosedStorageRefusesEveryOperation) {
    storage.Close();  // before any Open: nothing happens
    EventTriggerFact fact;
    std::vector<EventTriggerRuleRecord> rules;
    std::vector<EventTriggerConditionRecord> conditions;
    std::vector<EventTriggerScheduleRecord> schedules;
    EventTriggerFrequencyState state;
    EventTriggerRuleConfigMeta meta;
    // Run once before the first open and once after closing, since both states must refuse in the
    // same way. The arguments are valid, so being closed is the only reason for a refusal.
    auto allRefused = [&] {
        EXPECT_FALSE(storage.SaveRuleConfig(MakeModel()));
        EXPECT_FALSE(storage.LoadConfigMeta(&meta));
        EXPECT_FALSE(storage.QueryCandidateRules(fact, &rules));
        EXPECT_FALSE(storage.QueryConditions(1, &conditions));
        EXPECT_FALSE(storage.QuerySchedules(1, &schedules));
        EXPECT_FALSE(storage.QueryFrequencyState("u", &state));
        EXPECT_FALSE(storage.UpdateFrequencyState("u", 1));
    };
    allRefused();
    ASSERT_TRUE(storage.Open(dbPath));
    // With the storage open, a null output is refused on its own account, which the closed checks
    // could not show.
    EXPECT_FALSE(storage.QueryCandidateRules(fact, nullptr));
    EXPECT_FALSE(storage.QueryConditions(1, nullptr));
    EXPECT_FALSE(storage.QuerySchedules(1, nullptr));
    storage.Close();
    storage.Close();
    allRefused();
    // Being closed or given a null output is answered by the return value alone and leaves no
    // Error line.
    EXPECT_TRUE(Errors().empty());
}

// Whatever the parser accepts comes back from the queries exactly as parsed.
TEST_F(StorageTest, ParsedRuleFilesRoundTrip) {
    const char* const texts[] = {
        R"({"EventTriggerRule":[{"TriggerSource":{"SourceType":0,"SourceIndex":1},"EventRuleList":[)"
        R"({"EventType":7,"EventUUID":"u1","EventDescri":"d","NeedReportPic":1,"FrequencyLimit":{"Time":3,"Unit":1},)"
        R"("Condition":{"PerID":"a;b\uff1bc","Credential":"x"},"Schedule":[{"Type":1,"Date":"20240101-20241231",)"
        R"("Weekly":"135","Daily":"08:00:00-18:00:00"},{"Weekly":"9"},{"Daily":"00:00:01-00:00:01"}]},)"
        R"({"EventType":7,"EventUUID":"u1"},{"EventType":8,"EventUUID":"u3","Schedule":[]}]},)"
        R"({"TriggerSource":{"SourceType":3},"EventRuleList":[{"EventType":14,"EventUUID":"u2"}]},)"
        R"({"TriggerSource":{"SourceType":2,"SourceIndex":4},"EventRuleList":[{"EventType":14,"EventUUID":"u2",)"
        R"("Condition":{"credential":"lower"}}]}]})",
        R"({"EventTriggerRule":[]})",
    };
    ASSERT_TRUE(storage.Open(dbPath));
    EventTriggerRuleParser parser(&host);
    const size_t ruleCounts[] = {4, 0};
    for (size_t t = 0; t < std::size(texts); ++t) {
        const char* text = texts[t];
        SCOPED_TRACE(text);
        EventTriggerRuleConfigInfo info;
        std::snprintf(info.ruleConfigMd5, sizeof(info.ruleConfigMd5), "%s", "md5");
        EventTriggerRuleConfigModel model;
        ASSERT_TRUE(parser.Parse(text, info, &model));
        // Fixes the number of parsed rules, because a parser that returned none would leave the
        // loop below with nothing to compare.
        ASSERT_EQ(model.rules.size(), ruleCounts[t]);
        ASSERT_TRUE(storage.SaveRuleConfig(model));

        EventTriggerRuleConfigMeta meta;
        ASSERT_TRUE(storage.LoadConfigMeta(&meta));
        EXPECT_EQ(meta.rawJson, model.meta.rawJson);
        EXPECT_EQ(meta.ruleConfigMd5, "md5");
        EXPECT_EQ(meta.ruleCount, static_cast<int32_t>(model.rules.size()));
        EXPECT_EQ(meta.skippedDuplicateCount, model.meta.skippedDuplicateCount);
        EXPECT_EQ(meta.skippedScheduleCount, model.meta.skippedScheduleCount);
        EXPECT_EQ(meta.warningSummary, model.meta.warningSummary);

        for (uint32_t i = 0; i < model.rules.size(); ++i) {
            const EventTriggerRuleRecord& want = model.rules[i];
            std::vector<EventTriggerRuleRecord> found;
            ASSERT_TRUE(storage.QueryCandidateRules(testsupport::FactFor(want), &found));
            // Several candidates may share source and type, so the rule is picked by uuid. Within
            // one source a uuid is unique, so the first hit is the right one.
            auto stored = std::find_if(found.begin(), found.end(), [&](const EventTriggerRuleRecord& r) {
                return r.eventUuid == want.eventUuid;
            });
            ASSERT_NE(stored, found.end());
            EXPECT_EQ(stored->eventDescri, want.eventDescri);
            EXPECT_EQ(stored->needReportPic, want.needReportPic);
            EXPECT_EQ(stored->frequencyTime, want.frequencyTime);
            EXPECT_EQ(stored->frequencyUnit, want.frequencyUnit);

            std::vector<EventTriggerConditionRecord> conditions;
            ASSERT_TRUE(storage.QueryConditions(stored->ruleId, &conditions));
            // Indexing creates an empty list for a rule without conditions, so such a rule is
            // checked too: nothing may come back for it.
            const auto& wantConditions = model.conditions[i];
            ASSERT_EQ(conditions.size(), wantConditions.size());
            for (size_t c = 0; c < conditions.size(); ++c) {
                EXPECT_EQ(conditions[c].ruleId, stored->ruleId);
                EXPECT_EQ(conditions[c].conditionKey, wantConditions[c].conditionKey);
                EXPECT_EQ(conditions[c].conditionValue, wantConditions[c].conditionValue);
            }

            std::vector<EventTriggerScheduleRecord> schedules;
            ASSERT_TRUE(storage.QuerySchedules(stored->ruleId, &schedules));
            const auto& wantSchedules = model.schedules[i];
            ASSERT_EQ(schedules.size(), wantSchedules.size());
            for (size_t k = 0; k < schedules.size(); ++k) {
                const EventTriggerScheduleRecord& got = schedules[k];
                const EventTriggerScheduleRecord& exp = wantSchedules[k];
                EXPECT_EQ(got.ruleId, stored->ruleId);
                // Compares the fields that come from the parser, both the decoded numbers and the
                // raw texts. The rule id is checked separately, and the schedule id is left out
                // because the storage hands it out.
                EXPECT_EQ(
                    std::tie(got.scheduleIndex, got.scheduleType, got.dateStart, got.dateEnd, got.weeklyMask,
                             got.dailyStartSec, got.dailyEndSec, got.rawDate, got.rawWeekly, got.rawDaily),
                    std::tie(exp.scheduleIndex, exp.scheduleType, exp.dateStart, exp.dateEnd, exp.weeklyMask,
                             exp.dailyStartSec, exp.dailyEndSec, exp.rawDate, exp.rawWeekly, exp.rawDaily));
            }
        }
        SqliteTestDb db(dbPath);
        // Catches rows that the lookups above would not notice, such as rules of the first file
        // left behind by the second.
        EXPECT_EQ(db.Table("event_trigger_rule").size(), model.rules.size());
    }
}

// Statements are prepared once per connection: they must follow a reopen, a
// new rule set and a statement that failed, and never keep the file open.
TEST_F(StorageTest, CachedStatementsSurviveReopenSavesAndFailures) {
    EventTriggerFact fact;
    fact.sourceType = static_cast<int32_t>(EventTriggerSourceType::Relay);
    fact.sourceIndex = 1;
    fact.eventType = 5;
    // Puts "failed" into the list when the query fails, so that a failure cannot be mistaken for
    // an empty result when lists are compared.
    auto uuids = [&] {
        std::vector<EventTriggerRuleRecord> rules;
        std::vector<std::string> out;
        if (!storage.QueryCandidateRules(fact, &rules)) out.push_back("failed");
        for (const auto& rule : rules) out.push_back(rule.eventUuid);
        return out;
    };
    std::vector<EventTriggerConditionRecord> conditions;
    ASSERT_TRUE(storage.Open(dbPath));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    EXPECT_EQ(uuids(), (std::vector<std::string>{"u-a", "u-c"}));
    ASSERT_TRUE(storage.QueryConditions(1, &conditions));
    EXPECT_EQ(conditions.size(), 3u);

    storage.Close();
    ASSERT_TRUE(storage.Open(dbPath));
    // Prepared statements belong to the connection that made them. The same query has to work on
    // the new connection, so none may be kept over the close.
    EXPECT_EQ(uuids(), (std::vector<std::string>{"u-a", "u-c"}));
    EventTriggerRuleConfigModel next;
    next.rules.push_back(MakeRule(EventTriggerSourceType::Relay, 1, 5, "u-new"));
    next.meta.ruleCount = 1;
    ASSERT_TRUE(storage.SaveRuleConfig(next));
    EXPECT_EQ(uuids(), std::vector<std::string>{"u-new"});

    // Another connection takes the condition table away: the cached query
    // fails with its line, and works again once the table is back.
    {
        SqliteTestDb db(dbPath);
        ASSERT_TRUE(db.Exec("ALTER TABLE event_trigger_condition RENAME TO parked;"));
    }
    host.ClearLogs();
    // Rule id 5 is u-new, the first rule saved after ids 1 to 4.
    EXPECT_FALSE(storage.QueryConditions(5, &conditions));
    ASSERT_EQ(Errors().size(), 1u);
    // Compares only the start of the line, as the rest quotes the whole SQL text.
    EXPECT_EQ(Errors()[0].rfind("prepare QueryConditions failed, detail=SELECT condition_id", 0), 0u)
        << Errors()[0];
    {
        SqliteTestDb db(dbPath);
        ASSERT_TRUE(db.Exec("ALTER TABLE parked RENAME TO event_trigger_condition;"));
    }
    ASSERT_TRUE(storage.QueryConditions(1, &conditions));
    ASSERT_TRUE(storage.SaveRuleConfig(MakeModel()));
    EXPECT_EQ(uuids(), (std::vector<std::string>{"u-a", "u-c"}));
    // The save above gave out ids from 6 on, so 6 is now the rule with three conditions that was
    // rule 1 at the start.
    ASSERT_TRUE(storage.QueryConditions(6, &conditions));
    EXPECT_EQ(conditions.size(), 3u);

    // Closing finalizes every statement: the file is free for anyone at once.
    host.ClearLogs();
    storage.Close();
    EXPECT_TRUE(Errors().empty());
    SqliteTestDb other(dbPath);
    // An exclusive transaction is granted only when no other connection holds a lock, so a read
    // that was still unfinished after the close would make it fail.
    EXPECT_TRUE(other.Exec("BEGIN EXCLUSIVE; COMMIT;"));
}

TEST(StorageFactoryTest, CreatesAClosedStorage) {
    std::unique_ptr<IEventTriggerRuleStorage> storage = CreateEventTriggerRuleStorage();
    ASSERT_NE(storage, nullptr);
    // The uuid is valid, so an open storage would have recorded it; false shows that the factory
    // opens nothing.
    EXPECT_FALSE(storage->UpdateFrequencyState("u", 1));
}

// Costs the full 3 s busy wait.
TEST_F(StorageTest, SlowOpenFailsWhileAnotherConnectionHoldsTheWriteLock) {
    // Creates the database first, so that the second open has no file or table left to make and
    // the lock alone decides.
    ASSERT_TRUE(storage.Open(dbPath));
    storage.Close();
    SqliteTestDb other(dbPath);
    // BEGIN IMMEDIATE takes the write lock at once, without a write, and holds it until the
    // rollback at the end.
    ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE;"));
    EXPECT_FALSE(storage.Open(dbPath));
    // Even an existing, up-to-date database needs the write lock when it is opened, because the
    // schema check runs inside a transaction. The open therefore fails instead of going on without
    // the check.
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  "begin schema transaction failed, detail=, sqliteError=database is locked",
                  "InitializeSchema failed, detail=" + dbPath + ", sqliteError=database is locked"}));
    other.Exec("ROLLBACK;");
}

}  // namespace

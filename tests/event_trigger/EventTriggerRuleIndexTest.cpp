// The rule index decides facts as the per-candidate queries do: the same
// rules in the same order, the same log lines, over random rule sets and
// facts, after saves, a failed save and a reopen.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <climits>
#include <memory>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerRuleManager.h"
#include "support/EventTriggerRecords.h"
#include "support/FakeRuleHandler.h"
#include "support/RecordingRuleStorage.h"
#include "support/TempDir.h"

namespace {

using testsupport::FakeRuleHandler;
using testsupport::LogLine;

// Draws from an engine seeded by the caller, so a failing seed can be run again with the same
// standard library. Between includes both ends.
class Random {
public:
    explicit Random(uint32_t seed) : engine_(seed) {}
    int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(engine_); }
    bool OneIn(int n) { return Between(1, n) == 1; }
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        // The list must not be empty: with no items the range would run from 0 to -1, which the
        // distribution does not accept.
        return items[static_cast<size_t>(Between(0, static_cast<int>(items.size()) - 1))];
    }

private:
    std::mt19937 engine_;
};

// Few values, so that facts and rules meet often; an empty one, a repeated
// one and one as long as a fact's credential can be.
const std::vector<std::string> kValues = {"", "a", "b", "c", "a", "card-7", std::string(127, 'x')};
// A repeated name is a weight: a draw over the six slots gives Credential or PerID four times in
// six, the other two names once each.
const std::vector<std::string> kKeys = {"Credential", "PerID", "Credential", "PerID", "credential", "Floor"};
const int64_t kDay = 86400;
// RandomFact adds -3 to 3 days and up to 86399 seconds to this, so its usual facts fall between 11
// and 18 November 2023 UTC, inside the span RandomSchedule draws its start dates from.
const int64_t kBaseTime = 1700000000;  // 2023-11-14

// Gives the awkward texts as often as plain ones: empty, about a thousand characters long, or with
// a NUL inside. Two draws in five give an ordinary name.
std::string Text(Random& random) {
    switch (random.Between(0, 4)) {
        case 0:
            return "";
        case 1:
            return std::string(static_cast<size_t>(random.Between(900, 1100)), 'd');
        case 2:
            // The length is passed because the constructor would otherwise stop at the NUL and
            // keep 4 of the 8 characters.
            return std::string("with\0nul", 8);
        default:
            return "rule " + std::to_string(random.Between(0, 999));
    }
}

// Each part is drawn on its own, so a schedule may contradict itself: a daily start later than the
// daily end, or an end date before its start. Both ways of matching have to agree on those too.
EventTriggerScheduleRecord RandomSchedule(Random& random) {
    EventTriggerScheduleRecord schedule;
    schedule.scheduleType = random.Between(0, 3);
    if (random.OneIn(2)) {
        schedule.dateStart = random.OneIn(5) ? 0 : 20231110 + random.Between(0, 8);
        // Dates are plain yyyymmdd numbers; the largest sum, 20231118 + 5 = 20231123, stays within
        // the month. A draw of -1 ends the range before it begins, and a start of 0 may still get
        // an end from -1 to 5.
        schedule.dateEnd = schedule.dateStart + random.Between(-1, 5);
    }
    schedule.weeklyMask = random.OneIn(2) ? 0 : random.Between(1, 127);
    schedule.dailyStartSec = random.OneIn(2) ? 0 : random.Between(0, 86399);
    schedule.dailyEndSec = random.OneIn(2) ? 86399 : random.Between(0, 86399);
    return schedule;
}

// Builds up to count rules, with conditions and schedules keyed by the rule's position in the
// rules vector. Repeats are then dropped, so the result may hold fewer rules than asked for.
EventTriggerRuleConfigModel RandomRules(Random& random, int count) {
    EventTriggerRuleConfigModel model;
    for (int i = 0; i < count; ++i) {
        EventTriggerRuleRecord rule;
        rule.sourceType = random.Between(0, 1);
        rule.sourceIndex = random.Between(1, 2);
        rule.eventType = random.Between(5, 7);
        // Rule ids follow the order of the file, not of the source.
        rule.eventUuid = random.OneIn(40) ? "" : "u" + std::to_string(i);
        // Three names shared by the whole set, so i = 4 gives "shared1". Rules of different
        // sources can then carry one UUID, and with it one stored trigger time; a repeat within a
        // source is dropped below.
        if (!rule.eventUuid.empty() && random.OneIn(8)) rule.eventUuid = "shared" + std::to_string(i % 3);
        rule.eventDescri = Text(random);
        rule.needReportPic = random.Between(0, 1);
        rule.frequencyTime = random.OneIn(2) ? 0 : random.Between(1, 3);
        rule.frequencyUnit = random.Between(0, 2);
        // Taken before the rule is pushed, so it equals the index the rule is about to get.
        const uint32_t position = static_cast<uint32_t>(model.rules.size());
        // A draw of 0 leaves the rule without an entry in the map, not with an empty list; the
        // schedules below behave the same way.
        for (int c = random.Between(0, 5); c > 0; --c) {
            EventTriggerConditionRecord condition;
            condition.conditionKey = random.OneIn(4) ? kKeys[static_cast<size_t>(random.Between(0, 5))]
                                                     : (random.OneIn(2) ? "Credential" : "PerID");
            condition.conditionValue = random.Pick(kValues);
            model.conditions[position].push_back(condition);
        }
        for (int s = random.OneIn(2) ? 0 : random.Between(1, 3); s > 0; --s)
            model.schedules[position].push_back(RandomSchedule(random));
        model.rules.push_back(rule);
    }
    // The unique (source, UUID) index refuses a repeat; keep the first.
    std::vector<EventTriggerRuleRecord> kept;
    // Dropping a rule moves the later ones up, so the maps must be keyed anew: if rule 3 is
    // dropped, the conditions of rule 4 go from key 4 to key 3.
    EventTriggerRuleConfigModel unique;
    std::set<std::string> seen;
    for (size_t i = 0; i < model.rules.size(); ++i) {
        const EventTriggerRuleRecord& rule = model.rules[i];
        if (!seen.insert(MakeDuplicateKey(rule.sourceType, rule.sourceIndex, rule.eventUuid)).second) continue;
        const uint32_t from = static_cast<uint32_t>(i);
        const uint32_t to = static_cast<uint32_t>(unique.rules.size());
        // Asking count first keeps operator[] from adding empty lists for rules that have none.
        if (model.conditions.count(from)) unique.conditions[to] = model.conditions[from];
        if (model.schedules.count(from)) unique.schedules[to] = model.schedules[from];
        unique.rules.push_back(rule);
    }
    unique.meta.ruleCount = static_cast<int32_t>(unique.rules.size());
    return unique;
}

// Source types reach 2 and event types 8, one past what RandomRules gives out, so some facts have
// no rule for their source or event at all.
EventTriggerFact RandomFact(Random& random) {
    EventTriggerFact fact;
    fact.sourceType = random.Between(0, 2);
    fact.sourceIndex = random.Between(1, 2);
    fact.eventType = random.Between(5, 8);
    // 128 characters is one more than the longest entry of kValues, so this credential equals no
    // stored condition value.
    fact.credential = random.OneIn(10) ? std::string(128, 'x') : random.Pick(kValues);
    // Cut to 64 characters, the long entry of kValues can no longer equal a condition that holds
    // all 127.
    fact.perId = random.Pick(kValues).substr(0, 64);
    fact.timestamp = random.OneIn(30) ? random.Between(-1, 0) : kBaseTime + random.Between(-3, 3) * kDay +
                                                                   random.Between(0, 86399);
    fact.doorLogTraceId = random.OneIn(2) ? "" : "trace-" + std::to_string(random.Between(0, 99));
    return fact;
}

// The function and line number are part of the text, so two runs compare equal only if their lines
// name the same place in the source, not just the same message.
std::string Describe(const LogLine& line) {
    return std::to_string(static_cast<int>(line.level)) + " " + line.module + " " + line.function + ":" +
           std::to_string(line.line) + " " + line.text;
}

// Empties the log as it reads it, so each call returns only what was logged since the last one.
// CompareOn relies on this to keep its two runs apart.
std::vector<std::string> Lines(FakeRuleHandler& host) {
    std::vector<std::string> lines;
    for (const LogLine& line : host.Logs()) lines.push_back(Describe(line));
    host.ClearLogs();
    return lines;
}

// Turns the rules into text in their given order, so that a failed comparison prints the differing
// fields and a change of order counts as a difference.
std::vector<std::string> Records(const std::vector<EventTriggerRuleRecord>& rules) {
    std::vector<std::string> out;
    for (const EventTriggerRuleRecord& r : rules) {
        out.push_back(std::to_string(r.ruleId) + "|" + std::to_string(r.sourceType) + "|" +
                      std::to_string(r.sourceIndex) + "|" + std::to_string(r.eventType) + "|" + r.eventUuid + "|" +
                      r.eventDescri + "|" + std::to_string(r.needReportPic) + "|" + std::to_string(r.frequencyTime) +
                      "|" + std::to_string(r.frequencyUnit) + "|" + std::to_string(r.createdAt));
    }
    return out;
}

// Holds one database file, the storage under test and a scheduler with a host of its own. The log
// lines to compare go to host_, while the reports go to reportHost_, whose held call keeps them
// pending.
class RuleIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        EventTriggerLogger::SetHandler(&host_);
        ASSERT_TRUE(storage_.Open(dir_.file("rules.db")));
        // Its first report never returns, so every task stays in flight.
        reportHost_.HoldNext(FakeRuleHandler::Call::ReportEventTrigger);
        scheduler_.reset(new EventTriggerReportScheduler(&reportHost_, &reportStorage_, "", ""));
        ASSERT_TRUE(scheduler_->Start());
    }
    void TearDown() override {
        // The held report is let go before the scheduler is destroyed. The logger gives up host_
        // last, so a line logged during that shutdown still has a handler.
        reportHost_.ReleaseHold();
        scheduler_.reset();
        EventTriggerLogger::ResetHandlerIf(&host_);
    }

    // Stores a whole-number REAL (5.0 for 5) in an integer column, as a
    // writer other than the library may: the column's declared type is
    // lifted while the cell is written, then put back.
    void StoreReals(const std::string& table, const std::string& column, const std::string& where) {
        // The edits go through other connections; opening the storage again at the end makes it
        // read the changed file.
        storage_.Close();
        const std::string declared = column + " INTEGER";
        // An INTEGER column turns 5.0 back into 5 on writing, while a BLOB column keeps the value
        // as it is given. The text must match the table's CREATE statement exactly, or replace()
        // changes nothing.
        const std::string lifted = column + " BLOB";
        // Opens and closes its own connection, since an edit of sqlite_master does not change the
        // schema a connection has already parsed. The next connection reads the new text.
        auto rewrite = [&](const std::string& from, const std::string& to) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(dir_.file("rules.db").c_str(), &db), SQLITE_OK);
            const std::string sql = "PRAGMA writable_schema=ON; UPDATE sqlite_master SET sql=replace(sql, '" + from +
                                    "', '" + to + "') WHERE name='" + table + "'; PRAGMA writable_schema=OFF;";
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        };
        rewrite(declared, lifted);
        {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(dir_.file("rules.db").c_str(), &db), SQLITE_OK);
            const std::string sql =
                "UPDATE " + table + " SET " + column + "=CAST(" + column + " AS REAL) WHERE " + where + ";";
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
            sqlite3_close(db);
        }
        // The column type acts when a cell is written, so putting it back leaves the stored REALs
        // as they are.
        rewrite(lifted, declared);
        ASSERT_TRUE(storage_.Open(dir_.file("rules.db")));
    }
    // Shows whether StoreReals took effect: typeof gives the type of the stored cell, not the
    // declared one. A query that fails returns -1, which also fails the callers' check for more
    // than 0.
    int64_t CountReals(const std::string& table, const std::string& column) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(dir_.file("rules.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = "SELECT count(*) FROM " + table + " WHERE typeof(" + column + ")='real';";
        int64_t count = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            count = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return count;
    }

    // Every fact, and what it derives, decided both ways. Some UUIDs have a
    // stored trigger time, some a report still in flight, some both.
    void CompareOn(Random& random, int facts, const EventTriggerRuleConfigModel& model) {
        for (const EventTriggerRuleRecord& rule : model.rules) {
            if (!rule.eventUuid.empty() && random.OneIn(3)) {
                // Up to 400 seconds either side of the base time, so a fact may come before or
                // after the stored trigger.
                ASSERT_TRUE(storage_.UpdateFrequencyState(rule.eventUuid, kBaseTime + random.Between(-400, 400)));
            }
            if (!rule.eventUuid.empty() && random.OneIn(4)) {
                EventTriggerFact reported = RandomFact(random);
                reported.timestamp = kBaseTime + random.Between(-400, 400);
                EventTriggerRuleRecord plain = rule;
                plain.needReportPic = 0;
                ASSERT_TRUE(scheduler_->SubmitMatchedRule(reported, plain));
                // Only the first report has to be waited for. held_ stays set for the whole test,
                // because the scheduler and its pending reports live on through later calls with
                // other rule sets.
                if (!held_) {
                    ASSERT_TRUE(reportHost_.WaitHeld());
                    held_ = true;
                }
            }
        }
        // Storing trigger times and submitting reports may log as well; such lines must not count
        // towards the first fact.
        host_.ClearLogs();
        for (int i = 0; i < facts; ++i) {
            const EventTriggerFact fact = RandomFact(random);
            std::vector<EventTriggerFact> all{fact};
            // The fact is passed from its own variable, not as all[0], because growing the vector
            // can move its elements.
            AppendDerivedFacts(fact, &all);
            for (const EventTriggerFact& each : all) {
                std::vector<EventTriggerRuleRecord> byCandidate;
                MatchFactRulesByCandidate(storage_, matcher_, scheduler_.get(), each, &byCandidate);
                // Read before the index runs, as both runs log to the same host.
                const std::vector<std::string> expected = Lines(host_);
                std::vector<EventTriggerRuleRecord> byIndex;
                // True means the index decided the fact itself. A false return would hand it to
                // the per-candidate path and leave nothing to compare.
                ASSERT_TRUE(MatchFactRulesByIndex(storage_, matcher_, scheduler_.get(), each, &byIndex));
                ASSERT_EQ(Lines(host_), expected) << "fact " << i;
                ASSERT_EQ(Records(byIndex), Records(byCandidate)) << "fact " << i;
                // Totals over all calls in a test, used at its end to show that the comparison had
                // matches and log lines to work on.
                matches_ += byIndex.size();
                lines_ += expected.size();
            }
        }
    }

    testsupport::TempDir dir_;
    FakeRuleHandler host_;
    SqliteEventTriggerRuleStorage storage_;
    EventTriggerRuleMatcher matcher_;
    FakeRuleHandler reportHost_;
    testsupport::RecordingRuleStorage reportStorage_;
    // Declared after the host and storage it points to, so it is destroyed before them.
    std::unique_ptr<EventTriggerReportScheduler> scheduler_;
    bool held_ = false;
    size_t matches_ = 0;
    size_t lines_ = 0;
};

// Six seeds share one database, each saving over the rules of the one before. Even seeds then try
// a refused save and odd ones reopen the file; both must still decide facts by the saved model.
TEST_F(RuleIndexTest, DecidesAsThePerCandidateQueriesDo) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random random(seed);
        const EventTriggerRuleConfigModel model = RandomRules(random, random.Between(20, 120));
        ASSERT_TRUE(storage_.SaveRuleConfig(model));
        CompareOn(random, 60, model);
        if (seed % 2 == 0) {
            // A save the database refuses keeps the rules it had.
            EventTriggerRuleConfigModel refused = RandomRules(random, 10);
            // The copy repeats a (source, UUID) pair, which the unique index refuses. The rule
            // count is raised with it, so the repeat is all that is wrong with the model.
            refused.rules.push_back(refused.rules.front());
            refused.meta.ruleCount = static_cast<int32_t>(refused.rules.size());
            ASSERT_FALSE(storage_.SaveRuleConfig(refused));
            CompareOn(random, 20, model);
        } else {
            storage_.Close();
            ASSERT_TRUE(storage_.Open(dir_.file("rules.db")));
            CompareOn(random, 20, model);
        }
    }
    // The random sets did reach every verdict, matches among them.
    EXPECT_GT(matches_, 50u);
    EXPECT_GT(lines_, 1000u);
}

// Integer cells holding whole-number REALs equal the integers the queries
// bind: the index reads them so, and still decides the facts.
TEST_F(RuleIndexTest, WholeNumberRealsInIntegerColumnsReadAsTheQueriesReadThem) {
    Random random(21);
    const EventTriggerRuleConfigModel model = RandomRules(random, 80);
    ASSERT_TRUE(storage_.SaveRuleConfig(model));
    // Only some rows are changed, so REAL and integer cells stand side by side in one column. With
    // the two rule columns below, rule 6 has both as REAL and rule 1 neither.
    StoreReals("event_trigger_schedule", "rule_id", "schedule_id % 2 = 0");
    StoreReals("event_trigger_condition", "rule_id", "condition_id % 3 = 0");
    StoreReals("event_trigger_rule", "source_type", "rule_id % 2 = 0");
    StoreReals("event_trigger_rule", "event_type", "rule_id % 3 = 0");
    StoreReals("event_trigger_schedule", "daily_end_sec", "1");
    // Without these checks the test could pass on plain integers, if the rewriting had changed
    // nothing.
    ASSERT_GT(CountReals("event_trigger_schedule", "rule_id"), 0);
    ASSERT_GT(CountReals("event_trigger_condition", "rule_id"), 0);
    ASSERT_GT(CountReals("event_trigger_rule", "source_type"), 0);
    for (const EventTriggerRuleRecord& rule : model.rules) {
        if (rule.eventUuid.empty()) continue;
        // Trigger times must exist before StoreReals can change them, so they are written first.
        // CompareOn later stores some of them again through the library.
        ASSERT_TRUE(storage_.UpdateFrequencyState(rule.eventUuid, kBaseTime - 30));
    }
    StoreReals("event_trigger_frequency_state", "last_trigger_timestamp", "1");
    CompareOn(random, 150, model);
    EXPECT_GT(matches_, 10u);
}

// Removes a rule row behind the library's back. The file still opens, but both ways must then find
// nothing to decide, down to not logging a single line.
TEST_F(RuleIndexTest, ADamagedDatabaseHasNoCandidatesEitherWay) {
    Random random(99);
    ASSERT_TRUE(storage_.SaveRuleConfig(RandomRules(random, 30)));
    storage_.Close();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.file("rules.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "DELETE FROM event_trigger_rule WHERE rule_id=1;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    ASSERT_TRUE(storage_.Open(dir_.file("rules.db")));
    // The empty model skips the trigger times and reports, leaving only the comparison of facts.
    CompareOn(random, 20, EventTriggerRuleConfigModel());
    EXPECT_EQ(lines_, 0u);
}

// A value stored as a blob reads as its bytes to the matcher but equals no
// text in the database: such rules are decided per candidate.
TEST_F(RuleIndexTest, ABlobValueLeavesTheFactToThePerCandidatePath) {
    EventTriggerFact fact = testsupport::MakeFact(EventTriggerSourceType::Relay, 1, 5, kBaseTime);
    fact.credential = "a";
    EventTriggerRuleConfigModel model;
    model.rules.push_back(testsupport::RuleFor(fact, "blob"));
    model.conditions[0].push_back(EventTriggerConditionRecord{0, 0, "Credential", "a"});
    model.meta.ruleCount = 1;
    ASSERT_TRUE(storage_.SaveRuleConfig(model));
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(dir_.file("rules.db").c_str(), &db), SQLITE_OK);
        // The bytes stay the same and only the storage class changes. SQLite never treats a blob
        // as equal to a text, and a column's type does not turn a blob into text.
        EXPECT_EQ(sqlite3_exec(db, "UPDATE event_trigger_condition SET condition_value=CAST('a' AS BLOB);", nullptr,
                               nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    storage_.Close();
    ASSERT_TRUE(storage_.Open(dir_.file("rules.db")));
    std::vector<EventTriggerRuleRecord> matched;
    // False means the index declines the fact, not that no rule matches: the same fact matches
    // once MatchFactRules is asked below.
    EXPECT_FALSE(MatchFactRulesByIndex(storage_, matcher_, nullptr, fact, &matched));
    EXPECT_TRUE(matched.empty());
    host_.ClearLogs();
    MatchFactRules(storage_, matcher_, nullptr, fact, &matched);
    ASSERT_EQ(matched.size(), 1u);
    EXPECT_EQ(matched[0].eventUuid, "blob");
}

// The Debug line is made without vsnprintf; it must read as the format gives it.
TEST(MatchLineTest, ReadsAsTheFormatGivesIt) {
    Random random(7);
    for (int i = 0; i < 300; ++i) {
        EventTriggerFact fact;
        fact.sourceType = random.Between(INT_MIN, INT_MAX);
        fact.sourceIndex = random.Between(-5, 5);
        fact.eventType = random.Between(0, 18);
        // The cast comes before the multiplication, so the product is formed in 64 bits: INT_MIN
        // gives -15032385536, which an int could not hold.
        fact.timestamp = random.OneIn(5) ? INT64_MIN : static_cast<int64_t>(random.Between(INT_MIN, INT_MAX)) * 7;
        fact.doorLogTraceId = Text(random).substr(0, 64);
        const std::string uuid = random.OneIn(3) ? Text(random) : "u" + std::to_string(i);
        const std::string descri = Text(random);
        EventTriggerMatchLineRule rule;
        rule.ruleId = random.OneIn(5) ? INT64_MAX : random.Between(0, INT_MAX);
        rule.eventUuid = uuid.c_str();
        // The length counts past a NUL inside the text: 8 for "with\0nul", where %s prints only
        // "with". The formatter has to stop at the NUL as well, in spite of the length it is
        // given.
        rule.uuidLength = uuid.size();
        rule.eventDescri = descri.c_str();
        rule.descriLength = descri.size();
        rule.needReportPic = random.Between(-1, 1);
        rule.sourceType = random.Between(INT_MIN, INT_MAX);
        rule.sourceIndex = random.Between(0, 3);
        rule.eventType = random.Between(0, 18);
        const bool matched = random.OneIn(2);
        // Drawn apart from matched, so the formatter must print the reason it is given and not
        // work one out from the flag.
        const char* reason = random.OneIn(2) ? kEventTriggerScheduleMismatch : "matched";
        // The size is part of what is tested: snprintf keeps at most 1023 characters, so a rule
        // name of 1100 loses its end together with the rest of the line and the newline.
        // FormatMatchLine must cut at the same place.
        char expected[1024];
        std::snprintf(expected, sizeof expected,
                      "EventTrigger MatchRule, matched=%d, reason=%s, factSourceType=%d, factSourceIndex=%d, "
                      "factEventType=%d, "
                      "ruleId=%lld, eventUuid=%s, ruleName=%s, needReportPic=%d, ruleSourceType=%d, "
                      "ruleSourceIndex=%d, "
                      "ruleEventType=%d, timestamp=%lld, doorLogTraceID=%s\n",
                      matched ? 1 : 0, reason, fact.sourceType, fact.sourceIndex, fact.eventType,
                      static_cast<long long>(rule.ruleId), uuid.c_str(), descri.c_str(), rule.needReportPic,
                      rule.sourceType, rule.sourceIndex, rule.eventType, static_cast<long long>(fact.timestamp),
                      fact.doorLogTraceId.c_str());
        ASSERT_EQ(FormatMatchLine(fact, rule, matched, reason), std::string(expected)) << i;
    }
}

}  // namespace

/*
 * Feeds rule files written as JSON text to a parser and checks the model it fills: kept rules,
 * conditions, schedules, counters of skipped parts and warnings. Small builders nest a rule in a
 * group and a group in a file, so a case spells out just the piece it tests. Conditions and
 * schedules sit in maps keyed by a rule's position in the model's rule list. A broken root or an
 * exceeded limit fails the whole parse; a broken group or rule is counted, warned about and left
 * out. Later tests call the text, date, time and JSON helpers directly.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "event_trigger/EventTriggerRuleParser.h"
#include "support/FakeRuleHandler.h"

using testsupport::FakeRuleHandler;

namespace {

// One row of the table test: a file and what must come out of it. The numbers are the rules kept,
// then the duplicates, invalid parts and schedules skipped. summary is the full warning text, with
// warnings joined by a semicolon and a space. check is optional and looks into the model itself.
struct ParseCase {
    const char* name;
    std::string json;
    bool ok;
    int rules;
    int duplicate;
    int invalid;
    int schedule;
    std::string summary;
    std::function<void(const EventTriggerRuleConfigModel&)> check;
};

// One group holding the given rules under the given source.
std::string Group(const std::string& source, const std::string& rules) {
    // Neither argument is checked or escaped, so a case can pass a malformed source or rule on
    // purpose.
    return "{\"TriggerSource\":" + source + ",\"EventRuleList\":[" + rules + "]}";
}
// An empty argument gives a valid file with an empty list. Two results joined give a text with two
// root values, which must be refused.
std::string File(const std::string& groups) {
    return "{\"EventTriggerRule\":[" + groups + "]}";
}
const std::string kRelay1 = "{\"SourceType\":0,\"SourceIndex\":1}";
// extra goes in verbatim after the uuid, so it has to bring its own leading comma.
std::string Rule(const std::string& uuid, const std::string& extra = "") {
    return "{\"EventType\":7,\"EventUUID\":\"" + uuid + "\"" + extra + "}";
}

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override { EventTriggerLogger::SetHandler(&host); }
    // host goes away with the fixture, so the shared logger must not keep its address.
    void TearDown() override { EventTriggerLogger::SetHandler(nullptr); }

    bool Parse(const std::string& json, EventTriggerRuleConfigModel* model) {
        EventTriggerRuleConfigInfo info;
        // Both texts are short enough for the fixed arrays they are copied into, and every row of
        // the table expects them back in the model's meta.
        std::strcpy(info.ruleConfigMd5, "md5");
        std::strcpy(info.sourceTag, "cloud");
        return parser.Parse(json, info, model);
    }

    // Declared before the parser, which is given its address: members are built in this order and
    // destroyed in reverse.
    FakeRuleHandler host;
    EventTriggerRuleParser parser{&host};
};

TEST_F(ParserTest, TableOfRuleFiles) {
    // A missing EventTriggerRule is an empty config and succeeds, yet null or an object in its
    // place fails. Below the root a bad item costs only itself: a list of 1 and [] succeeds with
    // two invalid groups and two warnings. Source and event types written as strings are refused,
    // and a frequency too large for its field saturates, as 1e20 does to 2147483647.
    const std::vector<ParseCase> cases = {
        {"empty object", "{}", true, 0, 0, 0, 0, "EventTriggerRule is missing, treat as empty config", nullptr},
        {"root array", "[]", false, 0, 0, 0, 0, "root json is invalid", nullptr},
        {"root number", "5", false, 0, 0, 0, 0, "root json is invalid", nullptr},
        {"not json", "{\"a\":", false, 0, 0, 0, 0, "root json parse failed", nullptr},
        {"empty text", "", false, 0, 0, 0, 0, "root json parse failed", nullptr},
        {"rules not array", "{\"EventTriggerRule\":{}}", false, 0, 0, 0, 0, "EventTriggerRule is not array", nullptr},
        {"rules null", "{\"EventTriggerRule\":null}", false, 0, 0, 0, 0, "EventTriggerRule is not array", nullptr},
        {"trailing text", "{} x", false, 0, 0, 0, 0, "root json parse failed", nullptr},
        {"second root value", File("") + File(""), false, 0, 0, 0, 0, "root json parse failed", nullptr},
        {"trailing white space", "{} \t\r\n", true, 0, 0, 0, 0,
         "EventTriggerRule is missing, treat as empty config", nullptr},
        {"empty list", File(""), true, 0, 0, 0, 0, "", nullptr},
        {"group not object", File("1,[]"), true, 0, 0, 2, 0, "rule group is invalid; rule group is invalid", nullptr},
        {"source missing", File("{\"EventRuleList\":[]}"), true, 0, 0, 1, 0, "TriggerSource is invalid", nullptr},
        {"source type as string", File(Group("{\"SourceType\":\"0\",\"SourceIndex\":1}", Rule("u"))), true, 0, 0, 1,
         0, "TriggerSource value is invalid", nullptr},
        {"source type 4", File(Group("{\"SourceType\":4,\"SourceIndex\":1}", Rule("u"))), true, 0, 0, 1, 0,
         "TriggerSource value is invalid", nullptr},
        {"relay index 0", File(Group("{\"SourceType\":0,\"SourceIndex\":0}", Rule("u"))), true, 0, 0, 1, 0,
         "TriggerSource value is invalid", nullptr},
        {"device without index", File(Group("{\"sourcetype\":3}", Rule("u"))), true, 1, 0, 0, 0, "",
         [](const EventTriggerRuleConfigModel& m) {
             // The file spells the member sourcetype, and it is found all the same. Type 3 may
             // leave out its index and gets 1, while a relay index of 0 is refused above.
             EXPECT_EQ(m.rules[0].sourceType, 3);
             EXPECT_EQ(m.rules[0].sourceIndex, 1);
         }},
        {"rule list missing", File("{\"TriggerSource\":" + kRelay1 + "}"), true, 0, 0, 1, 0, "EventRuleList is invalid",
         nullptr},
        {"rule not object", File(Group(kRelay1, "\"x\"")), true, 0, 0, 1, 0, "EventRule item is invalid", nullptr},
        {"event type 19", File(Group(kRelay1, "{\"EventType\":19,\"EventUUID\":\"u\"}")), true, 0, 0, 1, 0,
         "EventRule type or uuid is invalid", nullptr},
        {"event type as string", File(Group(kRelay1, "{\"EventType\":\"7\",\"EventUUID\":\"u\"}")), true, 0, 0, 1, 0,
         "EventRule type or uuid is invalid", nullptr},
        {"uuid empty", File(Group(kRelay1, Rule(""))), true, 0, 0, 1, 0, "EventRule type or uuid is invalid", nullptr},
        // A report holds 127 bytes of a uuid: a longer one could not be told apart there.
        {"uuid of 127 bytes", File(Group(kRelay1, Rule(std::string(127, 'u')))), true, 1, 0, 0, 0, "", nullptr},
        {"uuid of 128 bytes", File(Group(kRelay1, Rule(std::string(128, 'u')))), true, 0, 0, 1, 0,
         "EventRule type or uuid is invalid", nullptr},
        {"fractional type is cut", File(Group(kRelay1, "{\"EventType\":7.9,\"eventuuid\":\"u\"}")), true, 1, 0, 0, 0,
         "", [](const EventTriggerRuleConfigModel& m) { EXPECT_EQ(m.rules[0].eventType, 7); }},
        {"duplicate and other source", File(Group(kRelay1, Rule("u", ",\"EventDescri\":\"first\"") + "," + Rule("u")) +
                                            "," + Group("{\"SourceType\":0,\"SourceIndex\":2}", Rule("u"))),
         true, 2, 1, 0, 0, "duplicate TriggerSource/EventUUID skipped",
         [](const EventTriggerRuleConfigModel& m) {
             // The first of two equal rules stays. The key joins source type, source index and
             // uuid, so the third rule, with the same uuid under index 2, is kept at position 1.
             EXPECT_EQ(m.rules[0].eventDescri, "first");
             EXPECT_EQ(m.rules[1].sourceIndex, 2);
         }},
        {"uuid case differs", File(Group(kRelay1, Rule("u") + "," + Rule("U"))), true, 2, 0, 0, 0, "", nullptr},
        {"rule fields", File(Group(kRelay1, Rule("u", ",\"NeedReportPic\":5,\"FrequencyLimit\":{\"Time\":2,\"Unit\":1}"))),
         true, 1, 0, 0, 0, "",
         [](const EventTriggerRuleConfigModel& m) {
             const auto& r = m.rules[0];
             // The 5 in the file is normalised to 1.
             EXPECT_EQ(r.needReportPic, 1);
             EXPECT_EQ(r.frequencyTime, 2);
             EXPECT_EQ(r.frequencyUnit, 1);
             // The parser does not number or date the rule; both fields stay 0.
             EXPECT_EQ(r.ruleId, 0);
             EXPECT_EQ(r.createdAt, 0);
             EXPECT_TRUE(m.conditions.empty());
             EXPECT_TRUE(m.schedules.empty());
         }},
        {"pic true is missing", File(Group(kRelay1, Rule("u", ",\"NeedReportPic\":true"))), true, 1, 0, 0, 0, "",
         [](const EventTriggerRuleConfigModel& m) { EXPECT_EQ(m.rules[0].needReportPic, 0); }},
        {"frequency null", File(Group(kRelay1, Rule("u", ",\"FrequencyLimit\":null"))), true, 0, 0, 1, 0,
         "FrequencyLimit is invalid", nullptr},
        {"frequency negative", File(Group(kRelay1, Rule("u", ",\"FrequencyLimit\":{\"Time\":-1}"))), true, 0, 0, 1, 0,
         "FrequencyLimit value is invalid", nullptr},
        {"frequency unit 2", File(Group(kRelay1, Rule("u", ",\"FrequencyLimit\":{\"Unit\":2}"))), true, 0, 0, 1, 0,
         "FrequencyLimit value is invalid", nullptr},
        {"frequency saturates", File(Group(kRelay1, Rule("u", ",\"FrequencyLimit\":{\"Time\":1e20}"))), true, 1, 0, 0, 0,
         "", [](const EventTriggerRuleConfigModel& m) { EXPECT_EQ(m.rules[0].frequencyTime, 2147483647); }},
        {"schedule null", File(Group(kRelay1, Rule("u", ",\"Schedule\":null"))), true, 0, 0, 1, 0, "Schedule is invalid",
         nullptr},
        {"schedule empty array", File(Group(kRelay1, Rule("u", ",\"SCHEDULE\":[]"))), true, 1, 0, 0, 0, "",
         [](const EventTriggerRuleConfigModel& m) { EXPECT_TRUE(m.schedules.empty()); }},
        {"all schedules invalid", File(Group(kRelay1, Rule("a") + "," + Rule("u", ",\"Schedule\":[{\"Weekly\":\"9\"}]"))),
         true, 1, 0, 1, 1, "all schedules invalid for rule index 1", nullptr},
        {"one schedule of two valid",
         File(Group(kRelay1, Rule("u", ",\"Schedule\":[5,{\"Type\":3,\"Date\":\"20240101-20241231\",\"Weekly\":\" 1 3 "
                                       "5 \",\"Daily\":\"08:00:00-17:30:00\"}]"))),
         true, 1, 0, 0, 1, "",
         [](const EventTriggerRuleConfigModel& m) {
             // The number 5 is no schedule object, so it is skipped and counted, yet the rule
             // lives on because one valid schedule is left.
             ASSERT_EQ(m.schedules.at(0).size(), 1u);
             const auto& s = m.schedules.at(0)[0];
             // The index is the place in the file's array, so it is 1 although the kept list has a
             // single entry.
             EXPECT_EQ(s.scheduleIndex, 1);
             EXPECT_EQ(s.scheduleType, 3);
             EXPECT_EQ(s.dateStart, 20240101);
             EXPECT_EQ(s.dateEnd, 20241231);
             // Days 1, 3 and 5 set the bits 2, 8 and 32.
             EXPECT_EQ(s.weeklyMask, 42);
             EXPECT_EQ(s.dailyStartSec, 8 * 3600);
             EXPECT_EQ(s.dailyEndSec, 17 * 3600 + 30 * 60);
             // The raw text keeps its outer blanks, though they were skipped when the mask was
             // read.
             EXPECT_EQ(s.rawWeekly, " 1 3 5 ");
         }},
        {"rejected rule frees its key",
         File(Group(kRelay1, Rule("u", ",\"Schedule\":[{\"Daily\":\"x\"}],\"Condition\":{\"PerID\":\"p\"}") + "," +
                                 Rule("u", ",\"Condition\":{\"Credential\":\"c\"}"))),
         true, 1, 0, 1, 1, "all schedules invalid for rule index 0",
         [](const EventTriggerRuleConfigModel& m) {
             // The first rule loses its only schedule and is dropped, along with its condition and
             // its claim on the key. The second rule is therefore no duplicate and takes position
             // 0; a PerID found here would be left over from the dropped one.
             ASSERT_EQ(m.conditions.size(), 1u);
             ASSERT_EQ(m.conditions.at(0).size(), 1u);
             EXPECT_EQ(m.conditions.at(0)[0].conditionKey, "Credential");
         }},
        {"conditions", File(Group(kRelay1, Rule("a") + "," +
                                              Rule("b", ",\"Condition\":{\"PerID\":\"p1\xEF\xBC\x9Bp2;p3\",\"credential\":"
                                                        "\" c ;; \",\"Num\":5}"))),
         true, 2, 0, 0, 0, "",
         [](const EventTriggerRuleConfigModel& m) {
             // Rule a has no conditions and so no map entry at all.
             EXPECT_EQ(m.conditions.count(0), 0u);
             const auto& c = m.conditions.at(1);
             // PerID gives three values, split at the full-width semicolon, written as its UTF-8
             // bytes, and at the plain one. credential gives one after trimming and dropping empty
             // parts, and Num gives none because its value is not a string.
             ASSERT_EQ(c.size(), 4u);
             EXPECT_EQ(c[0].conditionKey, "PerID");
             EXPECT_EQ(c[2].conditionValue, "p3");
             // The key is passed on as the file spells it. The matcher knows it only with a
             // capital C, so it would refuse this rule for an unknown key.
             EXPECT_EQ(c[3].conditionKey, "credential");
             EXPECT_EQ(c[3].conditionValue, "c");
         }},
        {"condition not object", File(Group(kRelay1, Rule("u", ",\"Condition\":[\"PerID\"]"))), true, 1, 0, 0, 0, "",
         [](const EventTriggerRuleConfigModel& m) { EXPECT_TRUE(m.conditions.empty()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventTriggerRuleConfigModel model;
        EXPECT_EQ(Parse(c.json, &model), c.ok);
        EXPECT_EQ(model.meta.ruleCount, c.ok ? c.rules : 0);
        EXPECT_EQ(static_cast<int>(model.rules.size()), c.rules);
        EXPECT_EQ(model.meta.skippedDuplicateCount, c.duplicate);
        EXPECT_EQ(model.meta.skippedInvalidCount, c.invalid);
        EXPECT_EQ(model.meta.skippedScheduleCount, c.schedule);
        EXPECT_EQ(model.meta.warningSummary, c.summary);
        // Expected of failed parses too: the text, md5, tag and id are filled in whatever the
        // outcome.
        EXPECT_EQ(model.meta.rawJson, c.json);
        EXPECT_EQ(model.meta.ruleConfigMd5, "md5");
        EXPECT_EQ(model.meta.sourceTag, "cloud");
        EXPECT_EQ(model.meta.configId, 1);
        // The checks index into rules, so they run only when the count is right. A wrong count has
        // been reported above and must not end in an out-of-range read.
        if (c.check && static_cast<int>(model.rules.size()) == c.rules) c.check(model);
    }
}

TEST_F(ParserTest, WarningsAreLoggedWholeAndAsData) {
    EventTriggerRuleConfigModel model;
    // The uuid and the weekly text hold printf directives, which would be acted on if they were
    // ever used as a format. The schedule is invalid on purpose, so that a warning is logged for
    // this rule.
    ASSERT_TRUE(Parse(File(Group(kRelay1, Rule("%s%n", ",\"Schedule\":[{\"Weekly\":\"%n\"}]"))), &model));
    auto warns = host.LogTexts(EventTriggerLogLevel::Warn);
    // One warning for the rule and none for the bad schedule on its own, which is just counted.
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0], "all schedules invalid for rule index 0");
    EXPECT_EQ(host.Logs()[0].function, "AppendWarning");
}

TEST_F(ParserTest, SummaryStopsAtExactly1024Characters) {
    std::string groups;
    // Each group is the bare number 1 and yields the same 21-character warning. With the
    // two-character separator, 300 of them would need 300 * 23 - 2 = 6898 characters.
    for (int i = 0; i < 300; ++i) groups += std::string(i ? "," : "") + "1";
    EventTriggerRuleConfigModel model;
    ASSERT_TRUE(Parse(File(groups), &model));
    EXPECT_EQ(model.meta.skippedInvalidCount, 300);
    // 44 warnings with their separators take 1012 characters, so the 45th is cut after 12. The cap
    // holds for the summary alone: the counter and the log still see all 300.
    EXPECT_EQ(model.meta.warningSummary.size(), 1024u);
    // rfind limited to position 0 is a starts-with test.
    EXPECT_EQ(model.meta.warningSummary.rfind("rule group is invalid; ", 0), 0u);
    EXPECT_EQ(host.CountLogs(EventTriggerLogLevel::Warn, "rule group is invalid"), 300u);
}

TEST_F(ParserTest, RepeatedConditionKeyYieldsItsFirstMemberOnce) {
    using Conditions = std::vector<std::pair<std::string, std::string>>;
    // condition is the inside of the Condition object, and expected lists the pairs in file order.
    // Keys repeat only when spelled alike, so PerID and perid keep separate values. The first
    // member decides even when it is empty, so the x after it does not come through.
    const struct {
        const char* name;
        std::string condition;
        Conditions expected;
    } cases[] = {
        {"case variant keeps its own value", "\"PerID\":\"a;b\",\"perid\":\"c\"",
         {{"PerID", "a"}, {"PerID", "b"}, {"perid", "c"}}},
        {"later repeats ignored", "\"Credential\":\"c0;c1\",\"Credential\":\"\",\"Credential\":\"x\"",
         {{"Credential", "c0"}, {"Credential", "c1"}}},
        {"repeat after another key", "\"PerID\":\"p\",\"Credential\":\"c\",\"PerID\":\"q\"",
         {{"PerID", "p"}, {"Credential", "c"}}},
        {"empty first member wins", "\"Credential\":\"\",\"Credential\":\"x\"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventTriggerRuleConfigModel model;
        ASSERT_TRUE(Parse(File(Group(kRelay1, Rule("u", ",\"Condition\":{" + c.condition + "}"))), &model));
        Conditions got;
        // at() throws for a missing entry, and a rule without conditions has none.
        if (model.conditions.count(0) != 0) {
            for (const auto& condition : model.conditions.at(0))
                got.emplace_back(condition.conditionKey, condition.conditionValue);
        }
        EXPECT_EQ(got, c.expected);
    }
}

// One key with n values followed by n empty repeats of it: n conditions, not
// n for every repeat, and never more conditions than the file has bytes.
TEST_F(ParserTest, RepeatedConditionKeyYieldsAtMostTheFilesBytes) {
    const int n = 100;
    // The first member holds c0;c1 and so on up to c99, and 100 empty repeats follow. Were every
    // member answered with the first one's values, 101 members would give 10100 conditions.
    std::string condition = "\"Credential\":\"";
    for (int i = 0; i < n; ++i) condition += (i ? ";c" : "c") + std::to_string(i);
    condition += "\"";
    for (int i = 0; i < n; ++i) condition += ",\"Credential\":\"\"";
    const std::string text = File(Group(kRelay1, Rule("u", ",\"Condition\":{" + condition + "}")));
    EventTriggerRuleConfigModel model;
    ASSERT_TRUE(Parse(text, &model));
    ASSERT_EQ(model.conditions.count(0), 1u);
    const auto& conditions = model.conditions.at(0);
    EXPECT_EQ(conditions.size(), static_cast<size_t>(n));
    EXPECT_LE(conditions.size(), text.size());
    EXPECT_EQ(conditions.back().conditionValue, "c99");
}

// n parts made by `part`, joined by `separator`.
std::string Repeat(size_t n, const std::function<std::string(size_t)>& part, const char* separator = ",") {
    // The separator goes in front of every part but the first, so an n of 0 gives an empty text.
    std::string text;
    for (size_t i = 0; i < n; ++i) text += (i ? separator : "") + part(i);
    return text;
}

// Each limit met exactly is taken; one more is refused whole, naming it.
TEST_F(ParserTest, EachLimitIsTakenAtItsValueAndRefusedPastIt) {
    // values(3) gives c0;c1;c2, which the parser splits into three condition values.
    auto values = [](size_t n) { return Repeat(n, [](size_t i) { return "c" + std::to_string(i); }, ";"); };
    auto conditionRule = [&](size_t n) { return Rule("u", ",\"Condition\":{\"Credential\":\"" + values(n) + "\"}"); };
    // An empty object is a valid schedule, with no date limit, all weekdays and the whole day, so
    // it can be repeated cheaply.
    auto schedules = [](size_t n) {
        return ",\"Schedule\":[" + Repeat(n, [](size_t) { return "{}"; }) + "]";
    };
    const size_t perRuleValues = kEventTriggerMaxRuleConditionValues;
    const size_t perRuleSchedules = kEventTriggerMaxRuleSchedules;
    // file(0) builds a file exactly at a limit and file(1) one past it; rules is the count the
    // first must yield. Each file has to stay within all the other limits, or the wrong one would
    // be named.
    const struct {
        const char* limit;
        std::function<std::string(size_t extra)> file;
        int rules;
    } cases[] = {
        {"rule file has more than 4194304 bytes besides white space",
         [](size_t extra) {
             // The shell is the same file with an empty description, so its size is the fixed
             // cost. Filling up with the cap minus that size lands on exactly 4194304 bytes, and
             // as the text has no white space every byte counts.
             const std::string shell = File(Group(kRelay1, Rule("u", ",\"EventDescri\":\"\"")));
             const std::string text = File(Group(kRelay1, Rule("u", ",\"EventDescri\":\"" +
                 std::string(kEventTriggerMaxRuleFileSize - shell.size() + extra, 'd') + "\"")));
             return text;
         },
         1},
        {"rule file has more than 200000 JSON values",
         [](size_t extra) {
             // The root, the rule list, the group's seven values with its rule's, and the array.
             return "{\"EventTriggerRule\":[" + Group(kRelay1, Rule("u")) + "],\"x\":[" +
                    Repeat(kEventTriggerMaxJsonValues - 11 + extra, [](size_t) { return "0"; }) + "]}";
         },
         1},
        {"rule file has more than 10000 rule groups",
         [](size_t extra) {
             // Only the first group has a rule. Each group costs five JSON values, itself, its
             // source with two numbers and its list, so 10000 groups make about 50000 values, well
             // below the cap of 200000.
             return File(Repeat(kEventTriggerMaxRuleGroups + extra,
                                [](size_t g) { return Group(kRelay1, g == 0 ? Rule("u") : ""); }));
         },
         1},
        {"rule file has more than 20000 rules",
         [](size_t extra) {
             // Every rule needs its own uuid, or all but the first would be dropped as duplicates.
             // 20000 rules of three JSON values each make about 60000.
             return File(Group(kRelay1, Repeat(kEventTriggerMaxRules + extra,
                                               [](size_t r) { return Rule("u" + std::to_string(r)); })));
         },
         static_cast<int>(kEventTriggerMaxRules)},
        {"a rule has more than 10000 condition values",
         [&](size_t extra) { return File(Group(kRelay1, conditionRule(perRuleValues + extra))); }, 1},
        {"rule file has more than 100000 condition values",
         [&](size_t extra) {
             // 100000 / 10000 gives 10 rules, each filled to its own limit. The extra rule brings
             // a single value, so the file's total is exceeded while no rule breaks the limit per
             // rule. The division has to come out even, or file(0) would fall short of the cap.
             const size_t rules = kEventTriggerMaxConditionValues / perRuleValues;
             return File(Group(kRelay1, Repeat(rules + extra, [&](size_t r) {
                 return Rule("u" + std::to_string(r),
                             ",\"Condition\":{\"PerID\":\"" + values(r < rules ? perRuleValues : 1) + "\"}");
             })));
         },
         static_cast<int>(kEventTriggerMaxConditionValues / perRuleValues)},
        {"a rule has more than 1000 schedules",
         [&](size_t extra) { return File(Group(kRelay1, Rule("u", schedules(perRuleSchedules + extra)))); }, 1},
        {"rule file has more than 50000 schedules",
         [&](size_t extra) {
             // The same scheme: 50 rules of 1000 schedules each, then a 51st with one.
             const size_t rules = kEventTriggerMaxSchedules / perRuleSchedules;
             return File(Group(kRelay1, Repeat(rules + extra, [&](size_t r) {
                 return Rule("u" + std::to_string(r), schedules(r < rules ? perRuleSchedules : 1));
             })));
         },
         static_cast<int>(kEventTriggerMaxSchedules / perRuleSchedules)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EventTriggerRuleConfigModel model;
        // One host serves all rows, so the warnings of the row before must go before any are
        // counted.
        host.ClearLogs();
        ASSERT_TRUE(Parse(c.file(0), &model));
        EXPECT_EQ(model.meta.ruleCount, c.rules);
        EXPECT_EQ(host.CountLogs(EventTriggerLogLevel::Warn, ""), 0u);

        const std::string past = c.file(1);
        // The model still holds the rules of the accepted file, so the checks for emptiness below
        // also prove that a refusal clears what an earlier parse left.
        EXPECT_FALSE(Parse(past, &model));
        const std::string warning = c.limit + (", size=" + std::to_string(past.size()));
        // The whole list of warnings is compared, so a second one, from a group or rule handled
        // besides, would fail the row.
        EXPECT_EQ(host.LogTexts(EventTriggerLogLevel::Warn), std::vector<std::string>{warning});
        EXPECT_EQ(model.meta.warningSummary, warning);
        EXPECT_TRUE(model.rules.empty());
        EXPECT_TRUE(model.conditions.empty());
        EXPECT_TRUE(model.schedules.empty());
        EXPECT_EQ(model.meta.rawJson, past);
    }
}

// Indentation costs a file nothing against the cap on its text: only what it
// writes besides white space counts.
TEST_F(ParserTest, WhiteSpaceDoesNotCountAgainstTheTextCap) {
    // Half the cap in real text, together with two blank runs of a full cap each, makes a file
    // more than twice the cap in size but only a little over half of it in content.
    const std::string rule = Rule("u", ",\"EventDescri\":\"" + std::string(kEventTriggerMaxRuleFileSize / 2, 'd') + "\"");
    const std::string blank(kEventTriggerMaxRuleFileSize, ' ');
    // With the newline, tab and carriage return added between tokens, all four white space
    // characters of JSON occur.
    const std::string text = "{" + blank + "\"EventTriggerRule\"\n:\t[" + blank + Group(kRelay1, rule) + "\r\n]}\n";
    ASSERT_GT(text.size(), size_t{kEventTriggerMaxRuleFileSize} * 2);
    EventTriggerRuleConfigModel model;
    ASSERT_TRUE(Parse(text, &model));
    EXPECT_EQ(model.meta.ruleCount, 1);
    EXPECT_EQ(model.rules[0].eventDescri.size(), kEventTriggerMaxRuleFileSize / 2);
    EXPECT_EQ(host.CountLogs(EventTriggerLogLevel::Warn, ""), 0u);
}

TEST(ParserHelpersTest, JsonTextIsMeasuredBeforeItIsParsed) {
    // Member names are not values: the second text has the root, the 1, the array and its four
    // items, 7 in all. contentBytes counts the text as written, so an escaped NUL adds six bytes,
    // not one.
    const struct {
        std::string text;
        uint64_t values;
        uint64_t contentBytes;
        bool escapedNul;
        // Defaulted so that just the rows with a real NUL byte have to name it. Those rows pass
        // the length 7, since a string built from the bare literal would end at the NUL.
        bool rawNul = false;
    } cases[] = {
        {"{}", 1, 2, false},
        {"{\"a\":1,\"b\":[true,null,-1.5e3,\"x\"]}", 7, 34, false},
        {"{\"a\" : \"b\" , \"c\":{}}", 3, 16, false},
        // White space between tokens is not content; inside a string it is.
        {"{\n  \"a\" :\t\"b c\"\r\n}\n", 2, 11, false},
        {"[\"\\\"\",\"a\\\\\"]", 3, 12, false},
        {"\"only\"", 1, 6, false},
        {"", 0, 0, false},
        {"[\"\\u0000abc\"]", 2, 13, true},
        {"{\"k\\u0000\":\"v\"}", 2, 15, true},
        // An escaped backslash before u0000 escapes nothing else.
        {"[\"\\\\u0000\"]", 2, 11, false},
        {"[\"\\u00000\"]", 2, 11, true},
        {std::string("[\"a\0b\"]", 7), 2, 7, false, true},
        {std::string("{\"\0\":1}", 7), 2, 7, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const EventTriggerJsonTextScan scan = ScanJsonText(c.text);
        EXPECT_EQ(scan.values, c.values);
        EXPECT_EQ(scan.contentBytes, c.contentBytes);
        EXPECT_EQ(scan.escapedNul, c.escapedNul);
        EXPECT_EQ(scan.rawNul, c.rawNul);
    }
}

TEST_F(ParserTest, NullModelAndUnterminatedInfo) {
    EventTriggerRuleConfigInfo info;
    // Without a model there is nowhere to put a result, so the call reports failure.
    EXPECT_FALSE(parser.Parse("{}", info, nullptr));
    // Fills both arrays to the last byte and leaves no terminator. Reading them as C strings would
    // run on past their end; the 64 characters expected below show that the array's size bounds
    // the copy.
    std::memset(info.ruleConfigMd5, 'm', sizeof(info.ruleConfigMd5));
    std::memset(info.sourceTag, 't', sizeof(info.sourceTag));
    EventTriggerRuleConfigModel model;
    ASSERT_TRUE(parser.Parse("{}", info, &model));
    EXPECT_EQ(model.meta.ruleConfigMd5, std::string(64, 'm'));
    EXPECT_EQ(model.meta.sourceTag, std::string(64, 't'));
}

TEST_F(ParserTest, EmbeddedNulAfterTheRootValueIsRefused) {
    EventTriggerRuleConfigModel model;
    // The length is passed because the literal holds a NUL. A reader that stopped there would see
    // a complete empty object and accept the file, so the byte is refused with a warning of its
    // own.
    EXPECT_FALSE(Parse(std::string("{}\0{", 4), &model));
    EXPECT_EQ(model.meta.rawJson.size(), 4u);
    EXPECT_EQ(model.meta.warningSummary, "rule file has a NUL byte between tokens, size=4");
}

TEST(ParserHelpersTest, DateWeeklyAndDailyTexts) {
    struct Case {
        const char* text;
        bool ok;
        int32_t a;
        int32_t b;
    };
    // Serves dates and daily windows alike, as both helpers have the same signature.
    auto checkRanges = [](const auto& cases, bool (*parse)(const std::string&, int32_t*, int32_t*)) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            // No row expects -5, so an output left unwritten on success would show. After a
            // failure the outputs are not looked at.
            int32_t s = -5, e = -5;
            EXPECT_EQ(parse(c.text, &s, &e), c.ok);
            if (c.ok) {
                EXPECT_EQ(s, c.a);
                EXPECT_EQ(e, c.b);
            }
        }
    };
    // A range is two fields of eight characters with a dash between, and a start after the end is
    // refused. The day is not checked against the calendar, so 30 February passes. A field may
    // begin with a blank and a plus sign: " +240101" reads as 240101, which is why an end of 1
    // fails and an end of 240101 passes.
    const Case dates[] = {
        {"", true, 0, 0},
        {"20240101-20240101", true, 20240101, 20240101},
        {"20240230-20240230", true, 20240230, 20240230},
        {"20240102-20240101", false, 0, 0},
        {"2024010120240101-", false, 0, 0},
        {"20240101-2024010", false, 0, 0},
        {" +240101-00000001", false, 0, 0},
        {" +240101-00240101", true, 240101, 240101},
        {"abcdefgh-20240101", false, 0, 0},
    };
    checkRanges(dates, ParseDateRange);
    // Each digit from 0 to 6 sets its own bit, so 0 and 6 give 1 + 64 = 65 and a repeated 0 still
    // gives 1. An empty text means all seven days, 127, but one of blanks alone is refused. b is
    // not used here.
    const Case weekly[] = {
        {"", true, 127, 0},      {"1,3", false, 0, 0}, {" 1 3 5 ", true, 42, 0}, {"  \t", false, 0, 0},
        {"0\r\n6", true, 65, 0}, {"00", true, 1, 0},   {"7", false, 0, 0},
    };
    for (const auto& c : weekly) {
        SCOPED_TRACE(c.text);
        int32_t mask = -5;
        EXPECT_EQ(ParseWeeklyMask(c.text, &mask), c.ok);
        if (c.ok) {
            EXPECT_EQ(mask, c.a);
        }
    }
    // No text means the whole day. Start and end may be equal, but a window across midnight is
    // refused because its end is the smaller number. Fields are two characters wide and may be
    // padded: " 1:02:03" is 3600 + 120 + 3 = 3723. Letters read as 0 here, while the date above
    // refuses them.
    const Case daily[] = {
        {"", true, 0, 86399},
        {"00:00:00-23:59:59", true, 0, 86399},
        {"22:00:00-06:00:00", false, 0, 0},
        {"12:00:00-12:00:00", true, 43200, 43200},
        {"24:00:00-24:00:00", false, 0, 0},
        {"00:60:00-01:00:00", false, 0, 0},
        {" 1:02:03-+1:02:04", true, 3723, 3724},
        {"-1:00:00-01:00:00", false, 0, 0},
        {"1:00:00-01:00:00 ", false, 0, 0},
        {"ab:cd:ef-00:00:01", true, 0, 1},
    };
    checkRanges(daily, ParseDailyRange);
}

TEST(ParserHelpersTest, ConditionValuesAndTrim) {
    // The literal is broken after the 9B byte because the compiler would otherwise take the c that
    // follows as one more hex digit.
    EXPECT_EQ(SplitConditionValues("a; b\xEF\xBC\x9B"
                                   "c;; "),
              (std::vector<std::string>{"a", "b", "c"}));
    // Two bytes of the three-byte separator do not separate and stay in the value.
    EXPECT_EQ(SplitConditionValues("x\xEF\xBC"), (std::vector<std::string>{"x\xEF\xBC"}));
    EXPECT_TRUE(SplitConditionValues(" ; \t").empty());
    // Space, tab, carriage return and line feed are trimmed. A vertical tab is not, and it shields
    // the blank before it.
    EXPECT_EQ(TrimString("\r\n\t a b \v"), "a b \v");
    // The uuid keeps its letter case in the key, which is why u and U count as two rules.
    EXPECT_EQ(MakeDuplicateKey(3, 1, "U"), "3:1:U");
}

TEST(JsonAdapterTest, ValuesBehaveAsViews) {
    auto doc = CreateEventTriggerJsonDocument();
    ASSERT_TRUE(doc);
    // Before any parse there is already a root to call; it is just not valid.
    EXPECT_FALSE(doc->Root()->IsValid());
    ASSERT_TRUE(doc->Parse("{\"Name\":\"v\",\"n\":-3.7,\"a\":[1,2],\"name\":1}"));
    auto root = doc->Root();
    EXPECT_EQ(root->GetObjectKeys(), (std::vector<std::string>{"Name", "n", "a", "name"}));
    // The lookup ignores letter case and takes the first match in file order: Name with "v", not
    // name with 1.
    EXPECT_EQ(root->GetObjectItem("NAME")->GetStringValue(), "v");
    // The argument is the fallback. -3.7 is a number and is cut toward zero; the string under Name
    // is not one, so the next line gets the 9.
    EXPECT_EQ(root->GetObjectItem("n")->GetIntValue(9), -3);
    EXPECT_EQ(root->GetObjectItem("Name")->GetIntValue(9), 9);
    auto array = root->GetObjectItem("a");
    EXPECT_EQ(array->GetArraySize(), 2);
    EXPECT_EQ(array->GetArrayItem(1)->GetIntValue(0), 2);
    // A miss yields an invalid value that can still be called, so lookups can be chained without a
    // null check.
    EXPECT_FALSE(array->GetArrayItem(2)->IsValid());
    EXPECT_FALSE(array->GetArrayItem(-1)->IsValid());
    EXPECT_FALSE(array->GetObjectItem("x")->IsValid());
    // Asking an object for its array size, or an array for its keys, is no error and gives 0 or an
    // empty list.
    EXPECT_EQ(root->GetArraySize(), 0);
    EXPECT_TRUE(array->GetObjectKeys().empty());
    // A failed parse also drops the document read before it, so old values cannot pass for those
    // of the new text.
    EXPECT_FALSE(doc->Parse("nope"));
    EXPECT_FALSE(doc->Root()->IsValid());
}

}  // namespace

// The heap maps a block on its own once its chunk, size word included,
// reaches 128 KiB: a request a word short of that takes whole pages too.
TEST(RuleFileChargeTest, ABlockWhoseChunkTheHeapMapsIsChargedItsPages) {
    // With 8-byte words the request is 131064 bytes and its chunk 131072, the threshold itself.
    // The charge is 33 pages of 4096 bytes, one more than the 32 that 128 KiB fill.
    EXPECT_EQ(HeapBlockBytes(128 * 1024 - sizeof(size_t)), 135168u);
    // Two words less give a chunk of 131056 bytes, under the threshold, so the block is not
    // rounded up to pages.
    EXPECT_LT(HeapBlockBytes(128 * 1024 - 3 * sizeof(size_t)), 128u * 1024);
}

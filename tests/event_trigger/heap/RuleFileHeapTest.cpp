// What saving one rule file holds at its peak, for the densest file of each
// shape that the library's charge still takes, and for the one a little
// denser that it refuses. operator new is counted by the replaced
// one of support/HeapCounter.cpp; cJSON and SQLite allocate with malloc, so
// both are handed the same counter through their allocation hooks.

#include <cjson/cJSON.h>
#include <malloc.h>
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerRuleManager.h"
#include "support/FakeRuleHandler.h"
#include "support/HeapCounter.h"
#include "support/TempDir.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// The bound on the board, and twice that where every pointer takes 8 bytes.
constexpr std::size_t kBound = sizeof(void*) == 4 ? 32 * kMiB : 64 * kMiB;
constexpr std::size_t kCap = kEventTriggerMaxRuleFileSize;
static_assert(kBound == kEventTriggerMaxSaveHeap, "the library charges against the same bound");

void* SqliteMalloc(int size) {
    return testsupport::countedMalloc(static_cast<std::size_t>(size));
}
void SqliteFree(void* p) {
    testsupport::countedFree(p);
}
void* SqliteRealloc(void* p, int size) {
    return testsupport::countedRealloc(p, static_cast<std::size_t>(size));
}
int SqliteSize(void* p) {
    return static_cast<int>(malloc_usable_size(p));
}
int SqliteRoundup(int size) {
    return (size + 7) & ~7;
}
int SqliteInit(void*) {
    return SQLITE_OK;
}
void SqliteShutdown(void*) {}

// Before any test opens a database: SQLite takes its allocator only while it
// is not yet initialised.
const bool kHooked = [] {
    static const sqlite3_mem_methods methods = {SqliteMalloc, SqliteFree,     SqliteRealloc, SqliteSize,
                                                SqliteRoundup, SqliteInit, SqliteShutdown, nullptr};
    cJSON_Hooks hooks = {testsupport::countedMalloc, testsupport::countedFree};
    cJSON_InitHooks(&hooks);
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) == SQLITE_OK;
}();

std::string Group(const std::string& rules, int sourceIndex = 1) {
    return "{\"TriggerSource\":{\"SourceType\":0,\"SourceIndex\":" + std::to_string(sourceIndex) +
           "},\"EventRuleList\":[" + rules + "]}";
}
std::string File(const std::string& groups) {
    return "{\"EventTriggerRule\":[" + groups + "]}";
}
std::string Rule(const std::string& uuid, const std::string& extra = "") {
    return "{\"EventType\":5,\"EventUUID\":\"" + uuid + "\"" + extra + "}";
}
// `n` written with at least `width` characters, so that texts fill the cap.
std::string Padded(std::size_t n, std::size_t width) {
    std::string digits = std::to_string(n);
    return std::string(width > digits.size() ? width - digits.size() : 0, 'x') + digits;
}
// Joins `count` parts made by `part`, separated by `separator`.
std::string Join(std::size_t count, const std::function<std::string(std::size_t)>& part,
                 const char* separator = ",") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) text += separator;
        text += part(i);
    }
    return text;
}

// Indents a compact JSON text as a site's tools may write it: one member or
// element a line, `width` blanks a level, a blank after each colon.
std::string Indented(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t depth = 0;
    auto line = [&] { out += '\n' + std::string(depth * width, ' '); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = text.find('"', i + 1);
            out.append(text, i, end - i + 1);
            i = end;
        } else if (c == '{' || c == '[') {
            out += c;
            ++depth;
            line();
        } else if (c == '}' || c == ']') {
            --depth;
            line();
            out += c;
        } else if (c == ',') {
            out += c;
            line();
        } else {
            out += c;
            if (c == ':') out += ' ';
        }
    }
    return out + '\n';
}

// What the database holds when a shape's file is saved over it.
enum class Before {
    Nothing,
    // The densest file of nothing but white space around one rule, whose
    // whole text the database holds.
    PaddedFile,
    // 19,999 rules of 127-byte uuids, then one of their rows deleted from
    // outside, which the next open finds damaged.
    DamagedRules,
};

// A file of one shape at density n (values, rules, keys, bytes: what the
// shape repeats), up to `most`, which the item limits or the text's cap set.
struct Shape {
    std::string name;
    std::function<std::string(std::size_t n)> file;
    std::size_t most;
    // A fixed file, not searched: it must be taken as it is.
    bool fixed = false;
    bool savedTwice = false;
    Before before = Before::Nothing;
};

std::string Condition(const std::string& members) {
    return ",\"Condition\":{" + members + "}";
}
std::string Values(std::size_t n, const std::function<std::string(std::size_t)>& value) {
    return Join(n, value, ";");
}
std::string EmptySchedules(std::size_t n) {
    return ",\"Schedule\":[" + Join(n, [](std::size_t) { return "{}"; }) + "]";
}

std::string SiteFile() {
    return File(Join(10, [&](std::size_t g) {
        return Group(Join(1000, [&](std::size_t r) {
                         return Rule("3f2a9c4e-0000-4000-8000-" + Padded(g * 1000 + r, 12),
                                     ",\"EventDescri\":\"Front door opened by card\","
                                     "\"NeedReportPic\":1,\"FrequencyLimit\":{\"Time\":5,\"Unit\":0}" +
                                         Condition("\"Credential\":\"" + Padded(r, 8) + "\",\"PerID\":\"P" +
                                                   Padded(r, 7) + "\"") +
                                         ",\"Schedule\":[{\"Type\":0,\"Date\":\"20260101-20261231\","
                                         "\"Weekly\":\"12345\",\"Daily\":\"08:00:00-18:00:00\"}]");
                     }),
                     static_cast<int>(g + 1));
    }));
}

Shape PaddedShape() {
    return {"white space around one rule",
            [](std::size_t n) { return File(Group(Rule("u"))) + std::string(n, ' '); },
            static_cast<std::size_t>(kEventTriggerMaxRuleFileRead) - 128};
}

std::string DamagedRulesFile() {
    return File(Group(Join(kEventTriggerMaxRules - 1, [](std::size_t r) { return Rule(Padded(r, 127)); })));
}

std::vector<Shape> Shapes() {
    std::vector<Shape> shapes;
    // Long Condition keys, each copied into the record and rows of every value.
    for (std::size_t key : {16, 200, 1000, 4000, 40000}) {
        for (std::size_t rules : {1, 10}) {
            shapes.push_back({"key of " + std::to_string(key) + " bytes in " + std::to_string(rules) + " rules",
                              [key, rules](std::size_t n) {
                                  return File(Group(Join(rules, [&](std::size_t r) {
                                      return Rule("u" + std::to_string(r),
                                                  Condition("\"" + Padded(r, key) + "\":\"" +
                                                            Values(n, [](std::size_t) { return "a"; }) + "\""));
                                  })));
                              },
                              kEventTriggerMaxRuleConditionValues});
        }
    }
    // Just under every item limit at once: 97 rules of 513 empty schedules,
    // 12 of them with 8,193 values, and one rule of n empty Condition keys.
    shapes.push_back({"every limit at once",
                      [](std::size_t n) {
                          return File(Group(
                              Join(97,
                                   [&](std::size_t r) {
                                       const std::string values =
                                           r < 12 ? Condition("\"Credential\":\"" + Values(8193, [](std::size_t v) {
                                                                  return Padded(v, 21);
                                                              }) + "\"")
                                                  : "";
                                       return Rule("s" + std::to_string(r), values + EmptySchedules(513));
                                   }) +
                              "," + Rule("k", Condition(Join(n, [](std::size_t k) {
                                             return "\"" + Padded(k, 7) + "\":\"\"";
                                         })))));
                      },
                      149000});
    shapes.push_back({"rules with values and empty schedules",
                      [](std::size_t n) {
                          return File(Group(Join(n, [](std::size_t r) {
                              return Rule("u" + std::to_string(r),
                                          Condition("\"Credential\":\"" + Values(5, [&](std::size_t v) {
                                                        return Padded(r * 5 + v, 21);
                                                    }) + "\"") +
                                              EmptySchedules(2 + r % 2));
                          })));
                      },
                      kEventTriggerMaxRules});
    // Condition values as long as the cap lets every rule have its most.
    const std::size_t ruleValues = kEventTriggerMaxRuleConditionValues;
    const std::size_t valueRules = kEventTriggerMaxConditionValues / ruleValues;
    const std::size_t valueWidth = (kCap - 4096) / kEventTriggerMaxConditionValues - 1;
    shapes.push_back({"condition values",
                      [=](std::size_t n) {
                          return File(Group(Join(valueRules, [&](std::size_t r) {
                              return Rule("u" + std::to_string(r),
                                          Condition("\"Credential\":\"" +
                                                    Values(n, [&](std::size_t v) { return Padded(v, valueWidth); }) +
                                                    "\""));
                          })));
                      },
                      ruleValues});
    const std::size_t ruleWidth = ((kCap - 4096) / kEventTriggerMaxRules - 60) / 2;
    shapes.push_back({"rules with their own credential",
                      [=](std::size_t n) {
                          return File(Group(Join(n, [&](std::size_t r) {
                              return Rule(Padded(r, ruleWidth),
                                          Condition("\"Credential\":\"" + Padded(r, ruleWidth) + "\""));
                          })));
                      },
                      kEventTriggerMaxRules});
    // Saved over itself, the save also keeps the trigger times of the rules before.
    shapes.push_back(shapes.back());
    shapes.back().name = "the same rules saved again";
    shapes.back().savedTwice = true;
    // Every member a schedule can have, as many as the JSON values allow.
    const std::string schedule =
        "{\"Type\":0,\"Date\":\"20260101-20261231\",\"Weekly\":\"0123456\",\"Daily\":\"00:00:00-23:59:59\"}";
    const std::size_t perRule = kEventTriggerMaxRuleSchedules;
    shapes.push_back({"schedules",
                      [=](std::size_t n) {
                          return File(Group(Join(n, [&](std::size_t r) {
                              return Rule("u" + std::to_string(r),
                                          ",\"Schedule\":[" + Join(perRule, [&](std::size_t) { return schedule; }) +
                                              "]");
                          })));
                      },
                      (kEventTriggerMaxJsonValues - 16) / (perRule * 5 + 4)});
    const std::size_t descriWidth = (kCap - 4096) / kEventTriggerMaxRuleGroups - 150;
    shapes.push_back({"groups of one rule",
                      [=](std::size_t n) {
                          return File(Join(n, [&](std::size_t g) {
                              return Group(Rule("u" + std::to_string(g),
                                                ",\"EventDescri\":\"" + Padded(g, descriWidth) + "\""),
                                           static_cast<int>(g + 1));
                          }));
                      },
                      kEventTriggerMaxRuleGroups});
    // The most JSON values, each as short as it can be written: all tree.
    shapes.push_back({"bare numbers",
                      [](std::size_t n) {
                          return "{\"EventTriggerRule\":[],\"x\":[" + Join(n, [](std::size_t) { return "0"; }) + "]}";
                      },
                      kEventTriggerMaxJsonValues - 8});
    // As many Condition keys as values allow, each yielding nothing.
    const std::size_t keys = kEventTriggerMaxJsonValues - 16;
    const std::size_t keyWidth = (kCap - 4096) / keys - 6;
    shapes.push_back({"condition keys",
                      [=](std::size_t n) {
                          return File(Group(Rule("u", Condition(Join(n, [&](std::size_t k) {
                                                     return "\"" + Padded(k, keyWidth) + "\":\"\"";
                                                 })))));
                      },
                      keys});
    // One text as long as the cap allows, kept in the model and the database.
    shapes.push_back({"one long description",
                      [](std::size_t n) { return File(Group(Rule("u", ",\"EventDescri\":\"" + std::string(n, 'd') + "\""))); },
                      kCap - 200});
    // What a site writes, compact and as its tools may indent it: the limits
    // and the charge must take all three.
    // Shapes whose edge lies in what the database held before as much as in
    // the file: each saved over a fresh database, over the densest padded
    // file, and over a damaged one of many rules.
    std::vector<Shape> edges;
    edges.push_back(PaddedShape());
    edges.push_back({"key of 85 bytes in 10 rules",
                     [](std::size_t n) {
                         return File(Group(Join(10, [&](std::size_t r) {
                             return Rule("u" + std::to_string(r),
                                         Condition("\"" + Padded(r, 85) + "\":\"" +
                                                   Values(n, [](std::size_t) { return "a"; }) + "\""));
                         })));
                     },
                     kEventTriggerMaxRuleConditionValues});
    // A uuid too long for a report is refused with its rule, but still read.
    edges.push_back({"a long uuid beside short keys",
                     [](std::size_t n) {
                         return File(Group(Rule(std::string(n, 'u')) + "," + Join(6, [](std::size_t r) {
                                               return Rule("k" + std::to_string(r),
                                                           Condition("\"" + Padded(r, 16) + "\":\"" +
                                                                     Values(10000, [](std::size_t) { return "a"; }) +
                                                                     "\""));
                                           })));
                     },
                     kCap - 130000});
    // The most keys of 16 to 29 bytes, which a copy rounds up to room for
    // 30, with white space that brings the file to the bound.
    const std::string keyed = File(Group(Join(10, [](std::size_t r) {
        return Rule("u" + std::to_string(r),
                    Condition(Join(kEventTriggerMaxRuleConditionValues - 1, [&](std::size_t k) {
                        return "\"" + Padded(r * 10000 + k, 16 + k % 14) + "\":\"a\"";
                    })));
    })));
    edges.push_back({"distinct keys of 16 to 29 bytes beside white space",
                     [keyed](std::size_t n) { return keyed + std::string(n, ' '); },
                     static_cast<std::size_t>(kEventTriggerMaxRuleFileRead) - keyed.size()});
    for (const Shape& edge : edges) {
        for (Before before : {Before::Nothing, Before::PaddedFile, Before::DamagedRules}) {
            shapes.push_back(edge);
            if (before == Before::PaddedFile) shapes.back().name += " over a padded file";
            if (before == Before::DamagedRules) shapes.back().name += " over damaged rules";
            shapes.back().before = before;
        }
    }
    shapes.push_back({"a site's 10,000 rules", [](std::size_t) { return SiteFile(); }, 10000, true});
    for (std::size_t width : {2, 4}) {
        shapes.push_back({"a site's 10,000 rules indented by " + std::to_string(width),
                          [width](std::size_t) { return Indented(SiteFile(), width); }, 10000, true});
    }
    return shapes;
}

// How near the charge comes to the nearer of its two bounds: 1 is at it.
double Load(const EventTriggerRuleFileCharge& charge) {
    return std::max(static_cast<double>(charge.Heap()) / static_cast<double>(kEventTriggerMaxSaveHeap),
                    static_cast<double>(charge.database) / static_cast<double>(kEventTriggerMaxDatabaseBytes));
}

// The densest file of the shape that is taken, to within a hundredth of n,
// found by the charge alone. The charge grows about linearly with n, so the
// next file tried is where the line through the last taken one and the last
// refused (or the two smallest) meets the bound; a file at it is usually
// taken, and one a hundredth denser refused.
std::size_t FindEdge(const Shape& shape, EventTriggerRuleFileCharge* charge) {
    EventTriggerRuleParser parser;
    auto admitted = [&](std::size_t n, EventTriggerRuleFileCharge* out) {
        *out = EventTriggerRuleFileCharge();
        return parser.Admit(shape.file(n), out).empty();
    };
    if (shape.fixed) {
        EXPECT_TRUE(admitted(shape.most, charge));
        return shape.most;
    }
    auto step = [](std::size_t n) { return std::max<std::size_t>(1, n / 100); };
    // The densest taken so far and the sparsest refused, with their loads.
    std::size_t lo = 0;
    double loLoad = 0;
    std::size_t hi = shape.most + 1;
    double hiLoad = 0;
    std::size_t guess = std::max<std::size_t>(1, shape.most / 8);
    std::size_t before = 0;
    double beforeLoad = 0;
    while (hi > lo + 1 && hi > lo + step(lo)) {
        std::size_t n = guess > lo && guess < hi ? guess : lo + (hi - lo) / 2;
        EventTriggerRuleFileCharge at;
        const bool taken = admitted(n, &at);
        const double load = Load(at);
        if (taken) {
            before = lo, beforeLoad = loLoad;
            lo = n, loLoad = load;
            *charge = at;
        } else {
            hi = n, hiLoad = load;
        }
        // Where the line through two tried files meets the bound.
        auto meet = [](std::size_t x0, double y0, std::size_t x1, double y1) -> std::size_t {
            if (y1 <= y0) return 0;
            return x0 + static_cast<std::size_t>(static_cast<double>(x1 - x0) * (1 - y0) / (y1 - y0));
        };
        if (hi > shape.most) {
            // Nothing refused yet: the line through the two densest taken.
            guess = before == 0 ? std::max(lo + 1, shape.most / 4) : meet(before, beforeLoad, lo, loLoad);
            if (guess > shape.most) guess = shape.most;
        } else if (taken && n == guess && hi > lo + step(lo)) {
            guess = lo + step(lo);
        } else {
            guess = hiLoad > 1 && loLoad < 1 ? meet(lo, loLoad, hi, hiLoad) : 0;
        }
    }
    return lo;
}

std::uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

class RuleFileHeapTest : public ::testing::TestWithParam<std::size_t> {};

// The densest file of each shape that is taken stays within the bound, and
// the next denser one is refused within it too, the rules stored kept.
TEST_P(RuleFileHeapTest, DensestAdmittedFileStaysWithinTheBound) {
    ASSERT_TRUE(kHooked);
    const Shape shape = Shapes()[GetParam()];
    EventTriggerRuleFileCharge charge;
    const std::size_t n = FindEdge(shape, &charge);
    // Searched first: a parser of its own takes the library's log handler.
    EventTriggerRuleFileCharge padded;
    const std::size_t paddedEdge = shape.before == Before::PaddedFile ? FindEdge(PaddedShape(), &padded) : 0;
    testsupport::TempDir dir;
    testsupport::FakeRuleHandler host;
    EventTriggerRuleManagerConfig config;
    const std::string db = dir.file("rules.db");
    std::snprintf(config.dbPath, sizeof(config.dbPath), "%s", db.c_str());
    std::snprintf(config.pictureDir, sizeof(config.pictureDir), "%s", dir.path().c_str());
    auto manager = std::make_unique<EventTriggerRuleManager>(&host);
    ASSERT_TRUE(manager->Initialize(&config));
    const std::string path = dir.file("rules.json");
    auto save = [&](const std::string& text, bool taken) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        host.ClearLogs();
        const std::size_t before = testsupport::restartHeapPeak();
        EXPECT_EQ(manager->UpdateRuleConfig(path.c_str(), nullptr), taken);
        const std::size_t peak = testsupport::heapPeak() - before;
        EXPECT_LE(peak, kBound);
        return peak;
    };
    if (shape.before == Before::PaddedFile) {
        save(PaddedShape().file(paddedEdge), true);
    } else if (shape.before == Before::DamagedRules) {
        save(DamagedRulesFile(), true);
        manager.reset();
        {
            sqlite3* handle = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(handle, "DELETE FROM event_trigger_rule WHERE rule_id=1;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(handle);
        }
        manager = std::make_unique<EventTriggerRuleManager>(&host);
        host.ClearLogs();
        ASSERT_TRUE(manager->Initialize(&config));
        ASSERT_TRUE(host.HasLog(EventTriggerLogLevel::Error, "rule database is damaged"));
    }
    std::string text = shape.file(n);
    std::size_t peak = save(text, true);
    // Saved over itself, the database reuses what the last save left free.
    if (shape.savedTwice) peak = save(text, true);
    const std::uint64_t written = FileSize(db);
    EXPECT_LE(written, kEventTriggerMaxDatabaseBytes);
    std::printf("%-44s n=%-6zu %8zu bytes  peak %5.1f MiB (charged %5.1f)  database %5.1f MiB (charged %5.1f)\n",
                shape.name.c_str(), n, text.size(), static_cast<double>(peak) / kMiB,
                static_cast<double>(charge.Heap()) / kMiB, static_cast<double>(written) / kMiB,
                static_cast<double>(charge.database) / kMiB);
    // The first fact after a save builds the rule index from the rows just
    // written, a storage of its own standing in for the rule worker's: it is
    // counted as the save is, SQLite's reads included. Last, as its opening
    // may touch the file whose size is compared above.
    auto firstFact = [&] {
        const std::size_t before = testsupport::restartHeapPeak();
        SqliteEventTriggerRuleStorage reader;
        if (!reader.Open(db)) return ADD_FAILURE() << "the database does not open";
        reader.BeginReadBatch();
        const bool built = reader.RuleIndex() != nullptr;
        const std::size_t kept = testsupport::heapInUse() - before;
        reader.EndReadBatch();
        EXPECT_TRUE(built);
        const std::size_t first = testsupport::heapPeak() - before;
        EXPECT_LE(first, kBound);
        std::printf("%-44s first fact: peak %5.1f MiB, %5.1f kept (%.2f times)\n", "",
                    static_cast<double>(first) / kMiB, static_cast<double>(kept) / kMiB,
                    static_cast<double>(first) / static_cast<double>(std::max<std::size_t>(kept, 1)));
    };
    if (shape.fixed) {
        firstFact();
        EXPECT_TRUE(host.HasLog(EventTriggerLogLevel::Info, "rules=" + std::to_string(shape.most) + ","));
        return;
    }
    // Denser by a hundredth is refused, naming what it passed, and changes nothing stored.
    text = shape.file(n + std::max<std::size_t>(1, n / 100));
    const std::size_t refused = save(text, false);
    EXPECT_EQ(host.LogTexts(EventTriggerLogLevel::Warn).size(), 1u);
    EXPECT_TRUE(host.HasLog(EventTriggerLogLevel::Error, "parse EventTriggerRule config failed"));
    EXPECT_EQ(FileSize(db), written);
    std::printf("%-44s refused next: peak %5.1f MiB\n", "", static_cast<double>(refused) / kMiB);
    firstFact();
}

INSTANTIATE_TEST_SUITE_P(Shapes, RuleFileHeapTest, ::testing::Range<std::size_t>(0, Shapes().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             const std::string words = Shapes()[info.param].name;
                             std::string name;
                             for (char c : words)
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             return name;
                         });

}  // namespace

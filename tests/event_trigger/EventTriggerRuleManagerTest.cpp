/*
 * Exercises EventTriggerRuleManager from its public calls through to what reaches the host, with a
 * fake host that records logs, reports, uploads and picture requests. Rules go in as JSON files
 * and end up in a database; events go into a bounded queue, a rule worker matches them against the
 * stored rules, and a report worker hands the results to the host. Timing is made repeatable by
 * holding a worker inside a host call, a log line or a storage query. Such a worker has to be
 * released before the manager is shut down. The logger handler and the clock are process-wide, so
 * tests put them back.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "event_trigger/EventTriggerClock.h"
#include "event_trigger/EventTriggerRuleManager.h"
#include "support/FakeRuleHandler.h"
#include "support/TempDir.h"

using testsupport::FakeRuleHandler;
using testsupport::TempDir;
using Call = FakeRuleHandler::Call;
using Level = EventTriggerLogLevel;

namespace {

// The intake results as plain numbers, not names from the manager's header, so a renumbering there
// shows up as failing tests.
constexpr int kQueued = 0, kFiltered = 1, kQueueFull = 2, kNotReady = 3, kConvertFailed = 4, kInvalid = 5;
// The same numbers go into an event's sourceType and into SourceType in the rule JSON; a fact can
// meet a rule when both sides carry the same one.
constexpr int32_t kRelay = 0, kInput = 2, kDevice = 3;
constexpr int64_t kTime = 1700000000;

// Builds an event whose texts are terminated and cut to their fields by snprintf. Tests that need
// unterminated fields overwrite them with memset afterwards.
EventTriggerEvent MakeEvent(int32_t sourceType, int32_t sourceIndex, int32_t eventType,
                            int64_t timestamp = kTime, const char* credential = "", const char* perId = "") {
    EventTriggerEvent event;
    event.sourceType = sourceType;
    event.sourceIndex = sourceIndex;
    event.eventType = eventType;
    event.timestamp = timestamp;
    std::snprintf(event.credential, sizeof(event.credential), "%s", credential);
    std::snprintf(event.perId, sizeof(event.perId), "%s", perId);
    // The trace id follows from the timestamp, for example "trace-1700000000" for kTime, so events
    // with different times can be told apart in the reports.
    std::snprintf(event.doorLogTraceId, sizeof(event.doorLogTraceId), "trace-%lld",
                  static_cast<long long>(timestamp));
    return event;
}

// One rule group of a rule file.
std::string Group(int sourceType, int sourceIndex, const std::string& rules) {
    // `rules` is zero or more Rule() texts already joined by commas; nothing is added or escaped
    // here.
    return "{\"TriggerSource\":{\"SourceType\":" + std::to_string(sourceType) +
           ",\"SourceIndex\":" + std::to_string(sourceIndex) + "},\"EventRuleList\":[" + rules + "]}";
}
// `extra` is spliced in just before the closing brace, so it has to bring its own leading comma,
// as in ",\"NeedReportPic\":1". The uuid goes in unescaped, which lets the NUL tests put an escape
// or a raw byte into it.
std::string Rule(int eventType, const std::string& uuid, const std::string& extra = "") {
    return "{\"EventType\":" + std::to_string(eventType) + ",\"EventUUID\":\"" + uuid + "\"" + extra + "}";
}
std::string File(const std::string& groups) {
    return "{\"EventTriggerRule\":[" + groups + "]}";
}

// The rule that the hold tests use to park the rule worker: a device event of
// type 1 matches it, and its hand-over asks the host for a trace checksum.
const std::string kParkRule = Group(kDevice, 1, Rule(1, "park"));
// Kept next to kParkRule because the two must agree: source type 3, index 1, event type 1.
const EventTriggerEvent kParkEvent = MakeEvent(kDevice, 1, 1);
// Relay 1 type 2 matches no rule: it only takes a place in the queue.
const EventTriggerEvent kFiller = MakeEvent(kRelay, 1, 2);
// A non-null pointer is enough here: the tests pick the converted event by the two numbers given
// to SetConversion, not by what the context points to.
const EventTriggerEventContext* const kContext = reinterpret_cast<const EventTriggerEventContext*>(&kFiller);

// Gives each test its own directory, host, configuration and a manager that is built but not
// initialized. Tests call Initialize themselves, so they can change `config` first or check how
// the manager answers before it.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::snprintf(config.dbPath, sizeof(config.dbPath), "%s", dir.file("db/rules.db").c_str());
        std::snprintf(config.pictureDir, sizeof(config.pictureDir), "%s", dir.path().c_str());
        std::snprintf(config.secondPictureDir, sizeof(config.secondPictureDir), "%s", dir.path().c_str());
        // Small on purpose, so that a test can fill the queue with a few events; tests about
        // larger queues set their own size.
        config.maxQueueSize = 5;
        // Two relays exist, so relay 3 or relay 8 is out of range and its facts come back as
        // filtered.
        config.deviceProfile.relayCount = 2;
        config.deviceProfile.securityRelayCount = 1;
        config.deviceProfile.inputCount = 2;
        manager = std::make_unique<EventTriggerRuleManager>(&host);
    }
    // The order matters. A worker left parked, for instance after a failed assertion, must get out
    // of the host call before the manager is destroyed, and the manager must be gone before the
    // host it calls. The last two lines undo process-wide settings that would leak into the next
    // test.
    void TearDown() override {
        host.ReleaseHold();
        manager.reset();
        EventTriggerLogger::SetHandler(nullptr);
        EventTriggerClock::UseRealClocks();
    }

    // Returns the path once the text is on disk: the temporary stream is closed at the end of its
    // statement. Binary mode keeps NUL and control bytes as they are. Calls without a name
    // overwrite the same rules.json.
    std::string WriteFile(const std::string& text, const std::string& name = "rules.json") {
        std::ofstream(dir.file(name), std::ios::binary) << text;
        return dir.file(name);
    }
    // The temporary path string lives until the full expression ends, so its c_str() stays valid
    // for the whole call.
    bool Load(const std::string& json) { return manager->UpdateRuleConfig(WriteFile(json).c_str(), nullptr); }
    // The storage Initialize makes, wrapped in the test's own; `*storage` is
    // set once Initialize runs.
    template <typename Wrapper>
    void WrapStorage(Wrapper** storage) {
        // Must run before Initialize, which is when the wrapper function is called. The lambda
        // keeps the address of the test's pointer, so that variable has to be alive at that time.
        manager->SetStorageWrapper([storage](std::unique_ptr<IEventTriggerRuleStorage> inner) {
            auto wrapped = std::make_unique<Wrapper>(std::move(inner));
            *storage = wrapped.get();
            // Ownership passes to the manager. The test keeps a bare pointer, taken before the
            // move, that is good only as long as the manager holds the storage.
            return std::unique_ptr<IEventTriggerRuleStorage>(std::move(wrapped));
        });
    }

    // Parks the rule worker inside a host call, so that the queue fills
    // deterministically; the test releases it with host.ReleaseHold().
    void ParkWorker() {
        // Replaces the whole stored rule set with the park rule, so tests that need other rules
        // must load them afterwards or avoid this helper. The hold is armed after the load and
        // before the event, so the event's own hand-over is what gets caught.
        ASSERT_TRUE(Load(File(kParkRule)));
        host.HoldNext(Call::GetStringMd5);
        ASSERT_EQ(manager->OnEventTriggered(&kParkEvent), kQueued);
        // Once the worker is held, the parked fact has left the queue and the full capacity is
        // free. Without this wait the count of free places would depend on timing.
        ASSERT_TRUE(host.WaitHeld());
    }
    // Free places left in the queue while the worker is parked (fills it).
    int FreePlaces() {
        // Makes one call more than it returns: with 5 free places, 5 calls are queued and the
        // sixth is refused. That refusal counts as a drop, which tests on dropCount have to add
        // in.
        int n = 0;
        while (manager->OnEventTriggered(&kFiller) == kQueued) ++n;
        // On return the queue is full, so the helper is a one-time measurement until the worker is
        // released.
        return n;
    }
    // Queues a fact matching `uuid`'s rule behind everything else and waits for
    // its report: everything queued before it has been matched by then.
    void Barrier(const EventTriggerEvent& event, size_t reportsSoFar) {
        // Relies on facts being matched in queue order by a single rule worker. The event must
        // match a stored rule that gives one report, or the wait below runs out.
        ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
        // WaitForReports takes the total since the host was made, not the number of new ones,
        // hence the caller's running count.
        ASSERT_TRUE(host.WaitForReports(reportsSoFar + 1));
    }

    // Members are destroyed in reverse order, so the manager goes before the host it points to,
    // and the directory with the database goes last.
    TempDir dir;
    FakeRuleHandler host;
    EventTriggerRuleManagerConfig config;
    std::unique_ptr<EventTriggerRuleManager> manager;
};

// Covers a null configuration, a default one without a database path, and a manager without a
// host. Initialize returns false in the three cases and writes no log line.
TEST_F(ManagerTest, InitializeRefusesMissingArgumentsSilently) {
    EventTriggerRuleManagerConfig empty;
    EXPECT_FALSE(manager->Initialize(nullptr));
    EXPECT_FALSE(manager->Initialize(&empty));
    EventTriggerRuleManager orphan(nullptr);
    EXPECT_FALSE(orphan.Initialize(&config));
    EXPECT_TRUE(host.Logs().empty());
}

// A failed open is reported with the path and leaves the manager uninitialized, so intake still
// answers kNotReady instead of queueing facts.
TEST_F(ManagerTest, RefusedDatabaseFailsInitialize) {
    // A directory where the database file should be.
    std::snprintf(config.dbPath, sizeof(config.dbPath), "%s", dir.path().c_str());
    EXPECT_FALSE(manager->Initialize(&config));
    EXPECT_TRUE(host.HasLog(Level::Error, "open rule database failed, dbPath=" + dir.path()));
    EXPECT_EQ(manager->OnEventTriggered(&kFiller), kNotReady);
}

TEST_F(ManagerTest, UnterminatedDatabasePathIsReadWithinItsField) {
    // Fills the whole field and leaves no terminator. The expected log line has exactly 256
    // letters, so a read that runs on into the next field would fail the comparison.
    std::memset(config.dbPath, 'x', sizeof(config.dbPath));
    EXPECT_FALSE(manager->Initialize(&config));
    EXPECT_TRUE(host.HasLog(Level::Error, "open rule database failed, dbPath=" + std::string(256, 'x')));
}

// The second call succeeds but its configuration is ignored. Relay 8 would pass with the new
// relayCount of 8; it is filtered because the first count of 2 still holds.
TEST_F(ManagerTest, SecondInitializeKeepsTheFirstConfiguration) {
    ASSERT_TRUE(manager->Initialize(&config));
    EXPECT_TRUE(host.HasLog(Level::Info, "EventTriggerRuleManager initialized"));
    EventTriggerRuleManagerConfig other = config;
    other.deviceProfile.relayCount = 8;
    EXPECT_TRUE(manager->Initialize(&other));
    EXPECT_EQ(manager->OnEventTriggered(&kFiller), kQueued);
    const EventTriggerEvent relay8 = MakeEvent(kRelay, 8, 2);
    EXPECT_EQ(manager->OnEventTriggered(&relay8), kFiltered);
}

// Walks one manager through its states in order: not ready before Initialize, the argument and
// conversion results while running, and not ready again after Shutdown.
TEST_F(ManagerTest, IntakeResultCodes) {
    EventTriggerEvent event = MakeEvent(kInput, 1, 14);
    EXPECT_EQ(manager->OnEventTriggered(&event), kNotReady);
    EXPECT_EQ(manager->OnEventLogTriggered(1, 2, kContext), kNotReady);
    ASSERT_TRUE(manager->Initialize(&config));
    EXPECT_EQ(manager->OnEventTriggered(nullptr), kInvalid);
    EXPECT_EQ(manager->OnEventLogTriggered(1, 2, nullptr), kInvalid);
    // No conversion has been set for the numbers 1 and 2 yet, so the host cannot turn the log into
    // an event. The same call gives kFiltered further down, once a conversion exists.
    EXPECT_EQ(manager->OnEventLogTriggered(1, 2, kContext), kConvertFailed);
    // Relay 1 exists, so it is the event type 19 that gets this one filtered, not the index.
    const EventTriggerEvent badType = MakeEvent(kRelay, 1, 19);
    EXPECT_EQ(manager->OnEventTriggered(&badType), kFiltered);
    host.SetConversion(1, 2, MakeEvent(kRelay, 3, 7));  // beyond the two relays: both facts filtered
    EXPECT_EQ(manager->OnEventLogTriggered(1, 2, kContext), kFiltered);
    manager->Shutdown();
    EXPECT_EQ(manager->OnEventTriggered(&event), kNotReady);
}

// Shows that one logged event can give two facts that take two places, while the same event handed
// in directly takes one. When the second fact finds no place the call still answers kQueued, and
// kQueueFull comes back when neither fits.
TEST_F(ManagerTest, DerivedFactsTakeTheirPlacesInTheQueue) {
    struct Case {
        const char* name;
        bool viaLog;
        EventTriggerEvent event;
        int freeBefore;  // places left before the call
        int result;
        // Places the call is expected to take, compared with the drop in free places rather than
        // read from the manager.
        int queued;
    };
    // In "relay 8 one place" 5 fillers leave 1 place: the first fact takes it, the second finds
    // none, and the result is still kQueued. Device 14 takes one place even as a log, unlike input
    // 14.
    const Case cases[] = {
        {"input 14 as event", false, MakeEvent(kInput, 1, 14), 5, kQueued, 1},
        {"input 14 as log", true, MakeEvent(kInput, 1, 14), 5, kQueued, 2},
        {"input 15 as log", true, MakeEvent(kInput, 2, 15), 5, kQueued, 2},
        {"relay 7 as log", true, MakeEvent(kRelay, 1, 7), 5, kQueued, 2},
        {"relay 8 one place", true, MakeEvent(kRelay, 2, 8), 1, kQueued, 1},
        {"relay 7 full queue", true, MakeEvent(kRelay, 1, 7), 0, kQueueFull, 0},
        {"relay 7 as event", false, MakeEvent(kRelay, 1, 7), 5, kQueued, 1},
        {"input 7 as log", true, MakeEvent(kInput, 1, 7), 5, kQueued, 2},
        {"device 14 as log", true, MakeEvent(kDevice, 1, 14), 5, kQueued, 1},
    };
    config.maxQueueSize = 6;  // the parked fact has left the queue: 6 places
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(manager->Initialize(&config));
        ParkWorker();
        // Brings the queue to the wanted level: with freeBefore 1 it queues 6 - 1 = 5 fillers.
        for (int i = 0; i < 6 - c.freeBefore; ++i) ASSERT_EQ(manager->OnEventTriggered(&kFiller), kQueued);
        host.SetConversion(3, 4, c.event);
        const int result =
            c.viaLog ? manager->OnEventLogTriggered(3, 4, kContext) : manager->OnEventTriggered(&c.event);
        EXPECT_EQ(result, c.result);
        // For "input 14 as log" this expects 5 - 2 = 3 places left.
        EXPECT_EQ(FreePlaces(), c.freeBefore - c.queued);
        // The rule worker has to leave the host call before Shutdown can finish, and the next case
        // needs the manager stopped so that Initialize starts it afresh.
        host.ReleaseHold();
        manager->Shutdown();
    }
}

// Checks which refusals write an error line. With 5 places the four refusals are each logged; with
// 100 places the first is logged and then the tenth and twentieth. A configured size of 0 gives
// the default of 100 places.
TEST_F(ManagerTest, QueueFullIsLoggedAtItsSteps) {
    struct Case {
        uint32_t configured;
        int capacity;
        int refusals;
        std::vector<int> logged;
    };
    const Case cases[] = {
        {5, 5, 4, {1, 2, 3, 4}},
        {100, 100, 25, {1, 10, 20}},
        {0, 100, 11, {1, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        // A new manager per case, because the drop count survives Shutdown and Initialize and
        // would carry over from the case before.
        auto fresh = std::make_unique<EventTriggerRuleManager>(&host);
        manager.swap(fresh);
        // After the swap `fresh` holds the previous manager, so this destroys the old one and
        // leaves the new one in the fixture.
        fresh.reset();
        host.ReleaseHold();
        config.maxQueueSize = c.configured;
        ASSERT_TRUE(manager->Initialize(&config));
        ParkWorker();
        // Clears what loading and parking wrote, so the full list of error lines can be compared
        // below.
        host.ClearLogs();
        for (int i = 0; i < c.capacity; ++i) ASSERT_EQ(manager->OnEventTriggered(&kFiller), kQueued);
        for (int i = 0; i < c.refusals; ++i) ASSERT_EQ(manager->OnEventTriggered(&kFiller), kQueueFull);
        std::vector<std::string> expected;
        for (int n : c.logged)
            expected.push_back("EventTriggerRule queue full, dropCount=" + std::to_string(n) +
                               ", maxQueueSize=" + std::to_string(c.capacity));
        // Compares the complete list, so an extra line for an unlisted refusal fails as surely as
        // a lost one.
        EXPECT_EQ(host.LogTexts(Level::Error), expected);
        host.ReleaseHold();
        manager->Shutdown();
    }
}

// Stops a manager with a full queue and starts it again: the queued facts are gone, while the
// number of refused facts goes on from where it was.
TEST_F(ManagerTest, ShutdownDiscardsQueuedFactsAndKeepsTheDropCount) {
    config.maxQueueSize = 100;
    ASSERT_TRUE(manager->Initialize(&config));
    ParkWorker();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(manager->OnEventTriggered(&kFiller), kQueued);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(manager->OnEventTriggered(&kFiller), kQueueFull);
    // Released first, since a worker still held in the host would keep Shutdown waiting.
    host.ReleaseHold();
    manager->Shutdown();
    EXPECT_TRUE(host.HasLog(Level::Info, "EventTriggerRuleManager shutdown"));
    EXPECT_EQ(EventTriggerLogger::Handler(), nullptr);

    ASSERT_TRUE(manager->Initialize(&config));
    // Parks the worker by hand instead of through ParkWorker. The park rule is still in the
    // database from before the restart, so no load is needed, and this proves the rules survive
    // it.
    host.HoldNext(Call::GetStringMd5);
    ASSERT_EQ(manager->OnEventTriggered(&kParkEvent), kQueued);
    ASSERT_TRUE(host.WaitHeld());
    EXPECT_EQ(FreePlaces(), 100);  // nothing of the old queue came back
    for (int i = 0; i < 4; ++i) ASSERT_EQ(manager->OnEventTriggered(&kFiller), kQueueFull);
    // 5 refusals before the restart, the one that ended FreePlaces and 4 more.
    EXPECT_TRUE(host.HasLog(Level::Error, "EventTriggerRule queue full, dropCount=10, maxQueueSize=100"));
    // The two lines are those for drop 1, written before the restart, and drop 10, written after
    // it. Drops 2 to 9 add none with a capacity of 100.
    EXPECT_EQ(host.CountLogs(Level::Error, "EventTriggerRule queue full"), 2u);
}

// Feeds UpdateRuleConfig a series of unusable files and checks that each gives one error line and
// leaves the rule "kept" in force. It ends with the opposite case, a valid file without rules,
// which does replace the stored set.
TEST_F(ManagerTest, UpdateRuleConfigFailuresKeepTheStoredRules) {
    // Before Initialize an update fails without a log line, even though the file could be read.
    EXPECT_FALSE(manager->UpdateRuleConfig(WriteFile("{}").c_str(), nullptr));
    EXPECT_TRUE(host.Logs().empty());
    ASSERT_TRUE(manager->Initialize(&config));
    ASSERT_TRUE(Load(File(Group(kRelay, 1, Rule(5, "kept")))));
    EXPECT_TRUE(host.HasLog(
        Level::Info, "EventTriggerRule config updated, rules=1, duplicate=0, invalid=0, invalidSchedule=0"));

    const std::string missing = dir.file("missing.json");
    const std::string empty = WriteFile("", "empty.json");
    const std::string broken = WriteFile("{\"EventTriggerRule\":", "broken.json");
    const std::string trailing = WriteFile(File(Group(kRelay, 1, Rule(5, "lost"))) + " {}", "trailing.json");
    // Sparse files: the size alone decides, nothing is written to disk.
    const std::string huge = WriteFile("", "huge.json");
    // One byte past the limit, so the size check refuses it before its content matters.
    ASSERT_EQ(truncate(huge.c_str(), off_t{kEventTriggerMaxRuleFileRead} + 1), 0);
    const std::string largest = WriteFile("", "largest.json");
    // Exactly at the limit, so it passes the size check and fails at parsing, because a stretched
    // file reads as zero bytes.
    ASSERT_EQ(truncate(largest.c_str(), off_t{kEventTriggerMaxRuleFileRead}), 0);
    // `path` points into the strings above, which have to outlive the table. An empty `warning`
    // means that the warnings are not checked for that case.
    struct Case {
        const char* path;
        std::string error;
        std::string warning = "";
    };
    const Case cases[] = {
        {nullptr, "EventTriggerRule config file path is empty"},
        {"", "EventTriggerRule config file path is empty"},
        {missing.c_str(), "open EventTriggerRule config file failed, path=" + missing},
        {empty.c_str(), "EventTriggerRule config file is empty, path=" + empty},
        {broken.c_str(), "parse EventTriggerRule config failed"},
        {trailing.c_str(), "parse EventTriggerRule config failed"},
        {huge.c_str(),
         "EventTriggerRule config file is too large, path=" + huge + ", maxSize=" +
             std::to_string(kEventTriggerMaxRuleFileRead),
         "rule file is larger than " + std::to_string(kEventTriggerMaxRuleFileRead) +
             " bytes, size=" + std::to_string(kEventTriggerMaxRuleFileRead + 1)},
        {largest.c_str(), "parse EventTriggerRule config failed"},  // read, then refused as text
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        host.ClearLogs();
        EXPECT_FALSE(manager->UpdateRuleConfig(c.path, nullptr));
        EXPECT_TRUE(host.HasLog(Level::Error, c.error));
        // The empty text matches any error line, so this demands exactly one in total, the one
        // checked above.
        EXPECT_EQ(host.CountLogs(Level::Error, ""), 1u);
        if (!c.warning.empty()) {
            EXPECT_EQ(host.LogTexts(Level::Warn), std::vector<std::string>{c.warning});
        }
    }
    const EventTriggerEvent event = MakeEvent(kRelay, 1, 5);
    // One good event after the failed updates shows that none of them touched the stored rule.
    ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
    ASSERT_TRUE(host.WaitForReports(1));
    EXPECT_STREQ(host.Reports()[0].eventUuid, "kept");

    // A file without rules is valid and empties the storage.
    ASSERT_TRUE(Load("{}"));
    EXPECT_TRUE(host.HasLog(Level::Info, "rules=0, duplicate=0, invalid=0, invalidSchedule=0"));
    host.ClearLogs();
    // It does not matter whether this fact is matched before or after the next load: neither the
    // empty rule set nor the park rule has anything for relay 1 type 5.
    ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
    const EventTriggerEvent marker = MakeEvent(kDevice, 1, 1);
    ASSERT_TRUE(Load(File(kParkRule)));
    Barrier(marker, 1);
    // Two reports in total, "kept" from before and "park" from the marker. A third would mean the
    // emptied rule set still matched.
    EXPECT_EQ(host.Reports().size(), 2u);
    EXPECT_STREQ(host.Reports()[1].eventUuid, "park");
}

// Each shape that once took the host's memory, just past the limit that now
// bounds it: the file fails whole, and the rules stored before keep matching.
// Files under every item limit that would still build too much, or whose
// texts would be cut at a NUL, escaped or not: refused whole, with one warning that
// names why and the file's size, and the stored rules keep matching.
TEST_F(ManagerTest, RuleFileRefusedByItsChargeOrAnEscapedNulKeepsTheStoredRules) {
    ASSERT_TRUE(manager->Initialize(&config));
    ASSERT_TRUE(Load(File(Group(kRelay, 1, Rule(5, "kept")))));
    // Builds rules with the full allowed number of condition values under a key of chosen length.
    // The file stays small while keys times values grow fast: with keyed(1, 1000) a text of about
    // 21 KB holds 10000 values under a 1000-letter key, a product of 10 million letters.
    auto keyed = [](size_t rules, size_t key) {
        std::string list;
        for (size_t r = 0; r < rules; ++r) {
            std::string values = "a";
            for (size_t v = 1; v < kEventTriggerMaxRuleConditionValues; ++v) values += ";a";
            list += (r ? "," : "") + Rule(5, "k" + std::to_string(r),
                                          ",\"Condition\":{\"" + std::string(key, 'k') + "\":\"" + values + "\"}");
        }
        return File(Group(kRelay, 1, list));
    };
    const struct {
        // Just the start of the expected warning, because some warnings go on with computed
        // figures. The last case stops at "would " and accepts either of the two reasons above it.
        const char* warning;
        std::string file;
    } cases[] = {
        {"rule file has an escaped NUL (\\u0000) in a text",
         File(Group(kRelay, 1, Rule(5, "nul", ",\"Condition\":{\"Credential\":\"\\u0000abc\"}")))},
        {"rule file has an escaped NUL (\\u0000) in a text",
         File(Group(kRelay, 1, Rule(5, "nul", ",\"Condition\":{\"Cred\\u0000ential\":\"zzz\"}")))},
        {"rule file has an escaped NUL (\\u0000) in a text", File(Group(kRelay, 1, Rule(5, "nul\\u0000")))},
        // The byte itself, which no JSON text may hold unescaped.
        {"rule file has a NUL byte in a text",
         File(Group(kRelay, 1, Rule(5, "nul", ",\"Condition\":{\"Credential\":\"" + std::string(1, '\0') + "abc\"}")))},
        {"rule file has a NUL byte in a text",
         File(Group(kRelay, 1, Rule(5, "nul", ",\"Condition\":{\"Cred" + std::string(1, '\0') + "ential\":\"zzz\"}")))},
        {"rule file has a NUL byte in a text", File(Group(kRelay, 1, Rule(5, "nul" + std::string(1, '\0'))))},
        // Between tokens, where cJSON would skip it as a blank, and so any
        // other control byte but JSON's own white space.
        {"rule file has a NUL byte between tokens",
         "{\"EventTriggerRule\":[ " + std::string(1, '\0') + Group(kRelay, 1, Rule(5, "nul")) + "]}"},
        {"rule file has a NUL byte between tokens", "{\"EventTriggerRule\":[]" + std::string(1, '\0') + "}"},
        {"rule file has a control byte 0x01 between tokens",
         "{\"EventTriggerRule\":[\x01" + Group(kRelay, 1, Rule(5, "ctl")) + "]}"},
        {"rule file has a control byte 0x1f between tokens",
         "{\"EventTriggerRule\":\x1f[" + Group(kRelay, 1, Rule(5, "ctl")) + "]}"},
        {"rule file has a control byte 0x0b between tokens",
         File(Group(kRelay, 1, Rule(5, "ctl"))) + "\x0b"},
        {"rule file would write a database of ", keyed(1, 1000)},
        {"rule file would take ", keyed(1, 40000)},
        {"rule file would ", keyed(10, 1000)},
    };
    // Counts the good events sent so far. It is both the total to wait for and the offset that
    // gives each event its own timestamp.
    size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        host.ClearLogs();
        EXPECT_FALSE(Load(c.file));
        const std::vector<std::string> warnings = host.LogTexts(Level::Warn);
        ASSERT_EQ(warnings.size(), 1u);
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        const std::string size = ", size=" + std::to_string(c.file.size());
        // Takes the tail of the warning and compares it with the size text. The min keeps the
        // start from wrapping below zero when a warning is shorter than that text, so the check
        // fails cleanly instead of throwing.
        EXPECT_EQ(warnings[0].substr(warnings[0].size() - std::min(size.size(), warnings[0].size())), size);
        EXPECT_EQ(host.LogTexts(Level::Error), std::vector<std::string>{"parse EventTriggerRule config failed"});
        // A fact of any credential still meets only the rule stored before.
        EventTriggerEvent event = MakeEvent(kRelay, 1, 5, kTime + static_cast<int64_t>(reports));
        std::snprintf(event.credential, sizeof(event.credential), "zzz");
        ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
        // Waiting here for each good event means the rule set has been used after every refused
        // file, not just after the last.
        ASSERT_TRUE(host.WaitForReports(++reports));
        EXPECT_STREQ(host.Reports().back().eventUuid, "kept");
    }
    // The total equals the number of events sent, so no event matched a second rule from a refused
    // file.
    EXPECT_EQ(host.Reports().size(), reports);
}

// Goes one past each item limit: condition values, rules, schedules and groups. The limits come
// from the header's constants while the warnings spell the numbers out, so changing a constant
// makes the test fail until the text is changed too.
TEST_F(ManagerTest, RuleFilePastALimitKeepsTheStoredRules) {
    ASSERT_TRUE(manager->Initialize(&config));
    ASSERT_TRUE(Load(File(Group(kRelay, 1, Rule(5, "kept")))));
    // Joins n generated parts, with the separator before each part but the first. For n = 3 and
    // ";" the values read "c;c;c".
    auto repeat = [](size_t n, const std::function<std::string(size_t)>& part, const char* separator) {
        std::string text;
        for (size_t i = 0; i < n; ++i) text += (i ? separator : "") + part(i);
        return text;
    };
    auto index = [](size_t i) { return std::to_string(i); };
    const struct {
        const char* limit;
        std::string file;
    } cases[] = {
        {"a rule has more than 10000 condition values",
         File(Group(kRelay, 2,
                    Rule(5, "tokens",
                         ",\"Condition\":{\"Credential\":\"" +
                             repeat(kEventTriggerMaxRuleConditionValues + 1, [](size_t) { return "c"; }, ";") +
                             "\"}")))},
        {"rule file has more than 20000 rules",
         File(Group(kRelay, 2, repeat(kEventTriggerMaxRules + 1, [&](size_t i) {
             // Uuid and credential differ from rule to rule, so none of the 20001 rules can be
             // dropped as a repeat before the limit is reached.
             return Rule(5, "u" + index(i), ",\"Condition\":{\"Credential\":\"c" + index(i) + "\"}");
         }, ",")))},
        {"a rule has more than 1000 schedules",
         File(Group(kRelay, 2,
                    Rule(5, "schedules",
                         ",\"Schedule\":[" +
                             repeat(kEventTriggerMaxRuleSchedules + 1, [](size_t) { return "{\"Type\":0}"; }, ",") +
                             "]")))},
        {"rule file has more than 10000 rule groups",
         File(repeat(kEventTriggerMaxRuleGroups + 1, [&](size_t i) { return Group(kRelay, 2, Rule(5, "u" + index(i))); },
                     ","))},
    };
    size_t reports = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        host.ClearLogs();
        EXPECT_FALSE(Load(c.file));
        // The whole list is compared, so a file past its limit must give this one warning with the
        // file's size and nothing more.
        EXPECT_EQ(host.LogTexts(Level::Warn),
                  std::vector<std::string>{c.limit + (", size=" + std::to_string(c.file.size()))});
        EXPECT_EQ(host.LogTexts(Level::Error), std::vector<std::string>{"parse EventTriggerRule config failed"});
        const EventTriggerEvent event = MakeEvent(kRelay, 1, 5, kTime + static_cast<int64_t>(reports));
        ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
        ASSERT_TRUE(host.WaitForReports(++reports));
        EXPECT_STREQ(host.Reports().back().eventUuid, "kept");
    }
}

// A FIFO at the rule file's path would hold a blocking open until some writer
// came; it and every other kind of non-regular file are refused at once.
TEST_F(ManagerTest, RuleFileThatIsNotARegularFileIsRefusedWithoutBlocking) {
    ASSERT_TRUE(manager->Initialize(&config));
    ASSERT_TRUE(Load(File(Group(kRelay, 1, Rule(5, "kept")))));
    const std::string fifo = dir.file("rules.fifo");
    // Nobody opens the FIFO for writing, so a plain blocking open for reading would wait here
    // forever.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string directory = dir.file("rules.d");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    for (const std::string& path : {fifo, directory}) {
        SCOPED_TRACE(path);
        host.ClearLogs();
        std::promise<bool> result;
        std::future<bool> done = result.get_future();
        // Runs the update on its own thread so that a blocked open shows up as a failed check
        // after 20 seconds instead of hanging the test program.
        std::thread saver([&] { result.set_value(manager->UpdateRuleConfig(path.c_str(), nullptr)); });
        const bool finished = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        if (!finished) {
            // Frees a reader stuck in open(): a read-write open of a FIFO
            // never waits, and closing it gives the reader its end of file.
            const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0) close(fd);
        }
        // Joined before the results are checked: the thread uses locals of this loop, and after
        // the join the future is sure to hold its value.
        saver.join();
        EXPECT_TRUE(finished) << "UpdateRuleConfig blocked";
        EXPECT_FALSE(done.get());
        EXPECT_EQ(
            host.LogTexts(Level::Error),
            std::vector<std::string>{"EventTriggerRule config file is not a regular file, path=" + path});
    }
    const EventTriggerEvent event = MakeEvent(kRelay, 1, 5);
    ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
    ASSERT_TRUE(host.WaitForReports(1));
    EXPECT_STREQ(host.Reports()[0].eventUuid, "kept");
}

// Follows facts from intake to the host in one run, covering a fact derived from a logged event,
// two rules on one fact, and the pictures uploaded after the report.
TEST_F(ManagerTest, ReportsFlowEndToEnd) {
    ASSERT_TRUE(manager->Initialize(&config));
    host.SetPictureAnswer(EventTriggerPictureType::Evn, 0);
    host.SetPictureAnswer(EventTriggerPictureType::Tcevn, 0);
    EventTriggerRuleConfigInfo info;
    std::snprintf(info.sourceTag, sizeof(info.sourceTag), "cloud");
    const std::string json =
        File(Group(kDevice, 1, Rule(14, "door-open")) + "," +
             Group(kRelay, 2, Rule(5, "first") + "," + Rule(5, "second", ",\"NeedReportPic\":1")));
    ASSERT_TRUE(manager->UpdateRuleConfig(WriteFile(json).c_str(), &info));

    // An input event of type 14 gives the device-1 copy, reported with its origin.
    host.SetConversion(1, 1, MakeEvent(kInput, 2, 14, kTime, "", "p-7"));
    ASSERT_EQ(manager->OnEventLogTriggered(1, 1, kContext), kQueued);
    ASSERT_TRUE(host.WaitForReports(1));
    auto reports = host.Reports();
    EXPECT_STREQ(reports[0].eventUuid, "door-open");
    // The report names the input and its index 2, not the device 1 that the rule was matched on.
    EXPECT_EQ(reports[0].sourceType, kInput);
    EXPECT_EQ(reports[0].sourceIndex, 2);
    EXPECT_EQ(reports[0].eventType, 14);
    EXPECT_STREQ(reports[0].perId, "p-7");
    EXPECT_EQ(reports[0].reportStatus, 1);

    // One fact, two rules: two reports in rule order, the second with pictures.
    const EventTriggerEvent relay = MakeEvent(kRelay, 2, 5, kTime + 1);
    ASSERT_EQ(manager->OnEventTriggered(&relay), kQueued);
    ASSERT_TRUE(host.WaitForReports(3));
    reports = host.Reports();
    EXPECT_STREQ(reports[1].eventUuid, "first");
    EXPECT_STREQ(reports[1].pictureName, "");
    EXPECT_STREQ(reports[2].eventUuid, "second");
    EXPECT_STRNE(reports[2].pictureName, "");
    EXPECT_STRNE(reports[2].secondPictureName, "");
    EXPECT_STREQ(reports[2].doorLogTraceId, relay.doorLogTraceId);
    EXPECT_EQ(reports[2].timestamp, kTime + 1);
    manager->Shutdown();  // uploads follow the report; Shutdown joins the report worker
    // One report asked for pictures and has two picture names, which makes two uploads. The rules
    // without NeedReportPic add none.
    EXPECT_EQ(host.Uploads().size(), 2u);
}

// Fills the report queue by holding the report worker while one fact after another matches 2000
// rules, until a task is refused. Then it checks that the refused tasks cost no picture request
// and that the queued ones go out in order.
TEST_F(ManagerTest, ReportTaskPastTheBoundIsRefusedWithItsErrorLine) {
    ASSERT_TRUE(manager->Initialize(&config));
    // Every relay-2 type-5 fact matches all of them; the host takes no picture.
    const size_t kRules = 2000;
    std::string rules;
    for (size_t i = 0; i < kRules; ++i)
        rules += (i ? "," : "") + Rule(5, "u" + std::to_string(i), ",\"NeedReportPic\":1");
    ASSERT_TRUE(Load(File(Group(kRelay, 2, rules))));
    // The report worker sits in the first report; every later task waits.
    host.HoldNext(Call::ReportEventTrigger);
    const std::string kRefused = "enqueue EventTrigger report task failed";
    // Each matched rule is either queued (its trace checksum asked) or refused.
    auto handedOver = [&] { return host.StringMd5Texts().size() + host.CountLogs(Level::Error, kRefused); };
    size_t facts = 0;
    while (host.CountLogs(Level::Error, kRefused) == 0) {
        // Ends the test if the bound is not met within 20 facts, that is 40000 tasks, rather than
        // looping on.
        ASSERT_LT(facts, 20u) << "no task was ever refused";
        const EventTriggerEvent event = MakeEvent(kRelay, 2, 5, kTime + static_cast<int64_t>(facts));
        ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
        ++facts;
        // Waits until the rule worker has dealt with the whole fact before sending the next. This
        // keeps the small fact queue from filling and makes the counts below exact.
        ASSERT_TRUE(host.WaitUntil([&] { return handedOver() == facts * kRules; }));
    }
    const size_t refused = host.CountLogs(Level::Error, kRefused);
    const size_t queued = host.StringMd5Texts().size();
    // Refused only once full: the tasks are of one size, so the refusals
    // are the last fact's last rules.
    EXPECT_GE(facts, 2u);
    // Part of the last fact was still accepted, so the refusals are fewer than its 2000 rules.
    EXPECT_LT(refused, kRules);
    // Two picture requests per queued task, one for each picture, and none for a refused task.
    EXPECT_EQ(host.PictureRequests().size(), 2 * queued);
    // Tasks already queued still go out, in order; refused by the host, so
    // that the rest drain without storing a trigger time each.
    host.SetReportAnswer(false);
    // The host's answer is set before the release, because the report worker goes on at once.
    host.ReleaseHold();
    // The first three of some thousands are enough to show the order; the rest drain in teardown.
    ASSERT_TRUE(host.WaitForReports(3));
    const std::vector<EventTriggerReport> reports = host.Reports();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reports[i].eventUuid, "u" + std::to_string(i));
}

// A host whose log keeps the rule worker inside the Debug line of one rule
// until the test lets it go.
class GatedLogHost : public FakeRuleHandler {
public:
    // `mark` is the piece of log text at which a thread is stopped.
    explicit GatedLogHost(std::string mark) : mark_(std::move(mark)) {}
    void WriteLog(EventTriggerLogLevel level, const char* module, const char* function, int line,
                  const char* text) override {
        // The line is recorded before the gate, so the fake host's log already holds it while the
        // thread is stopped.
        FakeRuleHandler::WriteLog(level, module, function, line, text);
        if (text == nullptr || std::strstr(text, mark_.c_str()) == nullptr) return;
        std::unique_lock<std::mutex> lock(gate_);
        inside_ = true;
        moved_.notify_all();
        // The wait gives up the mutex, so other threads can log, ask WaitInside or call Open
        // meanwhile. There is no time limit: the test has to call Open or the worker stays here.
        // Once open, later lines with the mark pass straight through.
        moved_.wait(lock, [&] { return open_; });
    }
    bool WaitInside() {
        std::unique_lock<std::mutex> lock(gate_);
        // Gives false after 20 seconds, so a line that never comes ends in a failed check.
        // `inside_` stays set, so a call after the event returns at once.
        return moved_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(gate_);
        open_ = true;
        moved_.notify_all();
    }

private:
    const std::string mark_;
    std::mutex gate_;
    // Serves both directions, "a thread is inside" and "the gate is open", which is why the
    // notifications use notify_all.
    std::condition_variable moved_;
    bool inside_ = false;
    bool open_ = false;
};

// Shows that the two workers do not wait for each other: with the rule worker stopped in the
// middle of a fact, the report worker must still finish one report, store its trigger time and
// send the next.
TEST(ManagerWorkersTest, ReportsGoOutWhileTheRuleWorkerIsInsideAFact) {
    TempDir dir;
    // The trailing comma closes the value, so a uuid that merely begins with "gate" would not stop
    // the worker.
    GatedLogHost host("eventUuid=gate,");
    EventTriggerRuleManagerConfig config;
    std::snprintf(config.dbPath, sizeof(config.dbPath), "%s", dir.file("rules.db").c_str());
    config.deviceProfile.relayCount = 2;
    EventTriggerRuleManager manager(&host);
    ASSERT_TRUE(manager.Initialize(&config));
    std::ofstream(dir.file("rules.json")) << File(Group(kRelay, 2, Rule(5, "first") + "," + Rule(5, "second")) +
                                                  "," + Group(kRelay, 1, Rule(5, "gate")));
    ASSERT_TRUE(manager.UpdateRuleConfig(dir.file("rules.json").c_str(), nullptr));

    host.HoldNext(Call::ReportEventTrigger);
    const EventTriggerEvent both = MakeEvent(kRelay, 2, 5);
    ASSERT_EQ(manager.OnEventTriggered(&both), kQueued);
    // Now the report worker is held in the first report, with the second waiting behind it.
    ASSERT_TRUE(host.WaitHeld());
    // The next fact keeps the rule worker in the host, amid its candidates.
    const EventTriggerEvent gate = MakeEvent(kRelay, 1, 5);
    ASSERT_EQ(manager.OnEventTriggered(&gate), kQueued);
    ASSERT_TRUE(host.WaitInside());
    // The first report's trigger time is stored and the second goes out.
    host.ReleaseHold();
    // The result is kept and checked only after Open. If the assertion returned first, the rule
    // worker would stay at the closed gate and the manager's destruction would wait for it.
    const bool sent = host.WaitForReports(2, std::chrono::seconds(10));
    host.Open();
    ASSERT_TRUE(sent);
    // With the gate open the rule worker finishes its fact and the third report follows.
    ASSERT_TRUE(host.WaitForReports(3));
    manager.Shutdown();
    const std::vector<EventTriggerReport> reports = host.Reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_STREQ(reports[0].eventUuid, "first");
    EXPECT_STREQ(reports[1].eventUuid, "second");
    EXPECT_STREQ(reports[2].eventUuid, "gate");
    // This test runs without the fixture's TearDown, so it detaches the logger itself before the
    // local host goes away.
    EventTriggerLogger::SetHandler(nullptr);
}

TEST_F(ManagerTest, UnterminatedEventTextsAreReadWithinTheirFields) {
    ASSERT_TRUE(manager->Initialize(&config));
    // As long as the whole credential field, with no room for a terminator. The rule matches only
    // if the field is read to its last byte and not beyond.
    const std::string card(sizeof(EventTriggerEvent::credential), 'c');
    ASSERT_TRUE(
        Load(File(Group(kRelay, 1, Rule(9, "card", ",\"Condition\":{\"Credential\":\"" + card + "\"}")))));
    EventTriggerEvent event = MakeEvent(kRelay, 1, 9, kTime, "", "p");
    std::memset(event.credential, 'c', sizeof(event.credential));
    std::memset(event.doorLogTraceId, 't', sizeof(event.doorLogTraceId));
    ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
    ASSERT_TRUE(host.WaitForReports(1));
    const auto report = host.Reports()[0];
    EXPECT_STREQ(report.eventUuid, "card");
    EXPECT_STREQ(report.perId, "p");
    // The event's trace id fills its field without a terminator; the report's copy is cut to 63
    // letters so that it can end in one.
    EXPECT_EQ(std::string(report.doorLogTraceId), std::string(63, 't'));
}

// Acknowledgements go straight to the host in call order, before Initialize as well as after it.
// The last line checks that destroying a null manager is accepted.
TEST_F(ManagerTest, AckReachesTheHostInAnyState) {
    manager->NotifyReportEventTriggerAck("id-1", true);
    ASSERT_TRUE(manager->Initialize(&config));
    manager->NotifyReportEventTriggerAck("id-2", false);
    const std::vector<std::pair<std::string, bool>> expected = {{"id-1", true}, {"id-2", false}};
    EXPECT_EQ(host.Acks(), expected);
    DestroyEventTriggerRuleManager(nullptr);
}

// Wraps the real storage and can park the rule worker between its candidate
// query and its conditions query.
class PausingStorage : public IEventTriggerRuleStorage {
public:
    explicit PausingStorage(std::unique_ptr<IEventTriggerRuleStorage> inner) : inner_(std::move(inner)) {}
    void SetHandler(IEventTriggerRuleHandler* handler) override { inner_->SetHandler(handler); }
    bool Open(const std::string& dbPath) override { return inner_->Open(dbPath); }
    void Close() override { inner_->Close(); }
    // Notes that a save has begun before doing it. The mutex is dropped before the inner call, so
    // the test can still ask SaveStarted while a long save runs.
    bool SaveRuleConfig(const EventTriggerRuleConfigModel& model) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            saveStarted_ = true;
            changed_.notify_all();
        }
        return inner_->SaveRuleConfig(model);
    }
    bool LoadConfigMeta(EventTriggerRuleConfigMeta* meta) override { return inner_->LoadConfigMeta(meta); }
    bool QueryCandidateRules(const EventTriggerFact& fact,
                             std::vector<EventTriggerRuleRecord>* rules) override {
        return inner_->QueryCandidateRules(fact, rules);
    }
    // The stopping point: the worker already has its candidate rules and is about to read the
    // conditions of one. The arm is used up by the first call, so later queries pass through.
    bool QueryConditions(int64_t ruleId, std::vector<EventTriggerConditionRecord>* conditions) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (pauseArmed_) {
            pauseArmed_ = false;
            paused_ = true;
            changed_.notify_all();
            // Waits without a limit until Resume. `resumed_` is not cleared again, so one object
            // gives one real pause.
            changed_.wait(lock, [&] { return resumed_; });
        }
        // The inner query runs without the mutex, which guards the flags here and not the storage.
        lock.unlock();
        return inner_->QueryConditions(ruleId, conditions);
    }
    bool QuerySchedules(int64_t ruleId, std::vector<EventTriggerScheduleRecord>* schedules) override {
        return inner_->QuerySchedules(ruleId, schedules);
    }
    bool QueryFrequencyState(const std::string& uuid, EventTriggerFrequencyState* state) override {
        return inner_->QueryFrequencyState(uuid, state);
    }
    bool UpdateFrequencyState(const std::string& uuid, int64_t timestamp) override {
        return inner_->UpdateFrequencyState(uuid, timestamp);
    }

    // Also clears the marks left by earlier saves, since loading the first rules has already set
    // saveStarted_ and the test wants to know about the next save.
    void ArmPause() {
        std::lock_guard<std::mutex> lock(mutex_);
        pauseArmed_ = true;
        saveStarted_ = false;
        probed_ = false;
    }
    bool WaitPaused() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return paused_; });
    }
    // What the manager's rules-lock probe saw when a save came to the lock.
    void NoteProbe(bool busy) {
        std::lock_guard<std::mutex> lock(mutex_);
        probed_ = true;
        probedBusy_ = busy;
        changed_.notify_all();
    }
    // Waits until a save either reached the rules lock or began.
    bool WaitProbeOrSave() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return probed_ || saveStarted_; });
    }
    // Read under the mutex, because the save sets the flag on another thread.
    bool SaveStarted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return saveStarted_;
    }
    bool ProbedBusy() {
        std::lock_guard<std::mutex> lock(mutex_);
        // False when no probe has come yet, so a true answer means a save did reach the lock and
        // found it taken.
        return probed_ && probedBusy_;
    }
    void Resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
        changed_.notify_all();
    }

private:
    std::unique_ptr<IEventTriggerRuleStorage> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pauseArmed_ = false;
    bool paused_ = false;
    bool resumed_ = false;
    bool saveStarted_ = false;
    bool probed_ = false;
    bool probedBusy_ = false;
};

// A save that runs out of memory once armed.
class StarvedStorage : public PausingStorage {
public:
    using PausingStorage::PausingStorage;
    bool SaveRuleConfig(const EventTriggerRuleConfigModel& model) override {
        // The exchange clears the flag as it reads it, so one save fails and the next works. It
        // throws before the inner storage is called, so the stored rules are not touched.
        if (starved_.exchange(false)) throw std::bad_alloc();
        return PausingStorage::SaveRuleConfig(model);
    }
    void Starve() { starved_ = true; }

private:
    std::atomic<bool> starved_{false};
};

// Running out of memory inside a save must come back as a false result with one error line, not as
// an exception to the caller, and the earlier rules must still match.
TEST_F(ManagerTest, AllocationFailureDuringUpdateLogsAnErrorAndKeepsTheStoredRules) {
    StarvedStorage* storage = nullptr;
    WrapStorage(&storage);
    ASSERT_TRUE(manager->Initialize(&config));
    ASSERT_TRUE(Load(File(Group(kRelay, 1, Rule(5, "kept")))));
    host.ClearLogs();
    storage->Starve();
    EXPECT_FALSE(Load(File(Group(kRelay, 1, Rule(5, "lost")))));
    EXPECT_EQ(host.LogTexts(Level::Error),
              std::vector<std::string>{"update EventTriggerRule config failed, out of memory"});
    const EventTriggerEvent event = MakeEvent(kRelay, 1, 5);
    ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
    ASSERT_TRUE(host.WaitForReports(1));
    EXPECT_STREQ(host.Reports()[0].eventUuid, "kept");
}

// Matching reads the candidates first and their conditions after. If a save replaced the rules in
// between, the old rule id could be left without conditions, and the card "bad" would pass a rule
// that asks for "good". The test stops the worker at that point, starts a save and checks that the
// save waits.
TEST_F(ManagerTest, FactIsNeverMatchedAgainstAHalfSavedRuleSet) {
    PausingStorage* storage = nullptr;
    WrapStorage(&storage);
    ASSERT_TRUE(manager->Initialize(&config));
    // Called by the manager when a save comes to the rules lock, with whether the lock was held,
    // so the test can see the save waiting without relying on sleeps.
    manager->SetRulesLockProbe([&storage](bool busy) { storage->NoteProbe(busy); });
    const std::string guarded = Rule(5, "guarded", ",\"Condition\":{\"Credential\":\"good\"}");
    ASSERT_TRUE(Load(File(kParkRule + "," + Group(kRelay, 1, guarded))));

    // Armed after the load, so that the pause marks belong to the fact and the second save.
    storage->ArmPause();
    const EventTriggerEvent wrongCard = MakeEvent(kRelay, 1, 5, kTime, "bad");
    ASSERT_EQ(manager->OnEventTriggered(&wrongCard), kQueued);
    ASSERT_TRUE(storage->WaitPaused());
    // The same rules saved again: every rule gets a new id and new conditions.
    const std::string path = WriteFile(File(kParkRule + "," + Group(kRelay, 1, guarded)), "again.json");
    std::atomic<bool> updated{false};
    // On its own thread, because the call cannot return until the test resumes the worker.
    std::thread updater([&] { updated = manager->UpdateRuleConfig(path.c_str(), nullptr); });
    // The save waits for the parked fact: it finds the rules lock held and has not begun.
    EXPECT_TRUE(storage->WaitProbeOrSave());
    EXPECT_FALSE(storage->SaveStarted());
    EXPECT_TRUE(storage->ProbedBusy());
    storage->Resume();
    updater.join();
    EXPECT_TRUE(updated);

    // The park rule is part of both rule sets, so this event gives a report after the save too. By
    // then the fact with the wrong card has been matched, and a single report means it was turned
    // away.
    Barrier(kParkEvent, 0);
    auto reports = host.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_STREQ(reports[0].eventUuid, "park");
}

TEST_F(ManagerTest, FactsDuringAPictureWaitCountAgainstTheLimit) {
    // Fixes the monotonic clock, so the test does not depend on how fast it runs; TearDown puts
    // the real clocks back.
    EventTriggerClock::SetMonotonicMs(1000);
    ASSERT_TRUE(manager->Initialize(&config));
    // The host accepts the picture but writes it only at WritePendingPictures, which keeps the
    // first report waiting while further facts arrive.
    host.SetPictureAnswer(EventTriggerPictureType::Evn, 0, FakeRuleHandler::PictureWrite::Later);
    host.SetPictureAnswer(EventTriggerPictureType::Tcevn, 1);
    ASSERT_TRUE(Load(
        File(kParkRule + "," +
             Group(kRelay, 1,
                   Rule(5, "limited", ",\"NeedReportPic\":1,\"FrequencyLimit\":{\"Time\":1,\"Unit\":0}")))));
    // The limit lets one fact through per 60 seconds. Offset 0 passes; 10 and 59 fall inside its
    // window, although its report is still waiting for the picture and has not gone out.
    for (int64_t offset : {0, 10, 59}) {
        const EventTriggerEvent event = MakeEvent(kRelay, 1, 5, kTime + offset);
        ASSERT_EQ(manager->OnEventTriggered(&event), kQueued);
    }
    // The later facts have been matched once the marker's report is out.
    Barrier(kParkEvent, 0);
    // The two limited facts are those at 10 and 59. A limit that looked only at sent reports would
    // have let them through.
    EXPECT_EQ(host.CountLogs(Level::Debug, "reason=frequency limited"), 2u);
    host.WritePendingPictures();
    ASSERT_TRUE(host.WaitForReports(2));
    // After the report the stored time takes over: 60 s later passes again.
    const EventTriggerEvent later = MakeEvent(kRelay, 1, 5, kTime + 60);
    // The host now answers this picture like the other one, so the last report goes out without
    // another WritePendingPictures.
    host.SetPictureAnswer(EventTriggerPictureType::Evn, 1);
    ASSERT_EQ(manager->OnEventTriggered(&later), kQueued);
    ASSERT_TRUE(host.WaitForReports(3));
    // Index 0 is the marker's report, which overtook the one waiting for its picture.
    auto reports = host.Reports();
    EXPECT_STREQ(reports[1].eventUuid, "limited");
    EXPECT_EQ(reports[1].timestamp, kTime);
    EXPECT_STRNE(reports[1].pictureName, "");
    EXPECT_EQ(reports[2].timestamp, kTime + 60);
}

// A worker that shut down its own manager would have to wait for itself. Both calls, from both
// workers, must be refused with an error line and leave the manager running.
TEST_F(ManagerTest, ShutdownAndDestroyFromAWorkerAreRefused) {
    ASSERT_TRUE(manager->Initialize(&config));
    ASSERT_TRUE(Load(File(kParkRule)));
    size_t reports = 0;
    // GetStringMd5 runs on the rule worker, ReportEventTrigger on the report worker.
    for (Call call : {Call::GetStringMd5, Call::ReportEventTrigger}) {
        for (bool destroy : {false, true}) {
            SCOPED_TRACE(destroy ? "destroy" : "shutdown");
            host.ClearLogs();
            // The host keeps the function and runs it later on a worker, so the pointer and the
            // flag are captured by value.
            EventTriggerRuleManager* raw = manager.get();
            host.RunInsideNext(call, [raw, destroy] {
                if (destroy)
                    DestroyEventTriggerRuleManager(raw);
                else
                    raw->Shutdown();
            });
            ASSERT_EQ(manager->OnEventTriggered(&kParkEvent), kQueued);
            // Each round gives two reports, this one and the barrier's, so the four rounds end at
            // 8.
            ASSERT_TRUE(host.WaitForReports(++reports));
            EXPECT_EQ(host.CountLogs(Level::Error, "worker thread is refused"), 1u);
            // Still running: the next fact is reported as usual.
            Barrier(kParkEvent, reports++);
        }
    }
}

// The logger has one handler for the whole process: the newest manager's host takes it over, and a
// manager that goes away clears it only if its own host is still installed.
TEST_F(ManagerTest, LoggerHandlerIsClearedOnlyWhileItIsOurs) {
    FakeRuleHandler other;
    {
        EventTriggerRuleManager never(&other);
        EXPECT_EQ(EventTriggerLogger::Handler(), &other);
    }
    // The handler becomes null; the earlier host of the fixture's manager is not put back.
    EXPECT_EQ(EventTriggerLogger::Handler(), nullptr);
    EventTriggerRuleManager* second =
        static_cast<EventTriggerRuleManager*>(CreateEventTriggerRuleManager(&other));
    ASSERT_NE(second, nullptr);
    // The fixture's manager belongs to `host`, while `other` is installed now, so its destruction
    // must leave the handler alone.
    manager.reset();
    EXPECT_EQ(EventTriggerLogger::Handler(), &other);
    DestroyEventTriggerRuleManager(second);
    EXPECT_EQ(EventTriggerLogger::Handler(), nullptr);
}

// Runs three feeding threads against repeated saves and a shutdown, and checks that intake keeps
// giving one of its expected answers. The exact number of reports depends on timing and is not
// checked.
TEST_F(ManagerTest, ConcurrentIntakeSavesAndShutdown) {
    config.maxQueueSize = 50;
    ASSERT_TRUE(manager->Initialize(&config));
    const std::string rules =
        File(Group(kRelay, 1, Rule(5, "a") + "," + Rule(5, "b", ",\"Condition\":{\"PerID\":\"p\"}")) + "," +
             Group(kInput, 1, Rule(14, "c")) + "," + Group(kDevice, 1, Rule(14, "d")));
    ASSERT_TRUE(Load(rules));
    const std::string path = WriteFile(rules, "again.json");
    host.SetConversion(1, 1, MakeEvent(kInput, 1, 14));
    std::atomic<bool> stop{false};
    std::vector<std::thread> feeders;
    for (int t = 0; t < 3; ++t) {
        feeders.emplace_back([&, t] {
            // Start offsets 0, 1 and 2 with a step of 3 keep the threads' timestamps apart: the
            // first uses kTime + 3, + 6, the second kTime + 4, + 7, and so on.
            int64_t ts = kTime + t;
            while (!stop) {
                const EventTriggerEvent event = MakeEvent(kRelay, 1, 5, ts += 3, "", "p");
                const int a = manager->OnEventTriggered(&event);
                const int b = manager->OnEventLogTriggered(1, 1, kContext);
                // kQueueFull is normal when the feeders outrun the worker, and kNotReady once
                // Shutdown has begun.
                EXPECT_TRUE(a == kQueued || a == kQueueFull || a == kNotReady) << a;
                EXPECT_TRUE(b == kQueued || b == kQueueFull || b == kNotReady) << b;
            }
        });
    }
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(manager->UpdateRuleConfig(path.c_str(), nullptr));
    // Makes sure facts have really gone through both workers before the stop is tried.
    ASSERT_TRUE(host.WaitForReports(10));
    // Called while the feeders are still running, so that intake and shutdown overlap; they are
    // told to stop only afterwards.
    manager->Shutdown();
    stop = true;
    for (auto& feeder : feeders) feeder.join();
}

}  // namespace

/*
 * Drives the relay-filtering steps of the auth engine against a fake provider, checking both what
 * they leave in the AuthContext and which provider calls they make. A step reads context.relays,
 * may ask the provider for a list or a record, then moves refused relays to failedRelays with a
 * reason and fills in the response. CONTINUE hands the remaining relays on, while FAILED or
 * IGNORED ends the attempt with a message. The RelayFilter tests cover the list handling directly:
 * order, repeats and which reason wins. Provider and context are built afresh for each test or
 * table row, so tests can run in any order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LocalTimeFixture.h"
#include "auth_engine/processors/BleIntervalProcessor.h"
#include "auth_engine/processors/EntryRestrictionProcessor.h"
#include "auth_engine/processors/LockDownProcessor.h"
#include "auth_engine/processors/RelayFilter.h"
#include "auth_engine/processors/UnlockTypeProcessor.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using namespace auth_engine::processors;
using Relays = std::vector<std::string>;

// ---- BLE interval ------------------------------------------------------------

TEST(BleIntervalProcessor, OnlyBleWithUserAndRelaysIsChecked) {
    // Each row breaks one condition for the check: the open type is not BLE, there is no user, or
    // there are no relays.
    const struct {
        OpenDoorType type;
        bool user;
        Relays relays;
    } untouched[] = {{PIN, true, {"1"}}, {BLE, false, {"1"}}, {BLE, true, {}}};
    for (const auto& c : untouched) {
        FakeDataProvider provider;
        // With the interval not yet over, a step that did ask the provider would return IGNORED,
        // so CONTINUE here shows the check was skipped.
        provider.setBleIntervalPassed(false);
        AuthContext context;
        context.request.openDoorType = c.type;
        if (c.user) context.user = LocalTimeFixture::makeUser("");
        context.relays = c.relays;
        EXPECT_EQ(BleIntervalProcessor().process(context, provider), CONTINUE);
        EXPECT_TRUE(provider.calls().empty());
    }
}

TEST(BleIntervalProcessor, InsideTheIntervalIgnoredOtherwiseRecorded) {
    FakeDataProvider provider;
    AuthContext context;
    context.request.openDoorType = BLE;
    context.user = LocalTimeFixture::makeUser("", "P9");
    context.relays = {"1", "SA"};

    EXPECT_EQ(BleIntervalProcessor().process(context, provider), CONTINUE);
    EXPECT_EQ(provider.callsOf("recordBleOpen"), Relays{"P9|1,SA"});

    // The same provider and context run a second time, so the counts below span both runs: two
    // interval checks but a single record. An ignored open must not be recorded as if it had
    // happened.
    provider.setBleIntervalPassed(false);
    EXPECT_EQ(BleIntervalProcessor().process(context, provider), IGNORED);
    EXPECT_EQ(context.response.message, "BLE open interval");
    EXPECT_EQ(context.response.failCode, UNSPECIFIED);
    EXPECT_EQ(provider.countOf("recordBleOpen"), 1u);
    EXPECT_EQ(provider.countOf("checkBleOpenInterval"), 2u);
}

// ---- unlock type and lockdown ----------------------------------------------------

namespace {
// Selects the processor under test and, with it, the provider list to load, the expected reason
// and the provider call to count.
enum Step { UNLOCK, LOCK };

// One row of the table. PrintTo must stay in this type's namespace, because gtest finds it by
// argument-dependent lookup.
struct FilterCase {
    // Also becomes the test's name suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    Step step;
    Relays relays;
    // What the provider answers, in its own order. It may name relays that the request does not
    // contain.
    Relays hostList;
    int user;  // -1 none, else lockDownBypass
    ReaderType reader;
    OpenDoorType type;
    bool skip;
    // expected
    AuthResult result;
    Relays left;
    // Refused relays in the order of the request, without the "X" that the test body puts in
    // front.
    Relays dropped;
    // The provider's list exactly as returned, so it can differ from dropped. In LockAll the
    // request gives 1, SA but the response carries SA, 1, 7.
    Relays responseFailed;
    // Set as soon as the provider's list is not empty, even if no requested relay is hit and the
    // result is CONTINUE, as in UnlockHostNamesUnknownRelay.
    int failCode;
    std::string message;
    bool asked;
};

// A reader other than INTERNAL. The unlock type step skips it without asking the provider, while
// the lockdown step still filters it.
const ReaderType kReader1 = static_cast<ReaderType>(1);

// clang-format off
const FilterCase kFilterCases[] = {
    // name, step, relays, host list, user/bypass, reader, type, skipUnlockType,
    //   result, left, dropped, response failedRelays, failCode, message, host asked
    {"UnlockPartial", UNLOCK, {"1", "2"}, {"2"}, 0, INTERNAL, PIN, false,
     CONTINUE, {"1"}, {"2"}, {"2"}, 4, "", true},
    {"UnlockAll", UNLOCK, {"1", "2"}, {"2", "1"}, 0, INTERNAL, PIN, false,
     FAILED, {}, {"1", "2"}, {"2", "1"}, 4, "Forbidden open type for all relays", true},
    {"UnlockHostNamesUnknownRelay", UNLOCK, {"1"}, {"9"}, 0, INTERNAL, PIN, false,
     CONTINUE, {"1"}, {}, {"9"}, 4, "", true},
    {"UnlockNothingForbidden", UNLOCK, {"1"}, {}, 0, INTERNAL, PIN, false,
     CONTINUE, {"1"}, {}, {}, 0, "", true},
    {"UnlockOtherReader", UNLOCK, {"1"}, {"1"}, 0, kReader1, PIN, false,
     CONTINUE, {"1"}, {}, {}, 0, "", false},
    {"UnlockSkipFlag", UNLOCK, {"1"}, {"1"}, 0, INTERNAL, PIN, true,
     CONTINUE, {"1"}, {}, {}, 0, "", false},
    {"UnlockRelayKey", UNLOCK, {"1"}, {"1"}, -1, INTERNAL, RELAY_KEY, false,
     CONTINUE, {"1"}, {}, {}, 0, "", false},
    {"UnlockNoRelays", UNLOCK, {}, {"1"}, 0, INTERNAL, PIN, false,
     CONTINUE, {}, {}, {}, 0, "", false},
    {"UnlockWithoutUser", UNLOCK, {"1", "2"}, {"1"}, -1, INTERNAL, static_cast<OpenDoorType>(13), false,
     CONTINUE, {"2"}, {"1"}, {"1"}, 4, "", true},
    {"LockPartial", LOCK, {"1", "2"}, {"2"}, 0, INTERNAL, PIN, false,
     CONTINUE, {"1"}, {"2"}, {"2"}, 6, "", true},
    {"LockAll", LOCK, {"1", "SA"}, {"SA", "1", "7"}, 0, kReader1, PIN, false,
     FAILED, {}, {"1", "SA"}, {"SA", "1", "7"}, 6, "All relays are in lockdown", true},
    {"LockBypass", LOCK, {"1"}, {"1"}, 1, INTERNAL, PIN, false,
     CONTINUE, {"1"}, {}, {}, 0, "", false},
    {"LockZeroBypassIsNone", LOCK, {"1"}, {"1"}, 0, INTERNAL, PIN, false,
     FAILED, {}, {"1"}, {"1"}, 6, "All relays are in lockdown", true},
    {"LockWithoutUserHasNoBypass", LOCK, {"1"}, {"1"}, -1, INTERNAL, static_cast<OpenDoorType>(13), false,
     FAILED, {}, {"1"}, {"1"}, 6, "All relays are in lockdown", true},
    {"LockNoRelays", LOCK, {}, {"1"}, -1, INTERNAL, PIN, false,
     CONTINUE, {}, {}, {}, 0, "", false},
    {"LockNothingLocked", LOCK, {"1"}, {}, -1, INTERNAL, PIN, false,
     CONTINUE, {"1"}, {}, {}, 0, "", true},
};
// clang-format on

void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTable, Filters) {
    const FilterCase& c = GetParam();
    FakeDataProvider provider;
    if (c.step == UNLOCK) {
        provider.setForbiddenRelays(c.hostList);
    } else {
        provider.setLockedRelays(c.hostList);
    }
    AuthContext context;
    context.request.openDoorType = c.type;
    context.request.readerType = c.reader;
    context.skipUnlockType = c.skip;
    // A value of -1 leaves context.user empty, which is a different case from a user whose bypass
    // is 0.
    if (c.user >= 0) {
        context.user = LocalTimeFixture::makeUser("");
        context.user->lockDownBypass = c.user;
    }
    context.relays = c.relays;
    context.failedRelays = {"X"};  // refused by an earlier step
    context.relayFailReasons["X"] = "TimeCheck";

    const AuthResult result = c.step == UNLOCK ? UnlockTypeProcessor().process(context, provider)
                                               : LockDownProcessor().process(context, provider);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(context.relays, c.left);
    // The earlier refusal must stay in front, with the new ones appended after it.
    Relays failed = {"X"};
    failed.insert(failed.end(), c.dropped.begin(), c.dropped.end());
    EXPECT_EQ(context.failedRelays, failed);
    const char* reason = c.step == UNLOCK ? "UnlockType" : "LockDown";
    // Indexing a missing key yields an empty string, so a relay dropped without a reason fails the
    // comparison.
    for (const std::string& relay : c.dropped) EXPECT_EQ(context.relayFailReasons[relay], reason);
    EXPECT_EQ(context.relayFailReasons["X"], "TimeCheck");
    // Relay "X" is absent here: the response reports just this step's list, while
    // context.failedRelays accumulates across steps.
    EXPECT_EQ(context.response.failedRelays, c.responseFailed);
    EXPECT_EQ(context.response.failCode, c.failCode);
    EXPECT_EQ(context.response.message, c.message);
    if (c.result == FAILED) {
        EXPECT_EQ(context.response.result, FAILED);
    }
    const char* op = c.step == UNLOCK ? "getUnlockTypeForbiddenRelays" : "getLockedRelays";
    EXPECT_EQ(provider.countOf(op), c.asked ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(RelayFilters, FilterTable, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });
}  // namespace

TEST(UnlockTypeProcessor, AsksWithTheRelaysAndOpenType) {
    FakeDataProvider provider;
    AuthContext context;
    context.request.openDoorType = BLE;
    context.relays = {"1", "SA"};
    EXPECT_EQ(UnlockTypeProcessor().process(context, provider), CONTINUE);
    // The call is logged as the relays in request order joined by commas, then a bar and the
    // numeric open type, which is 10 for BLE.
    EXPECT_EQ(provider.callsOf("getUnlockTypeForbiddenRelays"), Relays{"1,SA|10"});
}

// ---- the shared list bookkeeping -------------------------------------------------

TEST(RelayFilter, RepeatsFromAPlaceOnAreDropped) {
    // Entries before the place are kept but still count as seen. In the second row the 2 at index
    // 2 is new and stays, while the 1 and 2 after it are dropped. A place past the end changes
    // nothing.
    const struct {
        Relays items;
        size_t from;
        Relays expected;
    } cases[] = {
        {{"1", "2", "1", "3", "2"}, 0, {"1", "2", "3"}},
        {{"1", "1", "2", "1", "2"}, 2, {"1", "1", "2"}},  // repeats before the place stay
        {{"SA", "1"}, 0, {"SA", "1"}},
        {{}, 0, {}},
        {{"1", "1"}, 5, {"1", "1"}},
    };
    for (const auto& c : cases) {
        Relays items = c.items;
        RelayFilter::dropRepeats(items, c.from);
        EXPECT_EQ(items, c.expected) << ::testing::PrintToString(c.items) << " from " << c.from;
    }
    Relays list = {"1", "1"};
    RelayFilter::addUnique(list, {"2", "1", "3", "2", ""});
    // Repeats already in the list survive, and the empty string is added like any other value. The
    // extra parentheses stop the macro from splitting the braces at their commas.
    EXPECT_EQ(list, (Relays{"1", "1", "2", "3", ""}));
}

TEST(RelayFilter, FailedRelaysKeepTheFirstReason) {
    AuthContext context;
    context.failedRelays = {"1"};
    context.relayFailReasons["1"] = "Holiday";
    context.relayFailReasons["3"] = "Stale";  // a reason without a listing is replaced
    // Being listed in failedRelays decides whether a reason is kept. Relay 1 is listed and keeps
    // Holiday; 3 is not, so Stale gives way to LockDown. The next call finds 3 listed and leaves
    // LockDown in place.
    RelayFilter::recordFailed(context, {"2", "1", "2", "3"}, "LockDown");
    RelayFilter::recordFailed(context, {"3", "4"}, "TimeCheck");
    EXPECT_EQ(context.failedRelays, (Relays{"1", "2", "3", "4"}));
    const std::map<std::string, std::string> reasons = {
        {"1", "Holiday"}, {"2", "LockDown"}, {"3", "LockDown"}, {"4", "TimeCheck"}};
    // Comparing the whole map also catches stray entries.
    EXPECT_EQ(context.relayFailReasons, reasons);
}

// A client's targets and a host's list, both thousands long.
TEST(RelayFilter, LongListsKeepTheirOrder) {
    std::vector<AuthTarget> targets;
    // Names wrap at 3000, so r0 to r999 occur twice. Both values of the first field contribute
    // relays.
    for (int i = 0; i < 4000; ++i) targets.push_back({i % 2, "r" + std::to_string(i % 3000)});
    // Already present, so r5 keeps the front place and is not added again: 3000 distinct names in
    // total.
    Relays relays = {"r5"};
    RelayFilter::addTargetRelays(relays, targets);
    ASSERT_EQ(relays.size(), 3000u);
    EXPECT_EQ(relays[1], "r0");
    EXPECT_EQ(relays.back(), "r2999");

    AuthContext context;
    context.relays = relays;
    Relays listed;
    // Odd names in descending order, r2999 down to r1, so the provider's order can be told apart
    // from the request's.
    for (int i = 2999; i >= 0; i -= 2) listed.push_back("r" + std::to_string(i));
    RelayFilter::dropListed(context, listed, "LockDown", LOCKDOWN);
    ASSERT_EQ(context.relays.size(), 1500u);  // the odd ones are listed, r5 among them
    EXPECT_EQ(context.relays[0], "r0");
    EXPECT_EQ(context.relays[1], "r2");
    ASSERT_EQ(context.failedRelays.size(), 1500u);
    // Refused relays follow the order of context.relays, where r5 leads, whereas the response
    // below keeps the descending order of the list.
    EXPECT_EQ(context.failedRelays[0], "r5");
    EXPECT_EQ(context.failedRelays[1], "r1");
    EXPECT_EQ(context.response.failedRelays, listed);
}

// ---- entry restriction --------------------------------------------------------------

class EntryRestrictionTest : public LocalTimeFixture {
protected:
    void SetUp() override {
        LocalTimeFixture::SetUp();
        config.entryRestrictionEnabled = true;
        // 1800 seconds is a window of 30 minutes.
        config.entryRestrictionWindowSec = 1800;
        provider.setConfig(config);
        context.request.openDoorType = PIN;
        // Type 1 and this perId form the record key "1:P0001" used below.
        context.user = makeUser("", "P0001", 1);
        context.relays = {"1", "2"};
    }
    AuthResult run() { return EntryRestrictionProcessor().process(context, provider); }

    AuthConfig config;
    FakeDataProvider provider;
    AuthContext context;
};

TEST_F(EntryRestrictionTest, RecordInsideTheWindowRefusesEveryRelay) {
    provider.addEntryRecord("1:P0001", kUptimeMs - 10 * 60 * 1000);  // ten minutes ago
    EXPECT_EQ(run(), FAILED);
    // The purge cutoff is the current uptime minus the window in milliseconds. A record ten
    // minutes old is newer than that, survives and causes the refusal.
    EXPECT_EQ(provider.callsOf("purgeEntryRecords"), Relays{std::to_string(kUptimeMs - 1800 * 1000)});
    EXPECT_EQ(provider.callsOf("getEntryRecord"), Relays{"1:P0001"});
    EXPECT_TRUE(context.relays.empty());
    EXPECT_EQ(context.failedRelays, (Relays{"1", "2"}));
    EXPECT_EQ(context.relayFailReasons["2"], "EntryRestriction");
    EXPECT_EQ(context.response.failedRelays, (Relays{"1", "2"}));
    EXPECT_EQ(context.response.failCode, UNSPECIFIED);
    EXPECT_EQ(context.response.result, FAILED);
    EXPECT_EQ(context.response.message, "Entry restriction active");
}

TEST_F(EntryRestrictionTest, PurgedRecordPasses) {
    // At 31 minutes the record is one minute older than the window, so the purge removes it.
    provider.addEntryRecord("1:P0001", kUptimeMs - 31 * 60 * 1000);
    provider.addEntryRecord("2:P0001", kUptimeMs);  // another user type, another key
    EXPECT_EQ(run(), CONTINUE);
    EXPECT_FALSE(provider.hasEntryRecord("1:P0001"));
    EXPECT_EQ(context.relays, (Relays{"1", "2"}));
    EXPECT_TRUE(context.failedRelays.empty());
}

TEST_F(EntryRestrictionTest, LargeWindowIsComputedIn64Bits) {
    config.entryRestrictionWindowSec = 3000000;  // × 1000 overflows 32 bits
    provider.setConfig(config);
    // The product is 3000000000 ms, leaving a cutoff of 4000000000 - 3000000000 = 1000000000.
    // Wrapped to signed 32 bits it would be -1294967296 and push the cutoff past the current time.
    setNow(kSat10am, 4000000000LL);
    EXPECT_EQ(run(), CONTINUE);
    EXPECT_EQ(provider.callsOf("purgeEntryRecords"), Relays{"1000000000"});
}

TEST_F(EntryRestrictionTest, NeverRestrictedWithoutRelaysUserPerIdOrWhenDisabled) {
    // The key a user with an empty perId would get, so looking it up instead of skipping such a
    // user would find a record and refuse.
    provider.addEntryRecord("1:", kUptimeMs);
    provider.addEntryRecord("1:P0001", kUptimeMs);
    {
        SCOPED_TRACE("no relays");
        context.relays.clear();
        EXPECT_EQ(run(), CONTINUE);
        // Just one relay is put back, which is why the final check expects a single entry.
        context.relays = {"1"};
    }
    {
        SCOPED_TRACE("no user");
        auto user = context.user;
        context.user.reset();
        EXPECT_EQ(run(), CONTINUE);
        context.user = user;
    }
    {
        SCOPED_TRACE("no perId");
        context.user->perId.clear();
        EXPECT_EQ(run(), CONTINUE);
        context.user->perId = "P0001";
    }
    // Checked before the config changes, so these three cases are shown to stop before any logged
    // provider call while the restriction is still enabled.
    EXPECT_TRUE(provider.calls().empty());
    {
        SCOPED_TRACE("disabled");
        config.entryRestrictionEnabled = false;
        provider.setConfig(config);
        EXPECT_EQ(run(), CONTINUE);
        // Called directly to show that this method honours the disabled flag itself, even with a
        // matching record present.
        EXPECT_FALSE(
            EntryRestrictionProcessor().isEntryRestricted(*context.user, config, provider, kUptimeMs));
    }
    EXPECT_TRUE(provider.calls().empty());
    EXPECT_EQ(context.relays, Relays{"1"});
}

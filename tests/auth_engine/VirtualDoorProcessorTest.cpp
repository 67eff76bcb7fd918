/*
 * Checks how VirtualDoorProcessor turns the user's schedule text and the requested relays into the
 * relays a request may open, and when it refuses. A table drives one parameterised test: a row
 * fills the config and the context, process() runs once, and the context and its response are
 * compared with the row's expected part. The plain tests after it look at the stored schedule map,
 * the early exit without a user, and parseScheduleRelay() called directly. No test shares a
 * provider or a context with another.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "auth_engine/processors/VirtualDoorProcessor.h"
#include "support/FakeDataProvider.h"

using namespace auth_engine;
using auth_engine::processors::VirtualDoorProcessor;
using Relays = std::vector<std::string>;
using Directions = std::map<ReaderType, std::map<RELAY_DIRECTION, Relays>>;

namespace {

const ReaderType kReader0 = INTERNAL;
const ReaderType kReader1 = static_cast<ReaderType>(1);
const ReaderType kReader2 = static_cast<ReaderType>(2);

// One row of the table. Rows are written as aggregates, so a field that is added or moved here
// shifts the meaning of the values in kCases.
struct VirtualDoorCase {
    const char* name;
    // Entries are "id-relays" split by semicolons. A relay is one digit or S plus a letter, so
    // "3-12" puts relays 1 and 2 under schedule 3, and "5-SA" puts SA under 5.
    std::string scheduleRelay;
    // Empty means the request names no relay, and then the union of the scheduled relays is used.
    Relays requested;
    ReaderType reader;
    OpenDoorType openType;
    bool enabled;
    // At readers 1 and 2, mode 1 lets the direction's list replace the scheduled relays: "3-2"
    // with the list 1, SA ends as 1, SA. In mode 0, or for a TEMP_KEY, the list only filters, so
    // relay 2 against that same list leaves nothing and the request fails.
    int mode;
    Directions directions;
    // Makes a missing direction list a refusal for the INTERNAL reader. Reader 1 without an entry
    // still goes on.
    bool cloud;
    bool exempt;        // request.virtualDoorExempt
    bool skipSchedule;  // request.virtualDoorSkipRelaySchedule
    bool skipDoor;      // context.skipVirtualDoor
    // expected
    AuthResult result;
    // Expected context.relays after the call. A refusal for the schedule or the reader leaves the
    // list as it stood, while narrowing to nothing leaves it empty.
    Relays relays;
    Relays failed;  // all with "NotInSchedule"
    // Stays 0 when no direction was chosen, but also when RELAY_DIRECTION_0 was, so accessible is
    // what tells those two apart.
    int direction;
    Relays accessible;
    std::string message;
    // Compared only for FAILED rows. After narrowing to nothing it holds the relays from before
    // the narrowing, for example 2 when context.relays is already empty.
    Relays responseFailed;
};

// Both directions match the scheduled relays 1 and 2, so the result shows which one is tried
// first: it is direction 2, leaving only relay 2.
const Directions kReader1Both = {{kReader1, {{RELAY_DIRECTION_1, {"1"}}, {RELAY_DIRECTION_2, {"2"}}}}};
const Directions kReader1Dir1 = {{kReader1, {{RELAY_DIRECTION_1, {"1", "SA"}}}}};
const Directions kReader2Dir1 = {{kReader2, {{RELAY_DIRECTION_1, {"1", "SA"}}}}};
const Directions kReader0Dir1 = {{kReader0, {{RELAY_DIRECTION_1, {"1"}}}}};
// The directions exist but name no relay. That counts as having no direction, so the scheduled
// relays pass unchanged.
const Directions kEmptyLists = {{kReader1, {{RELAY_DIRECTION_1, {}}, {RELAY_DIRECTION_2, {}}}}};
// Narrows 1 and 2 to relay 2 although the reported direction remains 0.
const Directions kDir0Only = {{kReader1, {{RELAY_DIRECTION_0, {"2"}}}}};
// The reader has an entry with nothing in it. The cloud rule must treat this like a reader that
// has no entry.
const Directions kReaderNoMap = {{kReader0, {}}};

// clang-format off
const VirtualDoorCase kCases[] = {
    // name, scheduleRelay, requested, reader, open type, enabled, mode, directions, cloud,
    //   virtualDoorExempt, virtualDoorSkipRelaySchedule, skipVirtualDoor,
    //   result, relays, failed ("NotInSchedule"), direction, accessibleDoors, message, response failedRelays
    {"PublicPinPasses", "3-2", {"1"}, kReader0, PUBLIC_PIN, true, 0, kReader0Dir1, true, false, false, false,
     CONTINUE, {"1"}, {}, 0, {}, "", {}},
    {"LatchPinPasses", "3-2", {"1"}, kReader0, LATCH_PIN, true, 0, kReader0Dir1, true, false, false, false,
     CONTINUE, {"1"}, {}, 0, {}, "", {}},
    {"RequestExemptPasses", "3-2", {"1"}, kReader0, PIN, true, 0, kReader0Dir1, true, true, false, false,
     CONTINUE, {"1"}, {}, 0, {}, "", {}},
    {"NoRequestedRelaysTakeTheUnion", "3-12;junk;5-SA;7-;5-1", {}, kReader0, PIN, false, 0, {}, false, false, false, false,
     CONTINUE, {"1", "2", "SA"}, {}, 0, {}, "", {}},
    {"EmptyScheduleRelayLeavesNothing", "", {}, kReader0, PIN, false, 0, {}, false, false, false, false,
     CONTINUE, {}, {}, 0, {}, "", {}},
    {"RequestedOutsideScheduleRefusedOthersGoOn", "3-12", {"3", "1", "SB"}, kReader0, PIN, false, 0, {}, false, false, false, false,
     CONTINUE, {"1"}, {"3", "SB"}, 0, {}, "", {}},
    {"NoRequestedRelayInSchedule", "3-12", {"3"}, kReader0, PIN, false, 0, {}, false, false, false, false,
     FAILED, {"3"}, {"3"}, 0, {}, "Requested relay is not in schedule", {"3"}},
    {"SkipRelayScheduleKeepsRequested", "3-12", {"3"}, kReader0, PIN, false, 0, {}, false, false, true, false,
     CONTINUE, {"3"}, {}, 0, {}, "", {}},
    {"SkipVirtualDoorFlag", "3-12", {}, kReader1, PIN, true, 0, kReader1Both, false, false, false, true,
     CONTINUE, {"1", "2"}, {}, 0, {}, "", {}},
    {"DisabledVirtualDoor", "3-12", {}, kReader1, PIN, false, 0, kReader1Both, false, false, false, false,
     CONTINUE, {"1", "2"}, {}, 0, {}, "", {}},
    {"CloudRuleOnInternalReader", "3-12", {}, kReader0, PIN, true, 0, {}, true, false, false, false,
     FAILED, {"1", "2"}, {}, 0, {}, "Virtual door reader access denied", {"1", "2"}},
    {"CloudRuleOnEmptyDirectionMap", "3-12", {}, kReader0, PIN, true, 0, kReaderNoMap, true, false, false, false,
     FAILED, {"1", "2"}, {}, 0, {}, "Virtual door reader access denied", {"1", "2"}},
    {"CloudRuleOnlyForInternalReader", "3-12", {}, kReader1, PIN, true, 0, {}, true, false, false, false,
     CONTINUE, {"1", "2"}, {}, 0, {}, "", {}},
    {"NoEntryWithoutCloudPasses", "3-12", {}, kReader0, PIN, true, 0, {}, false, false, false, false,
     CONTINUE, {"1", "2"}, {}, 0, {}, "", {}},
    {"DirectionTwoBeforeOne", "3-12", {}, kReader1, PIN, true, 0, kReader1Both, false, false, false, false,
     CONTINUE, {"2"}, {}, 2, {"2"}, "", {}},
    {"EmptyListsMeanNoDirection", "3-12", {}, kReader1, PIN, true, 0, kEmptyLists, false, false, false, false,
     CONTINUE, {"1", "2"}, {}, 0, {}, "", {}},
    {"DirectionZero", "3-12", {}, kReader1, PIN, true, 0, kDir0Only, false, false, false, false,
     CONTINUE, {"2"}, {}, 0, {"2"}, "", {}},
    {"ModeOneReplacesAtReaderOne", "3-2", {}, kReader1, PIN, true, 1, kReader1Dir1, false, false, false, false,
     CONTINUE, {"1", "SA"}, {}, 1, {"1", "SA"}, "", {}},
    {"ModeOneReplacesAtReaderTwo", "3-2", {}, kReader2, PIN, true, 1, kReader2Dir1, false, false, false, false,
     CONTINUE, {"1", "SA"}, {}, 1, {"1", "SA"}, "", {}},
    {"ModeOneNarrowsAtReaderZero", "3-12", {}, kReader0, PIN, true, 1, kReader0Dir1, false, false, false, false,
     CONTINUE, {"1"}, {}, 1, {"1"}, "", {}},
    {"ModeOneNarrowsForTempKey", "3-2", {}, kReader1, TEMP_KEY, true, 1, kReader1Dir1, false, false, false, false,
     FAILED, {}, {}, 1, {"1", "SA"}, "Virtual door access denied", {"2"}},
    {"NarrowedToNothing", "3-2", {}, kReader1, PIN, true, 0, kReader1Dir1, false, false, false, false,
     FAILED, {}, {}, 1, {"1", "SA"}, "Virtual door access denied", {"2"}},
};
// clang-format on

void PrintTo(const VirtualDoorCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state of its own; whatever a run needs comes from its row.
class VirtualDoorTable : public ::testing::TestWithParam<VirtualDoorCase> {};

// Runs one row through a fresh context, so the order of rows does not matter.
TEST_P(VirtualDoorTable, Decides) {
    const VirtualDoorCase& c = GetParam();
    FakeDataProvider provider;
    AuthConfig config;
    config.virtualDoorEnabled = c.enabled;
    config.virtualDoorMode = c.mode;
    config.readerDirectionRelays = c.directions;
    config.cloudVirtualDoorConfigured = c.cloud;
    provider.setConfig(config);

    AuthContext context;
    context.request.openDoorType = c.openType;
    context.request.readerType = c.reader;
    context.request.virtualDoorExempt = c.exempt;
    context.request.virtualDoorSkipRelaySchedule = c.skipSchedule;
    context.skipVirtualDoor = c.skipDoor;
    // A user is needed for the schedule rules to run at all. Without one, a PIN request that is
    // not exempt goes through untouched.
    context.user = std::make_shared<UserData>();
    context.user->scheduleRelay = c.scheduleRelay;
    context.relays = c.requested;

    EXPECT_EQ(VirtualDoorProcessor().process(context, provider), c.result);
    EXPECT_EQ(context.relays, c.relays);
    EXPECT_EQ(context.failedRelays, c.failed);
    for (const std::string& relay : c.failed) EXPECT_EQ(context.relayFailReasons[relay], "NotInSchedule");
    // The direction is stored twice, in the context and in the request, and the two must agree.
    EXPECT_EQ(context.accessDirection, c.direction);
    EXPECT_EQ(context.request.direction, c.direction);
    EXPECT_EQ(context.accessibleDoors, c.accessible);
    if (c.result == FAILED) {
        EXPECT_EQ(context.response.result, FAILED);
        // The refusals share this one code, so only the message tells an unscheduled relay, a
        // denied reader and an empty narrowing apart.
        EXPECT_EQ(context.response.failCode, SCHEDULE_DENIED);
        EXPECT_EQ(context.response.message, c.message);
        EXPECT_EQ(context.response.failedRelays, c.responseFailed);
    } else {
        EXPECT_EQ(context.response.message, "");
    }
}

INSTANTIATE_TEST_SUITE_P(VirtualDoor, VirtualDoorTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VirtualDoorCase>& info) {
                             // Becomes part of the test name, so googletest needs it to be unique
                             // and made of letters, digits and underscores only.
                             return info.param.name;
                         });

}  // namespace

// The map is filled even when the narrowing is skipped. That is why relay 9, which no schedule
// names, survives beside a complete map.
TEST(VirtualDoorProcessor, StoresTheRelayScheduleMap) {
    FakeDataProvider provider;
    AuthContext context;
    context.request.openDoorType = PIN;
    context.request.virtualDoorSkipRelaySchedule = true;  // skips only the narrowing
    context.user = std::make_shared<UserData>();
    context.user->scheduleRelay = "3-12;5-SA;x;-;4-;3-1;5-2";
    context.relays = {"9"};
    EXPECT_EQ(VirtualDoorProcessor().process(context, provider), CONTINUE);
    // "x", "-" and "4-" give no pair and drop out. The second "3-1" adds nothing, and "5-2"
    // appends 5 to relay 2 behind 3.
    const RelayScheduleMap expected = {{"1", {"3"}}, {"2", {"3", "5"}}, {"SA", {"5"}}};
    EXPECT_EQ(context.relayScheduleMap, expected);
    EXPECT_EQ(context.relays, Relays{"9"});
}

TEST(VirtualDoorProcessor, NeitherUserNorExemptionTouchesTheContext) {
    FakeDataProvider provider;
    AuthContext context;
    context.request.openDoorType = PIN;
    context.relays = {"1"};
    EXPECT_EQ(VirtualDoorProcessor().process(context, provider), CONTINUE);
    EXPECT_EQ(context.relays, Relays{"1"});
    EXPECT_TRUE(context.relayScheduleMap.empty());
    // The early return comes before the config is read, so the provider must not have been asked
    // for it.
    EXPECT_EQ(provider.configFetchCount(), 0);
}

// Order is by first appearance, not by value: "5-1" comes before "3-21", so relay 1 lists 5 before
// 3, and the repeats in "7-11" and "5-1111" are dropped.
TEST(VirtualDoorProcessor, RepeatedIdsAndRelaysKeepTheirFirstPlace) {
    auto parsed = VirtualDoorProcessor::parseScheduleRelay("5-1;3-21;5-2;3-1;7-11;5-1111");
    EXPECT_EQ(parsed.relayUnion, (Relays{"1", "2"}));
    EXPECT_EQ(parsed.relaySchedules.at("1"), (Relays{"5", "3", "7"}));
    EXPECT_EQ(parsed.relaySchedules.at("2"), (Relays{"3", "5"}));

    std::string text;
    Relays ascending, descending;
    for (int id = 1; id <= 2000; ++id) {
        text += std::to_string(id) + "-12;";
        ascending.push_back(std::to_string(id));
    }
    // Names the same ids again in reverse. Relays 1 and 2 already have them and keep their
    // ascending order, while SA appears here for the first time and so gets the descending one.
    for (int id = 2000; id >= 1; --id) {
        text += std::to_string(id) + "-21SA;";
        descending.push_back(std::to_string(id));
    }
    text += std::string(5000, '7') + "-" + std::string(5000, '9');  // one long id, its relay named often
    parsed = VirtualDoorProcessor::parseScheduleRelay(text);
    EXPECT_EQ(parsed.relayUnion, (Relays{"1", "2", "SA", "9"}));
    EXPECT_EQ(parsed.relaySchedules.at("1"), ascending);
    EXPECT_EQ(parsed.relaySchedules.at("2"), ascending);
    EXPECT_EQ(parsed.relaySchedules.at("SA"), descending);
    // The id is kept as text, so its length cannot overflow a number. The last entry also counts
    // without a closing semicolon.
    EXPECT_EQ(parsed.relaySchedules.at("9"), Relays{std::string(5000, '7')});
}

TEST(VirtualDoorProcessor, ParsesAnyScheduleRelayText) {
    // The literal is split before "2" because a hex escape takes in every hex digit that follows,
    // and "\x802" would be read as one character.
    const auto parsed = VirtualDoorProcessor::parseScheduleRelay(
        ";;-;--;3--1;;7-S;8-SAB,9 ;\xff-\x80"
        "2");
    // Unusable characters are skipped one at a time, not with their whole entry: "3--1" still
    // gives relay 1, and "8-SAB,9 " gives SA and 9. A lone S, as in "7-S", gives nothing.
    EXPECT_EQ(parsed.relayUnion, (Relays{"1", "SA", "9", "2"}));
    EXPECT_EQ(parsed.relaySchedules.at("1"), Relays{"3"});
    EXPECT_EQ(parsed.relaySchedules.at("SA"), Relays{"8"});
    EXPECT_EQ(parsed.relaySchedules.at("2"), Relays{"\xff"});
}

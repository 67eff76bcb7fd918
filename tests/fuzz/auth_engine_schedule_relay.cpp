// A user's relay-schedule text and requested relays come from the host's user
// store: run any bytes through the virtual-door step and check what it leaves.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "auth_engine/processors/VirtualDoorProcessor.h"
#include "support/FakeDataProvider.h"

namespace {
// Stops through abort() rather than assert(), so the checks still run in a build with NDEBUG.
void require(bool condition) {
    if (!condition) std::abort();
}
// Sets, so that checking many relays against many stays n log n.
std::set<std::string> setOf(const std::vector<std::string>& list) {
    return std::set<std::string>(list.begin(), list.end());
}
}  // namespace

// Byte 0 picks the reader, the mode and the flags; the rest is
// "<scheduleRelay>\n<requested relays>".
int fuzzAuthScheduleRelay(const uint8_t* data, size_t size) {
    using namespace auth_engine;
    // The flag byte must exist: with size 0, the size - 1 below would wrap around to a huge
    // length.
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t newline = text.find('\n');
    // With no newline, find() gives npos and substr(0, npos) takes the whole text, so everything
    // is schedule text and nothing is requested.
    const std::string scheduleRelay = text.substr(0, newline);
    const std::string requested = newline == std::string::npos ? std::string() : text.substr(newline + 1);

    FakeDataProvider provider;
    AuthConfig config;
    config.virtualDoorEnabled = flags & 0x01;
    config.virtualDoorMode = (flags >> 1) & 0x01;
    config.cloudVirtualDoorConfigured = flags & 0x04;
    config.readerDirectionRelays[static_cast<ReaderType>(1)][RELAY_DIRECTION_1] = {"1", "SA"};
    config.readerDirectionRelays[INTERNAL][RELAY_DIRECTION_2] = {"2"};
    provider.setConfig(config);

    AuthContext context;
    context.request.openDoorType = (flags & 0x08) ? TEMP_KEY : PIN;
    // The shift keeps bits 4 to 7, so the two skip flags below also move the reader type: 0x10
    // gives 1, 0x40 gives 4 % 3 = 1 and 0x80 gives 8 % 3 = 2.
    context.request.readerType = static_cast<ReaderType>((flags >> 4) % 3);
    context.request.virtualDoorSkipRelaySchedule = flags & 0x40;
    context.skipVirtualDoor = flags & 0x80;
    context.user = std::make_shared<UserData>();
    context.user->scheduleRelay = scheduleRelay;
    context.relays = parseRelayString(requested);
    // Copied before the step runs, since process() may change context.relays and the origin check
    // below needs the relays as requested.
    const std::vector<std::string> before = context.relays;

    const AuthResult result = processors::VirtualDoorProcessor().process(context, provider);
    require(result == CONTINUE || result == FAILED);
    const auto parsed = processors::VirtualDoorProcessor::parseScheduleRelay(scheduleRelay);
    // Together with the membership test in the loop, equal sizes mean that the map holds exactly
    // the relays of the parsed union.
    require(context.relayScheduleMap.size() == parsed.relayUnion.size());
    const std::set<std::string> scheduled = setOf(parsed.relayUnion);
    for (const auto& entry : context.relayScheduleMap) {
        require(scheduled.count(entry.first) == 1 && !entry.second.empty());
    }
    const std::set<std::string> requestedBefore = setOf(before);
    const std::set<std::string> accessible = setOf(context.accessibleDoors);
    for (const std::string& relay : context.relays) {
        require(!relay.empty() && relay.size() <= 2);
        // The step may drop relays but not invent them: each one left was requested, is named by
        // the schedule text or is listed in accessibleDoors.
        require(requestedBefore.count(relay) == 1 || scheduled.count(relay) == 1 ||
                accessible.count(relay) == 1);
    }
    // Checked one way only: a reason without a failed relay passes.
    for (const std::string& relay : context.failedRelays) require(context.relayFailReasons.count(relay) == 1);
    // A FAILED result has to carry a message, while CONTINUE may come with or without one.
    require(result == CONTINUE || !context.response.message.empty());
    return 0;
}

#ifdef FUZZ_ENTRY
// Kept apart from the check itself, which has external linkage and so can be called without
// libFuzzer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzAuthScheduleRelay(data, size);
}
#endif

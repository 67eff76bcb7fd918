/*
 * Narrows the relays of a known user in two stages. process first parses the user's scheduleRelay
 * text, stores the ids of each relay in context.relayScheduleMap for the later time check, and
 * keeps only requested relays found in that text. applyVirtualDoor then matches what is left
 * against the doors configured for the reader and its direction. The order matters, since the
 * second stage works on the relays the first one leaves. Each stage fails the request when none of
 * its relays survive.
 */
#include "auth_engine/processors/VirtualDoorProcessor.h"

#include <utility>

#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/RelayFilter.h"
#include "auth_engine/processors/StepOutcome.h"

namespace auth_engine {
namespace processors {

namespace {
const char* resultText(AuthResult result) {
    return AuthLogger::authResultToString(result);
}
}  // namespace

// Turns entries of the form id-relays into the reverse view, from each relay to its ids. If entry
// 3 names relays A and B and entry 5 names B, the union is A, B and the lists are A: 3 and B: 3,
// 5. The union keeps the order of first mention.
VirtualDoorProcessor::ScheduleRelays VirtualDoorProcessor::parseScheduleRelay(
    const std::string& scheduleRelay) {
    // Entry numbers start at 1, so a lastEntry of 0 marks a list that no entry has touched yet.
    struct Listed {
        size_t lastEntry = 0;
        std::vector<std::string> ids;
    };
    ScheduleRelays parsed;
    std::map<std::string, Listed> lists;
    size_t entryNumber = 0;
    size_t start = 0;
    while (start <= scheduleRelay.size()) {
        size_t end = scheduleRelay.find(';', start);
        if (end == std::string::npos) end = scheduleRelay.size();
        const std::string entry = scheduleRelay.substr(start, end - start);
        const size_t dash = entry.find('-');
        // An entry without a dash names no relays and is skipped. Only the first dash separates,
        // so later ones stay in the relay part.
        if (dash != std::string::npos) {
            ++entryNumber;
            const std::string scheduleId = entry.substr(0, dash);
            for (const std::string& relay : parseRelayString(entry.substr(dash + 1))) {
                // try_emplace inserts only if the relay is new and reports that in second, so each
                // relay joins the union once.
                const auto list = lists.try_emplace(relay);
                if (list.second) parsed.relayUnion.push_back(relay);
                // An entry that names a relay again gives it no second copy of its id.
                Listed& listed = list.first->second;
                if (listed.lastEntry == entryNumber) continue;
                listed.lastEntry = entryNumber;
                listed.ids.push_back(scheduleId);
            }
        }
        start = end + 1;
    }
    for (auto& list : lists) {
        // lastEntry catches repeats only inside one entry. The same id in two separate entries is
        // removed here.
        RelayFilter::dropRepeats(list.second.ids);
        parsed.relaySchedules.emplace(list.first, std::move(list.second.ids));
    }
    return parsed;
}

AuthResult VirtualDoorProcessor::process(AuthContext& context, IDataProvider& provider) {
    const AuthRequest& request = context.request;
    // These PINs bring relays of their own and no user, so there is no schedule text to match them
    // against.
    if (request.openDoorType == PUBLIC_PIN || request.openDoorType == LATCH_PIN) {
        AuthLogger::info("[VirtualDoorProcessor:%d] openType=%d skips, result=%s", __LINE__,
                         static_cast<int>(request.openDoorType), resultText(CONTINUE));
        return CONTINUE;
    }
    if (!context.user) {
        AuthLogger::info("[VirtualDoorProcessor:%d] no user, result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    // This exemption leaves before the schedule text is parsed, so relayScheduleMap is not filled
    // here. skipVirtualDoor further down skips only the door stage.
    if (request.virtualDoorExempt) {
        AuthLogger::info("[VirtualDoorProcessor:%d] virtualDoor skip/exempt, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }

    const std::string& scheduleRelay = context.user->scheduleRelay;
    AuthLogger::info("[VirtualDoorProcessor:%d] scheduleRelay=%s", __LINE__,
                     scheduleRelay.empty() ? "(empty)" : scheduleRelay.c_str());
    ScheduleRelays parsed = parseScheduleRelay(scheduleRelay);
    AuthLogger::info("[VirtualDoorProcessor:%d] relayUnion=%s", __LINE__,
                     joinRelayVector(parsed.relayUnion).c_str());
    // Filled before the relays are filtered and even when that filter is skipped, because
    // TimeCheckProcessor reads it. An empty schedule text gives an empty map.
    context.relayScheduleMap = parsed.relaySchedules;
    for (const auto& entry : context.relayScheduleMap) {
        AuthLogger::info("[VirtualDoorProcessor:%d] relayScheduleMap[%s] has %d schedule(s)", __LINE__,
                         entry.first.c_str(), static_cast<int>(entry.second.size()));
    }

    if (request.virtualDoorSkipRelaySchedule) {
        AuthLogger::info("[VirtualDoorProcessor:%d] skip relay schedule check, result=%s", __LINE__,
                         resultText(CONTINUE));
    } else if (!context.relays.empty()) {
        // A copy, because context.relays is replaced below and a refusal has to report everything
        // that was asked for.
        const std::vector<std::string> requested = context.relays;
        const RelayFilter::NameSet scheduled(parsed.relayUnion);
        std::vector<std::string> kept;
        std::vector<std::string> notScheduled;
        for (const std::string& relay : requested) {
            if (scheduled.contains(relay)) {
                kept.push_back(relay);
            } else {
                AuthLogger::info("[VirtualDoorProcessor:%d] requested relay=%s not in scheduleRelay",
                                 __LINE__, relay.c_str());
                notScheduled.push_back(relay);
            }
        }
        RelayFilter::recordFailed(context, notScheduled, "NotInSchedule");
        if (kept.empty()) {
            StepOutcome::refuse(context, SCHEDULE_DENIED, "Requested relay is not in schedule");
            // Set after the refusal so that the response names the whole request.
            context.response.failedRelays = requested;
            AuthLogger::info("[VirtualDoorProcessor:%d] no requested relays in schedule, result=%s", __LINE__,
                             resultText(FAILED));
            return FAILED;
        }
        context.relays = kept;
    } else {
        // No particular relay was asked for, so the user gets every relay in the schedule text.
        // This list may be empty, and that is not a refusal here.
        context.relays = parsed.relayUnion;
    }

    const AuthConfig config = provider.getAuthConfig();
    AuthLogger::info("[VirtualDoorProcessor:%d] virtualDoorMode=%d", __LINE__, config.virtualDoorMode);
    if (context.skipVirtualDoor) {
        AuthLogger::info("[VirtualDoorProcessor:%d] virtualDoor skip/exempt, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }
    if (!config.virtualDoorEnabled) {
        AuthLogger::info("[VirtualDoorProcessor:%d] virtualDoor disabled, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }
    return applyVirtualDoor(context, config);
}

// Picks the reader's doors for one direction, then either replaces the relays with them or keeps
// the relays that are among them. A reader without doors passes unchanged, apart from the internal
// one under a cloud configuration.
AuthResult VirtualDoorProcessor::applyVirtualDoor(AuthContext& context, const AuthConfig& config) {
    const ReaderType reader = context.request.readerType;
    AuthLogger::info("[VirtualDoorProcessor:%d] context.request.readerType=%d", __LINE__,
                     static_cast<int>(reader));
    const auto readerIt = config.readerDirectionRelays.find(reader);
    if (readerIt == config.readerDirectionRelays.end() || readerIt->second.empty()) {
        // With a cloud configuration in place, an internal reader that has no doors is refused; in
        // all other cases a missing entry means no restriction.
        if (config.cloudVirtualDoorConfigured && reader == INTERNAL) {
            StepOutcome::refuse(context, SCHEDULE_DENIED, "Virtual door reader access denied");
            context.response.failedRelays = context.relays;
            AuthLogger::info(
                "[VirtualDoorProcessor:%d] no virtualDoor for reader, result=%s, "
                "cloudVirtualDoorConfigured=%d",
                __LINE__, resultText(FAILED), config.cloudVirtualDoorConfigured ? 1 : 0);
            return FAILED;
        }
        AuthLogger::info("[VirtualDoorProcessor:%d] no virtualDoor for reader, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }

    const std::map<RELAY_DIRECTION, std::vector<std::string>>& directions = readerIt->second;
    const std::vector<std::string>* doors = nullptr;
    RELAY_DIRECTION direction = RELAY_DIRECTION_0;
    // The first direction in this order that has doors wins, and the others are not merged in. A
    // reader with doors under 0 and 2 uses those of 2.
    for (RELAY_DIRECTION candidate : {RELAY_DIRECTION_2, RELAY_DIRECTION_1, RELAY_DIRECTION_0}) {
        const auto it = directions.find(candidate);
        if (it != directions.end() && !it->second.empty()) {
            doors = &it->second;
            direction = candidate;
            break;
        }
    }
    if (!doors) {
        AuthLogger::info("[VirtualDoorProcessor:%d] no direction configured for reader, result=%s", __LINE__,
                         resultText(CONTINUE));
        return CONTINUE;
    }

    // The direction is written to both the context and the request, so the two must be changed
    // together.
    context.accessDirection = direction;
    context.request.direction = direction;
    context.accessibleDoors = *doors;
    AuthLogger::info("[VirtualDoorProcessor:%d] accessibleDoors->size()=%d", __LINE__,
                     static_cast<int>(context.accessibleDoors.size()));
    AuthLogger::info("[VirtualDoorProcessor:%d] processedRelays=%s", __LINE__,
                     joinRelayVector(context.relays).c_str());

    // In this mode the reader's doors replace the relays and are not intersected with them.
    // Temporary keys and other readers go on to the intersection below.
    if (config.virtualDoorMode == 1 && context.request.openDoorType != TEMP_KEY &&
        (reader == 1 || reader == 2)) {
        context.relays = context.accessibleDoors;
        AuthLogger::info("[VirtualDoorProcessor:%d] virtual door override relays=%s", __LINE__,
                         joinRelayVector(context.relays).c_str());
        AuthLogger::info("[VirtualDoorProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }
    // Must come before the intersection, which would give an empty result and turn this pass into
    // a refusal.
    if (context.relays.empty()) {
        AuthLogger::info("[VirtualDoorProcessor:%d] no relays, result=%s", __LINE__, resultText(CONTINUE));
        return CONTINUE;
    }

    // Kept for the refusal, since context.relays is overwritten first. With relays A and B and
    // doors B and C, only B remains; with A alone nothing does, and A is reported as failed.
    const std::vector<std::string> before = context.relays;
    const RelayFilter::NameSet accessible(context.accessibleDoors);
    std::vector<std::string> valid;
    for (const std::string& relay : before) {
        if (accessible.contains(relay)) {
            valid.push_back(relay);
        } else {
            AuthLogger::info("[VirtualDoorProcessor:%d] relay=%s not accessible", __LINE__, relay.c_str());
        }
    }
    context.relays = valid;
    AuthLogger::info("[VirtualDoorProcessor:%d] validRelays=%s", __LINE__, joinRelayVector(valid).c_str());
    if (valid.empty()) {
        StepOutcome::refuse(context, SCHEDULE_DENIED, "Virtual door access denied");
        context.response.failedRelays = before;
        AuthLogger::info("[VirtualDoorProcessor:%d] result=%s, reason=%s", __LINE__, resultText(FAILED),
                         context.response.message.c_str());
        return FAILED;
    }
    AuthLogger::info("[VirtualDoorProcessor:%d] result=%s", __LINE__, resultText(CONTINUE));
    return CONTINUE;
}

AUTH_ENGINE_REGISTER_PROCESSOR("VirtualDoor", VirtualDoorProcessor);

}  // namespace processors
}  // namespace auth_engine

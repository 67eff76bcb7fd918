// What a request goes through after its chain: the unlock options offer, then
// the anti-passback, interlock and parking phases each relay still waits for,
// how their outcomes merge into what the host hears, their timeouts, and the
// host's own interlock check (a phase without a chain).
// Touches the stored phases (independentContexts, decidedPhases and a phase's
// sub-requests) only under `mutex`, and never holds it while a step, the
// host's provider or a callback runs. The host's answers reach a stored phase
// through deliverAnswer in AuthEngine.cpp.

#include "auth_engine/AuthEngine.h"

#include <exception>
#include <set>
#include <utility>

#include "auth_engine/AuthLogger.h"
#include "auth_engine/EngineSupport.h"
#include "auth_engine/IdNumbers.h"
#include "auth_engine/processors/AntiPassbackProcessor.h"
#include "auth_engine/processors/InterlockProcessor.h"
#include "auth_engine/processors/ParkingRestrictionProcessor.h"
#include "auth_engine/processors/RelayFilter.h"

namespace auth_engine {

namespace {
using processors::RelayFilter;

// In seconds of uptime. Unlike the timeouts of the three peer checks this one is not taken from
// the host's configuration. An offer left unanswered this long is ended by
// checkTimeoutForIndependentRequests with UNLOCK_OPTIONS_CANCELED.
constexpr int kUnlockOptionsTimeoutSec = 30;
// Ids of synchronous requests that enter an offer or a phase; never "req_".
const std::string kSyncIdPrefix = "sync_";

// Types 0 and 1 both name a relay, and buildAuthTargetsForRelays picks between them by the relay's
// name. Other types, such as the type 2 built from a user's webRelay, wait for no phase and count
// as a success of their own.
bool isRelayTarget(const AuthTarget& target) {
    return target.type == 0 || target.type == 1;
}

// The parts every phase shares: a copy of the context with a fresh response,
// stored under "<parent>_ind_<name>".
AuthEngine::IndependentAsyncContext newPhase(
    const AuthContext& context, const AuthCallback& callback, const std::string& name,
    const std::string& parentId, const std::vector<std::string>& relays,
    const std::map<std::string, std::vector<AsyncRequestType>>& relayPhases, int timeoutSec, int64_t now) {
    AuthEngine::IndependentAsyncContext phase;
    phase.context = context;
    phase.context.phase = name;
    // The chain's outcome must not be mistaken for the phase's. A phase that needs it copies the
    // response back in after this call, as the antipassback phase does.
    phase.context.response = AuthResponse();
    phase.context.response.phase = name;
    phase.context.relays = relays;
    phase.context.requestId = parentId + "_ind_" + name;
    phase.phase = name;
    phase.callback = callback;
    phase.startUptime = now;
    phase.timeoutSec = timeoutSec;
    phase.parentRequestId = parentId;
    phase.relayPhases = relayPhases;
    return phase;
}
}  // namespace

// ---- after the chain -------------------------------------------------------

std::string AuthEngine::phaseBaseId(const AuthContext& context) {
    // A queued request lends its own id, so "req_7_1200" leads to phases such as
    // "req_7_1200_ind_parking".
    if (!context.requestId.empty()) return context.requestId;
    // Synchronous requests carry no id; give each its own so that two of them in
    // the same phase never share a phase id, nor a later one a reset ended.
    return kSyncIdPrefix + std::to_string(IdNumbers::next(IdNumbers::SyncRequest));
}

// Returns false when the engine is no longer running. The phase is then dropped together with its
// copy of the callback, so the calling method must tell the waiting side itself, through
// callBackShutdown or a result of its own.
bool AuthEngine::storePhase(const std::string& id, IndependentAsyncContext phase) {
    // Under the lock reset clears `running` by: a phase stored before is swept
    // and called back by reset, and none is stored after.
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) return false;
    // Phase ids are built from the request id and the phase name, so an id can come up again. A
    // mark left by an earlier holder must not count against the new phase.
    decidedPhases.erase(id);
    independentContexts[id] = std::move(phase);
    return true;
}

// Used when storePhase refused a phase. The context handed over is an empty one and nothing is
// reported to the host's provider: the caller learns just the id and the failure.
void AuthEngine::callBackShutdown(const AuthCallback& callback, const std::string& id) {
    invokeCallback(callback, id, failedResponse("Engine shutdown"), AuthContext());
}

// The empty base id means that none has been chosen yet; postSyncPhase makes one when it first has
// something to store. A resumed offer calls postSyncPhase directly, because it may already have
// one.
void AuthEngine::processPostSyncPhase(AuthContext& context, const AuthCallback& callback) {
    postSyncPhase(context, callback, "");
}

// Splits the relays into refused ones and candidates, then either stops at an unlock options offer
// or sorts the candidates by the checks they still need. Relays without a check open in the first
// answer. Of the phases only the first that applies starts here, in the order antipassback,
// interlock, parking; resumeIndependentAsync starts the later ones from relayPhases.
void AuthEngine::postSyncPhase(AuthContext& context, const AuthCallback& callback, std::string baseId) {
    auto dataProvider = currentProvider();
    const AuthConfig config = fetchConfig(dataProvider);
    AuthResponse& response = context.response;

    // A failed relay counts as refused only with a recorded reason other than "VirtualDoor".
    // Without one it is not named as refused here, and it stays a candidate if context.relays
    // lists it.
    std::vector<std::string> refused;
    for (const std::string& relay : context.failedRelays) {
        auto reason = context.relayFailReasons.find(relay);
        if (reason != context.relayFailReasons.end() && reason->second != "VirtualDoor")
            refused.push_back(relay);
    }
    std::vector<std::string> candidates;
    const RelayFilter::NameSet refusedSet(refused);
    for (const std::string& relay : context.relays)
        if (!refusedSet.contains(relay)) candidates.push_back(relay);

    // A failed chain opens nothing, so the remaining candidates become refusals too. A reason that
    // is already recorded is more exact than "AuthFailed" and is kept. If no relay was collected
    // at all, the answer falls back to the relays the response named, or else to the accessible
    // doors.
    if (response.result == FAILED) {
        for (const std::string& relay : candidates) {
            refused.push_back(relay);
            if (!context.relayFailReasons.count(relay)) context.relayFailReasons[relay] = "AuthFailed";
        }
        candidates.clear();
        if (refused.empty())
            refused = !response.failedRelays.empty() ? response.failedRelays : context.accessibleDoors;
    }

    // A choice needs at least two relays: with A, B and C requested and B refused, the offer holds
    // A and C. unlockOptionsDone is set once the user has chosen, which keeps a choice of two
    // relays from being offered again.
    if (config.unlockOptionsEnabled && !context.unlockOptionsDone && candidates.size() >= 2) {
        if (baseId.empty()) baseId = phaseBaseId(context);
        const std::string optionsId = baseId + "_ind_unlock_options";
        IndependentAsyncContext offer;
        // Copied before the response is replaced by the pending answer below, so the stored offer
        // keeps the chain's own response and not UNLOCK_OPTIONS_PENDING.
        offer.context = context;
        offer.context.phase = "sync";
        offer.context.relays = candidates;
        offer.context.requestId = optionsId;
        offer.phase = "unlock_options";
        offer.callback = callback;
        offer.startUptime = getUptimeSeconds();
        offer.timeoutSec = kUnlockOptionsTimeoutSec;
        offer.parentRequestId = baseId;
        // The chain's refusal codes belong to the relays it refused, not to
        // whatever the user answers: a cancel is 44 and a choice starts clean.
        offer.context.response.failCode = UNSPECIFIED;
        offer.context.response.message.clear();
        // The offer is stored before the caller hears its id, so an answer given from inside the
        // callback already finds it.
        if (!storePhase(optionsId, std::move(offer))) {
            callBackShutdown(callback, optionsId);
            return;
        }
        context.phase = "sync";
        AuthResponse pending;
        pending.result = UNLOCK_OPTIONS_PENDING;
        pending.phase = "sync";
        pending.failedRelays = refused;
        pending.optionsId = optionsId;
        pending.optionRelays = candidates;
        // response refers to context.response, so a synchronous caller that reads its context also
        // sees the pending result, the options id and the relays to choose from.
        response = pending;
        AuthLogger::info("[AuthEngine::processPostSyncPhase] UnlockOptions pending, optionsId=%s, relays=%d",
                         optionsId.c_str(), static_cast<int>(candidates.size()));
        report(context, UNLOCK_OPTIONS_PENDING);
        invokeCallback(callback, context.requestId, response, context);
        return;
    }

    const bool eligibleUser = context.user && (context.user->userType == 1 || context.user->userType == 2);
    const bool parkingApplies = config.parkingRestrictionEnabled &&
                                context.request.openDoorType == LICENSE_PLATE && context.user &&
                                context.user->userType == 1;
    std::vector<std::string> apRelays, ilRelays, parkingRelays, apParkingRelays, parkingOnlyRelays, immediate;
    RelayPhases relayPhases;
    // The order of the pushes is the order in which the relay passes its phases, since a phase
    // looks at the front of this list. A relay that needs all three gets ANTI_PASSBACK, INTERLOCK,
    // PARKING and also stands in each of the three relay lists; one that needs none goes to
    // immediate.
    for (const std::string& relay : candidates) {
        auto ap = config.antiPassbackRelayMap.find(relay);
        auto il = config.interlockRelayMap.find(relay);
        const bool needsAp = config.antiPassbackEnabled && eligibleUser &&
                             context.request.openDoorType != REMOTE_CONTROL &&
                             ap != config.antiPassbackRelayMap.end() && ap->second != 0;
        const bool needsIl = config.interlockEnabled && il != config.interlockRelayMap.end() && il->second;
        std::vector<AsyncRequestType> checks;
        if (needsAp) {
            apRelays.push_back(relay);
            checks.push_back(ANTI_PASSBACK);
        }
        if (needsIl) {
            ilRelays.push_back(relay);
            checks.push_back(INTERLOCK);
        }
        if (parkingApplies) {
            parkingRelays.push_back(relay);
            (needsAp ? apParkingRelays : parkingOnlyRelays).push_back(relay);
            checks.push_back(PARKING);
        }
        if (checks.empty())
            immediate.push_back(relay);
        else
            relayPhases[relay] = checks;
    }

    // A non-relay target or the user's webRelay makes the request a success even if no relay opens
    // now, provided the chain itself did not fail.
    bool webSuccess = context.user && !context.user->webRelay.empty();
    for (const AuthTarget& target : context.targets)
        if (!isRelayTarget(target)) webSuccess = true;
    webSuccess = webSuccess && response.result != FAILED;

    context.phase = "sync";
    response.phase = "sync";
    response.successRelays = immediate;
    response.failedRelays = refused;
    // One relay that opens now is enough for SUCCESS, even beside refused ones, which are then
    // named in failedRelays. With nothing to open, a refusal turns the result into FAILED. If all
    // relays still wait for a phase, the chain's result stays as it was.
    if (!immediate.empty() || webSuccess) {
        response.result = SUCCESS;
        buildAuthTargetsForRelays(context, immediate, true);
    } else {
        response.targets.clear();
        if (!refused.empty() || response.result == FAILED) response.result = FAILED;
    }
    // A success carries a refusal code only for a relay it names as refused,
    // also the one a synchronous caller gets while every relay awaits a phase.
    if (response.result == SUCCESS && refused.empty()) response.failCode = UNSPECIFIED;

    // False when each candidate waits for a phase and nothing was refused: the caller then hears
    // nothing yet, and the first outcome comes from the phase.
    const bool reportNow = !immediate.empty() || !refused.empty() || webSuccess || response.result == FAILED;
    if (reportNow) {
        report(context, response.result);
        invokeCallback(callback, context.requestId, response, context);
    }

    if (relayPhases.empty()) {
        // Nothing to open, refuse or check: the caller still hears once.
        if (!reportNow) invokeCallback(callback, context.requestId, response, context);
        return;
    }
    // Chosen this late so that a synchronous request without a phase uses up no number. The number
    // goes only into the phase ids; context.requestId stays empty.
    if (baseId.empty()) baseId = phaseBaseId(context);

    if (!apRelays.empty()) {
        IndependentAsyncContext phase =
            newPhase(context, callback, "antipassback", baseId, apRelays, relayPhases,
                     config.antiPassbackTimeoutSec, getUptimeSeconds());
        const std::string phaseId = phase.context.requestId;
        phase.context.response = response;  // this phase carries the immediate outcome on
        phase.context.antiPassbackPhaseRelays = apRelays;
        phase.context.parkingRelays = parkingRelays;
        // Prepared as the step will: an answer that arrives while the requests
        // go out finds its relay in the stored phase.
        phase.context.antiPassbackResults.clear();
        for (const std::string& relay : apRelays) phase.context.antiPassbackResults[relay].relay = relay;
        // Counted from the map and not from apRelays: a relay listed twice has a single entry and
        // gets a single decision, so counting it twice would leave the phase waiting.
        phase.context.antiPassbackPending = static_cast<int>(phase.context.antiPassbackResults.size());
        phase.interlockRelays = ilRelays;
        phase.parkingRelays = parkingRelays;
        phase.antiPassbackParkingRelays = apParkingRelays;
        phase.parkingOnlyRelays = parkingOnlyRelays;
        // The step runs without the mutex and therefore works on a copy, while answers may already
        // be changing the stored phase. What the step settled is merged back below.
        AuthContext working = phase.context;
        if (!storePhase(phaseId, std::move(phase))) {
            callBackShutdown(callback, phaseId);
            return;
        }
        auto step =
            std::dynamic_pointer_cast<processors::AntiPassbackProcessor>(findProcessor("AntiPassback"));
        if (!step) return;  // only the phase timeout ends it
        // Stays FAILED if the step does not complete. As that is not ASYNC_PENDING, the phase is
        // then resumed at once instead of waiting for its timeout.
        AuthResult apResult = FAILED;
        // The configuration the relays were sorted by, so the step asks about
        // exactly the relays the phase waits for.
        if (!callStep("processPostSyncPhase",
                      [&] { apResult = step->processRelays(working, *dataProvider, apRelays, config); })) {
            // What could not be asked about is refused, as an offline relay is.
            for (auto& entry : working.antiPassbackResults) {
                if (entry.second.done) continue;
                entry.second.status = FAILED;
                entry.second.done = true;
            }
        }
        AuthLogger::info(
            "[AuthEngine::processPostSyncPhase] Saved independent AP context: requestId=%s, pendingCount=%d, "
            "resultCount=%d, relayCount=%d, apResult=%d",
            phaseId.c_str(), working.antiPassbackPending,
            static_cast<int>(working.antiPassbackResults.size()), static_cast<int>(apRelays.size()),
            static_cast<int>(apResult));
        bool resume = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto stored = independentContexts.find(phaseId);
            // The phase may have timed out or been swept by reset while the step ran. There is
            // nothing to merge into then, and resume stays false.
            if (stored != independentContexts.end()) {
                AuthContext& target = stored->second.context;
                target.antiPassbackRelayMap = working.antiPassbackRelayMap;
                target.antiPassbackRelays = working.antiPassbackRelays;
                for (auto& entry : target.antiPassbackResults) {
                    // An answer that reached the stored phase during the step wins over what the
                    // step noted in its own copy.
                    if (entry.second.done) continue;
                    auto settled = working.antiPassbackResults.find(entry.first);
                    // A relay the step never asked about waits for no answer:
                    // it is refused, and reported with the phase.
                    const bool asked = settled != working.antiPassbackResults.end();
                    if (asked && !settled->second.done) continue;
                    if (asked)
                        entry.second = settled->second;
                    else
                        entry.second.done = true;
                    --target.antiPassbackPending;
                }
                // With two relays of which the step settled one, the count goes from 2 to 1 and
                // the phase keeps waiting. It goes on when the count reaches 0 or when the step
                // reports that it is not waiting for answers.
                resume = apResult != ASYNC_PENDING || target.antiPassbackPending == 0;
            }
        }
        // A second resume for the same id does nothing, because resumeIndependentAsync removes the
        // phase when it starts and returns if the id is gone.
        if (resume) enqueueResume(phaseId);
    } else if (!ilRelays.empty()) {
        // A false result means that the phase could not be stored and that nobody has been called
        // back yet, so it is done here. launchParkingPhase makes that call itself.
        if (!launchInterlockPhase(context, callback, relayPhases, baseId, ilRelays, true))
            callBackShutdown(callback, baseId + "_ind_interlock");
    } else if (!parkingRelays.empty()) {
        launchParkingPhase(context, callback, relayPhases, baseId, parkingRelays);
    }
}

// Stores the phase, then lets the step send the checks. Returns false only if the phase could not
// be stored, and leaves the callback to the calling method, because startInterlockCheck answers
// that case with an empty id instead. With reportPhase false the outcome goes to the callback
// alone and not to the host's report.
bool AuthEngine::launchInterlockPhase(const AuthContext& context, const AuthCallback& callback,
                                      const RelayPhases& relayPhases, const std::string& parentId,
                                      const std::vector<std::string>& relays, bool reportPhase) {
    if (relays.empty()) return true;
    auto dataProvider = currentProvider();
    const int timeoutSec =
        dataProvider ? fetchConfig(dataProvider).interlockTimeoutSec : AuthConfig().interlockTimeoutSec;
    IndependentAsyncContext phase = newPhase(context, callback, "interlock", parentId, relays, relayPhases,
                                             timeoutSec, getUptimeSeconds());
    const std::string phaseId = phase.context.requestId;
    phase.context.interlockRelays = relays;
    phase.context.interlockRequestRelays = relays;
    phase.context.interlockResults.clear();
    // One entry per relay exists before the step sends anything, so an early answer finds its
    // place. As in the antipassback phase, the pending count is taken from the map, where a
    // repeated relay stands once.
    for (const std::string& relay : relays) phase.context.interlockResults[relay].relay = relay;
    phase.context.interlockPending = static_cast<int>(phase.context.interlockResults.size());
    phase.interlockRelays = relays;
    phase.reportPhase = reportPhase;
    AuthContext working = phase.context;
    if (!storePhase(phaseId, std::move(phase))) return false;

    auto step = std::dynamic_pointer_cast<processors::InterlockProcessor>(findProcessor("Interlock"));
    bool sendFailed = !step || !dataProvider;
    if (!sendFailed)
        sendFailed =
            !callStep("launchInterlockPhase", [&] { step->processRelays(working, *dataProvider, relays); });
    // Without a step or a provider, or after a step that did not complete, the working copy is
    // marked as refused throughout. The merge still leaves alone those relays that the host has
    // already answered in the stored phase.
    if (sendFailed) {
        for (auto& entry : working.interlockResults) {
            entry.second.status = FAILED;
            entry.second.done = true;
        }
    }
    // The merge stands on the left of the || so that it runs in both cases. After a failed send
    // the phase is resumed even if the merge had nothing left to copy.
    if (mergeInterlockSettled(phaseId, working) || sendFailed) enqueueResume(phaseId);
    return true;
}

// Copies the relays that the step settled by itself into the stored phase. Returns true only if
// this call settled the last waiting relay: with two relays waiting, the first one settled takes
// the count from 2 to 1 and gives false, the second takes it to 0 and gives true. A merge that
// copied nothing asks for no resume.
bool AuthEngine::mergeInterlockSettled(const std::string& phaseId, const AuthContext& working) {
    std::lock_guard<std::mutex> lock(mutex);
    auto stored = independentContexts.find(phaseId);
    if (stored == independentContexts.end()) return false;
    AuthContext& target = stored->second.context;
    int copied = 0;
    for (const auto& entry : working.interlockResults) {
        auto it = target.interlockResults.find(entry.first);
        // Skips relays still waiting for an answer, relays the phase does not know and relays
        // already decided. The last check also keeps interlockPending from being lowered twice for
        // one relay.
        if (!entry.second.done || it == target.interlockResults.end() || it->second.done) continue;
        it->second.status = entry.second.status;
        it->second.done = true;
        --target.interlockPending;
        target.relayFailReasons[entry.first] = "Interlock";
        ++copied;
    }
    return copied > 0 && target.interlockPending == 0;
}

// Unlike the other two checks, parking has no result per relay: one answer decides the whole
// phase, and its relays open or stay shut together. If the phase cannot be stored, the callback is
// made here and the calling method has nothing more to do.
void AuthEngine::launchParkingPhase(const AuthContext& context, const AuthCallback& callback,
                                    const RelayPhases& relayPhases, const std::string& parentId,
                                    const std::vector<std::string>& relays) {
    if (relays.empty()) return;
    auto dataProvider = currentProvider();
    const int timeoutSec =
        dataProvider ? fetchConfig(dataProvider).parkingTimeoutSec : AuthConfig().parkingTimeoutSec;
    IndependentAsyncContext phase =
        newPhase(context, callback, "parking", parentId, relays, relayPhases, timeoutSec, getUptimeSeconds());
    const std::string phaseId = phase.context.requestId;
    phase.context.parkingRelays = relays;
    phase.parkingRelays = relays;
    AuthContext working = phase.context;
    // Stored before the request goes out: the answer comes for this id.
    if (!storePhase(phaseId, std::move(phase))) {
        callBackShutdown(callback, phaseId);
        return;
    }

    AuthResult result = CONTINUE;
    auto step = std::dynamic_pointer_cast<processors::ParkingRestrictionProcessor>(
        findProcessor("ParkingRestriction"));
    if (step && dataProvider)
        callStep("launchParkingPhase", [&] { result = step->processRelays(working, *dataProvider, relays); });
    // Only ASYNC_PENDING leaves the phase waiting for the host's answer. Any other result,
    // including the CONTINUE that remains when there is no step or no provider, queues the resume
    // at once.
    if (result != ASYNC_PENDING) enqueueResume(phaseId);
}

// Finishes a phase and starts the next one. The phase is taken out of the map under the mutex, so
// of several resumes for one id a single one acts; from there on it is a local object and the
// callbacks run without the lock. Each phase name has its own branch, and the peer check phases
// use relayPhases to see what a relay still waits for.
void AuthEngine::resumeIndependentAsync(const std::string& phaseId) {
    IndependentAsyncContext phase;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = independentContexts.find(phaseId);
        if (it == independentContexts.end()) return;
        phase = std::move(it->second);
        independentContexts.erase(it);
        decidedPhases.erase(phaseId);
        // Nothing answers a finished phase any more.
        unregisterSubRequestsLocked(phaseId);
    }
    AuthContext& context = phase.context;
    AuthResponse& response = context.response;
    if (response.result == NO_DECISION) return;
    // Later phases are named after the original request and not after this phase:
    // "req_3_50_ind_antipassback" is followed by "req_3_50_ind_interlock".
    const std::string parentId = !phase.parentRequestId.empty() ? phase.parentRequestId : context.requestId;
    const unsigned reportsBefore = reportsMadeOnThread;
    bool heard = false;

    try {
        if (phase.phase == "antipassback" || phase.phase == "interlock") {
            const bool isAp = phase.phase == "antipassback";
            const AsyncRequestType own = isAp ? ANTI_PASSBACK : INTERLOCK;
            std::vector<std::string> passed, failed;
            if (isAp) {
                // Antipassback lets a relay pass on CONTINUE as well as on SUCCESS. Interlock
                // below demands a finished entry with SUCCESS, so a relay without an answer counts
                // as refused there.
                for (const auto& entry : context.antiPassbackResults)
                    (entry.second.status == SUCCESS || entry.second.status == CONTINUE ? passed : failed)
                        .push_back(entry.first);
            } else {
                for (const auto& entry : context.interlockResults)
                    (entry.second.done && entry.second.status == SUCCESS ? passed : failed)
                        .push_back(entry.first);
            }
            // This also holds relays that the phase never asked about. Say A has antipassback and
            // interlock ahead and B only interlock: when A passes antipassback its list shrinks to
            // interlock, and A and B enter the interlock phase together. A refused relay is
            // removed with all its remaining checks.
            RelayPhases remaining = phase.relayPhases;
            for (const std::string& relay : passed) {
                auto it = remaining.find(relay);
                if (it != remaining.end() && !it->second.empty() && it->second.front() == own)
                    it->second.erase(it->second.begin());
            }
            for (const std::string& relay : failed) {
                remaining.erase(relay);
                context.relayFailReasons[relay] = isAp ? "AntiPassback" : "Interlock";
            }
            std::vector<std::string> openNow, toInterlock, toParking;
            // A relay with an empty list has passed everything and opens now. It is erased so that
            // the next phase does not carry it on; erase returns the following element, which is
            // why the loop header does not advance.
            for (auto it = remaining.begin(); it != remaining.end();) {
                if (it->second.empty()) {
                    openNow.push_back(it->first);
                    it = remaining.erase(it);
                    continue;
                }
                if (it->second.front() == INTERLOCK) toInterlock.push_back(it->first);
                if (it->second.front() == PARKING) toParking.push_back(it->first);
                ++it;
            }
            heard = !openNow.empty() || !failed.empty();
            // The relays decided here are announced before the next phase is launched, so the
            // caller hears the outcomes in order. The call does nothing if both lists are empty,
            // which is the case that heard keeps track of.
            notifyIndependentPhase(context, phase.callback, phase.phase, openNow, failed,
                                   isAp ? ANTI_PASSBACK_DENIED : INTERLOCK_DENIED, isAp || phase.reportPhase);
            // Interlock goes before parking, and one phase runs at a time. Relays that wait only
            // for parking travel along in remaining, and the parking branch picks them up when the
            // interlock phase is resumed.
            if (isAp && !toInterlock.empty()) {
                if (!launchInterlockPhase(context, phase.callback, remaining, parentId, toInterlock, true))
                    callBackShutdown(phase.callback, parentId + "_ind_interlock");
                heard = true;
            } else if (!toParking.empty()) {
                launchParkingPhase(context, phase.callback, remaining, parentId, toParking);
                heard = true;
            }
        } else if (phase.phase == "parking") {
            const bool pass = response.result == SUCCESS;
            context.phase = "parking";
            response.phase = "parking";
            response.result = pass ? SUCCESS : FAILED;
            response.denied = !pass;
            if (pass) {
                response.successRelays = context.relays;
                response.failedRelays.clear();
                response.failCode = UNSPECIFIED;
                // The non-relay targets are left out because the first answer, made before any
                // phase began, has already handed them out.
                buildAuthTargetsForRelays(context, context.relays, false);
            } else {
                response.successRelays.clear();
                response.failedRelays = context.relays;
                response.failCode = PARKING_DENIED;
                for (const std::string& relay : context.relays)
                    context.relayFailReasons[relay] = "ParkingRestriction";
                response.targets.clear();
            }
            report(context, response.result);
            invokeCallback(phase.callback, context.requestId, response, context);
            heard = true;
        } else if (phase.phase == "unlock_options") {
            response.phase = "sync";
            // Only relays that were offered may be chosen: anything else would
            // open a relay that the chain refused.
            std::vector<std::string> chosen;
            if (response.result == SUCCESS) {
                const RelayFilter::NameSet offered(context.relays);
                for (const std::string& relay : response.successRelays)
                    if (offered.contains(relay)) chosen.push_back(relay);
                RelayFilter::dropRepeats(chosen);
            }
            // An answer that selects nothing, or only relays that were not offered, leaves chosen
            // empty and is treated below as a cancel.
            if (!chosen.empty()) {
                context.relays = chosen;
                // The pending answer already named the chain's refusals. Left in place,
                // postSyncPhase would collect them again and refuse them a second time.
                context.failedRelays.clear();
                context.relayFailReasons.clear();
                context.unlockOptionsDone = true;
                std::string base;
                // For an offer "sync_5_ind_unlock_options" the base "sync_5" is passed on, so a
                // later phase becomes "sync_5_ind_antipassback" while the request keeps its empty
                // id. A queued request gets its own id back, and phaseBaseId derives the base from
                // that.
                if (startsWith(phase.parentRequestId, kSyncIdPrefix)) {
                    context.requestId.clear();  // a synchronous request keeps its empty id
                    base = phase.parentRequestId;
                } else if (!phase.parentRequestId.empty()) {
                    context.requestId = phase.parentRequestId;
                }
                AuthLogger::info("[AuthEngine::resumeIndependentAsync] UnlockOptions selected %d relays",
                                 static_cast<int>(chosen.size()));
                postSyncPhase(context, phase.callback, base);
                return;
            }
            response.result = FAILED;
            response.targets.clear();
            response.successRelays.clear();
            // A code that came with the answer is kept. The offer was stored with UNSPECIFIED, so
            // finding that value here means that nobody gave a more exact reason.
            if (response.failCode == UNSPECIFIED) {
                response.failCode = UNLOCK_OPTIONS_CANCELED;
                response.message = "User canceled relay selection";
            }
            AuthLogger::info("[AuthEngine::resumeIndependentAsync] UnlockOptions canceled, failCode=%d",
                             static_cast<int>(response.failCode));
            report(context, response.result);
            invokeCallback(phase.callback, context.requestId, response, context);
            heard = true;
        }
        // Nothing reported and nothing further started: the caller still hears once.
        if (!heard) invokeCallback(phase.callback, context.requestId, response, context);
        return;
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthEngine::resumeIndependentAsync] %s failed: %s", phaseId.c_str(), e.what());
    } catch (...) {
        AuthLogger::error("[AuthEngine::resumeIndependentAsync] %s failed", phaseId.c_str());
    }
    // The phase has already left the map, so no timeout will end it after an exception. The
    // failure is sent only if this run has made no report yet; otherwise the host would get a
    // second, contradicting outcome for the same phase.
    if (reportsMadeOnThread == reportsBefore) finishWithFailure(context, phase.callback, "Internal error");
}

// Turns the relays decided by one peer check phase into one answer. If A passed and B was refused
// by interlock, the result is SUCCESS with A in successRelays, B in failedRelays, failCode
// INTERLOCK_DENIED and denied false. It is FAILED and denied only if no relay passed.
void AuthEngine::notifyIndependentPhase(AuthContext& context, const AuthCallback& callback,
                                        const std::string& phase,
                                        const std::vector<std::string>& successRelays,
                                        const std::vector<std::string>& failedRelays, AuthFailCode failCode,
                                        bool reportIt) {
    if (successRelays.empty() && failedRelays.empty()) return;
    AuthResponse& response = context.response;
    context.phase = phase;
    response.phase = phase;
    response.successRelays = successRelays;
    response.failedRelays = failedRelays;
    response.failCode = failedRelays.empty() ? UNSPECIFIED : failCode;
    response.result = successRelays.empty() ? FAILED : SUCCESS;
    response.denied = successRelays.empty();
    if (successRelays.empty())
        response.targets.clear();
    else
        buildAuthTargetsForRelays(context, successRelays, false);
    if (reportIt) report(context, response.result);
    invokeCallback(callback, context.requestId, response, context);
}

// Goes over the stored phases in two passes: under the mutex it sorts the overdue ones into
// retries, expired interlocks and other expired phases, and after releasing it runs the steps,
// resumes and callbacks. The configuration is fetched between two locks because that calls the
// host.
void AuthEngine::checkTimeoutForIndependentRequests() {
    {
        // The idle tick need not ask the host for its configuration.
        std::lock_guard<std::mutex> lock(mutex);
        if (independentContexts.empty()) return;
    }
    const int64_t now = getUptimeSeconds();
    const AuthConfig config = fetchConfig(currentProvider());
    // What a repeated interlock round needs once the mutex is released: the step gets its own copy
    // of the context, and the id leads back to the stored phase, if it still exists by then.
    struct Retry {
        std::string id;
        AuthContext working;
        std::vector<std::string> relays;
    };
    std::vector<Retry> retries;
    std::vector<std::string> expiredInterlock;
    std::vector<IndependentAsyncContext> expired;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = independentContexts.begin(); it != independentContexts.end();) {
            IndependentAsyncContext& phase = it->second;
            // A phase is due as soon as the full time has passed: started at 100 with a timeout of
            // 30, it is kept at 129 and handled at 130.
            if (now - phase.startUptime < phase.timeoutSec) {
                ++it;
                continue;
            }
            AuthContext& context = phase.context;
            // Interlock asks again before it gives up, and each round gets the full timeout. With
            // a timeout of 5 and 2 retries, a phase started at 0 is asked again at 5 and at 10 and
            // expires at 15, or later if the ticks come late.
            if (phase.phase == "interlock" && phase.retryCount < config.interlockMaxRetries) {
                ++phase.retryCount;
                phase.startUptime = now;
                Retry retry{it->first, context, {}};
                // Relays that have an answer are not asked about again.
                for (const auto& entry : context.interlockResults)
                    if (!entry.second.done) retry.relays.push_back(entry.first);
                retries.push_back(std::move(retry));
                ++it;
                continue;
            }
            // Out of retries, only the unanswered relays are refused. The phase stays in the map
            // for resumeIndependentAsync, which opens the relays that did pass and carries on with
            // parking for those that need it.
            if (phase.phase == "interlock") {
                for (auto& entry : context.interlockResults) {
                    if (entry.second.done) continue;
                    entry.second.status = FAILED;
                    entry.second.done = true;
                    context.relayFailReasons[entry.first] = "Interlock";
                }
                context.interlockPending = 0;
                unregisterSubRequestsLocked(it->first);
                expiredInterlock.push_back(it->first);
                ++it;
                continue;
            }
            for (auto& entry : context.antiPassbackResults) {
                if (entry.second.done) continue;
                entry.second.status = FAILED;
                entry.second.done = true;
            }
            AuthResponse& response = context.response;
            // Other phases fail as a whole. An antipassback phase that times out refuses even the
            // relays that had already passed it, and the phases that should have followed are not
            // started.
            response.result = FAILED;
            if (phase.phase == "unlock_options") {
                response.failCode = UNLOCK_OPTIONS_CANCELED;
                response.message = "Unlock options timeout";
            } else {
                response.failCode = UNSPECIFIED;
                response.message = "Independent async request timeout";
            }
            response.phase = phase.phase;
            // The request ends here: name everything it will not open.
            response.successRelays.clear();
            response.targets.clear();
            response.failedRelays = context.relays;
            // The waiting relays are keys, each once: only the phase's own relays can repeat one.
            const RelayFilter::NameSet named(context.relays);
            // With A in a timed out antipassback phase and B waiting for interlock, failedRelays
            // becomes A and B, since no phase for B will start any more.
            for (const auto& waiting : phase.relayPhases)
                if (!named.contains(waiting.first)) response.failedRelays.push_back(waiting.first);
            response.denied = true;
            unregisterSubRequestsLocked(it->first);
            // Only the value is moved out, so the key it->first can still be used on the next
            // line. The map entry must be erased last.
            expired.push_back(std::move(phase));
            decidedPhases.erase(it->first);
            it = independentContexts.erase(it);
        }
    }

    auto step = std::dynamic_pointer_cast<processors::InterlockProcessor>(findProcessor("Interlock"));
    auto dataProvider = currentProvider();
    for (Retry& retry : retries) {
        // A retry that cannot be sent is simply passed over. It has been counted and its clock
        // restarted, so the phase comes up again after the next timeout and still ends once the
        // retries are used up.
        if (!step || !dataProvider) continue;
        callStep("checkTimeoutForIndependentRequests",
                 [&] { step->retryPendingRelays(retry.working, *dataProvider, retry.relays); });
        if (mergeInterlockSettled(retry.id, retry.working)) enqueueResume(retry.id);
    }
    // Run directly on this thread instead of being queued, since the results were already
    // completed above.
    for (const std::string& id : expiredInterlock) resumeIndependentAsync(id);
    for (const IndependentAsyncContext& phase : expired) {
        report(phase.context, FAILED);
        invokeCallback(phase.callback, phase.context.requestId, phase.context.response, phase.context);
    }
}

// Uses the relays of the context and falls back to successRelays when there are none.
void AuthEngine::buildAuthTargets(AuthContext& context) {
    const std::vector<std::string> relays =
        !context.relays.empty() ? context.relays : context.response.successRelays;
    buildAuthTargetsForRelays(context, relays, true);
}

// Builds the target list afresh in a fixed order: first the request's own targets, then a target
// for each relay, then the user's web relay. Duplicates are found by type and value together and
// the first one stays, so a target the request brought along wins over the one built from the
// relay's name.
void AuthEngine::buildAuthTargetsForRelays(AuthContext& context, const std::vector<std::string>& relays,
                                           bool includeNonRelayTargets) {
    std::vector<AuthTarget>& out = context.response.targets;
    out.clear();
    std::set<std::string> keys;
    auto add = [&](const AuthTarget& target) {
        if (keys.insert(std::to_string(target.type) + ":" + target.value).second) out.push_back(target);
    };
    const RelayFilter::NameSet relaySet(relays);
    for (const AuthTarget& target : context.targets) {
        if (isRelayTarget(target) ? relaySet.contains(target.value) : includeNonRelayTargets) add(target);
    }
    for (const std::string& relay : relays) {
        AuthTarget target;
        // "S1" becomes type 1 and "A" type 0. A lone "S" is also type 0, because the prefix counts
        // only if something follows it.
        target.type = relay.size() >= 2 && relay[0] == 'S' ? 1 : 0;
        target.value = relay;
        add(target);
    }
    if (includeNonRelayTargets && context.user && !context.user->webRelay.empty()) {
        AuthTarget target;
        target.type = 2;
        target.value = context.user->webRelay;
        add(target);
    }
}

// Lets the host check interlock for targets of its own choosing, without a chain. An empty string
// means that no check was started; otherwise the returned id is the one the callback will carry.
// When core is set, the call is handed on to it.
std::string AuthEngine::verifyInterlockTargets(const AuthRequest& request,
                                               const std::vector<AuthTarget>& targets,
                                               const AuthCallback& callback) {
    if (core) return core->verifyInterlockTargets(request, targets, callback);
    std::string id;
    if (!callStep("verifyInterlockTargets", [&] { id = startInterlockCheck(request, targets, callback); }))
        return "";
    return id;
}

std::string AuthEngine::startInterlockCheck(const AuthRequest& request,
                                            const std::vector<AuthTarget>& targets,
                                            const AuthCallback& callback) {
    auto dataProvider = currentProvider();
    // An early exit without the lock. running is looked at again under the mutex below, and
    // storePhase has the final say.
    if (!ready || !running || !dataProvider || targets.empty()) return "";
    const AuthConfig config = fetchConfig(dataProvider);
    if (!config.interlockEnabled) return "";
    // All or nothing: a single target that is not a relay, has no name or has no active interlock
    // entry in the configuration turns the whole call down.
    for (const AuthTarget& target : targets) {
        auto flag = config.interlockRelayMap.find(target.value);
        if (!isRelayTarget(target) || target.value.empty() || flag == config.interlockRelayMap.end() ||
            !flag->second)
            return "";
    }
    std::vector<AuthTarget> kept = targets;
    // The comparison looks at the value alone, so two targets with the same name but different
    // types count as one. The phase keeps its results by relay name and could not hold both.
    RelayFilter::dropRepeats(kept, 0,
                             [](const AuthTarget& a, const AuthTarget& b) { return a.value < b.value; });
    std::vector<std::string> relays;
    relays.reserve(kept.size());
    for (const AuthTarget& target : kept) relays.push_back(target.value);
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) return "";
        id = generateRequestId();
    }
    AuthContext context;
    context.request = request;
    context.request.targets = kept;
    context.targets = kept;
    context.phase = "interlock";
    context.relays = relays;
    context.requestId = id;
    RelayPhases relayPhases;
    // Interlock is the only check listed, so a relay that passes has nothing left and is announced
    // at once; no parking phase can follow.
    for (const std::string& relay : relays) relayPhases[relay] = {INTERLOCK};
    AuthCallback wrapped;
    // Without a callback the wrapper stays empty too, so that code testing it still sees that
    // there is nobody to call.
    if (callback) {
        // The caller knows the request id it was given, not the phase id.
        wrapped = [callback, id](const std::string&, const AuthResponse& response,
                                 const AuthContext& phaseContext) {
            // The context arrives as const and carries the phase id, such as
            // "req_9_400_ind_interlock", so the id is replaced by "req_9_400" in a copy.
            AuthContext copy = phaseContext;
            copy.requestId = id;
            callback(id, response, copy);
        };
    }
    // Refused when reset began meanwhile: the caller never holds an id that
    // nothing will call back.
    if (!launchInterlockPhase(context, wrapped, relayPhases, id, relays, false)) return "";
    return id;
}

}  // namespace auth_engine

/*
 * Turns digits keyed in a call into the targets their code opens. A DTMF request is compared with
 * candidates built from the host's relay, second-relay and web-relay rules, first by its own
 * digits, then joined to the partial text kept for its call in the mutex-guarded session map. A
 * match goes to the host's whitelist after the lock is released, and its approval is needed before
 * relays are added and the chain goes on. Refusals record the matched targets as failed, while
 * digits that complete no code end in NO_DECISION, kept or not.
 */
#include "auth_engine/processors/DtmfProcessor.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/RelayFilter.h"
#include "auth_engine/processors/StepOutcome.h"

namespace auth_engine {
namespace processors {

namespace {

// Stands in for a configured interval below 1. With an interval of 0, a digit keyed one
// millisecond after the last would already count as late.
constexpr int kDefaultIntervalMs = 3000;
// Door codes must not reach syslog, not even their length.
constexpr const char* kMaskedCode = "****";

// Pairs one code with one target; a code that opens several targets appears as several candidates.
struct DtmfCandidate {
    std::string code;
    bool multiDigit = false;
    AuthTarget target;
};

// Returns a reference to one of its arguments, so both must outlive the use of the result.
const std::string& effectiveCode(const std::string& code, const std::string& defaultCode) {
    return code.empty() ? defaultCode : code;
}

// A rule without a code or a target is dropped, so an empty list means that no digits can match. A
// code longer than one character counts as multi-digit whatever the rule's flag says.
void addCandidate(std::vector<DtmfCandidate>& candidates, const std::string& code, bool multiDigit,
                  const AuthTarget& target) {
    if (code.empty() || target.value.empty()) return;
    candidates.push_back({code, multiDigit || code.size() > 1, target});
}

std::vector<DtmfCandidate> buildCandidates(const DtmfConfig& config, const std::string& remoteUsername) {
    std::vector<DtmfCandidate> candidates;
    for (const auto* rules : {&config.relayRules, &config.secondRelayRules}) {
        for (const DtmfRelayRule& rule : *rules)
            addCandidate(candidates, effectiveCode(rule.code, rule.defaultCode), rule.multiDigit,
                         rule.target);
    }
    for (const WebRelayDtmfRule& rule : config.webRelayRules) {
        // A rule without a remote username holds for any caller; otherwise the names must be
        // equal.
        if (!rule.remoteUsername.empty() && rule.remoteUsername != remoteUsername) continue;
        AuthTarget target = rule.target;
        // A rule without a target value of its own falls back to its web relay id as a type 2
        // target, which replaces the rule's target type as well.
        if (target.value.empty() && !rule.webRelayId.empty()) target = AuthTarget{2, rule.webRelayId};
        addCandidate(candidates, effectiveCode(rule.code, rule.defaultCode), rule.multiDigit, target);
    }
    return candidates;
}

bool targetBefore(const AuthTarget& a, const AuthTarget& b) {
    return a.type != b.type ? a.type < b.type : a.value < b.value;
}

// Matches whole codes, not prefixes. When 12 is configured in both relay lists, the result holds
// the targets of both rules.
std::vector<AuthTarget> targetsOfCode(const std::vector<DtmfCandidate>& candidates, const std::string& code) {
    std::vector<AuthTarget> targets;
    for (const DtmfCandidate& candidate : candidates) {
        if (candidate.code == code) targets.push_back(candidate.target);
    }
    RelayFilter::dropRepeats(targets, 0, targetBefore);
    return targets;
}

// True when a multi-digit code could still complete from this text.
bool isLongerPrefix(const std::vector<DtmfCandidate>& candidates, const std::string& text) {
    // Empty text is a prefix of any code and would otherwise keep a session waiting for nothing.
    if (text.empty()) return false;
    return std::any_of(candidates.begin(), candidates.end(), [&](const DtmfCandidate& candidate) {
        // The code must be strictly longer than the text: for code 1234, the text 12 can still
        // complete, while 1234 itself cannot.
        return candidate.multiDigit && candidate.code.size() > text.size() &&
               candidate.code.compare(0, text.size(), text) == 0;
    });
}

// Types 0 and 1 also go into the relay lists of a refusal; a type 2 target is reported in
// failedTargets alone.
bool isRelayTarget(const AuthTarget& target) {
    return target.type == 0 || target.type == 1;
}

// The engine's report names what the caller was refused.
void recordFailedTargets(AuthContext& context, const std::vector<AuthTarget>& targets) {
    std::vector<AuthTarget>& failedTargets = context.response.failedTargets;
    // Taken before the append, so that it marks where the new entries begin.
    const size_t from = failedTargets.size();
    failedTargets.insert(failedTargets.end(), targets.begin(), targets.end());
    RelayFilter::dropRepeats(failedTargets, from, targetBefore);
    std::vector<std::string> relays;
    for (const AuthTarget& target : targets) {
        if (!isRelayTarget(target)) continue;
        relays.push_back(target.value);
        // A map's emplace leaves an existing entry alone, so a reason recorded earlier for the
        // relay stays.
        context.relayFailReasons.emplace(target.value, "Dtmf");
    }
    RelayFilter::addUnique(context.response.failedRelays, relays);
    RelayFilter::addUnique(context.failedRelays, relays);
}

// Written so that clock values from different sources cannot overflow.
bool isIdle(int64_t lastUpdateMs, int64_t nowMs, int intervalMs) {
    // The limit is exclusive: with an interval of 3000 and a last update at 1000, 4000 is still in
    // time and 4001 is idle. A stamp of 0, or a clock that has not moved forward, is not idle.
    // Past the first two tests both values are positive, which keeps the subtraction in range.
    return lastUpdateMs > 0 && nowMs > lastUpdateMs && nowMs - lastUpdateMs > intervalMs;
}

int64_t clockMs(const AuthRequest& request) {
    return request.timestamp > 0 ? request.timestamp : AuthClock::uptimeMs();
}

}  // namespace

// CONTINUE stands both for a request of another kind and for an allowed code. NO_DECISION means
// that no code was completed or none is configured, and FAILED that the data was invalid, the
// function is disabled or the whitelist did not approve.
AuthResult DtmfProcessor::process(AuthContext& context, IDataProvider& provider) {
    AuthRequest& request = context.request;
    if (request.openDoorType != DTMF) {
        AuthLogger::info("[DtmfProcessor:%d] non-DTMF, result=%s", __LINE__,
                         AuthLogger::authResultToString(CONTINUE));
        return CONTINUE;
    }
    if (!request.dtmfData || request.dtmfData->digits.empty()) {
        StepOutcome::refuse(context, UNSPECIFIED, "Invalid DTMF data");
        AuthLogger::info("[DtmfProcessor:%d] invalid data, result=%s", __LINE__,
                         AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    // A copy: the payload is shared with the caller's request.
    const DtmfRequestData data = *request.dtmfData;

    DtmfConfig config;
    const bool configured = provider.getDtmfConfig(config);
    std::vector<DtmfCandidate> candidates;
    // Built before the enabled check, so that a disabled configuration can still name the targets
    // it refuses.
    if (configured) candidates = buildCandidates(config, data.remoteUsername);

    if (!configured || !config.enabled) {
        UserData reporter;
        // The user found here serves the report of the refusal; the request fails with or without
        // one.
        if (provider.findDtmfReportingUser(data.remoteUsername, reporter)) {
            context.user = std::make_shared<UserData>(reporter);
            context.response.user = context.user;
            AuthLogger::info("[DtmfProcessor:%d] disabled, resolved reporting user=%s", __LINE__,
                             context.user->perId.c_str());
        }
        // Only this request's digits are looked up; text buffered for the call plays no part while
        // the function is disabled.
        recordFailedTargets(context, targetsOfCode(candidates, data.digits));
        StepOutcome::refuse(context, DTMF_DISABLED, "DTMF disabled");
        AuthLogger::info("[DtmfProcessor:%d] disabled/unavailable, result=%s", __LINE__,
                         AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    if (candidates.empty()) {
        AuthLogger::info("[DtmfProcessor:%d] no candidates, result=%s", __LINE__,
                         AuthLogger::authResultToString(NO_DECISION));
        return NO_DECISION;
    }

    const int64_t now = clockMs(request);
    const int interval = config.intervalMs < 1 ? kDefaultIntervalMs : config.intervalMs;
    // Refers into the local copy, which outlives it. Requests without a session id share one
    // partial text per remote username.
    const std::string& key = data.sessionId.empty() ? data.remoteUsername : data.sessionId;
    // A code completed by this request alone wins over the buffered text. With codes 2 and 12, the
    // digits 1 and 2 sent as two requests open the targets of 2.
    std::vector<AuthTarget> matches = targetsOfCode(candidates, data.digits);
    std::string matchedCode = data.digits;
    bool pending = false;
    bool noIdentity = false;
    {
        // The lock ends with this block, before the whitelist call; the outcome leaves it through
        // matches, matchedCode and the two flags.
        std::lock_guard<std::mutex> lock(sessionsMutex);
        // Runs before a new text is stored, so the map can hold kMaxSessions + 1 entries until the
        // next cleanup.
        cleanupSessionsLocked(now, interval);
        if (!matches.empty()) {
            // The partial text goes too, so the call's next digits start afresh.
            sessions.erase(key);
        } else if (data.sessionId.empty() && data.remoteUsername.empty()) {
            // Without either name, partial digits of unrelated callers would be joined under the
            // same empty key.
            noIdentity = true;
        } else {
            // Creates an empty session for a new call; its stamp of 0 does not count as idle, so
            // the text starts as the digits themselves.
            SessionState& session = sessions[key];
            const bool expired = isIdle(session.lastUpdateMs, now, interval);
            const std::string entered = expired ? data.digits : session.buffer + data.digits;
            matches = targetsOfCode(candidates, entered);
            matchedCode = entered;
            if (matches.empty() && isLongerPrefix(candidates, entered)) {
                session = SessionState{entered, now};
                // The text may still grow into a code, so it is kept with a fresh stamp, and each
                // such digit restarts the interval.
                pending = true;
            } else if (matches.empty() && entered != data.digits && isLongerPrefix(candidates, data.digits)) {
                // The joined text leads nowhere, but the new digits may begin another code. With
                // codes 123 and 45, a buffered 12 followed by 4 gives 124, which fits neither, so
                // the text restarts as 4.
                session = SessionState{data.digits, now};
                pending = true;
            } else {
                // Reached by a completed code and by a hopeless text alike. The reference
                // `session` is invalid after this.
                sessions.erase(key);
            }
        }
    }
    if (noIdentity) {
        AuthLogger::info("[DtmfProcessor:%d] no session identity, result=%s", __LINE__,
                         AuthLogger::authResultToString(NO_DECISION));
        return NO_DECISION;
    }
    if (matches.empty()) {
        AuthLogger::info("[DtmfProcessor:%d] no match%s, result=%s", __LINE__, pending ? " pending" : "",
                         AuthLogger::authResultToString(NO_DECISION));
        return NO_DECISION;
    }

    auto authData = std::make_shared<DtmfAuthData>();
    authData->digits = data.digits;
    authData->matchedCode = matchedCode;
    authData->sessionId = data.sessionId;
    authData->remoteUsername = data.remoteUsername;
    authData->targets = matches;
    // Set before the whitelist is asked, so a refused request carries this data as well;
    // resolvedPerId is filled in later through the same object.
    context.dtmfAuthData = authData;
    context.targets = matches;

    // The host receives the completed code, which may span several requests, not just the latest
    // digits.
    const DtmfWhitelistRequest whitelistRequest{matchedCode,          data.sessionId,
                                                data.remoteUsername,  request.requestText4,
                                                request.requestText2, matches};
    DtmfWhitelistResult whitelist;
    // A check that fails refuses the caller just as a denial does, but without a fail code or
    // message from the host.
    if (!provider.checkDtmfWhitelist(whitelistRequest, whitelist)) {
        recordFailedTargets(context, matches);
        StepOutcome::refuse(context, UNSPECIFIED, "DTMF whitelist check failed");
        AuthLogger::info("[DtmfProcessor:%d] whitelist check failed, result=%s", __LINE__,
                         AuthLogger::authResultToString(FAILED));
        return FAILED;
    }
    if (!whitelist.allowed) {
        recordFailedTargets(context, matches);
        StepOutcome::refuse(context, static_cast<AuthFailCode>(whitelist.failCode),
                            whitelist.message.empty() ? "DTMF whitelist denied" : whitelist.message);
        AuthLogger::info("[DtmfProcessor:%d] whitelist denied, failCode=%d, result=%s", __LINE__,
                         static_cast<int>(whitelist.failCode), AuthLogger::authResultToString(FAILED));
        return FAILED;
    }

    authData->resolvedPerId = whitelist.perId;
    // Written through the reference into context.request, so later steps find the person's id as
    // the credential.
    request.credential = whitelist.perId;
    // An unregistered caller gets a user built from the whitelist answer, and the lookup is
    // skipped. For a registered one neither is done here.
    if (!whitelist.registeredUser) {
        auto visitor = std::make_shared<UserData>();
        visitor->name = data.remoteUsername;
        visitor->perId = whitelist.perId;
        visitor->userType = whitelist.userType;
        // The request's texts fill in where the whitelist left these fields empty.
        visitor->holidayKey = whitelist.holidayKey.empty() ? request.requestText4 : whitelist.holidayKey;
        visitor->userText6 = whitelist.userText6.empty() ? request.requestText3 : whitelist.userText6;
        context.user = visitor;
        context.response.user = visitor;
        context.skipUserLookup = true;
        request.virtualDoorSkipRelaySchedule = true;
    }
    context.skipUnlockType = true;
    RelayFilter::addTargetRelays(context.relays, matches);
    AuthLogger::info("[DtmfProcessor:%d] matched code=%s, result=%s", __LINE__, kMaskedCode,
                     AuthLogger::authResultToString(CONTINUE));
    return CONTINUE;
}

// Takes the lock itself, so it must not be called with sessionsMutex held: std::mutex is not
// recursive.
void DtmfProcessor::cleanupSessions(int64_t nowMs, int intervalMs) {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    cleanupSessionsLocked(nowMs, intervalMs);
}

size_t DtmfProcessor::sessionCount() const {
    std::lock_guard<std::mutex> lock(sessionsMutex);
    return sessions.size();
}

// The caller must hold sessionsMutex.
void DtmfProcessor::cleanupSessionsLocked(int64_t nowMs, int intervalMs) {
    for (auto it = sessions.begin(); it != sessions.end();) {
        if (isIdle(it->second.lastUpdateMs, nowMs, intervalMs))
            it = sessions.erase(it);
        else
            ++it;
    }
    while (sessions.size() > kMaxSessions) sessions.erase(sessions.begin());
}

AUTH_ENGINE_REGISTER_PROCESSOR("Dtmf", DtmfProcessor);

}  // namespace processors
}  // namespace auth_engine

/*
 * Makes a user present two credentials in a configured order before the chain goes on. The first
 * factor stores a pending state and ends the run with DOUBLE_AUTH_PENDING; a later request with
 * the second factor takes that state out, compares the users and merges both requests into one. A
 * pending state can also end through handleTimeout, cancel, reset or the clean-up at the start of
 * each process call. The map of pending states is shared between these calls and guarded by the
 * mutex, which is not held while the provider is asked for anything.
 */
#include "auth_engine/processors/DoubleAuthProcessor.h"

#include <utility>
#include <vector>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/IdNumbers.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/VirtualDoorProcessor.h"

namespace auth_engine {
namespace processors {

namespace {

// A first value of 0 means there is no pair, which process tests to skip unknown modes.
struct FactorPair {
    int first = 0;
    int second = 0;
};

// {0, 0} when the mode names no pair.
FactorPair factorPair(int mode) {
    switch (mode) {
        case DOUBLE_AUTH_9_THEN_1:
            return {9, 1};
        case DOUBLE_AUTH_9_THEN_4:
            return {9, 4};
        case DOUBLE_AUTH_4_THEN_1:
            return {4, 1};
        case DOUBLE_AUTH_1_THEN_4:
            return {1, 4};
        case DOUBLE_AUTH_4_THEN_9:
            return {4, 9};
        default:
            return {};
    }
}

void fillFromState(AuthResponse& response, const DoubleAuthPendingState& state) {
    response.pendingId = state.pendingId;
    response.pendingMode = state.mode;
    response.pendingFirstType = state.firstType;
    response.pendingNextType = state.nextType;
    // This is the whole window, not the time left: created at 10000 and expiring at 40000 gives
    // 30, however late it is asked for.
    response.pendingTimeoutSec = static_cast<int>((state.expireMs - state.createdMs) / 1000);
    response.pendingReader = state.readerType;
    response.pendingCredential = state.firstCredential;
    if (!state.user) return;
    response.user = state.user;
    response.pendingUserId = state.user->id;
    response.pendingUserType = state.user->userType;
    response.pendingUserName = state.user->name;
    response.pendingUserPerId = state.user->perId;
}

// Used when there is no stored state to report. The factor types come from the configured mode and
// the reader from the current request, and the user fields are not touched.
void fillWithoutState(AuthResponse& response, int mode, const AuthRequest& request) {
    const FactorPair pair = factorPair(mode);
    response.pendingMode = mode;
    response.pendingFirstType = pair.first;
    response.pendingNextType = pair.second;
    response.pendingReader = request.readerType;
}

AuthResult refuse(AuthResponse& response, AuthFailCode code) {
    response.result = FAILED;
    response.failCode = code;
    return FAILED;
}

}  // namespace

AuthResult DoubleAuthProcessor::process(AuthContext& context, IDataProvider& provider) {
    const AuthConfig config = provider.getAuthConfig();
    const int64_t now = nowMs();
    {
        // Runs before the configuration is looked at, so expired states disappear even while
        // double authentication is switched off. The lock ends with this block because
        // completePending takes the same non-recursive mutex again.
        std::lock_guard<std::mutex> lock(mutex);
        lazyCleanup(now);
    }
    const AuthRequest& request = context.request;
    const int type = request.openDoorType;
    const char* const cont = AuthLogger::authResultToString(CONTINUE);
    if (!config.doubleAuthEnabled || config.doubleAuthMode == 0 || type == PUBLIC_PIN || type == LATCH_PIN) {
        AuthLogger::info("[DoubleAuthProcessor:%d] result=%s", __LINE__, cont);
        return CONTINUE;
    }
    if (request.origin == kQrCodeOrigin) {
        AuthLogger::info("[DoubleAuthProcessor:%d] qr-code origin skips, result=%s", __LINE__, cont);
        return CONTINUE;
    }
    const int mode = config.doubleAuthMode;
    const FactorPair pair = factorPair(mode);
    // Modes without a pair and door types outside the factor groups go on with a single
    // credential.
    if (pair.first == 0 || !isParticipatingType(type)) {
        AuthLogger::info("[DoubleAuthProcessor:%d] result=%s", __LINE__, cont);
        return CONTINUE;
    }
    // A named pending id goes straight to completion. Such a request never starts a new round,
    // even if its type would fit the first factor.
    if (!request.doubleAuthPendingId.empty())
        return completePending(context, provider, request.doubleAuthPendingId, mode);

    AuthResponse& response = context.response;
    // Without an id, a first factor begins a new round even if one is already waiting. In the mode
    // 4 then 1, a type 5 request starts the round and a type 6 request can finish it.
    if (matchesFactor(type, pair.first)) {
        if (!context.user) {
            fillWithoutState(response, mode, request);
            AuthLogger::info("[DoubleAuthProcessor:%d] first factor without user, result=%s", __LINE__,
                             AuthLogger::authResultToString(FAILED));
            return refuse(response, DOUBLE_AUTH_USER_MISMATCH);
        }
        DoubleAuthPendingState state;
        state.mode = mode;
        // Keeps the type actually presented, while nextType holds the factor group. In the mode 4
        // then 1, a type 7 request stores 7 and 1.
        state.firstType = type;
        state.nextType = pair.second;
        state.readerType = request.readerType;
        state.direction = request.direction;
        state.createdMs = now;
        // Widened to 64 bits before multiplying so that a long timeout cannot overflow int. A
        // timeout of 30 seconds at 1000000 expires at 1030000.
        state.expireMs = now + static_cast<int64_t>(config.doubleAuthTimeoutSec) * 1000;
        state.user = context.user;
        state.firstCredential = request.credential;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // At most one state is kept, so a new first factor replaces the older one, whose id is
            // then no longer found. completePending depends on this when a second factor arrives
            // without an id.
            pending.clear();
            state.pendingId = generatePendingId();
            pending[state.pendingId] = state;
        }
        fillFromState(response, state);
        response.result = DOUBLE_AUTH_PENDING;
        response.denied = true;
        AuthLogger::info("[DoubleAuthProcessor:%d] result=%s", __LINE__,
                         AuthLogger::authResultToString(DOUBLE_AUTH_PENDING));
        return DOUBLE_AUTH_PENDING;
    }
    if (!matchesFactor(type, pair.second)) {
        fillWithoutState(response, mode, request);
        AuthLogger::info("[DoubleAuthProcessor:%d] factor fits neither, currentType=%d, result=%s", __LINE__,
                         type, AuthLogger::authResultToString(FAILED));
        return refuse(response, DOUBLE_AUTH_SEQUENCE_ERROR);
    }
    // The empty id asks for whichever single state is waiting.
    return completePending(context, provider, std::string(), mode);
}

// With an explicit id that id is completed; without one, the single pending
// state. Looked up and erased in one hold of the lock; the host is asked for
// the reader priority only after it is released.
AuthResult DoubleAuthProcessor::completePending(AuthContext& context, IDataProvider& provider,
                                                const std::string& explicitId, int mode) {
    AuthRequest& request = context.request;
    AuthResponse& response = context.response;
    const int type = request.openDoorType;
    DoubleAuthPendingState state;
    std::string id = explicitId;
    bool found = false;
    bool wrongFactor = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // With nothing pending the id stays empty, and the lookup below ends as not found.
        if (id.empty() && pending.size() == 1) id = pending.begin()->first;
        auto it = id.empty() ? pending.end() : pending.find(id);
        if (it != pending.end()) {
            state = it->second;
            found = true;
            // A wrong factor named by id leaves the state for the right one.
            wrongFactor = !explicitId.empty() && !matchesFactor(type, state.nextType);
            // Erased before the users are compared, so a second factor from another user also uses
            // up the state and the first factor has to be presented again. Taking it out in the
            // same hold of the lock keeps two requests from completing one state.
            if (!wrongFactor) pending.erase(it);
        }
    }
    // The state is still pending here, and the response carries its id so that the right factor
    // can follow.
    if (wrongFactor) {
        fillFromState(response, state);
        AuthLogger::info(
            "[DoubleAuthProcessor:%d] explicit pending factor mismatch, currentType=%d, nextType=%d, "
            "result=%s",
            __LINE__, type, state.nextType, AuthLogger::authResultToString(FAILED));
        return refuse(response, DOUBLE_AUTH_SEQUENCE_ERROR);
    }
    if (!found) {
        response.pendingId = id;
        fillWithoutState(response, mode, request);
        const FactorPair pair = factorPair(mode);
        AuthLogger::info(
            "[DoubleAuthProcessor:%d] second factor without pending, currentType=%d, firstType=%d, "
            "nextType=%d, "
            "pendingId=%s, result=%s",
            __LINE__, type, pair.first, pair.second, id.c_str(), AuthLogger::authResultToString(FAILED));
        // An empty id means that nothing was waiting, so the order was wrong; a non-empty one
        // means that the named state has expired, ended or never existed.
        return refuse(response, id.empty() ? DOUBLE_AUTH_SEQUENCE_ERROR : DOUBLE_AUTH_PENDING_NOT_FOUND);
    }
    if (!context.user || !state.user || !isSameUser(*context.user, *state.user)) {
        fillFromState(response, state);
        AuthLogger::info("[DoubleAuthProcessor:%d] user mismatch, pendingId=%s, result=%s", __LINE__,
                         state.pendingId.c_str(), AuthLogger::authResultToString(FAILED));
        return refuse(response, DOUBLE_AUTH_USER_MISMATCH);
    }
    // From here the request stands for both factors: the reader is chosen from the two, while
    // direction and user come from the first. Steps that run later on this context see the merged
    // values.
    const int reader = composeReader(state.readerType, request.readerType, provider);
    request.readerType = static_cast<ReaderType>(reader);
    request.direction = state.direction;
    context.user = state.user;
    fillFromState(response, state);
    // Must follow fillFromState, which has just written the id of a state that no longer exists.
    // The reader is overwritten below for the same reason, as the state holds just the first one.
    response.pendingId.clear();
    response.user = state.user;
    response.pendingReader = reader;
    AuthLogger::info("[DoubleAuthProcessor:%d] result=%s", __LINE__,
                     AuthLogger::authResultToString(CONTINUE));
    return CONTINUE;
}

// Ends the state without comparing its expiry time, so the caller decides when the time is up.
// Unlike cancel, it also reports the relays of the user's schedule as failed.
AuthResponse DoubleAuthProcessor::handleTimeout(const std::string& pendingId) {
    return endPending(pendingId, DOUBLE_AUTH_TIMEOUT, std::string(), true);
}

AuthResponse DoubleAuthProcessor::cancel(const std::string& pendingId, const std::string& reason) {
    return endPending(pendingId, UNSPECIFIED, reason, false);
}

// Lookup and erase share one hold of the lock, so when a timeout, a cancel and a second factor
// meet, one of them gets the state and the others find nothing. The response is built from the
// copy after the lock is released.
AuthResponse DoubleAuthProcessor::endPending(const std::string& pendingId, AuthFailCode code,
                                             const std::string& message, bool withScheduleRelays) {
    AuthResponse response;
    response.result = FAILED;
    DoubleAuthPendingState state;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = pending.find(pendingId);
        if (it == pending.end()) {
            response.failCode = DOUBLE_AUTH_PENDING_NOT_FOUND;
            response.pendingId = pendingId;
            return response;
        }
        state = it->second;
        pending.erase(it);
    }
    fillFromState(response, state);
    response.failCode = code;
    response.message = message;
    if (withScheduleRelays && state.user)
        response.failedRelays =
            VirtualDoorProcessor::parseScheduleRelay(state.user->scheduleRelay).relayUnion;
    return response;
}

// Ends every round silently; a timeout or cancel that arrives afterwards gets
// DOUBLE_AUTH_PENDING_NOT_FOUND.
void DoubleAuthProcessor::reset() {
    std::lock_guard<std::mutex> lock(mutex);
    pending.clear();
}

int DoubleAuthProcessor::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(pending.size());
}

int64_t DoubleAuthProcessor::nowMs() {
    return AuthClock::wallSeconds() * 1000;
}

// A factor stands for a group of door types: 4 accepts 4, 5, 7 and 19, and 1 accepts 1, 6 and 8.
// Other factors, such as 9, accept just their own number.
bool DoubleAuthProcessor::matchesFactor(int openDoorType, int factor) {
    switch (factor) {
        case 4:
            return openDoorType == 4 || openDoorType == 5 || openDoorType == 7 || openDoorType == 19;
        case 1:
            return openDoorType == 1 || openDoorType == 6 || openDoorType == 8;
        default:
            return openDoorType == factor;
    }
}

bool DoubleAuthProcessor::isParticipatingType(int openDoorType) {
    return matchesFactor(openDoorType, 1) || matchesFactor(openDoorType, 4) || openDoorType == 9;
}

// Picks the first reader in the priority list that equals either of the two. With the fallback
// order, readers 1 and 2 give 2, whichever came first. If neither is listed, the second reader is
// used.
int DoubleAuthProcessor::composeReader(int firstReader, int secondReader, IDataProvider& provider) {
    std::vector<ReaderType> priority;
    if (!provider.getReaderPriority(priority) || priority.empty()) {
        priority.push_back(static_cast<ReaderType>(2));
        priority.push_back(static_cast<ReaderType>(1));
        priority.push_back(INTERNAL);
    }
    for (ReaderType reader : priority) {
        if (reader == firstReader || reader == secondReader) return reader;
    }
    return secondReader;
}

// The id alone is not enough: id 5 of user type 1 and id 5 of user type 2 count as different
// users.
bool DoubleAuthProcessor::isSameUser(const UserData& a, const UserData& b) {
    return a.userType == b.userType && a.id == b.id;
}

std::string DoubleAuthProcessor::generatePendingId() {
    // Numbered on across steps: the host's late timeout or cancel of a state a
    // reset ended must not end a later user's.
    return "double-" + std::to_string(IdNumbers::next(IdNumbers::DoubleAuthPending) + 1);
}

// The caller must hold the mutex. A state is already expired when its time equals now, and one
// with an expiry below 1 is never removed here. erase hands back the next iterator, so the loop
// advances only when it keeps an entry.
void DoubleAuthProcessor::lazyCleanup(int64_t now) {
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.expireMs >= 1 && it->second.expireMs <= now)
            it = pending.erase(it);
        else
            ++it;
    }
}

AUTH_ENGINE_REGISTER_PROCESSOR("DoubleAuth", DoubleAuthProcessor);

}  // namespace processors
}  // namespace auth_engine

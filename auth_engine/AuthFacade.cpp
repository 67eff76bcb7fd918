/*
 * Gives the host one process-wide entry to the engine and keeps exceptions from the wrapped calls
 * away from it. A request or answer takes a shared copy of the engine pointer under the mutex,
 * lets the mutex go, and then runs the engine method on that copy. So a long call doesn't hold up
 * the others, and an engine being reset lives on until the last call using it returns. Without an
 * engine, calls yield an error response, an empty id or no effect. init publishes the engine and
 * reset withdraws it, after which init can build a new one.
 */
#include "auth_engine/AuthFacade.h"

#include <exception>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthLogger.h"

namespace auth_engine {

namespace {
AuthResponse notInitialized() {
    AuthResponse response;
    response.result = FAILED;
    response.failCode = UNSPECIFIED;
    response.message = "AuthFacade not initialized";
    return response;
}

// Has the same result and fail code as notInitialized, so only the message tells the two apart.
AuthResponse internalError() {
    AuthResponse response;
    response.result = FAILED;
    response.failCode = UNSPECIFIED;
    response.message = "Internal error";
    return response;
}

// Nothing thrown inside the library may reach the host.
template <typename Fn, typename R>
R guarded(const char* what, R fallback, Fn&& fn) {
    try {
        return fn();
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthFacade::%s] %s", what, e.what());
    } catch (...) {
        AuthLogger::error("[AuthFacade::%s] unexpected exception", what);
    }
    // R is taken from the fallback alone, so wrapped calls with nothing to return pass 0 and their
    // lambdas return 0 as a dummy.
    return fallback;
}

// An answer with no engine to take it: its request ended with the last reset.
void ignoredWithoutEngine(const char* what, const std::string& id) {
    AuthLogger::error("[AuthFacade::%s] answer ignored: id=%s, reason=not initialized", what, id.c_str());
}

AuthRequest simpleRequest(const std::string& credential, OpenDoorType openDoorType, ReaderType readerType) {
    AuthRequest request;
    request.credential = credential;
    request.openDoorType = openDoorType;
    request.readerType = readerType;
    // Stamped here because these callers give no time; the overloads that take an AuthRequest pass
    // its timestamp on unchanged.
    request.timestamp = AuthClock::wallSeconds();
    return request;
}
}  // namespace

AuthFacade::AuthFacade() = default;
AuthFacade::~AuthFacade() = default;

AuthFacade& AuthFacade::getInstance() {
    static AuthFacade instance;
    return instance;
}

// Null before init and after reset. The returned copy keeps the engine alive once the lock is
// gone, so callers must test and use that copy, not read the member again.
std::shared_ptr<AuthEngine> AuthFacade::current() const {
    std::lock_guard<std::mutex> lock(mutex);
    return initialized ? engine : nullptr;
}

int AuthFacade::init(std::shared_ptr<IDataProvider> provider) {
    // -4 means that something threw. The mutex is held throughout, so concurrent calls build one
    // engine, and code run by the engine's init must not call the facade on this thread.
    return guarded("init", -4, [&] {
        std::lock_guard<std::mutex> lock(mutex);
        // A repeated init reports success but keeps the running engine; the new provider is
        // dropped.
        if (initialized) return 0;
        auto created = std::make_shared<AuthEngine>();
        const int rc = created->init(std::move(provider));
        // The member is still unset here, so a failed init leaves the facade as it was and can be
        // tried again.
        if (rc != 0) return rc;
        engine = std::move(created);
        initialized = true;
        return 0;
    });
}

void AuthFacade::reloadConfig() {
    guarded("reloadConfig", 0, [&] {
        if (auto e = current()) e->reloadConfig();
        return 0;
    });
}

AuthResponse AuthFacade::authenticate(const std::string& credential, OpenDoorType openDoorType,
                                      ReaderType readerType) {
    return authenticate(simpleRequest(credential, openDoorType, readerType));
}

std::string AuthFacade::authenticateAsync(const std::string& credential, OpenDoorType openDoorType,
                                          ReaderType readerType, AuthCallback callback) {
    return authenticateAsync(simpleRequest(credential, openDoorType, readerType), std::move(callback));
}

AuthResponse AuthFacade::authenticate(const AuthRequest& request) {
    return guarded("authenticate", internalError(), [&] {
        auto e = current();
        return e ? e->authenticate(request, AuthCallback(), "") : notInitialized();
    });
}

std::string AuthFacade::authenticateAsync(const AuthRequest& request, AuthCallback callback) {
    return guarded("authenticateAsync", std::string(), [&] {
        auto e = current();
        // An empty id tells the host that no request was started, either for lack of an engine or
        // because of an exception.
        return e ? e->authenticateAsync(request, callback) : std::string();
    });
}

std::string AuthFacade::verifyInterlockTargets(const AuthRequest& request,
                                               const std::vector<AuthTarget>& targets,
                                               const AuthCallback& callback) {
    return guarded("verifyInterlockTargets", std::string(), [&] {
        auto e = current();
        return e ? e->verifyInterlockTargets(request, targets, callback) : std::string();
    });
}

AuthResponse AuthFacade::handleDoubleAuthTimeout(const std::string& pendingId) {
    return guarded("handleDoubleAuthTimeout", internalError(), [&] {
        if (auto e = current()) return e->handleDoubleAuthTimeout(pendingId);
        ignoredWithoutEngine("handleDoubleAuthTimeout", pendingId);
        return notInitialized();
    });
}

AuthResponse AuthFacade::cancelDoubleAuth(const std::string& pendingId, const std::string& reason) {
    return guarded("cancelDoubleAuth", internalError(), [&] {
        if (auto e = current()) return e->cancelDoubleAuth(pendingId, reason);
        ignoredWithoutEngine("cancelDoubleAuth", pendingId);
        return notInitialized();
    });
}

void AuthFacade::handleAsyncResult(const std::string& id, AsyncRequestType type, AuthResult result,
                                   const AuthResponse& response, const AuthContext& context) {
    guarded("handleAsyncResult", 0, [&] {
        if (auto e = current())
            e->handleTypedAsyncResponse(id, type, result, response, context);
        else
            ignoredWithoutEngine("handleAsyncResult", id);
        return 0;
    });
}

// Passes no request type on, so unlike the typed overload it can't tell the engine which kind of
// question is being answered.
void AuthFacade::handleAsyncResult(const std::string& id, AuthResult result, const AuthResponse& response,
                                   const AuthContext& context) {
    guarded("handleAsyncResult", 0, [&] {
        if (auto e = current())
            e->handleAsyncResponse(id, result, response, context);
        else
            ignoredWithoutEngine("handleAsyncResult", id);
        return 0;
    });
}

void AuthFacade::handleUnlockOptionsResponse(const std::string& optionsId,
                                             const std::vector<std::string>& chosenRelays) {
    guarded("handleUnlockOptionsResponse", 0, [&] {
        auto e = current();
        if (!e) {
            ignoredWithoutEngine("handleUnlockOptionsResponse", optionsId);
            return 0;
        }
        AuthResponse response;
        response.optionsId = optionsId;
        // An empty choice counts as a cancel: relays {"1", "2"} give SUCCESS with both in
        // successRelays, while {} gives FAILED with UNLOCK_OPTIONS_CANCELED.
        if (!chosenRelays.empty()) {
            response.result = SUCCESS;
            response.successRelays = chosenRelays;
        } else {
            response.result = FAILED;
            response.failCode = UNLOCK_OPTIONS_CANCELED;
            response.message = "User canceled relay selection";
        }
        e->handleUnlockOptionsAnswer(optionsId, response.result, response);
        return 0;
    });
}

void AuthFacade::reset() {
    guarded("reset", 0, [&] {
        std::shared_ptr<AuthEngine> old;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Makes a second reset, or one before init, do nothing.
            if (!engine) return 0;
            // Joining the worker from itself would hang, and destroying the
            // engine under it would pull the ground from under the caller.
            if (engine->isWorkerThread()) {
                AuthLogger::error("[AuthFacade::reset] called from the engine's worker thread, ignored");
                return 0;
            }
            // Withdrawn under the lock, so calls from now on find no engine while the old one
            // shuts down.
            old = std::move(engine);
            engine.reset();
            initialized = false;
        }
        // Runs without the mutex because it waits for the worker, and host code on that worker may
        // itself be calling the facade; holding the lock could leave both waiting forever.
        old->reset();
        return 0;
    });
}

void AuthFacade::setProcessorChain(const std::vector<std::string>& names) {
    guarded("setProcessorChain", 0, [&] {
        // Without an engine the names are dropped, not kept for a later init, so set the chain
        // after init.
        if (auto e = current()) e->setProcessorChain(names);
        return 0;
    });
}

bool AuthFacade::isReady() const {
    auto e = current();
    return e && e->isReady();
}

}  // namespace auth_engine

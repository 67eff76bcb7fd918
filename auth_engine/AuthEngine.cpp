#include "auth_engine/AuthEngine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/DoubleAuthControl.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/AntiPassbackProcessor.h"
#include "auth_engine/processors/InterlockProcessor.h"
#include "auth_engine/processors/ParkingRestrictionProcessor.h"

namespace auth_engine {

namespace {
constexpr size_t kMaxQueuedRequests = 100;
constexpr int kChainTimeoutSec = 30;
constexpr int kUnlockOptionsTimeoutSec = 30;
// Ids of synchronous requests that enter an offer or a phase; never "req_".
const std::string kSyncIdPrefix = "sync_";

// Each report made on this thread; lets a failing work item tell whether its
// outcome already reached the host.
thread_local unsigned reportsMadeOnThread = 0;

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool isRelayTarget(const AuthTarget& target) {
    return target.type == 0 || target.type == 1;
}

AuthResponse failedResponse(const std::string& message) {
    AuthResponse response;
    response.result = FAILED;
    response.failCode = UNSPECIFIED;
    response.message = message;
    return response;
}

// Host answers bring payloads and skip flags; the user and the response stay ours.
void mergeContext(AuthContext& saved, const AuthContext& answer) {
    if (answer.dtmfAuthData) saved.dtmfAuthData = answer.dtmfAuthData;
    if (answer.remoteControlData) saved.remoteControlData = answer.remoteControlData;
    if (answer.tempKeyData) saved.tempKeyData = answer.tempKeyData;
    if (answer.httpData) saved.httpData = answer.httpData;
    if (answer.inputData) saved.inputData = answer.inputData;
    if (!answer.targets.empty()) saved.targets = answer.targets;
    saved.skipUserLookup = saved.skipUserLookup || answer.skipUserLookup;
    saved.skipVirtualDoor = saved.skipVirtualDoor || answer.skipVirtualDoor;
    saved.skipUnlockType = saved.skipUnlockType || answer.skipUnlockType;
    saved.skipReserved = saved.skipReserved || answer.skipReserved;
    saved.skipTimeCheck = saved.skipTimeCheck || answer.skipTimeCheck;
    saved.skipHolidayCheck = saved.skipHolidayCheck || answer.skipHolidayCheck;
}

void mergeWholeAnswer(AuthContext& saved, AuthResult result, const AuthResponse& answer,
                      const AuthContext& answerContext) {
    mergeContext(saved, answerContext);
    AuthResponse& r = saved.response;
    r.result = result;
    if (!answer.successRelays.empty()) r.successRelays = answer.successRelays;
    if (!answer.failedRelays.empty()) r.failedRelays = answer.failedRelays;
    if (!answer.message.empty()) r.message = answer.message;
    if (!answer.optionsId.empty()) r.optionsId = answer.optionsId;
    if (!answer.optionRelays.empty()) r.optionRelays = answer.optionRelays;
    if (answer.failCode != UNSPECIFIED) r.failCode = answer.failCode;
    if (answer.hostValue >= 0) r.hostValue = answer.hostValue;
}

// Settles one relay of a per-relay check; true when this answer settled it.
template <typename SubResult>
bool settleRelay(std::map<std::string, SubResult>& results, int& pending, const std::string& relay,
                 AuthResult result) {
    auto it = results.find(relay);
    if (it == results.end() || it->second.done) return false;
    it->second.status = result;
    it->second.done = true;
    --pending;
    return true;
}

// Runs one call into a step or the host, where nothing may escape to the
// caller; false when it threw.
template <typename Fn>
bool callStep(const char* where, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthEngine::%s] call threw: %s", where, e.what());
    } catch (...) {
        AuthLogger::error("[AuthEngine::%s] call threw", where);
    }
    return false;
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

// A refusal code left in the response refuses the request, unless it stands
// beside relays the response names as refused and that stay closed.
bool refusalStands(const AuthContext& context) {
    const AuthResponse& response = context.response;
    if (response.failCode == UNSPECIFIED) return false;
    if (response.failedRelays.empty()) return true;
    for (const std::string& relay : response.failedRelays)
        if (contains(context.relays, relay)) return true;
    return false;
}

void applyAntiPassbackHostValue(AuthContext& context, const AuthResponse& answer) {
    if (answer.hostValue >= 0 && context.antiPassbackHostValue < 0)
        context.antiPassbackHostValue = answer.hostValue;
}
}  // namespace

struct AuthEngine::Liveness {
    std::mutex mutex;
    AuthEngine* engine = nullptr;
};

// The host's object is a handle on the engine that does the work, so that the
// worker can keep that engine alive while it finishes an item during which
// the host destroyed its handle.
AuthEngine::AuthEngine() : core(new AuthEngine(CoreTag())) {
    core->self = core;
}

AuthEngine::AuthEngine(CoreTag) {}

AuthEngine::~AuthEngine() {
    try {
        if (core) {
            core->shutdown();
            core.reset();
        } else {
            shutdown();
        }
    } catch (...) {
        AuthLogger::error("[AuthEngine::~AuthEngine] reset failed");
    }
}

// ---- lifecycle -------------------------------------------------------------

int AuthEngine::init(std::shared_ptr<IDataProvider> dataProvider) {
    if (core) return core->init(std::move(dataProvider));
    if (!dataProvider) return -1;
    if (running) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        provider = std::move(dataProvider);
        liveness = std::make_shared<Liveness>();
        liveness->engine = this;
        requestCounter = 0;
    }
    createProcessors();
    buildProcessorChain();
    {
        std::lock_guard<std::mutex> lock(semMutex);
        semCount = 0;
    }
    running = true;
    if (manualWorker) {
        ready = true;
        return 0;
    }
    try {
        worker = std::thread([this, keep = self.lock()] { asyncThreadFunc(this); });
    } catch (...) {
        running = false;
        std::lock_guard<std::mutex> lock(mutex);
        chain.reset();
        processors.clear();
        provider.reset();
        liveness.reset();
        return -4;
    }
    ready = true;
    return 0;
}

void AuthEngine::reloadConfig() {
    if (core) core->reloadConfig();
}

bool AuthEngine::isReady() const {
    if (core) return core->isReady();
    return ready;
}

bool AuthEngine::isWorkerThread() const {
    if (core) return core->isWorkerThread();
    return workerId.load() == std::this_thread::get_id();
}

void AuthEngine::createProcessors() {
    std::map<std::string, std::shared_ptr<IAuthProcessor>> created;
    for (const auto& entry : ProcessorRegistry::entries()) {
        try {
            if (auto processor = entry.second(this)) created[entry.first] = processor;
        } catch (...) {
            AuthLogger::error("[AuthEngine::createProcessors] cannot create %s", entry.first.c_str());
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    processors = std::move(created);
}

void AuthEngine::buildProcessorChain() {
    // Steps that are not part of this build are left out of the default chain.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& name : ProcessorRegistry::defaultChain())
            if (processors.count(name)) names.push_back(name);
    }
    setProcessorChain(names);
}

void AuthEngine::setProcessorChain(const std::vector<std::string>& names) {
    if (core) return core->setProcessorChain(names);
    std::lock_guard<std::mutex> lock(mutex);
    if (!provider) return;
    chain.reset();
    if (names.empty() || !processors.count(names.front())) return;
    auto steps = std::make_shared<ProcessorChain>();
    std::set<std::string> linked;
    for (const std::string& name : names) {
        auto it = processors.find(name);
        // A repeated name would make the chain loop; link each step once.
        if (it == processors.end() || !linked.insert(name).second) continue;
        if (!steps->empty()) steps->back()->setNext(it->second);
        steps->push_back(it->second);
    }
    // The links are kept for whoever walks them; runs read only the list.
    steps->back()->setNext(nullptr);
    chain = std::move(steps);
}

void AuthEngine::reset() {
    if (core) return core->reset();
    if (isWorkerThread()) {
        AuthLogger::error("[AuthEngine::reset] called on the worker thread, ignored");
        return;
    }
    shutdown();
}

void AuthEngine::shutdown() {
    std::shared_ptr<Liveness> token;
    {
        std::lock_guard<std::mutex> lock(mutex);
        token = liveness;
    }
    if (token) {
        // Waits for an answer being delivered right now; later ones are dropped.
        std::lock_guard<std::mutex> lock(token->mutex);
        token->engine = nullptr;
    }
    bool wasRunning;
    {
        // Under the lock authenticateAsync decides by: whatever it queued
        // before this point is called back below, anything later is refused.
        std::lock_guard<std::mutex> lock(mutex);
        wasRunning = running.exchange(false);
    }
    if (wasRunning) post();
    if (worker.joinable()) {
        // Destroyed from its own worker (a callback let go of the engine, or
        // the host exited from one): the worker holds this core and ends by
        // itself once the item it is in has finished.
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
    workerId = std::thread::id();

    const AuthResponse shutdown = failedResponse("Engine shutdown");
    std::deque<AsyncAuthRequest> queued;
    {
        std::lock_guard<std::mutex> lock(mutex);
        queued.swap(requestQueue);
    }
    for (const AsyncAuthRequest& q : queued) invokeCallback(q.callback, q.requestId, shutdown, AuthContext());

    std::map<std::string, AsyncContext> parked;
    std::map<std::string, IndependentAsyncContext> phases;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The links stay: a host thread may still be walking the chain, and
        // the links never form a cycle that would keep the steps alive.
        chain.reset();
        processors.clear();
        parked.swap(chainContexts);
        phases.swap(independentContexts);
        subRequests.clear();
        resumeQueue.clear();
        runningChains.clear();
        chainResumeQueued.clear();
        decidedPhases.clear();
        chainQuestions.clear();
    }
    for (const auto& entry : parked)
        invokeCallback(entry.second.callback, entry.second.context.requestId, shutdown, AuthContext());
    for (const auto& entry : phases)
        invokeCallback(entry.second.callback, entry.second.context.requestId, shutdown, AuthContext());

    {
        std::lock_guard<std::mutex> lock(mutex);
        provider.reset();
        liveness.reset();
        ready = false;
        requestCounter = 0;
    }
    // The host reads the whole story of what was reset before reset returns.
    AuthLogger::drain();
}

// ---- helpers ---------------------------------------------------------------

std::shared_ptr<IDataProvider> AuthEngine::currentProvider() const {
    std::lock_guard<std::mutex> lock(mutex);
    return provider;
}

std::shared_ptr<IAuthProcessor> AuthEngine::findProcessor(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = processors.find(name);
    return it == processors.end() ? nullptr : it->second;
}

AuthConfig AuthEngine::fetchConfig(const std::shared_ptr<IDataProvider>& dataProvider) {
    if (!dataProvider) return AuthConfig();
    return dataProvider->getAuthConfig();
}

void AuthEngine::report(const AuthContext& context, AuthResult result) {
    auto dataProvider = currentProvider();
    ++reportsMadeOnThread;
    if (!dataProvider) return;
    try {
        dataProvider->reportAuthResult(context.request, result, context);
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthEngine::report] reportAuthResult threw: %s", e.what());
    } catch (...) {
        AuthLogger::error("[AuthEngine::report] reportAuthResult threw");
    }
}

void AuthEngine::invokeCallback(const AuthCallback& callback, const std::string& id,
                                const AuthResponse& response, const AuthContext& context) {
    if (!callback) return;
    try {
        callback(id, response, context);
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthEngine::invokeCallback] callback threw: %s", e.what());
    } catch (...) {
        AuthLogger::error("[AuthEngine::invokeCallback] callback threw");
    }
}

void AuthEngine::finishWithFailure(AuthContext& context, const AuthCallback& callback,
                                   const std::string& message) {
    context.response.result = FAILED;
    context.response.failCode = UNSPECIFIED;
    context.response.message = message;
    context.response.targets.clear();
    context.response.successRelays.clear();
    report(context, FAILED);
    invokeCallback(callback, context.requestId, context.response, context);
}

AuthCallback AuthEngine::makeAnswerCallback(const std::string& id) {
    if (core) return core->makeAnswerCallback(id);
    std::shared_ptr<Liveness> token;
    uint32_t question = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        token = liveness;
        // A queued request's step asks for the run in progress; a sub-request
        // belongs to its parent's run.
        auto asked = chainQuestions.find(id);
        if (asked == chainQuestions.end()) {
            auto sub = subRequests.find(id);
            if (sub != subRequests.end()) asked = chainQuestions.find(sub->second);
        }
        if (asked != chainQuestions.end()) question = asked->second;
    }
    // The captured id wins; the host's is used only when there was none (the
    // host's own ids are not the engine's).
    return [token, id, question](const std::string& hostId, const AuthResponse& answer,
                                 const AuthContext& answerContext) {
        if (!token) return;
        const std::string& target = id.empty() ? hostId : id;
        std::lock_guard<std::mutex> lock(token->mutex);
        if (!token->engine) return;
        try {
            token->engine->deliverAnswer(target, AnswerFilter::Any, answer.result, answer, answerContext,
                                         id.empty() ? 0 : question);
        } catch (...) {
            AuthLogger::error("[AuthEngine::makeAnswerCallback] answer for %s dropped", target.c_str());
        }
    };
}

std::string AuthEngine::generateRequestId() {
    // Callers hold the lock.
    std::string id = "req_" + std::to_string(requestCounter) + "_" + std::to_string(AuthClock::wallSeconds());
    ++requestCounter;
    return id;
}

int64_t AuthEngine::getUptimeSeconds() {
    return AuthClock::uptimeSeconds();
}

// ---- worker ----------------------------------------------------------------

void AuthEngine::post() {
    {
        std::lock_guard<std::mutex> lock(semMutex);
        ++semCount;
    }
    semCond.notify_one();
}

void AuthEngine::waitForWork() {
    // Monotonic wait: setting the device time must neither stall nor rush the tick.
    std::unique_lock<std::mutex> lock(semMutex);
    semCond.wait_for(lock, std::chrono::seconds(1), [this] { return semCount > 0; });
    if (semCount > 0) --semCount;
}

void* AuthEngine::asyncThreadFunc(void* arg) {
    auto* self = static_cast<AuthEngine*>(arg);
    self->workerId = std::this_thread::get_id();
    self->reloadConfig();
    while (self->running) {
        self->waitForWork();
        if (!self->running) break;
        self->workOnce();
    }
    return nullptr;
}

void AuthEngine::workOnce() {
    std::string resumeId;
    bool haveResume = false;
    AsyncAuthRequest request;
    bool haveRequest = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!resumeQueue.empty()) {
            resumeId = resumeQueue.front();
            resumeQueue.pop_front();
            haveResume = true;
        } else if (!requestQueue.empty()) {
            request = std::move(requestQueue.front());
            requestQueue.pop_front();
            haveRequest = true;
        }
    }
    try {
        if (haveResume) {
            resumeAuthentication(resumeId);
        } else if (haveRequest && !request.requestId.empty()) {
            authenticate(request.request, request.callback, request.requestId);
        }
    } catch (...) {
        AuthLogger::error("[AuthEngine::asyncThreadFunc] work item failed");
    }
    try {
        checkAllPendingTimeouts();
    } catch (...) {
        AuthLogger::error("[AuthEngine::asyncThreadFunc] timeout check failed");
    }
}

std::string AuthEngine::authenticateAsync(const AuthRequest& request, const AuthCallback& callback) {
    if (core) return core->authenticateAsync(request, callback);
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!ready || !running || !provider || requestQueue.size() >= kMaxQueuedRequests) return "";
        id = generateRequestId();
        AsyncAuthRequest item;
        item.request = request;
        item.callback = callback;
        item.requestId = id;
        item.enqueueUptime = getUptimeSeconds();
        requestQueue.push_back(std::move(item));
    }
    post();
    return id;
}

void AuthEngine::enqueueResume(const std::string& id) {
    if (core) return core->enqueueResume(id);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // After reset has begun nothing is resumed; a stale id would wait
        // for the next init otherwise.
        if (!running) return;
        resumeQueue.push_back(id);
    }
    post();
}

// ---- the chain -------------------------------------------------------------

AuthResult AuthEngine::runChainFrom(const ProcessorChain& steps, size_t first, AuthContext& context,
                                    IDataProvider& dataProvider) {
    AuthResult result = CONTINUE;
    for (size_t i = first; i < steps.size() && result == CONTINUE; ++i) {
        IAuthProcessor& step = *steps[i];
        try {
            result = step.process(context, dataProvider);
        } catch (const std::exception& e) {
            AuthLogger::error("[AuthEngine::executeProcessorChain] step %s threw: %s", step.getName().c_str(),
                              e.what());
            context.response.failCode = UNSPECIFIED;
            context.response.message = "Internal error in step " + step.getName();
            result = FAILED;
        } catch (...) {
            AuthLogger::error("[AuthEngine::executeProcessorChain] step %s threw", step.getName().c_str());
            context.response.failCode = UNSPECIFIED;
            context.response.message = "Internal error in step " + step.getName();
            result = FAILED;
        }
        if (result == ASYNC_PENDING) context.pendingProcessor = step.getName();
    }
    return result == CONTINUE ? SUCCESS : result;
}

AuthResult AuthEngine::executeProcessorChain(AuthContext& context) {
    std::shared_ptr<const ProcessorChain> steps;
    std::shared_ptr<IDataProvider> dataProvider;
    {
        std::lock_guard<std::mutex> lock(mutex);
        steps = chain;
        dataProvider = provider;
    }
    if (!steps || !dataProvider) {
        context.response.failCode = UNSPECIFIED;
        context.response.message = "No processor chain configured";
        return FAILED;
    }
    return runChainFrom(*steps, 0, context, *dataProvider);
}

AuthResponse AuthEngine::authenticate(const AuthRequest& request, const AuthCallback& callback,
                                      const std::string& requestId) {
    if (core) return core->authenticate(request, callback, requestId);
    auto dataProvider = currentProvider();
    if (!ready || !dataProvider) return failedResponse("Engine not initialized");

    AuthContext context;
    context.request = request;
    context.response.result = FAILED;
    context.response.failCode = UNSPECIFIED;
    context.requestId = requestId;
    context.targets = request.targets;
    const bool queued = !requestId.empty();
    const unsigned reportsBefore = reportsMadeOnThread;
    try {
        if (queued) storeChainContext(requestId, context, CHAIN, callback, true);

        const AuthResult result = executeProcessorChain(context);

        if (context.accessibleDoors.empty()) {
            const AuthConfig config = fetchConfig(dataProvider);
            if (config.virtualDoorEnabled) {
                auto reader = config.readerDirectionRelays.find(context.request.readerType);
                if (reader != config.readerDirectionRelays.end()) {
                    for (RELAY_DIRECTION direction : {RELAY_DIRECTION_2, RELAY_DIRECTION_1}) {
                        auto list = reader->second.find(direction);
                        if (list != reader->second.end() && !list->second.empty()) {
                            context.accessibleDoors = list->second;
                            context.accessDirection = direction;
                            break;
                        }
                    }
                }
            }
        }

        switch (result) {
            case ASYNC_PENDING:
                context.response.result = ASYNC_PENDING;
                if (queued) storeChainContext(requestId, context, CHAIN, callback, false);
                return context.response;
            case NO_DECISION:
                context.response.result = NO_DECISION;
                if (queued) endChainRun(requestId, true);
                return context.response;
            case IGNORED:
                context.response.result = IGNORED;
                if (queued) endChainRun(requestId, true);
                invokeCallback(callback, requestId, context.response, context);
                return context.response;
            case DOUBLE_AUTH_PENDING:
                context.response.result = DOUBLE_AUTH_PENDING;
                AuthLogger::info("AuthEngine::authenticate: requestId=%s, result=%s", requestId.c_str(),
                                 AuthLogger::authResultToString(result));
                if (queued) endChainRun(requestId, true);
                report(context, result);
                invokeCallback(callback, requestId, context.response, context);
                return context.response;
            default:
                if (queued) endChainRun(requestId, true);
                context.response.result = result;
                AuthLogger::info("AuthEngine::authenticate: requestId=%s, result=%d", requestId.c_str(),
                                 static_cast<int>(result));
                processPostSyncPhase(context, callback);
                return context.response;
        }
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthEngine::authenticate] requestId=%s failed: %s", requestId.c_str(), e.what());
    } catch (...) {
        AuthLogger::error("[AuthEngine::authenticate] requestId=%s failed", requestId.c_str());
    }
    if (queued) endChainRun(requestId, true);
    if (reportsMadeOnThread == reportsBefore) finishWithFailure(context, callback, "Internal error");
    return context.response;
}

// ---- parking and answers ---------------------------------------------------

void AuthEngine::saveAsyncContext(const std::string& id, const AuthContext& context, AsyncRequestType type,
                                  const AuthCallback& callback) {
    if (core) return core->saveAsyncContext(id, context, type, callback);
    callStep("saveAsyncContext", [&] { storeChainContext(id, context, type, callback, false); });
}

void AuthEngine::storeChainContext(const std::string& id, const AuthContext& context, AsyncRequestType type,
                                   const AuthCallback& callback, bool beginRun) {
    int timeoutSec = kChainTimeoutSec;
    if (context.request.openDoorType == TEMP_KEY) {
        // Fetched before locking: the host is never called under the engine lock.
        timeoutSec = fetchConfig(currentProvider()).tempKeyTimeoutSec;
    }
    bool resume = false;
    std::vector<IgnoredAnswer> ignored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        AsyncContext& entry = chainContexts[id];
        entry.context = context;
        entry.type = type;
        entry.startTime = AuthClock::wallSeconds();
        entry.timeoutSec = timeoutSec;
        entry.callback = callback;
        if (beginRun) {
            runningChains[id];
            beginQuestionLocked(id);
        } else {
            // Answers that came while the chain ran are applied to the context
            // the run parked, so none is lost and no step asks twice.
            auto run = runningChains.find(id);
            if (run != runningChains.end()) {
                std::vector<RecordedAnswer> answers = std::move(run->second);
                runningChains.erase(run);
                // In arrival order: the first applicable answer decides.
                for (const RecordedAnswer& answer : answers)
                    resume = applyChainAnswerLocked(entry, id, answer, ignored) || resume;
            }
        }
    }
    logIgnored(ignored);
    if (resume) enqueueResume(id);
}

void AuthEngine::endChainRun(const std::string& id, bool dropParked) {
    std::vector<IgnoredAnswer> ignored;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto run = runningChains.find(id);
        if (run != runningChains.end()) {
            // The request ended without parking again: nothing will read these.
            for (const RecordedAnswer& answer : run->second)
                ignored.push_back(IgnoredAnswer{answer.id, AnswerFilter::Chain, "request already decided"});
            runningChains.erase(run);
        }
        if (dropParked) {
            chainContexts.erase(id);
            chainResumeQueued.erase(id);
            unregisterSubRequestsLocked(id);
        }
        // Ended without parking again: no question of it is open any more.
        if (!chainContexts.count(id)) chainQuestions.erase(id);
    }
    logIgnored(ignored);
}

void AuthEngine::beginQuestionLocked(const std::string& requestId) {
    if (++questionCounter == 0) ++questionCounter;  // 0 names no question
    chainQuestions[requestId] = questionCounter;
}

bool AuthEngine::answersEarlierQuestionLocked(const std::string& requestId, uint32_t question) const {
    if (question == 0) return false;
    auto asked = chainQuestions.find(requestId);
    return asked != chainQuestions.end() && asked->second != question;
}

bool AuthEngine::applyChainAnswerLocked(AsyncContext& entry, const std::string& parentId,
                                        const RecordedAnswer& answer, std::vector<IgnoredAnswer>& ignored) {
    if (answer.id == parentId) {
        // The first whole answer decides; a later one must not overturn it
        // before the request has resumed on it.
        if (!claimChainResumeLocked(parentId)) {
            ignored.push_back(IgnoredAnswer{answer.id, AnswerFilter::Chain, "already answered"});
            return false;
        }
        mergeWholeAnswer(entry.context, answer.result, answer.answer, answer.answerContext);
        return true;
    }
    const std::string apPrefix = parentId + "_ap_";
    if (answer.id.size() > apPrefix.size() && startsWith(answer.id, apPrefix)) {
        auto sub = entry.context.antiPassbackResults.find(answer.id.substr(apPrefix.size()));
        if (sub != entry.context.antiPassbackResults.end() && sub->second.done) {
            ignored.push_back(IgnoredAnswer{answer.id, AnswerFilter::AntiPassback, "already answered"});
            return false;
        }
        mergeContext(entry.context, answer.answerContext);
        applyAntiPassbackHostValue(entry.context, answer.answer);
        settleRelay(entry.context.antiPassbackResults, entry.context.antiPassbackPending,
                    answer.id.substr(apPrefix.size()), answer.result);
    } else {
        mergeContext(entry.context, answer.answerContext);
    }
    subRequests.erase(answer.id);
    return entry.context.antiPassbackPending < 1 && claimChainResumeLocked(parentId);
}

namespace {
const char* filterName(int filter) {
    static const char* const names[] = {"any",   "anti-passback",  "interlock", "parking",
                                        "chain", "unlock options", "unknown"};
    return filter >= 0 && filter < 7 ? names[filter] : "unknown";
}
}  // namespace

void AuthEngine::logIgnored(const std::vector<IgnoredAnswer>& ignored) {
    for (const IgnoredAnswer& entry : ignored)
        AuthLogger::error("[AuthEngine::handleAsyncResponse] answer ignored: id=%s, kind=%s, reason=%s",
                          entry.id.c_str(), filterName(static_cast<int>(entry.kind)), entry.reason.c_str());
}

void AuthEngine::handleAsyncResponse(const std::string& id, AuthResult result, const AuthResponse& answer,
                                     const AuthContext& answerContext) {
    if (core) return core->handleAsyncResponse(id, result, answer, answerContext);
    deliverAnswer(id, AnswerFilter::Any, result, answer, answerContext);
}

void AuthEngine::handleTypedAsyncResponse(const std::string& id, AsyncRequestType type, AuthResult result,
                                          const AuthResponse& answer, const AuthContext& answerContext) {
    if (core) return core->handleTypedAsyncResponse(id, type, result, answer, answerContext);
    AnswerFilter filter = AnswerFilter::Unknown;
    switch (type) {
        case ANTI_PASSBACK:
            filter = AnswerFilter::AntiPassback;
            break;
        case INTERLOCK:
            filter = AnswerFilter::Interlock;
            break;
        case PARKING:
            filter = AnswerFilter::Parking;
            break;
        case CHAIN:
            filter = AnswerFilter::Chain;
            break;
    }
    deliverAnswer(id, filter, result, answer, answerContext);
}

void AuthEngine::handleUnlockOptionsAnswer(const std::string& optionsId, AuthResult result,
                                           const AuthResponse& answer) {
    if (core) return core->handleUnlockOptionsAnswer(optionsId, result, answer);
    deliverAnswer(optionsId, AnswerFilter::UnlockOptions, result, answer, AuthContext());
}

void AuthEngine::deliverAnswer(const std::string& id, AnswerFilter filter, AuthResult result,
                               const AuthResponse& answer, const AuthContext& answerContext,
                               uint32_t question) {
    if (id.empty()) return;
    std::string resumeId;
    std::vector<IgnoredAnswer> ignored;
    // True when the answer may reach an entry waiting for `waits`.
    auto admits = [&](AnswerFilter waits) {
        if (filter == AnswerFilter::Any || filter == waits) return true;
        ignored.push_back(IgnoredAnswer{
            id, filter, std::string("wrong kind, waits for ") + filterName(static_cast<int>(waits))});
        return false;
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        bool handled = false;
        for (const char* marker : {"_ap_", "_il_"}) {
            const size_t pos = id.find(marker);
            if (pos == std::string::npos) continue;
            auto phase = independentContexts.find(id.substr(0, pos));
            if (phase == independentContexts.end()) continue;
            handled = true;
            const bool isAp = marker[1] == 'a';
            if (!admits(isAp ? AnswerFilter::AntiPassback : AnswerFilter::Interlock)) break;
            AuthContext& context = phase->second.context;
            const std::string relay = id.substr(pos + 4);
            bool settled;
            int pending;
            if (isAp) {
                settled =
                    settleRelay(context.antiPassbackResults, context.antiPassbackPending, relay, result);
                if (settled) applyAntiPassbackHostValue(context, answer);
                pending = context.antiPassbackPending;
            } else {
                settled = settleRelay(context.interlockResults, context.interlockPending, relay, result);
                pending = context.interlockPending;
            }
            if (settled)
                mergeContext(context, answerContext);
            else
                ignored.push_back(IgnoredAnswer{id,
                                                isAp ? AnswerFilter::AntiPassback : AnswerFilter::Interlock,
                                                "already answered or not asked"});
            subRequests.erase(id);
            if (settled && pending == 0) resumeId = phase->first;
            break;
        }
        if (!handled) {
            auto phase = independentContexts.find(id);
            if (phase != independentContexts.end()) {
                const std::string& name = phase->second.phase;
                const bool offer = name == "unlock_options";
                const AnswerFilter waits = offer                    ? AnswerFilter::UnlockOptions
                                           : name == "antipassback" ? AnswerFilter::AntiPassback
                                           : name == "interlock"    ? AnswerFilter::Interlock
                                                                    : AnswerFilter::Parking;
                if (admits(waits)) {
                    // A user may change their mind before the offer resumes; a
                    // peer's verdict, once given, stands.
                    if (!offer && !decidedPhases.insert(id).second) {
                        ignored.push_back(IgnoredAnswer{id, waits, "already answered"});
                    } else {
                        if (offer) {
                            // The user's last answer stands whole: a choice
                            // keeps neither the code nor the text of a cancel
                            // before it.
                            AuthResponse& offered = phase->second.context.response;
                            offered.successRelays.clear();
                            offered.failCode = UNSPECIFIED;
                            offered.message.clear();
                        }
                        mergeWholeAnswer(phase->second.context, result, answer, answerContext);
                        resumeId = id;
                    }
                }
            } else if (chainContexts.count(id) || runningChains.count(id)) {
                if (admits(AnswerFilter::Chain)) {
                    auto run = runningChains.find(id);
                    if (answersEarlierQuestionLocked(id, question)) {
                        ignored.push_back(
                            IgnoredAnswer{id, AnswerFilter::Chain, "answers an earlier question"});
                    } else if (run != runningChains.end()) {
                        run->second.push_back(RecordedAnswer{id, result, answer, answerContext});
                    } else if (applyChainAnswerLocked(chainContexts[id], id,
                                                      RecordedAnswer{id, result, answer, answerContext},
                                                      ignored)) {
                        resumeId = id;
                    }
                }
            } else {
                auto sub = subRequests.find(id);
                if (sub == subRequests.end()) {
                    ignored.push_back(IgnoredAnswer{id, filter, "unknown id"});
                } else {
                    const std::string parent = sub->second;
                    const bool ap = startsWith(id, parent + "_ap_");
                    const bool il = startsWith(id, parent + "_il_");
                    auto run = runningChains.find(parent);
                    auto parked = chainContexts.find(parent);
                    const AnswerFilter kind = ap   ? AnswerFilter::AntiPassback
                                              : il ? AnswerFilter::Interlock
                                                   : AnswerFilter::Chain;
                    if (!admits(kind)) {
                    } else if (answersEarlierQuestionLocked(parent, question)) {
                        ignored.push_back(IgnoredAnswer{id, kind, "answers an earlier question"});
                    } else if (run != runningChains.end()) {
                        run->second.push_back(RecordedAnswer{id, result, answer, answerContext});
                    } else if (parked != chainContexts.end()) {
                        if (applyChainAnswerLocked(parked->second, parent,
                                                   RecordedAnswer{id, result, answer, answerContext},
                                                   ignored))
                            resumeId = parent;
                    } else {
                        ignored.push_back(IgnoredAnswer{id, filter, "unknown id"});
                    }
                }
            }
        }
    }
    logIgnored(ignored);
    if (!resumeId.empty()) enqueueResume(resumeId);
}

bool AuthEngine::claimChainResumeLocked(const std::string& id) {
    // One queued resumption carries every answer merged before it runs; a
    // second one could resume a later park of the same request prematurely.
    return chainResumeQueued.insert(id).second;
}

void AuthEngine::registerSubRequest(const std::string& subId, const std::string& parentId) {
    if (core) return core->registerSubRequest(subId, parentId);
    std::lock_guard<std::mutex> lock(mutex);
    subRequests[subId] = parentId;
}

void AuthEngine::unregisterSubRequests(const std::string& parentId) {
    if (core) return core->unregisterSubRequests(parentId);
    std::lock_guard<std::mutex> lock(mutex);
    unregisterSubRequestsLocked(parentId);
}

void AuthEngine::unregisterSubRequestsLocked(const std::string& parentId) {
    for (auto it = subRequests.begin(); it != subRequests.end();) {
        if (it->second == parentId)
            it = subRequests.erase(it);
        else
            ++it;
    }
}

void AuthEngine::eraseSubRequest(const std::string& subId) {
    if (core) return core->eraseSubRequest(subId);
    std::lock_guard<std::mutex> lock(mutex);
    subRequests.erase(subId);
}

// ---- resumption and timeouts -----------------------------------------------

void AuthEngine::resumeAuthentication(const std::string& id) {
    AsyncContext saved;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (independentContexts.count(id)) {
            lock.unlock();
            resumeIndependentAsync(id);
            return;
        }
        auto it = chainContexts.find(id);
        if (it == chainContexts.end()) return;
        saved = std::move(it->second);
        chainContexts.erase(it);
        chainResumeQueued.erase(id);
        unregisterSubRequestsLocked(id);
        runningChains[id];
        beginQuestionLocked(id);
    }
    AuthContext& context = saved.context;
    const unsigned reportsBefore = reportsMadeOnThread;
    try {
        if (context.response.result == NO_DECISION) {
            endChainRun(id, false);
            return;
        }
        std::shared_ptr<const ProcessorChain> steps;
        std::shared_ptr<IDataProvider> dataProvider;
        {
            std::lock_guard<std::mutex> lock(mutex);
            steps = chain;
            dataProvider = provider;
        }
        size_t pending = 0;
        while (steps && pending < steps->size() && (*steps)[pending]->getName() != context.pendingProcessor)
            ++pending;
        if (!steps || pending == steps->size() || !dataProvider) {
            // Fail closed: the step that was waiting cannot judge its answer.
            endChainRun(id, false);
            AuthLogger::error("[AuthEngine::resumeAuthentication] requestId=%s, step %s not in chain",
                              id.c_str(), context.pendingProcessor.c_str());
            finishWithFailure(context, saved.callback, "Pending step no longer in chain");
            return;
        }
        const AuthResult result = runChainFrom(*steps, pending, context, *dataProvider);
        if (result == ASYNC_PENDING) {
            context.response.result = ASYNC_PENDING;
            storeChainContext(id, context, CHAIN, saved.callback, false);
            return;
        }
        endChainRun(id, false);
        context.response.result = result;
        if (result == NO_DECISION) return;
        if (context.pendingProcessor == "TempKey") {
            processPostSyncPhase(context, saved.callback);
            return;
        }
        AuthResult outcome = result;
        if (outcome == SUCCESS && refusalStands(context)) {
            // The steps after the one that waited need not read the answer it
            // merged: a refusal they left standing must not end as an opening.
            AuthLogger::info("[AuthEngine::resumeAuthentication] requestId=%s, refusal kept, failCode=%d",
                             id.c_str(), static_cast<int>(context.response.failCode));
            outcome = FAILED;
            context.response.result = FAILED;
            context.response.successRelays.clear();
        }
        if (outcome == SUCCESS)
            buildAuthTargets(context);
        else
            context.response.targets.clear();
        report(context, outcome);
        invokeCallback(saved.callback, context.requestId, context.response, context);
        return;
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthEngine::resumeAuthentication] requestId=%s failed: %s", id.c_str(), e.what());
    } catch (...) {
        AuthLogger::error("[AuthEngine::resumeAuthentication] requestId=%s failed", id.c_str());
    }
    endChainRun(id, false);
    if (reportsMadeOnThread == reportsBefore) finishWithFailure(context, saved.callback, "Internal error");
}

void AuthEngine::checkTimeoutRequests() {
    if (core) return core->checkTimeoutRequests();
    checkAllPendingTimeouts();
}

void AuthEngine::checkAllPendingTimeouts() {
    if (core) return core->checkAllPendingTimeouts();
    // Each half on its own: a host that throws must not stop the other.
    callStep("checkAllPendingTimeouts", [&] { checkTimeoutForChainRequests(); });
    callStep("checkAllPendingTimeouts", [&] { checkTimeoutForIndependentRequests(); });
}

void AuthEngine::checkTimeoutForChainRequests() {
    const int64_t now = AuthClock::wallSeconds();
    std::vector<AsyncContext> expired;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = chainContexts.begin(); it != chainContexts.end();) {
            const int64_t age = now - it->second.startTime;
            // A zero or negative timeout expires at the first check.
            const bool due = it->second.timeoutSec <= 0 || age > it->second.timeoutSec;
            if (!due || runningChains.count(it->first)) {
                ++it;
                continue;
            }
            AuthContext& context = it->second.context;
            for (auto& sub : context.antiPassbackResults) {
                if (!sub.second.done) {
                    sub.second.status = FAILED;
                    sub.second.done = true;
                }
            }
            context.response.result = FAILED;
            context.response.failCode =
                context.request.openDoorType == TEMP_KEY ? TEMP_KEY_FAILED : UNSPECIFIED;
            context.response.message = "Async request timeout";
            unregisterSubRequestsLocked(it->first);
            expired.push_back(std::move(it->second));
            chainResumeQueued.erase(it->first);
            chainQuestions.erase(it->first);
            it = chainContexts.erase(it);
        }
    }
    for (const AsyncContext& entry : expired) {
        report(entry.context, FAILED);
        invokeCallback(entry.callback, entry.context.requestId, entry.context.response, entry.context);
    }
}

// ---- after the chain -------------------------------------------------------

std::string AuthEngine::phaseBaseId(const AuthContext& context) {
    if (!context.requestId.empty()) return context.requestId;
    // Synchronous requests carry no id; give each its own so that two of them in
    // the same phase never share a phase id.
    std::lock_guard<std::mutex> lock(mutex);
    return kSyncIdPrefix + std::to_string(syncPhaseCounter++);
}

bool AuthEngine::storePhase(const std::string& id, IndependentAsyncContext phase) {
    // Under the lock reset clears `running` by: a phase stored before is swept
    // and called back by reset, and none is stored after.
    std::lock_guard<std::mutex> lock(mutex);
    if (!running) return false;
    decidedPhases.erase(id);
    independentContexts[id] = std::move(phase);
    return true;
}

void AuthEngine::callBackShutdown(const AuthCallback& callback, const std::string& id) {
    invokeCallback(callback, id, failedResponse("Engine shutdown"), AuthContext());
}

void AuthEngine::processPostSyncPhase(AuthContext& context, const AuthCallback& callback) {
    postSyncPhase(context, callback, "");
}

void AuthEngine::postSyncPhase(AuthContext& context, const AuthCallback& callback, std::string baseId) {
    auto dataProvider = currentProvider();
    const AuthConfig config = fetchConfig(dataProvider);
    AuthResponse& response = context.response;

    std::vector<std::string> refused;
    for (const std::string& relay : context.failedRelays) {
        auto reason = context.relayFailReasons.find(relay);
        if (reason != context.relayFailReasons.end() && reason->second != "VirtualDoor")
            refused.push_back(relay);
    }
    std::vector<std::string> candidates;
    for (const std::string& relay : context.relays)
        if (!contains(refused, relay)) candidates.push_back(relay);

    if (response.result == FAILED) {
        for (const std::string& relay : candidates) {
            refused.push_back(relay);
            if (!context.relayFailReasons.count(relay)) context.relayFailReasons[relay] = "AuthFailed";
        }
        candidates.clear();
        if (refused.empty())
            refused = !response.failedRelays.empty() ? response.failedRelays : context.accessibleDoors;
    }

    if (config.unlockOptionsEnabled && !context.unlockOptionsDone && candidates.size() >= 2) {
        if (baseId.empty()) baseId = phaseBaseId(context);
        const std::string optionsId = baseId + "_ind_unlock_options";
        IndependentAsyncContext offer;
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

    bool webSuccess = context.user && !context.user->webRelay.empty();
    for (const AuthTarget& target : context.targets)
        if (!isRelayTarget(target)) webSuccess = true;
    webSuccess = webSuccess && response.result != FAILED;

    context.phase = "sync";
    response.phase = "sync";
    response.successRelays = immediate;
    response.failedRelays = refused;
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
        phase.context.antiPassbackPending = static_cast<int>(phase.context.antiPassbackResults.size());
        phase.interlockRelays = ilRelays;
        phase.parkingRelays = parkingRelays;
        phase.antiPassbackParkingRelays = apParkingRelays;
        phase.parkingOnlyRelays = parkingOnlyRelays;
        AuthContext working = phase.context;
        if (!storePhase(phaseId, std::move(phase))) {
            callBackShutdown(callback, phaseId);
            return;
        }
        auto step =
            std::dynamic_pointer_cast<processors::AntiPassbackProcessor>(findProcessor("AntiPassback"));
        if (!step) return;  // only the phase timeout ends it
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
            if (stored != independentContexts.end()) {
                AuthContext& target = stored->second.context;
                target.antiPassbackRelayMap = working.antiPassbackRelayMap;
                target.antiPassbackRelays = working.antiPassbackRelays;
                for (auto& entry : target.antiPassbackResults) {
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
                resume = apResult != ASYNC_PENDING || target.antiPassbackPending == 0;
            }
        }
        if (resume) enqueueResume(phaseId);
    } else if (!ilRelays.empty()) {
        if (!launchInterlockPhase(context, callback, relayPhases, baseId, ilRelays, true))
            callBackShutdown(callback, baseId + "_ind_interlock");
    } else if (!parkingRelays.empty()) {
        launchParkingPhase(context, callback, relayPhases, baseId, parkingRelays);
    }
}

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
    if (sendFailed) {
        for (auto& entry : working.interlockResults) {
            entry.second.status = FAILED;
            entry.second.done = true;
        }
    }
    if (mergeInterlockSettled(phaseId, working) || sendFailed) enqueueResume(phaseId);
    return true;
}

bool AuthEngine::mergeInterlockSettled(const std::string& phaseId, const AuthContext& working) {
    std::lock_guard<std::mutex> lock(mutex);
    auto stored = independentContexts.find(phaseId);
    if (stored == independentContexts.end()) return false;
    AuthContext& target = stored->second.context;
    int copied = 0;
    for (const auto& entry : working.interlockResults) {
        auto it = target.interlockResults.find(entry.first);
        if (!entry.second.done || it == target.interlockResults.end() || it->second.done) continue;
        it->second.status = entry.second.status;
        it->second.done = true;
        --target.interlockPending;
        target.relayFailReasons[entry.first] = "Interlock";
        ++copied;
    }
    return copied > 0 && target.interlockPending == 0;
}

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
    if (result != ASYNC_PENDING) enqueueResume(phaseId);
}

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
    const std::string parentId = !phase.parentRequestId.empty() ? phase.parentRequestId : context.requestId;
    const unsigned reportsBefore = reportsMadeOnThread;
    bool heard = false;

    try {
        if (phase.phase == "antipassback" || phase.phase == "interlock") {
            const bool isAp = phase.phase == "antipassback";
            const AsyncRequestType own = isAp ? ANTI_PASSBACK : INTERLOCK;
            std::vector<std::string> passed, failed;
            if (isAp) {
                for (const auto& entry : context.antiPassbackResults)
                    (entry.second.status == SUCCESS || entry.second.status == CONTINUE ? passed : failed)
                        .push_back(entry.first);
            } else {
                for (const auto& entry : context.interlockResults)
                    (entry.second.done && entry.second.status == SUCCESS ? passed : failed)
                        .push_back(entry.first);
            }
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
            notifyIndependentPhase(context, phase.callback, phase.phase, openNow, failed,
                                   isAp ? ANTI_PASSBACK_DENIED : INTERLOCK_DENIED, isAp || phase.reportPhase);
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
            if (response.result == SUCCESS)
                for (const std::string& relay : response.successRelays)
                    if (contains(context.relays, relay) && !contains(chosen, relay)) chosen.push_back(relay);
            if (!chosen.empty()) {
                context.relays = chosen;
                context.failedRelays.clear();
                context.relayFailReasons.clear();
                context.unlockOptionsDone = true;
                std::string base;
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
    if (reportsMadeOnThread == reportsBefore) finishWithFailure(context, phase.callback, "Internal error");
}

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

void AuthEngine::checkTimeoutForIndependentRequests() {
    {
        // The idle tick need not ask the host for its configuration.
        std::lock_guard<std::mutex> lock(mutex);
        if (independentContexts.empty()) return;
    }
    const int64_t now = getUptimeSeconds();
    const AuthConfig config = fetchConfig(currentProvider());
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
            if (now - phase.startUptime < phase.timeoutSec) {
                ++it;
                continue;
            }
            AuthContext& context = phase.context;
            if (phase.phase == "interlock" && phase.retryCount < config.interlockMaxRetries) {
                ++phase.retryCount;
                phase.startUptime = now;
                Retry retry{it->first, context, {}};
                for (const auto& entry : context.interlockResults)
                    if (!entry.second.done) retry.relays.push_back(entry.first);
                retries.push_back(std::move(retry));
                ++it;
                continue;
            }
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
            for (const auto& waiting : phase.relayPhases)
                if (!contains(response.failedRelays, waiting.first))
                    response.failedRelays.push_back(waiting.first);
            response.denied = true;
            unregisterSubRequestsLocked(it->first);
            expired.push_back(std::move(phase));
            decidedPhases.erase(it->first);
            it = independentContexts.erase(it);
        }
    }

    auto step = std::dynamic_pointer_cast<processors::InterlockProcessor>(findProcessor("Interlock"));
    auto dataProvider = currentProvider();
    for (Retry& retry : retries) {
        if (!step || !dataProvider) continue;
        callStep("checkTimeoutForIndependentRequests",
                 [&] { step->retryPendingRelays(retry.working, *dataProvider, retry.relays); });
        if (mergeInterlockSettled(retry.id, retry.working)) enqueueResume(retry.id);
    }
    for (const std::string& id : expiredInterlock) resumeIndependentAsync(id);
    for (const IndependentAsyncContext& phase : expired) {
        report(phase.context, FAILED);
        invokeCallback(phase.callback, phase.context.requestId, phase.context.response, phase.context);
    }
}

void AuthEngine::buildAuthTargets(AuthContext& context) {
    const std::vector<std::string> relays =
        !context.relays.empty() ? context.relays : context.response.successRelays;
    buildAuthTargetsForRelays(context, relays, true);
}

void AuthEngine::buildAuthTargetsForRelays(AuthContext& context, const std::vector<std::string>& relays,
                                           bool includeNonRelayTargets) {
    std::vector<AuthTarget>& out = context.response.targets;
    out.clear();
    std::set<std::string> keys;
    auto add = [&](const AuthTarget& target) {
        if (keys.insert(std::to_string(target.type) + ":" + target.value).second) out.push_back(target);
    };
    for (const AuthTarget& target : context.targets) {
        if (isRelayTarget(target) ? contains(relays, target.value) : includeNonRelayTargets) add(target);
    }
    for (const std::string& relay : relays) {
        AuthTarget target;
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
    if (!ready || !running || !dataProvider || targets.empty()) return "";
    const AuthConfig config = fetchConfig(dataProvider);
    if (!config.interlockEnabled) return "";
    std::vector<std::string> relays;
    std::vector<AuthTarget> kept;
    for (const AuthTarget& target : targets) {
        auto flag = config.interlockRelayMap.find(target.value);
        if (!isRelayTarget(target) || target.value.empty() || flag == config.interlockRelayMap.end() ||
            !flag->second)
            return "";
        if (contains(relays, target.value)) continue;
        relays.push_back(target.value);
        kept.push_back(target);
    }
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
    for (const std::string& relay : relays) relayPhases[relay] = {INTERLOCK};
    AuthCallback wrapped;
    if (callback) {
        // The caller knows the request id it was given, not the phase id.
        wrapped = [callback, id](const std::string&, const AuthResponse& response,
                                 const AuthContext& phaseContext) {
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

// ---- double authentication -------------------------------------------------

AuthResponse AuthEngine::handleDoubleAuthTimeout(const std::string& pendingId) {
    if (core) return core->handleDoubleAuthTimeout(pendingId);
    if (!ready || !currentProvider()) return failedResponse("Engine not initialized");
    auto step = findProcessor("DoubleAuth");
    auto* control = dynamic_cast<DoubleAuthControl*>(step.get());
    if (!control) return failedResponse("DoubleAuth processor not available");
    return control->handleTimeout(pendingId);
}

AuthResponse AuthEngine::cancelDoubleAuth(const std::string& pendingId, const std::string& reason) {
    if (core) return core->cancelDoubleAuth(pendingId, reason);
    if (!ready || !currentProvider()) return failedResponse("Engine not initialized");
    auto step = findProcessor("DoubleAuth");
    auto* control = dynamic_cast<DoubleAuthControl*>(step.get());
    if (!control) return failedResponse("DoubleAuth processor not available");
    return control->cancel(pendingId, reason);
}

}  // namespace auth_engine

// The engine's life (init, reset), its request queue and worker thread, the
// step chain, the parking of a chain that waits for the host, the answers the
// host sends for parked chains and stored phases, and resumption. What a
// request goes through after its chain lives in PostChainPhases.cpp.
// All engine state is guarded by `mutex`, which is never held while a step,
// the host's provider or a callback runs; an answer callback holds its
// Liveness lock while it delivers, so that reset waits for it.

#include "auth_engine/AuthEngine.h"

#include <chrono>
#include <exception>
#include <set>
#include <utility>

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/DoubleAuthControl.h"
#include "auth_engine/EngineSupport.h"
#include "auth_engine/IdNumbers.h"
#include "auth_engine/ProcessorRegistry.h"
#include "auth_engine/processors/RelayFilter.h"

namespace auth_engine {

namespace {
// authenticateAsync refuses a request while this many wait. Items the worker has already taken out
// no longer count.
constexpr size_t kMaxQueuedRequests = 100;
// How long a parked chain waits for its answer. Requests with openDoorType TEMP_KEY take
// tempKeyTimeoutSec from the host's configuration instead.
constexpr int kChainTimeoutSec = 30;

// Host answers bring payloads and skip flags; the user and the response stay ours.
void mergeContext(AuthContext& saved, const AuthContext& answer) {
    // A payload replaces the saved one only when the answer carries one, so an answer with an
    // empty context changes nothing. The skip flags are ORed: an answer can switch one on but
    // cannot switch it off again.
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

// Takes the result unconditionally but the other response fields only when the answer fills them.
// A SUCCESS that brings no failCode therefore leaves an older code in place, which is why
// resumeAuthentication asks refusalStands before it lets a success through.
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
    // A relay that was not asked or is already done leaves the counter alone, so a repeated answer
    // cannot use up the place of one still awaited. With A and B asked, pending goes 2, 1, 1, 0
    // for the answers A, A, B.
    auto it = results.find(relay);
    if (it == results.end() || it->second.done) return false;
    it->second.status = result;
    it->second.done = true;
    --pending;
    return true;
}

// A refusal code left in the response refuses the request, unless it stands
// beside relays the response names as refused and that stay closed.
bool refusalStands(const AuthContext& context) {
    // With a code set and failedRelays {A, B}, a request whose relays are {C} gives false, because
    // the refused ones are no longer among them. Relays {B, C} give true, since B is still there.
    // A code without failedRelays concerns the whole request.
    const AuthResponse& response = context.response;
    if (response.failCode == UNSPECIFIED) return false;
    if (response.failedRelays.empty()) return true;
    const processors::RelayFilter::NameSet remaining(context.relays);
    for (const std::string& relay : response.failedRelays)
        if (remaining.contains(relay)) return true;
    return false;
}

// The first value that is not negative stays: starting from -1, the answers 7 and then 9 leave 7.
// A negative value stands for none on both sides.
void applyAntiPassbackHostValue(AuthContext& context, const AuthResponse& answer) {
    if (answer.hostValue >= 0 && context.antiPassbackHostValue < 0)
        context.antiPassbackHostValue = answer.hostValue;
}
}  // namespace

// Shared by the engine and the answer callbacks it hands out, so it outlives the engine while a
// callback still exists. A callback reads `engine` and uses it under this mutex, and shutdown
// clears it under the same mutex. A delivery therefore either finishes before the shutdown goes on
// or finds null.
struct AuthEngine::Liveness {
    std::mutex mutex;
    AuthEngine* engine = nullptr;
};

// The host's object is a handle on the engine that does the work, so that the
// worker can keep that engine alive while it finishes an item during which
// the host destroyed its handle.
AuthEngine::AuthEngine() : core(new AuthEngine(CoreTag())) {
    // `self` is a weak reference that init locks to give the worker its own strong one. A strong
    // reference here would make the core keep itself alive for good.
    core->self = core;
}

// Leaves `core` null. That is how the methods below tell the two kinds of object apart: with
// `core` set they forward the call, without it they do the work.
AuthEngine::AuthEngine(CoreTag) {}

AuthEngine::~AuthEngine() {
    // The handle shuts its core down and drops its reference. When the last reference goes, the
    // core's own destructor calls shutdown again, which then finds nothing queued, parked or
    // running. Exceptions are caught because one that leaves a destructor ends the program.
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
    // Returns -1 without a provider, -4 when the thread cannot be started, and 0 otherwise. A call
    // on a running engine also returns 0 but leaves the earlier provider in use.
    if (core) return core->init(std::move(dataProvider));
    if (!dataProvider) return -1;
    if (running) return 0;
    // The host may have changed its log mask while nothing of ours logged.
    AuthLogger::refreshMask();
    {
        std::lock_guard<std::mutex> lock(mutex);
        provider = std::move(dataProvider);
        // Each life gets its own token. Callbacks handed out before a reset keep the old one,
        // whose engine is null, so their answers stay dropped even after the engine is initialised
        // again.
        liveness = std::make_shared<Liveness>();
        liveness->engine = this;
    }
    // The order matters: setProcessorChain does nothing while no provider is set, and it links
    // only steps found in `processors`, which createProcessors fills.
    createProcessors();
    buildProcessorChain();
    {
        std::lock_guard<std::mutex> lock(semMutex);
        // Drops wakeups left from an earlier life, such as the one shutdown posts when the worker
        // is already leaving its loop.
        semCount = 0;
    }
    // Set before the thread starts, because the worker tests it first and would end at once on
    // false.
    running = true;
    // No thread exists in this mode. Queued requests, resumptions and the timeout check wait until
    // workOnce is called.
    if (manualWorker) {
        ready = true;
        return 0;
    }
    try {
        // `keep` holds the core until the thread function is done, even if the host has dropped
        // its handle. If it is the last reference, the core is destroyed on the worker thread
        // itself, the case in which shutdown detaches instead of joining.
        worker = std::thread([this, keep = self.lock()] { asyncThreadFunc(this); });
    } catch (...) {
        // Undoes the steps above so that a later init starts from nothing. `ready` has not been
        // set yet at this point.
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
    // shutdown resets workerId to the default id, which equals that of no running thread, so
    // without a worker this is false for any caller.
    return workerId.load() == std::this_thread::get_id();
}

void AuthEngine::createProcessors() {
    // The steps are built into a local map without the lock, since a factory receives the engine
    // and would deadlock if it called a method that locks `mutex`. A factory that throws or
    // returns null leaves its step out and does not stop init.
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
        // The lock ends with this block because setProcessorChain takes the same mutex, which
        // cannot be locked twice by one thread.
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
    // An empty list or an unknown first name leaves the engine without a chain, and requests then
    // fail with "No processor chain configured". Unknown names further on are only skipped: A, X,
    // B, A with X unknown gives A, B. This test also ensures that `steps` has an element when
    // back() is called below.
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
    // The finished list is published as a whole. A run in progress holds a pointer to the list it
    // began with, so it keeps its steps and their order while later runs see the new one.
    chain = std::move(steps);
}

void AuthEngine::reset() {
    if (core) return core->reset();
    // On the worker thread shutdown could not join and would have to detach the worker, returning
    // while the item that called reset is still in progress.
    if (isWorkerThread()) {
        AuthLogger::error("[AuthEngine::reset] called on the worker thread, ignored");
        return;
    }
    shutdown();
}

void AuthEngine::shutdown() {
    std::shared_ptr<Liveness> token;
    {
        // The token is copied here and locked only after `mutex` is released. An answer callback
        // locks the token first and `mutex` second, so taking them here in the opposite order, one
        // inside the other, could deadlock.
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
    // Wakes a waiting worker at once instead of after its one-second tick. The exchange above lets
    // only the call that really stopped the engine post.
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
        // The queue is emptied under the lock but called back without it, since a callback may
        // enter the engine again and would wait for `mutex` forever. The parked chains and phases
        // below are handled the same way.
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
    // A parked request is told of the shutdown through its callback alone; no result is reported
    // to the provider for it.
    for (const auto& entry : parked)
        invokeCallback(entry.second.callback, entry.second.context.requestId, shutdown, AuthContext());
    for (const auto& entry : phases)
        invokeCallback(entry.second.callback, entry.second.context.requestId, shutdown, AuthContext());

    {
        std::lock_guard<std::mutex> lock(mutex);
        // `ready` and the provider last until the callbacks above are done. A callback that asks
        // for a new request meanwhile is refused because `running` is already false.
        provider.reset();
        liveness.reset();
        ready = false;
    }
    // The host reads the whole story of what was reset before reset returns.
    AuthLogger::drain();
}

// ---- helpers ---------------------------------------------------------------

std::shared_ptr<IDataProvider> AuthEngine::currentProvider() const {
    // Returns a shared reference, so the provider stays alive through the caller's use of it even
    // if shutdown drops the engine's own reference in between.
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
    // Counted before the provider is looked at or called, so an attempt that throws counts as
    // well. authenticate and resumeAuthentication compare this number before and after their work
    // to learn whether the request has already been reported, and then do not report it a second
    // time.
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
    // An empty callback is allowed, as for a direct call that only wants the returned response.
    // Exceptions end here, so in the loops of shutdown and the timeout check one failing callback
    // does not keep the remaining requests from being told.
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
    // Targets and successful relays are cleared because the failure may come after a step has
    // already filled them, and a refusal must not carry doors to open. The provider hears of the
    // result before the callback does.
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
    // The number of the run that is asking, fixed when the step requests its callback. If run 5
    // asks, and the request resumes as run 6 and parks again, an answer through the old callback
    // still carries 5 and is ignored. Zero means that no run was found, and such an answer is not
    // checked for its age.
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
        if (!token->engine) {
            AuthLogger::error("[AuthEngine::makeAnswerCallback] answer ignored: id=%s, reason=engine reset",
                              target.c_str());
            return;
        }
        try {
            // Without a captured id the target is whatever the host names, so there is no question
            // to compare with and 0 is passed.
            token->engine->deliverAnswer(target, AnswerFilter::Any, answer.result, answer, answerContext,
                                         id.empty() ? 0 : question);
        } catch (...) {
            AuthLogger::error("[AuthEngine::makeAnswerCallback] answer for %s dropped", target.c_str());
        }
    };
}

// Number 7 at second 1700000000 gives "req_7_1700000000". The form contains neither "_ap_" nor
// "_il_", the markers at which deliverAnswer splits a sub-request's id into parent and relay.
std::string AuthEngine::generateRequestId() {
    const uint32_t number = IdNumbers::next(IdNumbers::Request);
    return "req_" + std::to_string(number) + "_" + std::to_string(AuthClock::wallSeconds());
}

int64_t AuthEngine::getUptimeSeconds() {
    return AuthClock::uptimeSeconds();
}

// ---- worker ----------------------------------------------------------------

void AuthEngine::post() {
    {
        std::lock_guard<std::mutex> lock(semMutex);
        // A count and not a flag, because workOnce takes one item per round: two posts before the
        // worker wakes must give two rounds.
        ++semCount;
    }
    semCond.notify_one();
}

void AuthEngine::waitForWork() {
    // Monotonic wait: setting the device time must neither stall nor rush the tick.
    std::unique_lock<std::mutex> lock(semMutex);
    // Returns after a second even without a post, so the timeouts of parked requests are checked
    // on an idle engine too. The count is tested before sleeping, so a post made earlier is not
    // lost, and after a plain tick there is nothing to take off.
    semCond.wait_for(lock, std::chrono::seconds(1), [this] { return semCount > 0; });
    if (semCount > 0) --semCount;
}

void* AuthEngine::asyncThreadFunc(void* arg) {
    auto* self = static_cast<AuthEngine*>(arg);
    // Set before any other work on this thread, so that isWorkerThread and the check in reset
    // already hold for whatever the worker calls.
    self->workerId = std::this_thread::get_id();
    self->reloadConfig();
    while (self->running) {
        self->waitForWork();
        // Tested again after the wait, so the wakeup from shutdown ends the loop without starting
        // another item. What is still queued is answered by shutdown.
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
        // Takes at most one item per round, and a resumption before a new request, so requests
        // already under way are finished first. The item leaves its queue under the lock and runs
        // without it.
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
            // The id is what makes authenticate treat the item as queued. With an empty one it
            // would run as a direct call and would not park.
            authenticate(request.request, request.callback, request.requestId);
        }
    } catch (...) {
        AuthLogger::error("[AuthEngine::asyncThreadFunc] work item failed");
    }
    try {
        // Runs after each item as well as on idle ticks, so a steady flow of requests does not
        // hold up the expiry of parked ones. It has its own try block so that a failed item cannot
        // skip it.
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
        // An empty id tells the caller that nothing was queued and that the callback will not be
        // called. `running` is read under the lock in which shutdown clears it, so an accepted
        // item is either taken by the worker or found in the queue by shutdown.
        if (!ready || !running || !provider || requestQueue.size() >= kMaxQueuedRequests) return "";
        id = generateRequestId();
        AsyncAuthRequest item;
        item.request = request;
        item.callback = callback;
        item.requestId = id;
        item.enqueueUptime = getUptimeSeconds();
        requestQueue.push_back(std::move(item));
    }
    // Posted only after the item is in the queue. The other way round the worker could spend the
    // wakeup on an empty queue and leave the item for a later tick.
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
    // Runs steps until one returns something other than CONTINUE; when the last one still says
    // CONTINUE the result is SUCCESS. A `first` at or beyond the end would also give SUCCESS
    // without running a step, so a caller must check its index, as resumeAuthentication does.
    AuthResult result = CONTINUE;
    for (size_t i = first; i < steps.size() && result == CONTINUE; ++i) {
        IAuthProcessor& step = *steps[i];
        try {
            result = step.process(context, dataProvider);
        } catch (const std::exception& e) {
            AuthLogger::error("[AuthEngine::executeProcessorChain] step %s threw: %s", step.getName().c_str(),
                              e.what());
            // A step that throws refuses the request. The code is reset so that one set by an
            // earlier step does not appear as the reason for this failure.
            context.response.failCode = UNSPECIFIED;
            context.response.message = "Internal error in step " + step.getName();
            result = FAILED;
        } catch (...) {
            AuthLogger::error("[AuthEngine::executeProcessorChain] step %s threw", step.getName().c_str());
            context.response.failCode = UNSPECIFIED;
            context.response.message = "Internal error in step " + step.getName();
            result = FAILED;
        }
        // This name is how resumeAuthentication finds the step again. It runs that same step once
        // more, with the answer now in the context, and not the one after it.
        if (result == ASYNC_PENDING) context.pendingProcessor = step.getName();
    }
    return result == CONTINUE ? SUCCESS : result;
}

AuthResult AuthEngine::executeProcessorChain(AuthContext& context) {
    std::shared_ptr<const ProcessorChain> steps;
    std::shared_ptr<IDataProvider> dataProvider;
    {
        // Both pointers are copied so that the run needs no lock. A new chain or a shutdown during
        // the run then takes neither the steps nor the provider away from it.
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
    // The response starts as a refusal, so one that leaves before a result is set does not read as
    // an opening.
    context.response.result = FAILED;
    context.response.failCode = UNSPECIFIED;
    context.requestId = requestId;
    context.targets = request.targets;
    // Requests from the queue carry an id and can be parked here and resumed later. A direct call
    // without one runs on the caller's thread, and an ASYNC_PENDING result is only returned to it,
    // with nothing stored here.
    const bool queued = !requestId.empty();
    const unsigned reportsBefore = reportsMadeOnThread;
    try {
        // Registered before the first step runs, because the host may answer a step's question
        // while that step is still at work. Such an answer is recorded for this id; without the
        // entry it would be dropped as unknown.
        if (queued) storeChainContext(requestId, context, CHAIN, callback, true);

        const AuthResult result = executeProcessorChain(context);

        // When the chain named no doors, the reader's configured relays are used. Direction 2 is
        // tried before direction 1, and the first list that is not empty sets both doors and
        // direction: with 2 empty and 1 holding {A}, the doors are {A} and the direction is 1.
        // This precedes the switch, so a parked context keeps the choice too.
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
            // Replaces the entry made at the start with the context as the steps left it, and
            // applies the answers recorded meanwhile. Nothing is reported yet: the stored callback
            // is used later by the resumption, the timeout or the shutdown.
            case ASYNC_PENDING:
                context.response.result = ASYNC_PENDING;
                if (queued) storeChainContext(requestId, context, CHAIN, callback, false);
                return context.response;
            // Ends in silence: neither the provider nor the callback is told, and a direct caller
            // sees it only in the returned response.
            case NO_DECISION:
                context.response.result = NO_DECISION;
                if (queued) endChainRun(requestId, true);
                return context.response;
            // Unlike NO_DECISION this reaches the callback, but no result is reported to the
            // provider.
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
                // The chain's entry goes before the next phase begins, so that an answer arriving
                // from here on is not merged into a chain that has already finished.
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
    // Reached only after an exception. The entry is dropped in any case, but the failure is
    // announced only if no report was attempted before the throw; otherwise the host would hear
    // two results for one request.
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
        // The wait starts afresh each time the request is stored. A chain parked at 100 with 30
        // seconds and parked again at 120 is kept through 150, not 130.
        entry.startTime = AuthClock::wallSeconds();
        entry.timeoutSec = timeoutSec;
        entry.callback = callback;
        if (beginRun) {
            // Creates an empty list of recorded answers. The mere presence of the key marks the
            // chain as running: deliverAnswer then records answers instead of applying them, and
            // the timeout check passes the entry by.
            runningChains[id];
            beginQuestionLocked(id);
        } else {
            // Answers that came while the chain ran are applied to the context
            // the run parked, so none is lost and no step asks twice.
            auto run = runningChains.find(id);
            if (run != runningChains.end()) {
                // Taken out first, so that the chain counts as parked from here on. In the loop
                // the call stands left of `|| resume` on purpose: reversed, the first answer that
                // asks for a resumption would keep the later ones from being applied or logged.
                std::vector<RecordedAnswer> answers = std::move(run->second);
                runningChains.erase(run);
                // In arrival order: the first applicable answer decides.
                for (const RecordedAnswer& answer : answers)
                    resume = applyChainAnswerLocked(entry, id, answer, ignored) || resume;
            }
        }
    }
    // Logging and queueing wait until the lock is released; enqueueResume takes the same mutex.
    logIgnored(ignored);
    if (resume) enqueueResume(id);
}

// authenticate passes true for `dropParked`, because the entry it stored at the start of the run
// is still there. resumeAuthentication has already taken its entry out and passes false. A second
// call for the same id finds nothing to end, so the exception paths may repeat it.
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

// Called at the start of each run, first or resumed. The new number replaces the old one, which is
// what makes callbacks from the run before count as outdated. The caller holds `mutex`.
void AuthEngine::beginQuestionLocked(const std::string& requestId) {
    if (++questionCounter == 0) ++questionCounter;  // 0 names no question
    chainQuestions[requestId] = questionCounter;
}

bool AuthEngine::answersEarlierQuestionLocked(const std::string& requestId, uint32_t question) const {
    // If the open question is 6, an answer with 5 is outdated, one with 6 is current, and one with
    // 0 passes because it carries no number to judge by. A request with no open question gives
    // false and is left to the caller's other checks.
    if (question == 0) return false;
    auto asked = chainQuestions.find(requestId);
    return asked != chainQuestions.end() && asked->second != question;
}

// Merges one answer into a parked request and returns true only when the request should now be
// queued for resumption. An answer under the request's own id decides it whole; one under a
// sub-request's id contributes its part and may leave others outstanding. The caller holds `mutex`
// and must queue the resumption after releasing it.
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
    // For the parent "req_7_1700000000" the id "req_7_1700000000_ap_R1" yields the relay "R1". The
    // size test keeps an id that ends right after the prefix from counting as a relay without a
    // name.
    const std::string apPrefix = parentId + "_ap_";
    if (answer.id.size() > apPrefix.size() && startsWith(answer.id, apPrefix)) {
        auto sub = entry.context.antiPassbackResults.find(answer.id.substr(apPrefix.size()));
        // Checked before anything is merged, so a repeated answer cannot bring new payloads or
        // skip flags along with a verdict that is already settled.
        if (sub != entry.context.antiPassbackResults.end() && sub->second.done) {
            ignored.push_back(IgnoredAnswer{answer.id, AnswerFilter::AntiPassback, "already answered"});
            return false;
        }
        mergeContext(entry.context, answer.answerContext);
        applyAntiPassbackHostValue(entry.context, answer.answer);
        settleRelay(entry.context.antiPassbackResults, entry.context.antiPassbackPending,
                    answer.id.substr(apPrefix.size()), answer.result);
    } else {
        // Other sub-requests have no relay to settle here; they only contribute their payloads and
        // flags.
        mergeContext(entry.context, answer.answerContext);
    }
    subRequests.erase(answer.id);
    // The claim must come second. With two relays asked, the first answer leaves one pending and
    // returns false without claiming; the second reaches zero and claims. Claiming earlier would
    // mark a resumption as queued when none is, and the last answer could then no longer start it.
    return entry.context.antiPassbackPending < 1 && claimChainResumeLocked(parentId);
}

namespace {
const char* filterName(int filter) {
    // Indexed by the numeric value of AnswerFilter, so the names must keep the order of that enum.
    static const char* const names[] = {"any",   "anti-passback",  "interlock", "parking",
                                        "chain", "unlock options", "unknown"};
    return filter >= 0 && filter < 7 ? names[filter] : "unknown";
}
}  // namespace

// The reasons are collected while `mutex` is held and written out here after its release, so
// logging does not lengthen the locked section.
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
    // A type outside the switch stays Unknown. No entry waits for that kind, so the answer is
    // ignored and logged instead of being matched to something it was not meant for.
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

// Finds what an answer belongs to, in a fixed order: one relay of a parked phase, a whole phase, a
// chain under its own id, and last a registered sub-request of a chain. It merges or records the
// answer, or notes why it is ignored. Everything is decided in one hold of `mutex`, so the target
// cannot expire or resume halfway; logging and queueing follow after release.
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
        // Splits an id such as P_ap_R1 into the phase P and the relay R1; both markers are four
        // characters long, hence the offset below. If no phase is parked under P the loop goes on,
        // and the id may still turn out to be a chain's sub-request.
        for (const char* marker : {"_ap_", "_il_"}) {
            const size_t pos = id.find(marker);
            if (pos == std::string::npos) continue;
            auto phase = independentContexts.find(id.substr(0, pos));
            if (phase == independentContexts.end()) continue;
            // Set before the checks, so an id that belongs to a parked phase is not looked up
            // again as something else when its answer is refused.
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
            // Flags and payloads are taken only from an answer that settled its relay, so a
            // repeated one cannot change the context afterwards.
            if (settled)
                mergeContext(context, answerContext);
            else
                ignored.push_back(IgnoredAnswer{id,
                                                isAp ? AnswerFilter::AntiPassback : AnswerFilter::Interlock,
                                                "already answered or not asked"});
            subRequests.erase(id);
            // Only the answer that brings the count to zero resumes the phase. Without the test of
            // `settled`, a repeated answer arriving at zero would queue it again.
            if (settled && pending == 0) resumeId = phase->first;
            break;
        }
        if (!handled) {
            auto phase = independentContexts.find(id);
            if (phase != independentContexts.end()) {
                const std::string& name = phase->second.phase;
                const bool offer = name == "unlock_options";
                // The phase's name tells which kind of answer it waits for; a name other than
                // these three counts as parking.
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
                            // mergeWholeAnswer skips empty fields, so without this reset an answer
                            // that names no relays would inherit those of the one before it.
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
                    // Checked before the running state, because an outdated answer must not be
                    // recorded for the new run either.
                    if (answersEarlierQuestionLocked(id, question)) {
                        ignored.push_back(
                            IgnoredAnswer{id, AnswerFilter::Chain, "answers an earlier question"});
                    } else if (run != runningChains.end()) {
                        // The context is in the hands of the running chain and must not be touched
                        // from here. storeChainContext applies the record if the chain parks;
                        // endChainRun logs it as ignored if the request ends.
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
                    // Has to be a copy: applyChainAnswerLocked erases this entry of subRequests
                    // and uses the parent's id afterwards, when a reference into the map would be
                    // dangling.
                    const std::string parent = sub->second;
                    const bool ap = startsWith(id, parent + "_ap_");
                    const bool il = startsWith(id, parent + "_il_");
                    auto run = runningChains.find(parent);
                    auto parked = chainContexts.find(parent);
                    const AnswerFilter kind = ap   ? AnswerFilter::AntiPassback
                                              : il ? AnswerFilter::Interlock
                                                   : AnswerFilter::Chain;
                    // Nothing is left to do in this branch, as `admits` has already noted the
                    // reason.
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

// Call this before makeAnswerCallback for the same subId and before the host can answer. The
// callback finds its question number through this link to the parent, and deliverAnswer drops an
// id it cannot trace as unknown.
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

// The map is keyed by sub-request, so finding those of one parent takes a walk through all of it.
// The caller holds `mutex`; the variant above is for callers that do not.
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
        // Phases come first, in the same order as in deliverAnswer. The lock is released before
        // the handover, since the phase's work runs without it.
        if (independentContexts.count(id)) {
            lock.unlock();
            resumeIndependentAsync(id);
            return;
        }
        auto it = chainContexts.find(id);
        // The request may have expired since its resumption was queued; its callback has then been
        // called already.
        if (it == chainContexts.end()) return;
        saved = std::move(it->second);
        // Parked turns into running within one hold of the lock, so an answer finds the request in
        // one state or the other. Dropping the claim lets a later park be resumed again, and
        // removing the sub-requests makes late answers to the old ones unknown.
        chainContexts.erase(it);
        chainResumeQueued.erase(id);
        unregisterSubRequestsLocked(id);
        runningChains[id];
        beginQuestionLocked(id);
    }
    AuthContext& context = saved.context;
    const unsigned reportsBefore = reportsMadeOnThread;
    try {
        // The host answered that there is nothing to decide. The request ends here without a
        // report or a callback, as it does in authenticate.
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
        // Searched by name and not by a stored position, because setProcessorChain may have put
        // another list in place while the request waited.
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
        // The resumed step or a later one may ask the host again. The request is parked anew with
        // the same callback, and answers recorded during this run are applied at once.
        if (result == ASYNC_PENDING) {
            context.response.result = ASYNC_PENDING;
            storeChainContext(id, context, CHAIN, saved.callback, false);
            return;
        }
        endChainRun(id, false);
        context.response.result = result;
        if (result == NO_DECISION) return;
        // A request that waited in this step goes on through the phases after the chain, like one
        // that was decided without waiting. The others are decided and reported right below.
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
        // Targets are built only for a success that survived the check above; any other outcome
        // goes out with none.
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
    // This may repeat a call made before the throw, which does no harm. As in authenticate, the
    // failure is announced only if no report was attempted yet.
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
            // With a timeout of 30, an entry stored at 100 is kept at 130, where its age is
            // exactly 30, and expires at 131.
            const int64_t age = now - it->second.startTime;
            // A zero or negative timeout expires at the first check.
            const bool due = it->second.timeoutSec <= 0 || age > it->second.timeoutSec;
            // A chain still at work is left alone however long its step takes. It will either
            // store its entry again with a new start time or drop it.
            if (!due || runningChains.count(it->first)) {
                ++it;
                continue;
            }
            AuthContext& context = it->second.context;
            // Relays nobody answered for are settled as refused, so the context given to the host
            // shows none of them as open.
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
            // The record is moved out, yet its key stays valid until the erase at the end of this
            // pass, which therefore has to come last.
            expired.push_back(std::move(it->second));
            chainResumeQueued.erase(it->first);
            chainQuestions.erase(it->first);
            it = chainContexts.erase(it);
        }
    }
    // The entries have left the map by now, so a late answer can no longer reach them and each is
    // reported once. The host is called without the lock.
    for (const AsyncContext& entry : expired) {
        report(entry.context, FAILED);
        invokeCallback(entry.callback, entry.context.requestId, entry.context.response, entry.context);
    }
}

// ---- double authentication -------------------------------------------------

AuthResponse AuthEngine::handleDoubleAuthTimeout(const std::string& pendingId) {
    if (core) return core->handleDoubleAuthTimeout(pendingId);
    return endDoubleAuth(pendingId, true, std::string());
}

AuthResponse AuthEngine::cancelDoubleAuth(const std::string& pendingId, const std::string& reason) {
    if (core) return core->cancelDoubleAuth(pendingId, reason);
    return endDoubleAuth(pendingId, false, reason);
}

// Common end for a timeout and a cancellation. The response is returned in each case; `ignored`
// decides only whether a line is logged as well.
AuthResponse AuthEngine::endDoubleAuth(const std::string& pendingId, bool timedOut,
                                       const std::string& reason) {
    const char* const where = timedOut ? "handleDoubleAuthTimeout" : "cancelDoubleAuth";
    const char* ignored = nullptr;
    AuthResponse response;
    auto step = findProcessor("DoubleAuth");
    // The cast of a null pointer is null, so an absent step and one that is no DoubleAuthControl
    // take the same branch below. `step` keeps the object alive while `control` is used.
    auto* control = dynamic_cast<DoubleAuthControl*>(step.get());
    if (!ready || !currentProvider()) {
        response = failedResponse("Engine not initialized");
        ignored = "not initialized";
    } else if (!control) {
        response = failedResponse("DoubleAuth processor not available");
        ignored = "no double authentication step";
    } else {
        response = timedOut ? control->handleTimeout(pendingId) : control->cancel(pendingId, reason);
        // The step itself knows whether the id was still pending; this code in its response is the
        // only sign that nothing was ended.
        if (response.failCode == DOUBLE_AUTH_PENDING_NOT_FOUND) ignored = "not pending";
    }
    // Late, repeated or foreign: it ended nothing.
    if (ignored)
        AuthLogger::error("[AuthEngine::%s] answer ignored: id=%s, reason=%s", where, pendingId.c_str(),
                          ignored);
    return response;
}

}  // namespace auth_engine

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth_engine/AuthEngineExport.h"
#include "auth_engine/AuthTypes.h"
#include "auth_engine/IAuthProcessor.h"
#include "auth_engine/IDataProvider.h"

namespace auth_engine {

class AuthEngineTestPeer;

// Runs requests through the chain of rule steps, on the caller's thread or on
// its own worker, parks steps that wait for the host and runs the post-chain
// phases. Hosts normally reach it through AuthFacade.
class AUTH_ENGINE_API AuthEngine {
public:
    struct AsyncContext {
        AuthContext context;
        AsyncRequestType type = CHAIN;
        int64_t startTime = 0;  // Unix seconds
        int timeoutSec = 30;
        AuthCallback callback;
    };

    struct IndependentAsyncContext {
        AuthContext context;
        std::string phase;
        AuthCallback callback;
        int64_t startUptime = 0;  // uptime seconds
        int timeoutSec = 30;
        std::string parentRequestId;
        std::map<std::string, std::vector<AsyncRequestType>> relayPhases;
        std::vector<std::string> interlockRelays;
        std::vector<std::string> parkingRelays;
        std::vector<std::string> antiPassbackParkingRelays;
        std::vector<std::string> parkingOnlyRelays;
        int retryCount = 0;
        bool reportPhase = true;
    };

    AuthEngine();
    ~AuthEngine();
    AuthEngine(const AuthEngine&) = delete;
    AuthEngine& operator=(const AuthEngine&) = delete;

    int init(std::shared_ptr<IDataProvider> provider);
    void reloadConfig();
    // Replaces the chain for the requests that start after it; a request being
    // run keeps its chain. "Interlock" is not meant for such chains: it has no
    // resumption branch and asks again whenever resumed.
    void setProcessorChain(const std::vector<std::string>& names);
    AuthResponse authenticate(const AuthRequest& request, const AuthCallback& callback,
                              const std::string& requestId);
    std::string authenticateAsync(const AuthRequest& request, const AuthCallback& callback);
    std::string verifyInterlockTargets(const AuthRequest& request, const std::vector<AuthTarget>& targets,
                                       const AuthCallback& callback);
    void handleAsyncResponse(const std::string& id, AuthResult result, const AuthResponse& answer,
                             const AuthContext& answerContext);
    void enqueueResume(const std::string& id);
    AuthResponse handleDoubleAuthTimeout(const std::string& pendingId);
    AuthResponse cancelDoubleAuth(const std::string& pendingId, const std::string& reason);
    void registerSubRequest(const std::string& subId, const std::string& parentId);
    void unregisterSubRequests(const std::string& parentId);
    void saveAsyncContext(const std::string& id, const AuthContext& context, AsyncRequestType type,
                          const AuthCallback& callback);
    void checkAllPendingTimeouts();
    void checkTimeoutRequests();
    int64_t getUptimeSeconds();
    void reset();
    bool isReady() const;

    // For the steps: a callback to hand to the host that delivers its answer to
    // handleAsyncResponse under `id` (under the host's id when `id` is empty).
    // Made while a queued request's chain runs, it answers that run's question
    // only: once the request has parked again, its answers are ignored.
    // It holds a liveness token, not the engine,
    // so an answer after reset or destruction is dropped safely, and logged.
    AUTH_ENGINE_INTERNAL AuthCallback makeAnswerCallback(const std::string& id);
    // For the steps: forget one sub-request that was settled without an answer.
    AUTH_ENGINE_INTERNAL void eraseSubRequest(const std::string& subId);
    AUTH_ENGINE_INTERNAL bool isWorkerThread() const;
    // For the facade: an answer that names what it answers reaches only an id
    // waiting for that kind; anything else is ignored and logged.
    AUTH_ENGINE_INTERNAL void handleTypedAsyncResponse(const std::string& id, AsyncRequestType type,
                                                       AuthResult result, const AuthResponse& answer,
                                                       const AuthContext& answerContext);
    AUTH_ENGINE_INTERNAL void handleUnlockOptionsAnswer(const std::string& optionsId, AuthResult result,
                                                        const AuthResponse& answer);

private:
    friend class AuthEngineTestPeer;
    struct Liveness;
    // Which answers an entry point lets through.
    enum class AnswerFilter { Any, AntiPassback, Interlock, Parking, Chain, UnlockOptions, Unknown };
    struct IgnoredAnswer {
        std::string id;
        AnswerFilter kind;
        std::string reason;
    };
    struct RecordedAnswer {
        std::string id;
        AuthResult result = FAILED;
        AuthResponse answer;
        AuthContext answerContext;
    };

    struct CoreTag {};
    explicit AuthEngine(CoreTag);
    void shutdown();
    static void* asyncThreadFunc(void* engine);
    // One wake-up of the worker: one resumption or one queued request, then
    // the timeout checks.
    void workOnce();
    void createProcessors();
    void buildProcessorChain();
    AuthResult executeProcessorChain(AuthContext& context);
    using ProcessorChain = std::vector<std::shared_ptr<IAuthProcessor>>;
    AuthResult runChainFrom(const ProcessorChain& steps, size_t first, AuthContext& context,
                            IDataProvider& provider);
    void resumeAuthentication(const std::string& id);
    std::string generateRequestId();
    void checkTimeoutForChainRequests();
    void checkTimeoutForIndependentRequests();
    std::string startInterlockCheck(const AuthRequest& request, const std::vector<AuthTarget>& targets,
                                    const AuthCallback& callback);
    // The host ends a pending first factor, by its timeout or by a cancel.
    AuthResponse endDoubleAuth(const std::string& pendingId, bool timedOut, const std::string& reason);

    using RelayPhases = std::map<std::string, std::vector<AsyncRequestType>>;
    void processPostSyncPhase(AuthContext& context, const AuthCallback& callback);
    void postSyncPhase(AuthContext& context, const AuthCallback& callback, std::string baseId);
    void resumeIndependentAsync(const std::string& phaseId);
    // False when reset had begun and the phase was not started (nothing sent).
    bool launchInterlockPhase(const AuthContext& context, const AuthCallback& callback,
                              const RelayPhases& relayPhases, const std::string& parentId,
                              const std::vector<std::string>& relays, bool reportPhase);
    void launchParkingPhase(const AuthContext& context, const AuthCallback& callback,
                            const RelayPhases& relayPhases, const std::string& parentId,
                            const std::vector<std::string>& relays);
    void notifyIndependentPhase(AuthContext& context, const AuthCallback& callback, const std::string& phase,
                                const std::vector<std::string>& successRelays,
                                const std::vector<std::string>& failedRelays, AuthFailCode failCode,
                                bool report);
    // Copies relays a working copy settled into the stored phase; true when that
    // completed the phase.
    bool mergeInterlockSettled(const std::string& phaseId, const AuthContext& working);
    std::string phaseBaseId(const AuthContext& context);
    void buildAuthTargets(AuthContext& context);
    void buildAuthTargetsForRelays(AuthContext& context, const std::vector<std::string>& relays,
                                   bool includeNonRelayTargets);

    // Helpers that keep host exceptions and lock discipline in one place.
    std::shared_ptr<IDataProvider> currentProvider() const;
    std::shared_ptr<IAuthProcessor> findProcessor(const std::string& name) const;
    AuthConfig fetchConfig(const std::shared_ptr<IDataProvider>& provider);
    void report(const AuthContext& context, AuthResult result);
    static void invokeCallback(const AuthCallback& callback, const std::string& id,
                               const AuthResponse& response, const AuthContext& context);
    void finishWithFailure(AuthContext& context, const AuthCallback& callback, const std::string& message);
    void storeChainContext(const std::string& id, const AuthContext& context, AsyncRequestType type,
                           const AuthCallback& callback, bool beginRun);
    void endChainRun(const std::string& id, bool dropParked);
    // `question` names the park an answer callback was made for (0: whichever is current).
    void deliverAnswer(const std::string& id, AnswerFilter filter, AuthResult result,
                       const AuthResponse& answer, const AuthContext& answerContext, uint32_t question = 0);
    bool answersEarlierQuestionLocked(const std::string& requestId, uint32_t question) const;
    void beginQuestionLocked(const std::string& requestId);
    // Stores a phase under the lock reset takes; false once reset has begun.
    bool storePhase(const std::string& id, IndependentAsyncContext phase);
    static void callBackShutdown(const AuthCallback& callback, const std::string& id);
    bool applyChainAnswerLocked(AsyncContext& entry, const std::string& parentId,
                                const RecordedAnswer& answer, std::vector<IgnoredAnswer>& ignored);
    static void logIgnored(const std::vector<IgnoredAnswer>& ignored);
    void unregisterSubRequestsLocked(const std::string& parentId);
    bool claimChainResumeLocked(const std::string& id);
    void post();
    void waitForWork();

    // Set in the host's handle, empty in the engine itself; the worker holds
    // the engine through `self`.
    std::shared_ptr<AuthEngine> core;
    std::weak_ptr<AuthEngine> self;
    std::atomic<bool> ready{false};
    std::shared_ptr<IDataProvider> provider;
    // Swapped whole under the lock; a run keeps the list it started with.
    std::shared_ptr<const ProcessorChain> chain;
    std::map<std::string, std::shared_ptr<IAuthProcessor>> processors;
    std::map<std::string, AsyncContext> chainContexts;
    std::map<std::string, IndependentAsyncContext> independentContexts;
    std::map<std::string, std::string> subRequests;
    std::deque<std::string> resumeQueue;
    std::atomic<bool> running{false};
    std::thread worker;
    std::deque<AsyncAuthRequest> requestQueue;
    mutable std::mutex mutex;

    // Counting semaphore that wakes the worker.
    std::mutex semMutex;
    std::condition_variable semCond;
    unsigned semCount = 0;

    std::shared_ptr<Liveness> liveness;
    // Chain runs in progress, with the answers that arrived during them.
    std::map<std::string, std::vector<RecordedAnswer>> runningChains;
    std::set<std::string> chainResumeQueued;  // parked chain ids with a resumption queued
    std::set<std::string> decidedPhases;      // phases whose deciding answer is in
    // Each run of a queued request's chain asks its own question; answer
    // callbacks carry the number of the run that made them.
    std::map<std::string, uint32_t> chainQuestions;
    uint32_t questionCounter = 0;
    std::atomic<std::thread::id> workerId{};
    // Tests only: init starts no worker thread; the test runs workOnce itself.
    bool manualWorker = false;
};

}  // namespace auth_engine

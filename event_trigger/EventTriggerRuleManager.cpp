/*
 * Turns door events from the host into facts and decides, on a worker thread, which stored rules
 * each fact meets. An event is checked by the filter, queued under mutex_ and taken off by the
 * worker, which matches it under rulesMutex_ and then, with that lock released, submits the
 * matched rules to the report scheduler. Matching works from the storage's in-memory index when
 * there is one and otherwise queries the storage for each candidate. Saving a new rule file takes
 * the same rulesMutex_, so a fact is decided wholly against the old rules or wholly against the
 * new. Initialize must succeed before events are accepted, and Shutdown takes the parts down in
 * the order in which they depend on each other.
 */
#include "event_trigger/EventTriggerRuleManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

constexpr const char* kModule = "EventTriggerRuleManager.cpp";
// Used when the configuration gives a queue size of 0.
constexpr uint32_t kDefaultQueueSize = 100;

int Code(EventTriggerResult result) {
    return static_cast<int>(result);
}

// The manager whose rule worker runs on this thread. Asked by a callback that
// wants to shut down, possibly while the host thread tears that worker down, so
// it must not read the manager's thread bookkeeping.
thread_local const EventTriggerRuleManager* t_ruleWorkerOf = nullptr;

}  // namespace

// The text fields of the event are fixed arrays, so each is passed along with its size. extInfo
// keeps its defaults here; only AppendDerivedFacts marks a fact as derived.
EventTriggerFact MakeFactFromEvent(const EventTriggerEvent& event) {
    EventTriggerFact fact;
    fact.sourceType = event.sourceType;
    fact.sourceIndex = event.sourceIndex;
    fact.eventType = event.eventType;
    fact.credential = ToStdString(event.credential, sizeof(event.credential));
    fact.perId = ToStdString(event.perId, sizeof(event.perId));
    fact.timestamp = event.timestamp;
    fact.doorLogTraceId = ToStdString(event.doorLogTraceId, sizeof(event.doorLogTraceId));
    return fact;
}

// Adds at most one extra fact, since the two cases need different event types. Type 7 from source
// index 3 adds a copy with type 6 and the same source; the original stays as it was. `fact` must
// not refer to an element of *facts: the first push_back may move the elements, and `fact` is read
// again after it.
void AppendDerivedFacts(const EventTriggerFact& fact, std::vector<EventTriggerFact>* facts) {
    if (facts == nullptr) return;
    if (fact.eventType == 7 || fact.eventType == 8) {
        EventTriggerFact copy = fact;
        copy.eventType = 6;
        facts->push_back(std::move(copy));
    }
    // An input's event of type 14 or 15 is raised once more as the device's own, so rules set on
    // the device see it too. For input index 3 and type 14, the copy has source type Device, index
    // 1 and type 14, and extInfo remembers that it came from input 3.
    if (fact.sourceType == static_cast<int32_t>(EventTriggerSourceType::Input) &&
        (fact.eventType == 14 || fact.eventType == 15)) {
        EventTriggerFact copy = fact;
        copy.sourceType = static_cast<int32_t>(EventTriggerSourceType::Device);
        copy.sourceIndex = 1;
        copy.extInfo.derived = true;
        copy.extInfo.derivedFromType = fact.sourceType;
        copy.extInfo.derivedFromIndex = fact.sourceIndex;
        facts->push_back(std::move(copy));
    }
}

// mutex_ goes with cond_ and guards the queue; rulesMutex_ keeps a rule save and the matching of a
// fact apart. They are separate so that events can still be queued while rules are matched or
// saved. No thread starts until Initialize.
EventTriggerRuleManager::EventTriggerRuleManager(IEventTriggerRuleHandler* handler)
    : handler_(handler), parser_(handler) {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&cond_, nullptr);
    pthread_mutex_init(&rulesMutex_, nullptr);
}

// The mutexes and the condition go last, because Shutdown and the worker it stops still use them.
EventTriggerRuleManager::~EventTriggerRuleManager() {
    Shutdown();
    // A manager that was never initialised still left its handler in the logger.
    EventTriggerLogger::ResetHandlerIf(handler_);
    pthread_mutex_destroy(&rulesMutex_);
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

// There are two workers to recognise: the rule worker, by its thread-local mark, and the report
// scheduler's own. The mark is tested first, so a callback on the rule worker is answered without
// touching reportScheduler_.
bool EventTriggerRuleManager::IsWorkerThread() const {
    if (t_ruleWorkerOf == this) return true;
    return reportScheduler_ && reportScheduler_->IsWorkerThread();
}

// True means the call was refused and logged, and the caller must return without doing its work.
// The function name and line are the caller's, so the log points at the refused call.
bool EventTriggerRuleManager::RefuseOnWorker(const char* function, int line) const {
    if (!IsWorkerThread()) return false;
    EventTriggerLogger::Error(kModule, function, line,
                              "%s called on an EventTrigger worker thread is refused", function);
    return true;
}

// Starts the storage, the report scheduler and the rule worker in that order, each needing the one
// before. When a step reports failure, the ones already started are undone in reverse and false is
// returned, so the host may try again. Once initialised, a further call returns true and ignores
// its config.
bool EventTriggerRuleManager::Initialize(const EventTriggerRuleManagerConfig* config) {
    if (initialized_.load()) return true;
    if (handler_ == nullptr || config == nullptr || config->dbPath[0] == '\0') return false;
    try {
        EventTriggerLogger::SetHandler(handler_);

        std::unique_ptr<IEventTriggerRuleStorage> storage = CreateEventTriggerRuleStorage();
        // The wrapper takes ownership and may return another storage, or null, which ends the
        // start. If what it returns is not a SqliteEventTriggerRuleStorage, MatchFactRules takes
        // the per-candidate path.
        if (storage && storageWrapper_) storage = storageWrapper_(std::move(storage));
        if (!storage) return false;
        storage->SetHandler(handler_);
        const std::string dbPath = ToStdString(config->dbPath, sizeof(config->dbPath));
        if (!storage->Open(dbPath)) {
            EventTriggerLogger::Error(kModule, "Initialize", __LINE__, "open rule database failed, dbPath=%s",
                                      dbPath.c_str());
            return false;
        }

        // Stored only after the database has opened, so a failed open leaves the members as they
        // were.
        config_ = *config;
        maxQueueSize_ = config_.maxQueueSize != 0 ? config_.maxQueueSize : kDefaultQueueSize;
        storage_ = std::move(storage);

        const std::string pictureDir = ToStdString(config_.pictureDir, sizeof(config_.pictureDir));
        const std::string secondPictureDir =
            ToStdString(config_.secondPictureDir, sizeof(config_.secondPictureDir));
        // The scheduler gets a bare pointer to the storage and does not own it. It must therefore
        // be stopped and dropped before storage_ is closed, both in the failure paths below and in
        // Shutdown.
        reportScheduler_ = std::make_unique<EventTriggerReportScheduler>(
            handler_, storage_.get(), pictureDir.c_str(), secondPictureDir.c_str());
        if (!reportScheduler_->Start()) {
            EventTriggerLogger::Error(kModule, "Initialize", __LINE__,
                                      "start EventTriggerReportScheduler failed");
            reportScheduler_.reset();
            storage_->Close();
            storage_.reset();
            return false;
        }

        // Set before the thread exists: WorkerLoop tests running_ first, and would end at once if
        // it ran ahead of this store.
        running_.store(true);
        const int ret = pthread_create(&workerThread_, nullptr, &EventTriggerRuleManager::WorkerEntry, this);
        if (ret != 0) {
            running_.store(false);
            // After a failed pthread_create the content of the handle is undefined, so it is put
            // back to a known value.
            workerThread_ = pthread_t();
            reportScheduler_->Stop();
            reportScheduler_.reset();
            storage_->Close();
            storage_.reset();
            EventTriggerLogger::Error(kModule, "Initialize", __LINE__,
                                      "create EventTriggerRule worker failed, ret=%d", ret);
            return false;
        }
        workerStarted_ = true;
        // Set last, as this is what lets OnEventTriggered, OnEventLogTriggered and
        // UpdateRuleConfig through; until then events get NotReady.
        initialized_.store(true);
        EventTriggerLogger::Info(kModule, "Initialize", __LINE__, "EventTriggerRuleManager initialized");
        return true;
    } catch (...) {
        // Only allocation can throw here; leave nothing half started.
        Shutdown();
        return false;
    }
}

// Does nothing when the manager is neither initialised nor running, so a second call, such as the
// destructor's after an explicit shutdown, has no effect. On a worker thread it is refused,
// because that thread cannot wait for its own end.
void EventTriggerRuleManager::Shutdown() {
    if (!initialized_.load() && !running_.load()) return;
    if (RefuseOnWorker("Shutdown", __LINE__)) return;

    // The order follows who uses whom: the rule worker submits to the scheduler, and the scheduler
    // uses the storage. Stopping the rule worker first means nothing is submitted to a scheduler
    // that is already gone.
    StopWorkerThread(&running_, &mutex_, &cond_, &workerThread_, &workerStarted_);
    if (reportScheduler_) {
        reportScheduler_->Stop();
        reportScheduler_.reset();
    }
    {
        ScopedPthreadMutexLock lock(&mutex_);
        // Facts still waiting are discarded undecided. Swapping with an empty deque also gives
        // back its memory, which clear() need not do.
        std::deque<EventTriggerTask>().swap(queue_);
    }
    if (storage_) {
        storage_->Close();
        storage_.reset();
    }
    initialized_.store(false);
    EventTriggerLogger::Info(kModule, "Shutdown", __LINE__, "EventTriggerRuleManager shutdown");
    // Comes after the last log line, which still needs the handler to reach the host.
    EventTriggerLogger::ResetHandlerIf(handler_);
}

bool EventTriggerRuleManager::ReadRuleConfigFile(const std::string& path, std::string* text) {
    // Opened without blocking: a FIFO or device at the path must not hold the
    // saving thread; anything but a regular file is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        EventTriggerLogger::Error(kModule, "ReadRuleConfigFile", __LINE__,
                                  "open EventTriggerRule config file failed, path=%s", path.c_str());
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer holds for the file that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        EventTriggerLogger::Error(kModule, "ReadRuleConfigFile", __LINE__,
                                  "EventTriggerRule config file is not a regular file, path=%s",
                                  path.c_str());
        return false;
    }
    // Closed on every way out, a failed allocation included.
    struct Descriptor {
        int fd;
        ~Descriptor() { close(fd); }
    } descriptor{fd};
    // Shared by the check on the reported size and the check while reading. It empties the text
    // and returns false, so both places can return its result directly.
    auto tooLarge = [&](uint64_t size) {
        text->clear();
        EventTriggerLogger::Warn(kModule, "ReadRuleConfigFile", __LINE__,
                                 "rule file is larger than %llu bytes, size=%llu",
                                 static_cast<unsigned long long>(kEventTriggerMaxRuleFileRead),
                                 static_cast<unsigned long long>(size));
        EventTriggerLogger::Error(kModule, "ReadRuleConfigFile", __LINE__,
                                  "EventTriggerRule config file is too large, path=%s, maxSize=%llu", path.c_str(),
                                  static_cast<unsigned long long>(kEventTriggerMaxRuleFileRead));
        return false;
    };
    if (static_cast<uint64_t>(st.st_size) > kEventTriggerMaxRuleFileRead)
        return tooLarge(static_cast<uint64_t>(st.st_size));
    text->clear();
    // Grown in steps, the text would briefly be held twice over.
    text->reserve(static_cast<size_t>(st.st_size));
    // A file that grows while it is read is held to the same bound.
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Tested before appending, so the text never passes the bound. A file of exactly the
        // maximum size is accepted.
        if (text->size() + static_cast<size_t>(n) > kEventTriggerMaxRuleFileRead)
            return tooLarge(text->size() + static_cast<uint64_t>(n));
        text->append(buffer, static_cast<size_t>(n));
    }
    if (text->empty()) {
        EventTriggerLogger::Error(kModule, "ReadRuleConfigFile", __LINE__,
                                  "EventTriggerRule config file is empty, path=%s", path.c_str());
        return false;
    }
    return true;
}

// Reading and parsing are done without the rules lock, and only the save holds it, so the worker
// can go on matching against the old rules while a large file is parsed. A null info is taken as
// an empty one.
bool EventTriggerRuleManager::UpdateRuleConfig(const char* path, const EventTriggerRuleConfigInfo* info) {
    if (!initialized_.load() || !storage_) return false;
    try {
        if (path == nullptr || path[0] == '\0') {
            EventTriggerLogger::Error(kModule, "UpdateRuleConfig", __LINE__,
                                      "EventTriggerRule config file path is empty");
            return false;
        }
        std::string text;
        if (!ReadRuleConfigFile(path, &text)) return false;

        EventTriggerRuleConfigModel model;
        const EventTriggerRuleConfigInfo emptyInfo;
        // The model keeps the text itself as its raw JSON.
        if (!parser_.Parse(std::move(text), info ? *info : emptyInfo, &model)) {
            EventTriggerLogger::Error(kModule, "UpdateRuleConfig", __LINE__,
                                      "parse EventTriggerRule config failed");
            return false;
        }
        bool saved = false;
        {
            ProbeRulesLock();
            ScopedPthreadMutexLock rulesLock(&rulesMutex_);
            saved = storage_->SaveRuleConfig(model);
        }
        if (!saved) {
            EventTriggerLogger::Error(kModule, "UpdateRuleConfig", __LINE__,
                                      "save EventTriggerRule config failed");
            return false;
        }
        EventTriggerLogger::Info(
            kModule, "UpdateRuleConfig", __LINE__,
            "EventTriggerRule config updated, rules=%d, duplicate=%d, invalid=%d, invalidSchedule=%d",
            model.meta.ruleCount, model.meta.skippedDuplicateCount, model.meta.skippedInvalidCount,
            model.meta.skippedScheduleCount);
        return true;
    } catch (...) {
        // Whatever was built is gone with the stack, and an unfinished save
        // rolled back: the stored rules stay.
        EventTriggerLogger::Error(kModule, "UpdateRuleConfig", __LINE__,
                                  "update EventTriggerRule config failed, out of memory");
        return false;
    }
}

// Tells an installed hook whether the rules lock was taken at this moment. The hook runs after the
// probe's own hold is released, so the answer may already be out of date when it arrives.
void EventTriggerRuleManager::ProbeRulesLock() {
    if (!rulesLockProbe_) return;
    // Only a look at the lock, released at once; the save takes it properly next.
    const bool busy = pthread_mutex_trylock(&rulesMutex_) != 0;
    if (!busy) pthread_mutex_unlock(&rulesMutex_);
    rulesLockProbe_(busy);
}

// Queues exactly the event given, without the derived facts that OnEventLogTriggered adds. The
// filter runs on the calling thread, so a rejected fact takes no room in the queue, and Queued
// says only that the fact waits, not that a rule matched.
int EventTriggerRuleManager::OnEventTriggered(const EventTriggerEvent* event) {
    if (!initialized_.load()) return Code(EventTriggerResult::NotReady);
    if (event == nullptr) return Code(EventTriggerResult::InvalidArgument);
    try {
        EventTriggerFact fact = MakeFactFromEvent(*event);
        if (!filter_.IsValidFact(fact, config_.deviceProfile)) return Code(EventTriggerResult::Filtered);
        return Code(EnqueueEvent(fact));
    } catch (...) {
        return Code(EventTriggerResult::NotReady);
    }
}

int EventTriggerRuleManager::OnEventLogTriggered(int first, int second,
                                                 const EventTriggerEventContext* context) {
    if (!initialized_.load()) return Code(EventTriggerResult::NotReady);
    if (handler_ == nullptr || context == nullptr) return Code(EventTriggerResult::InvalidArgument);
    try {
        EventTriggerEvent event;
        bool converted = false;
        // A conversion that throws counts as ConvertFailed. Without this inner try it would reach
        // the outer one and be reported as NotReady.
        try {
            converted = handler_->ConvertEventLog(first, second, context, &event);
        } catch (...) {
            converted = false;
        }
        if (!converted) return Code(EventTriggerResult::ConvertFailed);

        std::vector<EventTriggerFact> facts;
        const EventTriggerFact fact = MakeFactFromEvent(event);
        facts.push_back(fact);
        AppendDerivedFacts(fact, &facts);

        EventTriggerResult result = EventTriggerResult::Filtered;
        for (const EventTriggerFact& each : facts) {
            const EventTriggerResult code = filter_.IsValidFact(each, config_.deviceProfile)
                                                ? EnqueueEvent(each)
                                                : EventTriggerResult::Filtered;
            // Queued, once reached, sticks; otherwise the latest code stands. If the original fact
            // is queued and its derived one meets a full queue, the host gets Queued; if the
            // original is filtered and the derived one queued, it gets Queued as well.
            if (result != EventTriggerResult::Queued) result = code;
        }
        return Code(result);
    } catch (...) {
        return Code(EventTriggerResult::NotReady);
    }
}

// Needs only the handler, so it works whether or not the manager is initialised. Exceptions from
// the host's code stop here.
void EventTriggerRuleManager::NotifyReportEventTriggerAck(const char* id, bool ok) {
    if (handler_ == nullptr) return;
    try {
        handler_->OnReportEventTriggerAck(id, ok);
    } catch (...) {
        // The acknowledgement is the host's own; nothing to undo here.
    }
}

// Never waits for room: when the queue is full the new fact is dropped and the older ones keep
// their places, so a slow worker cannot hold up the host's event thread.
EventTriggerResult EventTriggerRuleManager::EnqueueEvent(const EventTriggerFact& fact) {
    ScopedPthreadMutexLock lock(&mutex_);
    if (!running_.load()) return EventTriggerResult::NotReady;
    if (queue_.size() < maxQueueSize_) {
        queue_.push_back(EventTriggerTask{fact});
        pthread_cond_signal(&cond_);
        return EventTriggerResult::Queued;
    }
    ++dropCount_;
    const uint32_t step = QueueLogStep();
    // Logs the first drop and then one in each step, so a flood of events does not flood the log.
    // With a maximum of 100 the step is 10, and drops 1, 10, 20 and so on are logged.
    if (dropCount_ == 1 || dropCount_ % step == 0) {
        EventTriggerLogger::Error(kModule, "EnqueueEvent", __LINE__,
                                  "EventTriggerRule queue full, dropCount=%d, maxQueueSize=%d",
                                  static_cast<int>(dropCount_), static_cast<int>(maxQueueSize_));
    }
    return EventTriggerResult::QueueFull;
}

// A tenth of the queue size, but at least 1, as the result is used as a divisor. A maximum of 5
// gives 5 / 10 = 0, hence 1, and each drop is logged.
uint32_t EventTriggerRuleManager::QueueLogStep() const {
    const uint32_t step = maxQueueSize_ / 10;
    return step == 0 ? 1 : step;
}

void* EventTriggerRuleManager::WorkerEntry(void* self) {
    if (self == nullptr) return nullptr;
    auto* manager = static_cast<EventTriggerRuleManager*>(self);
    // Set before the loop, so that a host callback during the very first fact is already
    // recognised as running on the worker.
    t_ruleWorkerOf = manager;
    manager->WorkerLoop();
    return nullptr;
}

// A fact is taken out under mutex_ and processed after its release, so events can be queued while
// rules are matched. The wait is repeated until there is a fact or running_ is false, which also
// covers spurious wakeups. On stop the loop ends even if facts are left; Shutdown drops them.
void EventTriggerRuleManager::WorkerLoop() {
    while (running_.load()) {
        EventTriggerTask task;
        bool taken = false;
        {
            ScopedPthreadMutexLock lock(&mutex_);
            while (running_.load() && queue_.empty()) pthread_cond_wait(&cond_, &mutex_);
            if (running_.load()) {
                task = std::move(queue_.front());
                queue_.pop_front();
                taken = true;
            }
        }
        if (!taken) return;
        try {
            ProcessEventTask(task);
        } catch (...) {
            // One fact that cannot be processed must not stop the worker.
        }
    }
}

namespace {

// One read transaction for all the queries of the fact: each query on its
// own would lock and unlock the database file again.
struct ReadBatch {
    // May be null, when the storage is not the SQLite one; the batch then does nothing.
    SqliteEventTriggerRuleStorage* storage;
    explicit ReadBatch(SqliteEventTriggerRuleStorage* s) : storage(s) {
        if (storage) storage->BeginReadBatch();
    }
    ~ReadBatch() {
        if (storage) storage->EndReadBatch();
    }
    // A copy would end the same batch a second time.
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;
};

void LogFrequencyQueryFailed() {
    // Both matching paths log through here, so the host sees the same line whichever path decided
    // the rule.
    EventTriggerLogger::Error(kModule, "ProcessEventTask", __LINE__, "query EventTriggerRule frequency failed");
}

// The frequency state and the matcher's verdict on one candidate whose
// conditions and schedules are given; the last steps of the per-candidate path.
void MatchCandidate(IEventTriggerRuleStorage& storage, const EventTriggerRuleMatcher& matcher,
                    EventTriggerReportScheduler* reportScheduler, const EventTriggerFact& fact,
                    EventTriggerRuleRecord& rule, const std::vector<EventTriggerConditionRecord>& conditions,
                    const std::vector<EventTriggerScheduleRecord>& schedules,
                    std::vector<EventTriggerRuleRecord>* matched) {
    EventTriggerFrequencyState state;
    // Read before the stored state: the scheduler stores the new time
    // before it drops the in-flight entry, so one of the two has it.
    int64_t inFlight = 0;
    if (reportScheduler && !reportScheduler->LatestInFlightTimestamp(rule.eventUuid, &inFlight)) inFlight = 0;
    if (!storage.QueryFrequencyState(rule.eventUuid, &state)) {
        LogFrequencyQueryFailed();
        return;
    }
    // The later of the two times counts. With 1000 stored and 1060 in flight, the matcher sees
    // 1060, so a report not yet stored already limits the next one.
    if (inFlight > state.lastTriggerTimestamp) state.lastTriggerTimestamp = inFlight;
    // Moved: a rule's texts may be long, and the candidate is not needed again.
    if (matcher.MatchRule(fact, rule, conditions, schedules, state).matched) matched->push_back(std::move(rule));
}

// Why the conditions fail, walking the keys in the order they first appear;
// null when they hold.
const char* ConditionMismatch(uint8_t keys, bool credentialHeld, bool perIdHeld) {
    // Reads two bits per turn from the low end. PerID first and Credential second is stored as 2 |
    // (1 << 2) = 6: the turns give 2, then 1, then 0, which ends the walk. If both fail, the key
    // that came first gives the reason. A rule without conditions has keys 0 and passes at once.
    for (int i = 0; i < EventTriggerRuleIndex::kMaxKeys; ++i) {
        switch ((keys >> (i * EventTriggerRuleIndex::kKeyBits)) & 3) {
            case EventTriggerRuleIndex::kNoKey:
                return nullptr;
            case EventTriggerRuleIndex::kCredentialKey:
                if (!credentialHeld) return kEventTriggerCredentialMismatch;
                break;
            case EventTriggerRuleIndex::kPerIdKey:
                if (!perIdHeld) return kEventTriggerPerIdMismatch;
                break;
            default:
                return kEventTriggerUnknownConditionKey;
        }
    }
    return nullptr;
}

// The binary search relies on the holders being in ascending order, as
// EventTriggerRuleIndex::Holders returns them.
bool Holds(const std::vector<uint32_t>& holders, uint32_t position) {
    return std::binary_search(holders.begin(), holders.end(), position);
}

// Stands for the failed frequency read of a rule without a UUID, which is
// logged in place of its verdict.
const char kNoFrequencyState[] = "";

// A position in the index and a pointer to a constant text, so a verdict owns nothing and costs no
// allocation of its own.
struct Verdict {
    uint32_t position;
    const char* reason;
};

// Decides every candidate of the fact from the index alone; only the
// in-flight times of rules the stored times let through are asked of the
// scheduler. Nothing here calls the host.
void DecideByIndex(const EventTriggerRuleIndex& index, EventTriggerReportScheduler* reportScheduler,
                   const EventTriggerFact& fact, std::vector<Verdict>* verdicts) {
    // The two holder lists are fetched once for the whole range, so each rule below costs two
    // searches in them instead of a comparison of its condition values.
    const EventTriggerRuleIndex::Range range = index.Candidates(fact.sourceType, fact.sourceIndex, fact.eventType);
    std::vector<uint32_t> credentialHolders;
    std::vector<uint32_t> perIdHolders;
    index.Holders(EventTriggerRuleIndex::kCredentialKey, fact.credential, range, &credentialHolders);
    index.Holders(EventTriggerRuleIndex::kPerIdKey, fact.perId, range, &perIdHolders);
    EventTriggerScheduleTime time;
    bool timeKnown = false;
    verdicts->reserve(range.end - range.begin);
    for (uint32_t position = range.begin; position < range.end; ++position) {
        const EventTriggerRuleIndex::Rule& rule = index.At(position);
        // Comes before the conditions, so such a rule gets this verdict whether or not they would
        // have held.
        if (rule.uuidLength == 0) {
            verdicts->push_back({position, kNoFrequencyState});
            continue;
        }
        const char* reason =
            ConditionMismatch(rule.keys, Holds(credentialHolders, position), Holds(perIdHolders, position));
        if (reason == nullptr && rule.scheduleCount != 0) {
            // The time is broken down at most once per fact, and only when a rule that has
            // schedules gets past its conditions.
            if (!timeKnown) {
                time = MakeScheduleTime(fact.timestamp);
                timeKnown = true;
            }
            // Starts from failure, and the first schedule that fits clears it, so one fitting
            // schedule is enough. With an invalid time the loop does not run and the timestamp
            // reason stays. A rule with no schedules skips this block and is open at all times.
            reason = time.valid ? kEventTriggerScheduleMismatch : kEventTriggerInvalidTimestamp;
            const EventTriggerRuleIndex::Schedule* schedules = index.Schedules(rule);
            for (uint32_t i = 0; time.valid && i < rule.scheduleCount; ++i) {
                const EventTriggerRuleIndex::Schedule& s = schedules[i];
                if (ScheduleFits(time, s.dateStart, s.dateEnd, s.weeklyMask, s.dailyStartSec, s.dailyEndSec)) {
                    reason = nullptr;
                    break;
                }
            }
        }
        if (reason == nullptr) {
            // With 1000 stored and 1050 in flight, `last` becomes 1050 and the final check uses
            // that; with 900 in flight it stays 1000. If the stored time already refuses, the
            // scheduler is not asked and the final check refuses on the same value.
            int64_t last = index.LastTrigger(position);
            // A later in-flight time only narrows what the stored one allows.
            if (FrequencyAllows(rule.frequencyTime, rule.frequencyUnit, last, fact.timestamp) &&
                rule.frequencyTime > 0 && reportScheduler != nullptr) {
                int64_t inFlight = 0;
                if (reportScheduler->LatestInFlightTimestamp(std::string(index.Uuid(rule), rule.uuidLength),
                                                             &inFlight) &&
                    inFlight > last) {
                    last = inFlight;
                }
            }
            reason = FrequencyAllows(rule.frequencyTime, rule.frequencyUnit, last, fact.timestamp)
                         ? kEventTriggerMatched
                         : kEventTriggerFrequencyLimited;
        }
        verdicts->push_back({position, reason});
    }
}

}  // namespace

void MatchFactRulesByCandidate(IEventTriggerRuleStorage& storage, const EventTriggerRuleMatcher& matcher,
                               EventTriggerReportScheduler* reportScheduler, const EventTriggerFact& fact,
                               std::vector<EventTriggerRuleRecord>* matched) {
    // The cast gives null for another kind of storage, and the queries then run without a shared
    // transaction.
    ReadBatch batch(dynamic_cast<SqliteEventTriggerRuleStorage*>(&storage));
    std::vector<EventTriggerRuleRecord> candidates;
    if (!storage.QueryCandidateRules(fact, &candidates)) {
        EventTriggerLogger::Error(kModule, "ProcessEventTask", __LINE__, "query candidate EventTriggerRule failed");
        return;
    }
    // Kept outside the loop so their memory is reused. Each query must therefore replace what the
    // previous candidate left in them.
    std::vector<EventTriggerConditionRecord> conditions;
    std::vector<EventTriggerScheduleRecord> schedules;
    for (EventTriggerRuleRecord& rule : candidates) {
        if (!storage.QueryConditions(rule.ruleId, &conditions)) {
            EventTriggerLogger::Error(kModule, "ProcessEventTask", __LINE__,
                                      "query EventTriggerRule conditions failed");
            // A failed query passes over this one candidate; the others are still decided.
            continue;
        }
        if (!storage.QuerySchedules(rule.ruleId, &schedules)) {
            EventTriggerLogger::Error(kModule, "ProcessEventTask", __LINE__,
                                      "query EventTriggerRule schedules failed");
            continue;
        }
        MatchCandidate(storage, matcher, reportScheduler, fact, rule, conditions, schedules, matched);
    }
}

bool MatchFactRulesByIndex(SqliteEventTriggerRuleStorage& storage, const EventTriggerRuleMatcher&,
                           EventTriggerReportScheduler* reportScheduler, const EventTriggerFact& fact,
                           std::vector<EventTriggerRuleRecord>* matched) {
    const EventTriggerRuleIndex* index = nullptr;
    std::vector<Verdict> verdicts;
    {
        // The storage is held only while the fact is decided: its trigger
        // times change under it as reports go out.
        ReadBatch batch(&storage);
        index = storage.RuleIndex();
        // Returns before anything is logged or added to `matched`, so the caller can start over on
        // the per-candidate path without doubled lines or matches.
        if (index == nullptr) return false;
        DecideByIndex(*index, reportScheduler, fact, &verdicts);
    }
    // The lines go to the host with the storage free for the report worker.
    // The rest of the index stays as it is until a save, which the caller's
    // rules lock keeps out.
    const EventTriggerMatchLineParts parts(fact, fact.sourceType, fact.sourceIndex, fact.eventType);
    for (const Verdict& verdict : verdicts) {
        // Compares addresses, not text, as does the test against kEventTriggerMatched below. A
        // reason must therefore be the constant itself and not a copy of its characters.
        if (verdict.reason == kNoFrequencyState) {
            LogFrequencyQueryFailed();
            continue;
        }
        const EventTriggerRuleIndex::Rule& rule = index->At(verdict.position);
        EventTriggerMatchLineRule line;
        line.ruleId = rule.ruleId;
        // The texts of a rule lie next to each other without a terminator, so the pointers mean
        // something only with their lengths. For textBegin 10 and a UUID of 4 bytes, the UUID is
        // bytes 10 to 13 and the description starts at 14.
        line.eventUuid = index->Uuid(rule);
        line.uuidLength = rule.uuidLength;
        line.eventDescri = index->Descri(rule);
        line.descriLength = rule.descriLength;
        line.needReportPic = rule.needReportPic;
        const bool isMatch = verdict.reason == kEventTriggerMatched;
        LogMatchLine(parts, line, isMatch, verdict.reason);
        // Record returns the rule by value, so the match can still be used after the rules lock is
        // released and a save replaces the index.
        if (isMatch) matched->push_back(index->Record(verdict.position));
    }
    return true;
}

// Prefers the index and falls back to the queries when the storage is of another kind or has no
// index to give.
void MatchFactRules(IEventTriggerRuleStorage& storage, const EventTriggerRuleMatcher& matcher,
                    EventTriggerReportScheduler* reportScheduler, const EventTriggerFact& fact,
                    std::vector<EventTriggerRuleRecord>* matched) {
    auto* sqlite = dynamic_cast<SqliteEventTriggerRuleStorage*>(&storage);
    if (sqlite != nullptr && MatchFactRulesByIndex(*sqlite, matcher, reportScheduler, fact, matched)) return;
    MatchFactRulesByCandidate(storage, matcher, reportScheduler, fact, matched);
}

// `matched` holds its own records, so the reports can be submitted after the lock is released,
// even if a save changes the rules in between.
void EventTriggerRuleManager::ProcessEventTask(const EventTriggerTask& task) {
    const EventTriggerFact& fact = task.fact;
    std::vector<EventTriggerRuleRecord> matched;
    {
        ScopedPthreadMutexLock rulesLock(&rulesMutex_);
        if (!storage_) return;
        MatchFactRules(*storage_, matcher_, reportScheduler_.get(), fact, &matched);
    }
    // The hand-over calls the host (pictures, checksums): never under the rules lock.
    for (const EventTriggerRuleRecord& rule : matched) ProcessMatchedRule(fact, rule);
}

void EventTriggerRuleManager::ProcessMatchedRule(const EventTriggerFact& fact,
                                                 const EventTriggerRuleRecord& rule) {
    if (!reportScheduler_) return;
    // A refused match is logged and not tried again here; the remaining matches of the fact are
    // still submitted.
    if (!reportScheduler_->SubmitMatchedRule(fact, rule)) {
        EventTriggerLogger::Error(kModule, "ProcessMatchedRule", __LINE__,
                                  "enqueue EventTrigger report task failed");
    }
}

// Returns null if the manager cannot be built. The caller owns the result, must call Initialize
// before sending events, and gives it back through DestroyEventTriggerRuleManager.
IEventTriggerRuleManager* CreateEventTriggerRuleManager(IEventTriggerRuleHandler* handler) {
    try {
        return new EventTriggerRuleManager(handler);
    } catch (...) {
        return nullptr;
    }
}

// Null is accepted. When the call is refused on a worker thread the manager stays alive and keeps
// running, so the host still owns it and has to call again.
void DestroyEventTriggerRuleManager(IEventTriggerRuleManager* manager) {
    if (manager == nullptr) return;
    auto* own = dynamic_cast<EventTriggerRuleManager*>(manager);
    if (own != nullptr && own->IsWorkerThread()) {
        // Deleting from a worker would join that very thread; the host destroys
        // it later from one of its own threads.
        EventTriggerLogger::Error(
            kModule, "DestroyEventTriggerRuleManager", __LINE__,
            "DestroyEventTriggerRuleManager called on an EventTrigger worker thread is refused");
        return;
    }
    delete manager;
}

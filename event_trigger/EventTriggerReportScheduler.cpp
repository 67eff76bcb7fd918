/*
 * Turns a matched rule into a report to the host, with up to two pictures, on its own worker
 * thread. SubmitMatchedRule charges the task's bytes, asks the host for the pictures and queues
 * the task; the worker takes tasks whose pictures are there or overdue, renames the files, sends
 * the report, stores the trigger time and uploads. mutex_ guards the task list and the in-flight
 * times, which cover reports whose trigger time is not stored yet. The byte count is atomic.
 * Submissions are refused until Start has run, and Stop drops what still waits.
 */
#include "event_trigger/EventTriggerReportScheduler.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <utility>

#include "event_trigger/EventTriggerClock.h"

namespace {

const char kModule[] = "EventTriggerReportScheduler.cpp";
// Longest time a task waits for its pictures, counted from its submission; after that the report
// goes out without the missing ones.
const int64_t kPictureWaitMs = 5000;
// Nothing signals the worker when a picture file appears, so waiting tasks are looked at again at
// this interval.
const int64_t kWorkerPollMs = 1000;
const size_t kPathSize = 256;
const size_t kMd5Size = 64;
const size_t kChecksumKeySize = 256;
// The report's picture name fields hold 128 bytes with the NUL. A longer name would be cut there
// and no longer match the renamed file.
const size_t kMaxFinalNameLength = 127;

// Marks the thread that runs a scheduler's report worker.
thread_local const EventTriggerReportScheduler* t_workerOf = nullptr;

// A host callback that throws counts as the failure answer of that call.
template <typename Result, typename Call>
Result CallHost(Result failure, Call call) {
    // On the worker thread an exception that escaped from the host would end the process.
    try {
        return call();
    } catch (...) {
        return failure;
    }
}

// Asks the host for an MD5 text; its buffer is read only up to the last byte,
// whatever the host left there.
template <typename Call>
std::string HostMd5(Call call) {
    // Zeroed first, so a host that answers true but writes nothing yields an empty string, which
    // the callers treat as a failure.
    char buffer[kMd5Size] = {};
    const bool ok = CallHost(false, [&] { return call(buffer, static_cast<int>(sizeof(buffer))); });
    buffer[sizeof(buffer) - 1] = '\0';
    return ok ? std::string(buffer) : std::string();
}

// The event UUID comes from the rule file; a '/' or a control byte in it must
// not steer the temporary file out of its picture directory.
std::string SafeFileNamePart(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for
        // control bytes; as unsigned they are kept, so UTF-8 text survives.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '/' || byte < 0x20 || byte == 0x7f) c = '_';
    }
    return safe;
}

void SetState(EventTriggerPictureFile* file, EventTriggerPictureState state) {
    file->state = static_cast<int32_t>(state);
}

bool HasState(const EventTriggerPictureFile& file, EventTriggerPictureState state) {
    return file.state == static_cast<int32_t>(state);
}

// One node of a list, set or map holding `payload` bytes, links included.
uint64_t NodeBytes(uint64_t payload) {
    // Four pointers stand for the links: a list node typically needs two, a tree node three and
    // its colour.
    return HeapBlockBytes(payload + 4 * sizeof(void*));
}

// A rule record shared by tasks, charged against their bound for as long as
// any of them holds it.
struct HeldRule {
    // The record is copied before its bytes are counted, so a copy that throws leaves the counter
    // as it was.
    HeldRule(const EventTriggerRuleRecord& rule, std::atomic<uint64_t>* counter)
        : record(rule), charge(counter, Bytes(rule)) {}
    static uint64_t Bytes(const EventTriggerRuleRecord& rule) {
        return NodeBytes(sizeof(HeldRule)) + StringHeapBytes(rule.eventUuid.size()) +
               StringHeapBytes(rule.eventDescri.size());
    }
    EventTriggerRuleRecord record;
    EventTriggerReportScheduler::Charge charge;
};

// Decides whether a new task may take over an older task's record. A field left out of this
// comparison would let the task run with the older value of that field.
bool SameRule(const EventTriggerRuleRecord& a, const EventTriggerRuleRecord& b) {
    return a.ruleId == b.ruleId && a.sourceType == b.sourceType && a.sourceIndex == b.sourceIndex &&
           a.eventType == b.eventType && a.needReportPic == b.needReportPic &&
           a.frequencyTime == b.frequencyTime && a.frequencyUnit == b.frequencyUnit &&
           a.createdAt == b.createdAt && a.eventUuid == b.eventUuid && a.eventDescri == b.eventDescri;
}

}  // namespace

// Cuts the text to size - 1 bytes and always ends it: with size 4, "abcdef" becomes "abc". A null
// source gives an empty text; a null destination or size 0 does nothing.
void CopyBoundedString(char* destination, size_t size, const char* source) {
    if (destination == nullptr || size == 0) return;
    destination[0] = '\0';
    if (source == nullptr) return;
    std::snprintf(destination, size, "%s", source);
}

int64_t MonotonicNowMs() {
    return EventTriggerClock::MonotonicNowMs();
}

struct timespec MakeAbsoluteDeadline(int64_t milliseconds) {
    struct timespec deadline {};
    // The constructor sets cond_ to CLOCK_MONOTONIC, so the deadline is read from that clock too.
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
        deadline.tv_sec = std::time(nullptr);
        deadline.tv_nsec = 0;
    }
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>((milliseconds % 1000) * 1000000);
    // A timed wait refuses a tv_nsec of a full second or more. For example, 1500 ms added to
    // 700000000 ns gives one second and 1200000000 ns, which the carry turns into two seconds and
    // 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Tests by opening for reading, so a file this process may not read counts as absent.
bool FileExists(const char* path) {
    if (path == nullptr || path[0] == '\0') return false;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return false;
    std::fclose(file);
    return true;
}

bool FileExists(const std::string& path) {
    return FileExists(path.c_str());
}

std::string RandomDigits(int count) {
    std::string digits;
    // Draws on the process-wide rand sequence, which the scheduler's constructor seeds.
    for (int i = 0; i < count; ++i) digits += static_cast<char>('0' + std::rand() % 10);
    return digits;
}

bool BuildPictureChecksumKey(const std::string& deviceUuid, int64_t timestamp, const std::string& fileMd5,
                             std::string* key) {
    char buffer[kChecksumKeySize];
    const int length = std::snprintf(buffer, sizeof(buffer), "qa_xgm:%s:%llu:%s", deviceUuid.c_str(),
                                     static_cast<unsigned long long>(timestamp), fileMd5.c_str());
    // snprintf returns the length the whole key needs, so 256 or more means it was cut. Such a key
    // is refused, since its digest would not cover the end of the file's MD5; 255 characters still
    // fit. On failure *key keeps its old value.
    if (length < 1 || static_cast<size_t>(length) >= sizeof(buffer)) return false;
    *key = buffer;
    return true;
}

bool EventTriggerReportBuilder::BuildReport(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
                                            const std::string& traceId,
                                            const EventTriggerPictureContext* pictures,
                                            EventTriggerReport* report) const {
    // The report is put together in a local and copied out at the end, so a refusal leaves *report
    // untouched.
    if (report == nullptr || traceId.empty() || rule.eventUuid.empty()) return false;
    EventTriggerReport built;
    built.eventType = fact.eventType;
    built.reportStatus = 1;
    CopyBoundedString(built.eventUuid, sizeof(built.eventUuid), rule.eventUuid.c_str());
    // A derived fact reports the source it was derived from.
    built.sourceIndex = fact.extInfo.derived ? fact.extInfo.derivedFromIndex : fact.sourceIndex;
    built.sourceType = fact.extInfo.derived ? fact.extInfo.derivedFromType : fact.sourceType;
    CopyBoundedString(built.perId, sizeof(built.perId), fact.perId.c_str());
    CopyBoundedString(built.traceId, sizeof(built.traceId), traceId.c_str());
    CopyBoundedString(built.doorLogTraceId, sizeof(built.doorLogTraceId), fact.doorLogTraceId.c_str());
    built.timestamp = fact.timestamp;
    if (pictures != nullptr) {
        // ProcessTask runs FinalizePictures first, so a file still in Requested has been renamed
        // and has its final name. One that failed or was never promised leaves the name in the
        // report empty.
        if (HasState(pictures->evn, EventTriggerPictureState::Requested)) {
            CopyBoundedString(built.pictureName, sizeof(built.pictureName), pictures->evn.finalName.c_str());
        }
        if (HasState(pictures->tcevn, EventTriggerPictureState::Requested)) {
            CopyBoundedString(built.secondPictureName, sizeof(built.secondPictureName),
                              pictures->tcevn.finalName.c_str());
        }
    }
    *report = built;
    return true;
}

EventTriggerReportScheduler::Charge::Charge(std::atomic<uint64_t>* counter, uint64_t bytes)
    : counter_(counter), bytes_(bytes) {
    // A charge without a counter counts nothing; a moved-from charge is left in that state.
    if (counter_ != nullptr) *counter_ += bytes_;
}

EventTriggerReportScheduler::Charge::~Charge() {
    if (counter_ != nullptr) *counter_ -= bytes_;
}

EventTriggerReportScheduler::Charge::Charge(Charge&& other) noexcept
    : counter_(other.counter_), bytes_(other.bytes_) {
    // Emptied so that the destructor of `other` does not give the same bytes back a second time.
    other.counter_ = nullptr;
    other.bytes_ = 0;
}

EventTriggerReportScheduler::Charge& EventTriggerReportScheduler::Charge::operator=(Charge&& other) noexcept {
    // Without this test a self-move would give the bytes back and then forget the counter.
    if (this != &other) {
        // Gives back what this charge held so far. The bytes of `other` were added when it was
        // made, so they only change owner and are not added again.
        if (counter_ != nullptr) *counter_ -= bytes_;
        counter_ = other.counter_;
        bytes_ = other.bytes_;
        other.counter_ = nullptr;
        other.bytes_ = 0;
    }
    return *this;
}

// The handler and the storage are borrowed: the destructor does not delete them, so both must
// outlive the worker.
EventTriggerReportScheduler::EventTriggerReportScheduler(IEventTriggerRuleHandler* handler,
                                                         IEventTriggerRuleStorage* storage,
                                                         const char* pictureDir, const char* secondPictureDir)
    : handler_(handler),
      storage_(storage),
      pictureDir_(ToStdString(pictureDir)),
      secondPictureDir_(ToStdString(secondPictureDir)),
      pollMs_(kWorkerPollMs) {
    pthread_mutex_init(&mutex_, nullptr);
    // Picture waits are measured on the monotonic clock, so a wall-clock step
    // can neither stall nor hurry them.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
    std::srand(static_cast<unsigned>(EventTriggerClock::NowSeconds()));
}

EventTriggerReportScheduler::~EventTriggerReportScheduler() {
    // Joins the worker before the condition and the mutex it uses are destroyed.
    Stop();
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

bool EventTriggerReportScheduler::Start() {
    if (running_) return true;
    if (handler_ == nullptr || storage_ == nullptr) return false;
    // Set before the thread exists, because WorkerLoop leaves at once when it finds the flag
    // false.
    running_ = true;
    const int ret = pthread_create(&workerThread_, nullptr, &EventTriggerReportScheduler::WorkerEntry, this);
    if (ret != 0) {
        // Taken back so that submissions are refused and a later Start can try again.
        running_ = false;
        workerThread_ = pthread_t();
        EventTriggerLogger::Error(kModule, "Start", __LINE__,
                                  "create EventTriggerReportScheduler worker failed, ret=%d", ret);
        return false;
    }
    workerStarted_ = true;
    return true;
}

void EventTriggerReportScheduler::Stop() {
    if (!running_) return;
    StopWorkerThread(&running_, &mutex_, &cond_, &workerThread_, &workerStarted_);
    // Declared outside the locked block, so the dropped tasks are destroyed, and their bytes given
    // back, after mutex_ is released.
    std::list<ReportTask> dropped;
    {
        ScopedPthreadMutexLock lock(&mutex_);
        // The worker has been joined by now, and SubmitMatchedRule tests running_ again under this
        // mutex, so no task enters the list after the swap.
        dropped.swap(tasks_);
        inFlight_.clear();
    }
}

bool EventTriggerReportScheduler::IsWorkerThread() const {
    // Handler calls made by the worker run on its thread, so a caller can tell from this that Stop
    // would join the very thread it runs on.
    return t_workerOf == this;
}

bool EventTriggerReportScheduler::LatestInFlightTimestamp(const std::string& eventUuid,
                                                          int64_t* timestamp) const {
    ScopedPthreadMutexLock lock(&mutex_);
    auto entry = inFlight_.find(eventUuid);
    if (entry == inFlight_.end() || entry->second.timestamps.empty()) return false;
    // The set is ordered, so its last element is the latest time, whatever the order of
    // submission: 100, 160, 130 gives 160.
    if (timestamp != nullptr) *timestamp = *entry->second.timestamps.rbegin();
    return true;
}

// Gives one pointer per queued task, so tasks that share a record repeat it, and tasks the worker
// has already taken are not among them. The pointers do not keep the records alive; a record goes
// when its last holder does.
std::vector<const EventTriggerRuleRecord*> EventTriggerReportScheduler::WaitingRules() const {
    ScopedPthreadMutexLock lock(&mutex_);
    std::vector<const EventTriggerRuleRecord*> rules;
    for (const ReportTask& task : tasks_) rules.push_back(task.rule.get());
    return rules;
}

// The rule worker reads a fresh copy of the rule for every fact; a task keeps
// the record of an unfinished task with an equal rule instead of its own copy.
std::shared_ptr<const EventTriggerRuleRecord> EventTriggerReportScheduler::ShareRule(
    const EventTriggerRuleRecord& rule) {
    std::vector<std::shared_ptr<const EventTriggerRuleRecord>> held;
    {
        ScopedPthreadMutexLock lock(&mutex_);
        auto entry = inFlight_.find(rule.eventUuid);
        if (entry != inFlight_.end()) {
            for (const auto& weak : entry->second.rules) {
                // A strong reference keeps the record alive for the comparison after the lock is
                // gone, even if the worker finishes its task meanwhile. Records of finished tasks
                // give null and are skipped.
                if (auto strong = weak.lock()) held.push_back(std::move(strong));
            }
        }
    }
    // Compared outside the lock: the texts may be long.
    for (auto& candidate : held) {
        if (SameRule(*candidate, rule)) return candidate;
    }
    auto made = std::make_shared<const HeldRule>(rule, &waitingBytes_);
    // The returned pointer leads to the record but shares ownership of the whole HeldRule, so the
    // last task to let go also gives the rule's bytes back.
    return std::shared_ptr<const EventTriggerRuleRecord>(made, &made->record);
}

// Estimates from above what the task will hold, before its trace ID and picture names exist. The
// shared rule record is not part of it, since HeldRule charges that itself.
uint64_t EventTriggerReportScheduler::TaskBytes(const EventTriggerFact& fact, const std::string& eventUuid,
                                                bool needPicture) {
    // The last term is the trace ID: both the MD5 text and the fallback come from 64-byte buffers,
    // so it has at most 63 characters.
    uint64_t bytes = NodeBytes(sizeof(ReportTask)) + StringHeapBytes(fact.credential.size()) +
                     StringHeapBytes(fact.perId.size()) + StringHeapBytes(fact.doorLogTraceId.size()) +
                     StringHeapBytes(kMd5Size - 1);
    // Its time among the UUID's in-flight ones, and at most a new entry for
    // the UUID with a slot for its record.
    bytes += NodeBytes(sizeof(int64_t)) + NodeBytes(sizeof(std::pair<const std::string, InFlight>)) +
             StringHeapBytes(eventUuid.size()) + HeapBlockBytes(2 * sizeof(std::weak_ptr<const EventTriggerRuleRecord>));
    if (needPicture) {
        // A temporary name adds the time, the sequence and its tag to the
        // UUID; the path and final name may grow to their buffers.
        const uint64_t tempName = eventUuid.size() + 48;
        // The first term is the UUID copy in the picture context. The outer factor 2 counts the
        // two pictures; the inner ones leave room for strings whose capacity has outgrown their
        // length.
        bytes += StringHeapBytes(eventUuid.size()) +
                 2 * (StringHeapBytes(2 * tempName) + StringHeapBytes(2 * kPathSize) + StringHeapBytes(kMaxFinalNameLength));
    }
    return bytes;
}

bool EventTriggerReportScheduler::SubmitMatchedRule(const EventTriggerFact& fact,
                                                    const EventTriggerRuleRecord& rule) {
    if (!running_ || handler_ == nullptr || storage_ == nullptr) return false;
    ReportTask task;
    // A newly made record is charged here already, so the bound test below includes it. If the
    // task is refused, its destruction gives those bytes back.
    task.rule = ShareRule(rule);
    task.needPicture = rule.needReportPic != 0;
    const uint64_t bytes = TaskBytes(fact, rule.eventUuid, task.needPicture);
    // Decided before the host is asked for anything: no picture is taken for
    // a report that will not go out. The rule worker is the one submitter.
    if (waitingBytes_.load() + bytes > kEventTriggerMaxWaitingTaskBytes) return false;
    task.charge = Charge(&waitingBytes_, bytes);
    task.fact = fact;
    task.traceId = GenerateTraceId(rule.eventUuid);
    // Taken before the pictures are requested, so the time the host needs to answer counts towards
    // the wait.
    task.createdAtMs = MonotonicNowMs();
    if (task.needPicture) {
        BuildPictureContext(fact, rule, &task.pictures);
        RequestPictures(&task.pictures);
    }
    // Taken only after the host calls, so a slow host does not keep the worker from the list.
    ScopedPthreadMutexLock lock(&mutex_);
    // Stop may have run while the host was being asked. A task added after Stop emptied the list
    // would have no worker to run it.
    if (!running_) return false;
    InFlight& entry = inFlight_[rule.eventUuid];
    // A multiset, so two facts of the same second each have their own entry and are released one
    // by one.
    entry.timestamps.insert(fact.timestamp);
    // Records of finished tasks are forgotten here, so the list holds at most
    // the distinct records of this UUID's unfinished tasks.
    auto& rules = entry.rules;
    bool known = false;
    for (auto it = rules.begin(); it != rules.end();) {
        const auto held = it->lock();
        if (!held) {
            it = rules.erase(it);
            continue;
        }
        // Compares addresses, not contents: ShareRule has already returned the listed record if an
        // equal one was still held.
        known = known || held == task.rule;
        ++it;
    }
    if (!known) rules.push_back(task.rule);
    tasks_.push_back(std::move(task));
    submitted_ = true;
    pthread_cond_signal(&cond_);
    return true;
}

void* EventTriggerReportScheduler::WorkerEntry(void* arg) {
    auto* scheduler = static_cast<EventTriggerReportScheduler*>(arg);
    if (scheduler != nullptr) {
        t_workerOf = scheduler;
        scheduler->WorkerLoop();
        t_workerOf = nullptr;
    }
    return nullptr;
}

void EventTriggerReportScheduler::WorkerLoop() {
    while (running_) {
        std::list<ReportTask> ready;
        {
            ScopedPthreadMutexLock lock(&mutex_);
            // With no tasks the worker sleeps until it is signalled. With tasks left over, their
            // pictures were missing at the last look, so it waits at most pollMs_ before it looks
            // again.
            if (tasks_.empty()) {
                while (running_ && tasks_.empty()) pthread_cond_wait(&cond_, &mutex_);
            } else if (!submitted_) {
                // A submission made while this thread was busy has signalled no
                // one; it is looked at now instead of at the next poll.
                const struct timespec deadline = MakeAbsoluteDeadline(pollMs_);
                pthread_cond_timedwait(&cond_, &mutex_, &deadline);
            }
            // Cleared under the mutex just before the whole list is looked at; a submission that
            // comes later sets it again.
            submitted_ = false;
            if (running_) PopReadyTasks(&ready);
        }
        // Each task gives its bytes back as soon as it is done. Once stopping,
        // the tasks taken but not begun are dropped as the waiting ones are:
        // each report may cost the host and a commit, and Stop waits for them.
        while (!ready.empty() && running_) {
            // Runs without mutex_, which ReleaseInFlight locks itself; held here, it would block
            // this thread for good. It also lets submissions go on while the host is called.
            ProcessTask(&ready.front());
            ready.pop_front();
        }
        if (!running_) return;
    }
}

// Needs mutex_ held. Ready tasks keep their order of submission, but one that waits for a picture
// is overtaken by later ones that are ready.
void EventTriggerReportScheduler::PopReadyTasks(std::list<ReportTask>* out) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        // Fetched first, because splice moves the node into `out` and stepping on from it would
        // then walk that list.
        const auto next = std::next(it);
        if (IsTaskReady(*it)) out->splice(out->end(), tasks_, it);
        it = next;
    }
}

bool EventTriggerReportScheduler::IsTaskReady(const ReportTask& task) const {
    if (!task.needPicture) return true;
    if (IsPictureReady(task.pictures.evn) && IsPictureReady(task.pictures.tcevn)) return true;
    const int64_t now = MonotonicNowMs();
    // Without a clock reading there is no way to wait; go on without pictures.
    if (task.createdAtMs <= 0 || now <= 0) return true;
    // A task created at 10000 still waits at 14999 and goes at 15000. FinalizeOnePicture then
    // marks a missing file as failed.
    return now - task.createdAtMs >= kPictureWaitMs;
}

bool EventTriggerReportScheduler::IsPictureReady(const EventTriggerPictureFile& file) const {
    // A picture that was not promised, or whose request failed, has nothing to wait for and must
    // not hold the report back.
    if (!HasState(file, EventTriggerPictureState::Requested)) return true;
    return FileExists(file.path);
}

void EventTriggerReportScheduler::ProcessTask(ReportTask* task) {
    if (task == nullptr) return;
    if (handler_ == nullptr || storage_ == nullptr) {
        ReleaseInFlight(*task);
        return;
    }
    // Must come before BuildReport, which takes the final names and reads the states set here.
    if (task->needPicture) FinalizePictures(&task->pictures);
    EventTriggerReport report;
    if (!reportBuilder_.BuildReport(task->fact, *task->rule, task->traceId,
                                    task->needPicture ? &task->pictures : nullptr, &report)) {
        EventTriggerLogger::Error(kModule, "ProcessTask", __LINE__, "build EventTriggerReport failed");
        ReleaseInFlight(*task);
        return;
    }
    // A report the host refuses is not sent again: the task ends, its trigger time is not stored
    // and its pictures are not uploaded.
    if (!CallHost(false, [&] { return handler_->ReportEventTrigger(&report); })) {
        EventTriggerLogger::Error(kModule, "ProcessTask", __LINE__, "ReportEventTrigger failed");
        ReleaseInFlight(*task);
        return;
    }
    // Stored before the in-flight time is released, so that at no moment a successfully stored
    // report is missing from both places. A failed update is only logged, since the report has
    // already gone out.
    if (!storage_->UpdateFrequencyState(task->rule->eventUuid, task->fact.timestamp)) {
        EventTriggerLogger::Error(kModule, "ProcessTask", __LINE__,
                                  "update EventTriggerRule frequency failed");
    }
    // Only now does the stored trigger time cover this report.
    ReleaseInFlight(*task);
    // Comes last, so a slow upload does not delay the release of the in-flight time. The report
    // already names the pictures, and a failed upload does not change its outcome.
    if (task->needPicture && !UploadPictures(task->pictures)) {
        EventTriggerLogger::Error(kModule, "ProcessTask", __LINE__, "UploadEventPicture failed");
    }
}

void EventTriggerReportScheduler::ReleaseInFlight(const ReportTask& task) {
    ScopedPthreadMutexLock lock(&mutex_);
    auto entry = inFlight_.find(task.rule->eventUuid);
    if (entry == inFlight_.end()) return;
    std::multiset<int64_t>& timestamps = entry->second.timestamps;
    // Erasing by value would remove every equal time, and a second unfinished report of the same
    // second would lose its entry.
    auto one = timestamps.find(task.fact.timestamp);
    if (one != timestamps.end()) timestamps.erase(one);
    // The entry goes with its list of rule records, so the map holds only UUIDs that have
    // unfinished tasks.
    if (timestamps.empty()) inFlight_.erase(entry);
}

std::string EventTriggerReportScheduler::GenerateTraceId(const std::string& eventUuid) {
    ++traceSequence_;
    const int64_t now = EventTriggerClock::NowSeconds();
    // The random digits keep the trace IDs of two reports apart when one rule fires twice within a
    // second.
    const std::string key = "EventTrigger" + eventUuid + std::to_string(now) + RandomDigits(10);
    if (handler_ != nullptr) {
        const std::string md5 =
            HostMd5([&](char* out, int size) { return handler_->GetStringMd5(key.c_str(), out, size); });
        if (!md5.empty()) return md5;
    }
    char fallback[64];
    // Used when the host gives no MD5. Time 1700000000 and sequence 7 give "1700000000000007"; the
    // counter part starts over after 999999.
    std::snprintf(fallback, sizeof(fallback), "%lld%06u", static_cast<long long>(now),
                  static_cast<unsigned>(traceSequence_ % 1000000u));
    return fallback;
}

void EventTriggerReportScheduler::BuildPictureContext(const EventTriggerFact& fact,
                                                      const EventTriggerRuleRecord& rule,
                                                      EventTriggerPictureContext* context) {
    // Keeps the file names of two tasks apart when they share the rule and the second.
    ++pictureSequence_;
    context->eventUuid = rule.eventUuid;
    context->timestamp = fact.timestamp;
    context->sequence = pictureSequence_;
    const std::string safeUuid = SafeFileNamePart(rule.eventUuid);
    if (safeUuid != rule.eventUuid) {
        EventTriggerLogger::Warn(kModule, "BuildPictureContext", __LINE__,
                                 "EventTrigger picture temp name sanitized, eventUuid=%s",
                                 rule.eventUuid.c_str());
    }
    // UUID "a/b", time 1700000000 and sequence 3 give "a_b-1700000000_3", and so the temporary
    // name "a_b-1700000000_3_EVN_tmp.jpg".
    const std::string base =
        safeUuid + "-" + std::to_string(context->timestamp) + "_" + std::to_string(context->sequence);
    context->evn.tempName = base + "_EVN_tmp.jpg";
    context->tcevn.tempName = base + "_TCEVN_tmp.jpg";
}

void EventTriggerReportScheduler::RequestPictures(EventTriggerPictureContext* context) {
    RequestOnePicture(EventTriggerPictureType::Evn, &context->evn);
    RequestOnePicture(EventTriggerPictureType::Tcevn, &context->tcevn);
}

void EventTriggerReportScheduler::RequestOnePicture(EventTriggerPictureType type,
                                                    EventTriggerPictureFile* file) {
    if (file == nullptr || handler_ == nullptr || file->tempName.empty()) return;
    char path[kPathSize];
    // Fails when the directory of this type is empty or the path does not fit. The task goes on;
    // only this picture is missing from its report.
    if (!BuildPicturePath(type, file->tempName, path, sizeof(path))) {
        SetState(file, EventTriggerPictureState::Failed);
        EventTriggerLogger::Error(kModule, "RequestOnePicture", __LINE__,
                                  "BuildPicturePath failed, type=%d, picName=%s", static_cast<int>(type),
                                  file->tempName.c_str());
        return;
    }
    file->path = path;
    const int result =
        CallHost(-1, [&] { return handler_->RequestEventPicture(type, file->tempName.c_str(), path); });
    // Requested is only the host's promise; IsPictureReady looks for the file itself later. An
    // exception counts as -1 and so ends as Failed.
    if (result == 0) {
        SetState(file, EventTriggerPictureState::Requested);
    } else if (result == 1) {
        SetState(file, EventTriggerPictureState::None);
    } else {
        SetState(file, EventTriggerPictureState::Failed);
    }
}

bool EventTriggerReportScheduler::BuildPicturePath(EventTriggerPictureType type, const std::string& name,
                                                   char* buffer, size_t size) const {
    if (name.empty() || buffer == nullptr || size == 0) return false;
    const std::string* dir = nullptr;
    if (type == EventTriggerPictureType::Evn) {
        dir = &pictureDir_;
    } else if (type == EventTriggerPictureType::Tcevn) {
        dir = &secondPictureDir_;
    } else {
        return false;
    }
    if (dir->empty()) return false;
    // Adds a slash only where the directory has none, so "/data/pic" and "/data/pic/" lead to the
    // same path.
    const char* format = dir->back() == '/' ? "%s%s" : "%s/%s";
    const int length = std::snprintf(buffer, size, format, dir->c_str(), name.c_str());
    // A length equal to `size` already means the last character was cut, so a 256-byte buffer
    // takes paths of up to 255 characters.
    return length > 0 && static_cast<size_t>(length) < size;
}

void EventTriggerReportScheduler::FinalizePictures(EventTriggerPictureContext* context) {
    FinalizeOnePicture(&context->evn, context->timestamp, context->sequence, "EVN");
    FinalizeOnePicture(&context->tcevn, context->timestamp, context->sequence, "TCEVN");
}

void EventTriggerReportScheduler::FinalizeOnePicture(EventTriggerPictureFile* file, int64_t timestamp,
                                                     uint32_t sequence, const char* tag) {
    // Each failure below turns the state to Failed, which keeps the picture out of both the report
    // and the upload while the report itself still goes out.
    if (file == nullptr || !HasState(*file, EventTriggerPictureState::Requested) || handler_ == nullptr)
        return;
    // Reached when the wait ran out before the file appeared.
    if (file->path.empty() || !FileExists(file->path)) {
        SetState(file, EventTriggerPictureState::Failed);
        return;
    }
    EventTriggerRuntimeConfig config;
    const bool haveConfig = CallHost(false, [&] { return handler_->GetEventTriggerRuntimeConfig(&config); });
    // The width leaves out the field's last byte, so at most 127 bytes are read even if the host
    // wrote no NUL.
    const std::string deviceUuid = ToStdString(config.deviceUuid, sizeof(config.deviceUuid) - 1);
    if (!haveConfig || deviceUuid.empty()) {
        EventTriggerLogger::Error(kModule, "FinalizeOnePicture", __LINE__,
                                  "GetEventTriggerRuntimeConfig failed");
        SetState(file, EventTriggerPictureState::Failed);
        return;
    }
    const std::string fileMd5 =
        HostMd5([&](char* out, int size) { return handler_->GetFileMd5(file->path.c_str(), out, size); });
    if (fileMd5.empty()) {
        EventTriggerLogger::Error(kModule, "FinalizeOnePicture", __LINE__, "GetFileMd5 failed, path=%s",
                                  file->path.c_str());
        SetState(file, EventTriggerPictureState::Failed);
        return;
    }
    // The checksum in the name is made in two steps: the file's MD5 goes into a key with the
    // device UUID and the fact's time, and the MD5 of that key goes into the name.
    std::string key;
    if (!BuildPictureChecksumKey(deviceUuid, timestamp, fileMd5, &key)) {
        EventTriggerLogger::Error(kModule, "FinalizeOnePicture", __LINE__,
                                  "EventTrigger picture checksum key too long, deviceUuid=%s",
                                  deviceUuid.c_str());
        SetState(file, EventTriggerPictureState::Failed);
        return;
    }
    const std::string keyMd5 =
        HostMd5([&](char* out, int size) { return handler_->GetStringMd5(key.c_str(), out, size); });
    if (keyMd5.empty()) {
        EventTriggerLogger::Error(kModule, "FinalizeOnePicture", __LINE__, "GetStringMd5 failed, key=%s",
                                  key.c_str());
        SetState(file, EventTriggerPictureState::Failed);
        return;
    }
    // A four-character UUID, a ten-digit time, sequence 3, tag EVN and a 32-character digest make
    // a name of 58 characters.
    const std::string finalName = deviceUuid + "-" + std::to_string(timestamp) + "_" +
                                  std::to_string(sequence) + "_" + tag + "_" + keyMd5 + ".jpg";
    if (finalName.size() > kMaxFinalNameLength) {
        EventTriggerLogger::Error(kModule, "FinalizeOnePicture", __LINE__,
                                  "EventTrigger picture final name too long, deviceUuid=%s",
                                  deviceUuid.c_str());
        SetState(file, EventTriggerPictureState::Failed);
        return;
    }
    // The file stays in its directory, since rename cannot move it to another file system. The
    // slash is kept: "/p/a.jpg" gives "/p/" and the final name.
    const std::string::size_type slash = file->path.rfind('/');
    const std::string finalPath =
        slash == std::string::npos ? finalName : file->path.substr(0, slash + 1) + finalName;
    if (std::rename(file->path.c_str(), finalPath.c_str()) != 0) {
        EventTriggerLogger::Error(kModule, "FinalizeOnePicture", __LINE__,
                                  "rename EventTrigger picture failed, src=%s, dst=%s", file->path.c_str(),
                                  finalPath.c_str());
        SetState(file, EventTriggerPictureState::Failed);
        return;
    }
    // Set only once the rename has succeeded. The state stays Requested, by which BuildReport and
    // UploadOnePicture know a usable picture.
    file->finalName = finalName;
    file->path = finalPath;
}

bool EventTriggerReportScheduler::UploadPictures(const EventTriggerPictureContext& context) {
    // Both uploads are tried before the results are joined; with the calls inside the && a failed
    // first one would skip the second.
    const bool evnUploaded = UploadOnePicture(context.evn);
    const bool tcevnUploaded = UploadOnePicture(context.tcevn);
    return evnUploaded && tcevnUploaded;
}

bool EventTriggerReportScheduler::UploadOnePicture(const EventTriggerPictureFile& file) {
    // Nothing to upload counts as success, so a picture that was not taken does not make
    // ProcessTask log an upload failure.
    if (handler_ == nullptr || !HasState(file, EventTriggerPictureState::Requested) ||
        file.finalName.empty() || file.path.empty()) {
        return true;
    }
    const bool uploaded = CallHost(
        false, [&] { return handler_->UploadEventPicture(file.finalName.c_str(), file.path.c_str()); });
    if (uploaded) {
        EventTriggerLogger::Debug(kModule, "UploadOnePicture", __LINE__,
                                  "EventTrigger picture upload success, picName=%s", file.finalName.c_str());
    }
    return uploaded;
}

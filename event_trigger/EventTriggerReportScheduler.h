#pragma once
// Turns every rule match into one report to the host. When the rule asks for
// pictures the host captures them under temporary names; the report worker
// waits for them (at most 5 s on the monotonic clock), renames them to their
// checksum names, reports, records the trigger time and uploads them.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerInterface.h"
#include "event_trigger/EventTriggerRuleParser.h"
#include "event_trigger/SqliteEventTriggerRuleStorage.h"

enum class EventTriggerPictureState : int32_t { None = 0, Requested = 1, Failed = 2 };

struct EventTriggerPictureFile {
    int32_t state = static_cast<int32_t>(EventTriggerPictureState::None);
    std::string tempName;
    std::string finalName;
    // The temporary path after the request, the final path after finalisation.
    std::string path;
};

struct EventTriggerPictureContext {
    std::string eventUuid;
    int64_t timestamp = 0;
    uint32_t sequence = 0;
    EventTriggerPictureFile evn;
    EventTriggerPictureFile tcevn;
};

class EventTriggerReportBuilder {
public:
    // Texts are cut to their field width less one; pictures may be null.
    bool BuildReport(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
                     const std::string& traceId, const EventTriggerPictureContext* pictures,
                     EventTriggerReport* report) const;
};

// What waiting report tasks may hold at once, counted as the heap hands out
// their blocks: a task past it is refused, not queued.
constexpr uint64_t kEventTriggerMaxWaitingTaskBytes = sizeof(void*) == 4 ? 8ull << 20 : 16ull << 20;

class EventTriggerReportScheduler {
public:
    // Bytes held against the waiting-task bound, given back when the holder goes.
    class Charge {
    public:
        Charge() = default;
        Charge(std::atomic<uint64_t>* counter, uint64_t bytes);
        ~Charge();
        Charge(Charge&& other) noexcept;
        Charge& operator=(Charge&& other) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;

    private:
        std::atomic<uint64_t>* counter_ = nullptr;
        uint64_t bytes_ = 0;
    };

    struct ReportTask {
        EventTriggerFact fact;
        // Shared by every unfinished task of an equal rule: a rule's texts are
        // as large as its file allows, and tasks may wait seconds for pictures.
        std::shared_ptr<const EventTriggerRuleRecord> rule;
        std::string traceId;
        EventTriggerPictureContext pictures;
        int64_t createdAtMs = 0;
        bool needPicture = false;
        Charge charge;
    };

    // Neither handler nor storage is owned; null directories count as empty.
    EventTriggerReportScheduler(IEventTriggerRuleHandler* handler, IEventTriggerRuleStorage* storage,
                                const char* pictureDir, const char* secondPictureDir);
    ~EventTriggerReportScheduler();
    EventTriggerReportScheduler(const EventTriggerReportScheduler&) = delete;
    EventTriggerReportScheduler& operator=(const EventTriggerReportScheduler&) = delete;

    bool Start();
    // Waiting tasks are dropped without a report.
    void Stop();
    // Runs on the rule worker; asks the host for pictures before queueing.
    // False, with nothing asked of the host, when the task would take the
    // waiting tasks past kEventTriggerMaxWaitingTaskBytes.
    bool SubmitMatchedRule(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule);

    bool IsRunning() const { return running_; }
    // True on the scheduler's own report worker, where Stop must not be called.
    bool IsWorkerThread() const;
    // Latest fact time of the UUID's submitted tasks whose report has not gone
    // out (and whose trigger time is not stored) yet; false when there is none.
    bool LatestInFlightTimestamp(const std::string& eventUuid, int64_t* timestamp) const;

    // What submitted, unfinished tasks hold against their bound.
    uint64_t WaitingTaskBytes() const { return waitingBytes_.load(); }

    // The rule record held by each task still waiting in the list, for tests.
    std::vector<const EventTriggerRuleRecord*> WaitingRules() const;

    // How long the worker sleeps between looks while tasks wait for pictures;
    // tests stretch it so that a lost wake-up shows as a hang, not a delay.
    void SetPollIntervalMs(int64_t milliseconds) { pollMs_ = milliseconds; }

private:
    static void* WorkerEntry(void* arg);
    void WorkerLoop();
    void PopReadyTasks(std::list<ReportTask>* out);
    bool IsTaskReady(const ReportTask& task) const;
    void ProcessTask(ReportTask* task);
    std::string GenerateTraceId(const std::string& eventUuid);
    void BuildPictureContext(const EventTriggerFact& fact, const EventTriggerRuleRecord& rule,
                             EventTriggerPictureContext* context);
    void RequestPictures(EventTriggerPictureContext* context);
    void RequestOnePicture(EventTriggerPictureType type, EventTriggerPictureFile* file);
    bool BuildPicturePath(EventTriggerPictureType type, const std::string& name, char* buffer,
                          size_t size) const;
    void FinalizePictures(EventTriggerPictureContext* context);
    void FinalizeOnePicture(EventTriggerPictureFile* file, int64_t timestamp, uint32_t sequence,
                            const char* tag);
    bool UploadPictures(const EventTriggerPictureContext& context);
    bool UploadOnePicture(const EventTriggerPictureFile& file);
    bool IsPictureReady(const EventTriggerPictureFile& file) const;
    void ReleaseInFlight(const ReportTask& task);
    // What a task holds beside its rule record, at most.
    static uint64_t TaskBytes(const EventTriggerFact& fact, const std::string& eventUuid, bool needPicture);
    std::shared_ptr<const EventTriggerRuleRecord> ShareRule(const EventTriggerRuleRecord& rule);

    IEventTriggerRuleHandler* handler_;
    IEventTriggerRuleStorage* storage_;
    std::string pictureDir_;
    std::string secondPictureDir_;
    EventTriggerReportBuilder reportBuilder_;
    std::atomic<bool> running_{false};
    pthread_t workerThread_{};
    mutable pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    bool workerStarted_ = false;
    // Declared before every holder of a charge, so that it outlives them.
    std::atomic<uint64_t> waitingBytes_{0};
    // A list, so that ready tasks leave it without a second home for the rest.
    std::list<ReportTask> tasks_;
    // A task arrived since the worker last looked at the list.
    bool submitted_ = false;
    int64_t pollMs_;
    // Submitted, unfinished tasks per event UUID: their fact times, and the
    // rule records they hold, which later submissions of an equal rule share.
    struct InFlight {
        std::multiset<int64_t> timestamps;
        std::vector<std::weak_ptr<const EventTriggerRuleRecord>> rules;
    };
    std::map<std::string, InFlight> inFlight_;
    uint32_t pictureSequence_ = 0;
    uint32_t traceSequence_ = 0;
};

void CopyBoundedString(char* destination, size_t size, const char* source);
int64_t MonotonicNowMs();
// Deadline `milliseconds` ahead on the monotonic clock that the report
// worker's condition waits on.
struct timespec MakeAbsoluteDeadline(int64_t milliseconds);
bool FileExists(const char* path);
bool FileExists(const std::string& path);
std::string RandomDigits(int count);
// The text whose MD5 goes into a picture's final name; false when it does not
// fit the 256-byte key buffer.
bool BuildPictureChecksumKey(const std::string& deviceUuid, int64_t timestamp, const std::string& fileMd5,
                             std::string* key);

#pragma once
// Everything that crosses between the event-trigger library and its host: the
// enumerations, the plain boundary records, the host's handler interface, and
// the small helpers (logger, mutex guard, text conversion) the library shares.

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "event_trigger/EventTriggerExport.h"

enum class EventTriggerSourceType : int32_t { Relay = 0, SecurityRelay = 1, Input = 2, Device = 3 };

enum class EventTriggerResult : int32_t {
    Queued = 0,
    Filtered = 1,
    QueueFull = 2,
    NotReady = 3,
    ConvertFailed = 4,
    InvalidArgument = 5,
};

enum class EventTriggerLogLevel : int32_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

enum class EventTriggerPictureType : int32_t { Evn = 0, Tcevn = 1 };

// Boundary records: fixed-width fields in natural alignment, standard layout, so
// that a separately built host can fill and read them.

struct EventTriggerEvent {
    int32_t sourceType = 0;
    int32_t sourceIndex = 0;
    int32_t eventType = 0;
    char credential[128] = {};
    char perId[64] = {};
    int64_t timestamp = 0;
    char doorLogTraceId[64] = {};
};

// Defined by the host; the library only passes the pointer back.
struct EventTriggerEventContext;

struct EventTriggerDeviceProfile {
    int32_t relayCount = 0;
    int32_t securityRelayCount = 0;
    int32_t inputCount = 0;
};

struct EventTriggerRuleManagerConfig {
    char dbPath[256] = {};
    char pictureDir[256] = {};
    char secondPictureDir[256] = {};
    uint32_t maxQueueSize = 0;
    EventTriggerDeviceProfile deviceProfile;
};

struct EventTriggerRuleConfigInfo {
    char ruleConfigMd5[64] = {};
    char sourceTag[64] = {};
};

struct EventTriggerRuntimeConfig {
    char deviceUuid[128] = {};
};

struct EventTriggerReport {
    int32_t eventType = 0;
    int32_t reportStatus = 0;
    char eventUuid[128] = {};
    int32_t sourceIndex = 0;
    int32_t sourceType = 0;
    char perId[64] = {};
    char pictureName[128] = {};
    char secondPictureName[128] = {};
    char traceId[64] = {};
    char doorLogTraceId[64] = {};
    int64_t timestamp = 0;
};

// Implemented by the host. The library never deletes it and may call it from the
// host's own threads and from both of its worker threads.
class EVENT_TRIGGER_API IEventTriggerRuleHandler {
public:
    virtual ~IEventTriggerRuleHandler() = default;

    virtual bool ConvertEventLog(int first, int second, const EventTriggerEventContext* context,
                                 EventTriggerEvent* event) = 0;
    // Keeps its place in the table; the library never calls it.
    virtual void Reserved() {}
    // 0: the picture will be written to tempPath; 1: no picture of this type; else failure.
    virtual int RequestEventPicture(EventTriggerPictureType type, const char* tempName,
                                    const char* tempPath) = 0;
    virtual bool GetFileMd5(const char* path, char* out, int size) = 0;
    virtual bool GetStringMd5(const char* text, char* out, int size) = 0;
    virtual bool GetEventTriggerRuntimeConfig(EventTriggerRuntimeConfig* out) = 0;
    virtual bool UploadEventPicture(const char* pictureName, const char* picturePath) = 0;
    virtual bool ReportEventTrigger(const EventTriggerReport* report) = 0;
    virtual void OnReportEventTriggerAck(const char* id, bool ok) = 0;
    // May be called with the event queue's mutex held: it must not call back into
    // the manager. The text is valid only during the call.
    virtual void WriteLog(EventTriggerLogLevel level, const char* sourceModule, const char* function,
                          int line, const char* text) = 0;
};

// Library-internal form of one event.

struct EventTriggerFactExtInfo {
    bool derived = false;
    int32_t derivedFromType = 0;
    int32_t derivedFromIndex = 0;
};

struct EventTriggerFact {
    int32_t sourceType = 0;
    int32_t sourceIndex = 0;
    int32_t eventType = 0;
    std::string credential;
    std::string perId;
    int64_t timestamp = 0;
    std::string doorLogTraceId;
    EventTriggerFactExtInfo extInfo;
};

// Lock guard that tolerates a null mutex (records EINVAL and locks nothing).
class ScopedPthreadMutexLock {
public:
    explicit ScopedPthreadMutexLock(pthread_mutex_t* mutex)
        : mutex_(mutex), result_(mutex ? pthread_mutex_lock(mutex) : 22) {}
    ~ScopedPthreadMutexLock() {
        if (result_ == 0) pthread_mutex_unlock(mutex_);
    }
    ScopedPthreadMutexLock(const ScopedPthreadMutexLock&) = delete;
    ScopedPthreadMutexLock& operator=(const ScopedPthreadMutexLock&) = delete;

    bool IsLocked() const { return result_ == 0; }
    int Result() const { return result_; }

private:
    pthread_mutex_t* mutex_;
    int result_;
};

// Stops a worker thread that waits on `cond`: clears `running`, wakes it under
// `mutex` and joins it when it was started.
void StopWorkerThread(std::atomic<bool>* running, pthread_mutex_t* mutex, pthread_cond_t* cond,
                      pthread_t* thread, bool* started);

// Each log text is formatted into a buffer of this size, so at most one
// character less reaches the host.
constexpr size_t kEventTriggerLogBufferSize = 1024;

// Bridge from the library's log calls to the host's WriteLog. The handler is one
// pointer for the whole process; the last setter wins.
class EventTriggerLogger {
public:
    static void SetHandler(IEventTriggerRuleHandler* handler);
    // Clears the handler only while it still is `expected`, so a manager never
    // wipes out a handler that another one has set since.
    static void ResetHandlerIf(IEventTriggerRuleHandler* expected);
    static IEventTriggerRuleHandler* Handler();

    static void Debug(const char* sourceModule, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void Info(const char* sourceModule, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void Warn(const char* sourceModule, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void Error(const char* sourceModule, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void Log(EventTriggerLogLevel level, const char* sourceModule, const char* function, int line,
                    const char* format, va_list args) __attribute__((format(printf, 5, 0)));
    // Hands a text already made to the handler, as Log does once it has
    // formatted one; the text is to fit kEventTriggerLogBufferSize.
    static void Write(EventTriggerLogLevel level, const char* sourceModule, const char* function, int line,
                      const char* text);

private:
    static std::atomic<IEventTriggerRuleHandler*> s_handler;
};

// The text up to its NUL; null gives an empty string.
std::string ToStdString(const char* text);
// The same for a fixed-width field that the host may have filled to the brim:
// never reads beyond `width` bytes.
std::string ToStdString(const char* text, size_t width);

// Most bytes of JSON a rule file may hold, white space between its tokens not
// counted, so that a file's indentation costs it nothing here. What the file
// builds is charged in bytes on top of this; see the README.
constexpr uint32_t kEventTriggerMaxRuleFileSize = 4u * 1024u * 1024u;

// The library's entry object. Initialize, Shutdown and UpdateRuleConfig are to be
// called from one host thread at a time; the event operations from any thread.
// Shutting down or destroying the manager from inside a handler call that runs
// on one of the library's worker threads is refused (it would join its own
// thread): such a call logs an Error line and leaves the manager running.
class EVENT_TRIGGER_API IEventTriggerRuleManager {
public:
    virtual ~IEventTriggerRuleManager() = default;
    virtual bool Initialize(const EventTriggerRuleManagerConfig* config) = 0;
    virtual void Shutdown() = 0;
    virtual bool UpdateRuleConfig(const char* path, const EventTriggerRuleConfigInfo* info) = 0;
    // Results are EventTriggerResult values.
    virtual int OnEventLogTriggered(int first, int second, const EventTriggerEventContext* context) = 0;
    virtual int OnEventTriggered(const EventTriggerEvent* event) = 0;
    virtual void NotifyReportEventTriggerAck(const char* id, bool ok) = 0;
};

extern "C" {
// The caller owns the result; a null handler is accepted but Initialize then fails.
EVENT_TRIGGER_API IEventTriggerRuleManager* CreateEventTriggerRuleManager(IEventTriggerRuleHandler* handler);
// Shuts the manager down and deletes it; null does nothing.
EVENT_TRIGGER_API void DestroyEventTriggerRuleManager(IEventTriggerRuleManager* manager);
}

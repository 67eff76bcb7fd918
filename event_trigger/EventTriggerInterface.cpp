/*
 * Carries the library's log lines to the host's handler and holds the shared helpers that stop a
 * worker thread and turn C text into strings. The level functions format into a fixed stack buffer
 * in Log, and Write then calls the host. The handler is one atomic pointer, so it is set, cleared
 * and read without a lock.
 */
#include "event_trigger/EventTriggerInterface.h"

#include <cstdio>
#include <cstring>

std::atomic<IEventTriggerRuleHandler*> EventTriggerLogger::s_handler{nullptr};

void EventTriggerLogger::SetHandler(IEventTriggerRuleHandler* handler) {
    s_handler.store(handler);
}

void EventTriggerLogger::ResetHandlerIf(IEventTriggerRuleHandler* expected) {
    if (expected == nullptr) return;
    // On a mismatch the exchange writes the current handler into `expected`; that is the by-value
    // parameter, so the caller's pointer does not change.
    s_handler.compare_exchange_strong(expected, nullptr);
}

IEventTriggerRuleHandler* EventTriggerLogger::Handler() {
    return s_handler.load();
}

void EventTriggerLogger::Log(EventTriggerLogLevel level, const char* sourceModule, const char* function,
                             int line, const char* format, va_list args) {
    IEventTriggerRuleHandler* handler = s_handler.load();
    if (handler == nullptr || format == nullptr) return;
    char buffer[kEventTriggerLogBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    // Longer text is cut and still ended: of 1500 characters the first 1023 remain.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    Write(level, sourceModule, function, line, buffer);
}

void EventTriggerLogger::Write(EventTriggerLogLevel level, const char* sourceModule, const char* function,
                               int line, const char* text) {
    IEventTriggerRuleHandler* handler = s_handler.load();
    if (handler == nullptr || text == nullptr) return;
    try {
        handler->WriteLog(level, sourceModule, function, line, text);
    } catch (...) {
        // A host that throws from its log sink loses that line, nothing more.
    }
}

#define EVENT_TRIGGER_LOG_AT(level)                         \
    va_list args;                                           \
    va_start(args, format);                                 \
    Log(level, sourceModule, function, line, format, args); \
    va_end(args)

void EventTriggerLogger::Debug(const char* sourceModule, const char* function, int line, const char* format,
                               ...) {
    EVENT_TRIGGER_LOG_AT(EventTriggerLogLevel::Debug);
}

void EventTriggerLogger::Info(const char* sourceModule, const char* function, int line, const char* format,
                              ...) {
    EVENT_TRIGGER_LOG_AT(EventTriggerLogLevel::Info);
}

void EventTriggerLogger::Warn(const char* sourceModule, const char* function, int line, const char* format,
                              ...) {
    EVENT_TRIGGER_LOG_AT(EventTriggerLogLevel::Warn);
}

void EventTriggerLogger::Error(const char* sourceModule, const char* function, int line, const char* format,
                               ...) {
    EVENT_TRIGGER_LOG_AT(EventTriggerLogLevel::Error);
}

#undef EVENT_TRIGGER_LOG_AT

void StopWorkerThread(std::atomic<bool>* running, pthread_mutex_t* mutex, pthread_cond_t* cond,
                      pthread_t* thread, bool* started) {
    running->store(false);
    {
        // The worker holds the mutex from its test of `running` until the wait releases it.
        // Broadcasting under the same mutex therefore cannot fall between the two and be missed.
        ScopedPthreadMutexLock lock(mutex);
        pthread_cond_broadcast(cond);
    }
    // The flag is cleared after the join, so a second call does not join the same thread again.
    if (*started) {
        pthread_join(*thread, nullptr);
        *started = false;
        *thread = pthread_t();
    }
}

std::string ToStdString(const char* text) {
    return text ? std::string(text) : std::string();
}

std::string ToStdString(const char* text, size_t width) {
    if (text == nullptr) return std::string();
    // The search ends at `width`; a field with no NUL gives a string of exactly `width` bytes.
    const void* nul = std::memchr(text, '\0', width);
    return std::string(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : width);
}

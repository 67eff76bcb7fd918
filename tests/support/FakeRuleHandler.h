#pragma once
// Stateful fake host for event_trigger: records what the library hands it and
// answers from settable state. It never runs anything for real.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "event_trigger/EventTriggerInterface.h"

namespace testsupport {

struct LogLine {
    EventTriggerLogLevel level;
    std::string module;
    std::string function;
    int line;
    std::string text;
};

class FakeRuleHandler : public IEventTriggerRuleHandler {
public:
    bool ConvertEventLog(int, int, const EventTriggerEventContext*, EventTriggerEvent*) override {
        return false;
    }
    int RequestEventPicture(EventTriggerPictureType, const char*, const char*) override { return 1; }
    bool GetFileMd5(const char*, char*, int) override { return false; }
    bool GetStringMd5(const char*, char*, int) override { return false; }
    bool GetEventTriggerRuntimeConfig(EventTriggerRuntimeConfig*) override { return false; }
    bool UploadEventPicture(const char*, const char*) override { return false; }
    bool ReportEventTrigger(const EventTriggerReport*) override { return false; }
    void OnReportEventTriggerAck(const char*, bool) override {}

    void WriteLog(EventTriggerLogLevel level, const char* sourceModule, const char* function, int line,
                  const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back(
            {level, sourceModule ? sourceModule : "", function ? function : "", line, text ? text : ""});
        changed_.notify_all();
    }

    std::vector<LogLine> Logs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }
    std::vector<std::string> LogTexts(EventTriggerLogLevel level) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : logs_)
            if (l.level == level) out.push_back(l.text);
        return out;
    }
    // Lines at `level` whose text contains `part`.
    size_t CountLogs(EventTriggerLogLevel level, const std::string& part) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const auto& l : logs_)
            if (l.level == level && l.text.find(part) != std::string::npos) ++n;
        return n;
    }
    bool HasLog(EventTriggerLogLevel level, const std::string& part) const {
        return CountLogs(level, part) > 0;
    }
    void ClearLogs() {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.clear();
    }
    // Waits until a line at `level` containing `part` was written.
    bool WaitForLog(EventTriggerLogLevel level, const std::string& part,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& l : logs_)
                if (l.level == level && l.text.find(part) != std::string::npos) return true;
            return false;
        });
    }

protected:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LogLine> logs_;
};

}  // namespace testsupport

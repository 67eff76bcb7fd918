/*
 * Implements the host callbacks over one mutex-guarded state: setters choose the answers,
 * callbacks read them and append to the records, and getters return copies, so a test can inspect
 * them while library threads go on. Five callbacks pass through Enter() first, where a test can
 * block the call or run its own code inside it. Waiting methods sleep on changed_. Set answers,
 * holds and hooks before the call they are meant for.
 */
#pragma once
// Stateful fake host for event_trigger: records what the library hands it and
// answers from settable state. It never runs anything for real.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "event_trigger/EventTriggerInterface.h"

namespace testsupport {

// One WriteLog call with its texts copied, so they outlive the caller's buffers; a null text is
// kept as an empty string.
struct LogLine {
    EventTriggerLogLevel level;
    std::string module;
    std::string function;
    int line;
    std::string text;
};

class FakeRuleHandler : public IEventTriggerRuleHandler {
public:
    // Handler operations a test can hold or hook.
    enum class Call { ConvertEventLog, RequestEventPicture, GetStringMd5, ReportEventTrigger, Ack };

    bool ConvertEventLog(int first, int second, const EventTriggerEventContext*,
                         EventTriggerEvent* event) override {
        // Comes before the lock because Enter takes the same non-recursive mutex; the other
        // hookable callbacks keep this order too.
        Enter(Call::ConvertEventLog);
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = conversions_.find({first, second});
        // On failure the caller's event is left untouched.
        if (it == conversions_.end() || event == nullptr) return false;
        *event = it->second;
        return true;
    }
    // Pictures: the answer per type, and whether the file appears at once, when
    // the test calls WritePendingPictures, or never.
    int RequestEventPicture(EventTriggerPictureType type, const char* tempName,
                            const char* tempPath) override {
        Enter(Call::RequestEventPicture);
        std::lock_guard<std::mutex> lock(mutex_);
        PictureRequest request{type, tempName ? tempName : "", tempPath ? tempPath : ""};
        // Recorded before the answer is looked at, so refused requests show up too.
        pictureRequests_.push_back(request);
        // Evn uses slot 0 and every other type slot 1, the same mapping as in SetPictureAnswer.
        const PictureAnswer& answer = pictureAnswers_[type == EventTriggerPictureType::Evn ? 0 : 1];
        // Only result 0 leads to a file, written now or queued for WritePendingPictures; with any
        // other result the write mode has no effect.
        if (answer.result == 0) {
            if (answer.write == PictureWrite::Now) WritePicture(request.path);
            if (answer.write == PictureWrite::Later) pendingPictures_.push_back(request.path);
        }
        return answer.result;
    }
    // Does not pass through Enter, so a test can neither hold nor hook it.
    bool GetFileMd5(const char* path, char* out, int size) override {
        std::lock_guard<std::mutex> lock(mutex_);
        fileMd5Paths_.push_back(path ? path : "");
        return Answer(fileMd5_, out, size);
    }
    bool GetStringMd5(const char* text, char* out, int size) override {
        Enter(Call::GetStringMd5);
        std::lock_guard<std::mutex> lock(mutex_);
        stringMd5Texts_.push_back(text ? text : "");
        changed_.notify_all();
        return Answer(stringMd5_, out, size);
    }
    bool GetEventTriggerRuntimeConfig(EventTriggerRuntimeConfig* out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The uuid is filled in even when the call is set to report failure.
        if (out != nullptr) CopyUnterminated(deviceUuid_, out->deviceUuid, sizeof(out->deviceUuid));
        return runtimeConfigOk_;
    }
    bool UploadEventPicture(const char* pictureName, const char* picturePath) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept whether or not the upload is then accepted.
        uploads_.push_back({pictureName ? pictureName : "", picturePath ? picturePath : ""});
        return uploadOk_;
    }
    bool ReportEventTrigger(const EventTriggerReport* report) override {
        Enter(Call::ReportEventTrigger);
        std::unique_lock<std::mutex> lock(mutex_);
        // A null report adds nothing to reports_ but still counts as a call, and WaitForReports
        // goes by the calls.
        if (report != nullptr) reports_.push_back(*report);
        ++reportCalls_;
        changed_.notify_all();
        // Thrown after the report is recorded and the waiters are notified, so a test still sees
        // the attempt. Unwinding releases the lock.
        if (reportThrows_) throw std::runtime_error("host report failure");
        return reportOk_;
    }
    void OnReportEventTriggerAck(const char* id, bool ok) override {
        Enter(Call::Ack);
        std::lock_guard<std::mutex> lock(mutex_);
        acks_.emplace_back(id ? id : "", ok);
    }

    // ConvertEventLog answers (first, second) with `event`; unknown pairs fail.
    void SetConversion(int first, int second, const EventTriggerEvent& event) {
        std::lock_guard<std::mutex> lock(mutex_);
        conversions_[{first, second}] = event;
    }
    std::vector<std::pair<std::string, bool>> Acks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return acks_;
    }

    // Latch: the next call of `call` blocks, on whatever thread makes it, until
    // ReleaseHold. WaitHeld tells when a thread is inside.
    void HoldNext(Call call) {
        // Arms one call only. Arm again only after the previously held thread has left, since that
        // thread waits for the released_ flag cleared here.
        std::lock_guard<std::mutex> lock(mutex_);
        holdArmed_ = true;
        holdCall_ = call;
        holding_ = false;
        released_ = false;
    }
    // Holds only while the thread is inside, so call it before ReleaseHold.
    bool WaitHeld(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return holding_; });
    }
    // If this comes after HoldNext but before the call itself, that call passes without stopping
    // and WaitHeld never sees it.
    void ReleaseHold() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    // Runs `action` once, from inside the next call of `call`, on the calling thread.
    void RunInsideNext(Call call, std::function<void()> action) {
        // A hook that has not run yet is replaced.
        std::lock_guard<std::mutex> lock(mutex_);
        hookCall_ = call;
        hook_ = std::move(action);
    }
    // hookDone_ is never set back, so this tells about the first hook that finished on this
    // object.
    bool WaitHookDone(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return hookDone_; });
    }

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
    // Also affects WaitForLog, which afterwards finds only lines written since.
    void ClearLogs() {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.clear();
    }
    // Waits until `done`, asked outside the fake's lock, holds; it is asked
    // again whenever the library calls in, or at least every 10 ms.
    bool WaitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto now = std::chrono::steady_clock::now();
            if (now >= end) return done();
            // The short step is needed because some callbacks, such as UploadEventPicture, record
            // without signalling changed_, and a condition may depend on state outside the fake.
            // Taking the smaller time keeps the last sleep within the deadline.
            changed_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(10)));
        }
        return true;
    }
    // Waits until a line at `level` containing `part` was written.
    bool WaitForLog(EventTriggerLogLevel level, const std::string& part,
                    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        // Lines already in the log count, so a message written before the call is found at once.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& l : logs_)
                if (l.level == level && l.text.find(part) != std::string::npos) return true;
            return false;
        });
    }

    // --- pictures, checksums, identity, reports and uploads ---
    enum class PictureWrite { Now, Later, Never };
    struct PictureRequest {
        EventTriggerPictureType type;
        std::string name;
        std::string path;
    };
    struct Upload {
        std::string name;
        std::string path;
    };
    // A checksum answer; a text of `size` bytes or more fills the buffer without a NUL.
    struct Md5Answer {
        bool ok;
        std::string text;
    };

    // Stays in force for all later requests of that type until set again.
    void SetPictureAnswer(EventTriggerPictureType type, int result, PictureWrite write = PictureWrite::Now) {
        std::lock_guard<std::mutex> lock(mutex_);
        pictureAnswers_[type == EventTriggerPictureType::Evn ? 0 : 1] = {result, write};
    }
    // Writes the pictures held back with PictureWrite::Later.
    void WritePendingPictures() {
        // Files are written under the lock, and the list is then cleared so that a second call
        // does not write them again.
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& path : pendingPictures_) WritePicture(path);
        pendingPictures_.clear();
    }
    void SetFileMd5(bool ok, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        fileMd5_ = {ok, text};
    }
    void SetStringMd5(bool ok, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        stringMd5_ = {ok, text};
    }
    // A uuid of 128 bytes or more fills the record without a NUL.
    void SetRuntimeConfig(bool ok, const std::string& deviceUuid) {
        std::lock_guard<std::mutex> lock(mutex_);
        runtimeConfigOk_ = ok;
        deviceUuid_ = deviceUuid;
    }
    // With throws set, the exception takes the place of the return value and accept has no effect.
    void SetReportAnswer(bool accept, bool throws = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        reportOk_ = accept;
        reportThrows_ = throws;
    }
    void SetUploadAnswer(bool ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        uploadOk_ = ok;
    }

    std::vector<PictureRequest> PictureRequests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pictureRequests_;
    }
    std::vector<std::string> StringMd5Texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return stringMd5Texts_;
    }
    std::vector<std::string> FileMd5Paths() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fileMd5Paths_;
    }
    // Reports as the library handed them in, accepted or not.
    std::vector<EventTriggerReport> Reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    std::vector<Upload> Uploads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return uploads_;
    }
    // Waits until the library has offered `count` reports in all.
    bool WaitForReports(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return reportCalls_ >= count; });
    }

protected:
    // Every hookable operation passes here first, outside the fake's lock.
    void Enter(Call call) {
        std::function<void()> action;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Taken out and cleared under the lock, so just one thread gets it. The explicit null
            // is needed because a moved-from std::function has an unspecified state.
            if (hook_ && hookCall_ == call) action = std::move(hook_), hook_ = nullptr;
            if (holdArmed_ && holdCall_ == call) {
                holdArmed_ = false;
                holding_ = true;
                changed_.notify_all();
                // Waiting gives up the mutex, so other threads can still log, report or call
                // ReleaseHold. There is no time limit: without a release the thread stays here.
                changed_.wait(lock, [&] { return released_; });
                holding_ = false;
            }
        }
        if (action) {
            // Runs without the lock, so the action may use the fake or re-enter the library. If it
            // throws, the exception reaches the caller and hookDone_ stays unset.
            action();
            std::lock_guard<std::mutex> lock(mutex_);
            hookDone_ = true;
            changed_.notify_all();
        }
    }

    struct PictureAnswer {
        int result;
        PictureWrite write;
    };

    // The path is part of the content, so pictures at different paths differ. The temporary stream
    // closes at the end of the statement, which leaves the file complete on return.
    static void WritePicture(const std::string& path) {
        std::ofstream(path, std::ios::binary) << "jpeg:" << path;
    }
    // Zeroes the buffer, then copies what fits. "filemd5" in 33 bytes is followed by 26 NULs,
    // while a 40-character text fills all 33 bytes and leaves no terminator.
    static void CopyUnterminated(const std::string& text, char* out, size_t size) {
        std::memset(out, 0, size);
        std::memcpy(out, text.data(), std::min(size, text.size()));
    }
    // Writes the text even when the answer is a failure, so a caller that ignores the result picks
    // it up. A null buffer or a size of zero or less is skipped.
    static bool Answer(const Md5Answer& answer, char* out, int size) {
        if (out != nullptr && size > 0) CopyUnterminated(answer.text, out, static_cast<size_t>(size));
        return answer.ok;
    }

    // Result 1 refuses, so no picture is written until a test calls SetPictureAnswer with 0.
    PictureAnswer pictureAnswers_[2] = {{1, PictureWrite::Now}, {1, PictureWrite::Now}};
    std::vector<PictureRequest> pictureRequests_;
    std::vector<std::string> pendingPictures_;
    Md5Answer fileMd5_{true, "filemd5"};
    Md5Answer stringMd5_{true, "stringmd5"};
    std::vector<std::string> fileMd5Paths_;
    std::vector<std::string> stringMd5Texts_;
    bool runtimeConfigOk_ = true;
    std::string deviceUuid_ = "dev-uuid";
    bool reportOk_ = true;
    bool reportThrows_ = false;
    size_t reportCalls_ = 0;
    std::vector<EventTriggerReport> reports_;
    bool uploadOk_ = true;
    std::vector<Upload> uploads_;

    // Not recursive: WritePicture and Answer run with it held and must not lock it. Mutable so
    // that const getters can take it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LogLine> logs_;
    std::map<std::pair<int, int>, EventTriggerEvent> conversions_;
    std::vector<std::pair<std::string, bool>> acks_;
    bool holdArmed_ = false;
    bool holding_ = false;
    bool released_ = false;
    Call holdCall_ = Call::ConvertEventLog;
    Call hookCall_ = Call::ConvertEventLog;
    std::function<void()> hook_;
    bool hookDone_ = false;
};

}  // namespace testsupport

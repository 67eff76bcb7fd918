/*
 * Turns callback invocations into a list that a test can wait on and then inspect. The functor
 * from callback() appends its arguments under the mutex and wakes waitFor(); the readers hand out
 * copies, so a test can walk them while other threads still append.
 */
#pragma once

// Records every AuthCallback call (id, response, context), thread-safe.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "auth_engine/AuthTypes.h"

class CallbackRecorder {
public:
    struct Entry {
        std::string id;
        auth_engine::AuthResponse response;
        auth_engine::AuthContext context;
    };

    auth_engine::AuthCallback callback() {
        // Captures this, so the recorder must outlive every copy of the returned callback.
        return [this](const std::string& id, const auth_engine::AuthResponse& response,
                      const auth_engine::AuthContext& context) {
            std::lock_guard<std::mutex> lock(mu);
            log.push_back(Entry{id, response, context});
            cv.notify_all();
        };
    }
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> lock(mu);
        return log;
    }
    std::vector<Entry> entriesFor(const std::string& id) const {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<Entry> out;
        for (const Entry& e : log)
            if (e.id == id) out.push_back(e);
        return out;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mu);
        log.clear();
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mu);
        return log.size();
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate is checked before sleeping, so earlier entries count too; false means the
        // timeout passed with fewer than count.
        return cv.wait_for(lock, timeout, [&] { return log.size() >= count; });
    }

private:
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Entry> log;
};

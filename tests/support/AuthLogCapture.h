/*
 * Keeps every line AuthLogger passes to the test sink in one process-wide list, from which tests
 * take copies to search. The sink is a static function without an object, so the list and its
 * mutex are static too.
 */
#pragma once

// Collects the auth_engine decision lines while it lives (one at a time).

#include <mutex>
#include <string>
#include <vector>

#include "auth_engine/AuthLogger.h"

class AuthLogCapture {
public:
    AuthLogCapture() {
        {
            // Emptied before the sink is set, so lines from an earlier capture don't show up here.
            std::lock_guard<std::mutex> lock(mutex());
            store().clear();
        }
        auth_engine::AuthLogger::setTestSink(&sink);
    }
    ~AuthLogCapture() { auth_engine::AuthLogger::setTestSink(nullptr); }
    AuthLogCapture(const AuthLogCapture&) = delete;
    AuthLogCapture& operator=(const AuthLogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    bool anyContains(const std::string& text) const {
        // Searches a copy, so the mutex is not held meanwhile.
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    static void sink(const char* line) {
        std::lock_guard<std::mutex> lock(mutex());
        store().push_back(line);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> s;
        return s;
    }
};

#pragma once

// Internal (not installed, not exported): the few helpers both halves of the
// engine use, AuthEngine.cpp and PostChainPhases.cpp. They touch no engine
// state and take no lock.

#include <exception>
#include <string>
#include <vector>

#include "auth_engine/AuthLogger.h"
#include "auth_engine/AuthTypes.h"

namespace auth_engine {

// Each report made on this thread; lets a failing work item tell whether its
// outcome already reached the host.
inline thread_local unsigned reportsMadeOnThread = 0;

inline bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

inline AuthResponse failedResponse(const std::string& message) {
    AuthResponse response;
    response.result = FAILED;
    response.failCode = UNSPECIFIED;
    response.message = message;
    return response;
}

// Runs one call into a step or the host, where nothing may escape to the
// caller; false when it threw.
template <typename Fn>
bool callStep(const char* where, Fn&& fn) {
    try {
        fn();
        return true;
    } catch (const std::exception& e) {
        AuthLogger::error("[AuthEngine::%s] call threw: %s", where, e.what());
    } catch (...) {
        AuthLogger::error("[AuthEngine::%s] call threw", where);
    }
    return false;
}

}  // namespace auth_engine

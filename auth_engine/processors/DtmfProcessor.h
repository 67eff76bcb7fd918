#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "auth_engine/IAuthProcessor.h"

namespace auth_engine {
namespace processors {

// Decides DTMF openings: digits keyed during a call are collected per call until
// they complete a code of the host's DTMF configuration, then the host's
// whitelist decides whether the caller may use it.
//
// The request's `timestamp` is read as milliseconds here: a host that submits
// DTMF requests fills it with milliseconds of one steady clock, or leaves it 0
// so that the monotonic clock is used.
class DtmfProcessor : public IAuthProcessor {
public:
    struct SessionState {
        std::string buffer;
        int64_t lastUpdateMs = 0;
    };

    // At most this many calls keep a partial code after each cleanup.
    static constexpr size_t kMaxSessions = 128;

    AuthResult process(AuthContext& context, IDataProvider& provider) override;
    std::string getName() const override { return "Dtmf"; }

    // Drops sessions idle for more than intervalMs, then the smallest keys
    // beyond kMaxSessions, whatever their age.
    void cleanupSessions(int64_t nowMs, int intervalMs);

    size_t sessionCount() const;

private:
    void cleanupSessionsLocked(int64_t nowMs, int intervalMs);

    // Host threads may call the synchronous path concurrently with the worker;
    // never held across a host call.
    mutable std::mutex sessionsMutex;
    std::map<std::string, SessionState> sessions;
};

}  // namespace processors
}  // namespace auth_engine

#pragma once

// Internal (not installed, not exported): the numbers in the ids the engine
// hands out to the host.

#include <atomic>
#include <cstdint>

namespace auth_engine {

class AuthEngineTestPeer;

// One sequence per kind of id, shared by every engine and step of the process
// and never restarted: an id that a reset or an earlier engine handed out
// would otherwise come again, and the host's late answer by that id would
// decide whatever holds it now.
class IdNumbers {
public:
    enum Kind {
        Request,            // "req_<n>_<seconds>": queued requests and interlock checks
        SyncRequest,        // "sync_<n>": a synchronous request entering an offer or a phase
        DoubleAuthPending,  // "double-<n>": a pending first factor
        kKinds
    };

    static uint32_t next(Kind kind) { return slot(kind).fetch_add(1, std::memory_order_relaxed); }

private:
    friend class AuthEngineTestPeer;
    static std::atomic<uint32_t>& slot(Kind kind) {
        static std::atomic<uint32_t> numbers[kKinds];
        return numbers[kind];
    }
};

}  // namespace auth_engine

#pragma once
// Inside view of libipc for its tests and fuzz target; not part of the interface.

#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "platform/ipc/ipc.h"

namespace ipc_internal {

// One record on its way in over an accepted connection. It must arrive whole
// before the deadline (monotonic microseconds), however many reads it takes.
class RecordReader {
public:
    static constexpr int64_t kDeadlineUs = 1000000;  // counted from accept

    RecordReader(int fd, int64_t deadline);
    ~RecordReader();
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;

    // Takes what the connection holds without waiting. True once the record
    // is done with: handed to the callback, or dropped with its log line.
    bool Feed(IpcMsgCallback callback, int user_value);
    // The deadline passed: drops the unfinished record with its log line.
    void Expire();

    int fd() const { return fd_; }
    int64_t deadline() const { return deadline_; }

private:
    void Drop(int count);

    int fd_;
    int64_t deadline_;
    int32_t length_ = 0;
    size_t lengthGot_ = 0;
    size_t bodyGot_ = 0;
    IpcMessage* msg_ = nullptr;
};

// The connections the receive thread has accepted and not yet finished
// with, each read against its own deadline. Times are monotonic microseconds
// from the caller, so a test can move them.
class PendingConnections {
public:
    // As many as the listen backlog holds.
    static constexpr size_t kMax = 64;

    PendingConnections(IpcMsgCallback callback, int user_value);
    ~PendingConnections();  // closes what is still open
    PendingConnections(const PendingConnections&) = delete;
    PendingConnections& operator=(const PendingConnections&) = delete;

    bool Full() const;
    size_t size() const { return readers_.size(); }
    // Appends one poll entry per connection, in order; the earliest deadline,
    // or -1 when there is none.
    int64_t Watch(std::vector<struct pollfd>& fds) const;
    // Reads the connections whose entries, as Watch laid them out from
    // ready, came back ready.
    void ReadReady(const struct pollfd* ready);
    // Takes on a connection accepted at now and reads what it already holds.
    void Add(int fd, int64_t now);
    // Gives up every connection whose deadline has come by now.
    void ExpireDue(int64_t now);

private:
    static void Finish(std::unique_ptr<RecordReader>& r);
    void Compact();

    IpcMsgCallback callback_;
    int userValue_;
    std::vector<std::unique_ptr<RecordReader>> readers_;
};

}  // namespace ipc_internal

#pragma once
// Inside view of libipc for its tests and fuzz target; not part of the interface.

#include <stddef.h>
#include <stdint.h>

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

// Reads one record from an accepted connection, waiting for it up to the
// deadline, and hands it to the callback.
void serveConnection(int fd, IpcMsgCallback callback, int user_value);

}  // namespace ipc_internal

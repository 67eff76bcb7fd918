#pragma once
// A fake key-pad input device for the board's device table. Its descriptor
// always polls readable; reads block until the test queues an event and hand
// out one struct input_event each, so a reader that came back for the next
// event is seen waiting.

#include <linux/input.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/board/board.h"

namespace testsupport {

class FakeInput : public BoardDevice {
public:
    void Push(int type, int code, int value) {
        struct input_event ev;
        memset(&ev, 0, sizeof ev);
        ev.type = static_cast<__u16>(type);
        ev.code = static_cast<__u16>(code);
        ev.value = value;
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(ev);
        cv_.notify_all();
    }
    void Press(int code) { Push(EV_KEY, code, 1); }

    // True once every queued event was read and the reader came back for the
    // next one, so it has dealt with all of them.
    bool WaitDrained(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, deadline, [this] { return queue_.empty() && waiting_; });
    }

    int open(int flags) override {
        int fd = BoardDevice::open(flags);
        if (fd >= 0 && ::write(peer(), "", 1) != 1) {
            BoardDevice::close(fd);
            return -1;
        }
        return fd;
    }

    ssize_t read(int, void* buf, size_t count) override {
        std::unique_lock<std::mutex> lock(mutex_);
        waiting_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !queue_.empty(); });
        waiting_ = false;
        struct input_event ev = queue_.front();
        queue_.pop_front();
        size_t n = count < sizeof ev ? count : sizeof ev;
        memcpy(buf, &ev, n);
        return static_cast<ssize_t>(n);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<struct input_event> queue_;
    bool waiting_ = false;
};

}  // namespace testsupport

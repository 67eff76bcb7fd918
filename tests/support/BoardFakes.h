#pragma once
// Fake board devices for the device-call table of platform/board: each one
// registers itself for its device path while it lives and records what the
// code under test asked of it.

#include <fcntl.h>
#include <linux/input.h>
#include <linux/watchdog.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/board/board.h"

namespace testsupport {

class FakeBoardDevice : public BoardDevice {
public:
    explicit FakeBoardDevice(std::string devicePath) : path_(std::move(devicePath)) {
        board_register_device(path_.c_str(), this);
    }
    ~FakeBoardDevice() override { board_unregister_device(path_.c_str()); }
    FakeBoardDevice(const FakeBoardDevice&) = delete;
    FakeBoardDevice& operator=(const FakeBoardDevice&) = delete;

    int open(int flags) override {
        ++opens;
        openFlags.push_back(flags);
        return BoardDevice::open(flags);
    }

    int opens = 0;
    std::vector<int> openFlags;

private:
    std::string path_;
};

// Records option and timeout requests in order, and every write.
class FakeWatchdog : public FakeBoardDevice {
public:
    FakeWatchdog() : FakeBoardDevice("/dev/watchdog0") {}

    int ioctl(int, unsigned long request, void* arg) override {
        const char* name = request == WDIOC_SETOPTIONS   ? "options"
                           : request == WDIOC_SETTIMEOUT ? "timeout"
                                                         : "?";
        requests.emplace_back(name, *static_cast<int*>(arg));
        return 0;
    }
    ssize_t write(int, const void* buf, size_t count) override {
        written.append(static_cast<const char*>(buf), count);
        return static_cast<ssize_t>(count);
    }
    int close(int fd) override {
        ++closes;
        return FakeBoardDevice::close(fd);
    }

    std::vector<std::pair<std::string, int>> requests;
    std::string written;
    int closes = 0;
};

// Hands out queued input events through a real descriptor, so that poll
// sees them; reading an empty queue blocks as the device would.
class FakeInput : public FakeBoardDevice {
public:
    explicit FakeInput(const char* devicePath) : FakeBoardDevice(devicePath) {}

    int open(int flags) override {
        int fd = FakeBoardDevice::open(flags);
        for (const input_event& ev : pending_) send(ev);
        pending_.clear();
        return fd;
    }
    int ioctl(int, unsigned long request, void* arg) override {
        if (request != EVIOCSREP) return -1;
        const unsigned int* rep = static_cast<const unsigned int*>(arg);
        repeats.emplace_back(rep[0], rep[1]);
        return 0;
    }

    void push(uint16_t type, uint16_t code, int32_t value) {
        input_event ev = {};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        if (peer() >= 0)
            send(ev);
        else
            pending_.push_back(ev);
    }
    // A piece of an event only, for the short-read case.
    void pushBytes(const void* data, size_t size) {
        ssize_t n = ::write(peer(), data, size);
        (void)n;
    }

    std::vector<std::pair<unsigned, unsigned>> repeats;  // (delay, period)

private:
    void send(const input_event& ev) { pushBytes(&ev, sizeof ev); }
    std::deque<input_event> pending_;
};

// Answers the card and Wiegand reads with scripted bytes and records the
// value of every other request. Queued events are handed out one at a time
// in order: each keeps the handle readable until its read takes it, as the
// driver does.
class FakeMcu : public FakeBoardDevice {
public:
    static constexpr unsigned long kReadCard = 0xC0045212;
    static constexpr unsigned long kReadWiegand = 0xC0045204;

    FakeMcu() : FakeBoardDevice("/dev/gd32") {}

    int open(int flags) override {
        int fd = FakeBoardDevice::open(flags);
        for (size_t i = 0; i < events_.size(); ++i) signal();
        return fd;
    }

    int ioctl(int fd, unsigned long request, void* arg) override {
        if (!events_.empty() && events_.front().first == request) {
            const std::vector<uint8_t>& bytes = events_.front().second;
            if (arg) memcpy(arg, bytes.data(), bytes.size());
            events_.pop_front();
            uint8_t b;
            ssize_t n = ::read(fd, &b, 1);
            (void)n;
            reads.push_back(request);
            return 0;
        }
        auto it = answers.find(request);
        if (it != answers.end()) {
            if (arg && !it->second.empty()) memcpy(arg, it->second.data(), it->second.size());
            reads.push_back(request);
            return 0;
        }
        requests.emplace_back(request, reinterpret_cast<uintptr_t>(arg));
        return 0;
    }

    // A card identifier (5 bytes) or Wiegand input (up to 8 bytes) to hand out.
    void pushCard(std::vector<uint8_t> id) { push(kReadCard, std::move(id)); }
    void pushWiegand(std::vector<uint8_t> data) { push(kReadWiegand, std::move(data)); }
    size_t pending() const { return events_.size(); }

    std::map<unsigned long, std::vector<uint8_t>> answers;
    std::vector<unsigned long> reads;
    std::vector<std::pair<unsigned long, uintptr_t>> requests;  // (request, argument)

private:
    void push(unsigned long request, std::vector<uint8_t> bytes) {
        events_.emplace_back(request, std::move(bytes));
        if (peer() >= 0) signal();
    }
    void signal() {
        uint8_t b = 1;
        ssize_t n = ::write(peer(), &b, 1);
        (void)n;
    }

    std::deque<std::pair<unsigned long, std::vector<uint8_t>>> events_;
};

// The board's serial port as a pseudo-terminal: every open of the port hands
// out its slave side, and the test plays the far end on master().
class FakeSerialPort : public FakeBoardDevice {
public:
    FakeSerialPort() : FakeBoardDevice("/dev/ttySLB3") {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && (grantpt(master_) != 0 || unlockpt(master_) != 0)) {
            ::close(master_);
            master_ = -1;
        }
        if (master_ >= 0) slaveName_ = ptsname(master_);
    }
    ~FakeSerialPort() override {
        if (master_ >= 0) ::close(master_);
    }

    int open(int flags) override {
        ++opens;
        openFlags.push_back(flags);
        return slaveName_.empty() ? -1 : ::open(slaveName_.c_str(), flags);
    }
    int close(int fd) override {
        ++closes;
        return ::close(fd);
    }

    // -1 when no pseudo-terminal could be had.
    int master() const { return master_; }
    const std::string& slaveName() const { return slaveName_; }
    int closes = 0;

private:
    int master_ = -1;
    std::string slaveName_;
};

}  // namespace testsupport

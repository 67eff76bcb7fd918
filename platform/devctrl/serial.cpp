#include "platform/devctrl/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "platform/board/board.h"

namespace {

const char kBoardPort[] = "/dev/ttySLB3";
const int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

// One saved copy for the module: the settings before the last change.
struct termios g_saved;
bool g_haveSaved = false;

struct SpeedCode {
    int baud;
    speed_t code;
};

// Looked up in this order.
const SpeedCode kSpeeds[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},  {115200, B115200},
                             {19200, B19200}, {38400, B38400}, {460800, B460800}};

int64_t monotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Whole milliseconds until end_us, rounded up so no wait ends early; 0 once
// it has passed.
int64_t msUntil(int64_t end_us) {
    int64_t left = end_us - monotonicUs();
    return left > 0 ? (left + 999) / 1000 : 0;
}

enum class Direction { Read, Write };

// One wait for the handle: >0 ready, 0 timed out, -1 failed. A negative
// wait_ms waits without limit. A signal only costs the time it took: the
// wait goes on until the same end, so periodic signals can't stretch it.
int waitReady(int fd, Direction dir, int64_t wait_ms) {
    struct pollfd p = {fd, static_cast<short>(dir == Direction::Read ? POLLIN : POLLOUT), 0};
    const int64_t end = monotonicUs() + wait_ms * 1000;
    for (;;) {
        int64_t left = wait_ms < 0 ? -1 : msUntil(end);
        int ms = left < 0 ? -1 : static_cast<int>(left > INT32_MAX ? INT32_MAX : left);
        int rc = board_dev_poll(&p, 1, ms);
        if (rc >= 0 || errno != EINTR) return rc;
    }
}

// The common loop of serial_read and serial_write. A read has one limit for
// the whole call and waits again after any partial read; a write gives each
// wait the full limit and waits again only for a limit above 0. Bytes
// already moved are never hidden behind a later failure.
int transfer(int fd, uint8_t* rbuf, const uint8_t* wbuf, int count, int timeout_ms, Direction dir) {
    if (fd < 0 || count < 0 || (!rbuf && !wbuf)) return -1;
    if (count == 0) return 0;
    const int64_t deadline = monotonicUs() + static_cast<int64_t>(timeout_ms) * 1000;
    int done = 0;
    for (;;) {
        int64_t wait_ms = -1;
        if (timeout_ms >= 0) {
            wait_ms = timeout_ms;
            if (dir == Direction::Read) wait_ms = msUntil(deadline);
        }
        int ready = waitReady(fd, dir, wait_ms);
        if (ready == 0) return done;
        if (ready < 0) return done > 0 ? done : -1;
        ssize_t n = dir == Direction::Read
                        ? board_dev_read(fd, rbuf + done, static_cast<size_t>(count - done))
                        : board_dev_write(fd, wbuf + done, static_cast<size_t>(count - done));
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) continue;  // readiness that went away again
            return done > 0 ? done : static_cast<int>(n);
        }
        done += static_cast<int>(n);
        if (done == count) return count;
        bool again = dir == Direction::Read ? timeout_ms >= 0 : timeout_ms > 0;
        if (!again) return done;
    }
}

}  // namespace

namespace serial_internal {

int buildSettings(const struct termios& current, int speed, int databits, int stopbits, char parity, char flow,
                  struct termios* out) {
    struct termios t = current;
    // Raw mode; the receiver on and the modem lines ignored, as a port
    // without them needs.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    const SpeedCode* found = nullptr;
    for (const SpeedCode& s : kSpeeds) {
        if (s.baud == speed) {
            found = &s;
            break;
        }
    }
    if (!found) return SERIAL_ERR_SPEED;
    cfsetispeed(&t, found->code);
    cfsetospeed(&t, found->code);

    static const tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    if (databits < 5 || databits > 8) return SERIAL_ERR_DATA_BITS;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    t.c_cflag |= kSizes[databits - 5];

    if (stopbits == 1)
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    else if (stopbits == 2)
        t.c_cflag |= CSTOPB;
    else
        return SERIAL_ERR_STOP_BITS;

    const tcflag_t parityBits = PARENB | PARODD | CMSPAR;
    switch (parity) {
    case 'N': case 'n':
        t.c_cflag &= ~parityBits;
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
        break;
    case 'E': case 'e':
        t.c_cflag = (t.c_cflag & ~parityBits) | PARENB;
        t.c_iflag |= INPCK;
        break;
    case 'O': case 'o':
        t.c_cflag = (t.c_cflag & ~parityBits) | PARENB | PARODD;
        t.c_iflag |= INPCK;
        break;
    case 'M': case 'm':  // stick parity, always 1
        t.c_cflag = (t.c_cflag & ~parityBits) | PARENB | CMSPAR | PARODD;
        break;
    case 'S': case 's':  // stick parity, always 0
        t.c_cflag = (t.c_cflag & ~parityBits) | PARENB | CMSPAR;
        break;
    default:
        return SERIAL_ERR_PARITY;
    }

    const tcflag_t soft = IXON | IXOFF | IXANY;
    switch (flow) {
    case 'N': case 'n':
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag &= ~soft;
        break;
    case 'H': case 'h':
        t.c_cflag |= CRTSCTS;
        t.c_iflag &= ~soft;
        break;
    case 'S': case 's':
        t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        t.c_iflag |= soft;
        break;
    case 'A': case 'a':
        t.c_cflag |= CRTSCTS;
        t.c_iflag |= soft;
        break;
    default:
        return SERIAL_ERR_FLOW;
    }
    *out = t;
    return 0;
}

}  // namespace serial_internal

extern "C" {

int serial_open(const char* path) {
    if (!path) return -1;
    return open(path, kOpenFlags);
}

int serial_set_opt(int fd, int speed, int databits, int stopbits, char parity, char flow) {
    struct termios current;
    if (tcgetattr(fd, &current) != 0) return SERIAL_ERR_GET_ATTR;
    g_saved = current;
    g_haveSaved = true;
    struct termios wanted;
    int rc = serial_internal::buildSettings(current, speed, databits, stopbits, parity, flow, &wanted);
    if (rc != 0) return rc;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) return SERIAL_ERR_SET_ATTR;
    return 0;
}

int serial_read(int fd, void* buf, int count, int timeout_ms) {
    return transfer(fd, static_cast<uint8_t*>(buf), nullptr, count, timeout_ms, Direction::Read);
}

int serial_write(int fd, const void* buf, int count, int timeout_ms) {
    return transfer(fd, nullptr, static_cast<const uint8_t*>(buf), count, timeout_ms, Direction::Write);
}

int serial_close(int fd) {
    if (g_haveSaved) tcsetattr(fd, TCSANOW, &g_saved);
    board_dev_close(fd);
    return 0;
}

int devctrl_serial_open(int speed, int databits, int stopbits, char parity, char flow) {
    int fd = board_dev_open(kBoardPort, kOpenFlags);
    if (fd > 0) serial_set_opt(fd, speed, databits, stopbits, parity, flow);
    return fd;
}

int devctrl_serial_read(int fd, void* buf, int count, int timeout_ms) {
    int rc = serial_read(fd, buf, count, timeout_ms);
    if (rc < 0) {
        printf("serial_read fail: %d \n", rc);
        fflush(stdout);
    }
    return rc;
}

int devctrl_serial_write(int fd, const void* buf, int count, int timeout_ms) {
    int rc = serial_write(fd, buf, count, timeout_ms);
    if (rc < 0) {
        printf("serial_write fail: %d \n", -1);
        fflush(stdout);
    }
    return rc;
}

int devctrl_serial_close(int fd) {
    if (fd > 0) board_dev_close(fd);
    return 0;
}

// The second set serves the same port for other callers.
int devctrl_serial2_open(int speed, int databits, int stopbits, char parity, char flow) {
    return devctrl_serial_open(speed, databits, stopbits, parity, flow);
}

int devctrl_serial2_read(int fd, void* buf, int count, int timeout_ms) {
    return devctrl_serial_read(fd, buf, count, timeout_ms);
}

int devctrl_serial2_write(int fd, const void* buf, int count, int timeout_ms) {
    return devctrl_serial_write(fd, buf, count, timeout_ms);
}

int devctrl_serial2_close(int fd) {
    board_dev_close(fd);
    return 0;
}

}  // extern "C"

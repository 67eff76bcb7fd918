#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devctrl/serial.h"
#include "support/BoardFakes.h"
#include "support/ChildProcess.h"
#include "support/SandboxRoot.h"

using testsupport::FakeSerialPort;
using testsupport::SandboxRoot;

namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

struct SettingsCase {
    int speed, data, stop;
    char parity, flow;
    int code;
    speed_t baud;
    tcflag_t size;
    tcflag_t cflagOn, cflagOff;
    tcflag_t iflagOn, iflagOff;
};

const tcflag_t kSoft = IXON | IXOFF | IXANY;

TEST(SerialSettings, BuilderTable) {
    const SettingsCase cases[] = {
        {9600, 8, 1, 'N', 'N', 0, B9600, CS8, 0, CSTOPB | PARENB | CRTSCTS, 0, INPCK | kSoft},
        {2400, 5, 2, 'e', 'h', 0, B2400, CS5, CSTOPB | PARENB | CRTSCTS, PARODD | CMSPAR, INPCK, kSoft},
        {4800, 6, 1, 'O', 's', 0, B4800, CS6, PARENB | PARODD, CSTOPB | CRTSCTS | CMSPAR, INPCK | kSoft, 0},
        {115200, 7, 2, 'm', 'A', 0, B115200, CS7, PARENB | CMSPAR | PARODD | CRTSCTS, 0, kSoft, 0},
        {19200, 8, 1, 'S', 'a', 0, B19200, CS8, PARENB | CMSPAR | CRTSCTS, PARODD, kSoft, 0},
        {38400, 8, 1, 'n', 'n', 0, B38400, CS8, 0, PARENB, 0, INPCK},
        {460800, 8, 1, 'E', 'N', 0, B460800, CS8, PARENB, PARODD, INPCK, kSoft},
        // Each refusal is checked in the order speed, data, stop, parity, flow.
        {57600, 9, 3, 'X', 'X', SERIAL_ERR_SPEED, 0, 0, 0, 0, 0, 0},
        {9600, 4, 3, 'X', 'X', SERIAL_ERR_DATA_BITS, 0, 0, 0, 0, 0, 0},
        {9600, 8, 3, 'X', 'X', SERIAL_ERR_STOP_BITS, 0, 0, 0, 0, 0, 0},
        {9600, 8, 0, 'N', 'N', SERIAL_ERR_STOP_BITS, 0, 0, 0, 0, 0, 0},
        {9600, 8, 2, 'X', 'X', SERIAL_ERR_PARITY, 0, 0, 0, 0, 0, 0},
        {9600, 8, 2, 'N', 'X', SERIAL_ERR_FLOW, 0, 0, 0, 0, 0, 0},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " " + std::to_string(c.data) + std::string(1, c.parity) +
                     std::to_string(c.stop) + " flow " + std::string(1, c.flow));
        struct termios current;
        memset(&current, 0, sizeof current);
        // Starts from a cooked terminal with everything that raw mode must clear.
        current.c_iflag = ICRNL | IXON | INPCK | ISTRIP | BRKINT;
        current.c_oflag = OPOST;
        current.c_lflag = ECHO | ICANON | ISIG | IEXTEN;
        current.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS;
        struct termios out;
        memset(&out, 0xA5, sizeof out);
        struct termios untouched = out;
        ASSERT_EQ(c.code, serial_internal::buildSettings(current, c.speed, c.data, c.stop, c.parity, c.flow, &out));
        if (c.code != 0) {
            EXPECT_EQ(0, memcmp(&out, &untouched, sizeof out));
            continue;
        }
        EXPECT_EQ(c.baud, cfgetispeed(&out));
        EXPECT_EQ(c.baud, cfgetospeed(&out));
        EXPECT_EQ(c.size, out.c_cflag & CSIZE);
        EXPECT_EQ(c.cflagOn, out.c_cflag & c.cflagOn);
        EXPECT_EQ(0u, out.c_cflag & c.cflagOff);
        EXPECT_EQ(c.iflagOn, out.c_iflag & c.iflagOn);
        EXPECT_EQ(0u, out.c_iflag & c.iflagOff);
        EXPECT_EQ(0u, out.c_iflag & (ICRNL | ISTRIP | BRKINT));
        EXPECT_EQ(0u, out.c_oflag & OPOST);
        EXPECT_EQ(0u, out.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
        EXPECT_EQ(CREAD, out.c_cflag & CREAD);
        EXPECT_EQ(1, out.c_cc[VMIN]);
        EXPECT_EQ(0, out.c_cc[VTIME]);
    }
}

class Serial : public ::testing::Test {
protected:
    void SetUp() override {
        if (port.master() < 0) GTEST_SKIP() << "no pseudo-terminal here";
    }
    void TearDown() override {
        if (fd > 0) serial_close(fd);
    }
    // The far end sends, after a pause.
    std::thread sendLater(std::string bytes, int after_ms) {
        int m = port.master();
        return std::thread([m, bytes, after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
            ssize_t n = ::write(m, bytes.data(), bytes.size());
            (void)n;
        });
    }

    SandboxRoot sb;
    FakeSerialPort port;
    int fd = -1;
};

TEST_F(Serial, DevctrlOpenConfiguresTheBoardPort) {
    fd = devctrl_serial_open(460800, 8, 2, 'O', 'A');
    ASSERT_GT(fd, 0);
    EXPECT_EQ(1, port.opens);
    EXPECT_EQ(O_RDWR | O_NOCTTY, port.openFlags[0] & (O_ACCMODE | O_NOCTTY));
    EXPECT_TRUE(port.openFlags[0] & O_NONBLOCK);
    // Only what a pseudo-terminal keeps.
    struct termios t;
    ASSERT_EQ(0, tcgetattr(fd, &t));
    EXPECT_EQ(B460800, cfgetospeed(&t));
    EXPECT_TRUE(t.c_cflag & CSTOPB);
    EXPECT_TRUE(t.c_cflag & CRTSCTS);
    EXPECT_EQ(kSoft, t.c_iflag & kSoft);
    EXPECT_TRUE(t.c_iflag & INPCK);
    EXPECT_EQ(1, t.c_cc[VMIN]);
    EXPECT_EQ(0, t.c_cc[VTIME]);
}

TEST_F(Serial, RefusedSettingsLeaveThePortAndDevctrlStillHandsItBack) {
    fd = devctrl_serial_open(9600, 8, 1, 'N', 'N');
    ASSERT_GT(fd, 0);
    struct termios before, after;
    ASSERT_EQ(0, tcgetattr(fd, &before));
    EXPECT_EQ(SERIAL_ERR_PARITY, serial_set_opt(fd, 115200, 8, 2, 'Q', 'H'));
    ASSERT_EQ(0, tcgetattr(fd, &after));
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);

    int other = devctrl_serial2_open(57600, 8, 1, 'N', 'N');
    EXPECT_GT(other, 0);
    EXPECT_EQ(0, devctrl_serial2_close(other));
    EXPECT_EQ(0, devctrl_serial2_close(-1));  // harmless
    EXPECT_EQ(0, devctrl_serial_close(-1));
}

TEST_F(Serial, CloseRestoresTheSavedSettings) {
    fd = serial_open(port.slaveName().c_str());
    ASSERT_GT(fd, 0);
    EXPECT_EQ(0, port.opens);  // the caller's path is taken as given
    struct termios original;
    ASSERT_EQ(0, tcgetattr(fd, &original));
    ASSERT_EQ(0, serial_set_opt(fd, 2400, 8, 2, 'N', 'H'));
    ASSERT_EQ(0, serial_close(fd));
    fd = -1;
    int again = ::open(port.slaveName().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(again, 0);
    struct termios now;
    ASSERT_EQ(0, tcgetattr(again, &now));
    ::close(again);
    EXPECT_EQ(cfgetospeed(&original), cfgetospeed(&now));
    EXPECT_EQ(original.c_cflag & (CSTOPB | CRTSCTS), now.c_cflag & (CSTOPB | CRTSCTS));
    EXPECT_EQ(original.c_lflag, now.c_lflag);
}

TEST_F(Serial, TimedReads) {
    fd = devctrl_serial_open(115200, 8, 1, 'N', 'N');
    ASSERT_GT(fd, 0);
    char buf[16] = {};

    // Nothing at all: 0 once the whole limit has passed.
    auto start = Clock::now();
    EXPECT_EQ(0, serial_read(fd, buf, 10, 100));
    EXPECT_GE(msSince(start), 100);

    // Four of ten: the limit covers every wait of the call together. The
    // limit leaves a loaded machine ample time to deliver the four bytes.
    std::thread t = sendLater("abcd", 20);
    start = Clock::now();
    EXPECT_EQ(4, serial_read(fd, buf, 10, 600));
    long took = msSince(start);
    t.join();
    EXPECT_GE(took, 600);
    EXPECT_LT(took, 3000);
    EXPECT_EQ("abcd", std::string(buf, 4));

    // Two arrivals make up the count, which ends the call before the limit.
    std::thread a = sendLater("0123", 10);
    std::thread b = sendLater("456789", 60);
    start = Clock::now();
    EXPECT_EQ(10, serial_read(fd, buf, 10, 5000));
    took = msSince(start);
    a.join();
    b.join();
    EXPECT_LT(took, 4000);
    EXPECT_EQ("0123456789", std::string(buf, 10));

    // Without a limit the first arrival is returned.
    std::thread c = sendLater("xyz", 30);
    EXPECT_EQ(3, serial_read(fd, buf, 10, -1));
    c.join();
    EXPECT_EQ("xyz", std::string(buf, 3));
}

TEST_F(Serial, WriteWithoutWaitingPlacesWhatFits) {
    fd = devctrl_serial_open(115200, 8, 1, 'N', 'N');
    ASSERT_GT(fd, 0);
    std::vector<char> big(1 << 20, 'w');
    int first = serial_write(fd, big.data(), static_cast<int>(big.size()), 0);
    EXPECT_GT(first, 0);
    EXPECT_LT(first, static_cast<int>(big.size()));
    // The terminal layer may still move some bytes on; once it is full a
    // write without waiting places nothing.
    int last = -1;
    for (int i = 0; i < 1000 && last != 0; ++i) last = serial_write(fd, big.data(), 100, 0);
    EXPECT_EQ(0, last);

    // The far end drains; a write with a limit waits again after each part.
    std::thread drain([m = port.master()] {
        std::vector<char> sink(4096);
        for (int idle = 0; idle < 10;) {
            pollfd p = {m, POLLIN, 0};
            if (poll(&p, 1, 20) > 0 && ::read(m, sink.data(), sink.size()) > 0)
                idle = 0;
            else
                ++idle;
        }
    });
    EXPECT_EQ(200000, serial_write(fd, big.data(), 200000, 1000));
    drain.join();
}

volatile sig_atomic_t g_ticks = 0;
const int kTickLimit = 100;

void onTick(int) {
    // The timer stops itself after a while, so a wait that starts over at
    // every signal shows as a late return instead of a hung test.
    if (++g_ticks >= kTickLimit) {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
}

// A signal every period_ms whose handler lets interrupted calls fail with
// EINTR (no SA_RESTART), as a program with a periodic timer has.
class IntervalTimer {
public:
    explicit IntervalTimer(int period_ms) {
        struct sigaction sa = {};
        sa.sa_handler = onTick;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, &saved_);
        g_ticks = 0;
        struct itimerval t = {};
        t.it_interval.tv_usec = period_ms * 1000;
        t.it_value = t.it_interval;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    ~IntervalTimer() {
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &saved_, nullptr);
    }
    int ticks() const { return g_ticks; }

private:
    struct sigaction saved_;
};

TEST_F(Serial, SignalsDoNotStretchTheLimit) {
    fd = devctrl_serial_open(115200, 8, 1, 'N', 'N');
    ASSERT_GT(fd, 0);
    char buf[8];
    {
        IntervalTimer timer(30);
        auto start = Clock::now();
        EXPECT_EQ(0, serial_read(fd, buf, 8, 100));
        long took = msSince(start);
        EXPECT_GE(took, 100);
        EXPECT_LT(took, 1500);
        EXPECT_GT(timer.ticks(), 0);
    }

    // A full terminal (nothing more placed even after a wait): a write with
    // a limit gives up on time as well.
    std::vector<char> big(1 << 16, 'w');
    for (int i = 0; i < 1000; ++i) {
        if (serial_write(fd, big.data(), static_cast<int>(big.size()), 0) <= 0 &&
            serial_write(fd, big.data(), 100, 50) <= 0)
            break;
    }
    {
        IntervalTimer timer(30);
        auto start = Clock::now();
        EXPECT_EQ(0, serial_write(fd, big.data(), 100, 100));
        long took = msSince(start);
        EXPECT_GE(took, 100);
        EXPECT_LT(took, 1500);
        EXPECT_GT(timer.ticks(), 0);
    }
}

TEST_F(Serial, InvalidHandleFailsWithoutWaiting) {
    char buf[4];
    auto start = Clock::now();
    EXPECT_EQ(-1, serial_read(-1, buf, 4, 1000));
    EXPECT_EQ(-1, serial_write(-1, buf, 4, 1000));
    EXPECT_LT(msSince(start), 500);
    testsupport::ChildResult r = testsupport::runInChild([&] {
        return devctrl_serial_read(-1, buf, 4, 10) == -1 && devctrl_serial_write(-1, buf, 4, 10) == -1 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_EQ("serial_read fail: -1 \nserial_write fail: -1 \n", r.out);
}

// A port that is only a socket: the far end can hang up after some bytes.
class HangingUpPort : public testsupport::FakeBoardDevice {
public:
    HangingUpPort() : FakeBoardDevice("/dev/ttySLB3") {}
    void sendThenHangUp(const std::string& bytes) {
        ssize_t n = ::write(peer(), bytes.data(), bytes.size());
        (void)n;
        shutdown(peer(), SHUT_WR);
    }
};

TEST(SerialRead, BytesReadBeforeAnEndAreReturned) {
    SandboxRoot sb;
    HangingUpPort port;
    int fd = devctrl_serial_open(9600, 8, 1, 'N', 'N');  // the settings fail on a socket
    ASSERT_GT(fd, 0);
    port.sendThenHangUp("abcd");
    char buf[10];
    EXPECT_EQ(4, serial_read(fd, buf, 10, 1000));
    EXPECT_EQ(0, serial_read(fd, buf, 10, 1000));
    devctrl_serial_close(fd);
}

}  // namespace

namespace {

// Without a fake the board port is the mapped device path.
TEST(SerialBoardPort, MappedPathWithoutAFake) {
    SandboxRoot sb;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    std::filesystem::create_directories(sb.path("/dev"));
    ASSERT_EQ(0, symlink(ptsname(master), sb.path("/dev/ttySLB3").c_str()));
    int fd = devctrl_serial_open(9600, 8, 1, 'N', 'N');
    ASSERT_GT(fd, 0);
    ASSERT_EQ(2, ::write(master, "hi", 2));
    char buf[4] = {};
    EXPECT_EQ(2, devctrl_serial_read(fd, buf, 2, 2000));
    EXPECT_EQ("hi", std::string(buf, 2));
    EXPECT_EQ(0, devctrl_serial_close(fd));
    ::close(master);
}

}  // namespace

/*
 * Tests both paths of the LED set-up. With an LED board registered, a fake device records the
 * control requests and the test compares their order and bytes; without one, the test watches the
 * LED files under a sandbox root until a thread has blinked. The board registry is shared by the
 * process, so the fake is registered just before the call and removed right after it.
 */
#include "upgrader/LedSetup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/board/board.h"
#include "support/ChildProcess.h"
#include "support/SandboxRoot.h"

namespace {

class FakeLedBoard : public BoardDevice {
public:
    int ioctl(int, unsigned long request, void* arg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        codes.push_back(request);
        // The request is copied during the call, since arg points into the caller's buffer, which
        // need not outlive it.
        const uint8_t* p = static_cast<const uint8_t*>(arg);
        requests.emplace_back(p, p + kLedRequestSize);
        return 0;
    }
    std::mutex mutex_;
    std::vector<unsigned long> codes;
    std::vector<std::vector<uint8_t>> requests;
};

std::vector<uint8_t> Request(int led, int mode, uint32_t on, uint32_t off) {
    std::vector<uint8_t> r(kLedRequestSize);
    MakeLedRequest(r.data(), led, mode, on, off);
    return r;
}

TEST(LedSetup, LedBoardGetsSixRequestsInOrder) {
    FakeLedBoard board;
    board_register_device("/dev/ledboard", &board);
    SetUpLeds();
    board_unregister_device("/dev/ledboard");
    EXPECT_EQ(board.codes, std::vector<unsigned long>(6, 0x906));
    std::vector<std::vector<uint8_t>> expected = {Request(0, 1, 0, 0), Request(3, 1, 0, 0),
                                                  Request(1, 1, 0, 0), Request(0, 0, 0, 0),
                                                  Request(1, 0, 0, 0), Request(1, 2, 300, 300)};
    EXPECT_EQ(board.requests, expected);
    // The expected list is built with MakeLedRequest itself, so this check alone pins the byte
    // layout: 300 is 0x012C, stored low byte first as 2C 01 00 00, once for each time.
    EXPECT_EQ(Request(1, 2, 300, 300),
              (std::vector<uint8_t>{6, 2, 0, 0, 0x2C, 0x01, 0, 0, 0x2C, 0x01, 0, 0}));
}

TEST(LedSetup, WithoutLedBoardTheThreadBlinksLedOne) {
    testsupport::SandboxRoot root;
    // The blink thread never ends, so it runs in a child of its own.
    testsupport::ChildResult r = testsupport::runInChild([&] {
        SetUpLeds();
        bool sawOn = false, sawOff = false;
        // "Off" counts only after "on" was seen, so a file that starts out as 0 does not pass for
        // blinking. The loop gives up after 10000 polls of at least 1 ms.
        for (int i = 0; i < 10000 && !(sawOn && sawOff); ++i) {
            std::string b = root.read("/proc/misc0/led_B");
            if (sawOn && b == "0\n") sawOff = true;
            if (b == "1\n") sawOn = true;
            usleep(1000);
        }
        return sawOn && sawOff && root.read("/proc/misc0/led_R") == "1\n" ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out;
}

}  // namespace

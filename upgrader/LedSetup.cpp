/*
 * Sets the front-panel LEDs to their upgrade pattern by one of two ways. SetUpLeds probes the LED
 * board's device: if it opens, a fixed series of requests is built by MakeLedRequest and sent one
 * by one; if not, a detached thread toggles the LED itself through devctrl calls. Nothing is
 * reported back, so an upgrade goes on whether or not the LEDs follow.
 */
#include "upgrader/LedSetup.h"

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "platform/board/board.h"
#include "platform/devctrl/devctrl.h"

namespace {

const char kLedBoard[] = "/dev/ledboard";

// Opens and closes the device for each request; a failed open drops that request only.
void SendLedRequest(int led, int mode, uint32_t onMs, uint32_t offMs) {
    int fd = board_dev_open(kLedBoard, O_RDWR);
    if (fd < 0) return;
    uint8_t request[kLedRequestSize];
    MakeLedRequest(request, led, mode, onMs, offMs);
    board_dev_ioctl(fd, kLedBoardRequest, request);
    board_dev_close(fd);
}

// LED 1 blinks 300 ms on, 300 ms off, for as long as the process lives.
void led_blink_thread() {
    devctrl_set_led_onoff(0, 0);
    devctrl_set_led_onoff(1, 0);
    devctrl_set_led_onoff(3, 0);
    devctrl_set_led_onoff(0, 1);
    for (int on = 1;; on = !on) {
        devctrl_set_led_onoff(1, on);
        for (int i = 0; i < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

// Byte 0 holds led + 5, byte 1 the mode, bytes 4 and 8 the times in host byte order; the rest stay
// 0. LED 1 in mode 2 with 300 ms starts 6, 2.
void MakeLedRequest(uint8_t request[kLedRequestSize], int led, int mode, uint32_t onMs, uint32_t offMs) {
    memset(request, 0, kLedRequestSize);
    request[0] = static_cast<uint8_t>(led + 5);
    request[1] = static_cast<uint8_t>(mode);
    memcpy(request + 4, &onMs, 4);
    memcpy(request + 8, &offMs, 4);
}

void SetUpLeds() {
    int probe = board_dev_open(kLedBoard, O_RDONLY);
    if (probe < 0) {
        std::thread(led_blink_thread).detach();
        return;
    }
    board_dev_close(probe);
    // Sent in this order, so the last request for an LED decides: LED 1 ends in mode 2 with 300 ms
    // each way.
    static const struct {
        int led, mode;
        uint32_t onMs, offMs;
    } kRequests[] = {{0, 1, 0, 0}, {3, 1, 0, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 2, 300, 300}};
    for (const auto& r : kRequests) SendLedRequest(r.led, r.mode, r.onMs, r.offMs);
}

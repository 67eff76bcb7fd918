#pragma once
// The front-panel LEDs while an upgrade runs: the LED board shows the
// upgrade pattern itself; without one, a thread blinks the board's LEDs.

#include <cstdint>

constexpr unsigned long kLedBoardRequest = 0x906;
constexpr int kLedRequestSize = 12;

// Issues the six LED-board requests, or starts led_blink_thread when
// "/dev/ledboard" can't be read.
void SetUpLeds();

// The 12-byte request for one LED.
void MakeLedRequest(uint8_t request[kLedRequestSize], int led, int mode, uint32_t onMs, uint32_t offMs);

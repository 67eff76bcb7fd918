#pragma once
// Inside views of devctrl for its tests; not part of the library's interface.

#include <stddef.h>
#include <stdint.h>

namespace devctrl_internal {

struct LedChannel {
    int mode;
    int on_ms;
    int off_ms;
    int state;
    int countdown;  // 10 ms ticks
};

// One 10 ms step of the LED engine, as its thread does it.
void ledTick();
LedChannel ledChannel(int index);
// Closes the handles and forgets the cached versions and LED channels.
void resetState();
uint16_t crc16Xmodem(const uint8_t* data, size_t size);
// The code sent to the MCU: the CRC of eth0's address, 0 and 255 made 102.
int deviceCode();

}  // namespace devctrl_internal

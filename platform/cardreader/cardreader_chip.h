#pragma once
// The chip layer of the card-reader library: the table of known reader chips,
// their drivers and the selected chip. Internal to the library.

#include <stdint.h>

namespace cardreader_internal {

// Chip registers.
enum : uint8_t {
    kRegCommand = 0x00,
    kRegFifoControl = 0x02,
    kRegFifoLength = 0x04,
    kRegFifoData = 0x05,
    kRegError = 0x0A,
    kRegStatus = 0x0B,
    kRegRxBitControl = 0x0C,
    kRegDriverMode = 0x28,
    kRegTxCrc = 0x2C,
    kRegRxCrc = 0x2D,
    kRegTxDataNumber = 0x2E,
    kRegVersion = 0x7F,
};

// Chip commands.
enum : uint8_t {
    kCmdIdle = 0x00,
    kCmdLoadKey = 0x02,
    kCmdMifareAuth = 0x03,
    kCmdTransceive = 0x07,
    kCmdLoadProtocol = 0x0D,
    kCmdSoftReset = 0x1F,
};

struct ReaderChipOps {
    uint8_t address;
    int (*loadProtocol)(int type);
    int (*reset)();
    int (*probe)();
    int (*transceive)(const uint8_t* tx, int txLength, uint8_t* rx, int rxCapacity);
    int (*control)(int kind, void* buffer, int length, int capacity);
    void (*fieldOn)();
    void (*fieldOff)();
};

constexpr int kChipSlots = 5;
// The chip of a table slot, null for an empty one.
const ReaderChipOps* chipAt(int index);

// Framing state of a driver, as the tests look at it.
struct DriverState {
    int txLastBits;
    int rxAlign;
    int crcMode;
};
DriverState driverState(int chipIndex);

// Forgets the open device and the selection.
void resetChipState();

}  // namespace cardreader_internal

#pragma once
// The bus layer of the card-reader library: bus drivers, the open bus device
// and the chip's registers on it. Internal to the library.

#include <stddef.h>
#include <stdint.h>

namespace cardreader_internal {

constexpr int kBusI2c = 1;
constexpr int kBusSpi = 2;
constexpr int kBusMessageMax = 258;

struct BusMessage {
    uint16_t address;
    uint8_t data[kBusMessageMax];
    int32_t length;
};

struct ReaderBusOps {
    int busType;
    int (*open)(const char* path, int pathLength);
    int (*close)(int fd);
    int (*read)(int fd, BusMessage* message);
    int (*write)(int fd, BusMessage* message);
    int (*writeRead)(int fd, BusMessage* request, BusMessage* answer);
};

constexpr int kBusDriverSlots = 3;
// Slot 0 is the I2C driver; the others are empty.
const ReaderBusOps* busDriver(int index);

constexpr int kDeviceListMax = 16;
constexpr int kDevicePathSlot = 32;

struct BusDeviceList {
    char paths[kDeviceListMax][kDevicePathSlot];
    int count;
};

// "/dev/i2c-1", then "/dev/<name>" for each entry of the mapped "/dev/" whose
// name holds the bus word ("i2c", or "spi" for kBusSpi) and does not start
// with '.', in name order. Paths that don't fit a slot are skipped.
void buildDeviceList(int busType, BusDeviceList* list);

// The open bus device.
int busFd();
void busAttach(const ReaderBusOps* driver, int fd);
// Closes the device, if any, and clears the chip address: 0, or -1 when
// nothing was open.
int busDetach();
void busSetAddress(uint16_t address);
uint16_t busAddress();

int readReg(uint8_t reg, uint8_t* value);
int writeReg(uint8_t reg, uint8_t value);
int setRegBits(uint8_t reg, uint8_t mask);
int clearRegBits(uint8_t reg, uint8_t mask);
int writeBlock(uint8_t reg, const uint8_t* data, int length);
int writeReadBlock(uint8_t reg, const uint8_t* data, int length, uint8_t* answer, int answerLength);

// Every wait of the library; tests count the milliseconds instead.
void sleepMs(int ms);
using SleepHook = void (*)(int ms);
void setSleepHook(SleepHook hook);

}  // namespace cardreader_internal

// The I2C bus driver and the register access built on it.

// Directory listings on a 32-bit build otherwise fail on 64-bit inode numbers.
#define _FILE_OFFSET_BITS 64

#include "platform/cardreader/cardreader_bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/cardreader/cardreader.h"
#include "platform/cardreader/cardreader_internal.h"

namespace cardreader_internal {
namespace {

// Carries register reads and writes of the reader chip over an I2C device. A register call packs
// the register number and its data into one message and passes it to the attached driver, which
// turns it into an I2C_RDWR ioctl. Driver, descriptor and chip address are shared globals, so the
// bus must be attached and the address set before registers are used. The exported calls hold the
// library mutex; the internal functions don't lock, so their callers must.
constexpr int kTransferTries = 6;
constexpr int kI2cPathMax = 16;

// Zero means that no device is open, which is why the checks treat descriptor 0 as invalid.
int g_fd = 0;
const ReaderBusOps* g_bus = nullptr;
uint16_t g_address = 0;
SleepHook g_sleepHook = nullptr;

int i2cOpen(const char* path, int pathLength) {
    if (!path || pathLength < 1 || pathLength > kI2cPathMax) return -1;
    char name[kI2cPathMax + 1] = {};
    // The path needn't be terminated: the copy stops at pathLength or an earlier zero byte, and
    // the zeroed array supplies the terminator.
    memcpy(name, path, strnlen(path, static_cast<size_t>(pathLength)));
    printf("name:%s\n", name);
    fflush(stdout);
    return board_dev_open(name, O_RDWR | O_CLOEXEC);
}

int i2cClose(int fd) {
    if (fd <= 0) return -1;
    return board_dev_close(fd);
}

bool validMessage(const BusMessage* m) {
    return m && m->length >= 0 && m->length <= kBusMessageMax;
}

i2c_msg toI2c(BusMessage* m, uint16_t flags) {
    i2c_msg msg = {};
    msg.addr = m->address;
    msg.flags = flags;
    msg.len = static_cast<uint16_t>(m->length);
    // Points into the caller's message without copying, so that message must outlive the ioctl; a
    // read lands directly in its data.
    msg.buf = m->data;
    return msg;
}

// A write succeeds on a result above 0, the transfers that read on 0 or more.
int i2cTransfer(int fd, i2c_msg* msgs, uint32_t count, bool writeOnly) {
    i2c_rdwr_ioctl_data data = {msgs, count};
    // Up to six attempts follow each other without a pause, whatever the error was.
    for (int i = 0; i < kTransferTries; ++i) {
        int rc = board_dev_ioctl(fd, I2C_RDWR, &data);
        if (writeOnly ? rc > 0 : rc >= 0) return 0;
    }
    return -1;
}

int i2cRead(int fd, BusMessage* m) {
    if (fd <= 0 || !validMessage(m)) return -1;
    i2c_msg msg = toI2c(m, I2C_M_RD);
    return i2cTransfer(fd, &msg, 1, false);
}

int i2cWrite(int fd, BusMessage* m) {
    if (fd <= 0 || !validMessage(m)) return -1;
    i2c_msg msg = toI2c(m, 0);
    return i2cTransfer(fd, &msg, 1, true);
}

int i2cWriteRead(int fd, BusMessage* request, BusMessage* answer) {
    if (fd <= 0 || !validMessage(request) || !validMessage(answer)) return -1;
    // Both messages go in one ioctl, so the bus issues a repeated start between them and the
    // register selection stays joined to its answer.
    i2c_msg msgs[2] = {toI2c(request, 0), toI2c(answer, I2C_M_RD)};
    return i2cTransfer(fd, msgs, 2, false);
}

const ReaderBusOps kI2cBus = {kBusI2c, i2cOpen, i2cClose, i2cRead, i2cWrite, i2cWriteRead};
// Empty slots are null, the same result busDriver gives for an index out of range.
const ReaderBusOps* const kBusDrivers[kBusDriverSlots] = {&kI2cBus, nullptr, nullptr};

void addPath(BusDeviceList* list, const std::string& path) {
    // A path may have 31 characters at most, as the slot also holds the terminator. Once the list
    // is full, further paths are dropped.
    if (list->count >= kDeviceListMax || path.size() >= kDevicePathSlot) return;
    memcpy(list->paths[list->count], path.c_str(), path.size() + 1);
    ++list->count;
}

// Doesn't check sizes itself: callers must keep headLength + length within kBusMessageMax. Data
// may be null when length is 0.
BusMessage message(const uint8_t* head, int headLength, const uint8_t* data, int length) {
    BusMessage m = {};
    m.address = g_address;
    memcpy(m.data, head, static_cast<size_t>(headLength));
    if (length > 0) memcpy(m.data + headLength, data, static_cast<size_t>(length));
    m.length = headLength + length;
    return m;
}

}  // namespace

const ReaderBusOps* busDriver(int index) {
    return index >= 0 && index < kBusDriverSlots ? kBusDrivers[index] : nullptr;
}

void buildDeviceList(int busType, BusDeviceList* list) {
    memset(list, 0, sizeof *list);
    // Put first whatever the bus type or the directory holds. If the directory lists i2c-0 and
    // i2c-1, the result is i2c-1, i2c-0, i2c-1.
    addPath(list, "/dev/i2c-1");
    const char* word = busType == kBusSpi ? "spi" : "i2c";
    std::vector<std::string> names;
    BoardPath dev("/dev/");
    // A directory that can't be opened leaves just the fixed entry.
    if (DIR* dir = dev ? opendir(dev.c_str()) : nullptr) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.' && strstr(e->d_name, word)) names.emplace_back(e->d_name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting makes the list repeatable. The order is by text:
    // i2c-10 comes before i2c-2.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) addPath(list, "/dev/" + name);
}

int busFd() {
    return g_fd;
}

void busAttach(const ReaderBusOps* driver, int fd) {
    g_bus = driver;
    g_fd = fd;
}

int busDetach() {
    if (g_fd <= 0 || !g_bus) return -1;
    // The close result is ignored, and the state below is cleared either way. The driver stays
    // attached, but it refuses transfers on descriptor 0.
    g_bus->close(g_fd);
    g_fd = 0;
    g_address = 0;
    return 0;
}

void busSetAddress(uint16_t address) {
    g_address = address;
}

uint16_t busAddress() {
    return g_address;
}

int writeBlock(uint8_t reg, const uint8_t* data, int length) {
    // One byte of the message is taken by the register number, which leaves 257 for data.
    if (!g_bus || length < 0 || length > kBusMessageMax - 1 || (length > 0 && !data)) return -1;
    BusMessage m = message(&reg, 1, data, length);
    return g_bus->write(g_fd, &m);
}

int writeReadBlock(uint8_t reg, const uint8_t* data, int length, uint8_t* answer, int answerLength) {
    if (!g_bus || length < 0 || length > kBusMessageMax - 1 || (length > 0 && !data) || !answer ||
        answerLength < 0 || answerLength > kBusMessageMax)
        return -1;
    BusMessage request = message(&reg, 1, data, length);
    BusMessage reply = {};
    reply.address = g_address;
    // Tells the driver how many bytes to read.
    reply.length = answerLength;
    if (g_bus->writeRead(g_fd, &request, &reply) != 0) return -1;
    // Reached only after a good transfer, so a failure leaves the caller's buffer unchanged.
    memcpy(answer, reply.data, static_cast<size_t>(answerLength));
    return 0;
}

int readReg(uint8_t reg, uint8_t* value) {
    // Sends the register number alone, then reads one byte back.
    return writeReadBlock(reg, nullptr, 0, value, 1);
}

int writeReg(uint8_t reg, uint8_t value) {
    return writeBlock(reg, &value, 1);
}

int setRegBits(uint8_t reg, uint8_t mask) {
    uint8_t value = 0;
    // A failed read stops here, so a made-up value never reaches the chip. Read and write are two
    // transfers, and only the caller's lock keeps other threads from changing the register between
    // them.
    if (readReg(reg, &value) != 0) return -1;
    return writeReg(reg, static_cast<uint8_t>(value | mask));
}

int clearRegBits(uint8_t reg, uint8_t mask) {
    uint8_t value = 0;
    if (readReg(reg, &value) != 0) return -1;
    // Clearing mask 0x81 in a register holding 0x83 writes back 0x02.
    return writeReg(reg, static_cast<uint8_t>(value & ~mask));
}

std::recursive_mutex& libraryMutex() {
    // Recursive because exported calls may call one another while holding it. As a function-local
    // static it is built on first use, which avoids depending on the start-up order of other
    // files.
    static std::recursive_mutex mutex;
    return mutex;
}

void sleepMs(int ms) {
    // An installed hook replaces the real wait entirely; setting it back to null restores usleep.
    if (g_sleepHook)
        g_sleepHook(ms);
    else
        usleep(static_cast<useconds_t>(ms) * 1000);
}

void setSleepHook(SleepHook hook) {
    g_sleepHook = hook;
}

}  // namespace cardreader_internal

using namespace cardreader_internal;

extern "C" int cardreader_read_reg(uint8_t reg, uint8_t* value) {
    LibraryLock lock(libraryMutex());
    return value ? readReg(reg, value) : -1;
}

extern "C" int cardreader_write_reg(uint8_t reg, uint8_t value) {
    LibraryLock lock(libraryMutex());
    return writeReg(reg, value);
}

extern "C" int cardreader_set_reg_bits(uint8_t reg, uint8_t mask) {
    // Held across both the read and the write back, which makes the bit change atomic among
    // callers that take this lock.
    LibraryLock lock(libraryMutex());
    return setRegBits(reg, mask);
}

extern "C" int cardreader_clear_reg_bits(uint8_t reg, uint8_t mask) {
    LibraryLock lock(libraryMutex());
    return clearRegBits(reg, mask);
}

extern "C" int cardreader_write_block(uint8_t reg, const uint8_t* data, int length) {
    LibraryLock lock(libraryMutex());
    return writeBlock(reg, data, length);
}

extern "C" int cardreader_write_read_block(uint8_t reg, const uint8_t* data, int length, uint8_t* answer,
                                           int answer_length) {
    LibraryLock lock(libraryMutex());
    return writeReadBlock(reg, data, length, answer, answer_length);
}

// The reader chips: the chip table, the probes and the two drivers, which
// differ only in their field bits, probe and protocol register settings.

#include "platform/cardreader/cardreader_chip.h"

#include <string.h>

#include "platform/cardreader/cardreader.h"
#include "platform/cardreader/cardreader_internal.h"
#include "platform/cardreader/cardreader_bus.h"

namespace cardreader_internal {
namespace {

// Drives two reader chips through register reads and writes on the attached bus device, behind C
// entry points that take the library lock. Opening probes for a chip and stores its operation
// record in g_chip; later calls go through that record to functions shared by both chips, which
// receive the Driver they work on. A protocol load comes before card exchanges, because it fills
// the protocol registers, switches the field on and zeroes the driver's framing state. Control
// calls then change that state, and execute writes it to the chip ahead of each command.
constexpr uint8_t kChipAddress = 0x29;
// execute sleeps 1 ms after a poll that finds the command still running, so a command gets roughly
// 17 ms before it is abandoned.
constexpr int kCommandPolls = 17;
constexpr int kFlushPolls = 17;
// Counts failed register reads over a whole readFifo call, not per byte: the 16th failure ends it
// even if good reads came between.
constexpr int kFifoReadFailures = 16;
constexpr int kAuthStatusPolls = 10;
constexpr uint8_t kStatusComState = 0x07;
constexpr uint8_t kStatusCrypto = 0x20;

enum class Op { Set, Or, AndNot };

// Steps run in array order, and the order matters: kA writes register 0x29 twice, first 0x00 and
// later 0x80. An AndNot and Or pair on one register replaces a bit group: with 0x0F and 0x0A, a
// register holding 0x35 goes to 0x30 and then 0x3A.
struct RegStep {
    Op op;
    uint8_t reg;
    uint8_t value;
};

struct ProtocolLoad {
    int type;
    uint8_t protocolByte;
    const RegStep* steps;
    int count;
};

#define STEPS(name, ...) const RegStep name[] = {__VA_ARGS__}

// FM17660
STEPS(kA, {Op::Set, 0x61, 0x80}, {Op::Set, 0x62, 0x80}, {Op::Set, 0x28, 0x89}, {Op::Set, 0x29, 0x00},
      {Op::Set, 0x2A, 0x01}, {Op::Set, 0x2B, 0x0F}, {Op::Set, 0x29, 0x80}, {Op::AndNot, 0x39, 0x0F},
      {Op::Or, 0x39, 0x00}, {Op::Or, 0x33, 0xC0});
STEPS(kB, {Op::AndNot, 0x39, 0x0F}, {Op::Or, 0x39, 0x0A}, {Op::AndNot, 0x33, 0xC0}, {Op::Set, 0x28, 0x8F},
      {Op::Set, 0x29, 0xCC}, {Op::Set, 0x2A, 0x01}, {Op::Set, 0x2B, 0x0F}, {Op::Set, 0x61, 0x80},
      {Op::Set, 0x62, 0x80});
// The last step clears the bit in 0x75 that loadProtocol sets before the FeliCa load; kKF ends the
// same way.
STEPS(kF, {Op::Set, 0x29, 0x14}, {Op::AndNot, 0x39, 0x0F}, {Op::Or, 0x39, 0x01}, {Op::Set, 0x61, 0xFF},
      {Op::Set, 0x62, 0x80}, {Op::AndNot, 0x75, 0x04});
STEPS(kV, {Op::AndNot, 0x39, 0x0F}, {Op::Or, 0x39, 0x00}, {Op::Set, 0x29, 0x60}, {Op::Set, 0x2A, 0x01},
      {Op::Set, 0x2B, 0x06}, {Op::Set, 0x61, 0x80}, {Op::Set, 0x62, 0xFF}, {Op::Set, 0x5F, 0x08},
      {Op::Set, 0x77, 0x00}, {Op::Set, 0x28, 0x81});
// FM17660K
STEPS(kKA, {Op::Or, 0x28, 0x04}, {Op::Set, 0x29, 0xFF}, {Op::Set, 0x2A, 0x00}, {Op::Set, 0x39, 0x1F},
      {Op::Set, 0x5F, 0x08}, {Op::Set, 0x61, 0xFF}, {Op::Set, 0x62, 0xC0}, {Op::Set, 0x77, 0x80},
      {Op::Or, 0x33, 0xC0}, {Op::Set, 0x0B, 0x00});
// Clears the 0x04 bit of register 0x28 that kKA sets.
STEPS(kKB, {Op::AndNot, 0x28, 0x04}, {Op::Set, 0x29, 0xFF}, {Op::Set, 0x2A, 0x14}, {Op::Set, 0x39, 0x1F},
      {Op::Set, 0x5F, 0x08}, {Op::Set, 0x61, 0xFF}, {Op::Set, 0x62, 0xC0}, {Op::Set, 0x77, 0x80});
STEPS(kKF, {Op::Set, 0x29, 0xFF}, {Op::Set, 0x2A, 0x14}, {Op::AndNot, 0x39, 0x3F}, {Op::Or, 0x39, 0x27},
      {Op::AndNot, 0x33, 0xC0}, {Op::Set, 0x61, 0xFF}, {Op::Set, 0x62, 0x80}, {Op::Set, 0x5F, 0x08},
      {Op::AndNot, 0x75, 0x04});
STEPS(kKV, {Op::AndNot, 0x39, 0x3F}, {Op::Or, 0x39, 0x27}, {Op::AndNot, 0x33, 0xC0}, {Op::Set, 0x29, 0xFF},
      {Op::Set, 0x2A, 0x00}, {Op::Set, 0x2B, 0x06}, {Op::Set, 0x61, 0xFF}, {Op::Set, 0x62, 0x80},
      {Op::Set, 0x5F, 0x08}, {Op::Set, 0x77, 0x00});

#undef STEPS

// The count comes from sizeof, so steps must be the array itself and not a pointer to it. LOAD(5,
// 0x04, kKB) becomes {5, 0x04, kKB, 8}.
#define LOAD(type, byte, steps) {type, byte, steps, static_cast<int>(sizeof steps / sizeof steps[0])}
// findLoad looks at exactly four rows, so a row added here or in kLoadsK needs that bound changed
// too.
const ProtocolLoad kLoads[] = {LOAD(1, 0x00, kA), LOAD(5, 0x04, kB), LOAD(8, 0x13, kF), LOAD(10, 0x0A, kV)};
const ProtocolLoad kLoadsK[] = {LOAD(1, 0x00, kKA), LOAD(5, 0x04, kKB), LOAD(8, 0x13, kKF),
                                LOAD(10, 0x0A, kKV)};
#undef LOAD

struct Driver {
    const char* name;
    bool k;  // FM17660K
    const ProtocolLoad* loads;
    DriverState state;
};

Driver g_fm17660 = {"FM17660", false, kLoads, {}};
Driver g_fm17660k = {"FM17660K", true, kLoadsK, {}};

// Set together with g_chip by selectChip; -1 goes with a null g_chip.
int g_chipIndex = -1;
const ReaderChipOps* g_chip = nullptr;

int applyStep(const RegStep& s) {
    switch (s.op) {
    case Op::Set:
        return writeReg(s.reg, s.value);
    case Op::Or:
        return setRegBits(s.reg, s.value);
    case Op::AndNot:
        return clearRegBits(s.reg, s.value);
    }
    // Reached only by an op outside the three enumerators.
    return -1;
}

void softReset() {
    writeReg(kRegCommand, kCmdSoftReset);
    sleepMs(1);
}

// Sets the flush bit, then waits until the length register reads 0, so leftovers of an earlier
// exchange can't be sent or read as part of the next one.
int flushFifo() {
    if (setRegBits(kRegFifoControl, 0x10) != 0) return -1;
    for (int i = 0; i < kFlushPolls; ++i) {
        uint8_t length = 0;
        if (readReg(kRegFifoLength, &length) != 0) return -1;
        if (length == 0) return 0;
    }
    return -1;
}

int writeFifo(const uint8_t* bytes, int length) {
    for (int i = 0; i < length; ++i) {
        if (writeReg(kRegFifoData, bytes[i]) != 0) return -1;
    }
    return 0;
}

// Reads the length again before every byte, so bytes that arrive during the drain are still
// collected. Returns the number of bytes stored once the length reads 0.
int readFifo(uint8_t* buffer, int capacity) {
    int count = 0;
    int failures = 0;
    for (;;) {
        uint8_t length = 0;
        if (readReg(kRegFifoLength, &length) != 0) {
            if (++failures >= kFifoReadFailures) return -1;
            continue;
        }
        if (length == 0) return count;
        // Checks all waiting bytes at once, so an answer that is too long fails instead of being
        // cut short. With capacity 4, 2 bytes stored and 3 waiting, 5 > 4 gives -1.
        if (count + length > capacity) return -1;
        // A failed read leaves count alone, so the retry fills the same slot.
        if (readReg(kRegFifoData, &buffer[count]) != 0) {
            if (++failures >= kFifoReadFailures) return -1;
            continue;
        }
        ++count;
    }
}

// Mode 1 turns the CRC on for sending, 2 for receiving and 3 for both; other values turn both off.
int setCrcMode(int mode) {
    bool tx = mode == 1 || mode == 3;
    bool rx = mode == 2 || mode == 3;
    if ((tx ? setRegBits(kRegTxCrc, 0x01) : clearRegBits(kRegTxCrc, 0x01)) != 0) return -1;
    return rx ? setRegBits(kRegRxCrc, 0x01) : clearRegBits(kRegRxCrc, 0x01);
}

// keep marks the bits to preserve, and bits must already stand in their final position. With keep
// 0xF8 and bits 7, a register value of 0xA3 becomes 0xA7.
int setMasked(uint8_t reg, uint8_t keep, int bits) {
    uint8_t value = 0;
    if (readReg(reg, &value) != 0) return -1;
    return writeReg(reg, static_cast<uint8_t>((value & keep) | bits));
}

// Runs one chip command. The chip is idled and the FIFO emptied before the framing, CRC and data
// are written; the command goes last because it starts work on what is then in place. The answer
// stays in the FIFO for readFifo.
int execute(const DriverState& st, uint8_t command, const uint8_t* bytes, int length) {
    if (writeReg(kRegCommand, kCmdIdle) != 0 || setRegBits(kRegFifoControl, 0x80) != 0 || flushFifo() != 0 ||
        writeReg(kRegError, 0) != 0 || setMasked(kRegTxDataNumber, 0xF8, st.txLastBits) != 0 ||
        setMasked(kRegRxBitControl, 0x8F, st.rxAlign) != 0 || setCrcMode(st.crcMode) != 0 ||
        writeFifo(bytes, length) != 0 || writeReg(kRegCommand, command) != 0)
        return -1;
    for (int i = 0; i < kCommandPolls; ++i) {
        uint8_t value = 0;
        if (readReg(kRegCommand, &value) != 0) return -1;
        // The command register falls back to 0, the idle code, when the command ends. The status
        // bits are then checked too, so a chip that is not at rest counts as a failure.
        if (value == 0) {
            uint8_t status = 0;
            if (readReg(kRegStatus, &status) != 0) return -1;
            return (status & kStatusComState) == 0 ? 0 : -1;
        }
        sleepMs(1);
    }
    // Idling stops a command that ran out of polls, so it can't go on into the next call.
    writeReg(kRegCommand, kCmdIdle);
    return -1;
}

void fieldOn(Driver& d) {
    if (d.k) {
        clearRegBits(kRegCommand, 0x40);
        setRegBits(kRegDriverMode, 0x03);
    } else {
        writeReg(kRegCommand, kCmdIdle);
        setRegBits(kRegDriverMode, 0x08);
    }
    // ISO 14443 cards need about 5 ms of steady field before their first command.
    sleepMs(6);
}

void fieldOff(Driver& d) {
    if (d.k) {
        setRegBits(kRegCommand, 0x40);
        clearRegBits(kRegDriverMode, 0x03);
    } else {
        writeReg(kRegCommand, kCmdIdle);
        clearRegBits(kRegDriverMode, 0x08);
    }
}

const ProtocolLoad* findLoad(const Driver& d, int type) {
    for (int i = 0; i < 4; ++i) {
        if (d.loads[i].type == type) return &d.loads[i];
    }
    return nullptr;
}

// Starts from a soft reset because many steps change single bits and build on the register's
// current value. The protocol byte goes into the FIFO twice before the load command. The steps
// follow the load, and the field comes on last, when the settings are complete.
int loadProtocol(Driver& d, int type) {
    softReset();
    const ProtocolLoad* load = findLoad(d, type);
    if (!load) return -1;
    bool felica = type == CARDREADER_PROTO_FELICA;
    // Has to be set before the load command runs; the steps of the FeliCa tables clear it again.
    if (felica && setRegBits(0x75, 0x04) != 0) return -1;
    const uint8_t protocol[2] = {load->protocolByte, load->protocolByte};
    int rc = writeReg(kRegCommand, kCmdIdle) == 0 && flushFifo() == 0 && writeFifo(protocol, 2) == 0 &&
                     writeReg(kRegCommand, kCmdLoadProtocol) == 0
                 ? 0
                 : -1;
    if (rc == 0) {
        sleepMs(1);
        uint8_t command = 0xFF;
        // On the FM17660, types other than ISO 14443 A and B only need the command register to be
        // readable; in the other cases it must also read 0, which shows that the load has ended.
        bool checked = d.k || type == CARDREADER_PROTO_ISO14443A || type == CARDREADER_PROTO_ISO14443B;
        if (readReg(kRegCommand, &command) != 0 || (checked && command != 0)) rc = -1;
    }
    if (rc != 0) {
        // The K chip leaves the FeliCa bit set otherwise.
        if (d.k && felica) clearRegBits(0x75, 0x04);
        return -1;
    }
    for (int i = 0; i < load->count; ++i) {
        if (applyStep(load->steps[i]) != 0) return -1;
    }
    fieldOn(d);
    // Back to whole bytes and no CRC; callers choose other framing after the load.
    d.state = {};
    return 0;
}

// Leaves the field off for at least 10 ms so that cards lose power and restart. It does not switch
// the field on again.
int reset(Driver& d) {
    fieldOff(d);
    d.state = {};
    sleepMs(10);
    return 0;
}

// The K chip must report version 0xF0. The FM17660 reports 0x20, or 0 together with a register
// 0x37 that is neither 0x18 nor 0x19. The initial 0xFF matches none of these.
int probe(const Driver& d) {
    uint8_t version = 0xFF;
    int rc = readReg(kRegVersion, &version);
    cardreader_log("[%s]ret = %d CHIP VERSION REGISTER: %02x\r\n", d.name, rc, version);
    if (rc != 0) return -1;
    if (d.k) return version == 0xF0 ? 0 : -1;
    if (version == 0x20) return 0;
    if (version != 0) return -1;
    uint8_t value = 0;
    if (readReg(0x37, &value) != 0) return -1;
    return value == 0x18 || value == 0x19 ? -1 : 0;
}

int transceive(Driver& d, const uint8_t* tx, int txLength, uint8_t* rx, int rxCapacity) {
    if (!tx || txLength < 0 || !rx || rxCapacity < 0) return -1;
    writeReg(kRegCommand, kCmdIdle);
    // Stays set after the call, so later control sends use the CRC as well. Last-bit settings from
    // an earlier short-frame call stay in force here.
    d.state.crcMode = 3;
    execute(d.state, kCmdTransceive, tx, txLength);
    return readFifo(rx, rxCapacity);
}

// Loads the key into the chip and then starts the authentication, which uses that loaded key. The
// outcome is read from the crypto bit of the status register.
int mifareAuth(Driver& d, const CardReaderMifareAuth* auth) {
    if (!auth || auth->keyLength > sizeof auth->key) return -1;
    const uint8_t* uid4;
    // The chip takes four UID bytes: the whole of a 4-byte UID, or bytes 3 to 6 of a 7-byte one.
    // Other lengths are refused before the chip is touched.
    if (auth->uidLength == 4)
        uid4 = auth->uid;
    else if (auth->uidLength == 7)
        uid4 = auth->uid + 3;
    else
        return -1;
    execute(d.state, kCmdLoadKey, auth->key, auth->keyLength);
    uint8_t frame[6] = {auth->command, auth->block, uid4[0], uid4[1], uid4[2], uid4[3]};
    execute(d.state, kCmdMifareAuth, frame, sizeof frame);
    for (int i = 0; i < kAuthStatusPolls; ++i) {
        uint8_t status = 0;
        if (readReg(kRegStatus, &status) == 0 && (status & kStatusCrypto)) return 0;
    }
    return -1;
}

// Changes the framing state or runs a raw FIFO or command step. Kinds 1 to 3 are refused without a
// buffer or with a negative length or capacity.
int control(Driver& d, int kind, void* buffer, int length, int capacity) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    bool needsBuffer = kind >= 1 && kind <= 3;
    if (needsBuffer && (!bytes || length < 0 || capacity < 0)) return -1;
    switch (kind) {
    case CARDREADER_CTL_SOFT_RESET:
        softReset();
        return 0;
    case CARDREADER_CTL_READ_FIFO:
        return readFifo(bytes, capacity);
    case CARDREADER_CTL_SEND:
        return execute(d.state, kCmdTransceive, bytes, length);
    case CARDREADER_CTL_SEND_RECEIVE:
        return execute(d.state, kCmdTransceive, bytes, length) == 0 ? readFifo(bytes, capacity) : 0;
    case CARDREADER_CTL_SHORT_FRAME:
        // Sends 7 bits of the last byte and leaves crcMode alone. For a short frame without CRC,
        // CARDREADER_CTL_NO_CRC must come first: that gives {0, 0, 0} and then {7, 0, 0}, while
        // the reverse order ends at {0, 0, 0}.
        d.state.txLastBits = 7;
        d.state.rxAlign = 0;
        return 0;
    case CARDREADER_CTL_NO_CRC:
        d.state = {0, 0, 0};
        return 0;
    case CARDREADER_CTL_CRC:
    case 8:
        d.state = {0, 0, 3};
        return 0;
    case CARDREADER_CTL_MIFARE_AUTH:
        return mifareAuth(d, static_cast<const CardReaderMifareAuth*>(buffer));
    case CARDREADER_CTL_CRC_TX_ONLY:
        d.state = {0, 0, 1};
        return 0;
    default:
        return 0;
    }
}

// The drivers as the table's operation records.
template <Driver* D>
struct Ops {
    // The template argument ties the driver in at compile time, because the record's plain
    // function pointers have no room for a Driver.
    static int load(int type) { return loadProtocol(*D, type); }
    static int rst() { return reset(*D); }
    static int prb() { return probe(*D); }
    static int trx(const uint8_t* tx, int n, uint8_t* rx, int cap) { return transceive(*D, tx, n, rx, cap); }
    static int ctl(int kind, void* b, int n, int cap) { return control(*D, kind, b, n, cap); }
    static void on() { fieldOn(*D); }
    static void off() { fieldOff(*D); }
    // Filled by position, so the order must match the fields of ReaderChipOps.
    static constexpr ReaderChipOps record = {kChipAddress, load, rst, prb, trx, ctl, on, off};
};

// The slot number is the public chip number: cardreader_get_chip_type returns it and
// cardreader_open_index takes it. Moving a driver changes both.
const ReaderChipOps* const kChipTable[kChipSlots] = {nullptr, &Ops<&g_fm17660>::record, nullptr,
                                                     &Ops<&g_fm17660k>::record, nullptr};

// Takes -1 or a valid slot; unlike chipAt it does not check the upper bound.
void selectChip(int index) {
    g_chipIndex = index;
    g_chip = index >= 0 ? kChipTable[index] : nullptr;
}

// Probes one chip on every listed device of the bus type; the first device
// that answers stays open.
int scanBus(int busType, const ReaderChipOps* chip) {
    if (busFd() > 0) return 0;
    const ReaderBusOps* first = busDriver(0);
    // The bus driver in slot 0 decides which bus type can be scanned.
    if (!first || busType != first->busType) return -1;
    BusDeviceList list;
    buildDeviceList(busType, &list);
    for (int i = 0; i < list.count; ++i) {
        for (int b = 0; b < kBusDriverSlots; ++b) {
            const ReaderBusOps* bus = busDriver(b);
            if (!bus || bus->busType != busType) continue;
            int fd = bus->open(list.paths[i], static_cast<int>(strlen(list.paths[i])));
            if (fd <= 0) continue;
            // The probe reads registers through the attached bus, so attaching comes first. After
            // a failed probe the device is closed and detached before the next attempt.
            busAttach(bus, fd);
            if (chip->probe() == 0) return 0;
            bus->close(fd);
            busAttach(bus, 0);
        }
    }
    return -1;
}

}  // namespace

const ReaderChipOps* chipAt(int index) {
    return index >= 0 && index < kChipSlots ? kChipTable[index] : nullptr;
}

DriverState driverState(int chipIndex) {
    return chipIndex == CARDREADER_CHIP_FM17660K ? g_fm17660k.state : g_fm17660.state;
}

void resetChipState() {
    busDetach();
    selectChip(-1);
    g_fm17660.state = {};
    g_fm17660k.state = {};
}

}  // namespace cardreader_internal

using namespace cardreader_internal;

extern "C" int cardreader_init(void) {
    LibraryLock lock(libraryMutex());
    // A second call must not trade the open chip for the first of the table.
    if (busFd() > 0 && g_chip) return 0;
    for (int i = 0; i < kChipSlots; ++i) {
        const ReaderChipOps* chip = kChipTable[i];
        if (!chip) continue;
        // The address must be set before the scan, since probing already talks to the chip.
        busSetAddress(chip->address);
        // Bus type 0 names no driver; the scan then tries I2C.
        if (scanBus(0, chip) == 0 || scanBus(kBusI2c, chip) == 0) {
            selectChip(i);
            return 0;
        }
    }
    return -1;
}

extern "C" int cardreader_open(const char* device_path) {
    LibraryLock lock(libraryMutex());
    if (!device_path) return -1;
    const ReaderBusOps* bus = busDriver(0);
    busDetach();
    for (int i = 0; i < kChipSlots; ++i) {
        const ReaderChipOps* chip = kChipTable[i];
        if (!chip) continue;
        // Opened anew for each chip, because a failed probe detaches the device.
        int fd = bus->open(device_path, static_cast<int>(strlen(device_path)));
        if (fd <= 0) continue;
        busAttach(bus, fd);
        busSetAddress(chip->address);
        if (chip->probe() == 0) {
            selectChip(i);
            return 0;
        }
        busDetach();
    }
    return -1;
}

extern "C" int cardreader_open_index(int bus_index, int chip_index, const char* path, int path_length) {
    LibraryLock lock(libraryMutex());
    const ReaderBusOps* bus = busDriver(bus_index);
    const ReaderChipOps* chip = chipAt(chip_index);
    // Checked before the detach, so bad arguments leave an open device as it is.
    if (!bus || !chip || !path) return -1;
    busDetach();
    int fd = bus->open(path, path_length);
    if (fd <= 0) return -1;
    busAttach(bus, fd);
    busSetAddress(chip->address);
    selectChip(chip_index);
    if (chip->probe() == 0) return 0;
    busDetach();
    selectChip(-1);
    return -1;
}

// Detaches the bus alone; the selected chip and its framing state stay as they were.
extern "C" int cardreader_close(void) {
    LibraryLock lock(libraryMutex());
    return busDetach();
}

extern "C" int cardreader_get_chip_type(void) {
    LibraryLock lock(libraryMutex());
    return g_chipIndex;
}

extern "C" int cardreader_load_protocol(int type) {
    LibraryLock lock(libraryMutex());
    return g_chip ? g_chip->loadProtocol(type) : -1;
}

extern "C" int cardreader_reset(void) {
    LibraryLock lock(libraryMutex());
    return g_chip ? g_chip->reset() : -1;
}

extern "C" int cardreader_transceive(const uint8_t* tx, int tx_length, uint8_t* rx, int rx_capacity) {
    LibraryLock lock(libraryMutex());
    return g_chip ? g_chip->transceive(tx, tx_length, rx, rx_capacity) : -1;
}

extern "C" int cardreader_control(int kind, void* buffer, int length, int capacity) {
    LibraryLock lock(libraryMutex());
    return g_chip ? g_chip->control(kind, buffer, length, capacity) : -1;
}

extern "C" void cardreader_field_on(void) {
    LibraryLock lock(libraryMutex());
    if (g_chip) g_chip->fieldOn();
}

extern "C" void cardreader_field_off(void) {
    LibraryLock lock(libraryMutex());
    if (g_chip) g_chip->fieldOff();
}

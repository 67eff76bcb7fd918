/*
 * Simulates a reader chip behind I2C register access. Writes fill the FIFO, and a write to the
 * command register runs the command at once, within that same write. A transceive turns the FIFO
 * into a frame, offers it to the cards of the loaded protocol and puts a single answer back into
 * the FIFO for i2cRead(). Code under test must therefore load a protocol and switch the field on
 * before it sends. The result of a command is read from the status register.
 */
#include "support/SimReaderChip.h"

#include <stdio.h>

namespace testsupport {

namespace {

constexpr uint8_t kCommand = 0x00, kFifoControl = 0x02, kFifoLength = 0x04, kFifoData = 0x05, kStatus = 0x0B,
                  kDriverMode = 0x28, kTxCrc = 0x2C, kRxCrc = 0x2D, kTxDataNumber = 0x2E, kVersion = 0x7F,
                  kVariant = 0x37;
constexpr uint8_t kComStateError = 0x05;
constexpr uint8_t kCrypto = 0x20;
constexpr size_t kFifoSize = 512;

// CRC_A of ISO/IEC 14443-3, low byte first: what a card appends.
Bytes crcA(const Bytes& data) {
    uint16_t crc = 0x6363;
    for (uint8_t b : data) {
        b = static_cast<uint8_t>(b ^ (crc & 0xFF));
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}

}  // namespace

SimReaderChip::SimReaderChip(int chipType) : type_(chipType) {
    regs_[kVersion] = chipType == 3 ? 0xF0 : 0x20;
}

uint8_t SimReaderChip::reg(uint8_t r) const {
    return regs_[r];
}

void SimReaderChip::i2cWrite(const uint8_t* data, size_t size) {
    if (size == 0) return;
    // A write of one byte only sets the address for the next read.
    pointer_ = data[0];
    uint8_t r = data[0];
    for (size_t i = 1; i < size; ++i) {
        writeReg(r, data[i]);
        // The address advances after each byte except at the FIFO, so one transfer can fill it.
        // Writing 2C 01 01 sets both the transmit and the receive CRC register.
        if (r != kFifoData) ++r;
    }
}

void SimReaderChip::i2cRead(uint8_t* data, size_t size) {
    // Starts from the last written address without moving it, so a repeated read begins at the
    // same register.
    uint8_t r = pointer_;
    for (size_t i = 0; i < size; ++i) {
        data[i] = readReg(r);
        if (r != kFifoData) ++r;
    }
}

uint8_t SimReaderChip::readReg(uint8_t r) {
    switch (r) {
    case kFifoLength:
        if (fifoLengthOverride >= 0) return static_cast<uint8_t>(fifoLengthOverride);
        // The register has eight bits while the FIFO holds up to 512 bytes: 300 bytes read as 255.
        return static_cast<uint8_t>(fifo_.size() > 0xFF ? 0xFF : fifo_.size());
    case kFifoData: {
        if (fifo_.empty()) return 0;
        uint8_t b = fifo_.front();
        fifo_.pop_front();
        return b;
    }
    default:
        return regs_[r];
    }
}

void SimReaderChip::writeReg(uint8_t r, uint8_t value) {
    writes.emplace_back(r, value);
    switch (r) {
    case kFifoControl:
        if (value & 0x10) fifo_.clear();
        // The flush bit acts once and is not stored: 0x90 empties the FIFO and leaves 0x80.
        regs_[r] = static_cast<uint8_t>(value & ~0x10);
        return;
    case kFifoData:
        if (fifo_.size() < kFifoSize) fifo_.push_back(value);
        return;
    case kCommand:
        // Stored before the run because runCommand() clears the command bits when it is done.
        // updateField() comes last, since the register's 0x40 bit and a soft reset can both switch
        // the field off.
        regs_[r] = value;
        runCommand(value & 0x1F);
        updateField();
        return;
    default:
        regs_[r] = value;
        if (r == kDriverMode) updateField();
        return;
    }
}

// Replaces only the low three bits, so the crypto flag in the same register survives.
void SimReaderChip::setComState(uint8_t state) {
    regs_[kStatus] = static_cast<uint8_t>((regs_[kStatus] & ~0x07) | (errorStatus ? kComStateError : state));
}

void SimReaderChip::runCommand(uint8_t command) {
    if (command == 0x00) return;
    // The command code stays in its register as if still running, and the FIFO is left untouched.
    if (commandsNeverComplete) return;
    switch (command) {
    case 0x02:  // load key
        key_.assign(fifo_.begin(), fifo_.end());
        fifo_.clear();
        setComState(0);
        break;
    case 0x03: {  // MIFARE authentication
        Bytes f(fifo_.begin(), fifo_.end());
        fifo_.clear();
        bool ok = false;
        // Expects the command, the block and four UID bytes; the key must have been loaded by an
        // earlier command.
        if (f.size() == 6 && field_ && protocol_ == SimProtocol::A) {
            Bytes uid4(f.begin() + 2, f.end());
            for (SimCard* c : cards_) {
                if (c->protocol() == protocol_ && c->powered() && !c->gone() && c->mifareAuth(f[0], f[1], key_, uid4))
                    ok = true;
            }
        }
        // A failed authentication still ends in state 0, so only the crypto bit shows the outcome.
        regs_[kStatus] = static_cast<uint8_t>(ok ? regs_[kStatus] | kCrypto : regs_[kStatus] & ~kCrypto);
        setComState(0);
        break;
    }
    case 0x07:
        transceive();
        break;
    case 0x0D:  // load protocol: receive and transmit protocol numbers
        // Only the first number selects the protocol. With fewer than two bytes the old protocol
        // stays.
        if (fifo_.size() >= 2) {
            uint8_t rx = fifo_[0];
            switch (rx) {
            case 0x00:
            case 0x04:
            case 0x13:
            case 0x0A:
                protocol_ = static_cast<SimProtocol>(rx);
                break;
            default:
                protocol_ = SimProtocol::None;
            }
        }
        fifo_.clear();
        setComState(0);
        break;
    case 0x1F:
        softReset();
        return;
    default:
        setComState(0);
        break;
    }
    // Clearing the command bits marks completion; the top two bits keep what was written.
    regs_[kCommand] &= 0xC0;
}

// The field is not touched here: the zeroed driver register takes effect when writeReg() calls
// updateField() afterwards. The loaded key stays.
void SimReaderChip::softReset() {
    uint8_t version = regs_[kVersion], variant = regs_[kVariant];
    for (uint8_t& r : regs_) r = 0;
    regs_[kVersion] = version;
    regs_[kVariant] = variant;
    fifo_.clear();
    protocol_ = SimProtocol::None;
}

void SimReaderChip::updateField() {
    // The field bits differ by type: a driver value of 0x08 switches the field on for type 1 but
    // not for type 3.
    bool on = type_ == 3 ? (regs_[kDriverMode] & 0x03) && !(regs_[kCommand] & 0x40) : (regs_[kDriverMode] & 0x08);
    // Acts on changes only, so rewriting the same value neither logs an entry nor resets the
    // cards.
    if (on == field_) return;
    field_ = on;
    air.push_back(on ? "on" : "off");
    for (SimCard* c : cards_) {
        if (on)
            c->powerOn();
        else
            c->powerOff();
    }
}

void SimReaderChip::transceive() {
    AirFrame frame;
    frame.bytes.assign(fifo_.begin(), fifo_.end());
    fifo_.clear();
    frame.lastBits = regs_[kTxDataNumber] & 0x07;
    frame.txCrc = regs_[kTxCrc] & 0x01;
    frame.rxCrc = regs_[kRxCrc] & 0x01;
    // Without a field the FIFO content is used up and the command fails, with nothing logged.
    if (!field_) {
        setComState(kComStateError);
        return;
    }
    std::string text = hex(frame.bytes);
    if (frame.lastBits) text += "/" + std::to_string(frame.lastBits);
    if (frame.txCrc) text += " crc";
    air.push_back(text);
    frames.push_back(frame);

    std::vector<AirAnswer> answers;
    for (SimCard* c : cards_) {
        // Cards of other protocols do not see the frame, so their frame counters stay put. Every
        // matching card does, and its state moves on even if the answers then collide.
        if (c->protocol() != protocol_) continue;
        if (auto a = c->deliver(frame)) answers.push_back(*a);
    }
    if (answers.size() != 1) {  // silence, or a collision
        setComState(kComStateError);
        return;
    }
    const AirAnswer& a = answers[0];
    if (!a.crc && frame.rxCrc) {  // no CRC where the chip checks one
        setComState(kComStateError);
        return;
    }
    Bytes received = a.bytes;
    // With the receive check off, the CRC reaches the FIFO as data: a one-byte answer arrives as
    // three bytes, but as one when the check is on.
    if (a.crc && !frame.rxCrc) {
        Bytes crc = crcA(a.bytes);
        received.insert(received.end(), crc.begin(), crc.end());
    }
    for (uint8_t b : received) {
        if (fifo_.size() < kFifoSize) fifo_.push_back(b);
    }
    setComState(0);
}

}  // namespace testsupport

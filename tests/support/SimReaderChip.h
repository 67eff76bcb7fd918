#pragma once
// A simulated reader chip of the FM17660 family on the fake I2C adapter: its
// register file, FIFO and commands, the RF field and the simulated cards in
// it. It logs every register write and every frame sent to the field, and
// can be told to misbehave.

#include <stdint.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeI2cAdapter.h"
#include "support/SimCards.h"

namespace testsupport {

class SimReaderChip : public I2cTarget {
public:
    // chipType 1 (FM17660, version 0x20) or 3 (FM17660K, version 0xF0); the
    // two differ in their field bits.
    explicit SimReaderChip(int chipType = 1);

    void i2cWrite(const uint8_t* data, size_t size) override;
    void i2cRead(uint8_t* data, size_t size) override;

    // The field holds these cards (the caller keeps them alive).
    void addCard(SimCard* card) {
        cards_.push_back(card);
        if (field_) card->powerOn();
    }
    void removeCards() { cards_.clear(); }

    // Registers as the code left them; version and 0x37 survive soft resets.
    uint8_t reg(uint8_t r) const;
    void setReg(uint8_t r, uint8_t value) { regs_[r] = value; }
    bool fieldOn() const { return field_; }
    SimProtocol protocol() const { return protocol_; }
    const Bytes& loadedKey() const { return key_; }

    // Every register write in order, as (register, value).
    std::vector<std::pair<uint8_t, uint8_t>> writes;
    // The air: "on", "off", and each frame sent as hex bytes, with "/<bits>"
    // for a short last byte and " crc" when sent with a CRC.
    std::vector<std::string> air;
    // Frames only, with their framing.
    std::vector<AirFrame> frames;

    // Faults.
    bool commandsNeverComplete = false;
    bool errorStatus = false;  // every command ends with an error state
    int fifoLengthOverride = -1;  // the length register reads this

private:
    void writeReg(uint8_t r, uint8_t value);
    uint8_t readReg(uint8_t r);
    void runCommand(uint8_t command);
    void transceive();
    void softReset();
    void updateField();
    void setComState(uint8_t state);

    int type_;
    uint8_t regs_[256] = {};
    uint8_t pointer_ = 0;
    std::deque<uint8_t> fifo_;
    Bytes key_;
    SimProtocol protocol_ = SimProtocol::None;
    bool field_ = false;
    std::vector<SimCard*> cards_;
};

}  // namespace testsupport

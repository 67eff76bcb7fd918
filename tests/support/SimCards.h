#pragma once
// Simulated contactless cards for the simulated reader chip, written from
// the air-interface standards (ISO/IEC 14443-3/-4, ISO/IEC 15693, the FeliCa
// polling command): each answers a frame as such a card would, or stays
// silent. Application models extend the ISO 14443-4 responder.

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// The protocol numbers the chip loads.
enum class SimProtocol : uint8_t { A = 0x00, B = 0x04, Felica = 0x13, Iso15693 = 0x0A, None = 0xFF };

struct AirFrame {
    Bytes bytes;
    int lastBits = 0;  // valid bits of the last byte, 0 = 8
    bool txCrc = false;
    bool rxCrc = false;
};

struct AirAnswer {
    Bytes bytes;
    bool crc = true;  // sent with a CRC
};

class SimCard {
public:
    explicit SimCard(SimProtocol protocol) : protocol_(protocol) {}
    virtual ~SimCard() = default;

    SimProtocol protocol() const { return protocol_; }

    // Field off: back to the power-off state. Field on: powered.
    void powerOff() {
        powered_ = false;
        onPowerOff();
    }
    void powerOn() { powered_ = true; }
    bool powered() const { return powered_; }
    bool gone() const { return gone_; }

    // A frame on the air while the card is powered in a field of its protocol.
    std::optional<AirAnswer> deliver(const AirFrame& frame);

    // The chip's MIFARE Classic authentication: true when the key and UID match.
    virtual bool mifareAuth(uint8_t /*command*/, uint8_t /*block*/, const Bytes& /*key*/, const Bytes& /*uid4*/) {
        return false;
    }

    // Faults. The card leaves the field for good once it has seen this many
    // frames (-1: never).
    int leaveAfterFrames = -1;
    // Every frame is answered with these bytes (no CRC check on the frame).
    std::optional<AirAnswer> garbage;
    // Last word on every answer: may change or drop what the model answered.
    std::function<void(const AirFrame&, std::optional<AirAnswer>&)> tamper;

    int framesSeen = 0;

protected:
    virtual std::optional<AirAnswer> receive(const AirFrame& frame) = 0;
    virtual void onPowerOff() = 0;

private:
    SimProtocol protocol_;
    bool powered_ = false;
    bool gone_ = false;
};

// An ISO 14443-A card: request, anticollision and select over its cascade
// levels, halt, RATS once per activation, and ISO 14443-4 blocks (chaining,
// waiting-time requests, DESELECT) around apdu(), which application models
// override.
class SimTypeACard : public SimCard {
public:
    // atqa: the first byte sent in the low half; sak: of the last level;
    // ats: empty for a card without ISO 14443-4.
    SimTypeACard(Bytes uid, uint16_t atqa, uint8_t sak, Bytes ats = {});

    const Bytes& uid() const { return uid_; }

    // Faults and options.
    bool wrongBcc = false;          // level 0's BCC is wrong
    int waitingTimeRequests = 0;    // S(WTX) requests before each answer
    std::vector<int> wtxScript;     // per command in order, then waitingTimeRequests
    uint8_t wtxm = 0x01;

    // What the card saw at the ISO 14443-4 level, for the tests.
    std::vector<Bytes> commands;     // complete INF fields
    int ratsAnswered = 0;
    int cid() const { return cid_; }

protected:
    // One complete command: its answer INF, or nothing to stay silent.
    virtual std::optional<Bytes> apdu(const Bytes& command);
    // A frame in the ACTIVE state that is neither HLTA nor RATS (MIFARE
    // Classic commands); nothing keeps the card silent.
    virtual std::optional<AirAnswer> activeFrame(const AirFrame& frame);
    std::optional<AirAnswer> receive(const AirFrame& frame) override;
    void onPowerOff() override;

    enum class State { Idle, Ready, Active, Protocol, Halt };
    State state() const { return state_; }
    void toHaltOrIdle();

private:
    Bytes cascadeLevel(int level) const;
    int levels() const;
    std::optional<AirAnswer> protocolFrame(const AirFrame& frame);
    AirAnswer block(uint8_t pcb, bool withCid, const Bytes& inf) const;

    Bytes uid_;
    uint16_t atqa_;
    uint8_t sak_;
    Bytes ats_;
    State state_ = State::Idle;
    bool halted_ = false;
    int level_ = 0;
    int cid_ = 0;
    bool ratsDone_ = false;
    Bytes chain_;
    std::optional<AirAnswer> pending_;
    int wtxLeft_ = 0;
};

// An ISO 14443-B card: REQB/WUPB, ATTRIB, HLTB, the identity command in a
// B-form I-block and the national-ID UID command.
class SimTypeBCard : public SimCard {
public:
    SimTypeBCard(Bytes pupi, Bytes applicationData, Bytes protocolInfo);

    Bytes identity = Bytes(8, 0);      // answered to the identity command
    Bytes nationalIdUid = Bytes(8, 0);  // answered to 00 36 00 00 08
    int attribCid() const { return cid_; }

protected:
    std::optional<AirAnswer> receive(const AirFrame& frame) override;
    void onPowerOff() override;

private:
    enum class State { Idle, Ready, Active, Halt };
    Bytes pupi_, app_, protocolInfo_;
    State state_ = State::Idle;
    int cid_ = 0;
};

// A FeliCa card answering polling with IDm and PMm.
class SimFelicaCard : public SimCard {
public:
    SimFelicaCard(Bytes idm, Bytes pmm, uint16_t systemCode = 0x8008);

protected:
    std::optional<AirAnswer> receive(const AirFrame& frame) override;
    void onPowerOff() override {}

private:
    Bytes idm_, pmm_;
    uint16_t systemCode_;
};

// An ISO 15693 tag: one-slot inventory with mask and AFI, and stay quiet.
class SimIso15693Tag : public SimCard {
public:
    // uid in the order it is sent (least significant byte first).
    explicit SimIso15693Tag(Bytes uid, uint8_t dsfid = 0, uint8_t afi = 0);

    bool quiet() const { return quiet_; }

protected:
    std::optional<AirAnswer> receive(const AirFrame& frame) override;
    void onPowerOff() override { quiet_ = false; }

private:
    Bytes uid_;
    uint8_t dsfid_, afi_;
    bool quiet_ = false;
};

// Hex text of bytes, "0A 1B", for messages and logs.
std::string hex(const Bytes& bytes);

}  // namespace testsupport

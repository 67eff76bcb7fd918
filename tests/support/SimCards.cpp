/*
 * Models contactless cards of four air protocols that answer a reader's frames or stay silent.
 * Each frame enters through SimCard::deliver(), which applies the shared faults and passes it to
 * the card's own receive(). Type A and B cards keep a state machine there, so request, selection
 * and commands must arrive in that order, while the FeliCa card keeps no state and the ISO 15693
 * tag only a quiet flag. Type A commands end in apdu(), which subclasses override. Returning
 * nullopt means silence, and a power-off puts the protocol state back to its start.
 */
#include "support/SimCards.h"

#include <stdio.h>

namespace testsupport {

std::string hex(const Bytes& bytes) {
    std::string text;
    char part[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The separator goes in front of each byte but the first, so the longest piece is a space,
        // two digits and the terminator, which fills part exactly.
        snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    return text;
}

// The frame that exceeds leaveAfterFrames is counted but not answered: with a limit of 2, the
// third frame sets gone_, and power cycles do not bring the card back. A garbage answer bypasses
// receive(), so the card's state does not move. The tamper hook also runs on silence and can turn
// it into an answer.
std::optional<AirAnswer> SimCard::deliver(const AirFrame& frame) {
    if (gone_ || !powered_) return std::nullopt;
    ++framesSeen;
    if (leaveAfterFrames >= 0 && framesSeen > leaveAfterFrames) {
        gone_ = true;
        return std::nullopt;
    }
    std::optional<AirAnswer> answer = garbage ? garbage : receive(frame);
    if (tamper) tamper(frame, answer);
    return answer;
}

// ---- ISO 14443-A ----

namespace {

// Request codes are sent as a single byte with seven valid bits and no CRC, so a full byte of the
// same value does not match.
bool isShortFrame(const AirFrame& f, uint8_t code) {
    return f.bytes.size() == 1 && f.lastBits == 7 && !f.txCrc && f.bytes[0] == code;
}

const uint8_t kSelectCodes[3] = {0x93, 0x95, 0x97};

}  // namespace

SimTypeACard::SimTypeACard(Bytes uid, uint16_t atqa, uint8_t sak, Bytes ats)
    : SimCard(SimProtocol::A), uid_(std::move(uid)), atqa_(atqa), sak_(sak), ats_(std::move(ats)) {}

int SimTypeACard::levels() const {
    // Each level before the last carries three UID bytes and the last carries four: 7 = 3 + 4
    // gives two levels, 10 = 3 + 3 + 4 gives three. Any length other than 4 or 7 counts as three
    // levels.
    return uid_.size() == 4 ? 1 : uid_.size() == 7 ? 2 : 3;
}

// Builds the four bytes the card shows at a level. For a 7-byte UID, level 0 is 0x88 with UID
// bytes 0 to 2, and level 1 is UID bytes 3 to 6.
Bytes SimTypeACard::cascadeLevel(int level) const {
    int n = levels();
    if (level == n - 1) {
        size_t start = uid_.size() - 4;
        return Bytes(uid_.begin() + static_cast<long>(start), uid_.end());
    }
    Bytes cl = {0x88};
    cl.insert(cl.end(), uid_.begin() + 3 * level, uid_.begin() + 3 * level + 3);
    return cl;
}

// Clears halted_ too, so the card answers REQA again. The recorded commands stay, which means
// wtxScript keeps counting across power cycles.
void SimTypeACard::onPowerOff() {
    state_ = State::Idle;
    halted_ = false;
    level_ = 0;
    cid_ = 0;
    ratsDone_ = false;
    chain_.clear();
    pending_.reset();
    wtxLeft_ = 0;
}

// Once halted_ is set it holds until power-off, so a card woken by WUPA that then meets a bad
// frame falls back to Halt and again needs WUPA.
void SimTypeACard::toHaltOrIdle() {
    state_ = halted_ ? State::Halt : State::Idle;
    level_ = 0;
    chain_.clear();
    pending_.reset();
}

std::optional<AirAnswer> SimTypeACard::receive(const AirFrame& f) {
    bool wupa = isShortFrame(f, 0x52);
    bool reqa = isShortFrame(f, 0x26);
    switch (state_) {
    case State::Idle:
    case State::Halt:
        if (wupa || (reqa && state_ == State::Idle)) {
            state_ = State::Ready;
            level_ = 0;
            // The ATQA goes out low byte first and without a CRC.
            return AirAnswer{{static_cast<uint8_t>(atqa_ & 0xFF), static_cast<uint8_t>(atqa_ >> 8)}, false};
        }
        return std::nullopt;
    case State::Ready: {
        Bytes cl = cascadeLevel(level_);
        uint8_t bcc = static_cast<uint8_t>(cl[0] ^ cl[1] ^ cl[2] ^ cl[3]);
        // The select check below compares with this same altered value, so a reader has to send
        // the wrong BCC back to be selected.
        if (level_ == 0 && wrongBcc) bcc ^= 0xFF;
        uint8_t sel = kSelectCodes[level_];
        const Bytes& b = f.bytes;
        // Only the anticollision frame that carries no UID bits is served. One with a partial UID
        // falls through and drops the card out of Ready.
        if (b.size() == 2 && b[0] == sel && b[1] == 0x20 && !f.txCrc && f.lastBits == 0) {
            Bytes answer = cl;
            answer.push_back(bcc);
            return AirAnswer{answer, false};
        }
        if (b.size() == 7 && b[0] == sel && b[1] == 0x70 && f.txCrc && Bytes(b.begin() + 2, b.begin() + 6) == cl &&
            b[6] == bcc) {
            // 0x04 tells the reader that the UID is incomplete and another level follows; the real
            // SAK is sent only at the last level.
            if (level_ + 1 < levels()) {
                ++level_;
                return AirAnswer{{0x04}, true};
            }
            state_ = State::Active;
            return AirAnswer{{sak_}, true};
        }
        // Any other frame ends the selection, even a repeated REQA or WUPA.
        toHaltOrIdle();
        return std::nullopt;
    }
    case State::Active:
        if (!f.txCrc) {
            toHaltOrIdle();
            return std::nullopt;
        }
        if (f.bytes == Bytes{0x50, 0x00}) {
            // Must be set before toHaltOrIdle(), which picks the state from it. A halt command is
            // acknowledged by silence.
            halted_ = true;
            toHaltOrIdle();
            return std::nullopt;
        }
        if (f.bytes.size() == 2 && f.bytes[0] == 0xE0) {
            // One RATS per activation, and only from a card that has an ATS.
            if (ats_.empty() || ratsDone_) {
                toHaltOrIdle();
                return std::nullopt;
            }
            ratsDone_ = true;
            ++ratsAnswered;
            // The low half of the RATS parameter byte is the CID: 0x51 assigns CID 1.
            cid_ = f.bytes[1] & 0x0F;
            state_ = State::Protocol;
            return AirAnswer{ats_, true};
        }
        return activeFrame(f);
    case State::Protocol:
        return protocolFrame(f);
    }
    return std::nullopt;
}

// The default treats an unknown command as an error and leaves Active. An override that wants the
// same must call toHaltOrIdle() itself.
std::optional<AirAnswer> SimTypeACard::activeFrame(const AirFrame&) {
    toHaltOrIdle();
    return std::nullopt;
}

std::optional<Bytes> SimTypeACard::apdu(const Bytes&) {
    return Bytes{0x6D, 0x00};  // instruction not supported
}

// The CID byte is included only if the reader's block had one, so callers pass on withCid from the
// received block.
AirAnswer SimTypeACard::block(uint8_t pcb, bool withCid, const Bytes& inf) const {
    AirAnswer a;
    a.bytes.push_back(static_cast<uint8_t>(pcb | (withCid ? 0x08 : 0)));
    if (withCid) a.bytes.push_back(static_cast<uint8_t>(cid_));
    a.bytes.insert(a.bytes.end(), inf.begin(), inf.end());
    return a;
}

// Handles one ISO 14443-4 block. Malformed blocks and blocks for another CID get silence and leave
// the state at Protocol, so the reader can try again.
std::optional<AirAnswer> SimTypeACard::protocolFrame(const AirFrame& f) {
    if (!f.txCrc || f.bytes.empty()) return std::nullopt;
    uint8_t pcb = f.bytes[0];
    bool withCid = pcb & 0x08;
    size_t at = 1;
    if (withCid) {
        if (f.bytes.size() < 2 || (f.bytes[1] & 0x0F) != cid_) return std::nullopt;
        ++at;
    }
    // The mask ignores the CID bit, so 0xC2 and 0xCA both match. The reply can be built after the
    // state change because toHaltOrIdle() leaves cid_ alone.
    if ((pcb & 0xF7) == 0xC2) {  // DESELECT
        halted_ = true;
        toHaltOrIdle();
        return block(0xC2, withCid, {});
    }
    if ((pcb & 0xF7) == 0xF2) {  // waiting-time extension answered
        if (!pending_) return std::nullopt;
        // With two requests configured, the command itself draws the first and sets wtxLeft_ to 1,
        // the reader's first reply draws the second, and its second reply releases the held
        // answer.
        if (wtxLeft_ > 0) {
            --wtxLeft_;
            return block(0xF2, withCid, {wtxm});
        }
        std::optional<AirAnswer> answer = pending_;
        pending_.reset();
        return answer;
    }
    // R-blocks fail this test and get silence, so an answer is not repeated on request. The block
    // number is echoed but not checked, so an I-block sent twice runs its command twice.
    if ((pcb & 0xE2) != 0x02) return std::nullopt;  // only I-blocks from here on
    if (pcb & 0x04) ++at;                           // NAD
    // A header that announces a NAD but ends before it would put the start of the copy below past
    // the end.
    if (at > f.bytes.size()) return std::nullopt;
    chain_.insert(chain_.end(), f.bytes.begin() + static_cast<long>(at), f.bytes.end());
    // More blocks follow, so the part stays in chain_ and an R(ACK) with the same block number
    // goes back: 0x13 is answered with 0xA3.
    if (pcb & 0x10) return block(static_cast<uint8_t>(0xA2 | (pcb & 0x01)), withCid, {});
    Bytes command;
    // Swapping leaves chain_ empty for the next command, even if apdu() stays silent.
    command.swap(chain_);
    commands.push_back(command);
    std::optional<Bytes> inf = apdu(command);
    if (!inf) return std::nullopt;
    AirAnswer answer = block(static_cast<uint8_t>(0x02 | (pcb & 0x01)), withCid, *inf);
    // The command was just recorded, so its index is the last one. With a wtxScript of {0, 2}, the
    // first command is answered at once, the second after two requests, and the third uses
    // waitingTimeRequests.
    size_t index = commands.size() - 1;
    int wtx = index < wtxScript.size() ? wtxScript[index] : waitingTimeRequests;
    if (wtx > 0) {
        pending_ = answer;
        wtxLeft_ = wtx - 1;
        return block(0xF2, withCid, {wtxm});
    }
    return answer;
}

// ---- ISO 14443-B ----

SimTypeBCard::SimTypeBCard(Bytes pupi, Bytes applicationData, Bytes protocolInfo)
    : SimCard(SimProtocol::B), pupi_(std::move(pupi)), app_(std::move(applicationData)),
      protocolInfo_(std::move(protocolInfo)) {}

void SimTypeBCard::onPowerOff() {
    state_ = State::Idle;
    cid_ = 0;
}

// Requests are handled ahead of the state switch: a card in Ready or Active ignores them and keeps
// its state, and a halted one answers only WUPB.
std::optional<AirAnswer> SimTypeBCard::receive(const AirFrame& f) {
    const Bytes& b = f.bytes;
    if (!f.txCrc || b.empty()) return std::nullopt;
    if (b.size() == 3 && b[0] == 0x05) {  // REQB, or WUPB with bit 0x08
        bool wupb = b[2] & 0x08;
        if (state_ == State::Idle || (state_ == State::Halt && wupb)) {
            state_ = State::Ready;
            AirAnswer a;
            a.bytes.push_back(0x50);
            for (const Bytes* part : {&pupi_, &app_, &protocolInfo_}) a.bytes.insert(a.bytes.end(), part->begin(), part->end());
            return a;
        }
        return std::nullopt;
    }
    switch (state_) {
    case State::Ready:
        // The PUPI must match, so ATTRIB selects this card alone. The CID is the low half of the
        // ninth byte and is echoed as the answer.
        if (b.size() >= 9 && b[0] == 0x1D && Bytes(b.begin() + 1, b.begin() + 5) == pupi_) {
            cid_ = b[8] & 0x0F;
            state_ = State::Active;
            return AirAnswer{{static_cast<uint8_t>(cid_)}, true};
        }
        return std::nullopt;
    case State::Active: {
        // Unlike the type A halt, this one is confirmed with a byte.
        if (b.size() == 5 && b[0] == 0x50 && Bytes(b.begin() + 1, b.end()) == pupi_) {
            state_ = State::Halt;
            return AirAnswer{{0x00}, true};
        }
        if (b == Bytes{0x00, 0x36, 0x00, 0x00, 0x08}) {
            Bytes a = nationalIdUid;
            a.push_back(0x90);
            a.push_back(0x00);
            return AirAnswer{a, true};
        }
        uint8_t pcb = b[0];
        if ((pcb & 0xE2) == 0x02) {
            bool withCid = pcb & 0x08;
            size_t at = withCid ? 2 : 1;
            if (withCid && (b.size() < 2 || (b[1] & 0x0F) != cid_)) return std::nullopt;
            Bytes inf(b.begin() + static_cast<long>(std::min(at, b.size())), b.end());
            if (inf != Bytes{0x90, 0x32, 0x03, 0x00, 0x00, 0x00}) return std::nullopt;
            // Header, eight bytes of card data, the identity, the status.
            Bytes a = {pcb};
            // The PCB is echoed with its CID bit, so the CID byte has to follow whenever that bit
            // is set.
            if (withCid) a.push_back(static_cast<uint8_t>(cid_));
            a.insert(a.end(), {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17});
            a.insert(a.end(), identity.begin(), identity.end());
            a.push_back(0x90);
            a.push_back(0x00);
            return AirAnswer{a, true};
        }
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// ---- FeliCa ----

SimFelicaCard::SimFelicaCard(Bytes idm, Bytes pmm, uint16_t systemCode)
    : SimCard(SimProtocol::Felica), idm_(std::move(idm)), pmm_(std::move(pmm)), systemCode_(systemCode) {}

// The first byte is a length that counts itself, hence 6 for a six-byte frame.
std::optional<AirAnswer> SimFelicaCard::receive(const AirFrame& f) {
    const Bytes& b = f.bytes;
    if (!f.txCrc || b.size() != 6 || b[0] != 6 || b[1] != 0x00) return std::nullopt;
    // The system code comes high byte first: 80 08 is 0x8008. 0xFFFF asks for any system.
    uint16_t wanted = static_cast<uint16_t>(b[2] << 8 | b[3]);
    if (wanted != 0xFFFF && wanted != systemCode_) return std::nullopt;
    // 18 is the length byte, the response code and eight bytes each of IDm and PMm. The
    // constructor does not check those sizes, so callers must pass eight bytes each.
    Bytes a = {18, 0x01};
    a.insert(a.end(), idm_.begin(), idm_.end());
    a.insert(a.end(), pmm_.begin(), pmm_.end());
    return AirAnswer{a, true};
}

// ---- ISO 15693 ----

SimIso15693Tag::SimIso15693Tag(Bytes uid, uint8_t dsfid, uint8_t afi)
    : SimCard(SimProtocol::Iso15693), uid_(std::move(uid)), dsfid_(dsfid), afi_(afi) {}

std::optional<AirAnswer> SimIso15693Tag::receive(const AirFrame& f) {
    const Bytes& b = f.bytes;
    if (!f.txCrc || b.size() < 2) return std::nullopt;
    uint8_t flags = b[0];
    if (b[1] == 0x01 && (flags & 0x04)) {  // inventory
        if (quiet_) return std::nullopt;
        size_t at = 2;
        if (flags & 0x10) {
            // A requested AFI of 0 matches every tag; otherwise it must equal the tag's own.
            if (b.size() <= at || (b[at] != afi_ && b[at] != 0)) return std::nullopt;
            ++at;
        }
        if (b.size() <= at) return std::nullopt;
        int maskBits = b[at++];
        // The mask length is in bits, rounded up to bytes: 12 bits take 2 bytes. The limit of 64
        // keeps the comparison within an eight-byte UID.
        size_t maskBytes = static_cast<size_t>((maskBits + 7) / 8);
        if (maskBits > 64 || b.size() != at + maskBytes) return std::nullopt;
        // Bits are compared from the least significant end, in the order the UID is sent: bit 9 is
        // bit 1 of byte 1. A mask of zero bits matches every tag.
        for (int i = 0; i < maskBits; ++i) {
            int want = (b[at + static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
            int have = (uid_[static_cast<size_t>(i / 8)] >> (i % 8)) & 1;
            if (want != have) return std::nullopt;
        }
        Bytes a = {0x00, dsfid_};
        a.insert(a.end(), uid_.begin(), uid_.end());
        return AirAnswer{a, true};
    }
    // Addressed by full UID, so other tags keep answering inventories. The flag lasts until
    // power-off.
    if (b[1] == 0x02 && (flags & 0x20) && b.size() == 10 && Bytes(b.begin() + 2, b.end()) == uid_) {
        quiet_ = true;  // stay quiet is never answered
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace testsupport

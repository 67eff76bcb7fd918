// Fuzzes the card-reader library's handling of card answers. The first byte
// of the input picks one of two modes:
// - bit 0 clear, scripted: every answer of the simulated cards (one per
//   protocol) comes from the input, and each protocol step, the card
//   applications (SL3, DESFire, CPU-card APDUs, phone credential) and the
//   read policy under a few settings (byte 1) run against them;
// - bit 0 set, honest start: one simulated card that knows the keys answers
//   honestly until frame k and the input answers from then on, so DESFire
//   authentication and reads, MIFARE Plus reads, CPU-card authentication,
//   card making and the configured reads of the policy see hostile answers
//   after a valid start. Bytes 1, 2 and 3 are the operation, its variant
//   (key type, second form, fill on failure) and k.
// The answers follow as a script (see Script).
// Records and outputs must stay within their bounds, every step must end
// with the field off and no key left in the library, and an operation that
// never heard the input must succeed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "support/CardReaderRig.h"
#include "support/SimAppCards.h"

#ifndef PLATFORM_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

using namespace cardreader_internal;
using testsupport::AirAnswer;
using testsupport::AirFrame;
using testsupport::Bytes;
using testsupport::SimCard;
using testsupport::SimCipher;
using testsupport::SimCpuCard;
using testsupport::SimDesfireCard;
using testsupport::SimPlusSL3Card;
using testsupport::SimProtocol;

namespace {

// The input as a run of answers: a header byte (0xFF or the end: silence;
// bit 0x40: sent with CRC; bits 0-5: length) and its bytes.
struct Script {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t at = 0;

    std::optional<AirAnswer> next() {
        if (at >= size || data[at] == 0xFF) {
            ++at;
            return std::nullopt;
        }
        uint8_t header = data[at++];
        size_t length = header & 0x3F;
        if (length > size - at) length = size - at;
        AirAnswer a{testsupport::Bytes(data + at, data + at + length), (header & 0x40) != 0};
        at += length;
        return a;
    }
};

Script g_script;

class ScriptedCard : public SimCard {
public:
    explicit ScriptedCard(SimProtocol p) : SimCard(p) {}

protected:
    std::optional<AirAnswer> receive(const AirFrame&) override { return g_script.next(); }
    void onPowerOff() override {}
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

testsupport::CardReaderRig& rig() {
    static testsupport::CardReaderRig* rig = new testsupport::CardReaderRig();
    return *rig;
}

// A fresh library with these cards in the field and the reader's nonces fixed,
// so that answers repeat.
void start(SimCard* const* cards, size_t count) {
    resetChipState();
    resetRfState();
    resetPolicyState();
    resetDesfireState();
    rig().chip.removeCards();
    rig().clearLogs();
    for (size_t i = 0; i < count; ++i) rig().chip.addCard(cards[i]);
    if (rig().open() != 0) __builtin_trap();
    cardreader_crypto::setNonceSourceForTest(cardreader_crypto::fixedSequenceNonce);
}

// Whatever the cards answered: the field is off and no key is left.
void checkEnded() {
    check(!rig().chip.fieldOn());
    check(cardreader_crypto::stateWiped() && desfireKeysWiped() && plusKeysWiped());
}

void scripted(uint8_t settings) {
    static ScriptedCard cards[4] = {ScriptedCard(SimProtocol::A), ScriptedCard(SimProtocol::B),
                                    ScriptedCard(SimProtocol::Felica), ScriptedCard(SimProtocol::Iso15693)};
    SimCard* inField[4] = {&cards[0], &cards[1], &cards[2], &cards[3]};
    start(inField, 4);

    Iso14443aCard a;
    if (rfActivateA(&a, settings & 1) == 0) {
        check(a.uidLength == 4 || a.uidLength == 7 || a.uidLength == 10);
        check(a.atsLength <= sizeof a.ats);
    }
    uint8_t frame[8];
    int n = rfIBlockHeader(frame, a.cidSupported, a.cid, a.nadSupported, 0, 0);
    frame[n++] = 0x60;
    uint8_t rx[64];
    int capacity = sizeof rx;
    if (rfExchange(frame, n, rx, &capacity) == 0) check(capacity >= 0 && capacity <= static_cast<int>(sizeof rx));
    rfDeselect();
    rfHalt();

    const uint8_t config[2] = {0, 0};
    const uint8_t payload[15] = {};
    rfWakeupFrame(settings, config, payload);

    Iso14443bCard b;
    uint8_t out[16];
    if (rfActivateB(&b) == 0) {
        rfTypeBIdentity(out);
        rfTypeBNationalIdUid(out);
    }
    rfHalt();
    rfFelicaPoll(out, CARDREADER_PROTO_FELICA);
    rfHalt();
    Iso15693Inventory inv;
    rfInitInventory(&inv);
    rfInventory15693(&inv);
    rfHalt();

    // The applications, each with an output of exactly its size.
    const uint8_t key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    int length = 0;
    uint8_t block[16], uid[7], eight[8];
    cardreader_read_block(1, 2, key, 4, block, &length);
    cardreader_read_classic_block(1, 2, key, 5, block, &length);
    for (int keyType = 1; keyType <= 4; ++keyType) {
        std::unique_ptr<uint8_t[]> file(new uint8_t[12]);
        cardreader_desfire_read_file(0x010203, 1, key, keyType, 0, file.get(), 12, 3);
        cardreader_desfire_read_uid(uid, key, keyType);
    }
    cardreader_desfire_read_file_head(0x010203, 1, key, 4, 0, block, &length);
    int hw = 0, sw = 0;
    cardreader_desfire_get_version(&hw, &sw);
    cardreader_read_cpu_file(0x3F01, 0x0008, key, eight, 8);
    cardreader_make_card(key, key + 8, key + 16);
    if (rfActivateA(&a, 1) == 0) cardreader_read_phone_credential(eight);
    rfHalt();

    // The policy under settings the first byte picks.
    cardreader_set_phone_credential(settings & 0x02);
    cardreader_set_fill_on_fail(settings & 0x04);
    cardreader_set_typeb_id_mode((settings >> 3) & 3);
    cardreader_set_desfire_file_ex(settings & 0x20, 0x010203, 1, 4, 0, key, 1, 28, 0);
    cardreader_set_plus_slot(settings & 0x40, key, 5);
    cardreader_set_classic_block(settings & 0x80, key, 5);
    uint8_t credential[64];
    int result = cardreader_read_card(credential, 0x1F, nullptr);
    check(result == -1 || (result > 0 && result <= 28));
    checkEnded();
}

// ---- honest start ----

constexpr uint32_t kApp = 0x010203;
// 16 key bytes, then zeros: the policy's setters take 16 bytes, and as a
// 24-byte key the three DES parts still differ.
const uint8_t kKey[24] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                          0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
const uint8_t kTransport[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kCardKey[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
const uint8_t kData[8] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8};
const uint8_t kWakeupConfig[2] = {0xC1, 0xC2};
const uint8_t kWakeupPayload[15] = {0x01, 0x02};
constexpr int kPlusBlock = 6;

enum Op {
    kDesfireFilePlain,
    kDesfireFileMacs,
    kDesfireFileEnciphered,
    kDesfireHead,
    kDesfireUid,
    kDesfireVersion,
    kDesfireWakeupFile,
    kDesfireWakeupUid,
    kDesfireWakeupHead,
    kPlusRead,
    kPlusKeyRecords,
    kCpuRead,
    kCpuPrepare,
    kCpuMake,
    kPolicyDesfireFile,
    kPolicyDesfireHead,
    kPolicyDesfireUid,
    kPolicyWakeup,
    kPolicyPlus,
    kPolicyCpu,
    kOps
};

Bytes pattern(uint8_t first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

std::unique_ptr<SimDesfireCard> desfireCard(int keyType, bool atsOfFive) {
    static const SimCipher::Kind kinds[4] = {SimCipher::Des, SimCipher::Tdes2, SimCipher::Tdes3, SimCipher::Aes};
    static const size_t lengths[4] = {8, 16, 24, 16};
    std::unique_ptr<SimDesfireCard> card =
        atsOfFive ? std::make_unique<SimDesfireCard>(Bytes{0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6}, 0x0304,
                                                     Bytes{0x05, 0x75, 0x77, 0x81, 0x02})
                  : std::make_unique<SimDesfireCard>();
    Bytes key(kKey, kKey + lengths[keyType - 1]);
    card->setKey(0, 0, kinds[keyType - 1], key);
    card->setKey(kApp, 1, kinds[keyType - 1], key);
    for (uint8_t comm = 0; comm <= 3; ++comm) card->addFile(kApp, comm, comm, pattern(0x80 + 0x20 * comm, 32));
    card->addFile(kApp, 9, 3, pattern(0x50, 12));
    return card;
}

std::unique_ptr<SimPlusSL3Card> plusCard() {
    auto card = std::make_unique<SimPlusSL3Card>(Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    card->setSectorKey(kPlusBlock / 4, Bytes(kKey, kKey + 16));
    card->setBlock(kPlusBlock, pattern(0xA0, 16));
    return card;
}

std::unique_ptr<SimCpuCard> cpuCard() {
    auto card = std::make_unique<SimCpuCard>(Bytes(kTransport, kTransport + 8));
    Bytes cardKey(kCardKey, kCardKey + 8);
    card->addDf(0x3F01, cardKey, cardKey, 0x0008, pattern(0x00, 250));
    return card;
}

// An output of exactly n bytes on the heap, so a write past it shows.
struct Output {
    explicit Output(size_t n) : bytes(new uint8_t[n]), size(n) {}
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};

// Runs the operation on a card that turns to the input after frame k. An
// operation the input never answered must give what an honest card gives.
void runHonestOp(Op op, uint8_t variant, int k) {
    const int keyType = variant % 4 + 1;
    const bool second = variant & 0x04;
    std::unique_ptr<SimCard> card;
    switch (op) {
    case kPlusRead:
    case kPlusKeyRecords:
    case kPolicyPlus:
        card = plusCard();
        break;
    case kCpuRead:
    case kCpuPrepare:
    case kCpuMake:
    case kPolicyCpu:
        card = cpuCard();
        break;
    default:
        card = desfireCard(keyType, op == kPolicyWakeup);
        break;
    }
    SimCard* c = card.get();
    card->tamper = [c, k](const AirFrame&, std::optional<AirAnswer>& a) {
        if (c->framesSeen > k) a = g_script.next();
    };
    SimCard* inField[1] = {card.get()};
    start(inField, 1);

    CardReaderWakeup wakeup = {0x02, {kWakeupConfig[0], kWakeupConfig[1]}, {kWakeupPayload[0], kWakeupPayload[1]}};
    int length = 0;
    int rc = -1, expected = 0;
    switch (op) {
    case kDesfireFilePlain:
    case kDesfireFileMacs:
    case kDesfireFileEnciphered: {
        const int file = op == kDesfireFilePlain ? (second ? 1 : 0) : op == kDesfireFileMacs ? 2 : 3;
        Output out(12);
        rc = cardreader_desfire_read_file(kApp, file, kKey, keyType, 1, out.bytes.get(), 12, 3);
        expected = 0;
        break;
    }
    case kDesfireHead: {
        Output out(16);
        rc = cardreader_desfire_read_file_head(kApp, second ? 9 : 0, kKey, keyType, 1, out.bytes.get(), &length);
        check(rc != 0 || (length > 0 && length <= 16));
        expected = 0;
        break;
    }
    case kDesfireUid: {
        Output out(7);
        rc = cardreader_desfire_read_uid(out.bytes.get(), kKey, keyType);
        expected = 7;
        break;
    }
    case kDesfireVersion: {
        int hw = 0, sw = 0;
        rc = cardreader_desfire_get_version(&hw, &sw);
        expected = 0;
        break;
    }
    case kDesfireWakeupFile: {
        Output out(8);
        rc = cardreader_desfire_read_file_wakeup(kApp, 3, kKey, keyType, 1, out.bytes.get(), 8, 4, &wakeup);
        expected = 0;
        break;
    }
    case kDesfireWakeupUid: {
        Output out(7);
        rc = cardreader_desfire_read_uid_wakeup(out.bytes.get(), kKey, keyType, kApp, 1, &wakeup);
        expected = 7;
        break;
    }
    case kDesfireWakeupHead: {
        Output out(16);
        rc = cardreader_desfire_read_head_wakeup(kApp, 9, kKey, keyType, 1, out.bytes.get(), &length, &wakeup);
        expected = 0;
        break;
    }
    case kPlusRead: {
        Output out(16);
        rc = cardreader_read_block(kPlusBlock / 4, kPlusBlock % 4, kKey, 4, out.bytes.get(), &length);
        expected = 0;
        break;
    }
    case kPlusKeyRecords: {
        CardReaderKeyRecord records[2] = {};
        records[0].flags = 2;
        records[0].blockNumber = kPlusBlock;  // all-zero key: fails
        records[1] = records[0];
        memcpy(records[1].aesKey, kKey, 16);
        Output out(16);
        rc = cardreader_read_with_key_records(records, 2, out.bytes.get(), &length);
        expected = 1;
        break;
    }
    case kCpuRead: {
        const int n = 1 + variant % 250;
        Output out(static_cast<size_t>(n));
        rc = cardreader_read_cpu_file(0x3F01, 0x0008, kCardKey, out.bytes.get(), n);
        expected = n;
        break;
    }
    case kCpuPrepare:
        rc = cardreader_make_card_prepare(kTransport, kCardKey);
        expected = 0;
        break;
    case kCpuMake:
        rc = cardreader_make_card(kTransport, kCardKey, kData);
        expected = 0;
        break;
    default: {
        int answer = 8;
        switch (op) {
        case kPolicyDesfireFile:
            cardreader_set_desfire_file_ex(1, kApp, second ? 0 : 3, keyType, 1, kKey, 1, 20, 2);
            answer = 20;
            break;
        case kPolicyDesfireHead:
            cardreader_set_desfire_file(1, kApp, 9, keyType, 1, kKey);
            break;
        case kPolicyDesfireUid:
            cardreader_set_desfire_uid(1, kKey, keyType);
            answer = 7;
            break;
        case kPolicyWakeup:
            cardreader_set_wakeup_frame(1, 0x02, kWakeupConfig, kWakeupPayload);
            if (second) {
                cardreader_set_wakeup_uid_ex(1, kKey, keyType, kApp, 1);
                answer = 7;
            } else {
                cardreader_set_wakeup_file_ex(1, kApp, 3, keyType, 1, kKey, 1, 8, 0);
            }
            break;
        case kPolicyPlus:
            cardreader_set_plus_slot(1, kKey, kPlusBlock);
            break;
        default:
            cardreader_set_cpu_card(1, 0x3F01, kCardKey, 0x0008);
            break;
        }
        cardreader_set_fill_on_fail(variant & 0x80);
        uint8_t credential[64];
        rc = cardreader_read_card(credential, 0x1F, nullptr);
        check(rc == -1 || (rc > 0 && rc <= 28));
        expected = answer;
        break;
    }
    }
    rig().chip.removeCards();
    if (c->framesSeen <= k) check(rc == expected);
}

void honest(const uint8_t* data, size_t size) {
    if (size < 3) return;
    testsupport::fixRandomBytes();
    g_script = {data + 3, size - 3, 0};
    runHonestOp(static_cast<Op>(data[0] % kOps), data[1], data[2]);
    checkEnded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    if (data[0] & 1) {
        honest(data + 1, size - 1);
    } else {
        g_script = {data + 2, size - 2, 0};
        scripted(data[1]);
    }
    return 0;
}

#ifndef PLATFORM_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

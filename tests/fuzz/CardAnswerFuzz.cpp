// Fuzzes the card-reader library's handling of card answers: every answer of
// the simulated cards (one per protocol) comes from the fuzzer input, and
// each protocol step, the card applications (SL3, DESFire, CPU-card APDUs,
// phone credential) and the read policy under a few settings run against
// them. Records and outputs must stay within their bounds and every step
// must end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "support/CardReaderRig.h"

#ifndef PLATFORM_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

using namespace cardreader_internal;
using testsupport::AirAnswer;
using testsupport::AirFrame;
using testsupport::SimCard;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testsupport::CardReaderRig* rig = new testsupport::CardReaderRig();
    static ScriptedCard cards[4] = {ScriptedCard(SimProtocol::A), ScriptedCard(SimProtocol::B),
                                    ScriptedCard(SimProtocol::Felica), ScriptedCard(SimProtocol::Iso15693)};
    if (size < 1) return 0;
    resetChipState();
    resetRfState();
    resetPolicyState();
    resetDesfireState();
    rig->chip.removeCards();
    rig->clearLogs();
    for (ScriptedCard& c : cards) rig->chip.addCard(&c);
    if (rig->open() != 0) __builtin_trap();
    // Answers repeat only with the reader's nonces fixed.
    cardreader_crypto::setNonceSourceForTest(cardreader_crypto::fixedSequenceNonce);
    g_script = {data + 1, size - 1, 0};

    Iso14443aCard a;
    if (rfActivateA(&a, data[0] & 1) == 0) {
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
    rfWakeupFrame(data[0], config, payload);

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
    cardreader_set_phone_credential(data[0] & 0x02);
    cardreader_set_fill_on_fail(data[0] & 0x04);
    cardreader_set_typeb_id_mode((data[0] >> 3) & 3);
    cardreader_set_desfire_file_ex(data[0] & 0x20, 0x010203, 1, 4, 0, key, 1, 28, 0);
    cardreader_set_plus_slot(data[0] & 0x40, key, 5);
    cardreader_set_classic_block(data[0] & 0x80, key, 5);
    uint8_t credential[64];
    int result = cardreader_read_card(credential, 0x1F, nullptr);
    check(result == -1 || (result > 0 && result <= 28));
    return 0;
}

#ifndef PLATFORM_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

// Fuzzes the card-reader library's handling of card answers: every answer of
// the simulated cards (one per protocol) comes from the fuzzer input, and
// each protocol step runs against them. Records must stay within their
// bounds and every step must end.

#include <cstddef>
#include <cstdint>
#include <cstring>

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
    rig->chip.removeCards();
    rig->clearLogs();
    for (ScriptedCard& c : cards) rig->chip.addCard(&c);
    if (rig->open() != 0) __builtin_trap();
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
    return 0;
}

#ifndef PLATFORM_LIBFUZZER
int main(int argc, char** argv) {
    return replaySeedFiles(argc, argv);
}
#endif

// One card read through board control's entry, rfid_read_card, against the
// simulated reader chip, per kind of card. Reported as counters: I2C
// transfers and bytes, and the simulated time of a read, that is the bus
// time at 100 and 400 kHz plus the waits the library asked for.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "support/CardReaderRig.h"
#include "support/SimAppCards.h"

using namespace testsupport;

namespace {

// `card` makes a new card for each run. `settings` configures the reader for it and may be empty
// when the card needs no setup.
struct Path {
    std::function<std::unique_ptr<SimCard>()> card;
    std::function<void()> settings;
};

// The same bytes go to the simulated card and to the reader's settings, so the two sides agree on
// the key.
const Bytes kKey16 = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
const Bytes kKey6 = {1, 2, 3, 4, 5, 6};

// Runs one case: opens the rig, presents the card, applies the settings, makes one uncounted read,
// then divides the growth of the rig's counters by the number of timed reads.
void readCard(benchmark::State& state, const Path& path) {
    CardReaderRig rig;
    if (rig.open() != 0) {
        state.SkipWithError("the simulated chip does not answer");
        return;
    }
    // Ownership stays here and the chip gets a bare pointer, so the card has to live through every
    // read below.
    std::unique_ptr<SimCard> card = path.card();
    rig.chip.addCard(card.get());
    // Calling an empty std::function throws, hence the test.
    if (path.settings) path.settings();
    uint8_t out[64];
    rfid_read_card(out, 0x1F, nullptr);  // probes the chip once
    // Baselines are taken after the first read, which keeps its one-time probe out of the
    // averages.
    long transfers = rig.adapter.transfers, messages = rig.adapter.messages, bytes = rig.adapter.bytes;
    long sleptMs = CardReaderRig::sleptMs();
    for (auto _ : state) {
        int n = rfid_read_card(out, 0x1F, nullptr);
        // A failed read ends the case, because averages over failed reads would mean nothing.
        if (n <= 0) {
            state.SkipWithError("the read failed");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
    double reads = static_cast<double>(state.iterations());
    double t = static_cast<double>(rig.adapter.transfers - transfers) / reads;
    double b = static_cast<double>(rig.adapter.bytes - bytes) / reads;
    double m = static_cast<double>(rig.adapter.messages - messages) / reads;
    double waits = static_cast<double>(CardReaderRig::sleptMs() - sleptMs) / reads;
    // Nine clocks per byte and per address byte, and two for start and stop.
    double bits = 9 * b + 11 * m;
    state.counters["i2c_transfers"] = t;
    state.counters["i2c_bytes"] = b;
    // 100 kHz is 100 bits per millisecond, so the division gives milliseconds. For example, 20
    // bytes in 4 messages are 224 bits: 2.24 ms here and 0.56 ms at 400 kHz, before the waits,
    // which do not depend on bus speed.
    state.counters["sim_ms_100kHz"] = bits / 100.0 + waits;
    state.counters["sim_ms_400kHz"] = bits / 400.0 + waits;
}

void BM_TypeAUid(benchmark::State& state) {
    readCard(state, {[] { return std::make_unique<SimClassicCard>(Bytes{1, 2, 3, 4}); }, nullptr});
}

void BM_TypeBAfterTheOthers(benchmark::State& state) {
    readCard(state, {[] { return std::make_unique<SimTypeBCard>(Bytes{1, 2, 3, 4}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0}); },
                     nullptr});
}

// Block 9 lies in sector 2, as sectors here have four blocks (9 / 4 = 2), so the card's keys are
// set for that sector. Changing the block may mean changing the sector too.
void BM_ClassicBlock(benchmark::State& state) {
    readCard(state, {[] {
                         auto c = std::make_unique<SimClassicCard>(Bytes{1, 2, 3, 4});
                         c->setKeys(2, kKey6, kKey6);
                         return c;
                     },
                     [] { cardreader_set_classic_block(1, kKey6.data(), 9); }});
}

// The same block and sector pairing as the Classic case, but with a 16-byte key.
void BM_PlusSl3Block(benchmark::State& state) {
    readCard(state, {[] {
                         auto c = std::make_unique<SimPlusSL3Card>(Bytes{1, 2, 3, 4, 5, 6, 7});
                         c->setSectorKey(2, kKey16);
                         return c;
                     },
                     [] { cardreader_set_plus_slot(1, kKey16.data(), 9); }});
}

// The application number 0x0A0B0C, key number 2 and the key bytes appear on both the card and the
// reader side and have to change together.
void BM_DesfireAesEnciphered(benchmark::State& state) {
    readCard(state, {[] {
                         auto c = std::make_unique<SimDesfireCard>();
                         c->setKey(0x0A0B0C, 2, SimCipher::Aes, kKey16);
                         c->addFile(0x0A0B0C, 1, 3, Bytes(32, 0x5A));
                         return c;
                     },
                     [] { cardreader_set_desfire_file_ex(1, 0x0A0B0C, 1, 4, 2, kKey16.data(), 1, 16, 0); }});
}

void BM_PhoneWithTwoWaitingTimes(benchmark::State& state) {
    readCard(state, {[] {
                         auto c = std::make_unique<SimPhoneCredential>(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
                         c->waitingTimeRequests = 2;
                         return c;
                     },
                     [] { cardreader_set_phone_credential(1); }});
}

}  // namespace

BENCHMARK(BM_TypeAUid);
BENCHMARK(BM_TypeBAfterTheOthers);
BENCHMARK(BM_ClassicBlock);
BENCHMARK(BM_PlusSl3Block);
BENCHMARK(BM_DesfireAesEnciphered);
BENCHMARK(BM_PhoneWithTwoWaitingTimes);

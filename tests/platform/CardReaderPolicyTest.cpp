// Detection, the read policy and the glue of the card-reader library against
// the simulated chip and cards.

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/CardReaderRig.h"
#include "support/SimAppCards.h"

using namespace cardreader_internal;
using testsupport::Bytes;
using testsupport::CardReaderRig;
using testsupport::SimCard;
using testsupport::SimCipher;
using testsupport::SimClassicCard;
using testsupport::SimCpuCard;
using testsupport::SimDesfireCard;
using testsupport::SimPlusSL3Card;
using testsupport::SimFelicaCard;
using testsupport::SimIso15693Tag;
using testsupport::SimPhoneCredential;
using testsupport::SimTypeACard;
using testsupport::SimTypeBCard;

namespace {

const Bytes kUid4 = {0xC1, 0xC2, 0xC3, 0xC4};
const Bytes kUid7 = {0x04, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
const Bytes kKeyA = {1, 2, 3, 4, 5, 6};
// Byte i holds 0xB0 + i, so an expected value shows the offset it was read from: 0xBC comes from
// offset 12.
const Bytes kBlock = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
                      0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};
const Bytes kPhoneId = {0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57};
// An ATS starts with its own length, so this one is five bytes long. That length puts a card on
// the path reported as detected type 64, both for plain type A cards and for the DESFire card that
// is read after a wake-up frame.
const Bytes kAts5 = {0x05, 0x78, 0x80, 0x70, 0x02};
const Bytes kFF = Bytes(8, 0xFF);

// The slot setters get a 16-byte buffer even for a six-byte Classic key. The 0xEE filler shows
// that the bytes after the sixth do not disturb a Classic read.
Bytes key16(const Bytes& key6) {
    Bytes k = key6;
    k.resize(16, 0xEE);
    return k;
}

// Block 9 lies in sector 2 (four blocks to a sector), so the keys set for sector 2 are the ones
// that open it. Key A is kKeyA and key B is six bytes of 0x77; the tests give other bytes when
// they want a refused authentication.
std::unique_ptr<SimCard> classic(Bytes uid = kUid4, uint16_t atqa = 0x0004, uint8_t sak = 0x08) {
    auto c = std::make_unique<SimClassicCard>(std::move(uid), atqa, sak);
    c->setKeys(2, kKeyA, Bytes(6, 0x77));
    c->setBlock(9, kBlock);
    return c;
}

// One row of a policy table: a card, the settings made before the read, the flags passed to it and
// the four things checked afterwards. runScenarios() turns each row into one read on a fresh rig.
struct Scenario {
    const char* name;
    // A factory and not a card, so that a row builds its own card when it runs. Null means an
    // empty field.
    std::function<std::unique_ptr<SimCard>()> card;
    std::function<void()> settings;
    // Bits 0x01, 0x02, 0x04 and 0x08 ask for type A, type B, FeliCa and ISO 15693, 0x10 adds the
    // phone credential and 0x20 is the phone-only mode. So 0x1F tries everything except
    // phone-only.
    int flags;
    // Number of bytes the read returns, or -1 when it delivers nothing.
    int result;
    Bytes bytes;
    // The type written through the read's last argument. It can be set although the read returns
    // -1, for example 8 for an ISO 15693 tag whose UID is withheld.
    int detected;
    // Expected cardreader_card_type() after the read; 240 stands for no card type.
    int code;
};

Bytes cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The order inside the loop matters: the chip is opened, the card is put in the field, the
// settings are made, and then comes the single read. A failed ASSERT returns from this helper, so
// the rows after it do not run.
void runScenarios(const std::vector<Scenario>& scenarios) {
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        CardReaderRig rig;
        ASSERT_EQ(0, rig.open());
        std::unique_ptr<SimCard> card = s.card ? s.card() : nullptr;
        // The chip gets a plain pointer, so the unique_ptr above has to keep the card alive during
        // the read.
        if (card) rig.chip.addCard(card.get());
        if (s.settings) s.settings();
        uint8_t out[64] = {};
        // No row expects -1 here, so a read that leaves the output untouched fails the comparison
        // below.
        int detected = -1;
        int n = cardreader_read_card(out, s.flags, &detected);
        EXPECT_EQ(s.result, n);
        // The buffer is compared just for a positive count; after -1 the rows make no statement
        // about its contents.
        if (n > 0) {
            EXPECT_EQ(s.bytes, Bytes(out, out + n));
        }
        EXPECT_EQ(s.detected, detected);
        EXPECT_EQ(s.code, cardreader_card_type());
        // Holds for successful and failed reads alike: the field must be off again when the read
        // returns.
        EXPECT_FALSE(rig.chip.fieldOn());
    }
}

}  // namespace

TEST(CardReaderPolicy, UidsAndIdentities) {
    // The PUPI, the identity and the national ID have different bytes, so the result shows which
    // one was read. Mode 1 picks the identity and mode 2 the national ID, eight bytes each;
    // without a mode the four-byte PUPI is returned.
    auto b = [] {
        auto c = std::make_unique<SimTypeBCard>(Bytes{0xB1, 0xB2, 0xB3, 0xB4}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0});
        c->identity = {1, 2, 3, 4, 5, 6, 7, 8};
        c->nationalIdUid = {9, 10, 11, 12, 13, 14, 15, 16};
        return c;
    };
    // The IDm counts from 1 to 8 and the PMm is all 0x99. The full-ID setting appends the second
    // to the first, which makes 16 bytes instead of 8.
    auto felica = [] { return std::make_unique<SimFelicaCard>(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes(8, 0x99)); };
    // ISO 15693 sends the UID with its lowest byte first, so the fixed 0xE0 comes last, and the
    // read returns the bytes in that order.
    auto tag = [] { return std::make_unique<SimIso15693Tag>(Bytes{0xEF, 1, 2, 3, 4, 5, 6, 0xE0}); };
    // An ATQA and SAK pair that the code table does not know still yields its UID, with code 0, as
    // for ATQA 0044 with SAK 18. In the last two rows nothing is found: the detected type stays at
    // 2, because type B is the last protocol tried, while the card code is 240.
    runScenarios({
        {"Classic, nothing configured", [] { return classic(); }, nullptr, 0x1F, 4, kUid4, 1, 8},
        {"seven-byte UID, ATQA 0044 SAK 08", [] { return classic(kUid7, 0x0044, 0x08); }, nullptr, 0x1F, 7, kUid7, 1,
         1},
        {"ATQA 0044 SAK 00", [] { return classic(kUid7, 0x0044, 0x00); }, nullptr, 0x1F, 7, kUid7, 1, 3},
        {"ATQA 0044 SAK 20", [] { return std::make_unique<SimTypeACard>(kUid7, 0x0044, 0x20, Bytes{0x02, 0x00}); },
         nullptr, 0x1F, 7, kUid7, 1, 2},
        {"ATQA 0044 SAK 18", [] { return classic(kUid7, 0x0044, 0x18); }, nullptr, 0x1F, 7, kUid7, 1, 0},
        {"ATQA 0008", [] { return classic(kUid4, 0x0008, 0x08); }, nullptr, 0x1F, 4, kUid4, 1, 9},
        {"ATQA 0344", [] { return classic(kUid7, 0x0344, 0x08); }, nullptr, 0x1F, 7, kUid7, 1, 4},
        {"ATQA 0002", [] { return classic(kUid4, 0x0002, 0x08); }, nullptr, 0x1F, 4, kUid4, 1, 0},
        {"type B PUPI", b, nullptr, 0x1F, 4, {0xB1, 0xB2, 0xB3, 0xB4}, 2, 16},
        {"type B identity", b, [] { cardreader_set_typeb_id_mode(1); }, 0x1F, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 2, 16},
        {"type B national ID", b, [] { cardreader_set_typeb_id_mode(2); }, 0x1F, 8, {9, 10, 11, 12, 13, 14, 15, 16},
         2, 16},
        {"FeliCa IDm", felica, nullptr, 0x1F, 8, {1, 2, 3, 4, 5, 6, 7, 8}, 4, 32},
        {"FeliCa IDm and PMm", felica, [] { cardreader_set_felica_full_id(1); }, 0x1F, 16,
         cat({1, 2, 3, 4, 5, 6, 7, 8}, Bytes(8, 0x99)), 4, 32},
        {"ISO 15693", tag, nullptr, 0x1F, 8, {0xEF, 1, 2, 3, 4, 5, 6, 0xE0}, 8, 48},
        {"ISO 15693 with configuredOnly", tag,
         [] {
             // The configured Classic block does not apply to a tag. With configuredOnly the UID
             // is therefore held back and the read returns -1, yet the detected type 8 and code 48
             // are still reported.
             cardreader_set_configured_only(1);
             cardreader_set_classic_block(1, kKeyA.data(), 9);
         },
         0x1F, -1, {}, 8, 48},
        {"protocol not flagged", tag, nullptr, 0x07, -1, {}, 2, 240},
        {"nothing in the field", nullptr, nullptr, 0x0F, -1, {}, 2, 240},
    });
}

TEST(CardReaderPolicy, ClassicConfiguredReads) {
    // Slot 1 holds a key that fails and slot 2 the right one, so a result from the card's block
    // proves that the read went on to the second slot. The six-byte form returns the first three
    // block bytes followed by the last three UID bytes: B0 B1 B2 C2 C3 C4.
    auto slots = [](bool sixByte) {
        return [sixByte] {
            cardreader_set_classic_slots_mode(1, sixByte);
            cardreader_set_classic_slot_at(1, 1, key16(Bytes(6, 0x42)).data(), 9);  // wrong key
            cardreader_set_classic_slot_at(2, 1, key16(kKeyA).data(), 9);
        };
    };
    // A block read without a length returns the first eight of the block's sixteen bytes.
    Bytes first8(kBlock.begin(), kBlock.begin() + 8);
    runScenarios({
        {"configuredOnly, only a Plus slot", [] { return classic(); },
         [] {
             // A Plus slot does not count as a configured read for a card with SAK 08, so nothing
             // applies to it and configuredOnly refuses the UID.
             cardreader_set_configured_only(1);
             cardreader_set_plus_slot(1, key16(kKeyA).data(), 9);
         },
         0x1F, -1, {}, 1, 8},
        {"classic block", [] { return classic(); }, [] { cardreader_set_classic_block(1, kKeyA.data(), 9); }, 0x1F, 8,
         first8, 1, 8},
        {"classic block, wrong key", [] { return classic(); },
         [] { cardreader_set_classic_block(1, Bytes(6, 0).data(), 9); }, 0x1F, -1, {}, 1, 8},
        {"classic block, wrong key, fillOnFail", [] { return classic(); },
         [] {
             // With fillOnFail a failed read returns as many 0xFF bytes as a good one would have
             // returned, here eight, in place of -1.
             cardreader_set_fill_on_fail(1);
             cardreader_set_classic_block(1, Bytes(6, 0).data(), 9);
         },
         0x1F, 8, kFF, 1, 8},
        {"partial read past the block", [] { return classic(); },
         [] { cardreader_set_classic_block_ex(1, kKeyA.data(), 9, 1, 8, 10, 5); }, 0x1F, -1, {}, 1, 8},
        {"partial read with key B", [] { return classic(); },
         [] { cardreader_set_classic_block_ex(1, Bytes(6, 0x77).data(), 9, 1, 4, 12, 6); }, 0x1F, 4,
         {0xBC, 0xBD, 0xBE, 0xBF}, 1, 8},
        {"partial read fails, fillOnFail", [] { return classic(); },
         [] {
             // The last argument picks the key: 5 for key A, 6 for key B. Key A's bytes are
             // offered as key B here, so the read fails, and the fill has the requested length of
             // five.
             cardreader_set_fill_on_fail(1);
             cardreader_set_classic_block_ex(1, kKeyA.data(), 9, 1, 5, 0, 6);
         },
         0x1F, 5, Bytes(5, 0xFF), 1, 8},
        {"slots: second enabled slot works", [] { return classic(); }, slots(false), 0x1F, 8, first8, 1, 8},
        {"slots: six-byte form", [] { return classic(); }, slots(true), 0x1F, 6,
         {0xB0, 0xB1, 0xB2, 0xC2, 0xC3, 0xC4}, 1, 8},
        {"slots: first failure fills", [] { return classic(); },
         [&] {
             // Filling ends the search: slot 1 fails and the read returns six 0xFF bytes at once,
             // although slot 2 has the right key.
             slots(true)();
             cardreader_set_fill_on_fail(1);
         },
         0x1F, 6, Bytes(6, 0xFF), 1, 8},
        {"slots mode off: classic block instead", [] { return classic(); },
         [] {
             cardreader_set_classic_slot(1, key16(kKeyA).data(), 9);
             cardreader_set_classic_block(1, kKeyA.data(), 9);
         },
         0x1F, 8, first8, 1, 8},
        {"slot index 3 is ignored", [] { return classic(); },
         [] {
             // Slots mode is on but no usable slot is set, since index 3 is dropped. That counts
             // as nothing configured and not as a failed read, so the UID comes back.
             cardreader_set_classic_slots_mode(1, 0);
             cardreader_set_classic_slot_at(3, 1, key16(kKeyA).data(), 9);
         },
         0x1F, 4, kUid4, 1, 8},
        {"ATQA 0044 reads the Classic slots without the mode", [] { return classic(kUid7, 0x0044, 0x08); },
         [] { cardreader_set_classic_slot(1, key16(kKeyA).data(), 9); }, 0x1F, 8, first8, 1, 1},
        {"ATQA 0044, all slots fail", [] { return classic(kUid7, 0x0044, 0x08); },
         [] { cardreader_set_classic_slot(1, key16(Bytes(6, 0)).data(), 9); }, 0x1F, -1, {}, 1, 1},
        {"ATQA 0008 without the CPU card configured", [] { return classic(kUid4, 0x0008, 0x08); },
         [] { cardreader_set_classic_block(1, kKeyA.data(), 9); }, 0x1F, 4, kUid4, 1, 9},
        {"configuredOnly, ATQA 0008, nothing for it", [] { return classic(kUid4, 0x0008, 0x08); },
         [] {
             // A card with ATQA 0008 does not use the Classic block setting, even when its key
             // would fit. Without configuredOnly the row above gets the UID; with it the result is
             // -1.
             cardreader_set_configured_only(1);
             cardreader_set_classic_block(1, kKeyA.data(), 9);
         },
         0x1F, -1, {}, 1, 9},
    });
}

// A partial read's offset and length must lie inside the 16-byte block,
// however large they are; what does not fit never reaches the card's block.
TEST(CardReaderPolicy, PartialClassicReadStaysInTheBlock) {
    struct Case {
        int offset, length;
        int result;
    };
    // The first two rows touch the block's limits: all sixteen bytes, and the last byte alone.
    // Length 0 is refused as well. In the INT_MAX rows the sum of offset and length does not fit
    // an int, so a bound check that simply adds the two could overflow and let them pass.
    const Case cases[] = {{0, 16, 16}, {15, 1, 1}, {16, 0, -1}, {-1, 1, -1}, {INT_MAX, 1, -1}, {1, INT_MAX, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.length));
        CardReaderRig rig;
        ASSERT_EQ(0, rig.open());
        auto card = classic();
        rig.chip.addCard(card.get());
        // Filling is on to separate two kinds of failure: a request that does not fit must return
        // -1, whereas a read that fails at the card would return 0xFF bytes.
        cardreader_set_fill_on_fail(1);
        // The length comes before the offset in this call, the reverse of their order in Case.
        cardreader_set_classic_block_ex(1, kKeyA.data(), 9, 1, c.length, c.offset, 5);
        uint8_t out[64] = {};
        ASSERT_EQ(c.result, cardreader_read_card(out, 0x1F, nullptr));
        // 30 09 is the Classic read command for block 9 as the simulated air log writes it.
        // Counting it tells whether the card was asked for the block, which the return value alone
        // cannot show.
        long blockReads = std::count(rig.chip.air.begin(), rig.chip.air.end(), "30 09 crc");
        if (c.result > 0) {
            EXPECT_EQ(Bytes(kBlock.begin() + c.offset, kBlock.begin() + c.offset + c.length), Bytes(out, out + c.result));
            EXPECT_EQ(1, blockReads);
        } else {
            // Refused before the key went to the chip or a read to the card.
            EXPECT_TRUE(rig.chip.loadedKey().empty());
            EXPECT_EQ(0, blockReads);
        }
        EXPECT_FALSE(rig.chip.fieldOn());
    }
}

TEST(CardReaderPolicy, PhoneCredentialAndAtsFiveCards) {
    auto phone = [] { return std::make_unique<SimPhoneCredential>(kPhoneId); };
    // This phone can be activated and has a UID, but gives no answer to the SELECT that starts the
    // credential exchange.
    auto silentPhone = [] {
        auto p = std::make_unique<SimPhoneCredential>(kPhoneId);
        p->answerSelect = false;
        return p;
    };
    // The UID the simulated phone shows at anticollision. ISO 14443-3 reserves a first byte of 08
    // for random UIDs, so it does not identify the phone; the credential kPhoneId does.
    const Bytes phoneUid = {0x08, 0x12, 0x34, 0x56};
    // The credential needs both flag 0x10 and its setting; with the flag alone the phone is read
    // as a type A card by its UID. Flag 0x20 needs no setting and reports type 32 instead of 16.
    // In that mode a Classic card is not accepted at all: -1 with detected type 0.
    runScenarios({
        {"phone, credential off", phone, nullptr, 0x1F, 4, phoneUid, 1, 0},
        {"phone, credential on", phone, [] { cardreader_set_phone_credential(1); }, 0x1F, 8, kPhoneId, 16, 10},
        {"board flags without the setting", phone, nullptr, 0x10 | 0x01, 4, phoneUid, 1, 0},
        {"phone silent", silentPhone, [] { cardreader_set_phone_credential(1); }, 0x1F, -1, {}, 1, 240},
        {"phone silent, UID fallback", silentPhone,
         [] {
             // With the fallback a silent phone is reported as a plain type A card, detected type
             // 1 and code 0; without it the same phone gives -1 and code 240.
             cardreader_set_phone_credential(1);
             cardreader_set_phone_uid_fallback(1);
         },
         0x1F, 4, phoneUid, 1, 0},
        {"phone-only mode", phone, nullptr, 0x20, 8, kPhoneId, 32, 10},
        {"phone-only, silent", silentPhone, nullptr, 0x20, -1, {}, 0, 240},
        {"phone-only, silent, UID fallback", silentPhone, [] { cardreader_set_phone_uid_fallback(1); }, 0x20, 4,
         phoneUid, 1, 0},
        {"phone-only, a Classic card", [] { return classic(); }, nullptr, 0x20, -1, {}, 0, 240},
        {"ATS of five, ATQA 0004", [] { return std::make_unique<SimTypeACard>(kUid7, 0x0004, 0x20, kAts5); },
         nullptr, 0x1F, 7, kUid7, 64, 11},
        {"ATS of five, ATQA 0304, nothing configured",
         [] { return std::make_unique<SimTypeACard>(kUid7, 0x0304, 0x20, kAts5); }, nullptr, 0x1F, 7, kUid7, 64, 12},
        {"ATS of five, ATQA 0304, configuredOnly, nothing for it",
         [] { return std::make_unique<SimTypeACard>(kUid7, 0x0304, 0x20, kAts5); },
         [] {
             // Unlike the Classic and ISO 15693 rows, configuredOnly does not hold back the UID
             // here: for a card with a five-byte ATS it takes effect once a wake-up read is
             // configured, as the next row shows.
             cardreader_set_configured_only(1);
             cardreader_set_classic_block(1, kKeyA.data(), 9);
         },
         0x1F, 7, kUid7, 64, 12},
        {"ATS of five, wake-up read configured but no wake-up frame, configuredOnly",
         [] { return std::make_unique<SimTypeACard>(kUid7, 0x0304, 0x20, kAts5); },
         [] {
             // The wake-up read is configured but has no frame to send, so it yields nothing.
             // configuredOnly turns that into -1; the row after this one has the same setup
             // without it and falls back to the UID.
             cardreader_set_configured_only(1);
             cardreader_set_classic_block(1, kKeyA.data(), 9);
             cardreader_set_wakeup_uid(1, key16(kKeyA).data(), 4);
         },
         0x1F, -1, {}, 64, 12},
        {"ATS of five, wake-up read configured but no wake-up frame",
         [] { return std::make_unique<SimTypeACard>(kUid7, 0x0304, 0x20, kAts5); },
         [] { cardreader_set_wakeup_uid(1, key16(kKeyA).data(), 4); }, 0x1F, 7, kUid7, 64, 12},
    });
}

TEST(CardReaderPolicy, PlusCpuAndDesfireConfiguredReads) {
    const Bytes aes = Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F};
    const Bytes des = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    // Byte i holds 0x60 + i over 32 bytes, so a partial read of four bytes from offset 10 must
    // give 6A 6B 6C 6D.
    const Bytes file = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
                        0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};
    // Returns a factory for the given ATQA, because the ATQA decides how the same Plus card and
    // slot are reported: 0004 gives code 8 and 0044 gives code 2.
    auto plus = [aes](uint16_t atqa) {
        return [aes, atqa] {
            auto c = std::make_unique<SimPlusSL3Card>(kUid7, atqa, 0x20);
            c->setSectorKey(2, aes);
            c->setBlock(9, kBlock);
            return c;
        };
    };
    auto plusSlot = [aes] { cardreader_set_plus_slot_at(1, 1, aes.data(), 9); };
    auto cpu = [des] {
        auto c = std::make_unique<SimCpuCard>(Bytes(8, 0x01));
        c->addDf(0x3F01, des, des, 0x0008, {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7});
        return c;
    };
    // The card has two keys: key 0 of application 0, used by the UID read, and key 2 of
    // application 0A0B0C, used to read file 1. The captures are copies because the returned
    // factory runs after this call has ended.
    auto desfire = [aes, file](uint16_t atqa, Bytes ats) {
        return [=] {
            auto c = std::make_unique<SimDesfireCard>(kUid7, atqa, ats);
            c->setKey(0, 0, SimCipher::Aes, aes);
            c->setKey(0x0A0B0C, 2, SimCipher::Aes, aes);
            c->addFile(0x0A0B0C, 1, 3, file);
            return c;
        };
    };
    auto desfireCard = desfire(0x0344, {0x06, 0x75, 0x77, 0x81, 0x02, 0x80});
    // The five-byte ATS sends this card down the wake-up path, while the six-byte ATS of the card
    // above leaves it with the ordinary DESFire reads and detected type 1.
    auto wakeCard = desfire(0x0304, kAts5);
    const uint8_t config[2] = {0xC1, 0xC2};
    const uint8_t payload[15] = {};
    // Each wake-up row has to set this frame along with its read; a wake-up read without a frame
    // is the failing case of the previous test. The two arrays are captured by reference and
    // outlive the run.
    auto wakeFrame = [&config, &payload] { cardreader_set_wakeup_frame(1, 0x00, config, payload); };
    Bytes first8(kBlock.begin(), kBlock.begin() + 8);
    Bytes head8(file.begin(), file.begin() + 8);
    runScenarios({
        {"Plus slots, ATQA 0004", plus(0x0004), plusSlot, 0x1F, 8, first8, 1, 8},
        {"Plus slots, ATQA 0004, always eight bytes", plus(0x0004),
         [&] {
             // The six-byte form is requested, but a Plus card with ATQA 0004 ignores it and
             // returns eight bytes.
             plusSlot();
             cardreader_set_classic_slots_mode(0, 1);
         },
         0x1F, 8, first8, 1, 8},
        {"Plus slots, ATQA 0044, six-byte form", plus(0x0044),
         [&] {
             // With ATQA 0044 the six-byte form applies: three block bytes, then A4 A5 A6, the end
             // of the seven-byte UID.
             plusSlot();
             cardreader_set_classic_slots_mode(0, 1);
         },
         0x1F, 6, {0xB0, 0xB1, 0xB2, 0xA4, 0xA5, 0xA6}, 1, 2},
        {"CPU card file", cpu, [des] { cardreader_set_cpu_card(1, 0x3F01, des.data(), 0x0008); }, 0x1F, 8,
         {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}, 1, 9},
        {"CPU card, wrong key, fillOnFail", cpu,
         [] {
             cardreader_set_fill_on_fail(1);
             cardreader_set_cpu_card(1, 0x3F01, Bytes(8, 0x55).data(), 0x0008);
         },
         0x1F, 8, kFF, 1, 9},
        {"DESFire UID", desfireCard, [aes] { cardreader_set_desfire_uid(1, aes.data(), 4); }, 0x1F, 7, kUid7, 1, 4},
        {"DESFire UID, 3K3DES from a 16-byte key: the last 8 bytes are zero",
         [aes] {
             // The library is handed 16 key bytes for a cipher that takes 24. The card's key is
             // those 16 followed by eight zeros, so the authentication succeeds if the library
             // pads in the same way.
             Bytes key = aes;
             key.resize(24, 0);
             auto c = std::make_unique<SimDesfireCard>(kUid7);
             c->setKey(0, 0, SimCipher::Tdes3, key);
             return c;
         },
         [aes] { cardreader_set_desfire_uid(1, aes.data(), 3); }, 0x1F, 7, kUid7, 1, 4},
        {"DESFire file head", desfireCard,
         [aes] { cardreader_set_desfire_file(1, 0x0A0B0C, 1, 4, 2, aes.data()); }, 0x1F, 8, head8, 1, 4},
        {"DESFire partial file", desfireCard,
         [aes] { cardreader_set_desfire_file_ex(1, 0x0A0B0C, 1, 4, 2, aes.data(), 1, 28, 4); }, 0x1F, 28,
         Bytes(file.begin() + 4, file.end()), 1, 4},
        {"DESFire partial read above 28 bytes", desfireCard,
         [aes] {
             // 28 bytes is the largest partial read, and the row above gets exactly that from
             // offset 4 to the file's end. One byte more is refused with -1, and fillOnFail does
             // not cover it.
             cardreader_set_fill_on_fail(1);
             cardreader_set_desfire_file_ex(1, 0x0A0B0C, 1, 4, 2, aes.data(), 1, 29, 0);
         },
         0x1F, -1, {}, 1, 4},
        {"DESFire diversify", desfireCard,
         [aes] {
             // Key, key number and file are the same as in the file head row that succeeds.
             // Turning diversification on is what makes the read return -1, again without a fill.
             cardreader_set_fill_on_fail(1);
             cardreader_set_desfire_file(1, 0x0A0B0C, 1, 4, 2, aes.data());
             cardreader_set_desfire_diversify(1, 7);
         },
         0x1F, -1, {}, 1, 4},
        {"DESFire wrong key, fillOnFail", desfireCard,
         [] {
             // A wrong key is a failed read and not a refused request, so it is filled, with the
             // five bytes that were asked for.
             cardreader_set_fill_on_fail(1);
             cardreader_set_desfire_file_ex(1, 0x0A0B0C, 1, 4, 2, Bytes(16, 0).data(), 1, 5, 0);
         },
         0x1F, 5, Bytes(5, 0xFF), 1, 4},
        {"wake-up UID", wakeCard,
         [&] {
             wakeFrame();
             cardreader_set_wakeup_uid(1, aes.data(), 4);
         },
         0x1F, 7, kUid7, 64, 12},
        {"wake-up file, partial", wakeCard,
         [&] {
             wakeFrame();
             cardreader_set_wakeup_file_ex(1, 0x0A0B0C, 1, 4, 2, aes.data(), 1, 4, 10);
         },
         0x1F, 4, {0x6A, 0x6B, 0x6C, 0x6D}, 64, 12},
        {"wake-up file head", wakeCard,
         [&] {
             wakeFrame();
             cardreader_set_wakeup_file(1, 0x0A0B0C, 1, 4, 2, aes.data());
         },
         0x1F, 8, head8, 64, 12},
        {"wake-up file fails, fillOnFail", wakeCard,
         [&] {
             // The key bytes are right but key number 3 was not set on the card, so the
             // authentication fails and eight fill bytes come back.
             wakeFrame();
             cardreader_set_fill_on_fail(1);
             cardreader_set_wakeup_file(1, 0x0A0B0C, 1, 4, 3, aes.data());
         },
         0x1F, 8, kFF, 64, 12},
    });
}

TEST(CardReaderPolicy, DetectionOrderEndsEachAttemptWithAHalt) {
    CardReaderRig rig;
    ASSERT_EQ(0, rig.open());
    rig.clearLogs();
    uint8_t out[16];
    int type = 0;
    uint16_t atqa = 0;
    uint8_t sak = 0;
    // Detection returns 0 for an empty field, where cardreader_read_card() returns -1.
    EXPECT_EQ(0, cardreader_detect_card(out, 0x0F, &type, &atqa, &sak));
    // Type A, FeliCa, ISO 15693 and type B are tried in this order. Each attempt has its own on
    // and off, so a card starts from power-up for the next protocol. 52/7 is the seven-bit wake-up
    // request of type A.
    EXPECT_EQ((std::vector<std::string>{"on", "52/7", "off", "on", "06 00 FF FF 00 03 crc", "off", "on", "26 01 00 crc",
                                        "off", "on", "05 00 08 crc", "off"}),
              rig.chip.air);
    EXPECT_EQ(2, type);

    // The card log names an ISO 14443-A card when the phone flag is set.
    SimClassicCard card(kUid4);
    rig.chip.addCard(&card);
    rig.clearLogs();
    // 0x11 asks for type A together with the phone flag. The return value is the UID length, four
    // here.
    EXPECT_EQ(4, cardreader_detect_card(out, 0x11, &type, &atqa, &sak));
    EXPECT_EQ("[ORGIN] SAK:08,UID LEN:4 C1 C2 C3 C4 \n", CardReaderRig::log().back());
    EXPECT_EQ(0x0004, atqa);
    EXPECT_EQ(0x08, sak);
}

// The type decides first. For type 1 the ATQA picks the code, and under 0044 the SAK splits it
// further. Phones get 10 whatever the ATQA is, and type 64 is split by ATQA alone in these rows. A
// known type with an unknown ATQA gives 0, while a type that is not a single known one, such as 0
// or 3, gives 240.
TEST(CardReaderPolicy, CardTypeCodeTable) {
    struct Row {
        int type;
        uint16_t atqa;
        uint8_t sak;
        int code;
    } rows[] = {{1, 0x0004, 0x08, 8}, {1, 0x0008, 0x20, 9}, {1, 0x0044, 0x00, 3}, {1, 0x0044, 0x08, 1},
                {1, 0x0044, 0x20, 2}, {1, 0x0044, 0x18, 0}, {1, 0x0304, 0x20, 4}, {1, 0x0344, 0x20, 4},
                {1, 0x0400, 0x08, 0}, {2, 0, 0, 16},         {4, 0, 0, 32},         {8, 0, 0, 48},
                {16, 0x0004, 0x20, 10}, {32, 0x0308, 0x20, 10}, {64, 0x0004, 0x20, 11}, {64, 0x0304, 0x20, 12},
                {64, 0x0344, 0x20, 0}, {0, 0, 0, 240},       {3, 0, 0, 240}};
    for (const Row& r : rows) EXPECT_EQ(r.code, cardTypeCode(r.type, r.atqa, r.sak)) << r.type << " " << r.atqa;
}

TEST(CardReaderGlue, ProbeLeavesMarkerFiles) {
    {
        // The rig's argument picks the simulated chip and with it the marker: 1 leads to fm17660
        // and 3 to fm17660k. Each block has its own rig, so the markers of one do not show in the
        // next.
        CardReaderRig rig(1);
        EXPECT_EQ(1, rfid_probe_chip());
        EXPECT_TRUE(rig.sandbox.exists("/tmp/fm17660"));
        EXPECT_EQ(std::vector<std::string>{"touch /tmp/fm17660"}, rig.sandbox.commands());
        EXPECT_EQ(1, rfid_probe_chip());  // ready: no second probe
        EXPECT_EQ(1u, rig.sandbox.commands().size());
        EXPECT_EQ(1, rfid_is_ready());
    }
    {
        CardReaderRig rig(3);
        EXPECT_EQ(1, rfid_probe_chip());
        EXPECT_TRUE(rig.sandbox.exists("/tmp/fm17660k"));
    }
    {
        CardReaderRig rig(1);
        rig.chip.setReg(0x7F, 0x55);  // no known chip
        EXPECT_EQ(0, rfid_probe_chip());
        // A failed probe is not remembered: the second call searches again and touches the marker
        // again, whereas a successful probe is kept.
        EXPECT_EQ(0, rfid_probe_chip());
        EXPECT_EQ((std::vector<std::string>{"touch /tmp/no_card", "touch /tmp/no_card"}), rig.sandbox.commands());
        EXPECT_TRUE(rig.sandbox.exists("/tmp/no_card"));
        // Three tries per call, two chips each.
        EXPECT_EQ(2 * 3 * 2, std::count_if(CardReaderRig::log().begin(), CardReaderRig::log().end(),
                                           [](const std::string& l) { return l.find("CHIP VERSION") != std::string::npos; }));
        uint8_t out[64];
        EXPECT_EQ(-1, rfid_read_card(out, 0x1F, nullptr));
        EXPECT_EQ(0, rfid_is_ready());
    }
}

TEST(CardReaderGlue, ReadCardThroughTheGlue) {
    CardReaderRig rig;
    auto card = classic();
    // The test neither opens the rig nor probes for the chip, so the first read has to bring the
    // reader up by itself.
    rig.chip.addCard(card.get());
    uint8_t out[64] = {};
    int type = 0;
    // A null output buffer is refused with -1 although a card is in the field.
    EXPECT_EQ(-1, rfid_read_card(nullptr, 0x1F, &type));
    EXPECT_EQ(4, rfid_read_card(out, 0x1F, &type));
    EXPECT_EQ(kUid4, Bytes(out, out + 4));
    EXPECT_EQ(1, type);
    EXPECT_EQ(8, cardreader_card_type());
    rig.chip.removeCards();
    EXPECT_EQ(-1, rfid_read_card(out, 0x1F, &type));

    char version[64];
    EXPECT_EQ(0, cardreader_get_version(version));
    EXPECT_STREQ("2.0.2.23 Tue Sep  1 13:39:14 2026", version);
}

// Covers the two copies of the key table: setters fill records, touches count uses and reorder the
// working copy, and the hundredth touch starts over from the master copy.
TEST(CardReaderGlue, KeyTableOrderedByUse) {
    CardReaderRig rig;
    // Twelve bytes are the two six-byte keys of one record.
    const uint8_t keys[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint8_t aes[16] = {0xA0};
    rfid_cache_set_keys(2, keys);
    rfid_cache_set_aes_key(4, aes);
    rfid_cache_set_block(4, 13);
    rfid_cache_set_keys(6, keys);  // outside the table
    KeyTableView t = keyTable();
    // The flags tell what a record holds. The key pair sets 1; the AES key and the block number
    // together set 6, so record 4 has both of those but no key pair.
    EXPECT_EQ(1, t.working[2].flags);
    EXPECT_EQ(6, t.working[4].flags);
    EXPECT_EQ(13, t.working[4].blockNumber);

    // A touch counts for a position of the working copy, which the sort
    // then reorders (largest count first, swapping).
    rfid_cache_touch(4);  // record 4 moves to the front
    rfid_cache_touch(0);
    rfid_cache_touch(0);
    rfid_cache_touch(2);  // record 2, now second
    // Trace: touching 4 swaps records 4 and 0, so record 4 leads with one use. Two touches of
    // position 0 raise it to three. Touching 2 gives record 2 one use and swaps it with position
    // 1. Record 0, with no flags, is left at position 4, and the total is 1 + 2 + 1 = 4.
    t = keyTable();
    EXPECT_EQ(6, t.working[0].flags);
    EXPECT_EQ(3, t.uses[0]);
    EXPECT_EQ(1, t.working[1].flags);
    EXPECT_EQ(1, t.uses[1]);
    EXPECT_EQ(0, t.working[4].flags);
    EXPECT_EQ(4, t.total);

    // Four touches are already counted, so the 95 made here bring the total to 99, the last value
    // before the reset.
    for (int i = 4; i < 99; ++i) rfid_cache_touch(0);
    EXPECT_EQ(99, keyTable().total);
    // The hundredth touch clears the total and every use count and puts the records back in their
    // original places.
    rfid_cache_touch(0);
    t = keyTable();
    EXPECT_EQ(0, t.total);
    for (int i = 0; i < kKeySlots; ++i) EXPECT_EQ(0, t.uses[i]);
    EXPECT_EQ(1, t.working[2].flags);  // back to the master copy
    EXPECT_EQ(6, t.working[4].flags);
}

TEST(CardReaderThreads, ReadsBesideReadyChecksAndSetters) {
    CardReaderRig rig;
    auto card = classic();
    rig.chip.addCard(card.get());
    // No ASSERT may stand between here and the join: it would return from the test with the thread
    // still joinable, and destroying such a thread ends the program.
    std::thread other([] {
        for (int i = 0; i < 100; ++i) {
            // Must be 1 even if this thread runs before the first read of the other one.
            EXPECT_EQ(1, rfid_is_ready());
            cardreader_set_fill_on_fail(i & 1);
            cardreader_set_classic_block(i & 1, kKeyA.data(), 9);
        }
    });
    for (int i = 0; i < 40; ++i) {
        uint8_t out[64];
        int n = rfid_read_card(out, 0x1F, nullptr);
        // Four bytes is the UID, read while the Classic block is switched off; eight is the
        // block's head, read while it is on. Either may come up as the setter runs alongside, but
        // a -1 or another count would mean a read was disturbed.
        EXPECT_TRUE(n == 4 || n == 8) << n;
    }
    other.join();
}

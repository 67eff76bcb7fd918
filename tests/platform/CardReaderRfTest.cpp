// The contactless protocol steps against simulated cards, asserting what
// went over the air.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CardReaderRig.h"

using namespace cardreader_internal;
using testsupport::AirAnswer;
using testsupport::AirFrame;
using testsupport::Bytes;
using testsupport::CardReaderRig;
using testsupport::SimCard;
using testsupport::SimFelicaCard;
using testsupport::SimIso15693Tag;
using testsupport::SimTypeACard;
using testsupport::SimTypeBCard;

namespace {

using Air = std::vector<std::string>;

// Opens the simulated chip before each test; a failed open keeps the test body from running.
class CardReaderRf : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, rig.open()); }
    // Clears the logs after adding the card, so the air log starts with the "on" of the step being
    // tested. The chip keeps the card's address, so the card must stay alive while it is in the
    // field.
    void present(SimCard& card) {
        rig.chip.addCard(&card);
        rig.clearLogs();
    }

    CardReaderRig rig;
    Iso14443aCard a = {};
};

// The high nibble of the second byte announces the interface bytes: 7 means TA, TB and TC, and 3
// in the ATS below means TA and TB. What follows them is historical bytes.
const Bytes kAtsWithTc = {0x07, 0x77, 0x80, 0x81, 0x02, 0xAA, 0xBB};  // TA, TB, TC=02: CID supported
const Bytes kAtsNoTc = {0x05, 0x38, 0x80, 0x81, 0x01};                // TA, TB only

}  // namespace

TEST_F(CardReaderRf, FourByteUid) {
    SimTypeACard card({0x11, 0x22, 0x33, 0x44}, 0x0004, 0x08);
    present(card);
    int compliant = -1;
    // rfRequestA() is called directly here, so the protocol has to be loaded first; the tests that
    // go through rfActivateA() leave that to it.
    ASSERT_EQ(0, cardreader_load_protocol(1));
    ASSERT_EQ(0, rfRequestA(&a));
    ASSERT_EQ(0, rfAnticollisionSelect(&a, &compliant));
    // 93 20 asks for the UID and 93 70 selects it. The byte after the UID is the BCC, the XOR of
    // the four: 11 ^ 22 ^ 33 ^ 44 = 44.
    EXPECT_EQ((Air{"on", "52/7", "93 20", "93 70 11 22 33 44 44 crc"}), rig.chip.air);
    EXPECT_EQ((std::vector<std::string>{"ATQA:0x00 0x04\r\n", "SAK:0x08\r\n"}), CardReaderRig::log());
    EXPECT_EQ(0x0004, a.atqa);
    EXPECT_EQ(0x08, a.sak);
    // ISO 14443-4 support is bit 0x20 of the SAK, which 08 does not have.
    EXPECT_EQ(0, compliant);
    EXPECT_EQ(4, a.uidLength);
    EXPECT_EQ(Bytes({0x11, 0x22, 0x33, 0x44}), Bytes(a.uid, a.uid + 4));
}

TEST_F(CardReaderRf, LongerUidsComeWithoutCascadeTags) {
    SimTypeACard seven({1, 2, 3, 4, 5, 6, 7}, 0x0344, 0x20, kAtsWithTc);
    present(seven);
    ASSERT_EQ(0, rfActivateA(&a, 0));
    // A seven-byte UID takes two levels. The first carries the cascade tag 88 and three UID bytes,
    // with BCC 88 ^ 01 ^ 02 ^ 03 = 88; the second carries the other four. The tag must not end up
    // in a.uid. SAK 20 then leads to the RATS, E0 80.
    EXPECT_EQ((Air{"on", "52/7", "93 20", "93 70 88 01 02 03 88 crc", "95 20", "95 70 04 05 06 07 00 crc",
                   "E0 80 crc"}),
              rig.chip.air);
    EXPECT_EQ(7, a.uidLength);
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7}), Bytes(a.uid, a.uid + 7));
    EXPECT_EQ(0x0344, a.atqa);
    EXPECT_EQ(0x20, a.sak);
    rfHalt();
    rig.chip.removeCards();

    SimTypeACard ten({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0x0004, 0x08);
    present(ten);
    ASSERT_EQ(0, rfActivateA(&a, 0));
    // Ten bytes take three levels, 93, 95 and 97, with a tag in the first two. The second BCC is
    // 88 ^ 04 ^ 05 ^ 06 = 8F. No RATS follows because SAK 08 lacks bit 0x20.
    EXPECT_EQ((Air{"on", "52/7", "93 20", "93 70 88 01 02 03 88 crc", "95 20", "95 70 88 04 05 06 8F crc", "97 20",
                   "97 70 07 08 09 0A 0C crc"}),
              rig.chip.air);
    EXPECT_EQ(10, a.uidLength);
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Bytes(a.uid, a.uid + 10));
}

TEST_F(CardReaderRf, RatsReadsTcAfterTaAndTb) {
    SimTypeACard card({0xA1, 0xA2, 0xA3, 0xA4}, 0x0004, 0x20, kAtsWithTc);
    present(card);
    ASSERT_EQ(0, rfActivateA(&a, 0));
    EXPECT_EQ(kAtsWithTc, Bytes(a.ats, a.ats + a.atsLength));
    // TC = 02 means CID supported and NAD not. Its place depends on TA and TB being present: if
    // TB, 81, were taken for TC, the two results would be swapped.
    EXPECT_EQ(1, a.cidSupported);
    EXPECT_EQ(0, a.nadSupported);
    EXPECT_EQ(0, a.cid);
    EXPECT_EQ(1, card.ratsAnswered);
    EXPECT_EQ("E0 80 crc", rig.chip.air.back());
}

TEST_F(CardReaderRf, AtsWithoutTcTriesTheNextCid) {
    SimTypeACard card({0xA1, 0xA2, 0xA3, 0xA4}, 0x0004, 0x20, kAtsNoTc);
    present(card);
    // The card answers one RATS per activation, so the second try is lost;
    // the activation stands.
    ASSERT_EQ(0, rfActivateA(&a, 0));
    // The low nibble of the RATS parameter is the CID, so the second frame offers CID 1. The lost
    // try must not overwrite the ATS or the CID of the first.
    EXPECT_EQ((Air{"E0 80 crc", "E0 81 crc"}), Air(rig.chip.air.end() - 2, rig.chip.air.end()));
    EXPECT_EQ(kAtsNoTc, Bytes(a.ats, a.ats + a.atsLength));
    EXPECT_EQ(0, a.cid);
    EXPECT_EQ(0, a.cidSupported);
    uint8_t header[3];
    // Without CID and NAD the header is the PCB byte alone.
    EXPECT_EQ(1, rfIBlockHeader(header, a.cidSupported, a.cid, a.nadSupported, 0, 0));
}

TEST_F(CardReaderRf, SkipRatsCases) {
    // The skip argument holds back the RATS for SAK 28 and for ATQA 0008, but not for ATQA 0004
    // with SAK 20. In the last row no RATS is sent even without skipping, as SAK 08 does not
    // announce ISO 14443-4.
    struct Case {
        uint16_t atqa;
        uint8_t sak;
        int skip;
        bool rats;
    } cases[] = {{0x0004, 0x28, 1, false}, {0x0008, 0x20, 1, false}, {0x0004, 0x20, 1, true},
                 {0x0004, 0x28, 0, true},  {0x0044, 0x08, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sak);
        SimTypeACard card({1, 2, 3, 4}, c.atqa, c.sak, kAtsWithTc);
        // Drops the pointer to the previous round's card, which has gone out of scope, so that the
        // new card is alone in the field.
        rig.chip.removeCards();
        present(card);
        EXPECT_EQ(0, rfActivateA(&a, c.skip));
        EXPECT_EQ(c.rats ? 1 : 0, card.ratsAnswered);
        rfHalt();
    }
}

TEST_F(CardReaderRf, BlockNumberTogglesPerHeaderAndHaltResetsIt) {
    uint8_t b[3];
    std::vector<int> pcbs;
    for (int i = 0; i < 3; ++i) {
        rfIBlockHeader(b, 0, 0, 0, 0, 0);
        pcbs.push_back(b[0]);
    }
    EXPECT_EQ(3, rfIBlockHeader(b, 1, 5, 1, 9, 1));
    pcbs.push_back(b[0]);
    // 1F is the base value 02 plus block number 01, NAD 04, CID 08 and chaining 10. The CID byte
    // comes before the NAD byte.
    EXPECT_EQ((Bytes{0x1F, 5, 9}), Bytes(b, b + 3));
    EXPECT_EQ((std::vector<int>{0x02, 0x03, 0x02, 0x1F}), pcbs);
    cardreader_load_protocol(1);
    rig.clearLogs();
    rfHalt();
    EXPECT_EQ(0, rfBlockNumber());
    EXPECT_EQ(Air{"off"}, rig.chip.air);
    // The first header after the halt has block number 0: 02 plus 08 for the CID.
    rfIBlockHeader(b, 1, 2, 0, 0, 0);
    EXPECT_EQ((Bytes{0x0A, 2}), Bytes(b, b + 2));

    // The B form never toggles.
    EXPECT_EQ(1, rfIBlockHeaderB(b, 0, 0, 0));
    EXPECT_EQ(0x02, b[0]);
    EXPECT_EQ(2, rfIBlockHeaderB(b, 1, 3, 0));
    EXPECT_EQ(0x0A, b[0]);
    rfIBlockHeaderB(b, 0, 0, 1);
    EXPECT_EQ(0x12, b[0]);
    rfIBlockHeaderB(b, 1, 3, 1);
    EXPECT_EQ(0x1A, b[0]);
    // The header with CID 2 moved the number to 1. The four B headers neither used it, since their
    // lowest bit stayed 0, nor changed it.
    EXPECT_EQ(1, rfBlockNumber());
}

namespace {

// Answers each command with its reverse and 90 00.
class EchoCard : public SimTypeACard {
public:
    EchoCard() : SimTypeACard({9, 8, 7, 6}, 0x0004, 0x20, kAtsWithTc) {}

protected:
    // The command arrives without PCB and CID. Reversing it lets the test tell the card's answer
    // from its own bytes sent back.
    std::optional<Bytes> apdu(const Bytes& c) override {
        Bytes r(c.rbegin(), c.rend());
        r.push_back(0x90);
        r.push_back(0x00);
        return r;
    }
};

}  // namespace

TEST_F(CardReaderRf, IBlockExchangeAndDeselect) {
    EchoCard card;
    present(card);
    ASSERT_EQ(0, rfActivateA(&a, 0));
    for (int i = 0; i < 2; ++i) {
        uint8_t frame[16];
        int n = rfIBlockHeader(frame, a.cidSupported, a.cid, 0, 0, 0);
        frame[n++] = 0x01;
        frame[n++] = 0x02;
        uint8_t rx[32];
        // In and out: the size of the buffer before the call, the number of bytes received after
        // it.
        int capacity = sizeof rx;
        ASSERT_EQ(0, rfExchange(frame, n, rx, &capacity));
        // The answer still has its PCB and CID in front, so a caller has to skip them to reach the
        // data. The block number in the PCB follows the loop: 0A, then 0B.
        EXPECT_EQ((Bytes{static_cast<uint8_t>(0x0A | i), 0x00, 0x02, 0x01, 0x90, 0x00}), Bytes(rx, rx + capacity));
    }
    EXPECT_EQ((Air{"0A 00 01 02 crc", "0B 00 01 02 crc"}), Air(rig.chip.air.end() - 2, rig.chip.air.end()));
    EXPECT_EQ(0, rfDeselect());
    EXPECT_EQ("C2 crc", rig.chip.air.back());
    // Halted: a second DESELECT gets no answer.
    EXPECT_EQ(-1, rfDeselect());
}

TEST_F(CardReaderRf, WakeupFrame) {
    const uint8_t config[2] = {0xC1, 0xC2};
    const uint8_t payload[15] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(0, rfWakeupFrame(0x13, config, payload));
    // 0x13 sends three of the fifteen payload bytes and 0x20, below, sends none, which matches the
    // low nibble of that byte.
    EXPECT_EQ((Air{"on", "6A 02 13 C1 C2 01 02 03 crc"}), rig.chip.air);
    // The chip must not expect a CRC on the answer to this frame, although one is sent with the
    // request.
    EXPECT_FALSE(rig.chip.frames.back().rxCrc);
    rig.clearLogs();
    EXPECT_EQ(0, rfWakeupFrame(0x20, config, payload));
    EXPECT_EQ("6A 02 20 C1 C2 crc", rig.chip.air.back());
}

TEST_F(CardReaderRf, TypeBActivationAndIdentityReads) {
    SimTypeBCard card({0xB1, 0xB2, 0xB3, 0xB4}, {0xD1, 0xD2, 0xD3, 0xD4}, {0x81, 0x91, 0xE1});
    card.identity = {1, 2, 3, 4, 5, 6, 7, 8};
    card.nationalIdUid = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
    present(card);
    Iso14443bCard b = {};
    ASSERT_EQ(0, rfActivateB(&b));
    // The ATTRIB command 1D repeats the four UID bytes so that this card alone is selected. Its
    // last byte is the CID, 1, which the identity read below then uses.
    EXPECT_EQ((Air{"on", "05 00 08 crc", "1D B1 B2 B3 B4 00 08 01 01 crc"}), rig.chip.air);
    // The ATQB is 12 bytes: the marker 50, four UID bytes, four of application data and three of
    // protocol information, which are also stored separately.
    EXPECT_EQ(Bytes({0x50, 0xB1, 0xB2, 0xB3, 0xB4, 0xD1, 0xD2, 0xD3, 0xD4, 0x81, 0x91, 0xE1}), Bytes(b.atqb, b.atqb + 12));
    EXPECT_EQ(Bytes({0xB1, 0xB2, 0xB3, 0xB4}), Bytes(b.uid, b.uid + 4));
    EXPECT_EQ(Bytes({0xD1, 0xD2, 0xD3, 0xD4}), Bytes(b.applicationData, b.applicationData + 4));
    EXPECT_EQ(Bytes({0x81, 0x91, 0xE1}), Bytes(b.protocolInfo, b.protocolInfo + 3));
    EXPECT_EQ(4, b.uidLength);
    EXPECT_EQ(1, b.attribCid);

    uint8_t out[8];
    EXPECT_EQ(8, rfTypeBIdentity(out));
    EXPECT_EQ(card.identity, Bytes(out, out + 8));
    // Goes out as an I-block, PCB 0A and CID 01 in front of the command; the national ID command
    // below is sent without such a header.
    EXPECT_EQ("0A 01 90 32 03 00 00 00 crc", rig.chip.air.back());
    EXPECT_EQ(8, rfTypeBNationalIdUid(out));
    EXPECT_EQ(card.nationalIdUid, Bytes(out, out + 8));
    EXPECT_EQ("00 36 00 00 08 crc", rig.chip.air.back());
}

TEST_F(CardReaderRf, FelicaPolling) {
    SimFelicaCard card({1, 2, 3, 4, 5, 6, 7, 8}, {11, 12, 13, 14, 15, 16, 17, 18});
    present(card);
    uint8_t out[16];
    ASSERT_EQ(0, rfFelicaPoll(out, CARDREADER_PROTO_FELICA));
    // 06 is the frame's length including itself, 00 the polling command and FF FF the wildcard
    // system code that any FeliCa card may answer.
    EXPECT_EQ((Air{"on", "06 00 FF FF 00 03 crc"}), rig.chip.air);
    // The IDm comes first, then the PMm; the length and response code bytes are stripped.
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18}), Bytes(out, out + 16));
    EXPECT_EQ(-1, rfFelicaPoll(out, 2));
}

TEST_F(CardReaderRf, Iso15693InventoryThenStayQuiet) {
    SimIso15693Tag tag({0xEF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xE0});
    present(tag);
    Iso15693Inventory inv;
    rfInitInventory(&inv);
    ASSERT_EQ(0, rfInventory15693(&inv));
    // The inventory is followed by Stay Quiet, command 02 addressed to the UID just found, so this
    // tag does not answer further inventories while it stays powered.
    EXPECT_EQ((Air{"on", "26 01 00 crc", "22 02 EF 01 02 03 04 05 06 E0 crc"}), rig.chip.air);
    EXPECT_EQ(Bytes({0xEF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xE0}), Bytes(inv.uid, inv.uid + 8));
    EXPECT_TRUE(tag.quiet());

    // A mask of 4 bits sends one byte cut to them; AFI only with its flag.
    rig.clearLogs();
    rfInitInventory(&inv);
    // 36 is the default 26 plus the AFI flag 10, so an AFI byte follows the command even though
    // its value is 00. The mask nibble F equals the low bits of the tag's first UID byte, EF, so
    // the tag still answers.
    inv.flags = 0x36;
    inv.afi = 0x00;
    inv.maskLength = 4;
    inv.mask[0] = 0x1F;
    ASSERT_EQ(0, rfInventory15693(&inv));
    EXPECT_EQ("36 01 00 04 0F", testsupport::hex(rig.chip.frames.at(0).bytes));
    // A UID has 64 bits, so a longer mask is refused.
    inv.maskLength = 65;
    EXPECT_EQ(-1, rfInventory15693(&inv));
}

TEST_F(CardReaderRf, OnlyCardsOfTheLoadedProtocolAnswer) {
    SimTypeBCard b({1, 2, 3, 4}, {0, 0, 0, 0}, {0, 0, 0});
    SimFelicaCard f({1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8});
    present(b);
    present(f);
    // Both cards stay in the field for all four calls. The two failed searches must not keep the
    // FeliCa and type B steps from loading their own protocol afterwards.
    EXPECT_EQ(-1, rfActivateA(&a, 0));
    Iso15693Inventory inv;
    rfInitInventory(&inv);
    EXPECT_EQ(-1, rfInventory15693(&inv));
    uint8_t out[16];
    EXPECT_EQ(0, rfFelicaPoll(out, CARDREADER_PROTO_FELICA));
    Iso14443bCard card;
    EXPECT_EQ(0, rfActivateB(&card));
}

TEST_F(CardReaderRf, FieldOffReturnsCardsToPowerOff) {
    SimTypeACard card({1, 2, 3, 4}, 0x0004, 0x20, kAtsNoTc);
    present(card);
    ASSERT_EQ(0, rfActivateA(&a, 0));
    rfHalt();
    ASSERT_EQ(0, rfActivateA(&a, 0));
    // Each activation offers two CIDs because the ATS has no TC, but the card answers one RATS
    // each time it is activated. Two in all shows that the halt really reset it.
    EXPECT_EQ(2, card.ratsAnswered);
}

namespace {

// One hostile answer: the step, what the card does, and the result.
struct Hostile {
    const char* name;
    std::function<std::unique_ptr<SimCard>()> card;
    std::function<int(Iso14443aCard&)> step;
    int result;
    std::function<void(const Iso14443aCard&, const CardReaderRig&)> check;
};

std::unique_ptr<SimTypeACard> typeA(Bytes uid, uint8_t sak = 0x08, Bytes ats = {}) {
    return std::make_unique<SimTypeACard>(std::move(uid), 0x0004, sak, std::move(ats));
}

// Replaces the answer to frames starting with the given byte.
template <class Card>
std::unique_ptr<Card> answering(std::unique_ptr<Card> card, uint8_t first, std::optional<AirAnswer> answer) {
    // Runs after the card has formed its answer and overwrites it, or creates one where the card
    // would be silent. Other frames pass unchanged, so the exchange gets as far as the step under
    // test.
    card->tamper = [first, answer](const AirFrame& f, std::optional<AirAnswer>& a) {
        if (!f.bytes.empty() && f.bytes[0] == first) a = answer;
    };
    return card;
}

int activate(Iso14443aCard& a) {
    return rfActivateA(&a, 0);
}

// A failed RATS does not make rfActivateA() fail, so this step calls rfRats() itself to see its
// result. No case expects -99, so a failed activation cannot pass for a rejected ATS.
int atsStep(Iso14443aCard& a) {
    if (rfActivateA(&a, 1) != 0) return -99;
    return rfRats(&a);
}

}  // namespace

TEST_F(CardReaderRf, HostileCardAnswers) {
    // The length byte, 21, agrees with the real length, so it is the limit of 20 bytes that
    // rejects this ATS.
    const Bytes longAts = {21, 0x70, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // A rejected or lost ATS must leave length 0, so that later steps do not take part of it for
    // valid.
    auto noAts = [](const Iso14443aCard& a, const CardReaderRig&) { EXPECT_EQ(0, a.atsLength); };
    // leaveAfterFrames counts the frames a card still answers. After 1 there is no UID, after 2 no
    // SAK, and after 3 just the ATS is lost, which leaves the activation at 0. With a seven-byte
    // UID, 4 ends before the second select. A wrong BCC has its own result, -2, and no select is
    // sent after it.
    std::vector<Hostile> cases = {
        {"wrong BCC", [] { auto c = typeA({1, 2, 3, 4}); c->wrongBcc = true; return c; }, activate, -2,
         [](const Iso14443aCard&, const CardReaderRig& r) { EXPECT_EQ("93 20", r.chip.air.back()); }},
        {"garbage", [] { auto c = typeA({1, 2, 3, 4}); c->garbage = AirAnswer{{1, 2, 3}, false}; return c; }, activate,
         -1, nullptr},
        {"ATQA of one byte", [] { return answering(typeA({1, 2, 3, 4}), 0x52, AirAnswer{{4}, false}); }, activate, -1,
         nullptr},
        {"UID of four bytes without BCC",
         [] { return answering(typeA({1, 2, 3, 4}), 0x93, AirAnswer{{1, 2, 3, 4}, false}); }, activate, -1, nullptr},
        {"leaves after the request", [] { auto c = typeA({1, 2, 3, 4}); c->leaveAfterFrames = 1; return c; },
         activate, -1, nullptr},
        {"leaves at the second level",
         [] { auto c = typeA({1, 2, 3, 4, 5, 6, 7}); c->leaveAfterFrames = 4; return c; }, activate, -1, nullptr},
        {"no SAK", [] { auto c = typeA({1, 2, 3, 4}); c->leaveAfterFrames = 2; return c; }, activate, -1, nullptr},
        {"ATS length byte wrong", [] { return typeA({1, 2, 3, 4}, 0x20, {0x06, 0x00, 1, 2, 3}); }, atsStep, -1, noAts},
        {"ATS above 20 bytes", [=] { return typeA({1, 2, 3, 4}, 0x20, longAts); }, atsStep, -1, noAts},
        {"TC beyond the ATS", [] { return typeA({1, 2, 3, 4}, 0x20, {0x02, 0x70}); }, atsStep, -1, nullptr},
        {"leaves before the ATS", [] { auto c = typeA({1, 2, 3, 4}, 0x20, kAtsWithTc); c->leaveAfterFrames = 3; return c; },
         activate, 0, noAts},
    };
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.name);
        std::unique_ptr<SimCard> card = h.card();
        rig.chip.removeCards();
        present(*card);
        long before = rig.adapter.transfers;
        Iso14443aCard record = {};
        EXPECT_EQ(h.result, h.step(record));
        if (h.check) h.check(record, rig);
        // Bounds the work one bad answer can cause, so retries that do not end show up as a
        // failure.
        EXPECT_LT(rig.adapter.transfers - before, 2000);
        rfHalt();
    }
}

TEST_F(CardReaderRf, HostileAnswersToTheOtherProtocols) {
    Iso14443bCard b;
    uint8_t out[16];
    {
        // Eleven bytes where an ATQB needs twelve; the first byte, 50, is the right one, so the
        // length has to be checked.
        auto card = answering(std::make_unique<SimTypeBCard>(Bytes{1, 2, 3, 4}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0}),
                              0x05, AirAnswer{Bytes(11, 0x50), true});
        present(*card);
        EXPECT_EQ(-1, rfActivateB(&b));
        rig.chip.removeCards();
    }
    {
        auto card = answering(std::make_unique<SimTypeBCard>(Bytes{1, 2, 3, 4}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0}),
                              0x1D, AirAnswer{{1, 2}, true});
        present(*card);
        EXPECT_EQ(-1, rfActivateB(&b));
        rig.chip.removeCards();
    }
    {
        // This card activates normally first. The change is installed afterwards and cuts three
        // bytes from each later answer, so both identity reads get too little data and must return
        // -1.
        auto card = std::make_unique<SimTypeBCard>(Bytes{1, 2, 3, 4}, Bytes{0, 0, 0, 0}, Bytes{0, 0, 0});
        present(*card);
        ASSERT_EQ(0, rfActivateB(&b));
        card->tamper = [](const AirFrame&, std::optional<AirAnswer>& a) {
            if (a) a->bytes.resize(a->bytes.size() - 3);
        };
        EXPECT_EQ(-1, rfTypeBIdentity(out));
        EXPECT_EQ(-1, rfTypeBNationalIdUid(out));
        rig.chip.removeCards();
    }
    {
        // Eighteen bytes, each with the value 17: the count fits a polling answer, but the length
        // byte at the front does not agree with it.
        auto card = answering(std::make_unique<SimFelicaCard>(Bytes(8, 1), Bytes(8, 2)), 0x06,
                              AirAnswer{Bytes(18, 17), true});
        present(*card);
        EXPECT_EQ(-1, rfFelicaPoll(out, CARDREADER_PROTO_FELICA));
        rig.chip.removeCards();
    }
    {
        // An inventory answer is ten bytes, flags, DSFID and the eight-byte UID, so nine are one
        // too few for a whole UID.
        auto card = answering(std::make_unique<SimIso15693Tag>(Bytes(8, 1)), 0x26, AirAnswer{Bytes(9, 0), true});
        present(*card);
        Iso15693Inventory inv;
        rfInitInventory(&inv);
        EXPECT_EQ(-1, rfInventory15693(&inv));
    }
}

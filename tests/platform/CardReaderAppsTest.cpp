// Card applications against the simulated credential cards.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CardReaderRig.h"
#include "support/SimAppCards.h"

using namespace cardreader_internal;
using testsupport::Bytes;
using testsupport::CardReaderRig;
using testsupport::SimCard;
using testsupport::SimClassicCard;
using testsupport::SimPhoneCredential;

namespace {

class CardReaderApps : public testsupport::CardReaderTest {
};

const Bytes kId = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

}  // namespace

TEST_F(CardReaderApps, PhoneCredential) {
    struct Case {
        const char* name;
        std::vector<int> wtx;  // per command: SELECT, id
        bool answerSelect;
        int result;
        // Expected sleep counter after the whole read. Requests on the SELECT add nothing, so {2,
        // 0} gives 0; those on the id add one each up to two, so {0, 2} and {0, 3} both give 2.
        long sleptOnId;
    } cases[] = {
        {"plain", {}, true, 8, 0},
        {"two waiting times on the SELECT", {2, 0}, true, 8, 0},
        {"two waiting times on the id", {0, 2}, true, 8, 2},
        {"three waiting times on the id", {0, 3}, true, -1, 2},
        {"no answer to the SELECT", {}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPhoneCredential phone(kId);
        phone.wtxScript = c.wtx;
        phone.answerSelect = c.answerSelect;
        present(phone);
        Iso14443aCard a;
        ASSERT_EQ(0, rfActivateA(&a, 1));
        // Cleared after activation, so that only sleeping inside the credential read is counted.
        CardReaderRig::sleptMs() = 0;
        uint8_t out[8] = {};
        EXPECT_EQ(c.result, cardreader_read_phone_credential(out));
        if (c.result == 8) {
            EXPECT_EQ(kId, Bytes(out, out + 8));
        }
        EXPECT_EQ(c.sleptOnId, CardReaderRig::sleptMs());
        const auto& air = rig.chip.air;
        // The exact counts show that nothing is repeated: an unanswered SELECT goes out once and
        // the id command then not at all. The block number in the first byte toggles from 02 to 03
        // between the two.
        EXPECT_EQ(1, std::count(air.begin(), air.end(), "02 00 A4 04 00 07 F0 54 41 56 52 49 4E 00 crc"));
        EXPECT_EQ(c.answerSelect ? 1 : 0, std::count(air.begin(), air.end(), "03 69 64 crc"));
        // Each waiting-time request goes back as it came, at most twice per step.
        int echoes = 0;
        // For {0, 3} this gives 0 + 2: the third request gets no echo and the read ends with -1.
        for (int w : c.wtx) echoes += std::min(w, 2);
        EXPECT_EQ(echoes, std::count(air.begin(), air.end(), "F2 01 crc"));
        // The halt is the caller's: the field is still on.
        EXPECT_TRUE(rig.chip.fieldOn());
        // The cases share one rig, so each halts before the next phone is presented.
        rfHalt();
    }
}

TEST_F(CardReaderApps, ClassicBlock) {
    const Bytes keyA = {1, 2, 3, 4, 5, 6}, keyB = {9, 8, 7, 6, 5, 4};
    const Bytes data = {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
                        0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF};
    struct Case {
        const char* name;
        Bytes uid;
        int sector, block;
        Bytes key;
        // 5 uses the key as key A and 6 as key B; 4 ends with -3, like a wrong key.
        int keyType;
        // Frames after which the card leaves; with -1 it stays. Leaving at 0 gives -2 and after 3
        // gives -4, so the result tells how far the call got.
        int leaveAfter;
        int result;
    } cases[] = {
        {"key A", {1, 2, 3, 4}, 5, 2, keyA, 5, -1, 0},
        {"key B", {1, 2, 3, 4}, 5, 2, keyB, 6, -1, 0},
        {"seven-byte UID", {1, 2, 3, 4, 5, 6, 7}, 5, 2, keyA, 5, -1, 0},
        {"wrong key", {1, 2, 3, 4}, 5, 2, keyB, 5, -1, -3},
        {"other sector's key", {1, 2, 3, 4}, 6, 2, keyA, 5, -1, -3},
        {"AES key type", {1, 2, 3, 4}, 5, 2, keyA, 4, -1, -3},
        {"ten-byte UID", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 5, 2, keyA, 5, -1, -1},
        {"gone before the read", {1, 2, 3, 4}, 5, 2, keyA, 5, 3, -4},
        {"gone at once", {1, 2, 3, 4}, 5, 2, keyA, 5, 0, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimClassicCard card(c.uid);
        card.setKeys(5, keyA, keyB);
        // Sector 5, block 2 is 5 * 4 + 2 = 22, or 0x16, the number in the read command checked
        // below.
        card.setBlock(22, data);
        card.leaveAfterFrames = c.leaveAfter;
        present(card);
        uint8_t out[16] = {};
        int length = 0;
        EXPECT_EQ(c.result, cardreader_read_classic_block(c.sector, c.block, c.key.data(), c.keyType, out, &length));
        if (c.result == 0) {
            EXPECT_EQ(data, Bytes(out, out + 16));
            EXPECT_EQ(16, length);
            // The read command is the last entry but one, because the field going off is logged
            // after it.
            EXPECT_EQ("30 16 crc", rig.chip.air.at(rig.chip.air.size() - 2));
        }
        // Unlike the phone read, this call turns the field off itself, after failures too.
        EXPECT_FALSE(rig.chip.fieldOn());
    }

    // Out of range: refused before the card is touched.
    long before = rig.adapter.transfers;
    uint8_t out[16];
    EXPECT_EQ(-1, cardreader_read_classic_block(64, 0, keyA.data(), 5, out, nullptr));
    EXPECT_EQ(-1, cardreader_read_classic_block(0, 4, keyA.data(), 5, out, nullptr));
    EXPECT_EQ(before, rig.adapter.transfers);
}

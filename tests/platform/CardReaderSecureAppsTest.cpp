// MIFARE Plus SL3, DESFire and CPU-card applications against simulated
// cards that implement the card side with their own cryptography.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CardReaderRig.h"
#include "support/SimAppCards.h"

using namespace cardreader_internal;
using testsupport::AirAnswer;
using testsupport::AirFrame;
using testsupport::Bytes;
using testsupport::CardReaderRig;
using testsupport::SimCard;
using testsupport::SimCipher;
using testsupport::SimClassicCard;
using testsupport::SimCpuCard;
using testsupport::SimDesfireCard;
using testsupport::SimPlusSL3Card;

namespace {

// Drives the card reader's public functions, and a few internal DESFire and CPU-card calls,
// against simulated cards placed on a simulated chip. A test builds a card with known keys and
// data, presents it, calls a read or card-making function, then compares the result with the
// card's contents, the commands the card logged and the frames in the chip's air log. Failures
// come from wrong keys, bad arguments, card settings or a `tamper` hook that edits answers on
// their way back. The reader's cipher and session state lives outside the fixture, so some tests
// inspect or reset it directly.
class SecureApps : public testsupport::CardReaderTest {
protected:
    // Matches whole log entries, so the text must agree exactly, including the spacing and the
    // trailing "crc".
    size_t count(const std::string& frame) const {
        return static_cast<size_t>(std::count(rig.chip.air.begin(), rig.chip.air.end(), frame));
    }
};

// Gives bytes that rise by one from `first`, so a read from a wrong offset shows as a wrong value.
// The cast wraps past 0xFF. seq(0xA0, 16) runs from A0 to AF.
Bytes seq(uint8_t first, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

// INF of an I-block the card got (PCB, CID, then the command).
bool startsWith(const Bytes& b, const Bytes& prefix) {
    // The size test must come first: std::equal walks the whole prefix and would run past the end
    // of a shorter `b`.
    return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

const Bytes kAesKey = seq(0x10, 16);
const Bytes kPlusData = seq(0xA0, 16);

}  // namespace

TEST_F(SecureApps, PlusSl3ReadInModeFive) {
    SimPlusSL3Card card(seq(0x01, 7));
    card.setSectorKey(3, kAesKey);
    // Four blocks to a sector make sector 3, block 1 the absolute block 3 * 4 + 1 = 13, which
    // appears as 0x0D in the read command below.
    card.setBlock(13, kPlusData);
    present(card);
    uint8_t out[16];
    int length = 0;
    ASSERT_EQ(0, cardreader_read_block(3, 1, kAesKey.data(), 4, out, &length));
    EXPECT_EQ(kPlusData, Bytes(out, out + 16));
    EXPECT_EQ(16, length);
    EXPECT_EQ(1, card.readCounter());
    // An ASSERT, because the checks below index up to commands[3] and must not run on a shorter
    // log.
    ASSERT_EQ(4u, card.commands.size());
    EXPECT_EQ(Bytes{0x78}, card.commands[0]);
    // The key address goes low byte first: 06 40 is 0x4006, which is 0x4000 plus twice the sector
    // number 3.
    EXPECT_EQ(Bytes({0x70, 0x06, 0x40, 0x00}), card.commands[1]);
    // One command byte and 32 bytes of cryptogram.
    EXPECT_EQ(33u, card.commands[2].size());
    EXPECT_EQ(0x72, card.commands[2][0]);
    EXPECT_TRUE(startsWith(card.commands[3], {0x33, 0x0D, 0x00, 0x01}));
    // Four bytes of command, address and count, then an 8-byte MAC. The MAC is left out of the
    // prefix check and covered only by this length.
    EXPECT_EQ(12u, card.commands[3].size());
    // The command goes as a chained block, the card acknowledges, the MAC follows.
    EXPECT_EQ(1u, count("1B 00 33 0D 00 01 crc"));
    EXPECT_FALSE(rig.chip.fieldOn());

    // Wrong key: the authentication fails and says so.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, cardreader_read_block(3, 1, seq(0x11, 16).data(), 4, out, &length));
    EXPECT_EQ("RFID PLUS SL3 AUTH FAILED Sector:3 Block:1\n", testing::internal::GetCapturedStdout());

    // A proof from the card that doesn't match.
    card.tamper = [](const AirFrame& f, std::optional<AirAnswer>& a) {
        // In the frame, PCB and CID come first, so index 2 is the command code. The answer has its
        // status there and data from index 3, which puts index 10 inside the encrypted proof. `a`
        // is empty when the card gave no answer, hence the test before it is used.
        if (a && f.bytes.size() > 3 && f.bytes[2] == 0x72) a->bytes[10] ^= 0x01;
    };
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, cardreader_read_block(3, 1, kAesKey.data(), 4, out, &length));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(-1, cardreader_read_block(3, 1, kAesKey.data(), 9, out, &length));
}

TEST_F(SecureApps, KeyRecordsBySak) {
    // Block 9 is sector 2, block 1 (9 / 4 = 2, remainder 1). One list serves both card types: the
    // Classic card is opened with `keys`, the Plus card with `aesKey`. A successful call returns
    // the index of the record that worked, here 2. The zero initialiser matters, since record 1
    // never gets an AES key.
    CardReaderKeyRecord records[3] = {};
    records[0].flags = 0;  // skipped
    records[1].flags = 1;
    records[1].blockNumber = 9;
    memcpy(records[1].keys, seq(0x40, 6).data(), 6);  // wrong
    records[2].flags = 7;
    records[2].blockNumber = 9;
    memcpy(records[2].keys, seq(0x30, 6).data(), 6);
    memcpy(records[2].aesKey, kAesKey.data(), 16);
    uint8_t out[16];
    int length = 0;
    {
        SimClassicCard card(seq(0x01, 7), 0x0042, 0x18);
        card.setKeys(2, seq(0x30, 6), seq(0x60, 6));
        present(card);
        // Record 1 holds a wrong key for this sector, so a result of 2 also shows that a failed
        // attempt does not stop the search or spoil the next one.
        EXPECT_EQ(2, cardreader_read_with_key_records(records, 3, out, &length));
        EXPECT_EQ(card.block(9), Bytes(out, out + 16));
    }
    {
        SimPlusSL3Card card(seq(0x01, 7));
        card.setSectorKey(2, kAesKey);
        card.setBlock(9, kPlusData);
        present(card);
        // Record 1 has no AES key of its own: all zero, which fails.
        testing::internal::CaptureStdout();
        EXPECT_EQ(2, cardreader_read_with_key_records(records, 3, out, &length));
        // Exactly one failure line is expected: record 0 is skipped silently, record 1 fails and
        // record 2 succeeds without a message.
        EXPECT_EQ("RFID PLUS SL3 AUTH FAILED Sector:2 Block:1\n", testing::internal::GetCapturedStdout());
        EXPECT_EQ(kPlusData, Bytes(out, out + 16));
    }
    {
        SimClassicCard card(seq(0x01, 4));
        present(card);
        // A card is present but no record opens it, which gives -3. The empty field further down
        // gives -2, so callers can tell the two apart.
        EXPECT_EQ(-3, cardreader_read_with_key_records(records, 3, out, &length));
    }
    rig.chip.removeCards();
    EXPECT_EQ(-2, cardreader_read_with_key_records(records, 3, out, &length));
}

namespace {

constexpr uint32_t kApp = 0x123456;

// Ties a simulated cipher to the `keyType` number the reader takes for it. The key must have the
// cipher's length: 8, 16, 24 or 16 bytes for types 1 to 4.
struct KeyCase {
    const char* name;
    SimCipher::Kind kind;
    Bytes key;
    int keyType;
};

// The order matters, because other tests pick entry 1 (2K3DES) and entry 4 (AES) by index; add new
// cases at the end. The equal-halves key is a case of its own because encrypt, decrypt, encrypt
// with one repeated DES key comes down to single DES, while the reader is still told type 2.
std::vector<KeyCase> keyCases() {
    Bytes twoKey = seq(0x21, 16), equalHalves = seq(0x31, 8), threeKey = seq(0x41, 24);
    equalHalves.insert(equalHalves.end(), equalHalves.begin(), equalHalves.end());
    return {{"DES", SimCipher::Des, seq(0x11, 8), 1},
            {"2K3DES", SimCipher::Tdes2, twoKey, 2},
            {"2K3DES with equal halves", SimCipher::Tdes2, equalHalves, 2},
            {"3K3DES", SimCipher::Tdes3, threeKey, 3},
            {"AES", SimCipher::Aes, kAesKey, 4}};
}

// Installs the same key twice, as key 0 of application 0 and as key 1 of kApp. Files 0 to 4 use
// their own number as communication setting and hold 32 bytes starting at 0x80 + number * 8, so
// file 3 runs from 0x98 to 0xB7. File 9 is a 12-byte file with setting 3, for reads that fetch the
// length themselves.
std::unique_ptr<SimDesfireCard> desfire(const KeyCase& k, uint8_t version = 3) {
    auto card = std::make_unique<SimDesfireCard>();
    card->setKey(0, 0, k.kind, k.key, version);
    card->setKey(kApp, 1, k.kind, k.key, version);
    for (uint8_t comm = 0; comm <= 4; ++comm) card->addFile(kApp, comm, comm, seq(static_cast<uint8_t>(0x80 + comm * 8), 32));
    card->addFile(kApp, 9, 3, seq(0x50, 12));
    return card;
}

}  // namespace

TEST_F(SecureApps, DesfireReadsInEveryKindOfSession) {
    for (const KeyCase& k : keyCases()) {
        SCOPED_TRACE(k.name);
        auto card = desfire(k);
        present(*card);
        for (uint8_t comm = 0; comm <= 3; ++comm) {
            SCOPED_TRACE(comm);
            // Exactly `length` bytes of heap: any write past them shows.
            std::unique_ptr<uint8_t[]> out(new uint8_t[10]);
            ASSERT_EQ(0, cardreader_desfire_read_file(kApp, comm, k.key.data(), k.keyType, 1, out.get(), 10, 5));
            // The read starts at offset 5, so for file 3 the ten bytes are 0x80 + 24 + 5 = 0x9D up
            // to 0xA6.
            EXPECT_EQ(seq(static_cast<uint8_t>(0x80 + comm * 8 + 5), 10), Bytes(out.get(), out.get() + 10));
            EXPECT_FALSE(rig.chip.fieldOn());
        }
        uint8_t out[16];
        // File 4 exists and the key is right, so what makes this read fail is its communication
        // setting of 4.
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 4, k.key.data(), k.keyType, 1, out, 10, 0));
        uint8_t uid[7];
        // The UID reads return the number of UID bytes on success, unlike the file reads, which
        // return 0.
        EXPECT_EQ(7, cardreader_desfire_read_uid(uid, k.key.data(), k.keyType));
        EXPECT_EQ(card->uid(), Bytes(uid, uid + 7));
        int length = 0;
        // No length is passed in: the caller's buffer has to hold the file, here 12 bytes in
        // `out[16]`, and the size comes back in `length`.
        ASSERT_EQ(0, cardreader_desfire_read_file_head(kApp, 9, k.key.data(), k.keyType, 1, out, &length));
        EXPECT_EQ(12, length);
        EXPECT_EQ(seq(0x50, 12), Bytes(out, out + 12));
    }
}

TEST_F(SecureApps, DesfireEncipheredReadFramesInOrder) {
    auto card = desfire(keyCases()[4]);
    present(*card);
    uint8_t out[10];
    ASSERT_EQ(0, cardreader_desfire_read_file(kApp, 3, kAesKey.data(), 4, 1, out, 10, 5));
    ASSERT_EQ(6u, card->commands.size());
    // The application number goes low byte first, so 0x123456 is sent as 56 34 12.
    EXPECT_EQ(Bytes({0x5A, 0x56, 0x34, 0x12}), card->commands[0]);
    EXPECT_EQ(Bytes({0x64, 0x01}), card->commands[1]);
    EXPECT_EQ(Bytes({0xAA, 0x01}), card->commands[2]);
    // The continuation byte and 32 bytes of cryptogram, which differ from run to run, so only the
    // length is checked.
    EXPECT_EQ(33u, card->commands[3].size());
    EXPECT_EQ(Bytes({0xF5, 0x03}), card->commands[4]);
    // File number, then offset and length as three bytes each, low byte first: 05 00 00 is offset
    // 5 and 0A 00 00 is length 10.
    EXPECT_EQ(Bytes({0xBD, 0x03, 0x05, 0x00, 0x00, 0x0A, 0x00, 0x00}), card->commands[5]);
    // Commands go in I-blocks with the card's CID; DESELECT and the halt end it.
    EXPECT_EQ("0A 00 5A 56 34 12 crc", rig.chip.air.at(7));
    EXPECT_EQ((std::vector<std::string>{"C2 crc", "off"}), std::vector<std::string>(rig.chip.air.end() - 2, rig.chip.air.end()));
}

TEST_F(SecureApps, DesfireRefusesWhatDoesNotCheckOut) {
    const KeyCase aes = keyCases()[4];
    uint8_t out[16];
    {
        // One flipped ciphertext bit: the CRC fails and the output is cleared.
        auto card = desfire(aes);
        card->tamper = [](const AirFrame& f, std::optional<AirAnswer>& a) {
            // Index 2 of the answer is the status and the ciphertext starts at index 3, so this
            // flips a bit in its second byte and leaves the status good. The reader can notice
            // only after deciphering.
            if (a && f.bytes.size() > 2 && f.bytes[2] == 0xBD) a->bytes[4] ^= 0x01;
        };
        present(*card);
        // Filled with a non-zero pattern first, so the zeros expected afterwards must have been
        // written by the failed read.
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 0));
        EXPECT_EQ(Bytes(10, 0), Bytes(out, out + 10));
    }
    {
        // A tampered answer MAC on a plain file.
        auto card = desfire(aes);
        card->tamper = [](const AirFrame& f, std::optional<AirAnswer>& a) {
            if (a && f.bytes.size() > 2 && f.bytes[2] == 0xBD) a->bytes.back() ^= 0x80;
        };
        present(*card);
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 0, aes.key.data(), 4, 1, out, 10, 0));
    }
    {
        auto card = desfire(aes);
        present(*card);
        // Beyond the file, a length of 0, no key: refused before ReadData.
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 23));
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 0, 0));
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 0, 1, out, 10, 0));
        // An answer that would not fit the answer buffer.
        uint8_t big[64];
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, big, 60, 0));
        // The card logs commands without PCB and CID, so c[0] is the command code.
        for (const Bytes& c : card->commands) EXPECT_NE(0xBD, c[0]);
        // A wrong key.
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, seq(0x99, 16).data(), 4, 1, out, 10, 0));
    }
    for (int frames : {6, 9, 11}) {
        // The card leaves the field at the SELECT, during authentication, at
        // the read: each failed command is sent once more, then the session ends.
        auto card = desfire(aes);
        card->leaveAfterFrames = frames;
        present(*card);
        EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 0)) << frames;
        EXPECT_FALSE(rig.chip.fieldOn());
    }
    {
        auto card = desfire(aes);
        card->unstableUid = true;
        present(*card);
        uint8_t uid[7];
        EXPECT_EQ(-1, cardreader_desfire_read_uid(uid, aes.key.data(), 4));
    }
}

TEST_F(SecureApps, DesfireWaitingTimeAndRetries) {
    const KeyCase aes = keyCases()[4];
    auto card = desfire(aes);
    // Six waiting time requests are still tolerated and seven are not, so the two reads pin the
    // limit from both sides.
    card->waitingTimeRequests = 6;
    present(*card);
    uint8_t out[10];
    EXPECT_EQ(0, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 0));
    card->waitingTimeRequests = 7;
    EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 0));
}

TEST_F(SecureApps, DesfireFailedReauthenticationRestoresTheIv) {
    const KeyCase aes = keyCases()[4];
    auto card = desfire(aes);
    present(*card);
    // Uses the session functions directly, because the IV has to be looked at while a session is
    // open; the public reads end theirs before returning. The matching desfireEnd() below closes
    // it.
    ASSERT_EQ(0, desfireBegin(kApp, aes.key.data(), 4, 1));
    EXPECT_EQ(32, desfireFileSize(0));  // runs the IV on
    uint8_t before[16], after[16];
    cardreader_crypto::aesIvRead(before);
    // A failed attempt must put back the IV it found. The IV chains from one command to the next
    // on both sides, so a changed one would put the reader out of step with the card.
    EXPECT_EQ(-1, desfireAuthenticate(seq(0x99, 16).data(), 4, 1));
    cardreader_crypto::aesIvRead(after);
    EXPECT_EQ(Bytes(before, before + 16), Bytes(after, after + 16));
    desfireEnd();
}

TEST_F(SecureApps, DesfireVersionAndWakeupVariants) {
    const KeyCase aes = keyCases()[4];
    auto card = desfire(aes);
    // Different values in the two version frames, so that swapping hardware and software would
    // show.
    card->version1[3] = 0x12;
    card->version2[3] = 0x34;
    present(*card);
    int hw = 0, sw = 0;
    ASSERT_EQ(0, cardreader_desfire_get_version(&hw, &sw));
    EXPECT_EQ(0x12, hw);
    EXPECT_EQ(0x34, sw);

    CardReaderWakeup wakeup = {0x02, {0xC1, 0xC2}, {0x01, 0x02}};
    // Makes index 1 of the air log count from the start of the next read and not from the version
    // request above.
    rig.clearLogs();
    uint8_t out[16];
    ASSERT_EQ(0, cardreader_desfire_read_file_wakeup(kApp, 3, aes.key.data(), 4, 1, out, 8, 4, &wakeup));
    // File 3 starts at 0x80 + 24 = 0x98, and offset 4 moves the first byte to 0x9C.
    EXPECT_EQ(seq(0x80 + 24 + 4, 8), Bytes(out, out + 8));
    // The five bytes of `wakeup` follow 6A 02 in the order of its members.
    EXPECT_EQ("6A 02 02 C1 C2 01 02 crc", rig.chip.air.at(1));
    // Counted from the end, because this card's command list still holds the version request. The
    // wakeup variant reads with 0xAD where the ordinary one uses 0xBD, and sends one more command,
    // 0xEE, after it.
    EXPECT_EQ(0xAD, card->commands.at(card->commands.size() - 2)[0]);
    EXPECT_EQ(Bytes{0xEE}, card->commands.back());
    int length = 0;
    ASSERT_EQ(0, cardreader_desfire_read_head_wakeup(kApp, 9, aes.key.data(), 4, 1, out, &length, &wakeup));
    EXPECT_EQ(12, length);
    uint8_t uid[7];
    ASSERT_EQ(7, cardreader_desfire_read_uid_wakeup(uid, aes.key.data(), 4, kApp, 1, &wakeup));
    EXPECT_EQ(Bytes{0x51}, card->commands.at(card->commands.size() - 2));
}

TEST_F(SecureApps, ReplayedAuthenticationIsRefused) {
    const KeyCase aes = keyCases()[4];
    // Record a session with the test hook's fixed reader nonce.
    cardreader_crypto::setNonceSourceForTest(cardreader_crypto::fixedSequenceNonce);
    std::vector<AirAnswer> recorded;
    auto card = desfire(aes);
    // The card's nonce is pinned as well as the reader's. With both fixed, a later session repeats
    // the recorded one byte for byte, which the final read depends on.
    card->fixedRndB = seq(0x70, 16);
    card->tamper = [&recorded](const AirFrame& f, std::optional<AirAnswer>& a) {
        // Keeps the two authentication answers: the card's encrypted nonce after 0xAA and its
        // proof over the reader's nonce after 0xAF.
        if (a && f.bytes.size() > 2 && (f.bytes[2] == 0xAA || f.bytes[2] == 0xAF)) recorded.push_back(*a);
    };
    present(*card);
    uint8_t out[10];
    ASSERT_EQ(0, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 0));
    // Must stop the test if it fails, since `replay` indexes both entries.
    ASSERT_EQ(2u, recorded.size());

    // A card that plays the recording back.
    auto replay = [&recorded](const AirFrame& f, std::optional<AirAnswer>& a) {
        if (f.bytes.size() > 2 && f.bytes[2] == 0xAA) a = recorded[0];
        if (f.bytes.size() > 2 && f.bytes[2] == 0xAF) a = recorded[1];
    };
    card->tamper = replay;
    // Takes the fixed nonce away. The reader now picks another one, so the recorded proof, made
    // for the old nonce, no longer matches.
    cardreader_crypto::setNonceSourceForTest(nullptr);
    EXPECT_EQ(-1, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 0));
    cardreader_crypto::setNonceSourceForTest(cardreader_crypto::fixedSequenceNonce);
    // The same playback succeeds once the nonce repeats. This shows that the refusal above came
    // from the fresh nonce and not from a broken recording.
    EXPECT_EQ(0, cardreader_desfire_read_file(kApp, 3, aes.key.data(), 4, 1, out, 10, 0));
}

namespace {

const Bytes kTransport = seq(0x01, 8);
const Bytes kNewKey = seq(0x11, 8);
const Bytes kCardKey = seq(0x21, 8);
const Bytes kData = seq(0xD1, 8);

// Takes `head` by value, so the caller's bytes stay as they are. The length byte inside `head`
// must already count the tail: 0x0D is 13, five bytes of key header and eight of key.
Bytes withKey(Bytes head, const Bytes& key) {
    head.insert(head.end(), key.begin(), key.end());
    return head;
}

}  // namespace

TEST_F(SecureApps, CpuCardMaking) {
    SimCpuCard card(kTransport);
    present(card);
    // The tests' keys form a chain: this step authenticates with kTransport and leaves kNewKey on
    // the card, which cardreader_make_card() then has to present.
    ASSERT_EQ(0, cardreader_make_card_prepare(kTransport.data(), kNewKey.data()));
    EXPECT_EQ("MAKE CARD PREPARE OK\r\n", CardReaderRig::log().back());
    ASSERT_EQ(6u, card.apdus.size());
    EXPECT_EQ(Bytes({0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}), card.apdus[0]);
    EXPECT_EQ(Bytes({0x00, 0x84, 0x00, 0x00, 0x04}), card.apdus[1]);
    // Only the header is compared, because the eight bytes after it depend on the card's random
    // challenge.
    EXPECT_TRUE(startsWith(card.apdus[2], {0x00, 0x82, 0x00, 0x00, 0x08}));
    EXPECT_EQ(Bytes({0x80, 0x0E, 0x00, 0x00, 0x00}), card.apdus[3]);
    EXPECT_EQ(Bytes({0x80, 0xE0, 0x00, 0xFA, 0x07, 0x3F, 0x00, 0x50, 0x01, 0xF0, 0xFF, 0xFF}), card.apdus[4]);
    EXPECT_EQ(withKey({0x80, 0xD4, 0x01, 0x00, 0x0D, 0x39, 0xF0, 0xF0, 0xAA, 0x88}, kNewKey), card.apdus[5]);
    EXPECT_FALSE(rig.chip.fieldOn());

    card.apdus.clear();
    ASSERT_EQ(0, cardreader_make_card(kNewKey.data(), kCardKey.data(), kData.data()));
    EXPECT_EQ("MAKE CARD OK\r\n", CardReaderRig::log().back());
    // The length byte 0x16 is 22: the eight bytes from 0x38 to the last 0xFF and the 14 characters
    // of the name appended below.
    Bytes createDf = {0x80, 0xE0, 0x3F, 0x01, 0x16, 0x38, 0x00, 0x80, 0xFA, 0xFA, 0x95, 0xFF, 0xFF};
    for (char c : std::string("001UID.TAVRIN.")) createDf.push_back(static_cast<uint8_t>(c));
    // The complete sequence in order, since each directory or file must be created before it is
    // selected and selected before it is filled. The main directory gets kNewKey again, the new
    // directory 3F01 gets kCardKey twice under different key headers. The cryptogram is copied
    // from the log, so this comparison checks its place but not its value.
    std::vector<Bytes> expected = {
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
        {0x00, 0x84, 0x00, 0x00, 0x04},
        card.apdus.at(2),  // the cryptogram
        {0x80, 0x0E, 0x00, 0x00, 0x00},
        {0x80, 0xE0, 0x00, 0xFA, 0x07, 0x3F, 0x00, 0x50, 0x01, 0xF0, 0xFF, 0xFF},
        withKey({0x80, 0xD4, 0x01, 0x00, 0x0D, 0x39, 0xF0, 0xF0, 0xAA, 0x88}, kNewKey),
        createDf,
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x01},
        {0x80, 0xE0, 0x00, 0xFA, 0x07, 0x3F, 0x00, 0x50, 0x01, 0xF0, 0xFF, 0xFF},
        withKey({0x80, 0xD4, 0x01, 0x00, 0x0D, 0x39, 0xF0, 0xF0, 0xAA, 0x88}, kCardKey),
        withKey({0x80, 0xD4, 0x01, 0x00, 0x0D, 0x30, 0xF0, 0xFF, 0x01, 0x01}, kCardKey),
        {0x80, 0xE0, 0x00, 0x08, 0x07, 0x28, 0x00, 0x08, 0xFA, 0xFA, 0xFF, 0x8F},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x08},
        withKey({0x00, 0xD6, 0x00, 0x00, 0x08}, kData),
        {0x00, 0xB0, 0x00, 0x00, 0x08},
    };
    EXPECT_EQ(expected, card.apdus);
    EXPECT_EQ(kData, card.efData(0x3F01, 0x0008));

    // The final read does not match what was written.
    card.tamper = [](const AirFrame& f, std::optional<AirAnswer>& a) {
        // CPU-card frames have the class byte at index 2 and the instruction at index 3. Their
        // answers carry no leading status, so data starts at index 2 and this changes the second
        // data byte, leaving the status word good.
        if (a && f.bytes.size() > 3 && f.bytes[2] == 0x00 && f.bytes[3] == 0xB0) a->bytes[3] ^= 0x01;
    };
    EXPECT_EQ(-1, cardreader_make_card(kNewKey.data(), kCardKey.data(), kData.data()));
    EXPECT_EQ("MAKE CARD ERROR\r\n", CardReaderRig::log().back());

    // With the hook gone, the next failure can only come from the key: the card now holds kNewKey,
    // so kTransport no longer authenticates.
    card.tamper = nullptr;
    EXPECT_EQ(-1, cardreader_make_card_prepare(kTransport.data(), kNewKey.data()));
    EXPECT_EQ("MAKE CARD PREPARE ERROR\r\n", CardReaderRig::log().back());
}

TEST_F(SecureApps, CpuCardFileRead) {
    SimCpuCard card(kTransport);
    card.addDf(0x3F01, kCardKey, kCardKey, 0x0008, kData);
    present(card);
    uint8_t out[8];
    ASSERT_EQ(8, cardreader_read_cpu_file(0x3F01, 0x0008, kCardKey.data(), out, 8));
    EXPECT_EQ(kData, Bytes(out, out + 8));
    // A copy, because the log is cleared before the second read. The command 00 88 hands the card
    // eight bytes to answer with its key, and repeated bytes would let an old answer pass.
    Bytes firstChallenge = card.apdus.at(1);
    EXPECT_TRUE(startsWith(firstChallenge, {0x00, 0x88, 0x00, 0x00, 0x08}));
    card.apdus.clear();
    ASSERT_EQ(8, cardreader_read_cpu_file(0x3F01, 0x0008, kCardKey.data(), out, 8));
    // A fresh challenge every time.
    EXPECT_NE(firstChallenge, card.apdus.at(1));
    EXPECT_FALSE(rig.chip.fieldOn());

    // First a wrong key for an existing directory, then the right key with a directory the card
    // does not have.
    EXPECT_EQ(-1, cardreader_read_cpu_file(0x3F01, 0x0008, kNewKey.data(), out, 8));
    EXPECT_EQ(-1, cardreader_read_cpu_file(0x3F02, 0x0008, kCardKey.data(), out, 8));
    // A card answering fewer bytes than asked for.
    card.tamper = [](const AirFrame& f, std::optional<AirAnswer>& a) {
        // Removes one data byte and keeps the status word, so seven bytes arrive for eight
        // requested. The read must report an error and not a short count.
        if (a && f.bytes.size() > 3 && f.bytes[3] == 0xB0) a->bytes.erase(a->bytes.begin() + 3);
    };
    EXPECT_EQ(-1, cardreader_read_cpu_file(0x3F01, 0x0008, kCardKey.data(), out, 8));
    uint8_t seventeen[17] = {};
    EXPECT_EQ(-1, cpuUpdateBinary(seventeen, 17));
}

// Every length the read accepts comes back from a card that holds it: the
// longest answer is the block header, 250 bytes and the status word.
TEST_F(SecureApps, CpuCardReadsEveryAcceptedLength) {
    const Bytes file = seq(0x00, 250);
    SimCpuCard card(kTransport);
    card.addDf(0x3F01, kCardKey, kCardKey, 0x0008, file);
    present(card);
    // Covers both ends of the accepted range. At 250 the answer is 2 + 250 + 2 = 254 bytes, and
    // with the two CRC bytes the frame reaches 256.
    for (int length : {1, 76, 77, 250}) {
        SCOPED_TRACE(length);
        // Exactly `length` bytes of heap: any write past them shows.
        std::unique_ptr<uint8_t[]> out(new uint8_t[static_cast<size_t>(length)]);
        ASSERT_EQ(length, cardreader_read_cpu_file(0x3F01, 0x0008, kCardKey.data(), out.get(), length));
        EXPECT_EQ(Bytes(file.begin(), file.begin() + length), Bytes(out.get(), out.get() + length));
        // Offset 0 and the full length in the last APDU show that the file came in one read and
        // was not fetched in pieces.
        EXPECT_EQ(Bytes({0x00, 0xB0, 0x00, 0x00, static_cast<uint8_t>(length)}), card.apdus.back());
    }
    uint8_t out[251];
    // One more than the longest accepted length; the buffer has room for it, so the refusal is not
    // about the caller's memory.
    EXPECT_EQ(-1, cardreader_read_cpu_file(0x3F01, 0x0008, kCardKey.data(), out, 251));
    EXPECT_FALSE(rig.chip.fieldOn());
}

// A read leaves no key behind, whether its authentication worked or not: no
// key schedule in either cipher, no IV or CMAC subkey, no session key.
TEST_F(SecureApps, ReadsLeaveNoKeyMaterialBehind) {
    auto aesCard = desfire(keyCases()[4]);
    const KeyCase tdes = keyCases()[1];
    auto tdesCard = desfire(tdes);
    SimPlusSL3Card plusCard(seq(0x01, 7));
    plusCard.setSectorKey(3, kAesKey);
    SimCpuCard cpuCard(kTransport);
    cpuCard.addDf(0x3F01, kCardKey, kCardKey, 0x0008, kData);
    const Bytes wrong = seq(0x99, 16);
    uint8_t out[16];
    int length = 0;
    // `card` does not own anything and `read` captures locals by reference, so the cards, keys and
    // buffers declared above must outlive the loop. `result` is 0 or a byte count on success,
    // depending on the function.
    struct Case {
        const char* name;
        SimCard* card;
        std::function<int()> read;
        int result;
    };
    // The failures stop at different depths: a wrong key ends before a session key exists, while
    // file 7, which desfire() never creates, fails after one has been agreed. Both exits have to
    // clean up, as does a successful read.
    const Case cases[] = {
        {"DESFire AES read", aesCard.get(),
         [&] { return cardreader_desfire_read_file(kApp, 3, kAesKey.data(), 4, 1, out, 10, 0); }, 0},
        {"DESFire AES, wrong key", aesCard.get(),
         [&] { return cardreader_desfire_read_file(kApp, 3, wrong.data(), 4, 1, out, 10, 0); }, -1},
        {"DESFire AES, no such file after authentication", aesCard.get(),
         [&] { return cardreader_desfire_read_file(kApp, 7, kAesKey.data(), 4, 1, out, 10, 0); }, -1},
        {"DESFire AES UID", aesCard.get(), [&] { return cardreader_desfire_read_uid(out, kAesKey.data(), 4); }, 7},
        {"DESFire 2K3DES enciphered read", tdesCard.get(),
         [&] { return cardreader_desfire_read_file(kApp, 3, tdes.key.data(), 2, 1, out, 10, 0); }, 0},
        {"Plus SL3 read", &plusCard, [&] { return cardreader_read_block(3, 1, kAesKey.data(), 4, out, &length); }, 0},
        {"Plus SL3, wrong key", &plusCard, [&] { return cardreader_read_block(3, 1, wrong.data(), 4, out, &length); },
         -1},
        {"CPU card read", &cpuCard, [&] { return cardreader_read_cpu_file(0x3F01, 0x0008, kCardKey.data(), out, 8); },
         8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present(*c.card);
        testing::internal::CaptureStdout();  // the failed SL3 authentication says so there
        int result = c.read();
        // Ends the capture before the checks, so that their own failure messages still reach the
        // console.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.result, result);
        // Checked after each read and not once at the end, because a later read could wipe what an
        // earlier one left behind.
        EXPECT_TRUE(cardreader_crypto::stateWiped());
        EXPECT_TRUE(desfireKeysWiped());
        EXPECT_TRUE(plusKeysWiped());
        // Nothing to encrypt with is left.
        uint8_t zero[16] = {}, cipher[16];
        // Covers the ciphers from the outside too: with no key schedule loaded, both must refuse
        // to encrypt, whatever the wipe checks report.
        EXPECT_EQ(-1, cardreader_crypto::aesCbcEncrypt(zero, 16, cipher, 16));
        EXPECT_EQ(-1, cardreader_crypto::desCbcEncrypt(zero, 8, cipher, 8));
    }
}

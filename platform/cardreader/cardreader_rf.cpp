// The card-side protocol steps, each a short exchange through the chip
// operations.

#include "platform/cardreader/cardreader_rf.h"

#include <string.h>

#include "platform/cardreader/cardreader.h"

namespace cardreader_internal {
namespace {

constexpr int kAtsMax = 20;
constexpr int kRatsCids = 15;

// Block number for the next rfIBlockHeader call, 0 or 1, one for the whole process.
int g_blockNumber = 0;
// Last B card that answered ATTRIB; rfTypeBIdentity takes its CID from here.
Iso14443bCard g_keptB = {};

// Sends length bytes of buffer and reads the answer into it: its length, or
// 0 when the card did not answer.
int sendReceive(uint8_t* buffer, int length, int capacity) {
    return cardreader_control(CARDREADER_CTL_SEND_RECEIVE, buffer, length, capacity);
}

// Folds the in-out length of rfExchange into one result, the received length or -1, so callers can
// compare it directly with the answer size they expect.
int exchangeInto(const uint8_t* tx, int length, uint8_t* rx, int capacity) {
    int received = capacity;
    return rfExchange(tx, length, rx, &received) == 0 ? received : -1;
}

}  // namespace

int rfRequestA(Iso14443aCard* card) {
    if (!card) return -1;
    cardreader_control(CARDREADER_CTL_SHORT_FRAME, nullptr, 0, 0);
    // 0x52 is WUPA, which also wakes halted cards. It is a 7-bit short frame, hence the mode set
    // just before.
    uint8_t buffer[16] = {0x52};
    if (sendReceive(buffer, 1, sizeof buffer) != 2) return -1;
    cardreader_log("ATQA:0x%02x 0x%02x\r\n", buffer[1], buffer[0]);
    // The low byte arrives first: 0x44 0x00 becomes 0x0044.
    card->atqa = static_cast<uint16_t>(buffer[0] | buffer[1] << 8);
    return 0;
}

// Each cascade level asks for four UID bytes and their check byte, then selects exactly those. The
// SAK of that select says through bit 0x04 whether the UID goes on at the next level.
int rfAnticollisionSelect(Iso14443aCard* card, int* compliant) {
    if (!card) return -1;
    static const uint8_t kSelect[3] = {0x93, 0x95, 0x97};
    uint8_t levels[3][4] = {};
    int count = 0;
    uint8_t sak = 0;
    for (int level = 0; level < 3; ++level) {
        // The anticollision frame carries no CRC but the select does, so the mode changes twice in
        // each level.
        cardreader_control(CARDREADER_CTL_NO_CRC, nullptr, 0, 0);
        uint8_t answer[16] = {kSelect[level], 0x20};
        if (sendReceive(answer, 2, sizeof answer) != 5) return -1;
        // The check byte is the XOR of the four before it: 04 A1 B2 C3 needs D4.
        if ((answer[0] ^ answer[1] ^ answer[2] ^ answer[3]) != answer[4]) return -2;
        memcpy(levels[level], answer, 4);

        cardreader_control(CARDREADER_CTL_CRC, nullptr, 0, 0);
        uint8_t frame[16] = {kSelect[level], 0x70, answer[0], answer[1], answer[2], answer[3], answer[4]};
        // The answer overwrites the frame, so frame[0] is the SAK afterwards.
        if (sendReceive(frame, 7, sizeof frame) < 1) return -1;
        sak = frame[0];
        cardreader_log("SAK:0x%02x\r\n", sak);
        count = level + 1;
        if (!(sak & 0x04)) break;
    }
    // Bit 0x20 means the card speaks ISO 14443-4, and it counts only once the UID is complete. SAK
    // 0x20 gives 1, SAK 0x08 gives 0.
    if (compliant) *compliant = !(sak & 0x04) && (sak & 0x20) ? 1 : 0;
    card->sak = sak;
    if (count == 1) {
        memcpy(card->uid, levels[0], 4);
        card->uidLength = 4;
    } else if (count == 2) {
        // The first byte of a level that is not the last is the cascade tag. Dropping it leaves 3
        // + 4 = 7 bytes here and 3 + 3 + 4 = 10 below.
        memcpy(card->uid, levels[0] + 1, 3);
        memcpy(card->uid + 3, levels[1], 4);
        card->uidLength = 7;
    } else {
        memcpy(card->uid, levels[0] + 1, 3);
        memcpy(card->uid + 3, levels[1] + 1, 3);
        memcpy(card->uid + 6, levels[2], 4);
        card->uidLength = 10;
    }
    return 0;
}

int rfRats(Iso14443aCard* card) {
    if (!card) return -1;
    for (int cid = 0; cid < kRatsCids; ++cid) {
        const uint8_t rats[2] = {0xE0, static_cast<uint8_t>(0x80 | cid)};
        uint8_t ats[64];
        int n = exchangeInto(rats, sizeof rats, ats, sizeof ats);
        // The record holds 20 bytes; a longer ATS is refused rather than cut.
        if (n < 1 || ats[0] != n || n > kAtsMax) return -1;
        memcpy(card->ats, ats, static_cast<size_t>(n));
        card->atsLength = ats[0];
        uint8_t format = n >= 2 ? ats[1] : 0;
        if (format & 0x40) {
            // TC follows the length byte, the format byte and whichever of TA and TB are present:
            // format 0x70 puts it at index 4, format 0x40 at index 2.
            int tc = 2 + ((format & 0x10) ? 1 : 0) + ((format & 0x20) ? 1 : 0);
            if (tc >= n) return -1;
            card->cid = static_cast<uint8_t>(cid);
            card->cidSupported = (ats[tc] >> 1) & 1;
            card->nadSupported = ats[tc] & 1;
            return 0;
        }
        card->cid = 0;
        card->cidSupported = 0;
        card->nadSupported = 0;
    }
    return 0;
}

int rfActivateA(Iso14443aCard* card, int skipRats) {
    if (!card) return -1;
    // Clears the record first, so a failed activation leaves no field of an earlier card.
    memset(card, 0, sizeof *card);
    int rc = cardreader_load_protocol(CARDREADER_PROTO_ISO14443A);
    if (rc != 0) return rc;
    rc = rfRequestA(card);
    if (rc != 0) return rc;
    int compliant = 0;
    rc = rfAnticollisionSelect(card, &compliant);
    if (rc != 0 || !compliant) return rc;
    // The card stays selected but has no ATS; atsLength remains 0.
    if (skipRats && (card->sak == 0x28 || (card->atqa == 0x0008 && card->sak == 0x20))) return 0;
    // The result is dropped on purpose of the return value below: a selected card counts as
    // activated even when RATS fails.
    rfRats(card);
    return 0;
}

int rfIBlockHeader(uint8_t* buffer, int cidPresent, uint8_t cid, int nadPresent, uint8_t nad, int chaining) {
    // Block number 1 with chaining and a CID gives 0x13 | 0x08 = 0x1B. The buffer needs room for
    // up to three bytes.
    uint8_t pcb = static_cast<uint8_t>((chaining ? 0x12 : 0x02) | g_blockNumber);
    // To repeat a block, send the bytes already built; building the header again would take the
    // other number.
    g_blockNumber ^= 1;
    if (cidPresent) pcb |= 0x08;
    if (nadPresent) pcb |= 0x04;
    int n = 0;
    buffer[n++] = pcb;
    if (cidPresent) buffer[n++] = cid;
    if (nadPresent) buffer[n++] = nad;
    return n;
}

int rfIBlockHeaderB(uint8_t* buffer, int cidPresent, uint8_t cid, int chaining) {
    uint8_t pcb = chaining ? 0x12 : 0x02;
    if (cidPresent) pcb |= 0x08;
    int n = 0;
    buffer[n++] = pcb;
    if (cidPresent) buffer[n++] = cid;
    return n;
}

int rfBlockNumber() {
    return g_blockNumber;
}

int rfExchange(const uint8_t* tx, int length, uint8_t* rx, int* capacity) {
    if (!capacity) return -1;
    int n = cardreader_transceive(tx, length, rx, *capacity);
    if (n < 0) return -1;
    *capacity = n;
    return 0;
}

void rfHalt() {
    g_blockNumber = 0;
    cardreader_reset();
}

int rfDeselect() {
    const uint8_t deselect[1] = {0xC2};
    uint8_t answer[16];
    return exchangeInto(deselect, sizeof deselect, answer, sizeof answer) >= 1 ? 0 : -1;
}

int rfWakeupFrame(uint8_t value, const uint8_t config[2], const uint8_t* payload) {
    int extra = value & 0x0F;
    // The low nibble limits the payload to 15 bytes, so at most 20 of the 32 frame bytes are used.
    if (!config || (extra && !payload)) return -1;
    if (cardreader_load_protocol(CARDREADER_PROTO_ISO14443A) != 0) return -1;
    cardreader_control(CARDREADER_CTL_CRC_TX_ONLY, nullptr, 0, 0);
    uint8_t frame[32] = {0x6A, 0x02, value, config[0], config[1]};
    if (extra) memcpy(frame + 5, payload, static_cast<size_t>(extra));
    // The answer is ignored: 0 means the frame was handed over, not that a card reacted.
    sendReceive(frame, 5 + extra, sizeof frame);
    return 0;
}

int rfActivateB(Iso14443bCard* card) {
    if (!card) return -1;
    memset(card, 0, sizeof *card);
    int rc = cardreader_load_protocol(CARDREADER_PROTO_ISO14443B);
    if (rc != 0) return rc;
    const uint8_t wupb[3] = {0x05, 0x00, 0x08};
    uint8_t answer[64];
    // An ATQB is a lead byte, 4 bytes PUPI, 4 application data and 3 protocol info, 12 in all.
    if (exchangeInto(wupb, sizeof wupb, answer, sizeof answer) != 12) return -1;
    memcpy(card->atqb, answer, 12);
    memcpy(card->pupi, answer + 1, 4);
    memcpy(card->applicationData, answer + 5, 4);
    memcpy(card->protocolInfo, answer + 9, 3);
    memcpy(card->uid, card->pupi, 4);
    card->uidLength = 4;
    const uint8_t attrib[9] = {0x1D, card->pupi[0], card->pupi[1], card->pupi[2], card->pupi[3], 0x00, 0x08, 0x01,
                               0x01};
    if (exchangeInto(attrib, sizeof attrib, answer, sizeof answer) != 1) return -1;
    card->attribCid = answer[0] & 0x0F;
    // Kept only after the ATTRIB answer, so a failed activation leaves the previous card in place.
    g_keptB = *card;
    return 0;
}

int rfTypeBIdentity(uint8_t out[8]) {
    if (!out) return -1;
    uint8_t frame[16];
    int n = rfIBlockHeaderB(frame, 1, g_keptB.attribCid, 0);
    static const uint8_t kCommand[6] = {0x90, 0x32, 0x03, 0x00, 0x00, 0x00};
    memcpy(frame + n, kCommand, sizeof kCommand);
    uint8_t answer[64];
    // The copy below reads bytes 10 to 17, so at least 18 must have arrived.
    if (exchangeInto(frame, n + static_cast<int>(sizeof kCommand), answer, sizeof answer) <= 17) return -1;
    memcpy(out, answer + 10, 8);
    return 8;
}

int rfTypeBNationalIdUid(uint8_t out[8]) {
    if (!out) return -1;
    const uint8_t command[5] = {0x00, 0x36, 0x00, 0x00, 0x08};
    uint8_t answer[64];
    if (exchangeInto(command, sizeof command, answer, sizeof answer) != 10) return -1;
    memcpy(out, answer, 8);
    return 8;
}

int rfFelicaPoll(uint8_t out[16], int protocolType) {
    if (!out) return -1;
    int rc = cardreader_load_protocol(protocolType);
    if (rc != 0) return rc;
    const uint8_t polling[6] = {0x06, 0x00, 0xFF, 0xFF, 0x00, 0x03};
    uint8_t answer[64];
    int n = exchangeInto(polling, sizeof polling, answer, sizeof answer);
    // The first byte counts itself: length, response code, 8 bytes IDm and 8 PMm make 18.
    if (n < 18 || answer[0] != 18) return -1;
    memcpy(out, answer + 2, 16);
    return 0;
}

void rfInitInventory(Iso15693Inventory* record) {
    memset(record, 0, sizeof *record);
    record->flags = 0x26;
}

int rfInventory15693(Iso15693Inventory* record) {
    // 64 mask bits fill the 8 mask bytes; with flags, command, AFI and length the frame then takes
    // 12 of 16 bytes.
    if (!record || record->maskLength > 64) return -1;
    if (cardreader_load_protocol(CARDREADER_PROTO_ISO15693) != 0) return -1;
    static const uint8_t kLastByteMask[8] = {0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF};
    uint8_t frame[16];
    int n = 0;
    frame[n++] = record->flags;
    frame[n++] = 0x01;
    if (record->flags & 0x10) frame[n++] = record->afi;
    frame[n++] = record->maskLength;
    int maskBytes = (record->maskLength + 7) / 8;
    if (maskBytes) {
        memcpy(frame + n, record->mask, static_cast<size_t>(maskBytes));
        n += maskBytes;
        // Bits beyond the mask length must go out as zero: 12 bits take two bytes, and the second
        // is masked with 0x0F.
        frame[n - 1] &= kLastByteMask[(record->maskLength - 1) % 8];
    }
    uint8_t answer[64];
    if (exchangeInto(frame, n, answer, sizeof answer) != 10) return -1;
    memcpy(record->uid, answer + 2, 8);
    uint8_t quiet[10] = {0x22, 0x02};
    memcpy(quiet + 2, record->uid, 8);
    // Stay Quiet is not answered, so the result says nothing. It keeps this tag out of later
    // inventories while it remains powered.
    exchangeInto(quiet, sizeof quiet, answer, sizeof answer);
    return 0;
}

void resetRfState() {
    g_blockNumber = 0;
    g_keptB = {};
}

}  // namespace cardreader_internal

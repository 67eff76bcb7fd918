// Card applications: the phone credential, MIFARE Classic blocks, MIFARE
// Plus SL3 reads and the key-record reads, with the block helpers that the
// DESFire and CPU-card code share.

#include "platform/cardreader/cardreader_apps.h"

#include <stdio.h>
#include <string.h>

#include "platform/cardreader/cardreader.h"
#include "platform/cardreader/cardreader_bus.h"
#include "platform/cardreader/cardreader_crypto.h"
#include "platform/cardreader/cardreader_internal.h"

namespace cardreader_internal {
namespace {

// Reads a phone credential and 16-byte card blocks, with each frame passing through one helper
// around rfExchange. The exported block readers take the library lock, activate a type A card, run
// the Classic or Plus reader and halt the card on success and failure alike. The phone read
// neither activates nor halts, so its caller must have an activated card. A Plus read
// authenticates first, which fills the session in g_plus; the read then draws on it, and the
// session is wiped before the result goes back.
constexpr int kPhoneEchoes = 2;
constexpr int kBlockMax = 64;

// One exchange: the answer length, 0 without an answer.
int exchange(const uint8_t* tx, int length, uint8_t* rx, int capacity) {
    // Goes in as the room in rx and comes back as the answer length. A failed exchange and an
    // empty answer both end as 0.
    int received = capacity;
    return rfExchange(tx, length, rx, &received) == 0 ? received : 0;
}

// Waiting-time requests are two bytes long and go back as they came.
int echoWaitingTime(uint8_t* rx, int received, int capacity, int waitMs) {
    // Only an answer of exactly two bytes counts as a request. With lengths 2, 2, 9 both echoes
    // are spent and 9 is returned; a third two-byte answer would be returned as it is.
    for (int i = 0; i < kPhoneEchoes && received == 2; ++i) {
        // Copied first because the exchange writes its answer into the same rx.
        uint8_t request[2] = {rx[0], rx[1]};
        received = exchange(request, sizeof request, rx, capacity);
        if (waitMs) sleepMs(waitMs);
    }
    return received;
}

}  // namespace

// Returns 8 on success, 0 when nothing answers the SELECT, and -1 for a null buffer or a later
// failure. The buffer is written only on success.
int readPhoneCredential(uint8_t out[8]) {
    if (!out) return -1;
    // A ready-made I-block: header 0x02 (block number 0), SELECT by name, a name length of 7, the
    // seven name bytes from 0xF0 to 'N', and a closing Le of 0.
    static const uint8_t kSelect[14] = {0x02, 0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0,
                                        'T',  'A',  'V',  'R',  'I',  'N',  0x00};
    // Header 0x03 carries block number 1, since the number must alternate after the SELECT block.
    // These frames bypass sendIBlock, so the toggle is written in by hand.
    static const uint8_t kId[3] = {0x03, 'i', 'd'};
    uint8_t rx[64];
    int received = exchange(kSelect, sizeof kSelect, rx, sizeof rx);
    if (received == 0) return 0;
    echoWaitingTime(rx, received, sizeof rx, 0);
    received = exchange(kId, sizeof kId, rx, sizeof rx);
    if (received == 0) return -1;
    received = echoWaitingTime(rx, received, sizeof rx, 1);
    // One header byte and eight credential bytes; the header is dropped in the copy.
    if (received != 9) return -1;
    memcpy(out, rx + 1, 8);
    return 8;
}

int readClassicActivated(const Iso14443aCard& card, int blockNumber, uint8_t command, const uint8_t key[6],
                         uint8_t out[16]) {
    if (card.uidLength != 4 && card.uidLength != 7) return -1;
    CardReaderMifareAuth auth = {};
    // Clears the copied key on each return path below.
    cardreader_crypto::WipeOnExit wipeKey(auth);
    auth.block = static_cast<uint8_t>(blockNumber);
    auth.command = command;
    memcpy(auth.key, key, sizeof auth.key);
    auth.keyLength = sizeof auth.key;
    memcpy(auth.uid, card.uid, card.uidLength);
    auth.uidLength = card.uidLength;
    // Must succeed before the READ, because the card answers block reads only inside an
    // authenticated sector.
    if (cardreader_control(CARDREADER_CTL_MIFARE_AUTH, &auth, 0, 0) != 0) return -3;
    const uint8_t read[2] = {0x30, static_cast<uint8_t>(blockNumber)};
    uint8_t rx[32];
    // A block is exactly 16 bytes, so a short refusal from the card ends as -4 and out stays
    // untouched.
    if (exchange(read, sizeof read, rx, sizeof rx) != 16) return -4;
    memcpy(out, rx, 16);
    return 0;
}

int sendFrame(const uint8_t* frame, int length, uint8_t* answer, int capacity) {
    int received = exchange(frame, length, answer, capacity);
    return received > 0 ? received : -1;
}

int sendIBlock(const Iso14443aCard& card, const uint8_t* inf, int length, int chaining, uint8_t* answer,
               int capacity) {
    uint8_t frame[kBlockMax];
    // Leaves three bytes for the longest header: the control byte, CID and NAD. The INF can thus
    // be 61 bytes at most.
    if (length < 0 || length > kBlockMax - 3) return -1;
    int n = rfIBlockHeader(frame, card.cidSupported, card.cid, card.nadSupported, 0, chaining);
    memcpy(frame + n, inf, static_cast<size_t>(length));
    return sendFrame(frame, n + length, answer, capacity);
}

int blockInf(const uint8_t* block, int length) {
    if (length < 1) return -1;
    // Bit 0x08 announces a CID byte and bit 0x04 a NAD byte. A first byte of 0x02 gives 1, 0x0A
    // gives 2 and 0x0E gives 3. A result equal to the length means an empty INF.
    int at = 1 + ((block[0] & 0x08) ? 1 : 0) + ((block[0] & 0x04) ? 1 : 0);
    return at <= length ? at : -1;
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t length) {
    uint8_t diff = 0;
    // Collects the differences of the whole range, so the running time doesn't show where the
    // first mismatch lies.
    for (size_t i = 0; i < length; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

// The MIFARE Plus SL3 session.
struct PlusSession {
    uint8_t kenc[16];
    uint8_t kmac[16];
    uint8_t ti[4];
    // Successful reads since authentication. It enters the command MAC, so it must stay in step
    // with the card's own count.
    uint16_t readCounter;
    uint16_t writeCounter;
};
PlusSession g_plus = {};

// An I-block whose INF must be exactly `expected` bytes starting with 0x90:
// the INF, or null.
const uint8_t* plusCommand(const Iso14443aCard& card, const uint8_t* inf, int length, uint8_t* rx, int capacity,
                           int expected) {
    int n = sendIBlock(card, inf, length, 0, rx, capacity);
    int at = n > 0 ? blockInf(rx, n) : -1;
    // The expected count includes the status byte: 17 means 0x90 and 16 data bytes, which makes n
    // 18 with a one-byte header. The returned pointer lies inside rx and is good only until rx is
    // reused.
    if (at < 0 || n - at != expected || rx[at] != 0x90) return nullptr;
    return rx + at;
}

// A session key: the AES encryption of one block under the card key.
void plusSessionKey(const uint8_t key[16], const uint8_t sv[16], uint8_t out[16]) {
    // With a zero IV, CBC over a single block is the bare block encryption. This also replaces the
    // key loaded in the shared cipher.
    cardreader_crypto::aesSetKey(key, 16);
    cardreader_crypto::aesIvZero();
    cardreader_crypto::aesCbcEncrypt(sv, 16, out, 16);
}

int plusAuthenticate(const Iso14443aCard& card, int sector, const uint8_t key[16]) {
    using namespace cardreader_crypto;
    uint8_t rx[64];
    const uint8_t reset[1] = {0x78};
    // Drops an authentication the card may still hold, so that the first step starts afresh.
    if (!plusCommand(card, reset, 1, rx, sizeof rx, 1)) return -1;
    // Sector 5 gives 0x400A, sent low byte first as 0x0A, 0x40. Even numbers are the A keys of the
    // sectors.
    int keyNumber = 0x4000 + 2 * sector;
    const uint8_t first[4] = {0x70, static_cast<uint8_t>(keyNumber), static_cast<uint8_t>(keyNumber >> 8), 0x00};
    const uint8_t* answer = plusCommand(card, first, sizeof first, rx, sizeof rx, 17);
    if (!answer) return -1;
    uint8_t rndA[16], rndB[16], both[32], second[33], proof[32], expected[16], sv1[16], sv2[16];
    WipeOnExit wipeNonces(rndA, rndB, both, second, proof, expected, sv1, sv2);
    aesSetKey(key, 16);
    aesIvZero();
    // Decrypted at once, because answer points into rx and the next command overwrites it.
    aesCbcDecrypt(answer + 1, 16, rndB, sizeof rndB);
    if (readerNonce(rndA, sizeof rndA) != 0) return -1;
    memcpy(both, rndA, 16);
    memcpy(both + 16, rndB, 16);
    // Only the card's half is rotated; returning it shifted by one byte shows that the reader
    // could decrypt it.
    rotateLeftByte(both + 16, 16);
    aesIvZero();
    second[0] = 0x72;
    aesCbcEncrypt(both, 32, second + 1, 32);
    answer = plusCommand(card, second, sizeof second, rx, sizeof rx, 33);
    if (!answer) return -1;
    aesIvZero();
    aesCbcDecrypt(answer + 1, 32, proof, sizeof proof);
    memcpy(expected, rndA, 16);
    rotateLeftByte(expected, 16);
    // Bytes 0 to 3 of the proof are the transaction identifier; the next 16 must be rndA rotated
    // by one byte, which only a card with the key can produce. Nothing is stored in g_plus before
    // this check.
    if (!sameBytes(proof + 4, expected, 16)) return -1;

    // Each derivation block is 5 bytes of rndA, 5 of rndB, 5 of their XOR and a closing constant,
    // 16 in all. The offsets and the constants 0x11 and 0x22 keep the encryption and MAC keys
    // apart.
    memcpy(sv1, rndA + 11, 5);
    memcpy(sv1 + 5, rndB + 11, 5);
    xorBuffers(rndA + 4, rndB + 4, sv1 + 10, 5);
    sv1[15] = 0x11;
    memcpy(sv2, rndA + 7, 5);
    memcpy(sv2 + 5, rndB + 7, 5);
    xorBuffers(rndA, rndB, sv2 + 10, 5);
    sv2[15] = 0x22;
    memcpy(g_plus.ti, proof, 4);
    plusSessionKey(key, sv1, g_plus.kenc);
    plusSessionKey(key, sv2, g_plus.kmac);
    aesCmacSubkeys(g_plus.kmac, 16);
    g_plus.readCounter = 0;
    g_plus.writeCounter = 0;
    return 0;
}

// Mode 5: plain data, a command MAC, no answer MAC.
int plusRead(const Iso14443aCard& card, int blockNumber, uint8_t out[16]) {
    using namespace cardreader_crypto;
    const uint8_t bnrLow = static_cast<uint8_t>(blockNumber), bnrHigh = static_cast<uint8_t>(blockNumber >> 8);
    const uint8_t command[4] = {0x33, bnrLow, bnrHigh, 0x01};
    // Ten bytes: command, counter low byte first, identifier, block number and block count. For
    // block 5 on the first read this is 33 00 00, the identifier, then 05 00 01.
    const uint8_t macInput[10] = {0x33,       static_cast<uint8_t>(g_plus.readCounter),
                                  static_cast<uint8_t>(g_plus.readCounter >> 8),
                                  g_plus.ti[0], g_plus.ti[1], g_plus.ti[2], g_plus.ti[3], bnrLow, bnrHigh, 0x01};
    // A plain CMAC: from a zero IV, whatever ran before.
    uint8_t mac[16], odd[8];
    WipeOnExit wipeMac(mac);  // only its odd bytes are sent
    aesCmacSubkeys(g_plus.kmac, 16);
    aesCmac(macInput, sizeof macInput, mac);
    for (int i = 0; i < 8; ++i) odd[i] = mac[2 * i + 1];

    uint8_t rx[64];
    // Sent with the chaining bit, as the MAC follows in a second block and the card must treat
    // both as one command.
    int n = sendIBlock(card, command, sizeof command, 1, rx, sizeof rx);
    // The mask ignores the CID bit and the block number, so 0xA2, 0xA3, 0xAA and 0xAB pass while a
    // negative acknowledgement such as 0xB2 fails.
    if (n < 1 || (rx[0] & 0xF6) != 0xA2) return -1;  // the card acknowledges the chained block
    const uint8_t* answer = plusCommand(card, odd, sizeof odd, rx, sizeof rx, 17);
    if (!answer) return -1;
    memcpy(out, answer + 1, 16);
    // Advances only after a good answer.
    ++g_plus.readCounter;
    return 0;
}

// One authentication and one read; the session keys go with it.
int readPlusActivated(const Iso14443aCard& card, int sector, int block, const uint8_t key[16], uint8_t out[16]) {
    int rc = plusAuthenticate(card, sector, key);
    if (rc != 0) {
        printf("RFID PLUS SL3 AUTH FAILED Sector:%d Block:%d\n", sector, block);
        fflush(stdout);
    } else {
        rc = plusRead(card, sector * 4 + block, out);
    }
    // Runs after success and failure alike, so the next read has to authenticate again.
    cardreader_crypto::wipe(&g_plus, sizeof g_plus);
    cardreader_crypto::wipeState();
    return rc;
}

}  // namespace

bool plusKeysWiped() {
    const PlusSession none = {};
    return memcmp(&g_plus, &none, sizeof none) == 0;
}

}  // namespace cardreader_internal

using namespace cardreader_internal;

extern "C" int cardreader_read_phone_credential(uint8_t out[8]) {
    LibraryLock lock(libraryMutex());
    return readPhoneCredential(out);
}

extern "C" int cardreader_read_classic_block(int sector, int block, const uint8_t key[6], int key_type,
                                             uint8_t out[16], int* out_length) {
    LibraryLock lock(libraryMutex());
    // The limits keep the absolute block within one byte: 63 * 4 + 3 = 255.
    if (sector < 0 || sector > 63 || block < 0 || block > 3 || !key || !out) return -1;
    if (key_type != 5 && key_type != 6) return -3;
    Iso14443aCard card;
    int rc = rfActivateA(&card, 0) == 0 ? 0 : -2;
    if (rc == 0) rc = readClassicActivated(card, sector * 4 + block, key_type == 5 ? 0x60 : 0x61, key, out);
    rfHalt();
    if (rc == 0 && out_length) *out_length = 16;
    return rc;
}

extern "C" int cardreader_read_block(int sector, int block, const uint8_t* key, int key_type, uint8_t out[16],
                                     int* out_length) {
    LibraryLock lock(libraryMutex());
    // The nested call takes the lock a second time, which works because the mutex is recursive.
    // Its separate error codes become -1 here.
    if (key_type == 5 || key_type == 6) return cardreader_read_classic_block(sector, block, key, key_type, out, out_length) == 0 ? 0 : -1;
    if (key_type != 4 || sector < 0 || sector > 255 || block < 0 || block > 3 || !key || !out) return -1;
    Iso14443aCard card;
    int rc = rfActivateA(&card, 0) == 0 ? readPlusActivated(card, sector, block, key, out) : -1;
    rfHalt();
    if (rc == 0 && out_length) *out_length = 16;
    return rc;
}

extern "C" int cardreader_read_with_key_records(const CardReaderKeyRecord* records, int count, uint8_t out[16],
                                                int* out_length) {
    LibraryLock lock(libraryMutex());
    if (!records || count < 0 || !out) return -3;
    Iso14443aCard card;
    if (rfActivateA(&card, 0) != 0) {
        rfHalt();
        return -2;
    }
    // Stays negative until a record works, then holds that record's index in the full array,
    // skipped records included.
    int found = -3;
    if (card.sak == 0x18 || card.sak == 0x20) {
        bool activated = true;
        for (int i = 0; i < count && found < 0; ++i) {
            const CardReaderKeyRecord& r = records[i];
            if (!r.flags || r.blockNumber < 0 || r.blockNumber > 255) continue;
            // A failed Classic authentication leaves the card idle: wake it again.
            if (!activated && rfActivateA(&card, 0) != 0) break;
            // Block 9 splits into sector 2, block 1 for the Plus reader, which joins them again.
            // Classic records are tried with command 0x60, key A, only.
            int rc = card.sak == 0x18 ? readClassicActivated(card, r.blockNumber, 0x60, r.keys, out)
                                      : readPlusActivated(card, r.blockNumber / 4, r.blockNumber % 4, r.aesKey, out);
            if (rc == 0) found = i;
            // A Plus card needs no new activation between tries, since its authentication begins
            // with a reset command.
            activated = card.sak == 0x20;
        }
    }
    rfHalt();
    if (found >= 0 && out_length) *out_length = 16;
    return found;
}

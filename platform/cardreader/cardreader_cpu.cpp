// CPU cards with an FMCOS-style file system: ISO 7816-4 APDUs in I-blocks,
// single-DES internal and external authentication, the card's own file
// reads and the two card-making sequences.

#include <string.h>

#include "platform/cardreader/cardreader.h"
#include "platform/cardreader/cardreader_apps.h"
#include "platform/cardreader/cardreader_crypto.h"
#include "platform/cardreader/cardreader_internal.h"

namespace cardreader_internal {
namespace {

namespace crypto = cardreader_crypto;

// Talks to a CPU card in ISO 7816 APDUs and builds three public operations from them: preparing a
// card, making a complete one with a read-back check, and reading a file after authentication.
// After checking its arguments, each operation activates the card into the shared g_card, then
// chains its steps so that the first failure that counts skips the rest. apdu carries the commands
// and accepts an answer only when its status word is 90 00. finish ends success and failure alike
// by halting the card and wiping the cipher state.
constexpr int kUpdateMax = 16;
// Keeps the length within the single Le byte and sizes the answer buffer: 3 + 250 + 2 = 255 bytes.
constexpr int kReadMax = 250;
// The longest answer: block header (PCB, CID, NAD), a whole READ BINARY and
// the status word.
constexpr int kAnswerMax = 3 + kReadMax + 2;

// WRITE KEY templates: header and key attributes before the 8 key bytes.
const uint8_t kKeyTemplates[3][10] = {
    {0x80, 0xD4, 0x01, 0x00, 0x0D, 0x39, 0xF0, 0xF0, 0xAA, 0x88},
    {0x80, 0xD4, 0x01, 0x00, 0x0D, 0x30, 0xF0, 0xFF, 0x01, 0x01},
    {0x80, 0xD4, 0x01, 0x00, 0x0D, 0x36, 0xF0, 0xF0, 0xFF, 0x88},
};
const char kDfName[] = "001UID.TAVRIN.";

// Filled by activate and used by apdu, so a card must be activated before the first APDU.
Iso14443aCard g_card;

// Sends an APDU; the answer's data (status word stripped) goes to data when
// given. The data length when the answer ends in 90 00, else -1.
int apdu(const uint8_t* command, int length, uint8_t* data, int capacity) {
    uint8_t rx[kAnswerMax];
    int n = sendIBlock(g_card, command, length, 0, rx, sizeof rx);
    // at is where the data starts after the block header. With n = 11 and at = 1, 8 data bytes
    // remain once the two status bytes are taken off.
    int at = n > 0 ? blockInf(rx, n) : -1;
    if (at < 0 || n - at < 2 || rx[n - 2] != 0x90 || rx[n - 1] != 0x00) return -1;
    int size = n - at - 2;
    if (data) {
        if (size > capacity) return -1;
        memcpy(data, rx + at, static_cast<size_t>(size));
    }
    return size;
}

// With a zero IV, one CBC block equals plain DES of that block. The key is cleared from the module
// right after use, whether or not the encryption succeeded.
int desEncrypt(const uint8_t key[8], const uint8_t in[8], uint8_t out[8]) {
    if (crypto::desSetKey(key, 8, 0) != 0) return -1;
    crypto::desIvZero();
    int rc = crypto::desCbcEncrypt(in, 8, out, 8);
    crypto::desClearKey();
    return rc;
}

int selectFile(int id) {
    const uint8_t cmd[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    return apdu(cmd, sizeof cmd, nullptr, 0) == 0 ? 0 : -1;
}

int getChallenge(uint8_t* out, int length) {
    const uint8_t cmd[5] = {0x00, 0x84, 0x00, 0x00, static_cast<uint8_t>(length)};
    return apdu(cmd, sizeof cmd, out, length) == length ? 0 : -1;
}

// The card proves it holds the key: it must encrypt a fresh challenge.
int internalAuthenticate(int keyId, const uint8_t key[8]) {
    uint8_t cmd[13] = {0x00, 0x88, 0x00, static_cast<uint8_t>(keyId), 0x08};
    // The nonce is drawn straight into the command's data field, so the card and desEncrypt work
    // on the same bytes.
    if (crypto::readerNonce(cmd + 5, 8) != 0) return -1;
    uint8_t answer[8], expected[8];
    if (apdu(cmd, sizeof cmd, answer, sizeof answer) != 8 || desEncrypt(key, cmd + 5, expected) != 0) return -1;
    return sameBytes(answer, expected, 8) ? 0 : -1;
}

int externalAuthenticate(int keyId, const uint8_t key[8]) {
    uint8_t challenge[8] = {};
    // The card gives 4 random bytes; the other 4 stay zero to fill a DES block.
    if (getChallenge(challenge, 4) != 0) return -1;
    uint8_t cmd[13] = {0x00, 0x82, 0x00, static_cast<uint8_t>(keyId), 0x08};
    if (desEncrypt(key, challenge, cmd + 5) != 0) return -1;
    return apdu(cmd, sizeof cmd, nullptr, 0) == 0 ? 0 : -1;
}

int eraseDf() {
    const uint8_t cmd[5] = {0x80, 0x0E, 0x00, 0x00, 0x00};
    return apdu(cmd, sizeof cmd, nullptr, 0) == 0 ? 0 : -1;
}

int createKeyFile() {
    const uint8_t cmd[12] = {0x80, 0xE0, 0x00, 0xFA, 0x07, 0x3F, 0x00, 0x50, 0x01, 0xF0, 0xFF, 0xFF};
    return apdu(cmd, sizeof cmd, nullptr, 0) == 0 ? 0 : -1;
}

// The id and the size go in high byte first: id 0x0008 and size 8 become 00 08 and 00 08.
int createBinaryFile(int id, int size) {
    const uint8_t cmd[12] = {0x80, 0xE0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x07, 0x28,
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), 0xFA, 0xFA, 0xFF, 0x8F};
    return apdu(cmd, sizeof cmd, nullptr, 0) == 0 ? 0 : -1;
}

int createDf(int id) {
    uint8_t cmd[27] = {0x80, 0xE0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x16,
                       0x38, 0x00, 0x80, 0xFA, 0xFA, 0x95, 0xFF, 0xFF};
    // The name goes in without its terminator. Its 14 bytes fill the command to 27, and the length
    // byte 0x16 covers 8 attribute bytes plus those 14, so a name of another length changes both.
    memcpy(cmd + 13, kDfName, sizeof kDfName - 1);
    return apdu(cmd, sizeof cmd, nullptr, 0) == 0 ? 0 : -1;
}

// kind counts from 1 and must be 1 to 3. The template's length byte 0x0D covers 5 attribute bytes
// and the 8 key bytes.
int writeKey(int kind, const uint8_t key[8]) {
    uint8_t cmd[18];
    memcpy(cmd, kKeyTemplates[kind - 1], 10);
    memcpy(cmd + 10, key, 8);
    return apdu(cmd, sizeof cmd, nullptr, 0) == 0 ? 0 : -1;
}

// Writes from offset 0 of the selected file; more than 16 bytes would not fit the command buffer.
int updateBinary(const uint8_t* data, int length) {
    if (length < 0 || length > kUpdateMax) return -1;
    uint8_t cmd[5 + kUpdateMax] = {0x00, 0xD6, 0x00, 0x00, static_cast<uint8_t>(length)};
    memcpy(cmd + 5, data, static_cast<size_t>(length));
    return apdu(cmd, 5 + length, nullptr, 0) == 0 ? 0 : -1;
}

// Exactly length bytes and 90 00, never more than the caller asked for.
int readBinary(uint8_t* out, int length) {
    const uint8_t cmd[5] = {0x00, 0xB0, 0x00, 0x00, static_cast<uint8_t>(length)};
    // A short answer with 90 00 is copied to out before the length check fails, so out may have
    // changed when this returns -1.
    return apdu(cmd, sizeof cmd, out, length) == length ? 0 : -1;
}

bool activate() {
    return rfActivateA(&g_card, 0) == 0;
}

int finish(int rc) {
    rfHalt();
    crypto::wipeState();
    return rc;
}

}  // namespace

// Takes no lock and activates nothing, so both are up to the caller, as is selecting the file.
int cpuUpdateBinary(const uint8_t* data, int length) {
    return updateBinary(data, length);
}

}  // namespace cardreader_internal

using namespace cardreader_internal;

extern "C" int cardreader_make_card_prepare(const uint8_t external_key[8], const uint8_t new_key[8]) {
    LibraryLock lock(libraryMutex());
    if (!external_key || !new_key) return -1;
    // Authentication comes before the erase, and a new key file has to exist before a key can be
    // written to it.
    bool ok = activate() && selectFile(0x3F00) == 0 && externalAuthenticate(0, external_key) == 0 &&
              eraseDf() == 0 && createKeyFile() == 0 && writeKey(1, new_key) == 0;
    cardreader_log(ok ? "MAKE CARD PREPARE OK\r\n" : "MAKE CARD PREPARE ERROR\r\n");
    return finish(ok ? 0 : -1);
}

extern "C" int cardreader_make_card(const uint8_t external_key[8], const uint8_t card_key[8], const uint8_t data[8]) {
    LibraryLock lock(libraryMutex());
    if (!external_key || !card_key || !data) return -1;
    uint8_t back[8];
    bool ok = activate() && selectFile(0x3F00) == 0;
    if (ok) externalAuthenticate(0, external_key);  // its result is not what decides
    // The erase also removes the old keys, so external_key is written back at the top level. The
    // new DF then gets a key file of its own with card_key as kinds 1 and 2, and last the data
    // file, which is read back and compared.
    ok = ok && eraseDf() == 0 && createKeyFile() == 0 && writeKey(1, external_key) == 0 && createDf(0x3F01) == 0 &&
         selectFile(0x3F01) == 0 && createKeyFile() == 0 && writeKey(1, card_key) == 0 &&
         writeKey(2, card_key) == 0 && createBinaryFile(0x0008, 8) == 0 && selectFile(0x0008) == 0 &&
         updateBinary(data, 8) == 0 && readBinary(back, 8) == 0 && sameBytes(back, data, 8);
    cardreader_log(ok ? "MAKE CARD OK\r\n" : "MAKE CARD ERROR\r\n");
    return finish(ok ? 0 : -1);
}

extern "C" int cardreader_read_cpu_file(int df_file_id, int ef_file_id, const uint8_t key[8], uint8_t* out,
                                        int length) {
    LibraryLock lock(libraryMutex());
    if (!key || !out || length < 1 || length > kReadMax) return -1;
    // The DF is selected first so that key 0 is looked up there. The file is read only if the card
    // has proved that it knows the key.
    bool ok = activate() && selectFile(df_file_id) == 0 && internalAuthenticate(0, key) == 0;
    if (ok) externalAuthenticate(0, key);  // its result is not what decides
    ok = ok && selectFile(ef_file_id) == 0 && readBinary(out, length) == 0;
    return finish(ok ? length : -1);
}

// MIFARE DESFire: the CMAC-protected messaging, authentication with DES,
// 2K3DES, 3K3DES or AES, and the reads of files, the card UID and the
// version.
//
// GetVersion's hardware and software major versions are taken from byte 3 of
// the first and the second frame's data (vendor, type, subtype, major, ...).

#include <string.h>

#include "platform/cardreader/cardreader.h"
#include "platform/cardreader/cardreader_apps.h"
#include "platform/cardreader/cardreader_crypto.h"
#include "platform/cardreader/cardreader_internal.h"

namespace cardreader_internal {
namespace {

namespace crypto = cardreader_crypto;

constexpr int kKindDes = 0;      // DES and 2K3DES
constexpr int kKind3k3des = 64;
constexpr int kKindAes = 128;
// Set while no authentication stands, by newSession and at the start of a select. It is not the
// AES kind, so aesSession() is false and blockSize() gives 8 until authenticate stores a real
// kind.
constexpr int kKindNone = 255;
constexpr int kRxMax = 256;
// A card that still asks for more time after six echoes makes the command fail, so a command
// cannot wait without end.
constexpr int kWaitingTimeEchoes = 6;
// A read's answer (status, data, CRC, padding, MAC) must fit this.
constexpr int kAnswerMax = 64;

// Has an effect in an authenticated session only. Enciphered answers are asked for with
// kCommandMac: they carry a CRC inside the ciphertext instead of a MAC, but the command must still
// run the IV on before the answer is deciphered.
enum Messaging { kPlain = 0, kCommandMac = 1, kAnswerMac = 2, kBothMacs = 3, kCommandMacOnly = 4 };

// The one card session, shared by the functions below. The running IV is not here but in the
// crypto library's AES or DES state, so every authenticated command has to go through command() in
// the order the card sees it, or the two sides fall out of step.
struct Session {
    Iso14443aCard card;
    // Meaningful from state 1 on; selectApplication checks both before it skips a select.
    int32_t application;
    int state;  // 0 nothing, 1 application selected, 2 authenticated
    int kind;
    int keyNumber;
    int keyLength;
    uint8_t keyVersion;
    // The session key derived from both nonces, not the caller's key. The first keyLength bytes
    // are in use. DES reloads its key from here for each use, and AES after a failed
    // re-authentication.
    uint8_t key[24];
};

Session g_session;

// Wipes the whole session, key and card data included, and leaves state 0. The two fields set
// afterwards are those for which zero would be a real value: application 0 and the DES kind.
void newSession() {
    crypto::wipe(&g_session, sizeof g_session);
    g_session.application = -1;
    g_session.kind = kKindNone;
}

bool authenticated() {
    return g_session.state == 2;
}

bool aesSession() {
    return g_session.kind == kKindAes;
}

// The CBC block, which sets how enciphered answers are padded. 3K3DES also has 8-byte blocks; only
// its nonces are 16 bytes.
int blockSize() {
    return aesSession() ? 16 : 8;
}

// Runs the session's IV on as well as giving the MAC, so it must be called exactly once for each
// message the card also counts. AES relies on the key and subkeys that authenticate left in place;
// DES passes its key each time. DES fills only the first 8 bytes of mac.
int sessionCmac(const uint8_t* message, int length, uint8_t mac[16]) {
    if (aesSession()) return crypto::aesCmac(message, length, mac);
    return crypto::desCmac(g_session.key, g_session.keyLength, g_session.keyVersion, message, length, mac);
}

// Deciphers with the session key and the running IV.
int sessionDecrypt(const uint8_t* in, int length, uint8_t* out, int capacity) {
    if (aesSession()) return crypto::aesCbcDecrypt(in, length, out, capacity);
    // The DES key is never left set between uses, so it is loaded here and cleared again whether
    // or not the deciphering succeeds.
    if (crypto::desSetKey(g_session.key, g_session.keyLength, g_session.keyVersion) != 0) return -1;
    int rc = crypto::desCbcDecrypt(in, length, out, capacity);
    crypto::desClearKey();
    return rc;
}

// One DESFire command in one I-block: the answer without its block header
// (status first, any MAC still at its end) in answer, its length, or -1.
int command(const uint8_t* cmd, int length, int messaging, uint8_t* answer, int capacity) {
    uint8_t mac[16];
    crypto::WipeOnExit wipeMac(mac);  // the command's MAC is never sent
    bool session = authenticated();
    if (session && (messaging == kCommandMac || messaging == kBothMacs || messaging == kCommandMacOnly)) {
        // Computed once, before the first send, so the repeat below sends the same bytes without
        // moving the IV a second time.
        if (sessionCmac(cmd, length, mac) != 0) return -1;  // runs the IV on; never sent
    }
    uint8_t frame[kRxMax];
    const Iso14443aCard& card = g_session.card;
    // Keeps 3 bytes for the block header, which leaves room for a command of at most 253 bytes.
    if (length > kRxMax - 3) return -1;
    int n = rfIBlockHeader(frame, card.cidSupported, card.cid, card.nadSupported, 0, 0);
    memcpy(frame + n, cmd, static_cast<size_t>(length));
    n += length;
    uint8_t rx[kRxMax];
    int received = sendFrame(frame, n, rx, sizeof rx);
    // One repeat of the same frame when nothing usable came back; a second failure ends the
    // command.
    if (received < 0) received = sendFrame(frame, n, rx, sizeof rx);
    // A waiting-time request is the block 0xF2, or 0xFA when a CID follows; the mask 0xF7 drops
    // that CID bit. The card expects the request sent back unchanged before it goes on with its
    // answer.
    for (int i = 0; i < kWaitingTimeEchoes && received > 0 && (rx[0] & 0xF7) == 0xF2; ++i) {
        uint8_t echo[kRxMax];
        // Copied because rx is the buffer the next answer is received into.
        memcpy(echo, rx, static_cast<size_t>(received));
        received = sendFrame(echo, received, rx, sizeof rx);
    }
    if (received < 0 || (rx[0] & 0xF7) == 0xF2) return -1;
    int at = blockInf(rx, received);
    int size = at < 0 ? 0 : received - at;
    // An answer needs at least its status byte. A block without an information field gives size 0
    // and fails here.
    if (size < 1 || size > capacity) return -1;
    memcpy(answer, rx + at, static_cast<size_t>(size));
    // Answers of 8 bytes or fewer cannot hold a status and a MAC, for example a lone error status,
    // and pass through unchecked. plainCommand turns them away in a session, since it then wants
    // at least 9 bytes.
    if (session && (messaging == kAnswerMac || messaging == kBothMacs) && size > 8) {
        // The MAC covers the data and then the status.
        uint8_t covered[kRxMax];
        // With size 12 the answer is the status at 0, data at 1 to 3 and the MAC at 4 to 11. The
        // MAC input is then 4 bytes, the 3 data bytes followed by the status. Size 9 has no data
        // and covers the status alone.
        memcpy(covered, answer + 1, static_cast<size_t>(size - 9));
        covered[size - 9] = answer[0];
        // Only the first 8 bytes of the MAC are sent, also for AES, while the full MAC has become
        // the IV.
        if (sessionCmac(covered, size - 8, mac) != 0 || !sameBytes(mac, answer + size - 8, 8)) return -1;
    }
    return size;
}

// A command whose answer must be status 0 and exactly `data` bytes, plus the
// MAC of an authenticated session: the data in out, or -1.
int plainCommand(const uint8_t* cmd, int length, uint8_t* out, int data) {
    // The exact length is part of the check: 1 data byte needs an answer of 2 bytes without a
    // session and 10 with one. On failure out is left untouched; it may be null when data is 0.
    uint8_t answer[kRxMax];
    int mac = authenticated() ? 8 : 0;
    int n = command(cmd, length, kBothMacs, answer, sizeof answer);
    if (n != 1 + data + mac || answer[0] != 0x00) return -1;
    if (data) memcpy(out, answer + 1, static_cast<size_t>(data));
    return 0;
}

// Selecting the application already in use sends nothing and keeps an authentication that stands.
// The identifier goes out as three bytes, low byte first.
int selectApplication(int32_t application) {
    if (g_session.state >= 1 && g_session.application == application) return 0;
    const uint8_t cmd[4] = {0x5A, static_cast<uint8_t>(application), static_cast<uint8_t>(application >> 8),
                            static_cast<uint8_t>(application >> 16)};
    // Cleared before the command, because plainCommand looks at the state to decide on MACs. The
    // select thus goes out and is answered without them, and a failed select leaves neither an
    // application nor an authentication behind.
    g_session.state = 0;
    g_session.kind = kKindNone;
    if (plainCommand(cmd, sizeof cmd, nullptr, 0) != 0) return -1;
    g_session.application = application;
    g_session.state = 1;
    return 0;
}

int keyVersion(int keyNumber, uint8_t* version) {
    const uint8_t cmd[2] = {0x64, static_cast<uint8_t>(keyNumber)};
    return plainCommand(cmd, sizeof cmd, version, 1);
}

// What the exchange and the session key depend on. A DES key can come out shorter than the
// caller's key type suggests.
struct AuthKey {
    int kind;
    int length;  // 8, 16 or 24
    int nonce;   // bytes
};

// The key the caller's type names, with repeated DES parts made the shorter key.
bool authKey(const uint8_t* key, int keyType, AuthKey* k) {
    switch (keyType) {
    case 1:
        *k = {kKindDes, 8, 8};
        return true;
    case 2:
        *k = memcmp(key, key + 8, 8) == 0 ? AuthKey{kKindDes, 8, 8} : AuthKey{kKindDes, 16, 8};
        return true;
    case 3:
        // Equal first and third parts make it a two-part key, and three equal parts a single DES
        // key. A key with parts A, B, A becomes 16 bytes with 8-byte nonces; A, A, B stays at 24
        // bytes with 16-byte nonces. The kind and nonce length must agree with the card's, or the
        // first answer has the wrong length.
        if (memcmp(key, key + 16, 8) == 0)
            *k = memcmp(key, key + 8, 8) == 0 ? AuthKey{kKindDes, 8, 8} : AuthKey{kKindDes, 16, 8};
        else
            *k = {kKind3k3des, 24, 16};  // two DES blocks, as the card does
        return true;
    case 4:
        *k = {kKindAes, 16, 16};
        return true;
    default:
        return false;
    }
}

// Runs the IV on from call to call and needs the key already set. The length must be a multiple of
// the block size and out must hold that many bytes.
int cipher(const AuthKey& k, bool encrypt, const uint8_t* in, int length, uint8_t* out) {
    if (k.kind == kKindAes)
        return encrypt ? crypto::aesCbcEncrypt(in, length, out, length) : crypto::aesCbcDecrypt(in, length, out, length);
    return encrypt ? crypto::desCbcEncrypt(in, length, out, length) : crypto::desCbcDecrypt(in, length, out, length);
}

// The session's IV and AES key as they were, after a failed re-authentication.
void restoreSession(int previousKind) {
    crypto::desClearKey();
    if (previousKind == kKindAes) {
        crypto::aesSetKey(g_session.key, g_session.keyLength);
        crypto::aesIvRestore();
    } else {
        crypto::desIvRestore();
    }
}

// Three passes that prove both sides hold the key: the card's nonce is deciphered, both nonces go
// back enciphered, and the card returns ours. The IV is zeroed once at the start and then runs
// through all three cipher calls, so none may be left out or reordered. Fills rndA and rndB for
// sessionKey; on failure they may be partly filled, and the caller wipes them.
int exchangeAuth(const uint8_t* key, const AuthKey& k, int keyNumber, uint8_t version, uint8_t rndA[16],
                 uint8_t rndB[16]) {
    if (k.kind == kKindAes) {
        crypto::aesSetKey(key, 16);
        crypto::aesIvZero();
    } else {
        if (crypto::desSetKey(key, k.length, version) != 0) return -1;
        crypto::desIvZero();
    }
    const uint8_t start[2] = {static_cast<uint8_t>(k.kind == kKindAes ? 0xAA : 0x1A), static_cast<uint8_t>(keyNumber)};
    uint8_t answer[kRxMax];
    // Sent as plain even in a session, so a re-authentication adds no MAC and does not move the IV
    // that has just been zeroed.
    int n = command(start, sizeof start, kPlain, answer, sizeof answer);
    if (n != 1 + k.nonce || answer[0] != 0xAF) return -1;
    if (cipher(k, false, answer + 1, k.nonce, rndB) != 0) return -1;
    if (crypto::readerNonce(rndA, static_cast<size_t>(k.nonce)) != 0) return -1;
    uint8_t both[32], second[33], proof[16];
    crypto::WipeOnExit wipeExchange(both, second, proof);
    memcpy(both, rndA, static_cast<size_t>(k.nonce));
    memcpy(both + k.nonce, rndB, static_cast<size_t>(k.nonce));
    // Only the copy is rotated. rndB must stay as the card made it, because the session key is
    // taken from it.
    crypto::rotateLeftByte(both + k.nonce, static_cast<size_t>(k.nonce));
    second[0] = 0xAF;
    if (cipher(k, true, both, 2 * k.nonce, second + 1) != 0) return -1;
    n = command(second, 1 + 2 * k.nonce, kPlain, answer, sizeof answer);
    if (n != 1 + k.nonce || answer[0] != 0x00) return -1;
    if (cipher(k, false, answer + 1, k.nonce, proof) != 0) return -1;
    // The card sends our nonce rotated left by one byte; rotating it back lets it be compared with
    // rndA directly. With 8 bytes, a1 to a7 and then a0 becomes a0 to a7 again.
    crypto::rotateRightByte(proof, static_cast<size_t>(k.nonce));
    return sameBytes(proof, rndA, static_cast<size_t>(k.nonce)) ? 0 : -1;
}

// Joins 4-byte pieces of the two nonces, always one from a and then one from b. Single DES takes
// bytes 0 to 3 of each, 8 in all; two-key adds 4 to 7 for 16; 3K3DES adds 6 to 9 and 12 to 15 for
// 24; AES adds 12 to 15 for 16. out needs room for 24 bytes.
void sessionKey(const AuthKey& k, const uint8_t* a, const uint8_t* b, uint8_t* out) {
    auto put = [&out](const uint8_t* from) {
        memcpy(out, from, 4);
        out += 4;
    };
    put(a);
    put(b);
    if (k.kind == kKindAes) {
        put(a + 12);
        put(b + 12);
    } else if (k.kind == kKind3k3des) {
        put(a + 6);
        put(b + 6);
        put(a + 12);
        put(b + 12);
    } else if (k.length == 16) {
        put(a + 4);
        put(b + 4);
    }
}

// Works on a fresh session and on one already authenticated. The session fields change only after
// the card has proved itself, so after a failed re-authentication the old session carries on with
// its old key and IV. The key must be as long as its type says, because authKey compares its
// parts.
int authenticate(const uint8_t* key, int keyType, int keyNumber, uint8_t version) {
    AuthKey k;
    if (!key || !authKey(key, keyType, &k)) return -1;
    bool wasAuthenticated = authenticated();
    int previousKind = g_session.kind;
    // Has to come before the exchange, which zeroes the IV of the cipher it uses.
    if (wasAuthenticated) aesSession() ? crypto::aesIvSave() : crypto::desIvSave();
    uint8_t rndA[16], rndB[16];
    crypto::WipeOnExit wipeNonces(rndA, rndB);
    if (exchangeAuth(key, k, keyNumber, version, rndA, rndB) != 0) {
        if (wasAuthenticated)
            restoreSession(previousKind);
        else
            crypto::desClearKey();
        return -1;
    }
    crypto::desClearKey();
    sessionKey(k, rndA, rndB, g_session.key);
    g_session.state = 2;
    g_session.kind = k.kind;
    g_session.keyNumber = keyNumber;
    g_session.keyLength = k.kind == kKindAes ? 16 : k.length;
    g_session.keyVersion = version;
    if (k.kind == kKindAes) {
        // Also sets the session key and zeroes the IV, so the first command after authentication
        // starts from a zero IV. The AES key stays set for the whole session.
        crypto::aesCmacSubkeys(g_session.key, 16);
    } else {
        crypto::desCmacSubkeys(g_session.key, g_session.keyLength, version);
        // The subkeys stay, while the DES session key goes until sessionCmac or sessionDecrypt
        // loads it again.
        crypto::desClearKey();
    }
    return 0;
}

struct FileSettings {
    uint8_t type;
    uint8_t communication;
    uint16_t access;
    uint32_t size;
};

// Accepts exactly 7 data bytes, so a file whose settings have another length fails here. The size
// is three bytes, low first: 20 01 00 in hexadecimal is 0x120, or 288 bytes.
int fileSettings(int fileNumber, FileSettings* settings) {
    const uint8_t cmd[2] = {0xF5, static_cast<uint8_t>(fileNumber)};
    uint8_t data[7];
    if (plainCommand(cmd, sizeof cmd, data, sizeof data) != 0) return -1;
    settings->type = data[0];
    settings->communication = data[1];
    settings->access = static_cast<uint16_t>(data[2] << 8 | data[3]);
    settings->size = static_cast<uint32_t>(data[4] | data[5] << 8 | data[6] << 16);
    return 0;
}

// The data plus a 4-byte CRC, rounded up to whole blocks. For 16 bytes with AES this is (16 + 4 +
// 15) / 16 * 16 = 32; with DES it is (16 + 4 + 7) / 8 * 8 = 24.
int paddedLength(int length) {
    int bs = blockSize();
    return (length + 4 + bs - 1) / bs * bs;
}

// Whether the answer to reading length bytes fits the answer buffer.
bool answerFits(int communication, int length) {
    // The limit of 64 allows 55 bytes of data with a MAC. Enciphered, it allows 44 with AES, as 1
    // + 48 fits and 1 + 64 does not, and 52 with DES, as 1 + 56 fits.
    int answer = communication == 3 ? 1 + paddedLength(length) : 1 + length + 8;
    return answer <= kAnswerMax;
}

// Needs an authenticated session. Communication settings 0 to 2 are read the same way, with the
// MAC checked by plainCommand; 3 is deciphered and checked by CRC. Longer reads are refused before
// anything is sent, not split.
int readData(uint8_t commandByte, int fileNumber, int offset, int length, int communication, uint8_t* out) {
    if (!authenticated() || communication > 3 || !answerFits(communication, length)) return -1;
    const uint8_t cmd[8] = {commandByte,
                            static_cast<uint8_t>(fileNumber),
                            static_cast<uint8_t>(offset),
                            static_cast<uint8_t>(offset >> 8),
                            static_cast<uint8_t>(offset >> 16),
                            static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8),
                            static_cast<uint8_t>(length >> 16)};
    if (communication != 3) return plainCommand(cmd, sizeof cmd, out, length);

    uint8_t answer[kRxMax];
    int padded = paddedLength(length);
    int n = command(cmd, sizeof cmd, kCommandMac, answer, sizeof answer);
    if (n != 1 + padded || answer[0] != 0x00) return -1;
    // Deciphered here, so the caller's buffer needs room for the data alone.
    uint8_t plain[kAnswerMax];
    if (sessionDecrypt(answer + 1, padded, plain, sizeof plain) != 0) return -1;
    const uint8_t status = 0x00;
    // The card's CRC covers the data and then the status, though the status itself is sent in
    // clear. The padding after the CRC is not part of it.
    uint32_t crc = crypto::crc32(plain, static_cast<size_t>(length), &status, 1);
    const uint8_t* sent = plain + length;
    // The low byte comes first. The top byte is widened before its shift, because shifting it as
    // an int could run into the sign bit.
    uint32_t got = static_cast<uint32_t>(sent[0] | sent[1] << 8 | sent[2] << 16) | static_cast<uint32_t>(sent[3]) << 24;
    if (crc != got) {
        memset(out, 0, static_cast<size_t>(length));
        return -1;
    }
    memcpy(out, plain, static_cast<size_t>(length));
    return 0;
}

int cardUid(uint8_t out[7]) {
    if (!authenticated()) return -1;
    const uint8_t cmd[1] = {0x51};
    uint8_t answer[kRxMax];
    int n = command(cmd, sizeof cmd, kCommandMac, answer, sizeof answer);
    // The 7-byte UID and a 4-byte CRC make 11 bytes, which pad to 16 for either block size; the
    // status makes 17.
    if (n != 17 || answer[0] != 0x00) return -1;
    uint8_t plain[16];
    if (sessionDecrypt(answer + 1, 16, plain, sizeof plain) != 0) return -1;
    memcpy(out, plain, 7);
    return 7;
}

// Sent as the last command of a wakeup read. The caller counts the read as failed unless this is
// answered with status 0.
int closeWakeup() {
    const uint8_t cmd[1] = {0xEE};
    uint8_t answer[kRxMax];
    int n = command(cmd, sizeof cmd, kBothMacs, answer, sizeof answer);
    return n >= 1 && answer[0] == 0x00 ? 0 : -1;
}

// Every path ends here, and nothing of the session's keys outlives it.
void endCardSession() {
    rfDeselect();
    rfHalt();
    newSession();
    crypto::wipeState();
}

// Starts from an empty session, so nothing of an earlier card is carried over. A wakeup frame goes
// out before the activation, whose result is kept in the session for the block headers.
bool startCardSession(const CardReaderWakeup* wakeup) {
    newSession();
    if (wakeup) rfWakeupFrame(wakeup->value, wakeup->config, wakeup->payload);
    return rfActivateA(&g_session.card, 0) == 0;
}

// Must name the same types as the cases in authKey.
bool validKeyType(int keyType) {
    return keyType >= 1 && keyType <= 4;
}

// Selects, reads the key version and authenticates when the key type names a key.
int openApplication(int32_t application, const uint8_t* key, int keyType, int keyNumber) {
    uint8_t version = 0;
    if (selectApplication(application) != 0 || keyVersion(keyNumber, &version) != 0) return -1;
    if (validKeyType(keyType) && authenticate(key, keyType, keyNumber, version) != 0) return -1;
    return 0;
}

int readFile(int32_t application, int fileNumber, const uint8_t* key, int keyType, int keyNumber, uint8_t* out,
             int length, int offset, const CardReaderWakeup* wakeup) {
    // Offset and length travel as three bytes each, hence the 0xFFFFFF limit. It also keeps their
    // sum within 32 bits for the comparison with the file size.
    if (!out || length <= 0 || offset < 0 || length > 0xFFFFFF || offset > 0xFFFFFF) return -1;
    int rc = -1;
    FileSettings settings;
    // The order matters: the settings give both the size to check against and the communication
    // mode the read needs. The first failure skips the rest, and the session is ended either way.
    // When closing a wakeup read fails, out already holds the data although the result is -1.
    if (startCardSession(wakeup) && openApplication(application, key, keyType, keyNumber) == 0 &&
        fileSettings(fileNumber, &settings) == 0 &&
        settings.size >= static_cast<uint32_t>(offset) + static_cast<uint32_t>(length) &&
        readData(wakeup ? 0xAD : 0xBD, fileNumber, offset, length, settings.communication, out) == 0 &&
        (!wakeup || closeWakeup() == 0))
        rc = 0;
    endCardSession();
    return rc;
}

int readHead(int32_t application, int fileNumber, const uint8_t* key, int keyType, int keyNumber, uint8_t out[16],
             int* outLength, const CardReaderWakeup* wakeup) {
    if (!out) return -1;
    int rc = -1;
    FileSettings settings;
    if (startCardSession(wakeup) && openApplication(application, key, keyType, keyNumber) == 0 &&
        fileSettings(fileNumber, &settings) == 0 && settings.size > 0) {
        // At most 16 bytes, and the whole file when it is shorter. An empty file fails, since a
        // read of length 0 is never asked for.
        int length = settings.size < 16 ? static_cast<int>(settings.size) : 16;
        if (readData(wakeup ? 0xAD : 0xBD, fileNumber, 0, length, settings.communication, out) == 0 &&
            (!wakeup || closeWakeup() == 0)) {
            if (outLength) *outLength = length;
            rc = 0;
        }
    }
    endCardSession();
    return rc;
}

int readUid(uint8_t out[7], const uint8_t* key, int keyType, int32_t application, int keyNumber,
            const CardReaderWakeup* wakeup) {
    if (!out) return -1;
    int rc = -1;
    uint8_t first[7], second[7];
    if (startCardSession(wakeup) && openApplication(application, key, keyType, keyNumber) == 0 &&
        cardUid(first) == 7) {
        if (wakeup) {
            if (closeWakeup() == 0) rc = 7;
        } else if (cardUid(second) == 7 && sameBytes(first, second, 7)) {
            rc = 7;
        }
    }
    // Copied only on success, so the caller's buffer is untouched when -1 is returned.
    if (rc == 7) memcpy(out, first, 7);
    endCardSession();
    return rc;
}

}  // namespace

void resetDesfireState() {
    newSession();
}

// Leaves the session open, on failure too, so desfireEnd must follow to release the card and wipe
// the keys. Like the other calls in this group it takes no lock itself.
int desfireBegin(int32_t application, const uint8_t* key, int keyType, int keyNumber) {
    return startCardSession(nullptr) ? openApplication(application, key, keyType, keyNumber) : -1;
}

// Uses version 0 instead of asking the card. The version only fills the DES parity bits, which do
// not affect the cipher.
int desfireAuthenticate(const uint8_t* key, int keyType, int keyNumber) {
    return authenticate(key, keyType, keyNumber, 0);
}

int desfireFileSize(int fileNumber) {
    FileSettings settings;
    return fileSettings(fileNumber, &settings) == 0 ? static_cast<int>(settings.size) : -1;
}

void desfireEnd() {
    endCardSession();
}

// Looks at the session key alone; the key schedules and IVs in the crypto library are covered by
// stateWiped.
bool desfireKeysWiped() {
    uint8_t none[sizeof g_session.key] = {};
    return memcmp(g_session.key, none, sizeof none) == 0;
}

}  // namespace cardreader_internal

using namespace cardreader_internal;

extern "C" int cardreader_desfire_read_uid(uint8_t out[7], const uint8_t* key, int key_type) {
    // Held for the whole card operation, since the session and both cipher states are shared by
    // every caller.
    LibraryLock lock(libraryMutex());
    return readUid(out, key, key_type, 0, 0, nullptr);
}

extern "C" int cardreader_desfire_read_file(int32_t application_id, int file_number, const uint8_t* key,
                                            int key_type, int key_number, uint8_t* out, int length, int offset) {
    LibraryLock lock(libraryMutex());
    return readFile(application_id, file_number, key, key_type, key_number, out, length, offset, nullptr);
}

extern "C" int cardreader_desfire_read_file_head(int32_t application_id, int file_number, const uint8_t* key,
                                                 int key_type, int key_number, uint8_t out[16], int* out_length) {
    LibraryLock lock(libraryMutex());
    return readHead(application_id, file_number, key, key_type, key_number, out, out_length, nullptr);
}

// Needs no application or key. The version comes in three frames, each further one asked for with
// 0xAF; the first two must be 8 bytes with status 0xAF and the last must have status 0. The
// outputs are written only once all three have arrived, and either pointer may be null.
extern "C" int cardreader_desfire_get_version(int* hardware_major, int* software_major) {
    LibraryLock lock(libraryMutex());
    int rc = -1;
    if (startCardSession(nullptr)) {
        const uint8_t first[1] = {0x60}, more[1] = {0xAF};
        uint8_t frames[3][kRxMax];
        int n0 = command(first, 1, kPlain, frames[0], kRxMax);
        int n1 = n0 == 8 && frames[0][0] == 0xAF ? command(more, 1, kPlain, frames[1], kRxMax) : -1;
        int n2 = n1 == 8 && frames[1][0] == 0xAF ? command(more, 1, kPlain, frames[2], kRxMax) : -1;
        if (n2 >= 1 && frames[2][0] == 0x00) {
            // The status is byte 0 of the frame, so byte 3 of the data is at index 4.
            if (hardware_major) *hardware_major = frames[0][1 + 3];
            if (software_major) *software_major = frames[1][1 + 3];
            rc = 0;
        }
    }
    endCardSession();
    return rc;
}

extern "C" int cardreader_desfire_read_uid_wakeup(uint8_t out[7], const uint8_t* key, int key_type,
                                                  int32_t application_id, int key_number,
                                                  const CardReaderWakeup* wakeup) {
    LibraryLock lock(libraryMutex());
    // A null wakeup is refused before the card is touched; passed on, it would select the ordinary
    // read instead.
    return wakeup ? readUid(out, key, key_type, application_id, key_number, wakeup) : -1;
}

extern "C" int cardreader_desfire_read_file_wakeup(int32_t application_id, int file_number, const uint8_t* key,
                                                   int key_type, int key_number, uint8_t* out, int length,
                                                   int offset, const CardReaderWakeup* wakeup) {
    LibraryLock lock(libraryMutex());
    return wakeup ? readFile(application_id, file_number, key, key_type, key_number, out, length, offset, wakeup)
                  : -1;
}

extern "C" int cardreader_desfire_read_head_wakeup(int32_t application_id, int file_number, const uint8_t* key,
                                                   int key_type, int key_number, uint8_t out[16], int* out_length,
                                                   const CardReaderWakeup* wakeup) {
    LibraryLock lock(libraryMutex());
    return wakeup ? readHead(application_id, file_number, key, key_type, key_number, out, out_length, wakeup) : -1;
}

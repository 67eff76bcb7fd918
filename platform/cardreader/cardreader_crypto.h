#pragma once
// The card applications' ciphers, MACs and checksums: AES and DES/triple DES
// in CBC with an IV that runs across calls, AES-CTR, CMAC for both block
// sizes, CRC-32 and CRC_A, AES key diversification, the byte routines and
// the reader's nonces. One AES and one DES state for the whole library,
// shared by the card applications that take turns with them.
//
// Internal to the card-reader library; never exported. Keys, IVs and nonces
// are never logged.

#include <stddef.h>
#include <stdint.h>

namespace cardreader_crypto {

// ---- AES ----

// Keys of 16, 24 or 32 bytes; any other length counts as 16. 0, or -1 for a
// null key.
int aesSetKey(const uint8_t* key, int length);
// Length a multiple of 16 and within capacity, and a key set; 0 or -1 with
// nothing written. The IV runs on from call to call.
int aesCbcEncrypt(const uint8_t* in, int length, uint8_t* out, int capacity);
int aesCbcDecrypt(const uint8_t* in, int length, uint8_t* out, int capacity);
// The IV is a big-endian 128-bit counter; a short last block uses the
// leading key-stream bytes and the counter stays advanced.
int aesCtr(const uint8_t* in, int length, uint8_t* out, int capacity);
// Sets the key, zeroes the IV and derives K1 and K2.
int aesCmacSubkeys(const uint8_t* key, int length);
// CMAC of any length from the running IV with the key and subkeys in place;
// the MAC (16 bytes) becomes the IV.
int aesCmac(const uint8_t* message, int length, uint8_t mac[16]);
void aesIvZero();
void aesIvSave();
void aesIvRestore();
void aesIvRead(uint8_t iv[16]);
void aesIvWrite(const uint8_t iv[16]);
void aesSubkeysRead(uint8_t k1[16], uint8_t k2[16]);

// ---- DES and triple DES ----

// Keys of 8 (K1 = K2 = K3), 16 (K3 = K1) or 24 bytes; the version's bits,
// most significant first, go into the parity bit of byte i, 8 + i and
// 16 + i. 0, or -1 for another length.
int desSetKey(const uint8_t* key, int length, uint8_t version);
// No key afterwards: CBC fails until the next desSetKey.
void desClearKey();
// Length above 0, a multiple of 8 and within capacity, and a key set; 0 or -1
// with nothing written.
int desCbcEncrypt(const uint8_t* in, int length, uint8_t* out, int capacity);
int desCbcDecrypt(const uint8_t* in, int length, uint8_t* out, int capacity);
// Sets the key, zeroes the IV and derives K1 and K2 (8 bytes each).
int desCmacSubkeys(const uint8_t* key, int length, uint8_t version);
// CMAC of any length from the running IV: the key is set for the computation
// and cleared afterwards; the MAC (8 bytes) becomes the IV.
int desCmac(const uint8_t* key, int keyLength, uint8_t version, const uint8_t* message, int length, uint8_t mac[8]);
void desIvZero();
void desIvSave();
void desIvRestore();
void desIvRead(uint8_t iv[8]);
void desIvWrite(const uint8_t iv[8]);
void desSubkeysRead(uint8_t k1[8], uint8_t k2[8]);
// The key as stored, parity bits carrying the version; its length (0: none).
int desStoredKey(uint8_t key[24]);

// ---- key hygiene ----

// Zeroes a buffer with a store the compiler may not drop, for keys, key
// schedules and nonces that are no longer needed.
void wipe(void* buffer, size_t length);
// Wipes the named buffers (arrays or objects) when the scope ends, on every
// way out of it.
class WipeOnExit {
public:
    template <typename... Buffers>
    explicit WipeOnExit(Buffers&... buffers) {
        static_assert(sizeof...(Buffers) <= kMax, "too many buffers");
        (add(&buffers, sizeof buffers), ...);
    }
    ~WipeOnExit() {
        for (int i = 0; i < count_; ++i) wipe(parts_[i].at, parts_[i].length);
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    static constexpr int kMax = 8;
    void add(void* at, size_t length) { parts_[count_++] = {at, length}; }
    struct Part {
        void* at;
        size_t length;
    };
    Part parts_[kMax] = {};
    int count_ = 0;
};
// Both ciphers' state wiped: key schedules, stored key, IVs, saved IVs and
// CMAC subkeys. No key is set afterwards. Every card operation ends with it.
void wipeState();
// Tests only: nothing of a key, IV or subkey is left in either state.
bool stateWiped();

// ---- checksums and diversification ----

// Reflected, polynomial 0xEDB88320, initial 0xFFFFFFFF, no final inversion,
// over data and then extra.
uint32_t crc32(const uint8_t* data, size_t length, const uint8_t* extra, size_t extraLength);
// ISO/IEC 14443-3 CRC_A, initial 0x6363; the first byte sent is the low one.
uint16_t crcA(const uint8_t* data, size_t length);
// AES-128 diversification of a master key with 1 to 31 bytes of input: 0 and
// 16 bytes out, or -1. Leaves the library's AES state alone.
int aesDiversify(const uint8_t* key, int keyLength, const uint8_t* input, int inputLength, uint8_t out[16]);

// ---- byte routines ----

void xorBuffers(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t length);
void xorInto(uint8_t* target, const uint8_t* source, size_t length);
// First byte to the end, and the reverse.
void rotateLeftByte(uint8_t* buffer, size_t length);
void rotateRightByte(uint8_t* buffer, size_t length);
// One bit to the left across the bytes; the top bit is dropped.
void shiftLeftBit(const uint8_t* in, uint8_t* out, size_t length);
// A 16-byte big-endian counter plus one.
void incrementCounter(uint8_t counter[16]);

// ---- reader nonces ----

// Fills out from the kernel's random source: 0, or -1 when it fails (the
// authentication that asked must then fail; there is no fallback nonce).
int readerNonce(uint8_t* out, size_t length);

// Tests only: replaces the random source (null puts the kernel's back).
using NonceSource = int (*)(uint8_t* out, size_t length);
void setNonceSourceForTest(NonceSource source);
// The fixed sequence x0 = 0, x(n+1) = (29 x(n) + 167) mod 256, as a source
// for the test hook.
int fixedSequenceNonce(uint8_t* out, size_t length);

}  // namespace cardreader_crypto

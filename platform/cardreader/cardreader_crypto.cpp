// Block ciphers written from their standards (AES byte-wise, DES with
// combined S-box and permutation tables built once from the standard's
// tables), and the modes, MACs and checksums the card applications use.

#include "platform/cardreader/cardreader_crypto.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>
#include <initializer_list>
#include <utility>

namespace cardreader_crypto {
namespace {

// ---- AES block cipher ----

struct AesTables {
    // Implements AES, single and triple DES, and the CBC, CTR, CMAC, checksum and key
    // diversification routines on top of them. Keys, running IVs and CMAC subkeys live in one
    // shared state per cipher, so a key must be set before a mode runs, and calls continue from
    // the IV the last one left until it is zeroed, restored or rewritten. BlockCipher lets CBC and
    // CMAC share their code between the ciphers. Apart from the atomic nonce source nothing here
    // is synchronized, so callers must not overlap.
    uint8_t sbox[256];
    uint8_t inverse[256];
    AesTables() {
        // Walks the multiplicative group by 3 and its inverse together; the
        // affine map of the standard turns each inverse into the S-box entry.
        uint8_t p = 1, q = 1;
        do {
            // Multiplies p by 3, as p times 2 plus p: 1, 3, 5, 15 and so on. 3 generates the
            // group, so p meets all 255 non-zero values before it is 1 again.
            p = static_cast<uint8_t>(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
            // Divides q by 3 with shifts, so p times q stays 1. From q = 1 the values are 0x03,
            // 0x0F, 0xFF and, after the 0x09 correction, 0xF6, the inverse of 3.
            q = static_cast<uint8_t>(q ^ (q << 1));
            q = static_cast<uint8_t>(q ^ (q << 2));
            q = static_cast<uint8_t>(q ^ (q << 4));
            if (q & 0x80) q ^= 0x09;
            uint8_t x = static_cast<uint8_t>(q ^ rotl(q, 1) ^ rotl(q, 2) ^ rotl(q, 3) ^ rotl(q, 4));
            sbox[p] = static_cast<uint8_t>(x ^ 0x63);
        } while (p != 1);
        // Zero has no inverse and the loop doesn't reach it, so its entry is set by hand. The
        // inverse table can be filled only after this.
        sbox[0] = 0x63;
        for (int i = 0; i < 256; ++i) inverse[sbox[i]] = static_cast<uint8_t>(i);
    }
    static uint8_t rotl(uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }
};

// Built on the first call; C++ makes the initialization of a local static thread-safe.
const AesTables& aesTables() {
    static const AesTables tables;
    return tables;
}

// Doubles in the AES field: when the top bit falls out, the field polynomial is folded back in.
// 0x57 gives 0xAE, and 0xAE gives 0x47.
uint8_t xtime(uint8_t v) {
    return static_cast<uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1B : 0));
}

// Shift-and-add multiplication. gmul(2, 9) adds a at bits 0 and 3 of b, which is 2 and 16, and
// gives 0x12.
uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

struct AesKey {
    // Room for the 15 round keys of 16 bytes that AES-256 needs.
    uint8_t roundKeys[240];
    int rounds = 0;  // 0: no key
};

// A length other than 24 or 32 counts as 16, so key must hold at least 16 bytes. Key words of 4, 6
// or 8 give 10, 12 or 14 rounds and 44, 52 or 60 schedule words.
void aesExpand(const uint8_t* key, int length, AesKey* k) {
    if (length != 24 && length != 32) length = 16;
    const int nk = length / 4;
    k->rounds = nk + 6;
    const int words = 4 * (k->rounds + 1);
    memcpy(k->roundKeys, key, static_cast<size_t>(length));
    const uint8_t* sbox = aesTables().sbox;
    uint8_t rcon = 1;
    for (int i = nk; i < words; ++i) {
        uint8_t t[4];
        memcpy(t, k->roundKeys + 4 * (i - 1), 4);
        // The first word of each key-sized group is rotated, substituted and mixed with the round
        // constant. The old t[0] is saved because it is overwritten before t[3] needs it.
        if (i % nk == 0) {
            uint8_t first = t[0];
            t[0] = static_cast<uint8_t>(sbox[t[1]] ^ rcon);
            t[1] = sbox[t[2]];
            t[2] = sbox[t[3]];
            t[3] = sbox[first];
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // An extra substitution that applies to 32-byte keys alone, halfway through each group
            // of 8 words.
            for (uint8_t& b : t) b = sbox[b];
        }
        for (int j = 0; j < 4; ++j) k->roundKeys[4 * i + j] = static_cast<uint8_t>(k->roundKeys[4 * (i - nk) + j] ^ t[j]);
    }
}

void addRoundKey(uint8_t s[16], const AesKey& k, int round) {
    for (int i = 0; i < 16; ++i) s[i] ^= k.roundKeys[16 * round + i];
}

void aesEncryptBlock(const AesKey& k, const uint8_t in[16], uint8_t out[16]) {
    const uint8_t* sbox = aesTables().sbox;
    // The last round's input and the output give away the last round key.
    uint8_t s[16], t[16];
    WipeOnExit wipeRounds(s, t);
    memcpy(s, in, 16);
    addRoundKey(s, k, 0);
    for (int round = 1; round <= k.rounds; ++round) {
        // SubBytes and ShiftRows together: row r moves r columns left.
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) t[4 * c + r] = sbox[s[4 * ((c + r) % 4) + r]];
        // The final round has no MixColumns; aesDecryptBlock relies on that when it leaves out the
        // inverse at round 0.
        if (round != k.rounds) {
            for (int c = 0; c < 4; ++c) {
                uint8_t* a = t + 4 * c;
                // The column is copied first because all four results need the old bytes. Times 3
                // is written as xtime(a) ^ a.
                uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
                a[0] = static_cast<uint8_t>(xtime(a0) ^ xtime(a1) ^ a1 ^ a2 ^ a3);
                a[1] = static_cast<uint8_t>(a0 ^ xtime(a1) ^ xtime(a2) ^ a2 ^ a3);
                a[2] = static_cast<uint8_t>(a0 ^ a1 ^ xtime(a2) ^ xtime(a3) ^ a3);
                a[3] = static_cast<uint8_t>(xtime(a0) ^ a0 ^ a1 ^ a2 ^ xtime(a3));
            }
        }
        memcpy(s, t, 16);
        addRoundKey(s, k, round);
    }
    memcpy(out, s, 16);
}

// Undoes the encryption from the last round key back to key 0. Rows move right and pass through
// the inverse S-box before the round key is added. Input is copied first, so in and out may be the
// same buffer.
void aesDecryptBlock(const AesKey& k, const uint8_t in[16], uint8_t out[16]) {
    const uint8_t* inverse = aesTables().inverse;
    uint8_t s[16], t[16];
    WipeOnExit wipeRounds(s, t);
    memcpy(s, in, 16);
    addRoundKey(s, k, k.rounds);
    for (int round = k.rounds - 1; round >= 0; --round) {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r) t[4 * ((c + r) % 4) + r] = inverse[s[4 * c + r]];
        memcpy(s, t, 16);
        addRoundKey(s, k, round);
        if (round != 0) {
            for (int c = 0; c < 4; ++c) {
                uint8_t* a = s + 4 * c;
                uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
                // 14, 11, 13 and 9 are the coefficients of the inverse MixColumns matrix, too
                // large for a single xtime, hence gmul.
                a[0] = static_cast<uint8_t>(gmul(a0, 14) ^ gmul(a1, 11) ^ gmul(a2, 13) ^ gmul(a3, 9));
                a[1] = static_cast<uint8_t>(gmul(a0, 9) ^ gmul(a1, 14) ^ gmul(a2, 11) ^ gmul(a3, 13));
                a[2] = static_cast<uint8_t>(gmul(a0, 13) ^ gmul(a1, 9) ^ gmul(a2, 14) ^ gmul(a3, 11));
                a[3] = static_cast<uint8_t>(gmul(a0, 11) ^ gmul(a1, 13) ^ gmul(a2, 9) ^ gmul(a3, 14));
            }
        }
    }
    memcpy(out, s, 16);
}

// ---- DES block cipher ----

const uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                         62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                         57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                         61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
// Widens the 32-bit half to 48 bits by using the edge bits of each group of four twice, so
// neighbouring S-boxes share input.
const uint8_t kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                                12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                                22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                        2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Bits 8, 16 and so on up to 64 do not appear: the lowest bit of a key byte has no effect on the
// cipher. desSetKey uses those bits to hold the key version.
const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// The shifts add up to 28, a full turn of each key half.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const uint8_t kSbox[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4,  13, 1,  5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9, 10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1, 10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0, 6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5,  10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7,  9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// Bit n of a table (1 = most significant of in's bits) for each output bit.
uint64_t permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    uint64_t out = 0;
    // Table entries count from 1 at the top, so entry 58 of a 64-bit input is read with a shift of
    // 6. The result sits in the low outBits bits.
    for (int j = 0; j < outBits; ++j) out = (out << 1) | ((in >> (inBits - table[j])) & 1u);
    return out;
}

struct DesTables {
    uint32_t sp[8][64];  // S-box output already through P
    uint8_t fp[64];      // inverse of IP
    DesTables() {
        for (int i = 0; i < 8; ++i)
            for (int v = 0; v < 64; ++v) {
                // The outer two bits of v choose the row and the middle four the column. For v =
                // 53, binary 110101, that is row 3 and column 10, entry 58 of the box.
                int row = ((v >> 4) & 2) | (v & 1);
                int col = (v >> 1) & 0x0F;
                // Puts the box's 4 bits where P expects them, box 0 on top. The boxes land on
                // separate bits after P, so desBlock can simply OR the eight results together.
                uint64_t pre = static_cast<uint64_t>(kSbox[i][16 * row + col]) << (28 - 4 * i);
                sp[i][v] = static_cast<uint32_t>(permute(pre, 32, kP, 32));
            }
        // Inverts IP: kIp[0] = 58 means that bit 58 moves to position 1, so fp[57] = 1 sends it
        // back.
        for (int j = 0; j < 64; ++j) fp[kIp[j] - 1] = static_cast<uint8_t>(j + 1);
    }
};

const DesTables& desTables() {
    static const DesTables tables;
    return tables;
}

struct DesSchedule {
    uint64_t sub[16];
};

void desSchedule(const uint8_t key[8], DesSchedule* s) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | key[i];
    uint64_t cd = permute(k, 64, kPc1, 56);
    // The two 28-bit halves rotate separately, and the mask in the loop drops the bit that leaves
    // the top of a half.
    uint32_t c = static_cast<uint32_t>(cd >> 28) & 0x0FFFFFFF, d = static_cast<uint32_t>(cd) & 0x0FFFFFFF;
    for (int r = 0; r < 16; ++r) {
        for (int n = 0; n < kShifts[r]; ++n) {
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        s->sub[r] = permute((static_cast<uint64_t>(c) << 28) | d, 56, kPc2, 48);
    }
}

uint64_t loadBe64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

void storeBe64(uint64_t v, uint8_t* p) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// Encrypts and decrypts with the same rounds; decryption takes the subkeys from the last to the
// first.
uint64_t desBlock(const DesSchedule& s, uint64_t block, bool decrypt) {
    const DesTables& t = desTables();
    uint64_t x = permute(block, 64, kIp, 64);
    uint32_t l = static_cast<uint32_t>(x >> 32), r = static_cast<uint32_t>(x);
    for (int round = 0; round < 16; ++round) {
        uint64_t e = permute(r, 32, kExpansion, 48) ^ s.sub[decrypt ? 15 - round : round];
        uint32_t f = 0;
        // Takes six bits at a time from the top: box 0 gets a shift of 42 and box 7 a shift of 0.
        for (int i = 0; i < 8; ++i) f |= t.sp[i][(e >> (42 - 6 * i)) & 0x3F];
        uint32_t next = l ^ f;
        l = r;
        r = next;
    }
    // Joins the halves with r first, which undoes the swap of the last round. Without that the
    // same loop could not decrypt.
    return permute((static_cast<uint64_t>(r) << 32) | l, 64, t.fp, 64);
}

// ---- module state ----

struct AesState {
    AesKey key;
    uint8_t iv[64];  // the running IV in its first 16 bytes
    // One slot, so a second save replaces the first.
    uint8_t savedIv[16];
    uint8_t k1[16];
    uint8_t k2[16];
};

struct DesState {
    DesSchedule k1, k2, k3;
    // The key with its version bits already merged in, which is what desStoredKey hands out.
    uint8_t key[24];
    int keyLength = 0;  // 0: no key
    uint8_t version = 0;
    uint8_t iv[8];
    uint8_t savedIv[8];
    uint8_t cmacK1[8];
    uint8_t cmacK2[8];
};

AesState g_aes;
DesState g_des;
// Null selects the kernel's random source.
std::atomic<NonceSource> g_nonceSource{nullptr};

// Triple DES as EDE (single DES when all three keys are one).
void desEncryptBlock(const uint8_t in[8], uint8_t out[8]) {
    // The second key decrypts, so three equal keys amount to single DES. An 8-byte key skips the
    // extra two passes.
    uint64_t x = desBlock(g_des.k1, loadBe64(in), false);
    if (g_des.keyLength > 8) {
        x = desBlock(g_des.k2, x, true);
        x = desBlock(g_des.k3, x, false);
    }
    storeBe64(x, out);
}

void desDecryptBlock(const uint8_t in[8], uint8_t out[8]) {
    uint64_t x = loadBe64(in);
    if (g_des.keyLength > 8) {
        x = desBlock(g_des.k3, x, true);
        x = desBlock(g_des.k2, x, false);
    }
    storeBe64(desBlock(g_des.k1, x, true), out);
}

// One cipher's view for the shared modes and MAC.
struct BlockCipher {
    size_t size;
    // Points into the cipher's shared state, so a mode run through this view moves the running IV
    // on.
    uint8_t* iv;
    const uint8_t* k1;
    const uint8_t* k2;
    // Folded into the last byte when doubling a subkey drops the top bit: 0x87 for 16-byte blocks
    // and 0x1B for 8-byte ones.
    uint8_t reduction;
    void (*encrypt)(const uint8_t* in, uint8_t* out);
    void (*decrypt)(const uint8_t* in, uint8_t* out);
};

void aesEncryptWithState(const uint8_t* in, uint8_t* out) {
    aesEncryptBlock(g_aes.key, in, out);
}

void aesDecryptWithState(const uint8_t* in, uint8_t* out) {
    aesDecryptBlock(g_aes.key, in, out);
}

BlockCipher aesCipher() {
    return {16, g_aes.iv, g_aes.k1, g_aes.k2, 0x87, aesEncryptWithState, aesDecryptWithState};
}

BlockCipher desCipher() {
    return {8, g_des.iv, g_des.cmacK1, g_des.cmacK2, 0x1B, desEncryptBlock, desDecryptBlock};
}

// Length must be a multiple of the block size, which the callers ensure. The IV ends as the last
// ciphertext block, so a message split over calls gives the same result as one call. in and out
// may be one buffer.
void cbcEncrypt(const BlockCipher& c, const uint8_t* in, size_t length, uint8_t* out) {
    uint8_t x[16];
    for (size_t at = 0; at < length; at += c.size) {
        xorBuffers(in + at, c.iv, x, c.size);
        c.encrypt(x, out + at);
        memcpy(c.iv, out + at, c.size);
    }
}

void cbcDecrypt(const BlockCipher& c, const uint8_t* in, size_t length, uint8_t* out) {
    uint8_t cipher[16], plain[16];
    for (size_t at = 0; at < length; at += c.size) {
        memcpy(cipher, in + at, c.size);  // in and out may be one buffer
        c.decrypt(cipher, plain);
        xorBuffers(plain, c.iv, out + at, c.size);
        memcpy(c.iv, cipher, c.size);
    }
}

// L = E(0) from a zero IV, then K1 and K2 by doubling.
void deriveSubkeys(const BlockCipher& c, uint8_t* k1, uint8_t* k2) {
    // The IV is still zero on return, so a MAC that follows directly starts from a zero IV.
    memset(c.iv, 0, c.size);
    uint8_t zero[16] = {}, l[16];
    WipeOnExit wipeL(l);
    c.encrypt(zero, l);
    for (uint8_t* k : {k1, k2}) {
        const uint8_t* from = k == k1 ? l : k1;
        shiftLeftBit(from, k, c.size);
        // Tests the source's top bit, since the shift has already dropped it from k. K1 is made
        // from L in the first pass and K2 from K1 in the second.
        if (from[0] & 0x80) k[c.size - 1] ^= c.reduction;
    }
}

// The MAC over any length, block by block from the running IV.
void cmac(const BlockCipher& c, const uint8_t* message, size_t length, uint8_t* mac) {
    const size_t bs = c.size;
    // An empty message still takes one block, made of padding alone. 17 bytes with 16-byte blocks
    // give two: the second holds 1 byte, then 0x80 and zeros.
    const size_t blocks = length == 0 ? 1 : (length + bs - 1) / bs;
    const bool whole = length > 0 && length % bs == 0;
    uint8_t block[16];
    WipeOnExit wipeBlock(block);  // the last one carries a subkey
    for (size_t i = 0; i < blocks; ++i) {
        size_t at = i * bs;
        size_t take = length - at < bs ? length - at : bs;
        memset(block, 0, bs);
        if (take > 0) memcpy(block, message + at, take);
        if (i + 1 == blocks) {
            if (!whole) block[take] = 0x80;
            // K1 marks a full last block and K2 a padded one, so a message and its padded form get
            // different MACs. The subkeys must have been derived from the current key beforehand.
            xorInto(block, whole ? c.k1 : c.k2, bs);
        }
        cbcEncrypt(c, block, bs, block);
    }
    // The MAC is the IV after the last block and also stays there, so a later call continues from
    // it.
    memcpy(mac, c.iv, bs);
}

// A length of 0 passes, but null pointers are refused even then.
bool modeArgumentsOk(const uint8_t* in, int length, const uint8_t* out, int capacity, int blockSize) {
    return in && out && length >= 0 && length % blockSize == 0 && length <= capacity;
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues until the buffer is full.
int kernelRandom(uint8_t* out, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// ---- AES ----

int aesSetKey(const uint8_t* key, int length) {
    if (!key) return -1;
    // Replaces the key schedule only; the IV and the CMAC subkeys stay until they are set
    // separately.
    aesExpand(key, length, &g_aes.key);
    return 0;
}

int aesCbcEncrypt(const uint8_t* in, int length, uint8_t* out, int capacity) {
    if (!modeArgumentsOk(in, length, out, capacity, 16) || g_aes.key.rounds == 0) return -1;
    cbcEncrypt(aesCipher(), in, static_cast<size_t>(length), out);
    return 0;
}

int aesCbcDecrypt(const uint8_t* in, int length, uint8_t* out, int capacity) {
    if (!modeArgumentsOk(in, length, out, capacity, 16) || g_aes.key.rounds == 0) return -1;
    cbcDecrypt(aesCipher(), in, static_cast<size_t>(length), out);
    return 0;
}

int aesCtr(const uint8_t* in, int length, uint8_t* out, int capacity) {
    // Block size 1 lets lengths through that don't fill a block.
    if (!modeArgumentsOk(in, length, out, capacity, 1) || g_aes.key.rounds == 0) return -1;
    uint8_t stream[16];
    for (int at = 0; at < length; at += 16) {
        aesEncryptBlock(g_aes.key, g_aes.iv, stream);
        int take = length - at < 16 ? length - at : 16;
        xorBuffers(in + at, stream, out + at, static_cast<size_t>(take));
        // The IV serves as the counter and moves on even for a partial block: 20 bytes use up two
        // counter values, and the next call starts with a new one.
        incrementCounter(g_aes.iv);
    }
    return 0;
}

// Makes key the session key and zeroes the running IV as well.
int aesCmacSubkeys(const uint8_t* key, int length) {
    if (aesSetKey(key, length) != 0) return -1;
    deriveSubkeys(aesCipher(), g_aes.k1, g_aes.k2);
    return 0;
}

// Continues from the running IV, so a MAC that stands alone needs the IV zeroed first.
int aesCmac(const uint8_t* message, int length, uint8_t mac[16]) {
    if ((!message && length > 0) || length < 0 || !mac || g_aes.key.rounds == 0) return -1;
    cmac(aesCipher(), message, static_cast<size_t>(length), mac);
    return 0;
}

void aesIvZero() {
    memset(g_aes.iv, 0, sizeof g_aes.iv);
}

void aesIvSave() {
    memcpy(g_aes.savedIv, g_aes.iv, 16);
}

void aesIvRestore() {
    memcpy(g_aes.iv, g_aes.savedIv, 16);
}

void aesIvRead(uint8_t iv[16]) {
    memcpy(iv, g_aes.iv, 16);
}

void aesIvWrite(const uint8_t iv[16]) {
    memcpy(g_aes.iv, iv, 16);
}

void aesSubkeysRead(uint8_t k1[16], uint8_t k2[16]) {
    memcpy(k1, g_aes.k1, 16);
    memcpy(k2, g_aes.k2, 16);
}

// ---- DES ----

int desSetKey(const uint8_t* key, int length, uint8_t version) {
    if (!key || (length != 8 && length != 16 && length != 24)) return -1;
    memcpy(g_des.key, key, static_cast<size_t>(length));
    for (int i = 0; i < 8; ++i) {
        // Spreads the version over the lowest bits of the key bytes, top bit first, and repeats it
        // in each 8-byte part. Version 0x55 sets that bit in bytes 1, 3, 5 and 7 and clears it in
        // bytes 0, 2, 4 and 6.
        uint8_t bit = static_cast<uint8_t>((version >> (7 - i)) & 1);
        for (int at = i; at < length; at += 8) g_des.key[at] = static_cast<uint8_t>((g_des.key[at] & 0xFE) | bit);
    }
    desSchedule(g_des.key, &g_des.k1);
    // Shorter keys are filled up to three: 8 bytes serve as all three keys, and 16 bytes use the
    // first part again as the third.
    desSchedule(length > 8 ? g_des.key + 8 : g_des.key, &g_des.k2);
    desSchedule(length > 16 ? g_des.key + 16 : g_des.key, &g_des.k3);
    g_des.keyLength = length;
    g_des.version = version;
    return 0;
}

// Drops the key and its schedules but keeps the IV and the CMAC subkeys. With keyLength 0, the CBC
// calls fail until a key is set.
void desClearKey() {
    wipe(g_des.key, sizeof g_des.key);
    wipe(&g_des.k1, sizeof g_des.k1);
    wipe(&g_des.k2, sizeof g_des.k2);
    wipe(&g_des.k3, sizeof g_des.k3);
    g_des.keyLength = 0;
    g_des.version = 0;
}

int desCbcEncrypt(const uint8_t* in, int length, uint8_t* out, int capacity) {
    // Unlike the AES calls, an empty input is an error.
    if (length == 0 || !modeArgumentsOk(in, length, out, capacity, 8) || g_des.keyLength == 0) return -1;
    cbcEncrypt(desCipher(), in, static_cast<size_t>(length), out);
    return 0;
}

int desCbcDecrypt(const uint8_t* in, int length, uint8_t* out, int capacity) {
    if (length == 0 || !modeArgumentsOk(in, length, out, capacity, 8) || g_des.keyLength == 0) return -1;
    cbcDecrypt(desCipher(), in, static_cast<size_t>(length), out);
    return 0;
}

int desCmacSubkeys(const uint8_t* key, int length, uint8_t version) {
    if (desSetKey(key, length, version) != 0) return -1;
    deriveSubkeys(desCipher(), g_des.cmacK1, g_des.cmacK2);
    return 0;
}

// Sets the key for this MAC and clears it afterwards, but takes the subkeys from an earlier
// desCmacSubkeys call, which must have used the same key. The MAC starts from the running IV.
int desCmac(const uint8_t* key, int keyLength, uint8_t version, const uint8_t* message, int length, uint8_t mac[8]) {
    if ((!message && length > 0) || length < 0 || !mac) return -1;
    if (desSetKey(key, keyLength, version) != 0) return -1;
    cmac(desCipher(), message, static_cast<size_t>(length), mac);
    desClearKey();
    return 0;
}

void desIvZero() {
    memset(g_des.iv, 0, sizeof g_des.iv);
}

void desIvSave() {
    memcpy(g_des.savedIv, g_des.iv, 8);
}

void desIvRestore() {
    memcpy(g_des.iv, g_des.savedIv, 8);
}

void desIvRead(uint8_t iv[8]) {
    memcpy(iv, g_des.iv, 8);
}

void desIvWrite(const uint8_t iv[8]) {
    memcpy(g_des.iv, iv, 8);
}

void desSubkeysRead(uint8_t k1[8], uint8_t k2[8]) {
    memcpy(k1, g_des.cmacK1, 8);
    memcpy(k2, g_des.cmacK2, 8);
}

// Copies 24 bytes; the returned length tells how many of them belong to the current key, 0 for
// none.
int desStoredKey(uint8_t key[24]) {
    memcpy(key, g_des.key, 24);
    return g_des.keyLength;
}

// ---- key hygiene ----

void wipe(void* buffer, size_t length) {
    // explicit_bzero is not optimized away, unlike a memset of a buffer that is no longer read.
    if (buffer && length) explicit_bzero(buffer, length);
}

// Zeroing also sets rounds and keyLength to 0, so the modes refuse to run until a new key is set.
void wipeState() {
    wipe(&g_aes, sizeof g_aes);
    wipe(&g_des, sizeof g_des);
}

bool stateWiped() {
    auto zero = [](const void* at, size_t length) {
        const uint8_t* p = static_cast<const uint8_t*>(at);
        uint8_t any = 0;
        for (size_t i = 0; i < length; ++i) any |= p[i];
        return any == 0;
    };
    return zero(&g_aes, sizeof g_aes) && zero(&g_des, sizeof g_des);
}

// ---- checksums and diversification ----

uint32_t crc32(const uint8_t* data, size_t length, const uint8_t* extra, size_t extraLength) {
    // Both parts count as one stream, and a null part is skipped. The final inversion is left out,
    // so the result is the complement of the common CRC-32.
    uint32_t crc = 0xFFFFFFFFu;
    for (const auto& part : {std::make_pair(data, length), std::make_pair(extra, extraLength)}) {
        for (size_t i = 0; part.first && i < part.second; ++i) {
            crc ^= part.first[i];
            for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
        }
    }
    return crc;
}

uint16_t crcA(const uint8_t* data, size_t length) {
    // The start value of the type A CRC of ISO 14443, which is also the result for empty input.
    uint16_t crc = 0x6363;
    for (size_t i = 0; data && i < length; ++i) {
        uint8_t b = static_cast<uint8_t>(data[i] ^ (crc & 0xFF));
        b = static_cast<uint8_t>(b ^ (b << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (b << 8) ^ (b << 3) ^ (b >> 4));
    }
    return crc;
}

int aesDiversify(const uint8_t* key, int keyLength, const uint8_t* input, int inputLength, uint8_t out[16]) {
    // The constant 0x01 takes the first of the 32 bytes, which leaves room for 31.
    if (!key || !input || !out || inputLength < 1 || inputLength > 31) return -1;
    // A cipher of its own, so the session's key, IV and subkeys stay.
    AesKey k;
    uint8_t zero[16] = {}, l[16], k1[16], k2[16], d[32] = {0x01}, iv[16] = {}, x[16];
    WipeOnExit wipeAll(k, l, k1, k2, d, iv, x);
    aesExpand(key, keyLength, &k);
    aesEncryptBlock(k, zero, l);
    shiftLeftBit(l, k1, 16);
    if (l[0] & 0x80) k1[15] ^= 0x87;
    shiftLeftBit(k1, k2, 16);
    if (k1[0] & 0x80) k2[15] ^= 0x87;
    memcpy(d + 1, input, static_cast<size_t>(inputLength));
    const bool padded = inputLength < 31;
    // Ten input bytes fill d[1] to d[10], so the 0x80 goes to d[11] and zeros follow. With 31
    // bytes nothing is padded and k1 is used instead of k2.
    if (padded) d[1 + inputLength] = 0x80;
    xorInto(d + 16, padded ? k2 : k1, 16);
    // iv holds the chaining value and, after the second block, the MAC that becomes the new key.
    // It is 16 bytes long whatever the length of the master key.
    for (int at = 0; at < 32; at += 16) {
        xorBuffers(d + at, iv, x, 16);
        aesEncryptBlock(k, x, iv);
    }
    memcpy(out, iv, 16);
    return 0;
}

// ---- byte routines ----

void xorBuffers(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

void xorInto(uint8_t* target, const uint8_t* source, size_t length) {
    for (size_t i = 0; i < length; ++i) target[i] ^= source[i];
}

void rotateLeftByte(uint8_t* buffer, size_t length) {
    // Also keeps length - 1 from wrapping around when length is 0.
    if (length < 2) return;
    uint8_t first = buffer[0];
    memmove(buffer, buffer + 1, length - 1);
    buffer[length - 1] = first;
}

void rotateRightByte(uint8_t* buffer, size_t length) {
    if (length < 2) return;
    uint8_t last = buffer[length - 1];
    memmove(buffer + 1, buffer, length - 1);
    buffer[0] = last;
}

// Treats the buffer as one big-endian number: {0x40, 0x80} becomes {0x81, 0x00}. The bit that
// leaves the top is lost, so callers test it in the input.
void shiftLeftBit(const uint8_t* in, uint8_t* out, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t carry = i + 1 < length ? static_cast<uint8_t>(in[i + 1] >> 7) : 0;
        out[i] = static_cast<uint8_t>((in[i] << 1) | carry);
    }
}

void incrementCounter(uint8_t counter[16]) {
    // Big-endian: the carry moves towards byte 0 while bytes wrap to zero, and sixteen 0xFF bytes
    // become sixteen zeros.
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

// ---- reader nonces ----

int readerNonce(uint8_t* out, size_t length) {
    if (!out) return -1;
    NonceSource source = g_nonceSource.load();
    return source ? source(out, length) : kernelRandom(out, length);
}

// Passing null brings the kernel source back.
void setNonceSourceForTest(NonceSource source) {
    g_nonceSource.store(source);
}

// Restarts at 0 on each call, so equal lengths give equal bytes: 0, 167, 146 and so on, modulo
// 256.
int fixedSequenceNonce(uint8_t* out, size_t length) {
    uint8_t x = 0;
    for (size_t i = 0; i < length; ++i) {
        out[i] = x;
        x = static_cast<uint8_t>(29 * x + 167);
    }
    return 0;
}

}  // namespace cardreader_crypto

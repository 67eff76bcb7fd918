/*
 * Enciphers, deciphers and authenticates data for the simulated cards with mbedTLS block
 * primitives. CBC and CMAC are built on the single-block calls, and the caller owns the IV, which
 * each call moves on so that successive messages chain. Sizes are not checked: keys must fit the
 * cipher kind, and blocks and IVs must hold a full block. Random bytes come from one process-wide
 * source that can be switched to a repeatable sequence.
 */
#include "support/SimCrypto.h"

#include <mbedtls/aes.h>
#include <mbedtls/des.h>

#include <random>

namespace testsupport {

namespace {

// Reads 8, 16 or 24 key bytes depending on the kind. In DES the direction lies in the key
// schedule, so the crypt call takes no mode.
Bytes desEcb(SimCipher::Kind kind, const Bytes& key, const Bytes& in, bool encrypt) {
    Bytes out(8);
    if (kind == SimCipher::Des) {
        mbedtls_des_context ctx;
        mbedtls_des_init(&ctx);
        encrypt ? mbedtls_des_setkey_enc(&ctx, key.data()) : mbedtls_des_setkey_dec(&ctx, key.data());
        mbedtls_des_crypt_ecb(&ctx, in.data(), out.data());
        mbedtls_des_free(&ctx);
        return out;
    }
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    if (kind == SimCipher::Tdes2)
        encrypt ? mbedtls_des3_set2key_enc(&ctx, key.data()) : mbedtls_des3_set2key_dec(&ctx, key.data());
    else
        encrypt ? mbedtls_des3_set3key_enc(&ctx, key.data()) : mbedtls_des3_set3key_dec(&ctx, key.data());
    mbedtls_des3_crypt_ecb(&ctx, in.data(), out.data());
    mbedtls_des3_free(&ctx);
    return out;
}

Bytes aesEcb(const Bytes& key, const Bytes& in, bool encrypt) {
    Bytes out(16);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    auto bits = static_cast<unsigned>(key.size() * 8);
    // AES needs the direction twice, in the key schedule and in the crypt call, and the two must
    // agree.
    encrypt ? mbedtls_aes_setkey_enc(&ctx, key.data(), bits) : mbedtls_aes_setkey_dec(&ctx, key.data(), bits);
    mbedtls_aes_crypt_ecb(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, in.data(), out.data());
    mbedtls_aes_free(&ctx);
    return out;
}

// Shifts the whole string by one bit, each byte taking the top bit of the next: 01 80 becomes 03
// 00. The bit shifted out at the front is lost, so cmac() tests it beforehand.
Bytes shiftLeft(const Bytes& b) {
    Bytes out(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        out[i] = static_cast<uint8_t>(b[i] << 1 | (i + 1 < b.size() ? b[i + 1] >> 7 : 0));
    return out;
}

}  // namespace

Bytes SimCipher::encryptBlock(const Bytes& in) const {
    return kind_ == Aes ? aesEcb(key_, in, true) : desEcb(kind_, key_, in, true);
}

Bytes SimCipher::decryptBlock(const Bytes& in) const {
    return kind_ == Aes ? aesEcb(key_, in, false) : desEcb(kind_, key_, in, false);
}

// Leaves the last cipher block in iv. Trailing bytes short of a block are dropped, so callers pad
// first.
Bytes SimCipher::cbcEncrypt(Bytes& iv, const Bytes& in) const {
    size_t n = blockSize();
    Bytes out;
    for (size_t at = 0; at + n <= in.size(); at += n) {
        Bytes x(n);
        for (size_t i = 0; i < n; ++i) x[i] = in[at + i] ^ iv[i];
        iv = encryptBlock(x);
        out.insert(out.end(), iv.begin(), iv.end());
    }
    return out;
}

Bytes SimCipher::cbcDecrypt(Bytes& iv, const Bytes& in) const {
    size_t n = blockSize();
    Bytes out;
    for (size_t at = 0; at + n <= in.size(); at += n) {
        Bytes c(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
        Bytes p = decryptBlock(c);
        for (size_t i = 0; i < n; ++i) out.push_back(p[i] ^ iv[i]);
        // The next block is chained with the ciphertext, not with the plaintext just produced.
        iv = c;
    }
    return out;
}

Bytes SimCipher::cmac(Bytes& iv, const Bytes& message) const {
    size_t n = blockSize();
    uint8_t rb = n == 16 ? 0x87 : 0x1B;
    Bytes l = encryptBlock(Bytes(n, 0));
    Bytes k1 = shiftLeft(l);
    if (l[0] & 0x80) k1[n - 1] ^= rb;
    Bytes k2 = shiftLeft(k1);
    if (k1[0] & 0x80) k2[n - 1] ^= rb;
    Bytes m = message;
    // An empty message counts as incomplete and becomes one block of padding. With 8-byte blocks,
    // a 5-byte message gets 80 00 00 and is masked with k2, while an 8-byte one gets no padding
    // and k1.
    bool complete = !m.empty() && m.size() % n == 0;
    if (!complete) {
        m.push_back(0x80);
        while (m.size() % n) m.push_back(0);
    }
    const Bytes& k = complete ? k1 : k2;
    for (size_t i = 0; i < n; ++i) m[m.size() - n + i] ^= k[i];
    Bytes out = cbcEncrypt(iv, m);
    return Bytes(out.end() - static_cast<long>(n), out.end());
}

Bytes desfireCrc32(const Bytes& data) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
            static_cast<uint8_t>(crc >> 24)};
}

namespace {
// Shared by the whole process; once set, nothing here switches it back.
bool g_fixedRandom = false;
std::minstd_rand g_fixedSequence;
}  // namespace

Bytes randomBytes(size_t count) {
    static std::random_device device;
    Bytes out(count);
    // Takes one draw per byte and keeps its low eight bits.
    for (uint8_t& b : out) b = static_cast<uint8_t>(g_fixedRandom ? g_fixedSequence() : device());
    return out;
}

void fixRandomBytes() {
    g_fixedRandom = true;
    g_fixedSequence.seed(1);
}

Bytes rotateLeft(const Bytes& b) {
    // An empty input has no first byte to move to the end.
    if (b.empty()) return b;
    Bytes out(b.begin() + 1, b.end());
    out.push_back(b[0]);
    return out;
}

}  // namespace testsupport

/*
 * Checks the card reader's AES, DES, CMAC, checksum and nonce routines against known vectors,
 * against mbedtls and by decrypting again. The routines take no context: the current keys, the
 * running IVs, the AES subkeys and the nonce source are shared state that outlives a call. A test
 * therefore installs a key, then writes or zeroes the IV, then runs the operation, and often reads
 * the IV back to see where the next call would start. The helpers build test bytes and wrap
 * mbedtls as an independent second computation.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/cipher.h>
#include <mbedtls/cmac.h>
#include <mbedtls/des.h>

#include "platform/cardreader/cardreader_crypto.h"

namespace cc = cardreader_crypto;

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, so "0f10" gives 15 and 16; an odd last digit is dropped.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Repeatable filler: byte i is from + 37 * i modulo 256, so from = 5 gives 5, 42, 79 and, at i =
// 7, 264 - 256 = 8. As 37 is odd, values do not repeat within 256 bytes, which makes swapped
// blocks show.
Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + 37 * i);
    return b;
}

// Copies out the running AES IV, to see what state a call has left behind.
Bytes aesIv() {
    Bytes iv(16);
    cc::aesIvRead(iv.data());
    return iv;
}

Bytes desIv() {
    Bytes iv(8);
    cc::desIvRead(iv.data());
    return iv;
}

// The reference CMAC, always from a zero IV. Two-key triple DES is given as
// three keys, K3 = K1, which the reference takes.
Bytes referenceCmac(mbedtls_cipher_type_t type, Bytes key, const Bytes& message) {
    if (type == MBEDTLS_CIPHER_DES_EDE_ECB) {
        key.insert(key.end(), key.begin(), key.begin() + 8);
        type = MBEDTLS_CIPHER_DES_EDE3_ECB;
    }
    // Looked up after the switch to three keys, so that type and key length agree: 24 bytes give
    // 192 bits.
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(type);
    // An empty vector may have a null data(), which mbedtls refuses as input, so an empty message
    // points at this byte with length 0.
    const uint8_t none = 0;
    // The cipher's block size, which is also the length of the MAC: 16 bytes for AES, 8 for DES.
    size_t size = type == MBEDTLS_CIPHER_AES_128_ECB || type == MBEDTLS_CIPHER_AES_192_ECB ||
                          type == MBEDTLS_CIPHER_AES_256_ECB
                      ? 16
                      : 8;
    Bytes mac(size);
    // A failure returns an empty vector, which cannot equal a MAC of 8 or 16 bytes, so a broken
    // reference fails the comparison.
    if (!info || mbedtls_cipher_cmac(info, key.data(), key.size() * 8, message.empty() ? &none : message.data(),
                                      message.size(), mac.data()) != 0)
        return {};
    return mac;
}

// Encrypts one 16-byte block without chaining. The CMAC tests use it to get L, the encryption of a
// zero block, and to rebuild a MAC step by step.
Bytes referenceAesBlock(const Bytes& key, const Bytes& block) {
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, key.data(), static_cast<unsigned>(key.size() * 8));
    Bytes out(16);
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, block.data(), out.data());
    mbedtls_aes_free(&ctx);
    return out;
}

TEST(CardCryptoAes, Fips197Blocks) {
    const Bytes plain = hex("00112233445566778899aabbccddeeff");
    const struct {
        std::string key, cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        Bytes key = hex(c.key), out(16), back(16);
        ASSERT_EQ(0, cc::aesSetKey(key.data(), static_cast<int>(key.size())));
        // CBC over one block from a zero IV equals the bare block cipher, so single-block vectors
        // apply. The IV is zeroed again before decrypting because encryption leaves its ciphertext
        // there.
        cc::aesIvZero();
        ASSERT_EQ(0, cc::aesCbcEncrypt(plain.data(), 16, out.data(), 16));
        EXPECT_EQ(hex(c.cipher), out) << c.key;
        cc::aesIvZero();
        ASSERT_EQ(0, cc::aesCbcDecrypt(out.data(), 16, back.data(), 16));
        EXPECT_EQ(plain, back);
    }
    // Any other key length is taken as its first 16 bytes.
    Bytes key = hex("000102030405060708090a0b0c0d0e0f1011"), out(16);
    ASSERT_EQ(0, cc::aesSetKey(key.data(), 18));
    cc::aesIvZero();
    ASSERT_EQ(0, cc::aesCbcEncrypt(plain.data(), 16, out.data(), 16));
    // Same result as the first table row, so the two extra key bytes had no effect.
    EXPECT_EQ(hex("69c4e0d86a7b0430d8cdb78070b4c55a"), out);
}

// One block per call: the IV runs on from call to call.
TEST(CardCryptoAes, CbcRunningIv) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c"), iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain[4] = {hex("6bc1bee22e409f96e93d7e117393172a"), hex("ae2d8a571e03ac9c9eb76fac45af8e51"),
                            hex("30c81c46a35ce411e5fbc1191a0a52ef"), hex("f69f2445df4f9b17ad2b417be66c3710")};
    const Bytes cipher[4] = {hex("7649abac8119b246cee98e9b12e9197d"), hex("5086cb9b507219ee95db113a917678b2"),
                             hex("73bed6b8e3c1743b7116e69e22229516"), hex("3ff1caa1681fac09120eca307586e1a7")};
    cc::aesSetKey(key.data(), 16);
    cc::aesIvWrite(iv.data());
    for (int i = 0; i < 4; ++i) {
        Bytes out(16);
        ASSERT_EQ(0, cc::aesCbcEncrypt(plain[i].data(), 16, out.data(), 16));
        EXPECT_EQ(cipher[i], out) << i;
        // After encryption the IV is the ciphertext just produced, which chains the next call.
        EXPECT_EQ(cipher[i], aesIv());
    }
    // The IV now holds the last ciphertext block, so decryption needs the starting value again.
    cc::aesIvWrite(iv.data());
    for (int i = 0; i < 4; ++i) {
        Bytes out = cipher[i];
        // The output overwrites the ciphertext, yet that ciphertext must serve as the IV for the
        // next block, so it has to be kept before the write.
        ASSERT_EQ(0, cc::aesCbcDecrypt(out.data(), 16, out.data(), 16));  // in place
        EXPECT_EQ(plain[i], out) << i;
    }
}

TEST(CardCryptoAes, CtrShortLastBlock) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a57");
    cc::aesSetKey(key.data(), 16);
    cc::aesIvWrite(hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff").data());
    Bytes out(20);
    // 20 bytes take one whole keystream block and 4 bytes of a second. The short block still uses
    // up a counter value: the end goes from feff through ff00 to ff01.
    ASSERT_EQ(0, cc::aesCtr(plain.data(), 20, out.data(), 20));
    EXPECT_EQ(hex("874d6191b620e3261bef6864990db6ce9806f66b"), out);
    EXPECT_EQ(hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdff01"), aesIv());  // two counter values used
}

TEST(CardCryptoAes, RefusalsWriteNothing) {
    // The output is prefilled with 0xEE and the IV is zero, so a write before a refusal would show
    // in the two checks at the end.
    Bytes key(16, 1), in(32, 2), out(32, 0xEE);
    cc::aesSetKey(key.data(), 16);
    cc::aesIvZero();
    EXPECT_EQ(-1, cc::aesCbcEncrypt(in.data(), 20, out.data(), 32));  // not whole blocks
    EXPECT_EQ(-1, cc::aesCbcEncrypt(in.data(), 32, out.data(), 16));  // capacity
    EXPECT_EQ(-1, cc::aesCbcDecrypt(nullptr, 16, out.data(), 32));
    // CTR accepts a length of 20, unlike CBC above, so the missing byte of capacity is what gets
    // refused.
    EXPECT_EQ(-1, cc::aesCtr(in.data(), 20, out.data(), 19));
    EXPECT_EQ(-1, cc::aesSetKey(nullptr, 16));
    EXPECT_EQ(Bytes(32, 0xEE), out);
    EXPECT_EQ(Bytes(16, 0), aesIv());
}

TEST(CardCryptoCmac, Rfc4493) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // No aesSetKey follows: this call also puts the key in place for aesCmac, which takes none.
    ASSERT_EQ(0, cc::aesCmacSubkeys(key.data(), 16));
    Bytes k1(16), k2(16);
    cc::aesSubkeysRead(k1.data(), k2.data());
    EXPECT_EQ(hex("fbeed618357133667c85e08f7236a8de"), k1);
    EXPECT_EQ(hex("f7ddac306ae266ccf90bc11ee46d513b"), k2);
    // K1 is L shifted left by one bit: 7d starts with a 0 bit, so the last byte 6f simply becomes
    // de. K1 starts with a 1 bit, so K2 also gets 0x87 XORed into its last byte: de shifts to bc,
    // and bc ^ 87 = 3b.
    EXPECT_EQ(hex("7df76b0c1ab899b33e42f047b91b546f"), referenceAesBlock(key, Bytes(16)));  // L
    const Bytes message = hex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b"
        "17ad2b417be66c3710");
    // Lengths 16 and 64 end in a whole block, which is mixed with K1. Length 0 and the 8 bytes
    // left over from 40 are padded and mixed with K2.
    const struct {
        size_t length;
        std::string mac;
    } cases[] = {{0, "bb1d6929e95937287fa37d129b756746"},
                 {16, "070a16b46b4d4144f79bdd9dd04a287c"},
                 {40, "dfa66747de9ae63030ca32611497c827"},
                 {64, "51f0bebf7e3b9d92fc49741779363cfe"}};
    for (const auto& c : cases) {
        // The MAC of the previous case is still in the IV and would change this one.
        cc::aesIvZero();
        Bytes mac(16);
        ASSERT_EQ(0, cc::aesCmac(message.data(), static_cast<int>(c.length), mac.data()));
        EXPECT_EQ(hex(c.mac), mac) << c.length;
        EXPECT_EQ(mac, aesIv());  // the MAC is the new IV
    }
}

// Longer than any fixed buffer would hold: block by block, as the reference.
TEST(CardCryptoCmac, LongMessagesMatchTheReference) {
    // 100 bytes leave 4 over in both block sizes: 6 * 16 + 4 for AES and 12 * 8 + 4 for DES.
    const Bytes message = counting(100, 5);
    Bytes aes = hex("2b7e151628aed2a6abf7158809cf4f3c"), mac(16);
    cc::aesCmacSubkeys(aes.data(), 16);
    // The reference starts from zero and no aesIvZero comes before this, so the match also relies
    // on aesCmacSubkeys leaving a zero IV.
    ASSERT_EQ(0, cc::aesCmac(message.data(), 100, mac.data()));
    EXPECT_EQ(referenceCmac(MBEDTLS_CIPHER_AES_128_ECB, aes, message), mac);

    const struct {
        mbedtls_cipher_type_t type;
        Bytes key;
    } desCases[] = {{MBEDTLS_CIPHER_DES_EDE3_ECB, hex("8aa83bf8cbda10620bc1bf19fbb6cd58bc313d4a371ca8b5")},
                    {MBEDTLS_CIPHER_DES_EDE_ECB, hex("4cf15134a2850dd58a3d10ba80570d38")}};
    for (const auto& c : desCases) {
        // Lengths 16 and 32 are whole DES blocks, while 20 and 100 need padding. With 0 the vector
        // is empty and its data() may be null, which desCmac has to accept.
        for (size_t length : {0u, 16u, 20u, 32u, 100u}) {
            Bytes m(message.begin(), message.begin() + static_cast<long>(length)), dmac(8);
            ASSERT_EQ(0, cc::desCmacSubkeys(c.key.data(), static_cast<int>(c.key.size()), 0));
            cc::desIvZero();
            // Unlike aesCmac, this takes the key and its version with each call.
            ASSERT_EQ(0, cc::desCmac(c.key.data(), static_cast<int>(c.key.size()), 0, m.data(),
                                     static_cast<int>(length), dmac.data()));
            EXPECT_EQ(referenceCmac(c.type, c.key, m), dmac) << c.key.size() << " bytes of key, length " << length;
            EXPECT_EQ(dmac, desIv());
        }
    }
}

// The second MAC starts from the first one, not from zero.
TEST(CardCryptoCmac, RunningIvAcrossMacs) {
    // The first message has 21 bytes and ends in a padded block; the second has 32 and ends in a
    // whole one, so the rebuild below needs K1 and not K2.
    const Bytes key = counting(16, 9), first = counting(21, 1), second = counting(32, 2);
    cc::aesCmacSubkeys(key.data(), 16);
    Bytes mac1(16), mac2(16), k1(16), k2(16);
    cc::aesSubkeysRead(k1.data(), k2.data());
    ASSERT_EQ(0, cc::aesCmac(first.data(), 21, mac1.data()));
    ASSERT_EQ(0, cc::aesCmac(second.data(), 32, mac2.data()));
    EXPECT_EQ(referenceCmac(MBEDTLS_CIPHER_AES_128_ECB, key, first), mac1);
    // By hand: two whole blocks, the last one with K1, chained from mac1.
    Bytes x(16), iv = mac1;
    for (int block = 0; block < 2; ++block) {
        // Each block is XORed with the previous result before encryption, and block 1, the last,
        // with K1 as well. Its first byte is second[16] ^ iv[0] ^ k1[0].
        for (int i = 0; i < 16; ++i) x[i] = static_cast<uint8_t>(second[16 * block + i] ^ iv[i] ^ (block == 1 ? k1[i] : 0));
        iv = referenceAesBlock(key, x);
    }
    EXPECT_EQ(iv, mac2);
}

TEST(CardCryptoCmac, ReductionWhenLStartsWith80) {
    Bytes key(16, 0), l;
    // Tries keys that differ in their first bytes until L begins with 0x80. About one key in 256
    // does, so 100000 tries are ample, and the search takes the same course on each run.
    for (int i = 0; i < 100000; ++i) {
        memcpy(key.data(), &i, sizeof i);
        l = referenceAesBlock(key, Bytes(16));
        if (l[0] == 0x80) break;
    }
    ASSERT_EQ(0x80, l[0]);
    cc::aesCmacSubkeys(key.data(), 16);
    Bytes k1(16), k2(16);
    cc::aesSubkeysRead(k1.data(), k2.data());
    Bytes expected(16);
    // The shift drops the top bit of L without any reduction, so the test adds the 0x87 itself.
    // This is the branch that the L of the Rfc4493 test, starting with 7d, does not reach for K1.
    cc::shiftLeftBit(l.data(), expected.data(), 16);
    expected[15] ^= 0x87;
    EXPECT_EQ(expected, k1);
    Bytes mac(16), message = counting(7);
    // Seven bytes are less than a block, so this MAC uses K2, which is derived from K1 and checks
    // the second doubling too.
    ASSERT_EQ(0, cc::aesCmac(message.data(), 7, mac.data()));
    EXPECT_EQ(referenceCmac(MBEDTLS_CIPHER_AES_128_ECB, key, message), mac);
}

// One block from a zero IV with the key in place.
Bytes desEcb(const Bytes& block) {
    Bytes out(8);
    cc::desIvZero();
    // EXPECT and not ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_EQ(0, cc::desCbcEncrypt(block.data(), 8, out.data(), 8));
    return out;
}

TEST(CardCryptoDes, KnownAnswers) {
    const struct {
        std::string key, plain, cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
        {"0101010101010101", "0000000000000000", "8ca64de9c1b123a7"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    };
    for (const auto& c : cases) {
        Bytes key = hex(c.key);
        ASSERT_EQ(0, cc::desSetKey(key.data(), 8, 0));
        EXPECT_EQ(hex(c.cipher), desEcb(hex(c.plain))) << c.key;
        Bytes back(8), cipher = hex(c.cipher);
        // desEcb has left its ciphertext in the IV, which would spoil the decryption.
        cc::desIvZero();
        ASSERT_EQ(0, cc::desCbcDecrypt(cipher.data(), 8, back.data(), 8));
        EXPECT_EQ(hex(c.plain), back);
    }
    // Three keys, block by block.
    Bytes key3 = hex("0123456789abcdef23456789abcdef01456789abcdef0123");
    ASSERT_EQ(0, cc::desSetKey(key3.data(), 24, 0));
    const char* plain[] = {"5468652071756663", "6b2062726f776e20", "666f78206a756d70"};
    const char* cipher[] = {"a826fd8ce53b855f", "cce21c8112256fe6", "68d5c05dd9b6b900"};
    // desEcb zeroes the IV for each block, so the three results do not depend on one another.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(hex(cipher[i]), desEcb(hex(plain[i]))) << i;

    // A 16-byte key with equal halves is single DES.
    Bytes single = hex("133457799bbcdff1"), doubled = hex("133457799bbcdff1133457799bbcdff1");
    // Triple DES encrypts with K1, decrypts with K2 and encrypts with K1. With equal halves the
    // first two steps cancel out, leaving the ciphertext of the first table row.
    ASSERT_EQ(0, cc::desSetKey(doubled.data(), 16, 0));
    EXPECT_EQ(hex("85e813540f0ab405"), desEcb(hex("0123456789abcdef")));
}

TEST(CardCryptoDes, CbcMatchesTheReference) {
    const Bytes keys[] = {counting(8, 3), counting(16, 4), counting(24, 5)};
    const Bytes plain = counting(48, 7), iv = counting(8, 200);
    for (const Bytes& key : keys) {
        ASSERT_EQ(0, cc::desSetKey(key.data(), static_cast<int>(key.size()), 0));
        cc::desIvWrite(iv.data());
        Bytes ours(48);
        // Splitting 48 bytes into 16 and 32 shows that the IV carries over between calls, since
        // the reference does the whole length at once.
        ASSERT_EQ(0, cc::desCbcEncrypt(plain.data(), 16, ours.data(), 48));  // two calls
        ASSERT_EQ(0, cc::desCbcEncrypt(plain.data() + 16, 32, ours.data() + 16, 32));
        // mbedtls advances the IV it is given, so it works on a copy; the original is needed again
        // for decryption, and the advanced copy is compared with our IV.
        Bytes theirs(48), ivCopy = iv;
        if (key.size() == 8) {
            mbedtls_des_context ctx;
            mbedtls_des_init(&ctx);
            mbedtls_des_setkey_enc(&ctx, key.data());
            mbedtls_des_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, 48, ivCopy.data(), plain.data(), theirs.data());
            mbedtls_des_free(&ctx);
        } else {
            mbedtls_des3_context ctx;
            mbedtls_des3_init(&ctx);
            if (key.size() == 16)
                mbedtls_des3_set2key_enc(&ctx, key.data());
            else
                mbedtls_des3_set3key_enc(&ctx, key.data());
            mbedtls_des3_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, 48, ivCopy.data(), plain.data(), theirs.data());
            mbedtls_des3_free(&ctx);
        }
        EXPECT_EQ(theirs, ours) << key.size();
        EXPECT_EQ(ivCopy, desIv());
        cc::desIvWrite(iv.data());
        Bytes back(48);
        ASSERT_EQ(0, cc::desCbcDecrypt(ours.data(), 48, back.data(), 48));
        EXPECT_EQ(plain, back);
    }
}

TEST(CardCryptoDes, KeyVersionAndRefusals) {
    Bytes key = hex("00000000000000001111111111111111"), stored(24);
    ASSERT_EQ(0, cc::desSetKey(key.data(), 16, 0xA5));
    ASSERT_EQ(16, cc::desStoredKey(stored.data()));
    for (int i = 0; i < 8; ++i) {
        // The version is spread over the lowest bits of the key bytes, highest bit first, and
        // repeated in the second half. 0xA5 is 10100101, so byte 0 becomes 01 and byte 1 stays 00,
        // while bytes 8 and 9 become 11 and 10.
        int bit = (0xA5 >> (7 - i)) & 1;
        EXPECT_EQ(bit, stored[i] & 1) << i;
        EXPECT_EQ(bit, stored[8 + i] & 1) << i;
        EXPECT_EQ(key[i] & 0xFE, stored[i] & 0xFE);
    }
    // Encrypted under version 0xA5 now and under version 0 below. DES ignores the lowest bit of
    // each key byte, so the results must agree.
    Bytes block = counting(8), withVersion = desEcb(block);
    cc::desSetKey(key.data(), 16, 0);
    EXPECT_EQ(withVersion, desEcb(block));  // parity never changes a result

    Bytes in(16, 1), out(16, 0xEE);
    EXPECT_EQ(-1, cc::desSetKey(key.data(), 12, 0));
    EXPECT_EQ(-1, cc::desCbcEncrypt(in.data(), 12, out.data(), 16));
    // An empty input is refused here, although desCmac accepts an empty message.
    EXPECT_EQ(-1, cc::desCbcEncrypt(in.data(), 0, out.data(), 16));
    EXPECT_EQ(-1, cc::desCbcEncrypt(in.data(), 16, out.data(), 8));
    cc::desClearKey();
    EXPECT_EQ(0, cc::desStoredKey(stored.data()));
    // Length and capacity are fine in this call, so the cleared key is what causes the refusal.
    EXPECT_EQ(-1, cc::desCbcEncrypt(in.data(), 8, out.data(), 16));
    EXPECT_EQ(-1, cc::desCbcDecrypt(in.data(), 8, out.data(), 16));
    EXPECT_EQ(Bytes(16, 0xEE), out);

    // A MAC sets the key for itself and clears it afterwards.
    Bytes mac(8);
    ASSERT_EQ(0, cc::desCmac(key.data(), 16, 3, in.data(), 5, mac.data()));
    // The key that desCmac installed is gone, so a caller that goes on with CBC after a MAC must
    // set its key again.
    EXPECT_EQ(-1, cc::desCbcEncrypt(in.data(), 8, out.data(), 16));
    EXPECT_EQ(-1, cc::desCmac(key.data(), 10, 0, in.data(), 5, mac.data()));
}

TEST(CardCryptoIv, SaveAndRestore) {
    Bytes a = counting(16, 1), b = counting(8, 2);
    cc::aesIvWrite(a.data());
    cc::desIvWrite(b.data());
    // Both IVs are saved before either is restored, so a save slot shared by AES and DES would be
    // caught.
    cc::aesIvSave();
    cc::desIvSave();
    cc::aesIvZero();
    cc::desIvZero();
    EXPECT_EQ(Bytes(16, 0), aesIv());
    EXPECT_EQ(Bytes(8, 0), desIv());
    cc::aesIvRestore();
    cc::desIvRestore();
    EXPECT_EQ(a, aesIv());
    EXPECT_EQ(b, desIv());
}

TEST(CardCryptoChecksums, CrcAndDiversification) {
    const std::string check = "123456789";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(check.data());
    // This is the usual CRC-32 check value 0xCBF43926 with its bits inverted: the final inversion
    // is left out.
    EXPECT_EQ(0x340BC6D9u, cc::crc32(p, 9, nullptr, 0));
    EXPECT_EQ(0x340BC6D9u, cc::crc32(p, 4, p + 4, 5));  // the extra bytes follow the data
    const uint8_t zeros[2] = {0, 0}, example[2] = {0x12, 0x34};
    // The result is a 16-bit number; ISO 14443 sends its low byte first, so 0x1EA0 goes out as A0
    // 1E.
    EXPECT_EQ(0x1EA0, cc::crcA(zeros, 2));
    EXPECT_EQ(0xCF26, cc::crcA(example, 2));

    Bytes master = hex("00112233445566778899aabbccddeeff"), m = hex("04782e21801d803042f54e585020416275"), out(16);
    // A session key and a recognisable IV are put in place first, to show that deriving another
    // key in between disturbs neither.
    Bytes session = counting(16, 77), iv = counting(16, 3);
    cc::aesCmacSubkeys(session.data(), 16);
    cc::aesIvWrite(iv.data());
    ASSERT_EQ(0, cc::aesDiversify(master.data(), 16, m.data(), static_cast<int>(m.size()), out.data()));
    EXPECT_EQ(hex("a8dd63a3b89d54b37ca802473fda9175"), out);
    EXPECT_EQ(iv, aesIv());  // the session's state is left alone
    Bytes msg = counting(5), mac(16);
    cc::aesIvZero();
    cc::aesCmac(msg.data(), 5, mac.data());
    // The MAC still matches the session key, so its key and subkeys survived aesDiversify along
    // with the IV.
    EXPECT_EQ(referenceCmac(MBEDTLS_CIPHER_AES_128_ECB, session, msg), mac);
    Bytes full(31, 7);
    // 31 bytes of input are accepted, while 32 and an empty input are refused.
    EXPECT_EQ(0, cc::aesDiversify(master.data(), 16, full.data(), 31, out.data()));
    EXPECT_EQ(-1, cc::aesDiversify(master.data(), 16, full.data(), 32, out.data()));
    EXPECT_EQ(-1, cc::aesDiversify(master.data(), 16, full.data(), 0, out.data()));
}

TEST(CardCryptoBytes, Routines) {
    Bytes counter = hex("0000000000000000000000000000ffff");
    // The counter is big-endian: the carry runs from the last byte towards the first, and 16 bytes
    // of FF wrap to zero.
    cc::incrementCounter(counter.data());
    EXPECT_EQ(hex("00000000000000000000000000010000"), counter);
    Bytes top(16, 0xFF);
    cc::incrementCounter(top.data());
    EXPECT_EQ(Bytes(16, 0), top);

    Bytes b = {1, 2, 3, 4};
    cc::rotateLeftByte(b.data(), 4);
    EXPECT_EQ(Bytes({2, 3, 4, 1}), b);
    cc::rotateRightByte(b.data(), 4);
    EXPECT_EQ(Bytes({1, 2, 3, 4}), b);
    Bytes s = {0x81, 0x40}, shifted(2);
    // 0x81 loses its top bit and becomes 02; 0x40 becomes 80 and carries nothing into the byte
    // before it.
    cc::shiftLeftBit(s.data(), shifted.data(), 2);
    EXPECT_EQ(Bytes({0x02, 0x80}), shifted);
    Bytes x(2);
    cc::xorBuffers(s.data(), shifted.data(), x.data(), 2);
    EXPECT_EQ(Bytes({0x83, 0xC0}), x);
    // XORing s in again cancels it: 83 ^ 81 = 02 and C0 ^ 40 = 80, the shifted bytes.
    cc::xorInto(x.data(), s.data(), 2);
    EXPECT_EQ(shifted, x);
}

// Stands in for a random source that fails, without touching the buffer.
int failingSource(uint8_t*, size_t) {
    return -1;
}

TEST(CardCryptoNonce, FreshUnlessATestReplaysASequence) {
    Bytes a(16), b(16);
    ASSERT_EQ(0, cc::readerNonce(a.data(), 16));
    ASSERT_EQ(0, cc::readerNonce(b.data(), 16));
    // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so this does not fail by
    // accident.
    EXPECT_NE(a, b);
    cc::setNonceSourceForTest(cc::fixedSequenceNonce);
    ASSERT_EQ(0, cc::readerNonce(a.data(), 8));
    EXPECT_EQ(Bytes({0x00, 0xA7, 0x92, 0x31, 0x34, 0x8B, 0x66, 0x35}), Bytes(a.begin(), a.begin() + 8));
    cc::setNonceSourceForTest(failingSource);
    // A failing source must be reported to the caller, not covered by leftover buffer content.
    EXPECT_EQ(-1, cc::readerNonce(a.data(), 8));
    // The source is shared state, so null takes the failing one out again before later tests ask
    // for a nonce.
    cc::setNonceSourceForTest(nullptr);
    EXPECT_EQ(0, cc::readerNonce(a.data(), 8));
}

}  // namespace

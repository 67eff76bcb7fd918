#pragma once
// Block ciphers, CBC with a running IV, CMAC and the CRC-32 of enciphered
// DESFire data, for the simulated cards. Built on the mbedTLS primitives
// directly, apart from the card-reader library.

#include <stddef.h>
#include <stdint.h>

#include <utility>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

class SimCipher {
public:
    enum Kind { Des, Tdes2, Tdes3, Aes };
    SimCipher(Kind kind, Bytes key) : kind_(kind), key_(std::move(key)) {}

    size_t blockSize() const { return kind_ == Aes ? 16 : 8; }
    Bytes encryptBlock(const Bytes& in) const;
    Bytes decryptBlock(const Bytes& in) const;
    // CBC over whole blocks; iv runs on.
    Bytes cbcEncrypt(Bytes& iv, const Bytes& in) const;
    Bytes cbcDecrypt(Bytes& iv, const Bytes& in) const;
    // CMAC from iv (the full MAC, which also becomes the new iv).
    Bytes cmac(Bytes& iv, const Bytes& message) const;

private:
    Kind kind_;
    Bytes key_;
};

// Reflected CRC-32 (0xEDB88320) from 0xFFFFFFFF without final inversion,
// least significant byte first.
Bytes desfireCrc32(const Bytes& data);

// Bytes from the machine's random source, or, once fixRandomBytes() was
// called, from a fixed sequence that starts over at each call of it (so a
// fuzzer's runs repeat).
Bytes randomBytes(size_t count);
void fixRandomBytes();

Bytes rotateLeft(const Bytes& b);

}  // namespace testsupport

#pragma once
// Simulated credential cards on top of the ISO 14443-A card model, each
// implementing the card side of its application from the published protocol
// descriptions, with the mbedTLS primitives of SimCrypto (never the
// card-reader library's own cryptography).

#include <stdint.h>

#include <map>
#include <optional>
#include <utility>

#include "support/SimCards.h"
#include "support/SimCrypto.h"

namespace testsupport {

// A phone presenting the credential application F0 "TAVRIN": SELECT by
// name, then "id" answers the 8-byte id.
class SimPhoneCredential : public SimTypeACard {
public:
    explicit SimPhoneCredential(Bytes id, uint16_t atqa = 0x0308, Bytes uid = {0x08, 0x12, 0x34, 0x56});

    bool answerSelect = true;

protected:
    std::optional<Bytes> apdu(const Bytes& command) override;

private:
    Bytes id_;
    bool selected_ = false;
};

// MIFARE Classic: sectors with keys A and B (FF..FF unless set) and blocks;
// the chip's authentication opens one sector for reads.
class SimClassicCard : public SimTypeACard {
public:
    explicit SimClassicCard(Bytes uid, uint16_t atqa = 0x0004, uint8_t sak = 0x08);

    void setKeys(int sector, Bytes keyA, Bytes keyB);
    void setBlock(int blockNumber, Bytes data);
    Bytes block(int blockNumber) const;
    bool mifareAuth(uint8_t command, uint8_t block, const Bytes& key, const Bytes& uid4) override;

protected:
    std::optional<AirAnswer> activeFrame(const AirFrame& frame) override;
    void onPowerOff() override;

private:
    std::map<int, std::pair<Bytes, Bytes>> keys_;
    std::map<int, Bytes> blocks_;
    int authSector_ = -1;
};

// MIFARE Plus in security level 3: AES keys per sector (key A number
// 0x4000 + 2 x sector), its own random RndB, TI and session keys, reads in
// mode 5 (command MAC checked, plain answer) with a read counter.
class SimPlusSL3Card : public SimTypeACard {
public:
    explicit SimPlusSL3Card(Bytes uid, uint16_t atqa = 0x0044, uint8_t sak = 0x20);
    using SimTypeACard::uid;

    void setSectorKey(int sector, Bytes key);
    void setBlock(int blockNumber, Bytes data);
    int readCounter() const { return readCounter_; }

protected:
    std::optional<Bytes> apdu(const Bytes& command) override;
    void onPowerOff() override;

private:
    std::map<int, Bytes> keys_;  // by key number
    std::map<int, Bytes> blocks_;
    Bytes key_, rndB_, ti_, kmac_;
    bool authenticated_ = false;
    int readCounter_ = 0;
};

// MIFARE DESFire EV1: applications with keys and versions, standard data
// files with communication settings 0-3, authentication by DES, 2K3DES,
// 3K3DES or AES with its own random RndB, the CMAC of every command and
// plain answer after authentication, enciphered answers with CRC-32,
// GetCardUID, GetVersion, and the wake-up commands 0xAD and 0xEE.
class SimDesfireCard : public SimTypeACard {
public:
    explicit SimDesfireCard(Bytes uid = {0x04, 0x51, 0x62, 0x73, 0x84, 0x95, 0xA6}, uint16_t atqa = 0x0344,
                            Bytes ats = {0x06, 0x75, 0x77, 0x81, 0x02, 0x80});

    void setKey(uint32_t aid, int keyNumber, SimCipher::Kind kind, Bytes key, uint8_t version = 0);
    void addFile(uint32_t aid, int fileNumber, uint8_t communication, Bytes data);

    // GetVersion's three frames (data after the status).
    Bytes version1 = {0x04, 0x01, 0x01, 0x01, 0x00, 0x18, 0x05};
    Bytes version2 = {0x04, 0x01, 0x01, 0x01, 0x04, 0x18, 0x05};
    Bytes version3 = Bytes(14, 0x11);
    // A recorded nonce to replay instead of a fresh one.
    Bytes fixedRndB;
    // Answers GetCardUID with another UID every second time.
    bool unstableUid = false;

    int authentications = 0;

protected:
    std::optional<Bytes> apdu(const Bytes& command) override;
    void onPowerOff() override;

private:
    struct File {
        uint8_t communication;
        Bytes data;
    };
    struct Key {
        SimCipher::Kind kind;
        Bytes key;
        uint8_t version;
    };
    struct App {
        std::map<int, Key> keys;
        std::map<int, File> files;
    };

    Bytes answerPlain(Bytes data);            // status 0, data, the MAC when in a session
    Bytes answerEnciphered(const Bytes& data);  // status 0 and the enciphered data
    void endSession();

    std::map<uint32_t, App> apps_;
    uint32_t selected_ = 0;
    std::optional<SimCipher> session_;
    Bytes iv_;
    // Authentication in progress.
    std::optional<SimCipher> authCipher_;
    Bytes rndB_;
    Key authKey_{};
    int versionFrame_ = 0;
    int uidReads_ = 0;
};

// An FMCOS-style CPU card: MF 3F00 with DFs, binary EFs and key files,
// GET CHALLENGE, internal and external authentication with single-DES keys,
// CREATE, ERASE DF, WRITE KEY, UPDATE and READ BINARY.
class SimCpuCard : public SimTypeACard {
public:
    // The MF starts with an external authentication key.
    explicit SimCpuCard(Bytes mfExternalKey, Bytes uid = {0x5A, 0x6B, 0x7C, 0x8D});

    // Sets up a DF with its keys and one EF, as a made card has.
    void addDf(uint16_t df, Bytes externalKey, Bytes internalKey, uint16_t ef, Bytes data);
    Bytes efData(uint16_t df, uint16_t ef) const;
    // Every APDU the card saw, in order.
    std::vector<Bytes> apdus;

protected:
    std::optional<Bytes> apdu(const Bytes& command) override;
    void onPowerOff() override;

private:
    struct Df {
        bool keyFile = false;
        bool building = false;  // created or erased since power-on: open to set up
        std::map<uint8_t, Bytes> keys;  // by key type: 0x39 external, 0x30 internal
        std::map<uint16_t, Bytes> efs;
        std::map<uint16_t, size_t> efSizes;
    };
    Df* current();

    std::map<uint16_t, Df> dfs_;  // 0x3F00 is the MF
    uint16_t df_ = 0x3F00;
    int ef_ = -1;
    Bytes challenge_;
    bool authenticated_ = false;
};

}  // namespace testsupport

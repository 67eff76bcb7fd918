#pragma once
// What the card applications share inside the library. Internal.

#include <stddef.h>
#include <stdint.h>

#include "platform/cardreader/cardreader_rf.h"

namespace cardreader_internal {

// The phone credential on an activated card; see cardreader_read_phone_credential.
int readPhoneCredential(uint8_t out[8]);

// A Classic block on an activated card: 0 and 16 bytes, -1 for a UID the
// chip can't use, -3 authentication failed, -4 read failed.
int readClassicActivated(const Iso14443aCard& card, int blockNumber, uint8_t command, const uint8_t key[6],
                         uint8_t out[16]);

// One frame to the card: the answer's length, or -1 when none came.
int sendFrame(const uint8_t* frame, int length, uint8_t* answer, int capacity);
// One I-block with the card's CID and NAD when its ATS announced them: the
// answer's length (block header included), or -1.
int sendIBlock(const Iso14443aCard& card, const uint8_t* inf, int length, int chaining, uint8_t* answer,
               int capacity);
// Where the INF of a received block starts, or -1 when the block is shorter.
int blockInf(const uint8_t* block, int length);

// Equal bytes, compared without an early exit.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t length);

// Forgets the DESFire session.
void resetDesfireState();

// Steps of a DESFire session, for the tests: activation, SELECT, key
// version and authentication of a key type 1-4, a re-authentication, the
// file settings, and the closing DESELECT and halt.
int desfireBegin(int32_t application, const uint8_t* key, int keyType, int keyNumber);
int desfireAuthenticate(const uint8_t* key, int keyType, int keyNumber);
int desfireFileSize(int fileNumber);
void desfireEnd();

// Tests only: no session key of the last DESFire or MIFARE Plus session is
// left (the ciphers' own state: cardreader_crypto::stateWiped).
bool desfireKeysWiped();
bool plusKeysWiped();

// UPDATE BINARY of at most 16 bytes on the activated CPU card: 0 or -1.
int cpuUpdateBinary(const uint8_t* data, int length);

}  // namespace cardreader_internal

#pragma once
// The radio protocol steps of the card-reader library: ISO 14443 A and B
// activation, the ISO 14443-4 block framing, FeliCa polling, ISO 15693
// inventory and the wake-up frame. Internal to the library.

#include <stdint.h>

namespace cardreader_internal {

struct Iso14443aCard {
    uint16_t atqa;  // first received byte in the low half
    uint8_t sak;    // of the last cascade level
    uint8_t cid;
    uint8_t cidSupported;
    uint8_t reserved;
    uint8_t nadSupported;
    uint8_t uid[10];  // without cascade tags
    uint8_t uidLength;
    uint8_t ats[20];  // as received
    uint8_t atsLength;
};

struct Iso14443bCard {
    uint8_t atqb[12];
    uint8_t pupi[4];
    uint8_t applicationData[4];
    uint8_t protocolInfo[3];
    uint8_t attribCid;  // low nibble of the ATTRIB answer
    uint8_t uid[4];
    uint8_t uidLength;
};

// An inventory request and its answer.
struct Iso15693Inventory {
    uint8_t flags;
    uint8_t afi;
    uint8_t maskLength;  // bits
    uint8_t mask[8];
    uint8_t uid[8];
};
static_assert(sizeof(Iso15693Inventory) == 19, "inventory record");

// ISO 14443-A
int rfRequestA(Iso14443aCard* card);
// 0; -1 when an answer is missing; -2 on a BCC error (no select sent).
int rfAnticollisionSelect(Iso14443aCard* card, int* compliant);
int rfRats(Iso14443aCard* card);
int rfActivateA(Iso14443aCard* card, int skipRats);

// ISO 14443-4 blocks. The block number toggles with every header built.
int rfIBlockHeader(uint8_t* buffer, int cidPresent, uint8_t cid, int nadPresent, uint8_t nad, int chaining);
// The ISO 14443-B form: no block number toggle.
int rfIBlockHeaderB(uint8_t* buffer, int cidPresent, uint8_t cid, int chaining);
int rfBlockNumber();
// One transceive: 0 and *capacity replaced by the received length, or -1.
int rfExchange(const uint8_t* tx, int length, uint8_t* rx, int* capacity);
// Block number 0, then the chip's reset (field off).
void rfHalt();
int rfDeselect();

// Sent before ISO 14443-A detection: value byte, two configured bytes and
// (value & 0x0F) bytes of the 15-byte payload.
int rfWakeupFrame(uint8_t value, const uint8_t config[2], const uint8_t* payload);

// ISO 14443-B; a successful activation is kept for the identity reads.
int rfActivateB(Iso14443bCard* card);
int rfTypeBIdentity(uint8_t out[8]);
int rfTypeBNationalIdUid(uint8_t out[8]);

// FeliCa polling: IDm and PMm.
int rfFelicaPoll(uint8_t out[16], int protocolType);

// A record set to the usual request: high data rate, one slot, no mask.
void rfInitInventory(Iso15693Inventory* record);
int rfInventory15693(Iso15693Inventory* record);

// Clears the block number and the kept B card.
void resetRfState();

}  // namespace cardreader_internal

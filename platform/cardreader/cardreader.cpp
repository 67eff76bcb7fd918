// The face of the card-reader library: card detection, the read policy and
// its settings, the version text, and the glue that board control uses.

#include "platform/cardreader/cardreader.h"

#include <stdio.h>
#include <string.h>

#include "platform/board/board.h"
#include "platform/cardreader/cardreader_apps.h"
#include "platform/cardreader/cardreader_bus.h"
#include "platform/cardreader/cardreader_internal.h"
#include "platform/cardreader/cardreader_rf.h"

namespace cardreader_internal {
namespace {

// Detects a contactless card, turns it into credential bytes under a configurable policy, and
// keeps a use-ordered table of key records. The exported setters only store values in g_settings;
// readCard applies them later, running detection first and then choosing a configured read by card
// type, ATQA and SAK. Such a read yields an Outcome, which finish turns into a length, a fill
// pattern or -1. The settings, the last card type code, the ready flag and the key table are
// module globals, and the exported entries that touch them hold the library lock. The rfid_
// entries add chip probing and a bounded copy on top of readCard.
const char kVersion[] = "2.0.2.23 Tue Sep  1 13:39:14 2026";
constexpr int kSlots = 3;
constexpr int kProbeTries = 3;
constexpr int kReadLimit = 64;
constexpr int kCardTypeNone = 240;

// A DESFire read goes into a 32-byte working buffer that also takes the
// CRC and padding of an enciphered answer.
constexpr int kPartialDesfireMax = 28;

// Nothing here is range-checked when it is set; readClassicBlock checks the partial range before
// it contacts the card, and the block number goes on as block / 4 and block % 4.
struct ClassicBlock {
    int enable;
    uint8_t key[6];
    int block;
    // Zero means the first 8 bytes of the block are the answer, and length and offset are ignored.
    int partial;
    int length;
    int offset;
    // 5 is key A and 6 is key B. Only a partial read uses it; a whole-block read passes 5.
    int keyType;
};

struct WakeupFrame {
    int enable;
    CardReaderWakeup frame;
};

// The setters take 16-byte keys; a 3K3DES read takes 24, so the rest stays
// zero instead of being read from past the configured key.
constexpr size_t kConfiguredKey = 16;

// Shared by the plain and the wake-up UID reads. The plain read passes on just the key and its
// type, so applicationId and keyNumber matter only with a wake-up frame.
struct DesfireUid {
    int enable;
    uint8_t key[24];
    int keyType;
    int32_t applicationId;
    int keyNumber;
};

struct DesfireFile {
    int enable;
    int32_t applicationId;
    int fileNumber;
    int keyType;
    int keyNumber;
    uint8_t key[24];
    int partial;
    int length;
    int offset;
};

// One layout serves both card families: a Plus read takes the key as a 16-byte AES key, a Classic
// read uses its first 6 bytes.
struct KeySlot {
    int enable;
    uint8_t key[16];
    int block;
};

struct CpuCard {
    int enable;
    int df;
    uint8_t key[8];
    int ef;
};

struct Settings {
    int feliCaFullId;
    int phoneUidFallback;
    int typeBIdMode;
    // Turns a failed read into an answer of 0xFF bytes instead of -1. Refused reads are not
    // covered and still give -1.
    int fillOnFail;
    // Rejects a card that no configured read applies to, instead of answering its UID. It has an
    // effect only while anyConfigured is true.
    int configuredOnly;
    // Consulted just for ATQA 0x0004 with SAK bit 0x20 clear, where it puts the key slots ahead of
    // the single classic block. ATQA 0x0044 uses enabled slots without it.
    int classicSlots;
    // The answer becomes 3 block bytes followed by the last 3 UID bytes, instead of 8 block bytes.
    int classicSixByte;
    int phoneCredential;
    ClassicBlock classic;
    WakeupFrame wakeupFrame;
    DesfireUid wakeupUid;
    DesfireFile wakeupFile;
    DesfireUid desfireUid;
    DesfireFile desfireFile;
    int diversify;
    int diversifyValue;
    KeySlot classicSlot[kSlots];
    KeySlot plusSlot[kSlots];
    CpuCard cpu;
};

// The key types are 5 for Classic key A, 4 for AES and 2 for 2K3DES. The Classic default matters
// most, because cardreader_set_classic_block keeps whatever key type is already stored.
Settings defaults() {
    Settings s = {};
    s.classic.keyType = 5;
    s.wakeupUid.keyType = 4;
    s.wakeupFile.keyType = 4;
    s.desfireUid.keyType = 2;
    s.desfireFile.keyType = 2;
    return s;
}

Settings g_settings = defaults();
// Changes only when a read detects a card, so after a failed detection it still describes the card
// before.
int g_cardTypeCode = kCardTypeNone;
int g_ready = 0;

// master holds the records as configured, by slot. working is a copy that sortKeyTable reorders,
// and uses[i] counts touches of the record now at working[i], so the two arrays must move
// together. total counts touches since the last reset.
struct KeyTable {
    CardReaderKeyRecord master[kKeySlots];
    CardReaderKeyRecord working[kKeySlots];
    int uses[kKeySlots];
    int total;
};
KeyTable g_keys = {};

bool anySlot(const KeySlot* slots) {
    for (int i = 0; i < kSlots; ++i) {
        if (slots[i].enable) return true;
    }
    return false;
}

// The wake-up settings are not counted, so with only those enabled the configured-only rule stays
// off.
bool anyConfigured() {
    const Settings& s = g_settings;
    return s.classic.enable || s.cpu.enable || s.desfireUid.enable || s.desfireFile.enable ||
           anySlot(s.classicSlot) || anySlot(s.plusSlot);
}

// A null source clears the destination, so a setter called without a key leaves zeros and not the
// previous key.
void copyKey(uint8_t* to, const uint8_t* from, size_t size) {
    if (from)
        memcpy(to, from, size);
    else
        memset(to, 0, size);
}

void logOriginal(const Iso14443aCard& card) {
    char text[96];
    int n = snprintf(text, sizeof text, "[ORGIN] SAK:%02x,UID LEN:%d ", card.sak, card.uidLength);
    // snprintf returns the length it wanted to write, which can exceed the space left. Testing n
    // before each byte keeps the unsigned subtraction in the size argument from wrapping round.
    for (int i = 0; i < card.uidLength && n < static_cast<int>(sizeof text); ++i)
        n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X ", card.uid[i]);
    cardreader_log("%s\n", text);
}

int copyUid(uint8_t* out, const Iso14443aCard& card) {
    memcpy(out, card.uid, card.uidLength);
    return card.uidLength;
}

bool phoneAtqa(uint16_t atqa) {
    return atqa == 0x0004 || atqa == 0x0308;
}

// The type is written only when there is something to answer, so otherwise the caller's value
// stands. ATQA and SAK are not handed back, which means a UID answered here as type A meets no
// configured read in readCard.
int detectPhoneOnly(uint8_t* out, int* type) {
    Iso14443aCard card;
    int n = 0;
    if (rfActivateA(&card, 1) == 0 && (card.sak & 0x20) && card.uidLength == 4 && phoneAtqa(card.atqa)) {
        n = readPhoneCredential(out);
        if (n > 0) {
            *type = CARDREADER_TYPE_PHONE_ONLY;
        } else if (g_settings.phoneUidFallback) {
            *type = CARDREADER_TYPE_A;
            n = copyUid(out, card);
        } else {
            n = 0;
        }
    }
    // Reached with or without an activated card. It has to follow the credential read, which needs
    // the card still active.
    rfHalt();
    return n;
}

// ISO 14443-A: -1 when no card activated, otherwise the bytes found.
int detectA(uint8_t* out, int flags, int* type, uint16_t* atqa, uint8_t* sak) {
    Iso14443aCard card;
    bool phone = flags & CARDREADER_DETECT_PHONE;
    if (rfActivateA(&card, phone ? 1 : 0) != 0) {
        rfHalt();
        return -1;
    }
    *type = CARDREADER_TYPE_A;
    *atqa = card.atqa;
    *sak = card.sak;
    int n;
    // Tested before the phone case, so a card with ATQA 0x0004 and a 5-byte ATS answers its UID
    // even when phone detection is on.
    if ((card.sak & 0x20) && card.atsLength == 5 && (card.atqa == 0x0004 || card.atqa == 0x0304)) {
        *type = CARDREADER_TYPE_A_ATS5;
        n = copyUid(out, card);
    } else if ((card.sak & 0x20) && card.uidLength == 4 && phoneAtqa(card.atqa) && phone) {
        n = readPhoneCredential(out);
        if (n > 0) {
            *type = CARDREADER_TYPE_PHONE;
        } else if (g_settings.phoneUidFallback) {
            // The type stays plain A here, so readCard goes on to the configured reads as for any
            // other type A card.
            n = copyUid(out, card);
        } else {
            memset(out, 0, 16);
            n = 0;
        }
    } else {
        if (phone) logOriginal(card);
        n = copyUid(out, card);
    }
    rfHalt();
    return n;
}

// Mode 1 and mode 2 each ask for another identifier; any other mode gives the first 4 UID bytes. A
// negative result becomes 0, so the caller sees nothing found.
int detectTypeB(uint8_t* out) {
    Iso14443bCard card;
    int n = 0;
    if (rfActivateB(&card) == 0) {
        if (g_settings.typeBIdMode == 1) {
            n = rfTypeBIdentity(out);
        } else if (g_settings.typeBIdMode == 2) {
            n = rfTypeBNationalIdUid(out);
        } else {
            memcpy(out, card.uid, 4);
            n = 4;
        }
        if (n < 0) n = 0;
    }
    rfHalt();
    return n;
}

// The type is stored before the FeliCa, ISO 15693 and B attempts, so it can name a protocol that
// found no card. Callers must judge by the returned length.
int detect(uint8_t* out, int flags, int* type, uint16_t* atqa, uint8_t* sak) {
    // An exact comparison: the phone-only bit together with any other flag does not come here, and
    // the remaining flags decide.
    if (flags == CARDREADER_DETECT_PHONE_ONLY) return detectPhoneOnly(out, type);
    if (flags & CARDREADER_DETECT_A) {
        int n = detectA(out, flags, type, atqa, sak);
        if (n >= 0) return n;
    }
    if (flags & CARDREADER_DETECT_FELICA) {
        *type = CARDREADER_TYPE_FELICA;
        uint8_t id[16];
        int rc = rfFelicaPoll(id, CARDREADER_PROTO_FELICA);
        // The halt comes before the result is looked at, so a failed poll also leaves the field
        // off for the next protocol.
        rfHalt();
        if (rc == 0) {
            int n = g_settings.feliCaFullId ? 16 : 8;
            memcpy(out, id, static_cast<size_t>(n));
            return n;
        }
    }
    if (flags & CARDREADER_DETECT_ISO15693) {
        *type = CARDREADER_TYPE_ISO15693;
        Iso15693Inventory inventory;
        rfInitInventory(&inventory);
        int rc = rfInventory15693(&inventory);
        rfHalt();
        if (rc == 0) {
            memcpy(out, inventory.uid, 8);
            return 8;
        }
    }
    if (flags & CARDREADER_DETECT_B) {
        *type = CARDREADER_TYPE_B;
        return detectTypeB(out);
    }
    return 0;
}

// What a configured read came to.
struct Outcome {
    // Nothing means no configured read applies and the detected UID stands. Refused gives -1
    // whatever the fill setting is. Failed gives -1, or the fill pattern when that is enabled.
    enum Kind { Answer, Nothing, Refused, Failed } kind;
    int length;  // answered, or to fill on failure
};

Outcome answer(int length) {
    return {Outcome::Answer, length};
}
Outcome failed(int length) {
    return {Outcome::Failed, length};
}
const Outcome kNothing = {Outcome::Nothing, 0};
const Outcome kRefused = {Outcome::Refused, 0};

// Tries the enabled slots in index order and answers with the first block that reads. With filling
// on, the first enabled slot that fails ends the search with 0xFF bytes, so later slots are tried
// only while filling is off. The UID must have at least 3 bytes for the six-byte form.
Outcome readSlots(uint8_t* out, const KeySlot* slots, bool plus, bool sixByte, const uint8_t* uid, int uidLength) {
    for (int i = 0; i < kSlots; ++i) {
        const KeySlot& slot = slots[i];
        if (!slot.enable) continue;
        uint8_t block[16];
        int blockLength = 0;
        // Block 9, for example, is block 1 of sector 2.
        int sector = slot.block / 4, number = slot.block % 4;
        int rc = plus ? cardreader_read_block(sector, number, slot.key, 4, block, &blockLength)
                      : cardreader_read_classic_block(sector, number, slot.key, 5, block, &blockLength);
        if (rc == 0) {
            if (!sixByte) {
                memcpy(out, block, 8);
                return answer(8);
            }
            memcpy(out, block, 3);
            // The UID comes from the caller's own copy, since out is being overwritten. UID 04 A1
            // B2 C3 and a block starting 11 22 33 give 11 22 33 A1 B2 C3.
            memcpy(out + 3, uid + uidLength - 3, 3);
            return answer(6);
        }
        if (g_settings.fillOnFail) {
            memset(out, 0xFF, 8);
            return answer(sixByte ? 6 : 8);
        }
    }
    // Filling is off at this point, so a refusal and a failure would both end as -1.
    return kRefused;
}

bool partialFits(const DesfireFile& f) {
    return f.length > 0 && f.length <= kPartialDesfireMax && f.offset >= 0;
}

// A null wakeup selects the plain read. Both forms collect into a local buffer first, so a failed
// read leaves out as it was.
Outcome readDesfireFile(uint8_t* out, const DesfireFile& f, const CardReaderWakeup* wakeup) {
    // Zeroed because the head read may return fewer than 8 bytes while 8 are always answered; 5
    // bytes from the card are followed by 3 zeros.
    uint8_t data[32] = {};
    if (f.partial) {
        if (!partialFits(f)) return kRefused;
        int rc = wakeup ? cardreader_desfire_read_file_wakeup(f.applicationId, f.fileNumber, f.key, f.keyType,
                                                              f.keyNumber, data, f.length, f.offset, wakeup)
                        : cardreader_desfire_read_file(f.applicationId, f.fileNumber, f.key, f.keyType, f.keyNumber,
                                                       data, f.length, f.offset);
        if (rc != 0) return failed(f.length);
        memcpy(out, data, static_cast<size_t>(f.length));
        return answer(f.length);
    }
    int length = 0;
    int rc = wakeup ? cardreader_desfire_read_head_wakeup(f.applicationId, f.fileNumber, f.key, f.keyType,
                                                          f.keyNumber, data, &length, wakeup)
                    : cardreader_desfire_read_file_head(f.applicationId, f.fileNumber, f.key, f.keyType,
                                                        f.keyNumber, data, &length);
    if (rc != 0) return failed(8);
    memcpy(out, data, 8);
    return answer(8);
}

Outcome readDesfireUid(uint8_t* out, const DesfireUid& u, const CardReaderWakeup* wakeup) {
    uint8_t uid[7];
    int rc = wakeup ? cardreader_desfire_read_uid_wakeup(uid, u.key, u.keyType, u.applicationId, u.keyNumber, wakeup)
                    : cardreader_desfire_read_uid(uid, u.key, u.keyType);
    // These reads report success as the UID length 7, not as 0. The fill length on failure is 8,
    // one more than a real answer.
    if (rc != 7) return failed(8);
    memcpy(out, uid, 7);
    return answer(7);
}

Outcome readClassicBlock(uint8_t* out) {
    const ClassicBlock& c = g_settings.classic;
    uint8_t block[16];
    int length = 0;
    if (!c.partial) {
        if (cardreader_read_classic_block(c.block / 4, c.block % 4, c.key, 5, block, &length) != 0) return failed(8);
        memcpy(out, block, 8);
        return answer(8);
    }
    // Compared without a sum, which settings near INT_MAX would overflow.
    if (c.offset < 0 || c.offset > 16 || c.length <= 0 || c.length > 16 - c.offset) return kRefused;
    if (cardreader_read_classic_block(c.block / 4, c.block % 4, c.key, c.keyType, block, &length) != 0)
        return failed(c.length);
    memcpy(out, block + c.offset, static_cast<size_t>(c.length));
    return answer(c.length);
}

// Chooses the read by ATQA, with SAK bit 0x20 separating Plus from Classic slots. out already
// holds the detected UID and is left alone when the result is Nothing. uid must be a separate
// copy, as readSlots takes bytes from it while writing out.
Outcome configuredRead(uint8_t* out, uint16_t atqa, uint8_t sak, const uint8_t* uid, int uidLength) {
    const Settings& s = g_settings;
    bool plusSlots = anySlot(s.plusSlot), classicSlots = anySlot(s.classicSlot);
    switch (atqa) {
    case 0x0004:
        if (sak & 0x20) return plusSlots ? readSlots(out, s.plusSlot, true, false, uid, uidLength) : kNothing;
        if (s.classicSlots && classicSlots)
            return readSlots(out, s.classicSlot, false, s.classicSixByte, uid, uidLength);
        return s.classic.enable ? readClassicBlock(out) : kNothing;
    case 0x0008: {
        if (!s.cpu.enable) return kNothing;
        uint8_t data[8];
        int n = cardreader_read_cpu_file(s.cpu.df, s.cpu.ef, s.cpu.key, data, 8);
        if (n <= 0) return failed(8);
        memcpy(out, data, static_cast<size_t>(n));
        return answer(n);
    }
    case 0x0044:
        if ((sak & 0x20) && plusSlots) return readSlots(out, s.plusSlot, true, s.classicSixByte, uid, uidLength);
        if (!(sak & 0x20) && classicSlots)
            return readSlots(out, s.classicSlot, false, s.classicSixByte, uid, uidLength);
        return kNothing;
    case 0x0304:
    case 0x0344:
        // With both enabled the UID read wins and the file is never read.
        if (s.desfireUid.enable) return readDesfireUid(out, s.desfireUid, nullptr);
        if (s.desfireFile.enable) {
            if (s.diversify) return kRefused;  // no diversification is available
            return readDesfireFile(out, s.desfireFile, nullptr);
        }
        return kNothing;
    default:
        return kNothing;
    }
}

// Refused and Nothing share the default result; readCard handles Nothing itself before it calls
// this.
int finish(uint8_t* out, const Outcome& o) {
    switch (o.kind) {
    case Outcome::Answer:
        return o.length;
    case Outcome::Failed:
        if (!g_settings.fillOnFail) return -1;
        memset(out, 0xFF, static_cast<size_t>(o.length));
        return o.length;
    default:
        return -1;
    }
}

int readCard(uint8_t* out, int flags, int* detectedType) {
    const Settings& s = g_settings;
    // The stored setting replaces the caller's phone flag in both directions.
    if (s.phoneCredential)
        flags |= CARDREADER_DETECT_PHONE;
    else
        flags &= ~CARDREADER_DETECT_PHONE;
    // The frame has to go out before detection, as it is meant to wake the card that detection
    // then activates.
    if (s.wakeupFrame.enable && (flags & CARDREADER_DETECT_A))
        rfWakeupFrame(s.wakeupFrame.frame.value, s.wakeupFrame.frame.config, s.wakeupFrame.frame.payload);

    uint8_t found[16] = {};
    int type = 0;
    uint16_t atqa = 0;
    uint8_t sak = 0;
    int n = detect(found, flags, &type, &atqa, &sak);
    if (detectedType) *detectedType = type;
    if (n <= 0) return -1;
    g_cardTypeCode = cardTypeCode(type, atqa, sak);
    // Puts the detected bytes in place as the default answer. found stays unchanged as the UID
    // source for the configured reads, which overwrite out.
    memcpy(out, found, static_cast<size_t>(n));
    if (type == CARDREADER_TYPE_PHONE || type == CARDREADER_TYPE_PHONE_ONLY) return n;

    if (type == CARDREADER_TYPE_A_ATS5) {
        // Only ATQA 0x0304 has wake-up reads. Without one enabled the UID is the answer, even
        // under the configured-only rule.
        if (atqa != 0x0304 || (!s.wakeupUid.enable && !s.wakeupFile.enable)) return n;
        if (s.wakeupFrame.enable) {
            const CardReaderWakeup* frame = &s.wakeupFrame.frame;
            Outcome o = s.wakeupUid.enable ? readDesfireUid(out, s.wakeupUid, frame)
                                           : readDesfireFile(out, s.wakeupFile, frame);
            return finish(out, o);
        }
    }

    // Needs something configured as well, or the flag alone would reject every ordinary card.
    bool configuredOnly = s.configuredOnly && anyConfigured();
    if (type != CARDREADER_TYPE_A) return configuredOnly ? -1 : n;
    Outcome o = configuredRead(out, atqa, sak, found, n);
    if (o.kind == Outcome::Nothing) return configuredOnly ? -1 : n;
    return finish(out, o);
}

// The table's selection sort: largest count first, ties keep their order.
void sortKeyTable() {
    for (int i = 0; i < kKeySlots - 1; ++i) {
        int best = i;
        for (int j = i + 1; j < kKeySlots; ++j) {
            if (g_keys.uses[j] > g_keys.uses[best]) best = j;
        }
        if (best != i) {
            CardReaderKeyRecord record = g_keys.working[i];
            g_keys.working[i] = g_keys.working[best];
            g_keys.working[best] = record;
            int uses = g_keys.uses[i];
            g_keys.uses[i] = g_keys.uses[best];
            g_keys.uses[best] = uses;
        }
    }
}

// The counts must be cleared along with the copy, because they belong to positions in the old
// order.
void resetKeyTable() {
    memset(g_keys.uses, 0, sizeof g_keys.uses);
    g_keys.total = 0;
    memcpy(g_keys.working, g_keys.master, sizeof g_keys.working);
}

bool validKeySlot(int slot) {
    return slot >= 0 && slot < kKeySlots;
}

KeySlot* keySlot(KeySlot* slots, int slot) {
    return slot >= 0 && slot < kSlots ? &slots[slot] : nullptr;
}

// An out-of-range slot is ignored. Disabling a slot still replaces its key and block.
void setSlot(KeySlot* slots, int slot, int enable, const uint8_t key[16], int block) {
    KeySlot* s = keySlot(slots, slot);
    if (!s) return;
    s->enable = enable;
    copyKey(s->key, key, sizeof s->key);
    s->block = block;
}

// Stores the values unchecked; partialFits judges length and offset at read time.
void setDesfireFile(DesfireFile& f, int enable, int32_t applicationId, int fileNumber, int keyType, int keyNumber,
                    const uint8_t key[16], int partial, int length, int offset) {
    f.enable = enable;
    f.applicationId = applicationId;
    f.fileNumber = fileNumber;
    f.keyType = keyType;
    f.keyNumber = keyNumber;
    memset(f.key, 0, sizeof f.key);
    copyKey(f.key, key, kConfiguredKey);
    f.partial = partial;
    f.length = length;
    f.offset = offset;
}

void setDesfireUid(DesfireUid& u, int enable, const uint8_t key[16], int keyType, int32_t applicationId,
                   int keyNumber) {
    u.enable = enable;
    memset(u.key, 0, sizeof u.key);
    copyKey(u.key, key, kConfiguredKey);
    u.keyType = keyType;
    u.applicationId = applicationId;
    u.keyNumber = keyNumber;
}

}  // namespace

// Within type A the ATQA decides, and for 0x0044 the SAK too: 0x08 gives 1, 0x20 gives 2 and 0x00
// gives 3. A type A card without a code gives 0, whereas an unknown type gives 240, the same value
// as before any read.
int cardTypeCode(int type, uint16_t atqa, uint8_t sak) {
    switch (type) {
    case CARDREADER_TYPE_A:
        switch (atqa) {
        case 0x0004:
            return 8;
        case 0x0008:
            return 9;
        case 0x0044:
            return sak == 0x00 ? 3 : sak == 0x08 ? 1 : sak == 0x20 ? 2 : 0;
        case 0x0304:
        case 0x0344:
            return 4;
        default:
            return 0;
        }
    case CARDREADER_TYPE_B:
        return 16;
    case CARDREADER_TYPE_FELICA:
        return 32;
    case CARDREADER_TYPE_ISO15693:
        return 48;
    case CARDREADER_TYPE_PHONE:
    case CARDREADER_TYPE_PHONE_ONLY:
        return 10;
    case CARDREADER_TYPE_A_ATS5:
        return atqa == 0x0004 ? 11 : atqa == 0x0304 ? 12 : 0;
    default:
        return kCardTypeNone;
    }
}

void resetPolicyState() {
    g_settings = defaults();
    g_cardTypeCode = kCardTypeNone;
    g_ready = 0;
    g_keys = {};
}

// Returns a copy, so later touches do not change what the caller holds. It takes no lock itself.
KeyTableView keyTable() {
    KeyTableView view;
    memcpy(view.working, g_keys.working, sizeof view.working);
    memcpy(view.uses, g_keys.uses, sizeof view.uses);
    view.total = g_keys.total;
    return view;
}

}  // namespace cardreader_internal

using namespace cardreader_internal;

extern "C" int cardreader_detect_card(uint8_t* out, int flags, int* detected_type, uint16_t* atqa, uint8_t* sak) {
    LibraryLock lock(libraryMutex());
    // A null buffer returns before the optional outputs are written, so they keep their old
    // values.
    if (!out) return 0;
    int type = 0;
    uint16_t a = 0;
    uint8_t s = 0;
    int n = detect(out, flags, &type, &a, &s);
    if (detected_type) *detected_type = type;
    if (atqa) *atqa = a;
    if (sak) *sak = s;
    return n;
}

extern "C" int cardreader_read_card(uint8_t* out, int flags, int* detected_type) {
    LibraryLock lock(libraryMutex());
    return out ? readCard(out, flags, detected_type) : -1;
}

extern "C" int cardreader_card_type(void) {
    LibraryLock lock(libraryMutex());
    return g_cardTypeCode;
}

extern "C" int cardreader_get_version(char* buffer) {
    if (!buffer) return -1;
    // The buffer must hold 34 bytes, terminator included; no size is passed to check that.
    memcpy(buffer, kVersion, sizeof kVersion);
    return 0;
}

extern "C" void cardreader_set_felica_full_id(int flag) {
    LibraryLock lock(libraryMutex());
    g_settings.feliCaFullId = flag;
}

extern "C" void cardreader_set_phone_uid_fallback(int flag) {
    LibraryLock lock(libraryMutex());
    g_settings.phoneUidFallback = flag;
}

extern "C" void cardreader_set_typeb_id_mode(int mode) {
    LibraryLock lock(libraryMutex());
    g_settings.typeBIdMode = mode;
}

extern "C" void cardreader_set_fill_on_fail(int flag) {
    LibraryLock lock(libraryMutex());
    g_settings.fillOnFail = flag;
}

extern "C" void cardreader_set_configured_only(int flag) {
    LibraryLock lock(libraryMutex());
    g_settings.configuredOnly = flag;
}

extern "C" void cardreader_set_classic_slots_mode(int flag, int six_byte) {
    LibraryLock lock(libraryMutex());
    g_settings.classicSlots = flag;
    g_settings.classicSixByte = six_byte;
}

extern "C" void cardreader_set_phone_credential(int flag) {
    LibraryLock lock(libraryMutex());
    g_settings.phoneCredential = flag;
}

extern "C" void cardreader_set_classic_block_ex(int enable, const uint8_t key[6], int block_number, int partial,
                                                int length, int offset, int key_type) {
    LibraryLock lock(libraryMutex());
    ClassicBlock& c = g_settings.classic;
    c.enable = enable;
    copyKey(c.key, key, sizeof c.key);
    c.block = block_number;
    c.partial = partial;
    c.length = length;
    c.offset = offset;
    c.keyType = key_type;
}

extern "C" void cardreader_set_classic_block(int enable, const uint8_t key[6], int block_number) {
    LibraryLock lock(libraryMutex());
    // The inner call takes the lock again on the same thread, so the library mutex has to be
    // recursive. The key type is passed through unchanged.
    cardreader_set_classic_block_ex(enable, key, block_number, 0, 0, 0, g_settings.classic.keyType);
}

extern "C" void cardreader_set_wakeup_frame(int enable, uint8_t value, const uint8_t config[2],
                                            const uint8_t payload[15]) {
    LibraryLock lock(libraryMutex());
    WakeupFrame& w = g_settings.wakeupFrame;
    w.enable = enable;
    w.frame.value = value;
    copyKey(w.frame.config, config, sizeof w.frame.config);
    copyKey(w.frame.payload, payload, sizeof w.frame.payload);
}

extern "C" void cardreader_set_wakeup_uid_ex(int enable, const uint8_t key[16], int key_type, int32_t application_id,
                                             int key_number) {
    LibraryLock lock(libraryMutex());
    setDesfireUid(g_settings.wakeupUid, enable, key, key_type, application_id, key_number);
}

extern "C" void cardreader_set_wakeup_uid(int enable, const uint8_t key[16], int key_type) {
    LibraryLock lock(libraryMutex());
    // Application 0 and key 0 make the wake-up read behave like the plain UID read.
    setDesfireUid(g_settings.wakeupUid, enable, key, key_type, 0, 0);
}

extern "C" void cardreader_set_wakeup_file_ex(int enable, int32_t application_id, int file_number, int key_type,
                                              int key_number, const uint8_t key[16], int partial, int length,
                                              int offset) {
    LibraryLock lock(libraryMutex());
    setDesfireFile(g_settings.wakeupFile, enable, application_id, file_number, key_type, key_number, key, partial,
                   length, offset);
}

extern "C" void cardreader_set_wakeup_file(int enable, int32_t application_id, int file_number, int key_type,
                                           int key_number, const uint8_t key[16]) {
    LibraryLock lock(libraryMutex());
    setDesfireFile(g_settings.wakeupFile, enable, application_id, file_number, key_type, key_number, key, 0, 0, 0);
}

extern "C" void cardreader_set_desfire_uid(int enable, const uint8_t key[16], int key_type) {
    LibraryLock lock(libraryMutex());
    setDesfireUid(g_settings.desfireUid, enable, key, key_type, 0, 0);
}

extern "C" void cardreader_set_desfire_file_ex(int enable, int32_t application_id, int file_number, int key_type,
                                               int key_number, const uint8_t key[16], int partial, int length,
                                               int offset) {
    LibraryLock lock(libraryMutex());
    setDesfireFile(g_settings.desfireFile, enable, application_id, file_number, key_type, key_number, key, partial,
                   length, offset);
}

extern "C" void cardreader_set_desfire_file(int enable, int32_t application_id, int file_number, int key_type,
                                            int key_number, const uint8_t key[16]) {
    LibraryLock lock(libraryMutex());
    setDesfireFile(g_settings.desfireFile, enable, application_id, file_number, key_type, key_number, key, 0, 0, 0);
}

extern "C" void cardreader_set_desfire_diversify(int flag, int value) {
    LibraryLock lock(libraryMutex());
    g_settings.diversify = flag;
    g_settings.diversifyValue = value;
}

extern "C" void cardreader_set_classic_slot(int enable, const uint8_t key[16], int block_number) {
    LibraryLock lock(libraryMutex());
    setSlot(g_settings.classicSlot, 0, enable, key, block_number);
}

extern "C" void cardreader_set_classic_slot_at(int slot, int enable, const uint8_t key[16], int block_number) {
    LibraryLock lock(libraryMutex());
    setSlot(g_settings.classicSlot, slot, enable, key, block_number);
}

extern "C" void cardreader_set_plus_slot(int enable, const uint8_t key[16], int block_number) {
    LibraryLock lock(libraryMutex());
    setSlot(g_settings.plusSlot, 0, enable, key, block_number);
}

extern "C" void cardreader_set_plus_slot_at(int slot, int enable, const uint8_t key[16], int block_number) {
    LibraryLock lock(libraryMutex());
    setSlot(g_settings.plusSlot, slot, enable, key, block_number);
}

extern "C" void cardreader_set_cpu_card(int enable, int df_file_id, const uint8_t key[8], int ef_file_id) {
    LibraryLock lock(libraryMutex());
    CpuCard& c = g_settings.cpu;
    c.enable = enable;
    c.df = df_file_id;
    copyKey(c.key, key, sizeof c.key);
    c.ef = ef_file_id;
}

// Once the flag is set, later calls neither probe again nor touch a file. A chip type other than
// the two named sets the flag without leaving a marker file.
extern "C" int rfid_probe_chip(void) {
    LibraryLock lock(libraryMutex());
    for (int i = 0; i < kProbeTries && !g_ready; ++i) {
        if (cardreader_init() != 0) continue;
        g_ready = 1;
        int chip = cardreader_get_chip_type();
        if (chip == CARDREADER_CHIP_FM17660)
            board_system("touch /tmp/fm17660");
        else if (chip == CARDREADER_CHIP_FM17660K)
            board_system("touch /tmp/fm17660k");
    }
    if (!g_ready) board_system("touch /tmp/no_card");
    return g_ready;
}

// Asks the library afresh and leaves g_ready alone, so it can differ from what rfid_probe_chip
// returned.
extern "C" int rfid_is_ready(void) {
    LibraryLock lock(libraryMutex());
    return cardreader_init() == 0 ? 1 : 0;
}

// Reads into a local buffer, so out is written only on success and a caller needs room for 63
// bytes at most.
extern "C" int rfid_read_card(uint8_t* out, int flags, int* detected_type) {
    LibraryLock lock(libraryMutex());
    uint8_t buffer[128] = {};
    rfid_probe_chip();
    if (!g_ready) {
        // One more attempt after the three probes; success here sets the flag without touching a
        // chip marker file.
        if (cardreader_init() != 0) return -1;
        g_ready = 1;
    }
    if (!out) return -1;
    int n = readCard(buffer, flags, detected_type);
    // A length of 64 or more is rejected, not cut short.
    if (n <= 0 || n >= kReadLimit) return -1;
    memcpy(out, buffer, static_cast<size_t>(n));
    return n;
}

// Slots here are positions in master, whatever the current working order is. The flag bit is added
// to those already set, so keys, AES key and block can be given in any order. Each change also
// drops the use counts.
extern "C" void rfid_cache_set_keys(int slot, const uint8_t keys[12]) {
    LibraryLock lock(libraryMutex());
    if (!validKeySlot(slot) || !keys) return;
    memcpy(g_keys.master[slot].keys, keys, sizeof g_keys.master[slot].keys);
    g_keys.master[slot].flags |= 1;
    resetKeyTable();
}

extern "C" void rfid_cache_set_aes_key(int slot, const uint8_t key[16]) {
    LibraryLock lock(libraryMutex());
    if (!validKeySlot(slot) || !key) return;
    memcpy(g_keys.master[slot].aesKey, key, sizeof g_keys.master[slot].aesKey);
    g_keys.master[slot].flags |= 2;
    resetKeyTable();
}

extern "C" void rfid_cache_set_block(int slot, int block_number) {
    LibraryLock lock(libraryMutex());
    if (!validKeySlot(slot)) return;
    g_keys.master[slot].blockNumber = block_number;
    g_keys.master[slot].flags |= 4;
    resetKeyTable();
}

// The slot is a position in the sorted working table, not a configured slot, since the counts move
// with their records. After a touch the record may sit at another position.
extern "C" void rfid_cache_touch(int slot) {
    LibraryLock lock(libraryMutex());
    if (!validKeySlot(slot)) return;
    ++g_keys.uses[slot];
    sortKeyTable();
    // The 100th touch restores the configured order and starts counting from zero, which keeps old
    // use from dominating the order for good.
    if (++g_keys.total >= 100) resetKeyTable();
}

extern "C" void rfid_cache_reset(void) {
    LibraryLock lock(libraryMutex());
    resetKeyTable();
}

/*
 * Plays the card side of five contactless credential cards, so that reader code can be run against
 * them in memory. Each card keeps its keys and data in maps filled by setters, and its command
 * handler looks at the first bytes of a command, checks the session state and returns data or an
 * error status. The authenticating cards work in a fixed order: a challenge or first
 * authentication step stores a nonce, the next step consumes it, and reads of protected data
 * depend on the state this leaves behind. Where power-off is overridden, it clears that state but
 * keeps keys and contents.
 */
#include "support/SimAppCards.h"

#include <algorithm>

namespace testsupport {

namespace {

// The ISO 7816 success status word, which follows the data in an answer.
const Bytes kOk = {0x90, 0x00};

// Callers pass nested braces, so {0x90} is a part of one byte, while Bytes(12, 0) in parentheses
// is a part of twelve zeros.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Clamps instead of failing: bytes 4 to 11 of a 6-byte input give the last 2 bytes, and a start
// past the end gives none. A short input therefore shows up as a short result, which then fails a
// comparison with a full-length value.
Bytes slice(const Bytes& b, size_t at, size_t n) {
    if (at > b.size()) return {};
    n = std::min(n, b.size() - at);
    return Bytes(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
}

// The result has the length of a, and b must be at least as long because its bytes are read
// without a check.
Bytes xorBytes(const Bytes& a, const Bytes& b) {
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

}  // namespace

// ---- phone credential ----

SimPhoneCredential::SimPhoneCredential(Bytes id, uint16_t atqa, Bytes uid)
    : SimTypeACard(std::move(uid), atqa, 0x20, {0x06, 0x77, 0x77, 0x81, 0x02, 0x80}), id_(std::move(id)) {}

// The SELECT must match byte for byte, including the closing 00. With answerSelect off the card
// stays silent, which differs from an error status.
std::optional<Bytes> SimPhoneCredential::apdu(const Bytes& c) {
    static const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xF0, 'T', 'A', 'V', 'R', 'I', 'N', 0x00};
    if (c == kSelect) {
        if (!answerSelect) return std::nullopt;
        selected_ = true;
        return kOk;
    }
    // This is the bare two-byte text, not an ISO command, and the id goes back without a status
    // word. Before a SELECT the same text gets 6A 82.
    if (c == Bytes{'i', 'd'} && selected_) return id_;
    return Bytes{0x6A, 0x82};
}

// ---- MIFARE Classic ----

SimClassicCard::SimClassicCard(Bytes uid, uint16_t atqa, uint8_t sak) : SimTypeACard(std::move(uid), atqa, sak) {}

void SimClassicCard::setKeys(int sector, Bytes keyA, Bytes keyB) {
    keys_[sector] = {std::move(keyA), std::move(keyB)};
}

void SimClassicCard::setBlock(int blockNumber, Bytes data) {
    blocks_[blockNumber] = std::move(data);
}

// A block that was never set reads as sixteen copies of its own number, so block 5 gives sixteen
// bytes of 05 and a test can tell which block it received.
Bytes SimClassicCard::block(int blockNumber) const {
    auto it = blocks_.find(blockNumber);
    return it != blocks_.end() ? it->second : Bytes(16, static_cast<uint8_t>(blockNumber));
}

// Command 0x60 tries key A and 0x61 key B, for the sector of four blocks that holds the block:
// block 7 lies in sector 1. The reader must name the last four bytes of the UID. A wrong key also
// closes a sector opened earlier.
bool SimClassicCard::mifareAuth(uint8_t command, uint8_t block, const Bytes& key, const Bytes& uid4) {
    if (state() != State::Active || uid4 != Bytes(uid().end() - 4, uid().end())) return false;
    int sector = block / 4;
    auto it = keys_.find(sector);
    Bytes keyA = it != keys_.end() ? it->second.first : Bytes(6, 0xFF);
    Bytes keyB = it != keys_.end() ? it->second.second : Bytes(6, 0xFF);
    bool ok = (command == 0x60 && key == keyA) || (command == 0x61 && key == keyB);
    authSector_ = ok ? sector : -1;
    return ok;
}

// Serves a read (30, block) only inside the open sector. With sector 1 open, block 6 is answered
// because 6 / 4 is 1, but block 8 is not. Any other frame closes the sector and leaves the active
// state without an answer, so the reader has to select and authenticate again.
std::optional<AirAnswer> SimClassicCard::activeFrame(const AirFrame& f) {
    if (f.bytes.size() == 2 && f.bytes[0] == 0x30 && authSector_ >= 0 && f.bytes[1] / 4 == authSector_)
        return AirAnswer{block(f.bytes[1]), true};
    authSector_ = -1;
    toHaltOrIdle();
    return std::nullopt;
}

void SimClassicCard::onPowerOff() {
    SimTypeACard::onPowerOff();
    authSector_ = -1;
}

// ---- MIFARE Plus SL3 ----

SimPlusSL3Card::SimPlusSL3Card(Bytes uid, uint16_t atqa, uint8_t sak)
    : SimTypeACard(std::move(uid), atqa, sak,
                   {0x0C, 0x75, 0x77, 0x80, 0x02, 0xC1, 0x05, 0x2F, 0x2F, 0x01, 0xBC, 0xD6}) {}

// Stored under the key number that the reader sends in its first authentication step: sector 3
// becomes 0x4006.
void SimPlusSL3Card::setSectorKey(int sector, Bytes key) {
    keys_[0x4000 + 2 * sector] = std::move(key);
}

void SimPlusSL3Card::setBlock(int blockNumber, Bytes data) {
    blocks_[blockNumber] = std::move(data);
}

void SimPlusSL3Card::onPowerOff() {
    SimTypeACard::onPowerOff();
    authenticated_ = false;
    rndB_.clear();
}

// A read needs three steps in order: 0x70 picks the key and sends the enciphered RndB, 0x72 proves
// the reader knows the key and derives the MAC key, and 0x33 reads under that MAC key. Errors are
// single status bytes.
std::optional<Bytes> SimPlusSL3Card::apdu(const Bytes& c) {
    if (c.empty()) return Bytes{0x07};
    switch (c[0]) {
    case 0x78:
        authenticated_ = false;
        return Bytes{0x90};
    case 0x70: {
        authenticated_ = false;
        if (c.size() < 4) return Bytes{0x07};
        // The key number travels low byte first, so 06 40 means 0x4006.
        auto it = keys_.find(c[1] | c[2] << 8);
        if (it == keys_.end()) return Bytes{0x06};
        key_ = it->second;
        rndB_ = randomBytes(16);
        Bytes iv(16, 0);
        return concat({{0x90}, SimCipher(SimCipher::Aes, key_).cbcEncrypt(iv, rndB_)});
    }
    case 0x72: {
        // 33 bytes are the command and two enciphered 16-byte nonces. An empty rndB_ means that no
        // first step is pending.
        if (rndB_.empty() || c.size() != 33) return Bytes{0x06};
        SimCipher k(SimCipher::Aes, key_);
        Bytes iv(16, 0);
        Bytes plain = k.cbcDecrypt(iv, slice(c, 1, 32));
        Bytes rndA = slice(plain, 0, 16);
        Bytes rndB = rndB_;
        // The nonce is used up before the comparison, so a failed proof needs a new 0x70.
        rndB_.clear();
        if (slice(plain, 16, 16) != rotateLeft(rndB)) return Bytes{0x06};
        ti_ = randomBytes(4);
        // The answer is a CBC chain of its own and starts again from a zero IV. Its 4 + 16 + 12
        // bytes fill two AES blocks.
        iv.assign(16, 0);
        Bytes answer = k.cbcEncrypt(iv, concat({ti_, rotateLeft(rndA), Bytes(12, 0)}));
        // 5 + 5 + 5 + 1 bytes make exactly one AES block, whose encryption under the sector key is
        // the MAC key of this session.
        Bytes sv2 = concat({slice(rndA, 7, 5), slice(rndB, 7, 5), xorBytes(slice(rndA, 0, 5), slice(rndB, 0, 5)), {0x22}});
        kmac_ = k.encryptBlock(sv2);
        readCounter_ = 0;
        authenticated_ = true;
        return concat({{0x90}, answer});
    }
    case 0x33: {
        // 12 bytes are the command, three bytes of block number and count, and eight MAC bytes.
        if (!authenticated_ || c.size() != 12) return Bytes{0x0C};
        Bytes iv(16, 0);
        // The MAC covers the command, the read counter low byte first, TI and the three parameter
        // bytes. Counter and TI are not in the command, so the reader has to keep its own copies
        // in step.
        Bytes mac = SimCipher(SimCipher::Aes, kmac_)
                        .cmac(iv, concat({{0x33, static_cast<uint8_t>(readCounter_), static_cast<uint8_t>(readCounter_ >> 8)},
                                          ti_, slice(c, 1, 3)}));
        Bytes odd;
        // The MAC on the wire is the eight bytes at odd positions, 1, 3 and so on up to 15.
        for (size_t i = 1; i < 16; i += 2) odd.push_back(mac[i]);
        if (slice(c, 4, 8) != odd) return Bytes{0x0C};
        // Counts only reads whose MAC was right, so a refused read leaves the counter where the
        // reader expects it. The first read after authentication uses 0.
        ++readCounter_;
        int bnr = c[1] | c[2] << 8;
        auto it = blocks_.find(bnr);
        return concat({{0x90}, it != blocks_.end() ? it->second : Bytes(16, static_cast<uint8_t>(bnr))});
    }
    default:
        return Bytes{0x0B};
    }
}

// ---- DESFire ----

SimDesfireCard::SimDesfireCard(Bytes uid, uint16_t atqa, Bytes ats)
    : SimTypeACard(std::move(uid), atqa, 0x20, std::move(ats)) {
    // Creates application 0, which is selected at power-on and must exist for a SELECT of 0 to
    // succeed.
    apps_[0];
}

// The reduced kind decides the authentication command's nonce length and the session key form. A
// 16-byte key with equal halves is kept as an 8-byte DES key.
void SimDesfireCard::setKey(uint32_t aid, int keyNumber, SimCipher::Kind kind, Bytes key, uint8_t version) {
    // Triple DES keys with repeated parts are what the reader takes them for.
    if (kind == SimCipher::Tdes2 && slice(key, 0, 8) == slice(key, 8, 8)) {
        kind = SimCipher::Des;
        key.resize(8);
    } else if (kind == SimCipher::Tdes3 && slice(key, 0, 8) == slice(key, 16, 8)) {
        // With the first and third parts equal, a 24-byte key is single DES if the second part
        // matches too, and otherwise two-key triple DES with its first 16 bytes.
        kind = slice(key, 0, 8) == slice(key, 8, 8) ? SimCipher::Des : SimCipher::Tdes2;
        key.resize(kind == SimCipher::Des ? 8 : 16);
    }
    apps_[aid].keys[keyNumber] = {kind, std::move(key), version};
}

void SimDesfireCard::addFile(uint32_t aid, int fileNumber, uint8_t communication, Bytes data) {
    apps_[aid].files[fileNumber] = {communication, std::move(data)};
}

void SimDesfireCard::endSession() {
    session_.reset();
    authCipher_.reset();
    iv_.clear();
}

void SimDesfireCard::onPowerOff() {
    SimTypeACard::onPowerOff();
    endSession();
    selected_ = 0;
    versionFrame_ = 0;
}

// In a session the MAC is taken over the data followed by the status, although the status is sent
// first. Data 11 22 is MACed as 11 22 00 and sent as 00 11 22 plus the first eight MAC bytes.
Bytes SimDesfireCard::answerPlain(Bytes data) {
    Bytes answer = concat({{0x00}, data});
    if (session_) {
        data.push_back(0x00);
        Bytes mac = session_->cmac(iv_, data);
        answer.insert(answer.end(), mac.begin(), mac.begin() + 8);
    }
    return answer;
}

// Needs a session, which the callers check. The CRC covers data and status, but the status itself
// travels in clear. A 7-byte UID plus 4 CRC bytes is 11, padded with zeros to 16.
Bytes SimDesfireCard::answerEnciphered(const Bytes& data) {
    Bytes plain = concat({data, desfireCrc32(concat({data, {0x00}}))});
    while (plain.size() % session_->blockSize()) plain.push_back(0);
    return concat({{0x00}, session_->cbcEncrypt(iv_, plain)});
}

std::optional<Bytes> SimDesfireCard::apdu(const Bytes& c) {
    if (c.empty()) return Bytes{0x1C};
    uint8_t cmd = c[0];
    bool continuation = cmd == 0xAF;
    // In a session both sides run the CMAC of every command through the IV.
    if (session_ && !continuation && cmd != 0x1A && cmd != 0xAA) session_->cmac(iv_, c);
    App& app = apps_[selected_];
    switch (cmd) {
    case 0x5A: {
        if (c.size() != 4) return Bytes{0x7E};
        // The AID comes low byte first: 01 02 03 is 0x030201. An unknown AID still ends the
        // session, but the earlier application stays selected.
        uint32_t aid = c[1] | c[2] << 8 | c[3] << 16;
        endSession();
        if (!apps_.count(aid)) return Bytes{0xA0};
        selected_ = aid;
        return Bytes{0x00};
    }
    case 0x64: {
        // A command without a key number looks up -1, which no byte value can equal, and so gets
        // the missing key status.
        auto it = app.keys.find(c.size() > 1 ? c[1] : -1);
        if (it == app.keys.end()) return Bytes{0x40};
        return answerPlain({it->second.version});
    }
    case 0x1A:
    case 0xAA: {
        endSession();
        auto it = app.keys.find(c.size() > 1 ? c[1] : -1);
        if (it == app.keys.end()) return Bytes{0x40};
        // 0xAA is accepted only for AES keys and 0x1A only for the DES family.
        if ((cmd == 0xAA) != (it->second.kind == SimCipher::Aes)) return Bytes{0xAE};
        // Counts handshakes started with a fitting key, whether or not they are completed.
        ++authentications;
        authKey_ = it->second;
        authCipher_.emplace(authKey_.kind, authKey_.key);
        size_t nonce = authKey_.kind == SimCipher::Aes || authKey_.kind == SimCipher::Tdes3 ? 16 : 8;
        // A recorded nonce of the wrong length for this key is passed over in favour of a random
        // one.
        rndB_ = fixedRndB.size() == nonce ? fixedRndB : randomBytes(nonce);
        iv_.assign(authCipher_->blockSize(), 0);
        return concat({{0xAF}, authCipher_->cbcEncrypt(iv_, rndB_)});
    }
    case 0xAF: {
        // 0xAF continues either GetVersion or an authentication. Pending version frames come
        // first, and the handshake is reached only when versionFrame_ is 0.
        if (versionFrame_ == 1) {
            versionFrame_ = 2;
            return concat({{0xAF}, version2});
        }
        if (versionFrame_ == 2) {
            versionFrame_ = 0;
            return answerPlain(version3);
        }
        if (!authCipher_) return Bytes{0xCA};
        size_t nonce = rndB_.size();
        Bytes plain = authCipher_->cbcDecrypt(iv_, slice(c, 1, c.size() - 1));
        // The reader sends both nonces, so 17 bytes for an 8-byte nonce and 33 for a 16-byte one.
        // Any mismatch drops the handshake, which must then start over.
        if (c.size() != 1 + 2 * nonce || slice(plain, nonce, nonce) != rotateLeft(rndB_)) {
            authCipher_.reset();
            return Bytes{0xAE};
        }
        Bytes a = slice(plain, 0, nonce), b = rndB_;
        Bytes answer = concat({{0x00}, authCipher_->cbcEncrypt(iv_, rotateLeft(a))});
        Bytes key;
        // Both sides build the session key from pieces of the two nonces, so it is never sent. The
        // pieces add up to the key length of each kind: 8, 16, 24 and 16 bytes.
        switch (authKey_.kind) {
        case SimCipher::Des:
            key = concat({slice(a, 0, 4), slice(b, 0, 4)});
            break;
        case SimCipher::Tdes2:
            key = concat({slice(a, 0, 4), slice(b, 0, 4), slice(a, 4, 4), slice(b, 4, 4)});
            break;
        case SimCipher::Tdes3:
            key = concat({slice(a, 0, 4), slice(b, 0, 4), slice(a, 6, 4), slice(b, 6, 4), slice(a, 12, 4),
                          slice(b, 12, 4)});
            break;
        case SimCipher::Aes:
            key = concat({slice(a, 0, 4), slice(b, 0, 4), slice(a, 12, 4), slice(b, 12, 4)});
            break;
        }
        session_.emplace(authKey_.kind, key);
        authCipher_.reset();
        // The handshake ran on the old IV; the session's CMAC chain starts from zero, in the block
        // size of the new cipher.
        iv_.assign(session_->blockSize(), 0);
        return answer;
    }
    case 0xF5: {
        auto it = app.files.find(c.size() > 1 ? c[1] : -1);
        if (it == app.files.end()) return Bytes{0xF0};
        size_t size = it->second.data.size();
        // The size goes out low byte first in three bytes: 300 becomes 2C 01 00.
        return answerPlain({0x00, it->second.communication, 0xEE, 0xEE, static_cast<uint8_t>(size),
                            static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size >> 16)});
    }
    case 0xBD:
    case 0xAD: {
        if (c.size() != 8) return Bytes{0x7E};
        auto it = app.files.find(c[1]);
        if (it == app.files.end()) return Bytes{0xF0};
        const File& file = it->second;
        if (!session_ && file.communication != 0) return Bytes{0xAE};
        size_t offset = c[2] | c[3] << 8 | c[4] << 16, length = c[5] | c[6] << 8 | c[7] << 16;
        // Length 0 reads to the end: offset 8 in a 32-byte file gives 24. The min keeps an offset
        // past the end from wrapping the unsigned subtraction, and the next check then refuses it.
        if (length == 0) length = file.data.size() - std::min(offset, file.data.size());
        if (offset + length > file.data.size()) return Bytes{0xBE};
        Bytes data = slice(file.data, offset, length);
        return file.communication == 3 ? answerEnciphered(data) : answerPlain(data);
    }
    case 0x51: {
        if (!session_) return Bytes{0xAE};
        Bytes u = uid();
        // The first and third reads give the true UID, the second and fourth one with its last
        // byte inverted. Reads are counted only while unstableUid is set.
        if (unstableUid && (uidReads_++ % 2)) u.back() ^= 0xFF;
        return answerEnciphered(u);
    }
    case 0x60:
        versionFrame_ = 1;
        return concat({{0xAF}, version1});
    case 0xEE:
        return answerPlain({});
    default:
        return Bytes{0x1C};
    }
}

// ---- CPU card ----

SimCpuCard::SimCpuCard(Bytes mfExternalKey, Bytes uid)
    : SimTypeACard(std::move(uid), 0x0008, 0x20, {0x05, 0x68, 0x81, 0x02, 0x80}) {
    dfs_[0x3F00].keyFile = true;
    dfs_[0x3F00].keys[0x39] = std::move(mfExternalKey);
}

// The DF is not left in the building state, so its EF can be read or updated only after external
// authentication. The size is taken before the data is moved away.
void SimCpuCard::addDf(uint16_t df, Bytes externalKey, Bytes internalKey, uint16_t ef, Bytes data) {
    Df& d = dfs_[df];
    d.keyFile = true;
    d.keys[0x39] = std::move(externalKey);
    d.keys[0x30] = std::move(internalKey);
    d.efSizes[ef] = data.size();
    d.efs[ef] = std::move(data);
}

// Looks up without creating entries; a missing DF or EF gives the same empty result as an EF
// without data.
Bytes SimCpuCard::efData(uint16_t df, uint16_t ef) const {
    auto d = dfs_.find(df);
    if (d == dfs_.end()) return {};
    auto e = d->second.efs.find(ef);
    return e == d->second.efs.end() ? Bytes{} : e->second;
}

// df_ only takes ids that are present in dfs_, and map entries do not move, so the pointer
// survives the creation of other DFs.
SimCpuCard::Df* SimCpuCard::current() {
    return &dfs_[df_];
}

void SimCpuCard::onPowerOff() {
    SimTypeACard::onPowerOff();
    df_ = 0x3F00;
    ef_ = -1;
    challenge_.clear();
    authenticated_ = false;
    // Ends the open set-up period of every DF; from now on one that holds an external key needs
    // authentication again.
    for (auto& d : dfs_) d.second.building = false;
}

std::optional<Bytes> SimCpuCard::apdu(const Bytes& c) {
    // Logged before any check, so malformed commands appear in the record too.
    apdus.push_back(c);
    if (c.size() < 4) return Bytes{0x67, 0x00};
    Df* d = current();
    uint8_t cla = c[0], ins = c[1];
    bool open = authenticated_ || d->building;
    // Creating is also allowed in a DF that has no external key yet, since nobody could
    // authenticate there.
    bool mayCreate = open || d->keys.find(0x39) == d->keys.end();
    // True when exactly n data bytes follow the length byte and nothing comes after them.
    auto lc = [&](size_t n) { return c.size() == 5 + n && c[4] == n; };
    if (cla == 0x00 && ins == 0xA4 && lc(2)) {
        uint16_t id = static_cast<uint16_t>(c[5] << 8 | c[6]);
        // The MF can be selected from anywhere, a DF only from the MF. Inside one DF the id of
        // another is looked up as an EF instead. Changing the DF drops the authentication, while
        // selecting an EF keeps it.
        if (id == 0x3F00 || (df_ == 0x3F00 && dfs_.count(id))) {
            df_ = id;
            ef_ = -1;
            authenticated_ = false;
            return kOk;
        }
        if (d->efs.count(id)) {
            ef_ = id;
            return kOk;
        }
        return Bytes{0x6A, 0x82};
    }
    if (cla == 0x00 && ins == 0x84 && c.size() == 5) {
        challenge_ = randomBytes(c[4]);
        return concat({challenge_, kOk});
    }
    if (cla == 0x00 && ins == 0x88 && lc(8)) {
        auto key = d->keys.find(0x30);
        if (key == d->keys.end()) return Bytes{0x6A, 0x88};
        return concat({SimCipher(SimCipher::Des, key->second).encryptBlock(slice(c, 5, 8)), kOk});
    }
    if (cla == 0x00 && ins == 0x82 && lc(8)) {
        auto key = d->keys.find(0x39);
        Bytes challenge = challenge_;
        // Each challenge serves one attempt, right or wrong, so a retry needs a new GET CHALLENGE.
        challenge_.clear();
        if (key == d->keys.end() || challenge.size() != 4) return Bytes{0x69, 0x85};
        // The 4-byte challenge is filled up with zeros to one 8-byte DES block.
        Bytes expected = SimCipher(SimCipher::Des, key->second).encryptBlock(concat({challenge, Bytes(4, 0)}));
        if (slice(c, 5, 8) != expected) return Bytes{0x63, 0xC0};
        authenticated_ = true;
        return kOk;
    }
    if (cla == 0x80 && ins == 0x0E && c.size() == 5) {
        // Erasing needs a real authentication; the building state is not enough.
        if (!authenticated_) return Bytes{0x69, 0x82};
        d->keys.clear();
        d->keyFile = false;
        d->efs.clear();
        d->efSizes.clear();
        // The keys are gone, so this state is what lets the emptied DF be set up again until
        // power-off.
        d->building = true;
        if (df_ == 0x3F00) {
            // Erasing the MF removes every other DF. The 0x3F00 entry is kept because d and df_
            // still refer to it.
            for (auto it = dfs_.begin(); it != dfs_.end();) it = it->first == 0x3F00 ? std::next(it) : dfs_.erase(it);
        }
        return kOk;
    }
    if (cla == 0x80 && ins == 0xE0 && c.size() >= 6 && c[4] == c.size() - 5) {
        if (!mayCreate) return Bytes{0x69, 0x82};
        uint16_t id = static_cast<uint16_t>(c[2] << 8 | c[3]);
        if (id == 0x00FA && lc(7) && c[5] == 0x3F) {
            d->keyFile = true;
            return kOk;
        }
        if (lc(7) && c[5] == 0x28) {
            // The size is high byte first: 00 1E creates an EF of 30 zero bytes.
            size_t size = static_cast<size_t>(c[6] << 8 | c[7]);
            d->efSizes[id] = size;
            d->efs[id] = Bytes(size, 0);
            return kOk;
        }
        if (lc(0x16) && c[5] == 0x38 && df_ == 0x3F00) {
            // The new DF is not selected, so a SELECT must follow before its files can be created.
            dfs_[id].building = true;
            return kOk;
        }
        return Bytes{0x6A, 0x80};
    }
    if (cla == 0x80 && ins == 0xD4 && lc(13)) {
        if (!d->keyFile || !mayCreate) return Bytes{0x69, 0x85};
        // The first data byte is the key type, and the key is the last eight of the thirteen.
        d->keys[c[5]] = slice(c, 10, 8);
        return kOk;
    }
    if (cla == 0x00 && ins == 0xD6 && c.size() >= 5 && c[4] == c.size() - 5) {
        if (ef_ < 0) return Bytes{0x69, 0x86};
        if (!open) return Bytes{0x69, 0x82};
        Bytes& ef = d->efs[static_cast<uint16_t>(ef_)];
        if (c[4] > ef.size()) return Bytes{0x67, 0x00};
        // Overwrites from the first byte and leaves the rest: 4 bytes written to a 30-byte EF keep
        // its last 26.
        std::copy(c.begin() + 5, c.end(), ef.begin());
        return kOk;
    }
    if (cla == 0x00 && ins == 0xB0 && c.size() == 5) {
        if (ef_ < 0) return Bytes{0x69, 0x86};
        if (!open) return Bytes{0x69, 0x82};
        const Bytes& ef = d->efs[static_cast<uint16_t>(ef_)];
        // Asking for more than the EF holds is an error, not a shortened answer.
        if (c[4] > ef.size()) return Bytes{0x67, 0x00};
        return concat({slice(ef, 0, c[4]), kOk});
    }
    return Bytes{0x6D, 0x00};
}

}  // namespace testsupport

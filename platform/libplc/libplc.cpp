/*
 * Sends typed requests through the mme transport to an adapter given by its MAC address and
 * unpacks the confirmations into the caller's buffers. Single requests go through exchange, whose
 * response is then handed to an unpack function. List requests go through listRequest, which turns
 * each confirmation into a heap entry that the matching free function releases. The file transfer
 * repeats one request in a loop and lets each confirmation choose the next fragment. No state is
 * kept between calls.
 */
#include "platform/libplc/libplc.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/libplc/libplc_internal.h"

namespace {

// Room for one request body; the 1036 bytes of libplc_req_a104 have to fit, for example.
const uint32_t kBodySize = 1500;
// The longest confirmation the transport can assemble.
const uint32_t kResponseSize = MME_FRAGMENTS_MAX * MME_PAYLOAD_STANDARD;
const uint16_t kFileAccess = 0xA4FC;
// Fragment counts travel in 16 bits, so a file may fill at most 65535 fragments.
const uint32_t kFileMax = 65535u * LIBPLC_FILE_FRAGMENT;

// Reads the confirmation field by field; the first short field fails all.
class Reader {
public:
    explicit Reader(MmeBuffer* b) : b_(b) {}
    bool ok() const { return ok_; }
    // A failure sticks: later reads touch neither the buffer nor out. Unpackers can therefore read
    // field after field and test ok() once, but must test it inside loops and before relying on a
    // value.
    void bytes(void* out, uint32_t n) {
        uint32_t got = 0;
        if (ok_ && mme_pull(b_, out, n, &got) != MME_OK) ok_ = false;
    }
    // Discards in steps of at most 64 bytes: 150 go as 64, 64 and 22. A failed step ends the loop.
    void skip(uint32_t n) {
        uint8_t sink[64];
        while (ok_ && n > 0) {
            uint32_t step = n < sizeof sink ? n : static_cast<uint32_t>(sizeof sink);
            bytes(sink, step);
            n -= step;
        }
    }
    // Reads as 0 once an earlier field has failed, so a count taken after a failure starts no
    // loop.
    uint8_t u8() {
        uint8_t v = 0;
        bytes(&v, 1);
        return v;
    }
    uint16_t u16() {
        uint8_t v[2] = {};
        bytes(v, 2);
        // Low byte first, whatever the host's order: 34 12 reads as 0x1234.
        return static_cast<uint16_t>(v[0] | (v[1] << 8));
    }
    uint32_t u32() {
        uint8_t v[4] = {};
        bytes(v, 4);
        // Each byte is widened first, because a top byte of 0x80 or more shifted by 24 would
        // overflow an int.
        return static_cast<uint32_t>(v[0]) | (static_cast<uint32_t>(v[1]) << 8) |
               (static_cast<uint32_t>(v[2]) << 16) | (static_cast<uint32_t>(v[3]) << 24);
    }
    uint32_t remaining() const {
        uint32_t n = 0;
        mme_buf_len(b_, &n);
        return n;
    }

private:
    MmeBuffer* b_;
    bool ok_ = true;
};

// Keeps the low 16 bits only: 0x12345 is stored as 45 23.
void putLe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Low half first: 0x12345678 is stored as 78 56 34 12.
void putLe32(uint8_t* p, uint32_t v) {
    putLe16(p, v);
    putLe16(p + 2, v >> 16);
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// One request and its confirmation.
struct Exchange {
    // The response is set up over this memory, so it must not be resized or freed before unpacking
    // is done.
    std::vector<uint8_t> storage = std::vector<uint8_t>(kResponseSize);
    MmeBuffer response;
    // Starts as the parsed target address and is handed to mme_send; libplc_get_version writes it
    // back to its caller as text.
    uint8_t responder[6] = {};
};

// Set apart so that some callers can report a bad address differently from a failed exchange.
const int kNoAddress = -1;

// 0, kNoAddress, or the transport's code.
int exchange(const char* ifname, const char* mac_text, uint16_t type, const void* body, uint32_t length,
             Exchange* ex) {
    // An unusable address ends the call before anything is sent.
    if (mme_parse_mac(mac_text, ex->responder) != 0) return kNoAddress;
    uint8_t bodyStorage[kBodySize];
    MmeBuffer request;
    mme_buf_init(&request, type, bodyStorage, sizeof bodyStorage);
    uint32_t count = 0;
    int rc = mme_push(&request, body, length, &count);
    if (rc != MME_OK) return rc;
    // A confirmation carries the request's type plus one: 0xA000 is answered by 0xA001.
    mme_buf_init(&ex->response, static_cast<uint16_t>(type + 1), ex->storage.data(),
                 static_cast<uint32_t>(ex->storage.size()));
    return mme_send(&request, 0, ifname, ex->responder, &ex->response, 1, MME_OUI_13D7);
}

// The rows whose every failure is 1.
template <typename Unpack>
int simpleRequest(const char* ifname, const char* mac_text, uint16_t type, const void* body, uint32_t length,
                  Unpack unpack) {
    // Has to outlive unpack, which reads from its storage.
    Exchange ex;
    if (exchange(ifname, mac_text, type, body, length, &ex) != MME_OK) return LIBPLC_FAILED;
    return unpack(&ex.response) ? LIBPLC_OK : LIBPLC_FAILED;
}

// Needs at least size bytes in the confirmation; further bytes are ignored.
int fixedRequest(const char* ifname, const char* mac_text, uint16_t type, const void* body, uint32_t length,
                 uint8_t* out, uint32_t size) {
    return simpleRequest(ifname, mac_text, type, body, length,
                         [&](MmeBuffer* r) { return libplc_internal::unpackFixed(r, out, size); });
}

template <typename Entry>
void freeEntries(Entry* list) {
    while (list) {
        // The link is read before its entry is freed.
        Entry* next = list->next;
        free(list);
        list = next;
    }
}

// The list rows: every confirmation becomes an entry, put in front of the
// caller's list so that it ends in the order of arrival.
template <typename Entry, typename Unpack>
int listRequest(const char* ifname, const char* mac_text, uint16_t type, Entry** list, bool transportCodes,
                Unpack unpack) {
    *list = nullptr;
    uint8_t mac[6];
    // With transportCodes the caller sees why the call failed; without it a bad address and a
    // transport failure both become LIBPLC_ERROR. Running out of memory has its own code in either
    // case.
    if (mme_parse_mac(mac_text, mac) != 0) return transportCodes ? LIBPLC_NO_ADDRESS : LIBPLC_ERROR;
    uint8_t bodyStorage[kBodySize];
    MmeBuffer request;
    mme_buf_init(&request, type, bodyStorage, sizeof bodyStorage);
    MmeBuffer* responses = nullptr;
    int rc = mme_send_with_multi_response(&request, 0, ifname, mac, &responses, 1, MME_OUI_13D7);
    if (rc != MME_OK) {
        // Confirmations that arrived before the failure are released here too.
        mme_free_response_list(responses);
        return transportCodes ? rc : LIBPLC_ERROR;
    }
    for (MmeBuffer* r = responses; r; r = r->next) {
        Entry* entry = static_cast<Entry*>(calloc(1, sizeof(Entry)));
        if (!entry) {
            rc = LIBPLC_NO_MEMORY;
            break;
        }
        if (!unpack(r, entry)) {
            free(entry);
            rc = LIBPLC_ERROR;
            break;
        }
        // Prepending reverses the transport's list: c, b, a comes out as a, b, c.
        entry->next = *list;
        *list = entry;
    }
    mme_free_response_list(responses);
    // All or nothing: one confirmation that cannot be unpacked discards the entries built so far.
    // After a full loop rc still holds MME_OK, so this test needs MME_OK and LIBPLC_OK to be
    // equal.
    if (rc != LIBPLC_OK) {
        freeEntries(*list);
        *list = nullptr;
    }
    return rc;
}

}  // namespace

namespace libplc_internal {

bool unpackFixed(MmeBuffer* response, uint8_t* out, uint32_t size) {
    Reader r(response);
    r.bytes(out, size);
    return r.ok();
}

bool unpackVersion(MmeBuffer* response, char version[LIBPLC_VERSION_TEXT]) {
    Reader r(response);
    // The text starts 20 bytes into the confirmation.
    r.skip(1 + 19);
    // Read into a local first, so version stays untouched when the confirmation is short.
    char text[LIBPLC_VERSION_TEXT];
    r.bytes(text, sizeof text);
    if (!r.ok()) return false;
    // Ends the text even if the adapter sent no terminator, at the cost of the last byte.
    text[sizeof text - 1] = '\0';
    memcpy(version, text, sizeof text);
    return true;
}

// Writes straight into out, so a failure leaves it partly filled and its contents must not be
// used.
bool unpackA034(MmeBuffer* response, LibplcA034Cnf* out) {
    Reader r(response);
    out->status = r.u8();
    out->word1 = r.u32();
    out->byte1 = r.u8();
    out->byte2 = r.u8();
    out->data_length = r.u8();
    // The length is a single byte, so data needs room for 255 bytes; the same holds for the 255
    // possible entries below.
    r.bytes(out->data, out->data_length);
    out->entry_count = r.u8();
    for (unsigned i = 0; i < out->entry_count && r.ok(); ++i) {
        LibplcA034Entry& e = out->entries[i];
        e.word = r.u16();
        r.bytes(e.bytes, 4);
        e.value = r.u32();
    }
    r.bytes(out->bytes, 4);
    out->word2 = r.u32();
    out->byte3 = r.u8();
    out->bit_count = r.u16();
    // Bits are rounded up to whole bytes: 9 bits take 2 bytes. The largest count, 65535, takes
    // 8192, which bits has to hold.
    r.bytes(out->bits, (out->bit_count + 7u) / 8u);
    return r.ok();
}

bool unpackA038(MmeBuffer* response, LibplcA038Cnf* out) {
    Reader r(response);
    out->status = r.u8();
    out->byte1 = r.u8();
    out->count = r.u8();
    for (unsigned i = 0; i < out->count && r.ok(); ++i) out->words[i] = r.u16();
    out->word2 = r.u16();
    out->byte2 = r.u8();
    // This table has a fixed size, unlike the counted words above: all 1024 bytes must be there or
    // the call fails.
    for (unsigned i = 0; i < 256 && r.ok(); ++i) out->values[i] = r.u32();
    return r.ok();
}

bool unpackA040(MmeBuffer* response, const uint8_t input[11], uint8_t out[LIBPLC_A040_OUT_SIZE]) {
    Reader r(response);
    r.bytes(out, 2);
    if (!r.ok()) return false;
    // More data follows only for a first input byte of 1 or 2 and a second reply byte of 0.
    // Otherwise the two bytes are the whole result, and the rest of out keeps its old contents.
    if ((input[0] != 1 && input[0] != 2) || out[1] != 0) return true;
    if (input[3] == 0) {
        // The short form fills bytes 2 to 57 and the long form starts at 58, so the two never
        // overlap. For other values of input[3] nothing more is read.
        r.bytes(out + 2, 56);
    } else if (input[3] == 1) {
        // The long form runs to the end of the confirmation.
        uint32_t rest = r.remaining();
        // Checked before copying, so the open-ended tail cannot run past out.
        if (rest > LIBPLC_A040_OUT_SIZE - 58) return false;
        r.bytes(out + 58, rest);
    }
    return r.ok();
}

bool unpackNwInfo(MmeBuffer* response, LibplcNwInfo* out) {
    Reader r(response);
    r.bytes(out->head, 7);
    out->byte1 = r.u8();
    out->byte2 = r.u8();
    r.bytes(out->mac, 6);
    out->station_count = r.u8();
    // The one-byte count allows 255 stations, which the array has to hold. A short confirmation
    // stops the loop at the first missing field.
    for (unsigned i = 0; i < out->station_count && r.ok(); ++i) {
        LibplcStation& s = out->stations[i];
        s.byte0 = r.u8();
        r.bytes(s.mac, 6);
        for (uint16_t& w : s.words) w = r.u16();
        // The byte is taken as signed: 0xF6 becomes -10.
        s.gain = static_cast<int8_t>(r.u8());
    }
    return r.ok();
}

// Selector 2 fills all 14 bytes; any other fills only the first and leaves the other 13 as they
// were.
bool unpackA410(MmeBuffer* response, uint16_t selector, uint8_t out[14]) {
    Reader r(response);
    r.bytes(out, 1);
    if (selector == 2) r.bytes(out + 1, 13);  // 4, 1, 4 and 4 bytes at 1, 5, 6 and 10
    return r.ok();
}

bool unpackVersionEntry(MmeBuffer* response, LibplcVersionEntry* out) {
    Reader r(response);
    out->status = r.u8();
    out->word = r.u16();
    out->byte = r.u8();
    r.bytes(out->field1, sizeof out->field1);
    r.bytes(out->version, sizeof out->version);
    r.bytes(out->field2, sizeof out->field2);
    r.bytes(out->field3, sizeof out->field3);
    out->version[sizeof out->version - 1] = '\0';
    // This address comes from the transport's record of who answered, not from the payload as in
    // unpackA500Entry.
    memcpy(out->mac, response->responder, 6);
    return r.ok();
}

bool unpackA500Entry(MmeBuffer* response, LibplcA500Entry* out) {
    Reader r(response);
    out->byte = r.u8();
    r.bytes(out->mac, 6);
    return r.ok();
}

int unpackFileAccess(MmeBuffer* response, uint8_t confirmation[LIBPLC_FILE_CNF_SIZE],
                     uint8_t data[LIBPLC_FILE_FRAGMENT]) {
    static const char fn[] = "libplc_vs_file_access_send_req";
    uint32_t got = 0;
    // Success is judged by the byte count, which starts at 0, rather than by the return code.
    mme_pull(response, confirmation, LIBPLC_FILE_CNF_SIZE, &got);
    if (got != LIBPLC_FILE_CNF_SIZE) {
        printf("%s %d mme_pull result_len %d not right\n", fn, __LINE__, static_cast<int>(got));
        fflush(stdout);
        return LIBPLC_ERROR;
    }
    // The header holds the fragment count at 35, this fragment's number at 37 and its data length
    // at 43. With a count of 4, numbers 0 to 3 pass; fragment 0 passes even with a count of 0, as
    // for an empty file.
    uint32_t count = le16(confirmation + 35);
    uint32_t fragment = le16(confirmation + 37);
    uint32_t length = le16(confirmation + 43);
    // An adapter that names a fragment beyond its own count or more data
    // than a fragment holds ends the transfer.
    if (length > LIBPLC_FILE_FRAGMENT || (fragment > 0 && fragment >= count)) {
        printf("%s %d fragment %u of %u, length %u refused\n", fn, __LINE__, fragment, count, length);
        fflush(stdout);
        return LIBPLC_ERROR;
    }
    // The length check above has to come first, because data holds just one fragment.
    got = 0;
    mme_pull(response, data, length, &got);
    if (got != length) {
        printf("%s %d mme_pull result_len %d != %d\n", fn, __LINE__, static_cast<int>(got), static_cast<int>(length));
        fflush(stdout);
        return LIBPLC_ERROR;
    }
    return LIBPLC_OK;
}

}  // namespace libplc_internal

extern "C" {

int libplc_get_version(const char* ifname, char* mac_text, char* version) {
    // A null argument shares its code with an address that cannot be parsed.
    if (!ifname || !mac_text || !version) return LIBPLC_NO_ADDRESS;
    Exchange ex;
    int rc = exchange(ifname, mac_text, 0xA000, nullptr, 0, &ex);
    if (rc == kNoAddress) return LIBPLC_NO_ADDRESS;
    if (rc != MME_OK || !libplc_internal::unpackVersion(&ex.response, version)) return LIBPLC_ERROR;
    // mac_text is both input and output: on success the responder's address replaces the one
    // passed in, so the buffer must be writable and hold a formatted address. On failure it is
    // left alone.
    mme_format_mac(ex.responder, mac_text);
    return LIBPLC_OK;
}

int libplc_get_version_list(const char* ifname, const char* mac_text, LibplcVersionEntry** list) {
    if (!ifname || !mac_text || !list) return LIBPLC_NO_ADDRESS;
    return listRequest(ifname, mac_text, 0xA000, list, true, libplc_internal::unpackVersionEntry);
}

void libplc_free_version_list(LibplcVersionEntry* list) {
    freeEntries(list);
}

int libplc_req_a008(const char* ifname, const char* mac_text, uint8_t* out) {
    if (!ifname || !mac_text || !out) return LIBPLC_NO_ADDRESS;
    Exchange ex;
    int rc = exchange(ifname, mac_text, 0xA008, nullptr, 0, &ex);
    if (rc == kNoAddress) return LIBPLC_NO_ADDRESS;
    if (rc != MME_OK || !libplc_internal::unpackFixed(&ex.response, out, 1)) return LIBPLC_ERROR;
    return LIBPLC_OK;
}

int libplc_req_a01c(const char* ifname, const char* mac_text, const char* second_mac_text, uint8_t out[513]) {
    uint8_t second[6];
    // The second address is parsed before anything is sent; its six raw bytes form the request
    // body.
    if (!ifname || !mac_text || !out || mme_parse_mac(second_mac_text, second) != 0) return LIBPLC_FAILED;
    return fixedRequest(ifname, mac_text, 0xA01C, second, sizeof second, out, 513);
}

int libplc_req_a020(const char* ifname, const char* mac_text, uint8_t out[4]) {
    if (!ifname || !mac_text || !out) return LIBPLC_FAILED;
    // The size passed here must agree with the array in the signature, since it decides how much
    // is written to out.
    return fixedRequest(ifname, mac_text, 0xA020, nullptr, 0, out, 4);
}

int libplc_req_a024(const char* ifname, const char* mac_text, uint8_t value, uint8_t out[65]) {
    if (!ifname || !mac_text || !out) return LIBPLC_FAILED;
    return fixedRequest(ifname, mac_text, 0xA024, &value, 1, out, 65);
}

int libplc_req_a030(const char* ifname, const char* mac_text, uint8_t out[43]) {
    if (!ifname || !mac_text || !out) return LIBPLC_FAILED;
    return fixedRequest(ifname, mac_text, 0xA030, nullptr, 0, out, 43);
}

int libplc_req_a034(const char* ifname, const char* mac_text, const uint8_t input[10], LibplcA034Cnf* out) {
    if (!ifname || !mac_text || !input || !out) return LIBPLC_FAILED;
    // The ten input bytes go out as they are, so the caller has to lay them out in wire order.
    return simpleRequest(ifname, mac_text, 0xA034, input, 10,
                         [&](MmeBuffer* r) { return libplc_internal::unpackA034(r, out); });
}

int libplc_req_a038(const char* ifname, const char* mac_text, const uint8_t input[9], LibplcA038Cnf* out) {
    if (!ifname || !mac_text || !input || !out) return LIBPLC_FAILED;
    return simpleRequest(ifname, mac_text, 0xA038, input, 9,
                         [&](MmeBuffer* r) { return libplc_internal::unpackA038(r, out); });
}

int libplc_req_a040(const char* ifname, const char* mac_text, const uint8_t input[11],
                    uint8_t out[LIBPLC_A040_OUT_SIZE]) {
    if (!ifname || !mac_text || !input || !out) return LIBPLC_FAILED;
    // The input is passed on to the unpacker as well, because it decides the form of the reply.
    return simpleRequest(ifname, mac_text, 0xA040, input, 11,
                         [&](MmeBuffer* r) { return libplc_internal::unpackA040(r, input, out); });
}

int libplc_get_nw_info(const char* ifname, const char* mac_text, LibplcNwInfo* out) {
    if (!ifname || !mac_text || !out) return LIBPLC_FAILED;
    return simpleRequest(ifname, mac_text, 0xA0FC, nullptr, 0,
                         [&](MmeBuffer* r) { return libplc_internal::unpackNwInfo(r, out); });
}

int libplc_req_a100(const char* ifname, const char* mac_text, const uint8_t input[9], uint8_t* out) {
    if (!ifname || !mac_text || !input || !out) return LIBPLC_FAILED;
    return fixedRequest(ifname, mac_text, 0xA100, input, 9, out, 1);
}

int libplc_req_a104(const char* ifname, const char* mac_text, const uint8_t input[1036], uint8_t* out) {
    if (!ifname || !mac_text || !input || !out) return LIBPLC_FAILED;
    return fixedRequest(ifname, mac_text, 0xA104, input, 1036, out, 1);
}

int libplc_req_a108(const char* ifname, const char* mac_text, uint8_t input, uint8_t out[1028]) {
    if (!ifname || !mac_text || !out) return LIBPLC_FAILED;
    return fixedRequest(ifname, mac_text, 0xA108, &input, 1, out, 1028);
}

int libplc_req_a10c(const char* ifname, const char* mac_text, uint8_t out[7]) {
    if (!ifname || !mac_text || !out) return LIBPLC_FAILED;
    return fixedRequest(ifname, mac_text, 0xA10C, nullptr, 0, out, 7);
}

int libplc_req_a410(const char* ifname, const char* mac_text, const uint8_t* input, uint8_t out[14]) {
    if (!ifname || !mac_text || !input || !out) return LIBPLC_FAILED;
    // Read low byte first. The caller must supply nine readable bytes when it is 1, otherwise two.
    uint16_t selector = le16(input);
    // s, byte 2 and bytes 3-8 are the first nine bytes of the input.
    uint32_t length = selector == 1 ? 9 : 2;
    // The same selector tells the unpacker whether to expect 14 bytes or one.
    return simpleRequest(ifname, mac_text, 0xA410, input, length,
                         [&](MmeBuffer* r) { return libplc_internal::unpackA410(r, selector, out); });
}

int libplc_req_a4f0(const char* ifname, const char* mac_text, uint8_t input[152], uint8_t out[153]) {
    if (!ifname || !mac_text || !input || !out) return LIBPLC_FAILED;
    uint16_t first;
    // Copied through a local because input need not be aligned for a 16-bit access.
    memcpy(&first, input, 2);
    first = htons(first);
    // The swap is made in the caller's buffer: on a little-endian host 34 12 becomes 12 34.
    // Sending the same buffer again would swap it back, so the caller must set the field anew each
    // time.
    memcpy(input, &first, 2);
    return fixedRequest(ifname, mac_text, 0xA4F0, input, 152, out, 153);
}

int libplc_req_a500_list(const char* ifname, const char* mac_text, LibplcA500Entry** list) {
    if (!ifname || !mac_text || !list) return LIBPLC_ERROR;
    // Every transport failure is reported as LIBPLC_ERROR here, unlike in the version list.
    return listRequest(ifname, mac_text, 0xA500, list, false, libplc_internal::unpackA500Entry);
}

void libplc_free_a500_list(LibplcA500Entry* list) {
    freeEntries(list);
}

int libplc_vs_file_access_send_req(const char* ifname, const char* mac_text,
                                   const uint8_t request[LIBPLC_FILE_REQ_SIZE],
                                   uint8_t confirmation[LIBPLC_FILE_CNF_SIZE], uint8_t data[LIBPLC_FILE_FRAGMENT]) {
    if (!ifname || !mac_text || !request || !confirmation || !data) {
        printf("%s param error\n", "libplc_vs_file_access_send_req");
        fflush(stdout);
        return LIBPLC_NO_ADDRESS;
    }
    Exchange ex;
    if (exchange(ifname, mac_text, kFileAccess, request, LIBPLC_FILE_REQ_SIZE, &ex) != MME_OK) return LIBPLC_ERROR;
    // On success only as many bytes of data are valid as the length at offset 43 of the
    // confirmation says.
    return libplc_internal::unpackFileAccess(&ex.response, confirmation, data);
}

// Operation 0 sends the local file, 7 writes what arrives to the local file, and any other
// collects the data in cmd->data. The fragments share one request buffer, in which only the
// changing fields are rewritten.
int libplc_vs_file_access_req(const char* ifname, const char* mac_text, LibplcFileAccessCmd* cmd) {
    static const char fn[] = "libplc_vs_file_access_req";
    if (!ifname || !mac_text || !cmd) return LIBPLC_NO_ADDRESS;
    // The name is used as a C string below, so it must end within its array.
    if (!memchr(cmd->file_name, '\0', sizeof cmd->file_name)) return -1;
    // Zero-filled, so fields that an operation does not set go out as 0.
    std::vector<uint8_t> request(LIBPLC_FILE_REQ_SIZE);
    request[0] = cmd->operation;
    request[1] = cmd->file_type;
    memcpy(&request[2], cmd->parameter, sizeof cmd->parameter);

    std::vector<uint8_t> file;
    uint32_t fileFragments = 0;
    if (cmd->operation == 0) {
        FILE* f = fopen(cmd->file_name, "rb");
        if (!f) {
            printf("%d, Can't open the file - %s\n", __LINE__, cmd->file_name);
            fflush(stdout);
            return -1;
        }
        uint8_t chunk[4096];
        size_t n;
        // Stops soon after the limit is passed, so an oversized file is refused without being
        // loaded whole.
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && file.size() <= kFileMax)
            file.insert(file.end(), chunk, chunk + n);
        fclose(f);
        if (file.size() > kFileMax) {
            printf("%s %d file %s is too large\n", fn, __LINE__, cmd->file_name);
            fflush(stdout);
            return -1;
        }
        // Rounded up, so one byte beyond a full fragment makes 2. An empty file gives 0, and the
        // loop still sends one request with length 0.
        fileFragments = static_cast<uint32_t>((file.size() + LIBPLC_FILE_FRAGMENT - 1) / LIBPLC_FILE_FRAGMENT);
        putLe16(&request[34], fileFragments);
    }
    // The precision caps the output at 32 characters where the field may have no terminator.
    printf("cmd->file_name:[%s], \ncmd->parameter:[%.32s]\n", cmd->file_name, cmd->parameter);
    printf("Sending VS_FILE_ACCESS.REQ %.32s\n", cmd->name);
    fflush(stdout);

    uint8_t confirmation[LIBPLC_FILE_CNF_SIZE];
    uint8_t data[LIBPLC_FILE_FRAGMENT];
    uint32_t fragment = 0;
    uint32_t count = fileFragments;
    // Below every fragment number, so that a first confirmation for fragment 0 counts as progress.
    long previous = -1;
    for (bool first = true;; first = false) {
        putLe16(&request[36], fragment);
        if (cmd->operation == 0) {
            uint32_t offset = fragment * LIBPLC_FILE_FRAGMENT;
            // Cannot wrap: a sent file's count never changes, and the loop goes on only to
            // fragments below it. With 3 fragments the highest offset asked for is that of number
            // 2.
            uint32_t length = static_cast<uint32_t>(file.size()) - offset;
            if (length > LIBPLC_FILE_FRAGMENT) length = LIBPLC_FILE_FRAGMENT;
            putLe32(&request[38], offset);
            putLe16(&request[46], length);
            // The last fragment may be shorter, so what is left of the previous one is cleared
            // first.
            memset(&request[48], 0, LIBPLC_FILE_FRAGMENT);
            if (length > 0) memcpy(&request[48], &file[offset], length);
            uint32_t checksum = 0;
            // File type 2 goes out with a checksum of 0; for others it covers the fragment's real
            // bytes, not the padding.
            if (cmd->file_type != 2) mme_file_checksum(&request[48], length, &checksum);
            putLe32(&request[42], checksum);
        }
        int rc = libplc_vs_file_access_send_req(ifname, mac_text, request.data(), confirmation, data);
        if (rc != LIBPLC_OK) {
            printf("%s %d libplc_vs_file_access_send_req ret %d\n", fn, __LINE__, rc);
            fflush(stdout);
            return -1;
        }
        uint32_t cnfCount = le16(confirmation + 35);
        uint32_t cnfFragment = le16(confirmation + 37);
        uint32_t length = le16(confirmation + 43);
        // The adapter leads the transfer, but only forwards and with one
        // count throughout: anything else could never end or would read
        // past the file.
        bool countChanged = (!first || cmd->operation == 0) && cnfCount != count;
        // Numbers may skip ahead but not repeat or fall: after 2, 5 is accepted and 2 is refused.
        // As they are 16 bits wide, the loop is bound to end.
        if (countChanged || static_cast<long>(cnfFragment) <= previous) {
            printf("%s %d adapter sent fragment %u of %u after %ld, transfer ended\n", fn, __LINE__, cnfFragment,
                   cnfCount, previous);
            fflush(stdout);
            return -1;
        }
        if (cmd->operation == 7) {
            // The first fragment replaces an existing file and later ones are appended in order of
            // arrival. A transfer that fails midway leaves the part already written.
            FILE* f = fopen(cmd->file_name, first ? "wb" : "a+b");
            if (!f) {
                printf("%d, Can't open the file - %s\n", __LINE__, cmd->file_name);
                fflush(stdout);
                return -1;
            }
            size_t written = fwrite(data, 1, length, f);
            // fclose is tested first, so the file is closed in every case and errors in flushing
            // buffered data are caught.
            if (fclose(f) != 0 || written != length) return -1;
        } else if (cmd->operation != 0) {
            if (first) {
                memset(cmd->data, 0, sizeof cmd->data);
                cmd->received = 0;
            }
            // received never exceeds the area, so this cannot wrap. Data beyond the area is cut
            // off without an error, and received tells how much was kept.
            uint32_t room = LIBPLC_FILE_AREA - static_cast<uint32_t>(cmd->received);
            uint32_t take = length < room ? length : room;
            memcpy(cmd->data + cmd->received, data, take);
            cmd->received += static_cast<int32_t>(take);
        }
        // The first confirmation sets the count for operations other than 0; later ones are held
        // to it.
        count = cnfCount;
        previous = cnfFragment;
        // A count of 0 or 1 ends the transfer after a single round.
        if (cnfFragment + 1 >= cnfCount) break;
        // Follows the number the adapter named rather than a local counter, so a skip by the
        // adapter carries over into the next request.
        fragment = cnfFragment + 1;
        putLe16(&request[34], count);
    }
    return 0;
}

}  // extern "C"

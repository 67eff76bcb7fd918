#pragma once
// Powerline management messages: message buffers, frame layout, fragments,
// and sending on a raw packet socket with the confirmations collected.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MME_ETHERTYPE 0x88E1
#define MME_BUF_MAGIC 0xABCDEFABu
#define MME_FRAME_MAX 1514
#define MME_FRAGMENTS_MAX 16
#define MME_PAYLOAD_STANDARD 1495
#define MME_PAYLOAD_VENDOR 1492

// Result codes.
#define MME_OK 0
#define MME_ERR_NOT_INIT 1
#define MME_ERR_NO_ROOM 2
#define MME_ERR_SHORT 3
#define MME_ERR_TIMEOUT 4
#define MME_ERR_RECV 5
#define MME_ERR_ARGS 6

// Modes of mme_send: these two only send.
#define MME_MODE_SEND_ONLY 1
#define MME_MODE_SEND_ONLY_ALT 3

// OUI selectors.
#define MME_OUI_13D7 0
#define MME_OUI_B052 1

// OUI status of a received body.
#define MME_OUI_UNCHECKED 0
#define MME_OUI_SEEN_13D7 1
#define MME_OUI_MIXED 3
#define MME_OUI_SEEN_B052 4

// One message body with a read and a write position:
// 0 <= read_offset <= write_offset <= capacity.
typedef struct MmeBuffer {
    uint32_t magic;
    uint32_t MMTYPE;
    uint8_t* data;
    uint32_t capacity;
    uint32_t read_offset;
    uint32_t write_offset;
    int32_t oui_status;
    uint8_t responder[6];
    struct MmeBuffer* next;
} MmeBuffer;

// The frame head; MMTYPE travels little-endian, the Ethertype big-endian.
// FMI exists only when MMV is 1.
typedef struct __attribute__((packed)) MmeHeader {
    uint8_t destination[6];
    uint8_t source[6];
    uint8_t ethertype[2];
    uint8_t MMV;
    uint8_t MMTYPE[2];
    uint8_t FMI[2];
} MmeHeader;

int mme_buf_init(MmeBuffer* buf, uint16_t mmtype, uint8_t* storage, uint32_t capacity);
int mme_buf_len(const MmeBuffer* buf, uint32_t* length);
int mme_buf_space(const MmeBuffer* buf, uint32_t* space);
int mme_push(MmeBuffer* buf, const void* bytes, uint32_t n, uint32_t* count);
int mme_push_front(MmeBuffer* buf, const void* bytes, uint32_t n, uint32_t* count);
int mme_pull(MmeBuffer* buf, void* out, uint32_t n, uint32_t* count);
int mme_pop_back(MmeBuffer* buf, void* out, uint32_t n, uint32_t* count);

// Fills destination, source, Ethertype, MMV, MMTYPE and (MMV 1) the FMI of
// fragment 0; the number of fragments the body needs (1 without FMI).
int mme_build_header(uint8_t* frame, const MmeBuffer* request, const uint8_t source[6],
                     const uint8_t destination[6], uint8_t mmv);
// Fragment number k from the body's send position *position (advanced);
// payload_offset is where the OUI or payload begins (19, or 17 without FMI).
// The frame length.
int mme_fill_fragment(uint8_t* frame, const MmeBuffer* request, uint32_t* position, int fragment,
                      int payload_offset, int oui_selector);
uint16_t mme_pack_fmi(int fragments_minus_one, int fragment, int sequence);
void mme_unpack_fmi(uint16_t fmi, int* fragments_minus_one, int* fragment, int* sequence);
// The frame must hold its header and OUI.
void mme_check_oui(MmeBuffer* response, const uint8_t* frame);
int mme_get_if_mac(int sock, const char* ifname, uint8_t mac[6]);
int mme_check_mac_str(const char* text);
// 0, or 1 for a null or malformed text (never read past its end).
int mme_parse_mac(const char* text, uint8_t mac[6]);
// text needs 18 bytes.
int mme_format_mac(const uint8_t mac[6], char* text);
int mme_file_checksum(const void* data, uint32_t length, uint32_t* running);

int mme_send(MmeBuffer* request, int mode, const char* ifname, uint8_t destination[6], MmeBuffer* response,
             int mmv, int oui_selector);
// Collects at most MME_RESPONSES_MAX confirmations, newest first.
#define MME_RESPONSES_MAX 256
int mme_send_with_multi_response(MmeBuffer* request, int mode, const char* ifname, uint8_t destination[6],
                                 MmeBuffer** list, int mmv, int oui_selector);
void mme_free_response_list(MmeBuffer* list);

#ifdef __cplusplus
}

#include <stddef.h>

namespace mme_internal {

// Where a received frame's body lies, when the frame is taken.
struct FrameView {
    uint16_t mmtype;
    int fragment;        // 0 without FMI
    int fragments;       // 1 without FMI
    size_t payloadOffset;
    size_t payloadLength;
    const uint8_t* source;
};

// Reads a received frame under the request's MMV; false for a frame too short
// for its header (and OUI), or not of our Ethertype.
bool parseFrame(const uint8_t* frame, size_t length, int mmv, FrameView* view);
// The acceptance rule of a single confirmation: its type, fragment i, and the
// destination's address (type 0xA001 from anyone).
bool acceptsFrame(const FrameView& view, uint16_t mmtype, int fragment, const uint8_t destination[6]);
// Takes an accepted frame into the response: 0, or the buffer's code; sets
// *complete on the last fragment.
int takeFrame(MmeBuffer* response, const uint8_t* frame, const FrameView& view, bool* complete);

// Stands in for the raw packet socket of every call while installed, so a
// test or fuzz target can play the interface.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The interface's own address; false for an interface that isn't there.
    virtual bool open(const char* ifname, uint8_t mac[6]) = 0;
    // One frame out; false when it could not all be sent.
    virtual bool send(const uint8_t* frame, size_t length) = 0;
    // The next frame of the interface into frame (MME_FRAME_MAX bytes): MME_OK
    // with its length, MME_ERR_TIMEOUT when none comes within the call's
    // wait, MME_ERR_ARGS for a failed wait or MME_ERR_RECV for a failed
    // receive.
    virtual int receive(uint8_t* frame, size_t* length) = 0;
};
// Null puts the raw socket back. Changed only while no call runs.
void setFrameSource(FrameSource* source);

}  // namespace mme_internal
#endif

/*
 * Sends management requests to a powerline adapter as raw Ethernet frames and gathers the
 * confirmations into byte buffers. An MmeBuffer must go through mme_buf_init first; bytes are then
 * pushed and pulled at either end of its held span. Both senders share sendRequest, which opens a
 * socket for that one call, builds the header once and refills the same frame for each fragment.
 * Received frames pass through parseFrame and takeFrame, which appends the payload and records OUI
 * and responder. mme_send joins the fragments of one confirmation in a single buffer, while
 * mme_send_with_multi_response makes a list with one buffer per frame. An installed frame source
 * takes the place of the socket in both.
 */
#include "platform/libplc/mme.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/log/log.h"

namespace {

const uint8_t kOui13D7[3] = {0x00, 0x13, 0xD7};
const uint8_t kOuiB052[3] = {0x00, 0xB0, 0x52};

// Both ends of the range count as vendor. These types carry a three-byte OUI between header and
// payload, so the answer also shifts payload offsets and sets the padding size.
bool isVendor(uint32_t mmtype) {
    return mmtype >= 0xA000 && mmtype <= 0xAFFF;
}

// Header length before the OUI: 19 with FMI, 17 without.
size_t headerLength(int mmv) {
    return mmv == 1 ? sizeof(MmeHeader) : sizeof(MmeHeader) - 2;
}

uint32_t payloadMax(uint32_t mmtype) {
    return isVendor(mmtype) ? MME_PAYLOAD_VENDOR : MME_PAYLOAD_STANDARD;
}

// The magic is checked before offsets or storage are used, so a zeroed buffer that skipped
// mme_buf_init gives MME_ERR_NOT_INIT, provided the magic is not zero.
int checkBuffer(const MmeBuffer* buf) {
    if (!buf) return MME_ERR_ARGS;
    return buf->magic == MME_BUF_MAGIC ? MME_OK : MME_ERR_NOT_INIT;
}

// Relies on read_offset <= write_offset <= capacity, which the push and pull functions keep. If
// that order broke, the unsigned difference would wrap to a huge length.
uint32_t heldBytes(const MmeBuffer* buf) {
    return buf->write_offset - buf->read_offset;
}

// The checks every byte operation starts with.
int checkBytes(const MmeBuffer* buf, const void* bytes, uint32_t n, const uint32_t* count) {
    int rc = checkBuffer(buf);
    // A null byte pointer is accepted when n is 0, so an empty push or pull succeeds. The count
    // pointer is always required.
    if (rc == MME_OK && (!count || (!bytes && n > 0))) rc = MME_ERR_ARGS;
    return rc;
}

// Room for n more bytes; otherwise the free space goes to count.
bool hasRoom(const MmeBuffer* buf, uint32_t n, uint32_t* count) {
    // Free space includes the gap before read_offset, so true does not mean that n bytes fit at
    // the wanted end; the caller may have to move the held bytes first. Subtracting avoids the
    // overflow that held + n could have.
    if (buf->capacity - heldBytes(buf) >= n) return true;
    *count = buf->capacity - heldBytes(buf);
    return false;
}

// When stdout is not a terminal it is usually fully buffered, and messages would otherwise appear
// late.
void flush() {
    fflush(stdout);
}

// Deadlines use the monotonic clock, so setting the system time during a wait neither shortens nor
// extends it.
int64_t monotonicUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// How long a request waits for its confirmation.
int64_t confirmationWaitUs(uint32_t mmtype) {
    if (mmtype == 0xA000) return 100000;
    if (mmtype == 0xA07C) return 1000000;
    return 2096000;
}

// Read once per call, in openRawSocket, so a call keeps the source it started with even if another
// is installed meanwhile. The pointer is borrowed: the source must outlive the calls that use it.
std::atomic<mme_internal::FrameSource*> g_frameSource{nullptr};

// The socket of one call: bound to the interface and our Ethertype, or the
// installed frame source in its place.
struct RawSocket {
    int fd = -1;
    uint8_t mac[6] = {};
    mme_internal::FrameSource* source = nullptr;
    // Closes the socket on every return path of a sender, including a failed bind. With a frame
    // source fd stays -1 and there is nothing to close.
    ~RawSocket() {
        if (fd >= 0) close(fd);
    }
};

// Fills s->mac as well, which becomes the source address of the frames. A failure prints its own
// message and may leave fd open for the destructor of RawSocket.
int openRawSocket(const char* fn, const char* ifname, RawSocket* s) {
    s->source = g_frameSource.load();
    if (s->source) {
        if (s->source->open(ifname, s->mac)) return MME_OK;
        printf("%s: Error getting %s index !\n", fn, ifname);
        flush();
        return MME_ERR_ARGS;
    }
    // Opened for no protocol, so nothing is queued until the bind names our
    // Ethertype together with the interface: a socket opened for 0x88E1
    // would take frames from every interface until then.
    s->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s->fd < 0) {
        printf("Error creating raw socket: %s\n", strerror(errno));
        flush();
        return MME_ERR_ARGS;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    // The index is fetched into this function's own ifr, since mme_get_if_mac uses a separate one
    // and hands back only the address. The bind below needs the index.
    if (mme_get_if_mac(s->fd, ifname, s->mac) != 0 || ioctl(s->fd, SIOCGIFINDEX, &ifr) != 0) {
        printf("%s: Error getting %s index !\n", fn, ifname);
        flush();
        return MME_ERR_ARGS;
    }
    struct sockaddr_ll addr;
    memset(&addr, 0, sizeof addr);
    addr.sll_family = AF_PACKET;
    addr.sll_protocol = htons(MME_ETHERTYPE);
    addr.sll_ifindex = ifr.ifr_ifindex;
    if (bind(s->fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        printf("Error binding raw socket to interface: %s\n", strerror(errno));
        flush();
        return MME_ERR_ARGS;
    }
    return MME_OK;
}

// Steps shared by both senders: arguments, socket, and every fragment out.
int sendRequest(const char* fn, MmeBuffer* request, const char* ifname, const uint8_t destination[6], int mmv,
                int oui_selector, RawSocket* s) {
    if (!request || !ifname || !destination) return MME_ERR_ARGS;
    if (request->magic != MME_BUF_MAGIC) return MME_ERR_NOT_INIT;
    int rc = openRawSocket(fn, ifname, s);
    if (rc != MME_OK) return rc;
    uint8_t frame[MME_FRAME_MAX];
    memset(frame, 0, sizeof frame);
    // The header is built before the size check because it yields the fragment count. Nothing has
    // been sent yet, so a request that is too long goes out not even in part.
    int fragments = mme_build_header(frame, request, s->mac, destination, static_cast<uint8_t>(mmv));
    uint32_t length = heldBytes(request);
    // Without FMI there is no way to carry a second fragment.
    if (fragments > MME_FRAGMENTS_MAX || (mmv != 1 && length > payloadMax(request->MMTYPE))) {
        printf("The MME to send is too long and cannot be fragmented\n");
        flush();
        return MME_ERR_NO_ROOM;
    }
    // A local position walks over the payload and the request's read_offset stays put, so the
    // request still holds its bytes after sending.
    uint32_t position = request->read_offset;
    for (int k = 0; k < fragments; ++k) {
        int frameLength =
            mme_fill_fragment(frame, request, &position, k, static_cast<int>(headerLength(mmv)), oui_selector);
        ssize_t sent = s->source ? (s->source->send(frame, static_cast<size_t>(frameLength)) ? frameLength : -1)
                                 : send(s->fd, frame, static_cast<size_t>(frameLength), MSG_NOSIGNAL);
        if (sent != frameLength) {
            printf("string error\n");
            flush();
            log_warning("%s: Could only send %d bytes of packet of length %d", fn, static_cast<int>(sent),
                        frameLength);
            return MME_ERR_ARGS;
        }
    }
    return MME_OK;
}

// One wait for a frame: >0 ready, 0 timed out, -1 failed.
int waitFrame(int fd, int64_t wait_us) {
    // Splits microseconds into the two timespec fields: 2096000 becomes 2 s and 96000000 ns.
    struct pollfd p = {fd, POLLIN, 0};
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait_us / 1000000);
    ts.tv_nsec = static_cast<long>(wait_us % 1000000) * 1000;
    return ppoll(&p, 1, &ts, nullptr);
}

// Waits until the deadline for one frame: MME_OK with its length,
// MME_ERR_TIMEOUT when none came, or a failure's code with its message.
int receiveFrame(const RawSocket& s, int64_t deadline, uint8_t* frame, size_t* length) {
    // A frame source is not given the deadline; it has to report MME_ERR_TIMEOUT by itself.
    if (s.source) return s.source->receive(frame, length);
    for (;;) {
        // Recomputed on each pass, so a wait interrupted by a signal resumes with only the time
        // left. Once nothing is left the poll is skipped, because ppoll rejects a negative
        // timeout.
        int64_t remaining = deadline - monotonicUs();
        int ready = remaining > 0 ? waitFrame(s.fd, remaining) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            printf("select() failed: %s\n", strerror(errno));
            flush();
            return MME_ERR_ARGS;
        }
        if (ready == 0) return MME_ERR_TIMEOUT;
        ssize_t n = recv(s.fd, frame, MME_FRAME_MAX, 0);
        if (n < 0) {
            printf("Recv from returned error: %s\n", strerror(errno));
            flush();
            return MME_ERR_RECV;
        }
        *length = static_cast<size_t>(n);
        return MME_OK;
    }
}

// The format must take six address bytes, the type, the MMV, the OUI selector and a long, in that
// order.
void printTimeout(const char* format, const uint8_t* d, uint32_t mmtype, int mmv, int oui_selector, long seconds) {
    printf(format, d[0], d[1], d[2], d[3], d[4], d[5], mmtype, mmv, oui_selector, seconds);
    flush();
}

// The OUI status after one more vendor frame.
void classifyOui(MmeBuffer* response, const uint8_t* oui) {
    // The status is sticky: it keeps one vendor's value only while each frame carries that same
    // OUI. A different or unknown OUI makes it MME_OUI_MIXED, and no later frame changes it back.
    int status = response->oui_status;
    if (memcmp(oui, kOui13D7, 3) == 0 && (status == MME_OUI_UNCHECKED || status == MME_OUI_SEEN_13D7))
        response->oui_status = MME_OUI_SEEN_13D7;
    else if (memcmp(oui, kOuiB052, 3) == 0 && (status == MME_OUI_UNCHECKED || status == MME_OUI_SEEN_B052))
        response->oui_status = MME_OUI_SEEN_B052;
    else
        response->oui_status = MME_OUI_MIXED;
}

}  // namespace

namespace mme_internal {

// The caller's mmv decides the layout, not byte 14 of the frame. Length is checked twice, first
// for the header and then for the OUI of vendor types, so the reads stay inside the frame.
// view->source points into frame and is valid only as long as that buffer is unchanged.
bool parseFrame(const uint8_t* frame, size_t length, int mmv, FrameView* view) {
    size_t head = headerLength(mmv);
    if (!frame || length < head) return false;
    if (frame[12] != (MME_ETHERTYPE >> 8) || frame[13] != (MME_ETHERTYPE & 0xFF)) return false;
    view->mmtype = static_cast<uint16_t>(frame[15] | (frame[16] << 8));
    if (isVendor(view->mmtype)) head += 3;
    if (length < head) return false;
    view->fragment = 0;
    view->fragments = 1;
    if (mmv == 1) {
        // The FMI carries the number of fragments minus one. Without an FMI, the defaults above
        // describe a single complete frame.
        int last = 0, seq = 0;
        mme_unpack_fmi(static_cast<uint16_t>(frame[17] | (frame[18] << 8)), &last, &view->fragment, &seq);
        view->fragments = last + 1;
    }
    view->payloadOffset = head;
    view->payloadLength = length - head;
    view->source = frame + 6;
    return true;
}

bool acceptsFrame(const FrameView& view, uint16_t mmtype, int fragment, const uint8_t destination[6]) {
    // Requiring the exact fragment number makes the caller see fragments in order; a repeated or
    // early one is passed over.
    if (view.mmtype != mmtype || view.fragment != fragment) return false;
    // 0xA001 is accepted from any station, so the responder may differ from the address asked.
    // Other types must come from the destination itself.
    return view.mmtype == 0xA001 || memcmp(view.source, destination, 6) == 0;
}

int takeFrame(MmeBuffer* response, const uint8_t* frame, const FrameView& view, bool* complete) {
    // Where the OUI lies follows the request's MMV, not the frame's own.
    if (isVendor(view.mmtype)) classifyOui(response, frame + view.payloadOffset - 3);
    uint32_t count = 0;
    // The push takes the whole payload or nothing. On failure the responder and complete stay
    // unchanged, though the OUI status has already been updated.
    int rc = mme_push(response, frame + view.payloadOffset, static_cast<uint32_t>(view.payloadLength), &count);
    if (rc != MME_OK) return rc;
    memcpy(response->responder, view.source, 6);
    *complete = view.fragment == view.fragments - 1;
    return MME_OK;
}

void setFrameSource(FrameSource* source) {
    g_frameSource.store(source);
}

}  // namespace mme_internal

extern "C" {

// The buffer borrows storage and starts empty, with any earlier state wiped. Capacity 0 with null
// storage is valid.
int mme_buf_init(MmeBuffer* buf, uint16_t mmtype, uint8_t* storage, uint32_t capacity) {
    if (!buf || (!storage && capacity > 0)) return MME_ERR_ARGS;
    memset(buf, 0, sizeof *buf);
    buf->magic = MME_BUF_MAGIC;
    buf->MMTYPE = mmtype;
    buf->data = storage;
    buf->capacity = capacity;
    return MME_OK;
}

int mme_buf_len(const MmeBuffer* buf, uint32_t* length) {
    // The result pointer is passed as the count too, so a null one is refused even though n is 0.
    int rc = checkBytes(buf, length, 0, length);
    if (rc != MME_OK) return rc;
    *length = heldBytes(buf);
    return MME_OK;
}

int mme_buf_space(const MmeBuffer* buf, uint32_t* space) {
    int rc = checkBytes(buf, space, 0, space);
    if (rc != MME_OK) return rc;
    *space = buf->capacity - heldBytes(buf);
    return MME_OK;
}

int mme_push(MmeBuffer* buf, const void* bytes, uint32_t n, uint32_t* count) {
    int rc = checkBytes(buf, bytes, n, count);
    if (rc != MME_OK) return rc;
    if (!hasRoom(buf, n, count)) return MME_ERR_NO_ROOM;
    uint32_t held = heldBytes(buf);
    // Room exists but not behind the held bytes, so they slide to the start. With capacity 10,
    // read 6 and write 9, pushing 4 finds 7 free but only 1 at the end; the 3 held bytes move to
    // 0..2 and the new ones go to 3..6.
    if (buf->capacity - buf->write_offset < n) {
        memmove(buf->data, buf->data + buf->read_offset, held);
        buf->read_offset = 0;
        buf->write_offset = held;
    }
    if (n > 0) memcpy(buf->data + buf->write_offset, bytes, n);
    buf->write_offset += n;
    *count = n;
    return MME_OK;
}

int mme_push_front(MmeBuffer* buf, const void* bytes, uint32_t n, uint32_t* count) {
    int rc = checkBytes(buf, bytes, n, count);
    if (rc != MME_OK) return rc;
    if (!hasRoom(buf, n, count)) return MME_ERR_NO_ROOM;
    uint32_t held = heldBytes(buf);
    // Opens a gap of exactly n before the held bytes. With read 2 and write 5, pushing 4 moves the
    // 3 bytes to 4..6, and the step back below leaves read at 0 and write at 7. memmove is needed
    // because the ranges can overlap.
    if (buf->read_offset < n) {
        memmove(buf->data + n, buf->data + buf->read_offset, held);
        buf->read_offset = n;
        buf->write_offset = n + held;
    }
    buf->read_offset -= n;
    if (n > 0) memcpy(buf->data + buf->read_offset, bytes, n);
    *count = n;
    return MME_OK;
}

int mme_pull(MmeBuffer* buf, void* out, uint32_t n, uint32_t* count) {
    int rc = checkBytes(buf, out, n, count);
    if (rc != MME_OK) return rc;
    uint32_t held = heldBytes(buf);
    if (held < n) {
        // A short pull copies what is there and reports its size, but does not consume it; the
        // same bytes can be pulled again.
        if (held > 0) memcpy(out, buf->data + buf->read_offset, held);
        *count = held;
        return MME_ERR_SHORT;
    }
    if (n > 0) memcpy(out, buf->data + buf->read_offset, n);
    buf->read_offset += n;
    *count = n;
    return MME_OK;
}

int mme_pop_back(MmeBuffer* buf, void* out, uint32_t n, uint32_t* count) {
    int rc = checkBytes(buf, out, n, count);
    if (rc != MME_OK) return rc;
    uint32_t held = heldBytes(buf);
    // Unlike mme_pull, a short request here copies nothing and only reports how many bytes are
    // held.
    if (held < n) {
        *count = held;
        return MME_ERR_SHORT;
    }
    buf->write_offset -= n;
    if (n > 0) memcpy(out, buf->data + buf->write_offset, n);
    *count = n;
    return MME_OK;
}

// The low byte holds the last fragment number in its high half and the current one in its low
// half; the high byte is the sequence. Fragment 2 of 3 (counted from 0) with sequence 1 gives
// 0x0122. Larger values are masked, so callers must check the count themselves.
uint16_t mme_pack_fmi(int fragments_minus_one, int fragment, int sequence) {
    return static_cast<uint16_t>((((fragments_minus_one & 0x0F) << 4) | (fragment & 0x0F)) | ((sequence & 0xFF) << 8));
}

void mme_unpack_fmi(uint16_t fmi, int* fragments_minus_one, int* fragment, int* sequence) {
    if (fragments_minus_one) *fragments_minus_one = (fmi >> 4) & 0x0F;
    if (fragment) *fragment = fmi & 0x0F;
    if (sequence) *sequence = fmi >> 8;
}

int mme_build_header(uint8_t* frame, const MmeBuffer* request, const uint8_t source[6],
                     const uint8_t destination[6], uint8_t mmv) {
    memcpy(frame, destination, 6);
    memcpy(frame + 6, source, 6);
    // The Ethertype goes out high byte first, while the MMTYPE and FMI below go low byte first.
    frame[12] = MME_ETHERTYPE >> 8;
    frame[13] = MME_ETHERTYPE & 0xFF;
    frame[15] = static_cast<uint8_t>(request->MMTYPE & 0xFF);
    frame[16] = static_cast<uint8_t>((request->MMTYPE >> 8) & 0xFF);
    if (mmv != 1) {
        frame[14] = 0;
        return 1;
    }
    frame[14] = 1;
    uint32_t length = heldBytes(request);
    uint32_t per = payloadMax(request->MMTYPE);
    // Rounds up, so one byte over the payload maximum makes two fragments. An empty request still
    // needs one frame.
    int fragments = length == 0 ? 1 : static_cast<int>((length + per - 1) / per);
    uint16_t fmi = mme_pack_fmi(fragments - 1, 0, fragments > 1 ? 1 : 0);
    frame[17] = static_cast<uint8_t>(fmi & 0xFF);
    frame[18] = static_cast<uint8_t>(fmi >> 8);
    return fragments;
}

// Expects a frame prepared by mme_build_header, whose byte 14 tells whether there is an FMI to
// rewrite. Advances *position by the bytes taken and returns the length to send, padding included.
int mme_fill_fragment(uint8_t* frame, const MmeBuffer* request, uint32_t* position, int fragment,
                      int payload_offset, int oui_selector) {
    size_t at = static_cast<size_t>(payload_offset);
    if (frame[14] == 1) {
        int last = 0, old = 0, seq = 0;
        mme_unpack_fmi(static_cast<uint16_t>(frame[17] | (frame[18] << 8)), &last, &old, &seq);
        uint16_t fmi = mme_pack_fmi(last, fragment, seq);
        frame[17] = static_cast<uint8_t>(fmi & 0xFF);
        frame[18] = static_cast<uint8_t>(fmi >> 8);
    }
    bool vendor = isVendor(request->MMTYPE);
    if (vendor) {
        // Any selector other than MME_OUI_B052 selects 00:13:D7.
        memcpy(frame + at, oui_selector == MME_OUI_B052 ? kOuiB052 : kOui13D7, 3);
        at += 3;
    }
    uint32_t remaining = request->write_offset > *position ? request->write_offset - *position : 0;
    uint32_t take = remaining < payloadMax(request->MMTYPE) ? remaining : payloadMax(request->MMTYPE);
    if (take > 0) memcpy(frame + at, request->data + *position, take);
    *position += take;
    // With the 19-byte header both cases pad to 64 bytes: 19 + 3 + 42 for vendor types and 19 + 45
    // for the others. The padding must be cleared here because the frame is reused and may still
    // hold bytes of the previous fragment.
    uint32_t minimum = vendor ? 42 : 45;
    if (take < minimum) memset(frame + at + take, 0, minimum - take);
    return static_cast<int>(at + (take < minimum ? minimum : take));
}

void mme_check_oui(MmeBuffer* response, const uint8_t* frame) {
    if (!response || !frame) return;
    uint16_t mmtype = static_cast<uint16_t>(frame[15] | (frame[16] << 8));
    if (!isVendor(mmtype)) return;
    // Here the frame's own MMV byte locates the OUI. No length is passed, so the caller must
    // supply at least 22 bytes for a vendor frame with MMV 1 and 20 for one without.
    classifyOui(response, frame + headerLength(frame[14] == 1 ? 1 : 0));
}

int mme_get_if_mac(int sock, const char* ifname, uint8_t mac[6]) {
    if (!ifname || !mac) return -1;
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (ioctl(sock, SIOCGIFINDEX, &ifr) != 0) return -1;
    // Both requests answer in the same union of ifreq, so this overwrites the index. The first
    // call serves only to confirm that the interface exists.
    if (ioctl(sock, SIOCGIFHWADDR, &ifr) != 0) return -1;
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int mme_check_mac_str(const char* text) {
    if (!text) return 1;
    // A shorter text stops at its terminator, which is neither a colon nor a hex digit, so nothing
    // beyond it is read. Characters after the seventeenth are not examined.
    for (int i = 0; i < 17; ++i) {
        char c = text[i];
        bool colon = c == ':';
        if (i % 3 == 2 ? !colon : !(colon || isxdigit(static_cast<unsigned char>(c)))) return 9;
    }
    return strncmp(text, "00:00:00:00:00:00", 17) == 0 ? 9 : 0;
}

// Accepts one or two hex digits per group, in either case: "0:B0:52:0:0:1" gives 00 b0 52 00 00
// 01. The result is built in a local array, so mac is untouched on failure.
int mme_parse_mac(const char* text, uint8_t mac[6]) {
    if (!text || !mac) return 1;
    uint8_t out[6];
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        int value = 0, digits = 0;
        while (digits < 2 && isxdigit(static_cast<unsigned char>(*p))) {
            char c = static_cast<char>(tolower(static_cast<unsigned char>(*p++)));
            value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
            ++digits;
        }
        if (digits == 0) return 1;
        out[i] = static_cast<uint8_t>(value);
        if (i < 5) {
            // Without this check the step over the separator would run past the end of a short
            // text.
            if (*p == '\0') return 1;
            ++p;  // one separator
        }
    }
    memcpy(mac, out, 6);
    return 0;
}

int mme_format_mac(const uint8_t mac[6], char* text) {
    if (!mac || !text) return 1;
    // Writes 17 characters and the terminator, so text must have room for 18 bytes.
    snprintf(text, 18, "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

int mme_file_checksum(const void* data, uint32_t length, uint32_t* running) {
    if (!running || (!data && length > 0)) return -1;
    if (length > 0 && length < 4) {
        *running = 0xFFFFFFFFu;
        return -1;
    }
    // Only whole 32-bit words count: of 10 bytes the last 2 are ignored. When a file is summed in
    // pieces, each piece but the last should therefore be a multiple of 4.
    length &= ~3u;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The stored value is the complement of the XOR, so it is inverted back to continue, and 0
    // starts a new sum. The word 1 gives 0xFFFFFFFE; adding the word 2 then gives 0xFFFFFFFC, the
    // same as both words in one call.
    uint32_t x = *running == 0 ? 0 : ~*running;
    for (uint32_t i = 0; i < length; i += 4)
        x ^= static_cast<uint32_t>(p[i]) | (static_cast<uint32_t>(p[i + 1]) << 8) |
             (static_cast<uint32_t>(p[i + 2]) << 16) | (static_cast<uint32_t>(p[i + 3]) << 24);
    *running = ~x;
    return 0;
}

// response must be set up with the confirmation's MMTYPE, since frames are matched against it.
// destination is also an output: on a complete confirmation it receives the responder's address.
// The response pointer is required even in the send-only modes, which return before using it.
int mme_send(MmeBuffer* request, int mode, const char* ifname, uint8_t destination[6], MmeBuffer* response,
             int mmv, int oui_selector) {
    if (!response) return MME_ERR_ARGS;
    RawSocket s;
    int rc = sendRequest("mme_send", request, ifname, destination, mmv, oui_selector, &s);
    if (rc != MME_OK) return rc;
    if (mode == MME_MODE_SEND_ONLY || mode == MME_MODE_SEND_ONLY_ALT) return MME_OK;
    if (response->magic != MME_BUF_MAGIC) return MME_ERR_NOT_INIT;

    // The timeout message prints whole seconds, so 2096000 shows as 2 and 100000 as 0.
    const int64_t waitUs = confirmationWaitUs(request->MMTYPE);
    const int64_t deadline = monotonicUs() + waitUs;
    uint8_t frame[MME_FRAME_MAX];
    // i is the fragment expected next; it advances only when a fragment has been taken. The
    // deadline is fixed before the loop, so skipped frames do not prolong the call.
    for (int i = 0;;) {
        int64_t remaining = deadline - monotonicUs();
        if (remaining <= 0) {
            printf("Server response timeout.\n");
            flush();
            return MME_ERR_TIMEOUT;
        }
        size_t n = 0;
        rc = receiveFrame(s, deadline, frame, &n);
        if (rc == MME_ERR_TIMEOUT)
            printTimeout("%02x:%02x:%02x:%02x:%02x:%02x MMTYPE %04x MMV %d EoC OUI:%d response timeout %ld seconds\n",
                         destination, request->MMTYPE, mmv, oui_selector, static_cast<long>(waitUs / 1000000));
        if (rc != MME_OK) return rc;
        mme_internal::FrameView view;
        if (!mme_internal::parseFrame(frame, n, mmv, &view) ||
            !mme_internal::acceptsFrame(view, static_cast<uint16_t>(response->MMTYPE), i, destination))
            continue;
        bool complete = false;
        rc = mme_internal::takeFrame(response, frame, view, &complete);
        if (rc != MME_OK) return rc;
        if (complete) break;
        ++i;
    }
    memcpy(destination, response->responder, 6);
    return MME_OK;
}

// Entries are linked newest first and belong to the caller, who releases them with
// mme_free_response_list. A failure after some confirmations leaves those in the list, so it must
// be freed on an error too.
int mme_send_with_multi_response(MmeBuffer* request, int mode, const char* ifname, uint8_t destination[6],
                                 MmeBuffer** list, int mmv, int oui_selector) {
    if (!list) return MME_ERR_ARGS;
    *list = nullptr;
    RawSocket s;
    int rc = sendRequest("mme_send_with_multi_response", request, ifname, destination, mmv, oui_selector, &s);
    if (rc != MME_OK) return rc;
    if (mode == MME_MODE_SEND_ONLY || mode == MME_MODE_SEND_ONLY_ALT) return MME_OK;

    // Only a taken confirmation extends the wait, so unrelated traffic can't
    // keep the call alive.
    const int64_t window = 1000000;
    int64_t deadline = monotonicUs() + window;
    // A confirmation's type is the request's plus one, such as 0xA001 for 0xA000. Neither sender
    // nor fragment number is compared here, so each matching frame becomes its own entry.
    const uint16_t wanted = static_cast<uint16_t>(request->MMTYPE + 1);
    uint8_t frame[MME_FRAME_MAX];
    int entries = 0;
    while (entries < MME_RESPONSES_MAX) {
        size_t n = 0;
        rc = receiveFrame(s, deadline, frame, &n);
        // Running out of time is the normal end once at least one station has answered; it is an
        // error only with an empty list.
        if (rc == MME_ERR_TIMEOUT && *list) return MME_OK;
        if (rc == MME_ERR_TIMEOUT)
            printTimeout("%02x:%02x:%02x:%02x:%02x:%02x MMTYPE %04x MMV %d EoC OUI:%d response timeout %lds\n",
                         destination, request->MMTYPE, mmv, oui_selector, 1L);
        if (rc != MME_OK) return rc;
        mme_internal::FrameView view;
        if (!mme_internal::parseFrame(frame, n, mmv, &view) || view.mmtype != wanted) continue;
        MmeBuffer* entry = static_cast<MmeBuffer*>(malloc(sizeof(MmeBuffer)));
        // The extra byte keeps the size above zero for an empty payload, where malloc could return
        // null and look like a failure. It also ensures that the push in takeFrame fits.
        uint8_t* storage = static_cast<uint8_t*>(malloc(view.payloadLength + 1));
        if (!entry || !storage) {
            free(entry);
            free(storage);
            return MME_ERR_NO_ROOM;
        }
        mme_buf_init(entry, wanted, storage, static_cast<uint32_t>(view.payloadLength + 1));
        bool complete = false;
        mme_internal::takeFrame(entry, frame, view, &complete);
        entry->next = *list;
        *list = entry;
        ++entries;
        deadline = monotonicUs() + window;
    }
    return MME_OK;
}

// Frees each entry together with its storage, so it suits only lists whose buffers and data both
// came from malloc. The next pointer is read before its entry is freed; a null list does nothing.
void mme_free_response_list(MmeBuffer* list) {
    while (list) {
        MmeBuffer* next = list->next;
        free(list->data);
        free(list);
        list = next;
    }
}

}  // extern "C"

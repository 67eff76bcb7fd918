// Fuzzes what libplc assembles from a stream of received frames: the
// multi-answer collection, the two list requests built on it and a single
// confirmation, all through a fake frame source in place of the raw socket,
// and the MAC text parsers on the address text.
// Input: a mode byte (low 3 bits: 0 the multi-answer call, 1 the version
// list, 2 the 0xA500 list, 3 one confirmation, 4 only the address text;
// bit 3: MMV 0; bit 4: the interface isn't there), a 16-bit little-endian
// request type, a body length in 16-byte steps, a text length byte and the
// address text, then events: a kind byte (0 a frame: 16-bit little-endian
// length and its bytes; 1 no frame in time; 2 a failed wait; 3 a failed
// receive). Past the end nothing comes in time.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/libplc/libplc.h"
#include "platform/libplc/mme.h"

#ifndef PLATFORM_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

const uint8_t kOwnMac[6] = {0x02, 0, 0, 0, 0, 0x0a};

// Plays the interface from the input's events and records what the calls
// send and which frames they were handed.
class InputFrames : public mme_internal::FrameSource {
public:
    InputFrames(const uint8_t* data, size_t size, bool present) : data_(data), size_(size), present_(present) {}

    bool open(const char* ifname, uint8_t mac[6]) override {
        require(ifname != nullptr);
        memcpy(mac, kOwnMac, 6);
        return present_;
    }
    bool send(const uint8_t* frame, size_t length) override {
        require(length >= 60 && length <= MME_FRAME_MAX);
        require(memcmp(frame + 6, kOwnMac, 6) == 0);
        ++sent;
        return true;
    }
    int receive(uint8_t* frame, size_t* length) override {
        if (at_ >= size_) return MME_ERR_TIMEOUT;
        uint8_t kind = data_[at_++] & 3;
        if (kind == 1) return MME_ERR_TIMEOUT;
        if (kind == 2) return MME_ERR_ARGS;
        if (kind == 3) return MME_ERR_RECV;
        if (size_ - at_ < 2) {
            at_ = size_;
            return MME_ERR_TIMEOUT;
        }
        size_t n = data_[at_] | (data_[at_ + 1] << 8);
        at_ += 2;
        if (n > MME_FRAME_MAX) n = MME_FRAME_MAX;
        if (n > size_ - at_) n = size_ - at_;
        memcpy(frame, data_ + at_, n);
        at_ += n;
        *length = n;
        delivered.emplace_back(frame, frame + n);
        return MME_OK;
    }

    int sent = 0;
    std::vector<std::vector<uint8_t>> delivered;

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool present_;
};

// Installed for one input, whatever way the call ends.
struct Installed {
    explicit Installed(mme_internal::FrameSource* s) { mme_internal::setFrameSource(s); }
    ~Installed() { mme_internal::setFrameSource(nullptr); }
};

void checkBuffer(const MmeBuffer& b) {
    require(b.magic == MME_BUF_MAGIC);
    require(b.read_offset <= b.write_offset && b.write_offset <= b.capacity);
}

// The address text: a valid parse survives formatting and parsing again.
void checkMacText(const char* text) {
    int check = mme_check_mac_str(text);
    require(check == 0 || check == 9);
    uint8_t mac[6];
    if (mme_parse_mac(text, mac) != 0) return;
    char formatted[18];
    require(mme_format_mac(mac, formatted) == 0);
    require(strlen(formatted) == 17);
    static const uint8_t zero[6] = {};
    require(mme_check_mac_str(formatted) == (memcmp(mac, zero, 6) == 0 ? 9 : 0));
    uint8_t again[6];
    require(mme_parse_mac(formatted, again) == 0 && memcmp(mac, again, 6) == 0);
}

// The multi-answer list holds every confirmation handed over, newest first.
void multiAnswer(InputFrames& frames, uint16_t type, int mmv, uint32_t bodyLength, uint8_t destination[6]) {
    std::vector<uint8_t> storage(bodyLength ? bodyLength : 1);
    MmeBuffer request;
    mme_buf_init(&request, type, storage.data(), bodyLength);
    uint32_t count = 0;
    mme_push(&request, storage.data(), bodyLength, &count);
    MmeBuffer* list = nullptr;
    int rc = mme_send_with_multi_response(&request, 0, "eth0", destination, &list, mmv, MME_OUI_13D7);
    require(rc != MME_OK || list != nullptr);
    const uint16_t wanted = static_cast<uint16_t>(type + 1);
    std::vector<const std::vector<uint8_t>*> taken;
    for (const std::vector<uint8_t>& f : frames.delivered) {
        mme_internal::FrameView view;
        if (mme_internal::parseFrame(f.data(), f.size(), mmv, &view) && view.mmtype == wanted) taken.push_back(&f);
    }
    size_t entries = 0;
    for (MmeBuffer* e = list; e; e = e->next, ++entries) {
        checkBuffer(*e);
        require(e->MMTYPE == wanted);
        require(entries < taken.size());
        const std::vector<uint8_t>& f = *taken[taken.size() - 1 - entries];
        mme_internal::FrameView view;
        mme_internal::parseFrame(f.data(), f.size(), mmv, &view);
        require(e->write_offset - e->read_offset == view.payloadLength);
        require(view.payloadLength == 0 || memcmp(e->data + e->read_offset, f.data() + view.payloadOffset,
                                                  view.payloadLength) == 0);
        require(memcmp(e->responder, f.data() + 6, 6) == 0);
    }
    require(entries <= MME_RESPONSES_MAX);
    require(rc != MME_OK || entries == taken.size());
    mme_free_response_list(list);
}

void versionList(const char* text) {
    LibplcVersionEntry* list = nullptr;
    int rc = libplc_get_version_list("eth0", text, &list);
    require(rc == LIBPLC_OK ? list != nullptr : list == nullptr);
    for (LibplcVersionEntry* e = list; e; e = e->next) require(memchr(e->version, '\0', sizeof e->version));
    libplc_free_version_list(list);
}

void a500List(const char* text) {
    LibplcA500Entry* list = nullptr;
    int rc = libplc_req_a500_list("eth0", text, &list);
    require(rc == LIBPLC_OK || rc == LIBPLC_NO_MEMORY || rc == LIBPLC_ERROR);
    require(rc == LIBPLC_OK ? list != nullptr : list == nullptr);
    libplc_free_a500_list(list);
}

void oneConfirmation(uint16_t type, int mmv, uint8_t destination[6]) {
    uint8_t body[16] = {};
    MmeBuffer request, response;
    mme_buf_init(&request, type, body, sizeof body);
    std::vector<uint8_t> storage(MME_FRAGMENTS_MAX * MME_PAYLOAD_STANDARD);
    mme_buf_init(&response, static_cast<uint16_t>(type + 1), storage.data(), static_cast<uint32_t>(storage.size()));
    uint8_t asked[6];
    memcpy(asked, destination, 6);
    int rc = mme_send(&request, 0, "eth0", destination, &response, mmv, MME_OUI_13D7);
    checkBuffer(response);
    require(rc != MME_OK || memcmp(destination, response.responder, 6) == 0);
    require(rc == MME_OK || memcmp(destination, asked, 6) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const int mode = data[0] & 7;
    const int mmv = (data[0] & 0x08) ? 0 : 1;
    const bool present = (data[0] & 0x10) == 0;
    const uint16_t type = static_cast<uint16_t>(data[1] | (data[2] << 8));
    const uint32_t bodyLength = data[3] * 16u;
    size_t textLength = data[4];
    size_t at = 5;
    if (textLength > size - at) textLength = size - at;
    // A text of its own, so a read past its end shows under the sanitizers.
    std::unique_ptr<char[]> text(new char[textLength + 1]);
    memcpy(text.get(), data + at, textLength);
    text[textLength] = '\0';
    at += textLength;
    checkMacText(text.get());

    InputFrames frames(data + at, size - at, present);
    Installed installed(&frames);
    uint8_t destination[6];
    if (mme_parse_mac(text.get(), destination) != 0) memset(destination, 0xff, sizeof destination);
    switch (mode) {
    case 0:
        multiAnswer(frames, type, mmv, bodyLength, destination);
        break;
    case 1:
        versionList(text.get());
        break;
    case 2:
        a500List(text.get());
        break;
    case 3:
        oneConfirmation(type, mmv, destination);
        break;
    default:
        break;
    }
    require(frames.sent <= MME_FRAGMENTS_MAX);
    return 0;
}

#ifdef PLATFORM_LIBFUZZER
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The transport reports time-outs and refusals on standard output.
    return freopen("/dev/null", "w", stdout) ? 0 : 1;
}
#else
int main(int argc, char** argv) {
    if (!freopen("/dev/null", "w", stdout)) return 1;
    return replaySeedFiles(argc, argv);
}
#endif

// Fuzzes what libplc does with received frames: acceptance and assembly of a
// confirmation, then every confirmation unpacker on the assembled body.
// Input: one selector byte (low nibble: request type among the vendor
// requests; bit 4: MMV 0), then frames, each a 16-bit little-endian length
// and that many bytes.

#include <stdint.h>
#include <string.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/libplc/libplc_internal.h"
#include "platform/libplc/mme.h"
#include "platform/log/log.h"

#ifndef PLATFORM_LIBFUZZER
#include "fuzz/FuzzSeedReplay.h"
#endif

namespace {

const uint16_t kTypes[16] = {0xA001, 0xA009, 0xA01D, 0xA021, 0xA025, 0xA031, 0xA035, 0xA039,
                             0xA041, 0xA0FD, 0xA101, 0xA109, 0xA10D, 0xA411, 0xA4F1, 0xA4FD};
const uint8_t kFrom[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};

void checkInvariants(const MmeBuffer& b) {
    if (b.read_offset > b.write_offset || b.write_offset > b.capacity) __builtin_trap();
}

// Each unpacker gets its own copy of the body, so each starts at its front.
template <typename F>
void onCopy(const MmeBuffer& assembled, F unpack) {
    MmeBuffer copy = assembled;
    unpack(&copy);
    checkInvariants(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint16_t type = kTypes[data[0] & 0x0F];
    const int mmv = (data[0] & 0x10) ? 0 : 1;
    std::vector<uint8_t> storage(MME_FRAGMENTS_MAX * MME_PAYLOAD_STANDARD);
    MmeBuffer response;
    mme_buf_init(&response, type, storage.data(), static_cast<uint32_t>(storage.size()));
    size_t at = 1;
    int fragment = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | (data[at + 1] << 8);
        at += 2;
        if (length > MME_FRAME_MAX || length > size - at) break;
        // A frame of its own, so a read past it shows under the sanitizers.
        std::unique_ptr<uint8_t[]> frame(new uint8_t[length ? length : 1]);
        if (length) memcpy(frame.get(), data + at, length);
        at += length;
        mme_internal::FrameView view;
        if (!mme_internal::parseFrame(frame.get(), length, mmv, &view)) continue;
        if (view.payloadOffset + view.payloadLength != length) __builtin_trap();
        if (!mme_internal::acceptsFrame(view, type, fragment, kFrom)) continue;
        bool complete = false;
        if (mme_internal::takeFrame(&response, frame.get(), view, &complete) != MME_OK) break;
        checkInvariants(response);
        if (complete) break;
        ++fragment;
    }

    using namespace libplc_internal;
    std::unique_ptr<uint8_t[]> out(new uint8_t[LIBPLC_A040_OUT_SIZE]);
    std::unique_ptr<LibplcA034Cnf> a034(new LibplcA034Cnf);
    std::unique_ptr<LibplcA038Cnf> a038(new LibplcA038Cnf);
    std::unique_ptr<LibplcNwInfo> nw(new LibplcNwInfo);
    LibplcVersionEntry version;
    LibplcA500Entry a500;
    char text[LIBPLC_VERSION_TEXT];
    const uint8_t inputs[3][11] = {{1, 0, 0, 0}, {2, 0, 0, 1}, {0}};
    onCopy(response, [&](MmeBuffer* b) { unpackFixed(b, out.get(), 1028); });
    onCopy(response, [&](MmeBuffer* b) {
        if (unpackVersion(b, text) && !memchr(text, '\0', sizeof text)) __builtin_trap();
    });
    onCopy(response, [&](MmeBuffer* b) { unpackA034(b, a034.get()); });
    onCopy(response, [&](MmeBuffer* b) { unpackA038(b, a038.get()); });
    for (const uint8_t* in : inputs) onCopy(response, [&](MmeBuffer* b) { unpackA040(b, in, out.get()); });
    onCopy(response, [&](MmeBuffer* b) { unpackNwInfo(b, nw.get()); });
    for (uint16_t s : {1, 2}) onCopy(response, [&](MmeBuffer* b) { unpackA410(b, s, out.get()); });
    onCopy(response, [&](MmeBuffer* b) { unpackVersionEntry(b, &version); });
    onCopy(response, [&](MmeBuffer* b) { unpackA500Entry(b, &a500); });
    onCopy(response, [&](MmeBuffer* b) {
        uint8_t cnf[LIBPLC_FILE_CNF_SIZE];
        unpackFileAccess(b, cnf, out.get());
    });
    return 0;
}

#ifndef PLATFORM_LIBFUZZER
int main(int argc, char** argv) {
    // The file-access unpacker reports refusals on standard output.
    if (!freopen("/dev/null", "w", stdout)) return 1;
    return replaySeedFiles(argc, argv);
}
#endif

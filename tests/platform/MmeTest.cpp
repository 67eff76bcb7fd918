/*
 * Tests the MME message code purely in memory, without a network interface. The first tests cover
 * the byte buffer that holds a message body and the helpers for fragment info, addresses and
 * checksums. The frame tests cut a body into Ethernet frames and check every byte after the two
 * addresses, then go the other way and parse, accept or refuse received frames.
 */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/libplc/libplc_internal.h"
#include "platform/libplc/mme.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns the bytes that the MmeBuffer works on. Do not copy it: the copy's b would still refer to
// the first object's storage.
struct Buf {
    explicit Buf(uint32_t capacity, uint16_t type = 0xA001) : storage(capacity) {
        mme_buf_init(&b, type, storage.data(), capacity);
    }
    // What is held lies between the read offset, included, and the write offset, excluded.
    Bytes held() const { return Bytes(storage.begin() + b.read_offset, storage.begin() + b.write_offset); }
    Bytes storage;
    MmeBuffer b;
};

TEST(MmeBuffer, Operations) {
    Buf buf(8);
    // Starts at a value no call should report, so a count that was not written shows.
    uint32_t n = 99;
    EXPECT_EQ(MME_OK, mme_push(&buf.b, "abcdef", 6, &n));
    EXPECT_EQ(6u, n);
    // Pull and pop of more than is held: the held bytes (pull) or nothing (pop).
    char out[16] = {};
    EXPECT_EQ(MME_ERR_SHORT, mme_pull(&buf.b, out, 8, &n));
    EXPECT_EQ(6u, n);
    EXPECT_EQ("abcdef", std::string(out, 6));
    EXPECT_EQ(Bytes({'a', 'b', 'c', 'd', 'e', 'f'}), buf.held());
    memset(out, 0, sizeof out);
    EXPECT_EQ(MME_ERR_SHORT, mme_pop_back(&buf.b, out, 7, &n));
    // The count still tells how much is held although nothing was copied.
    EXPECT_EQ(6u, n);
    EXPECT_EQ('\0', out[0]);

    EXPECT_EQ(MME_OK, mme_pull(&buf.b, out, 4, &n));
    EXPECT_EQ("abcd", std::string(out, 4));
    // Six free, but only two behind the write position: the held bytes move.
    EXPECT_EQ(MME_OK, mme_push(&buf.b, "ghijkl", 6, &n));
    EXPECT_EQ(0u, buf.b.read_offset);
    EXPECT_EQ(Bytes({'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'}), buf.held());
    // Full: the free space is reported.
    EXPECT_EQ(MME_ERR_NO_ROOM, mme_push(&buf.b, "x", 1, &n));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(MME_OK, mme_pop_back(&buf.b, out, 3, &n));
    EXPECT_EQ("jkl", std::string(out, 3));
    EXPECT_EQ(MME_OK, mme_pull(&buf.b, out, 1, &n));
    // push_front of 2 with a read offset of 1 moves the bytes back first.
    EXPECT_EQ(MME_OK, mme_push_front(&buf.b, "XY", 2, &n));
    EXPECT_EQ(0u, buf.b.read_offset);
    EXPECT_EQ(Bytes({'X', 'Y', 'f', 'g', 'h', 'i'}), buf.held());
    EXPECT_EQ(MME_ERR_NO_ROOM, mme_push_front(&buf.b, "123", 3, &n));
    // On lack of room the count is the free space: 8 less the 6 held.
    EXPECT_EQ(2u, n);
    uint32_t len = 0, space = 0;
    EXPECT_EQ(MME_OK, mme_buf_len(&buf.b, &len));
    EXPECT_EQ(MME_OK, mme_buf_space(&buf.b, &space));
    EXPECT_EQ(6u, len);
    EXPECT_EQ(2u, space);

    MmeBuffer raw;
    // Zeroed memory is no initialised buffer and gives an error of its own, different from the one
    // for null arguments.
    memset(&raw, 0, sizeof raw);
    EXPECT_EQ(MME_ERR_NOT_INIT, mme_push(&raw, "a", 1, &n));
    EXPECT_EQ(MME_ERR_NOT_INIT, mme_buf_len(&raw, &len));
    EXPECT_EQ(MME_ERR_ARGS, mme_pull(nullptr, out, 1, &n));
    EXPECT_EQ(MME_ERR_ARGS, mme_pull(&buf.b, out, 1, nullptr));
}

TEST(MmeHelpers, FmiAndAddresses) {
    uint16_t fmi = mme_pack_fmi(2, 1, 1);
    // The low byte 0x21 holds the last fragment number 2 and this fragment's number 1, four bits
    // each; the high byte is the sequence number.
    EXPECT_EQ(0x0121, fmi);
    int last = 0, frag = 0, seq = 0;
    mme_unpack_fmi(fmi, &last, &frag, &seq);
    EXPECT_EQ(2, last);
    EXPECT_EQ(1, frag);
    EXPECT_EQ(1, seq);

    // The check is stricter than the parser: it refuses the all-zero address and dashes as
    // separators with 9, while the parser takes both. Null gives 1 from both.
    const struct {
        const char* text;
        int check;
        int parse;
    } cases[] = {
        {"00:b0:52:00:00:01", 0, 0}, {"FF:FF:FF:FF:FF:FF", 0, 0}, {"00:00:00:00:00:00", 9, 0},
        {"00-b0-52-00-00-01", 9, 0}, {"00:b0:52:00:00", 9, 1},    {"0g:b0:52:00:00:01", 9, 1},
        {"", 9, 1},                  {nullptr, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.check, mme_check_mac_str(c.text));
        uint8_t mac[6] = {};
        EXPECT_EQ(c.parse, mme_parse_mac(c.text, mac));
    }
    uint8_t mac[6];
    ASSERT_EQ(0, mme_parse_mac("00:B0:52:0a:Ff:01", mac));
    // 17 characters and the terminator.
    char text[18];
    ASSERT_EQ(0, mme_format_mac(mac, text));
    EXPECT_STREQ("00:b0:52:0a:ff:01", text);
}

TEST(MmeHelpers, FileChecksum) {
    // The running value is the complement of the words combined so far: 1 and 2 give 3, stored as
    // ~3. A start of 0 begins afresh. Under four bytes there is no whole word, so the call fails
    // and leaves 0xFFFFFFFF whatever the start was.
    const struct {
        Bytes data;
        uint32_t start;
        int rc;
        uint32_t running;
    } cases[] = {
        {{1, 0, 0, 0}, 0, 0, 0xFFFFFFFE},
        {{1, 0, 0, 0, 2, 0, 0, 0}, 0, 0, ~3u},
        {{1, 0, 0, 0, 2, 0, 0}, 0, 0, 0xFFFFFFFE},  // cut to whole words
        {{2, 0, 0, 0}, 0xFFFFFFFE, 0, ~3u},         // continues from the complement
        {{7}, 0, -1, 0xFFFFFFFF},
        {{7, 8, 9}, 5, -1, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        uint32_t running = c.start;
        EXPECT_EQ(c.rc, mme_file_checksum(c.data.data(), static_cast<uint32_t>(c.data.size()), &running));
        EXPECT_EQ(c.running, running);
    }
}

// Every fragment of a body as mme_send would put it on the wire.
std::vector<Bytes> frames(uint16_t type, size_t bodyLength, int mmv, int oui, int* count) {
    Bytes body(bodyLength);
    // Neighbouring bytes differ and the pattern repeats only after 256, so lost or shifted bytes
    // show up.
    for (size_t i = 0; i < bodyLength; ++i) body[i] = static_cast<uint8_t>(i * 7 + 1);
    // One spare byte, so that an empty body still has storage behind it.
    Bytes storage(body.size() + 1);
    MmeBuffer req;
    mme_buf_init(&req, type, storage.data(), static_cast<uint32_t>(storage.size()));
    uint32_t n;
    mme_push(&req, body.data(), static_cast<uint32_t>(body.size()), &n);
    const uint8_t src[6] = {2, 0, 0, 0, 0, 1}, dst[6] = {0, 0xB0, 0x52, 0, 0, 1};
    uint8_t frame[MME_FRAME_MAX];
    *count = mme_build_header(frame, &req, src, dst, static_cast<uint8_t>(mmv));
    std::vector<Bytes> out;
    // Carries the place in the body from one fragment to the next, so the fragments must be filled
    // in order.
    uint32_t pos = req.read_offset;
    Bytes joined;
    for (int k = 0; k < *count && k < MME_FRAGMENTS_MAX; ++k) {
        // The fixed header is 14 Ethernet bytes, one for the version and two for the type, 17 in
        // all; version 1 adds two of fragment info.
        int len = mme_fill_fragment(frame, &req, &pos, k, mmv == 1 ? 19 : 17, oui);
        out.emplace_back(frame, frame + len);
    }
    return out;
}

TEST(MmeFrames, HeaderAndFragments) {
    // A full frame is 1514 bytes. Types from 0xA000 up spend 22 on headers, leaving 1492 for the
    // body; the others spend 19, leaving 1495. One byte more starts a second frame, which is
    // padded to 64.
    const struct {
        uint16_t type;
        size_t body;
        int mmv;
        int fragments;
        std::vector<size_t> lengths;
    } cases[] = {
        {0xA000, 0, 1, 1, {64}},      {0x6000, 10, 1, 1, {64}},          {0x6000, 10, 0, 1, {62}},
        {0xA0FC, 1492, 1, 1, {1514}}, {0xA0FC, 1493, 1, 2, {1514, 64}},  {0x6000, 1495, 1, 1, {1514}},
        {0x6000, 1496, 1, 2, {1514, 64}}, {0xA4FC, 1492 * 16, 1, 16, {}}, {0xA4FC, 1492 * 16 + 1, 1, 17, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " body " + std::to_string(c.body) + " mmv " + std::to_string(c.mmv));
        int count = 0;
        std::vector<Bytes> fs = frames(c.type, c.body, c.mmv, 1, &count);
        EXPECT_EQ(c.fragments, count);
        // For 16 and 17 fragments only the count is checked. Four bits can number 16 fragments at
        // most.
        if (c.lengths.empty()) continue;
        ASSERT_EQ(c.lengths.size(), fs.size());
        Bytes joined;
        for (size_t k = 0; k < fs.size(); ++k) {
            const Bytes& f = fs[k];
            EXPECT_EQ(c.lengths[k], f.size());
            EXPECT_EQ(Bytes({0x88, 0xE1}), Bytes(f.begin() + 12, f.begin() + 14));
            EXPECT_EQ(c.mmv, f[14]);
            // The type goes out low byte first: 0xA0FC as FC, A0.
            EXPECT_EQ(c.type & 0xFF, f[15]);
            EXPECT_EQ(c.type >> 8, f[16]);
            size_t at = 17;
            if (c.mmv == 1) {
                // With two fragments this byte is 0x10 and then 0x11.
                EXPECT_EQ(((c.fragments - 1) << 4) | static_cast<int>(k), f[17]);
                EXPECT_EQ(c.fragments > 1 ? 1 : 0, f[18]);
                at = 19;
            }
            // The three vendor bytes are repeated in every fragment of such a type, so they are
            // skipped before the body is joined.
            if (c.type >= 0xA000) {
                EXPECT_EQ(Bytes({0x00, 0xB0, 0x52}), Bytes(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 3));
                at += 3;
            }
            joined.insert(joined.end(), f.begin() + static_cast<long>(at), f.end());
        }
        // The body in order, then only zero padding.
        for (size_t i = 0; i < joined.size(); ++i)
            ASSERT_EQ(i < c.body ? static_cast<uint8_t>(i * 7 + 1) : 0, joined[i]) << "at " << i;
    }
}

// A received frame under the request's MMV: runts are dropped before any
// field is read.
TEST(MmeFrames, ParseAndAccept) {
    const uint8_t from[6] = {0, 0xB0, 0x52, 0, 0, 1};
    const uint8_t other[6] = {0, 0xB0, 0x52, 0, 0, 9};
    // Builds 22 header bytes: two addresses of 6, then 10 for Ethernet type, version, message
    // type, fragment info and vendor bytes.
    auto make = [](uint16_t type, const uint8_t* src, int fmiByte, size_t payload) {
        Bytes f(6, 0xEE);
        f.insert(f.end(), src, src + 6);
        f.insert(f.end(), {0x88, 0xE1, 1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8),
                           static_cast<uint8_t>(fmiByte), 0, 0x00, 0x13, 0xD7});
        f.resize(f.size() + payload, 0x55);
        return f;
    };
    mme_internal::FrameView v;
    Bytes f = make(0xA021, from, 0x10, 5);
    ASSERT_TRUE(mme_internal::parseFrame(f.data(), f.size(), 1, &v));
    EXPECT_EQ(0xA021, v.mmtype);
    // The upper half of 0x10 is the last fragment's number, 1, hence two fragments.
    EXPECT_EQ(2, v.fragments);
    EXPECT_EQ(0, v.fragment);
    EXPECT_EQ(22u, v.payloadOffset);
    EXPECT_EQ(5u, v.payloadLength);
    EXPECT_TRUE(mme_internal::acceptsFrame(v, 0xA021, 0, from));
    // Type, fragment number and source must all match; each refusal here changes just one of them.
    EXPECT_FALSE(mme_internal::acceptsFrame(v, 0xA021, 1, from));
    EXPECT_FALSE(mme_internal::acceptsFrame(v, 0xA025, 0, from));
    EXPECT_FALSE(mme_internal::acceptsFrame(v, 0xA021, 0, other));
    Bytes any = make(0xA001, other, 0, 0);
    ASSERT_TRUE(mme_internal::parseFrame(any.data(), any.size(), 1, &v));
    // A frame of type 0xA001 is accepted although its source is not the expected station.
    EXPECT_TRUE(mme_internal::acceptsFrame(v, 0xA001, 0, from));
    for (size_t cut : {0u, 13u, 18u, 21u}) EXPECT_FALSE(mme_internal::parseFrame(f.data(), cut, 1, &v)) << cut;
    // Exactly 22 bytes is the shortest valid frame: all headers and no payload.
    EXPECT_TRUE(mme_internal::parseFrame(f.data(), 22, 1, &v));
    EXPECT_EQ(0u, v.payloadLength);
    Bytes wrongType = f;
    wrongType[13] = 0xE2;
    EXPECT_FALSE(mme_internal::parseFrame(wrongType.data(), wrongType.size(), 1, &v));
}

TEST(MmeFrames, OuiStatus) {
    // Sets only what the check needs: version, type 0xA001 and the vendor bytes at offsets 19 to
    // 21.
    auto frameWith = [](uint8_t a, uint8_t b, uint8_t c) {
        Bytes f(22, 0);
        f[14] = 1;
        f[15] = 0x01;
        f[16] = 0xA0;
        f[19] = a;
        f[20] = b;
        f[21] = c;
        return f;
    };
    Bytes d7 = frameWith(0x00, 0x13, 0xD7), b52 = frameWith(0x00, 0xB0, 0x52), odd = frameWith(1, 2, 3);
    const struct {
        std::vector<const Bytes*> seen;
        int status;
    } cases[] = {
        {{&d7}, MME_OUI_SEEN_13D7}, {{&d7, &d7}, MME_OUI_SEEN_13D7}, {{&b52, &b52}, MME_OUI_SEEN_B052},
        {{&d7, &b52}, MME_OUI_MIXED}, {{&b52, &d7}, MME_OUI_MIXED},  {{&odd}, MME_OUI_MIXED},
    };
    for (const auto& c : cases) {
        Buf buf(4);
        // The status builds up over the frames seen by one buffer, so each case starts with a new
        // one. Two different vendors give mixed in either order, and so does a single unknown one.
        for (const Bytes* f : c.seen) mme_check_oui(&buf.b, f->data());
        EXPECT_EQ(c.status, buf.b.oui_status);
    }
}

}  // namespace

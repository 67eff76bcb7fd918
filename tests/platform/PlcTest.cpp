// libplc against the simulated adapter on the far end of a veth pair, inside
// private namespaces: no frame leaves the test's own network namespace.

#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devctrl/devctrl.h"

#include "platform/libplc/libplc.h"
#include "platform/libplc/mme.h"
#include "support/FakePlcModem.h"
#include "support/Namespaces.h"
#include "support/SandboxRoot.h"
#include "support/TempDir.h"

using testsupport::FakePlcModem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Each test scripts a simulated adapter by giving a request type a handler with on(), calls the
// library on eth0, then checks the return code, the output buffers and the raw frames the adapter
// recorded. Replies are built by the adapter from a payload or a full frame description, with an
// optional delay in milliseconds. Because frames() keeps growing within a test, the code notes its
// size before a call to find that call's frames. The helpers build byte payloads, decode
// file-transfer requests and, for the last test, produce competing replies on a second interface.
const char kEth0Mac[] = "02:00:00:00:00:0a";
const char* const kModem = testsupport::kPlcModemMac;
// A second sender address. Its last byte, 0x77, is what the checks look for to tell this sender
// from the scripted adapter.
const uint8_t kStranger[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x77};

// Has to run before the modem is constructed, since the modem needs the veth pair to exist. The
// last test calls the underlying macro itself because it needs a second pair.
#define IN_VETH() RUN_IN_NAMESPACES(testsupport::kNsIpc | testsupport::kNsVeth, kEth0Mac)

// The steady clock keeps wall-clock changes out of the measurement. The cast truncates, so 99.9 ms
// reads as 99 and a check for at least 100 needs the full 100 ms.
long msSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Values wrap at 256: counting(513) runs 1 to 255, then 0, then starts again at 1. A shifted or
// truncated copy of a buffer then shows up as a mismatch.
Bytes counting(size_t n, uint8_t from = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Joins payload pieces. Braces and parentheses differ here: {12} is the single byte 12, while
// Bytes(12) is twelve zeros and Bytes(19, 0xEE) is nineteen copies of 0xEE.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(PlcWire, VersionAndNetworkInfo) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    Bytes version(64, 0);
    memcpy(version.data(), "MAC-7.1.1", 9);
    // The version text starts at offset 20, after one zero byte and 19 filler bytes. The filler is
    // 0xEE rather than zero, so reading the text from a wrong offset would be visible.
    modem.on(0xA000, [&](const Bytes& req) {
        return modem.confirmation(0xA001, cat({{0}, Bytes(19, 0xEE), version}), req);
    });
    // Two stations; the last one's gain is negative.
    Bytes station1 = cat({{1}, {2, 0, 0, 0, 0, 2}, {1, 0, 2, 0, 3, 0, 4, 0}, {12}});
    // A station record takes 16 bytes: one byte, a six-byte address, four little-endian words and
    // a signed gain. Here the last word is 8, 0, which gives 0x0008, and 0xF6 is 246 - 256 = -10.
    Bytes station2 = cat({{1}, {2, 0, 0, 0, 0, 3}, {5, 0, 6, 0, 7, 0, 8, 0}, {0xF6}});
    // The fixed part is 7 + 2 + 6 + 1 = 16 bytes, and its last byte is the station count. The
    // second record therefore begins at offset 32.
    modem.on(0xA0FC, [&](const Bytes& req) {
        return modem.confirmation(0xA0FD, cat({counting(7), {8, 9}, {0, 0xB0, 0x52, 0, 0, 1}, {2}, station1, station2}),
                                  req);
    });

    // Both input and output: it names the destination going in and holds the responder's address
    // coming out. Eighteen bytes fit 17 characters and the terminator.
    char mac[18] = "ff:ff:ff:ff:ff:ff";
    char text[64];
    ASSERT_EQ(0, libplc_get_version("eth0", mac, text));
    EXPECT_STREQ("MAC-7.1.1", text);
    EXPECT_STREQ(kModem, mac);  // broadcast answered: the responder is written back
    auto frames = modem.frames();
    ASSERT_EQ(1u, frames.size());
    // This request has no body, so the frame is the header plus padding up to 64 bytes.
    EXPECT_EQ(64u, frames[0].size());
    // In order: broadcast destination, eth0's own address as source, EtherType 0x88E1, a version
    // byte of 1, the type 0xA000 with its low byte first, two zero fragment bytes, and three fixed
    // bytes before the body. That makes the header 22 bytes long.
    EXPECT_EQ(Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x0a, 0x88, 0xE1, 1, 0x00, 0xA0, 0, 0,
                     0x00, 0x13, 0xD7}),
              Bytes(frames[0].begin(), frames[0].begin() + 22));

    LibplcNwInfo* info = new LibplcNwInfo;
    ASSERT_EQ(0, libplc_get_nw_info("eth0", kModem, info));
    EXPECT_EQ(2, info->station_count);
    EXPECT_EQ(3, info->stations[1].mac[5]);
    EXPECT_EQ(0x0008, info->stations[1].words[3]);
    EXPECT_EQ(-10, info->stations[1].gain);
    EXPECT_EQ(12, info->stations[0].gain);
    delete info;
}

namespace {

// One row: the request, the body it must send, the confirmation the modem
// gives, and what the caller gets.
struct Row {
    // The body is compared as a prefix of what was sent, and the rest of the sent body must be
    // zero. The expected output is compared only when rc is 0, so failing rows leave it empty.
    const char* name;
    uint16_t type;
    Bytes body;
    Bytes confirmation;
    // Each call sizes the output buffer itself before passing it to the library, because the sizes
    // differ from request to request.
    std::function<int(Bytes& out)> call;
    int rc;
    Bytes expected;  // the output's leading bytes
};

}  // namespace

TEST(PlcWire, FixedRequestTable) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    static Bytes in9 = counting(9, 0x10), in10 = counting(10, 0x20), in11 = counting(11, 0x30);
    static Bytes in1036 = counting(1036), a4f0 = counting(152);
    // The first two bytes are a little-endian selector. Selector 1 sends all nine bytes, while 2
    // and 3 send only the selector. The nines in those inputs would fail the zero-padding check if
    // they leaked into the frame.
    Bytes a410one = {1, 0, 2, 3, 4, 5, 6, 7, 8}, a410two = {2, 0, 9, 9, 9, 9, 9, 9, 9},
          a410three = {3, 0, 9, 9, 9, 9, 9, 9, 9};
    const char* ifc = "eth0";
    std::vector<Row> rows = {
        {"a008", 0xA008, {}, {0x42}, [&](Bytes& o) { o.resize(1); return libplc_req_a008(ifc, kModem, o.data()); }, 0, {0x42}},
        {"a008 short", 0xA008, {}, {}, [&](Bytes& o) { o.resize(1); return libplc_req_a008(ifc, kModem, o.data()); }, 5, {}},
        {"a01c", 0xA01C, {0x02, 0, 0, 0, 0, 0x0b}, counting(513),
         [&](Bytes& o) { o.resize(513); return libplc_req_a01c(ifc, kModem, "02:00:00:00:00:0b", o.data()); }, 0, counting(513)},
        {"a020", 0xA020, {}, {1, 2, 3, 4}, [&](Bytes& o) { o.resize(4); return libplc_req_a020(ifc, kModem, o.data()); }, 0, {1, 2, 3, 4}},
        {"a020 short", 0xA020, {}, {1, 2, 3}, [&](Bytes& o) { o.resize(4); return libplc_req_a020(ifc, kModem, o.data()); }, 1, {}},
        {"a024", 0xA024, {0x7f}, counting(65), [&](Bytes& o) { o.resize(65); return libplc_req_a024(ifc, kModem, 0x7f, o.data()); }, 0, counting(65)},
        {"a030", 0xA030, {}, counting(43), [&](Bytes& o) { o.resize(43); return libplc_req_a030(ifc, kModem, o.data()); }, 0, counting(43)},
        {"a100", 0xA100, in9, {9}, [&](Bytes& o) { o.resize(1); return libplc_req_a100(ifc, kModem, in9.data(), o.data()); }, 0, {9}},
        {"a104", 0xA104, in1036, {8}, [&](Bytes& o) { o.resize(1); return libplc_req_a104(ifc, kModem, in1036.data(), o.data()); }, 0, {8}},
        {"a108", 0xA108, {5}, counting(1028), [&](Bytes& o) { o.resize(1028); return libplc_req_a108(ifc, kModem, 5, o.data()); }, 0, counting(1028)},
        {"a10c", 0xA10C, {}, counting(7), [&](Bytes& o) { o.resize(7); return libplc_req_a10c(ifc, kModem, o.data()); }, 0, counting(7)},
        {"a410 s=1", 0xA410, a410one, {0}, [&](Bytes& o) { o.assign(14, 0xCC); return libplc_req_a410(ifc, kModem, a410one.data(), o.data()); }, 0, {0, 0xCC}},
        {"a410 s=2", 0xA410, {2, 0}, counting(14), [&](Bytes& o) { o.resize(14); return libplc_req_a410(ifc, kModem, a410two.data(), o.data()); }, 0, counting(14)},
        {"a410 s=3", 0xA410, {3, 0}, {7}, [&](Bytes& o) { o.resize(14); return libplc_req_a410(ifc, kModem, a410three.data(), o.data()); }, 0, {7}},
        {"a4f0", 0xA4F0, cat({{2, 1}, Bytes(a4f0.begin() + 2, a4f0.end())}), counting(153),
         [&](Bytes& o) { o.resize(153); Bytes in = a4f0; int rc = libplc_req_a4f0(ifc, kModem, in.data(), o.data());
             // the caller's copy is converted in place
             return rc == 0 && in[0] == 2 && in[1] == 1 ? 0 : 99; }, 0, counting(153)},
        {"a040 long form", 0xA040, {2, 0, 0, 1, 4, 5, 6, 7, 8, 9, 10}, cat({{0, 0}, counting(20)}),
         [&](Bytes& o) { o.assign(LIBPLC_A040_OUT_SIZE, 0); Bytes in = {2, 0, 0, 1, 4, 5, 6, 7, 8, 9, 10};
             // The long form's twenty bytes land at offset 58 of the output, behind the 2 result
             // bytes and the 56 bytes that the short form fills.
             int rc = libplc_req_a040(ifc, kModem, in.data(), o.data());
             // Joins the result bytes and the long-form area, 58 to 77, into one run that can be
             // compared with the confirmation. The untouched gap between them is left out.
             o = cat({Bytes(o.begin(), o.begin() + 2), Bytes(o.begin() + 58, o.begin() + 78)}); return rc; },
         0, cat({{0, 0}, counting(20)})},
        {"a040 short form", 0xA040, in11, cat({{0, 0}, counting(56)}),
         [&](Bytes& o) { o.assign(LIBPLC_A040_OUT_SIZE, 0); Bytes in = {1, 0, 0, 0, 4, 5, 6, 7, 8, 9, 10};
             // The short form's 56 bytes follow the two result bytes directly, so the output can
             // be compared without rearranging it.
             return libplc_req_a040(ifc, kModem, in.data(), o.data()); }, 0, cat({{0, 0}, counting(56)})},
        {"a040 result set", 0xA040, in11, {0, 3},
         [&](Bytes& o) { o.assign(LIBPLC_A040_OUT_SIZE, 0); Bytes in = {1, 0, 0, 0, 4, 5, 6, 7, 8, 9, 10};
             // A nonzero second byte in the confirmation is handed to the caller and is not a
             // failed call: the return code is still 0, and the byte after it keeps its initial
             // zero.
             return libplc_req_a040(ifc, kModem, in.data(), o.data()); }, 0, {0, 3, 0}},
    };
    // The a040 short-form rows send their own input, not in11.
    rows[16].body = {1, 0, 0, 0, 4, 5, 6, 7, 8, 9, 10};
    // These indexes are positions in the table, counted from 0. A row inserted above them moves
    // the two short-form rows, and the indexes have to move with them.
    rows[17].body = {1, 0, 0, 0, 4, 5, 6, 7, 8, 9, 10};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes payload = row.confirmation;
        // Rows that share a type, such as the three for 0xA410, depend on on() replacing the
        // earlier handler. A confirmation's type is the request's plus one, for example 0xA008 and
        // 0xA009.
        modem.on(row.type, [&modem, &row, payload](const Bytes& req) {
            return modem.confirmation(static_cast<uint16_t>(row.type + 1), payload, req);
        });
        // Earlier rows have already left frames behind, so this count is also the index of the
        // first frame that this row sends.
        size_t before = modem.frames().size();
        Bytes out;
        EXPECT_EQ(row.rc, row.call(out));
        // The argument is the total number of frames seen so far, not the number of new ones. A
        // failed ASSERT here ends the whole table and not just the row.
        ASSERT_TRUE(modem.waitFrames(before + 1, 2000));
        Bytes sent = FakePlcModem::body(modem.frames()[before]);
        ASSERT_GE(sent.size(), row.body.size());
        EXPECT_EQ(row.body, Bytes(sent.begin(), sent.begin() + static_cast<long>(row.body.size())));
        // Short bodies are padded to the minimum frame size. Requiring zeros there catches both
        // stray input bytes and leftover buffer contents reaching the wire.
        for (size_t i = row.body.size(); i < sent.size(); ++i) ASSERT_EQ(0, sent[i]) << "padding at " << i;
        if (row.rc == 0) {
            ASSERT_GE(out.size(), row.expected.size());
            EXPECT_EQ(row.expected, Bytes(out.begin(), out.begin() + static_cast<long>(row.expected.size())));
        }
    }
}

TEST(PlcWire, VariableCountsAcrossFragments) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    // 0xA034 with the largest counts its fields carry: several fragments.
    Bytes entries;
    // Each entry is 10 bytes: a little-endian word holding the index, four bytes, then a
    // little-endian 32-bit value. Bytes 5, 6, 7, 8 read back as 0x08070605.
    for (int i = 0; i < 255; ++i) entries.insert(entries.end(), {static_cast<uint8_t>(i), 0, 1, 2, 3, 4, 5, 6, 7, 8});
    // Every variable part follows its own count: 255 single bytes, 255 entries, then a bit count
    // of 0xFFFF. Since 65535 bits round up to 8192 bytes, the payload comes to 11017 bytes, more
    // than seven 1492-byte fragments can hold.
    Bytes a034 = cat({{1}, {1, 2, 3, 4}, {5}, {6}, {255}, Bytes(255, 0xAB), {255}, entries, {9, 9, 9, 9},
                      {0x78, 0x56, 0x34, 0x12}, {7}, {0xFF, 0xFF}, Bytes(8192, 0xCD)});
    modem.on(0xA034, [&](const Bytes& req) { return modem.confirmation(0xA035, a034, req); });
    auto* out = new LibplcA034Cnf;
    Bytes in10 = counting(10);
    ASSERT_EQ(0, libplc_req_a034("eth0", kModem, in10.data(), out));
    EXPECT_EQ(255, out->entry_count);
    // The last entry is checked because its position is right only if the 255 bytes before the
    // entries and the 254 earlier entries were all stepped over correctly.
    EXPECT_EQ(254, out->entries[254].word);
    EXPECT_EQ(0x08070605u, out->entries[254].value);
    EXPECT_EQ(0x12345678u, out->word2);
    EXPECT_EQ(0xFFFF, out->bit_count);
    // The last byte of the bit area, which is reached only when the bit count is rounded up to
    // whole bytes and the final fragment has been joined on.
    EXPECT_EQ(0xCD, out->bits[8191]);
    // A confirmation that stops inside an entry fails.
    Bytes cut(a034.begin(), a034.begin() + 300);
    // Entries start at offset 264, so 300 bytes hold three whole entries and six bytes of a
    // fourth. The count still says 255, and the call has to return 1 instead of reading on.
    modem.on(0xA034, [&](const Bytes& req) { return modem.confirmation(0xA035, cut, req); });
    EXPECT_EQ(1, libplc_req_a034("eth0", kModem, in10.data(), out));
    delete out;

    // The third byte is the count, here 255 two-byte items. The 1024 bytes at the end are 256
    // values of four bytes, so index 255 is the last. The total of 1540 bytes is again too long
    // for one 1492-byte fragment.
    Bytes a038 = cat({{1, 2, 255}, counting(510), {3, 4}, {5}, Bytes(1024, 0x11)});
    modem.on(0xA038, [&](const Bytes& req) { return modem.confirmation(0xA039, a038, req); });
    auto* o38 = new LibplcA038Cnf;
    Bytes in9 = counting(9);
    ASSERT_EQ(0, libplc_req_a038("eth0", kModem, in9.data(), o38));
    EXPECT_EQ(255, o38->count);
    EXPECT_EQ(0x0403, o38->word2);
    EXPECT_EQ(0x11111111u, o38->values[255]);
    delete o38;
}

TEST(PlcWire, DeadlinesAndDroppedFrames) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    char mac[18];
    char text[64];

    // Silent adapter: a version query gives up after 100 ms.
    snprintf(mac, sizeof mac, "%s", kModem);
    auto start = Clock::now();
    EXPECT_EQ(5, libplc_get_version("eth0", mac, text));
    long took = msSince(start);
    // The lower bound shows that the call really waited. The upper one is loose to allow for
    // scheduling, yet stays below the roughly two seconds other requests may take.
    EXPECT_GE(took, 100);
    EXPECT_LT(took, 1500);

    // Frames that are not the confirmation are dropped and the wait goes on
    // under the same deadline: a runt, another type, another fragment, another
    // sender, then the right one.
    modem.on(0xA020, [&](const Bytes& req) {
        std::vector<FakePlcModem::Reply> r;
        // Only the request's source address is sent back, so this frame ends before a destination,
        // source and EtherType could all fit.
        r.push_back({Bytes(req.begin() + 6, req.begin() + 12), 0});  // 6 bytes
        Bytes runt = modem.frame({0xA021, {}, 0, 1}, req);
        runt.resize(20);
        r.push_back({runt, 0});
        r.push_back({modem.frame({0xA025, {9, 9, 9, 9}}, req), 0});
        // The type and sender are right, but the fragment fields are 1 and 2 where a single-frame
        // reply has 0 and 1.
        r.push_back({modem.frame({0xA021, {8, 8, 8, 8}, 1, 2}, req), 0});
        FakePlcModem::Spec stranger{0xA021, {7, 7, 7, 7}};
        stranger.source = kStranger;
        r.push_back({modem.frame(stranger, req), 0});
        // The 300 ms delay puts the right answer clearly after the others. The elapsed-time check
        // below then proves that none of them ended the wait.
        r.push_back({modem.frame({0xA021, {1, 2, 3, 4}}, req), 300});
        return r;
    });
    uint8_t out4[4] = {};
    start = Clock::now();
    EXPECT_EQ(0, libplc_req_a020("eth0", kModem, out4));
    EXPECT_GE(msSince(start), 300);
    EXPECT_EQ(Bytes({1, 2, 3, 4}), Bytes(out4, out4 + 4));

    // A late version confirmation misses its 100 ms.
    modem.on(0xA000, [&](const Bytes& req) {
        return modem.confirmation(0xA001, cat({Bytes(20), Bytes(64, 'v')}), req, 300);
    });
    start = Clock::now();
    EXPECT_EQ(5, libplc_get_version("eth0", mac, text));
    // Returning before 300 ms shows that the call gave up on its own deadline and not because the
    // late reply came in.
    EXPECT_LT(msSince(start), 300);
    // The delayed confirmation is still to be sent at this point. Without this wait it could
    // answer the next version query, which accepts type 0xA001 from any sender.
    ASSERT_TRUE(modem.waitIdle(2000));

    // Type 0xA001 is taken from anyone.
    modem.on(0xA000, [&](const Bytes& req) {
        FakePlcModem::Spec s{0xA001, cat({Bytes(20), Bytes(64, 'w')})};
        s.source = kStranger;
        return std::vector<FakePlcModem::Reply>{{modem.frame(s, req), 0}};
    });
    // The address is reset to the scripted adapter, so the stranger's address below can only have
    // been written by the call. The 0xA020 request above dropped a reply from this same sender.
    snprintf(mac, sizeof mac, "%s", kModem);
    EXPECT_EQ(0, libplc_get_version("eth0", mac, text));
    EXPECT_STREQ("00:b0:52:00:00:77", mac);
    // All 64 bytes of the field are letters with no terminator, so the last one gives way to the
    // zero byte and 63 remain.
    EXPECT_EQ(std::string(63, 'w'), text);  // an unterminated text is cut to stay a text

    // A full response buffer ends the call with 2; the bytes that fit stay.
    uint8_t reqStore[16], respStore[3];
    MmeBuffer req, resp;
    mme_buf_init(&req, 0xA020, reqStore, sizeof reqStore);
    mme_buf_init(&resp, 0xA021, respStore, sizeof respStore);
    // Four bytes arrive for a response buffer that holds three, which is what makes mme_send
    // report that there is no room.
    modem.on(0xA020, [&](const Bytes& r) { return modem.confirmation(0xA021, {1, 2, 3, 4}, r); });
    uint8_t dst[6];
    mme_parse_mac(kModem, dst);
    EXPECT_EQ(MME_ERR_NO_ROOM, mme_send(&req, 0, "eth0", dst, &resp, 1, 0));
}

TEST(PlcWire, FailuresBeforeTheWire) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    char text[64];
    // Only three of the six address groups. The next two calls both use it, the second with a null
    // interface name as well.
    char bad[] = "00:b0:52";
    EXPECT_EQ(1, libplc_get_version("eth0", bad, text));
    EXPECT_EQ(1, libplc_get_version(nullptr, bad, text));
    uint8_t b;
    EXPECT_EQ(1, libplc_req_a008("eth0", "zz:zz:zz:zz:zz:zz", &b));
    EXPECT_EQ(1, libplc_req_a020("eth0", kModem, nullptr));
    EXPECT_EQ(1, libplc_req_a01c("eth0", kModem, "nonsense", nullptr));
    // The arguments are well formed here and only the interface does not exist. That gives 5,
    // while malformed or null arguments give 1.
    EXPECT_EQ(5, libplc_req_a008("nope0", kModem, &b));

    // A body that needs 17 fragments is refused and nothing is sent.
    std::vector<uint8_t> big(1492 * 16 + 1), store(big.size());
    // One fragment carries 1492 body bytes and sixteen is the limit, so 1492 * 16 + 1 = 23873
    // bytes is the smallest body that is too long.
    MmeBuffer req, resp;
    mme_buf_init(&req, 0xA4FC, store.data(), static_cast<uint32_t>(store.size()));
    uint32_t n;
    mme_push(&req, big.data(), static_cast<uint32_t>(big.size()), &n);
    uint8_t rs[8];
    mme_buf_init(&resp, 0xA4FD, rs, sizeof rs);
    uint8_t dst[6];
    mme_parse_mac(kModem, dst);
    EXPECT_EQ(MME_ERR_NO_ROOM, mme_send(&req, 0, "eth0", dst, &resp, 1, 0));
    // Without FMI a body has one frame only: a longer one is refused too.
    std::vector<uint8_t> standard(1496), standardStore(standard.size());
    MmeBuffer noFmi;
    mme_buf_init(&noFmi, 0x6000, standardStore.data(), static_cast<uint32_t>(standardStore.size()));
    mme_push(&noFmi, standard.data(), static_cast<uint32_t>(standard.size()), &n);
    // The size is judged before anything is sent. The check at the end of this test relies on that
    // for this request and for the oversized one before it.
    EXPECT_EQ(MME_ERR_NO_ROOM, mme_send(&noFmi, 0, "eth0", dst, &resp, 0, 0));
    // A send-only request after them is the first frame the modem sees.
    MmeBuffer small;
    uint8_t ss[4];
    mme_buf_init(&small, 0x6000, ss, sizeof ss);
    // No handler exists for 0x6000, so nothing will answer. The call still returns 0, because
    // send-only mode does not wait for a reply.
    EXPECT_EQ(0, mme_send(&small, MME_MODE_SEND_ONLY, "eth0", dst, &resp, 1, 0));
    ASSERT_TRUE(modem.waitFrames(1, 2000));
    // If any earlier call in this test had put a frame on the wire, that frame would be at index 0
    // in place of this one.
    EXPECT_EQ(0x6000, FakePlcModem::type(modem.frames()[0]));
    EXPECT_EQ(64u, modem.frames()[0].size());
}

TEST(PlcWire, Lists) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    LibplcVersionEntry* list = nullptr;
    // No device answers: 4 and an empty list after one quiet second.
    EXPECT_EQ(4, libplc_get_version_list("eth0", "ff:ff:ff:ff:ff:ff", &list));
    EXPECT_EQ(nullptr, list);

    // Builds a full list entry of 1 + 2 + 1 + 16 + 64 + 16 + 64 = 164 bytes, with the version text
    // at offset 20. The text field starts zeroed, so a version shorter than 64 characters stays
    // terminated.
    auto entry = [](const char* version) {
        Bytes v(64, 0);
        memcpy(v.data(), version, strlen(version));
        return cat({{0}, {1, 0}, {2}, Bytes(16, 3), v, Bytes(16, 4), Bytes(64, 5)});
    };
    // Two different senders answer with an unrelated type between them. The result must hold
    // exactly two entries in order of arrival, each with its sender's address.
    modem.on(0xA000, [&](const Bytes& req) {
        FakePlcModem::Spec second{0xA001, entry("second")};
        second.source = kStranger;
        return std::vector<FakePlcModem::Reply>{{modem.frame({0xA001, entry("first")}, req), 0},
                                                {modem.frame({0x6001, {1, 2, 3}}, req), 0},
                                                {modem.frame(second, req), 50}};
    });
    ASSERT_EQ(0, libplc_get_version_list("eth0", "ff:ff:ff:ff:ff:ff", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("first", list->version);
    EXPECT_EQ(1, list->mac[5]);
    ASSERT_NE(nullptr, list->next);
    EXPECT_STREQ("second", list->next->version);
    EXPECT_EQ(0x77, list->next->mac[5]);
    EXPECT_EQ(nullptr, list->next->next);
    // The caller owns the list, and this one call on its head releases every entry.
    libplc_free_version_list(list);

    // A short confirmation in the list: 5 and nothing handed out.
    modem.on(0xA000, [&](const Bytes& req) {
        // Thirty bytes end inside the version text, well short of the 164 that an entry needs.
        return std::vector<FakePlcModem::Reply>{{modem.frame({0xA001, Bytes(30)}, req), 0}};
    });
    // The pointer still refers to the list freed above. Clearing it lets the check below show that
    // the failed call handed nothing out.
    list = nullptr;
    EXPECT_EQ(5, libplc_get_version_list("eth0", "ff:ff:ff:ff:ff:ff", &list));
    EXPECT_EQ(nullptr, list);

    // Each reply is one byte followed by a six-byte address. Both come from the same sender and
    // both must appear, so entries are not merged by sender.
    modem.on(0xA500, [&](const Bytes& req) {
        return std::vector<FakePlcModem::Reply>{{modem.frame({0xA501, {3, 2, 0, 0, 0, 0, 9}}, req), 0},
                                                {modem.frame({0xA501, {4, 2, 0, 0, 0, 0, 8}}, req), 0}};
    });
    LibplcA500Entry* a500 = nullptr;
    ASSERT_EQ(0, libplc_req_a500_list("eth0", kModem, &a500));
    ASSERT_TRUE(a500 && a500->next);
    EXPECT_EQ(3, a500->byte);
    EXPECT_EQ(9, a500->mac[5]);
    EXPECT_EQ(4, a500->next->byte);
    libplc_free_a500_list(a500);
}

// Unrelated 0x88E1 traffic must not keep a list query waiting: only a taken
// confirmation starts a new second.
TEST(PlcWire, ListWaitIgnoresUnrelatedTraffic) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    // One complete 164-byte entry is followed by thirty unrelated frames, each with a 100 ms
    // delay. If those frames restarted the wait, the query would run on past its quiet second.
    modem.on(0xA000, [&](const Bytes& req) {
        std::vector<FakePlcModem::Reply> r = {{modem.frame({0xA001, Bytes(164)}, req), 0}};
        for (int i = 0; i < 30; ++i) r.push_back({modem.frame({0x6001, {1}}, req), 100});
        return r;
    });
    LibplcVersionEntry* list = nullptr;
    auto start = Clock::now();
    EXPECT_EQ(0, libplc_get_version_list("eth0", "ff:ff:ff:ff:ff:ff", &list));
    long took = msSince(start);
    // At least one full second must pass after the accepted entry. The upper bound leaves room for
    // scheduling but not for a wait that keeps restarting.
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 2500);
    libplc_free_version_list(list);
}

namespace {

// A decoded file-access request. The multi-byte fields are little-endian on the wire and held here
// in host order.
struct Transfer {
    uint16_t count;
    uint16_t fragment;
    uint32_t offset;
    uint32_t checksum;
    uint16_t length;
    Bytes data;
};

// The body starts with the operation, the file type and the parameter text. The transfer fields
// start at offset 34 and the data at 48. The body must hold at least 48 bytes plus the length it
// states.
Transfer readRequest(const Bytes& frame) {
    Bytes b = FakePlcModem::body(frame);
    Transfer t;
    t.count = static_cast<uint16_t>(b[34] | (b[35] << 8));
    t.fragment = static_cast<uint16_t>(b[36] | (b[37] << 8));
    // The highest byte is widened to unsigned before the shift, since moving a value of 0x80 or
    // more up by 24 would not fit a signed int. An offset of 1024 arrives as 0, 4, 0, 0.
    t.offset = b[38] | (b[39] << 8) | (b[40] << 16) | (static_cast<uint32_t>(b[41]) << 24);
    t.checksum = b[42] | (b[43] << 8) | (b[44] << 16) | (static_cast<uint32_t>(b[45]) << 24);
    t.length = static_cast<uint16_t>(b[46] | (b[47] << 8));
    t.data.assign(b.begin() + 48, b.begin() + 48 + t.length);
    return t;
}

// Lays out a 45-byte header with the count at 35, the fragment at 37 and the length at 43, low
// bytes first, then the data. The length is a separate argument so that a test can state one that
// disagrees with the data.
Bytes fileConfirmation(uint16_t count, uint16_t fragment, const Bytes& data, uint16_t length) {
    Bytes c(45, 0);
    c[35] = static_cast<uint8_t>(count);
    c[36] = static_cast<uint8_t>(count >> 8);
    c[37] = static_cast<uint8_t>(fragment);
    c[38] = static_cast<uint8_t>(fragment >> 8);
    c[43] = static_cast<uint8_t>(length);
    c[44] = static_cast<uint8_t>(length >> 8);
    return cat({c, data});
}

// Returns a heap object that the caller owns, and the callers put it straight into a unique_ptr.
// Clearing the whole struct first sets the received count and the data area to zero before each
// transfer.
LibplcFileAccessCmd* command(uint8_t op, uint8_t type, const std::string& file) {
    auto* cmd = new LibplcFileAccessCmd;
    memset(cmd, 0, sizeof *cmd);
    snprintf(cmd->name, sizeof cmd->name, "test");
    cmd->operation = op;
    cmd->file_type = type;
    snprintf(cmd->parameter, sizeof cmd->parameter, "param");
    snprintf(cmd->file_name, sizeof cmd->file_name, "%s", file.c_str());
    return cmd;
}

}  // namespace

TEST(PlcWire, FileTransfers) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    testsupport::TempDir dir;
    std::string src = dir.path() + "/send.bin";
    // Two full fragments of 1024 bytes and one single byte, which covers both the exact boundary
    // and the shortest possible tail.
    Bytes content = counting(2049);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the library opens it.
    std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());

    // Operation 0: the adapter acknowledges each fragment as sent.
    modem.on(0xA4FC, [&](const Bytes& req) {
        Transfer t = readRequest(req);
        return modem.confirmation(0xA4FD, fileConfirmation(t.count, t.fragment, {}, 0), req);
    });
    for (uint8_t type : {1, 2}) {
        SCOPED_TRACE(int(type));
        size_t before = modem.frames().size();
        std::unique_ptr<LibplcFileAccessCmd> cmd(command(0, type, src));
        ASSERT_EQ(0, libplc_vs_file_access_req("eth0", kModem, cmd.get()));
        auto frames = modem.frames();
        // Exactly three new frames, so no fragment was sent twice.
        ASSERT_EQ(before + 3, frames.size());
        const uint16_t lengths[] = {1024, 1024, 1};
        for (int k = 0; k < 3; ++k) {
            Transfer t = readRequest(frames[before + k]);
            EXPECT_EQ(3, t.count);
            EXPECT_EQ(k, t.fragment);
            EXPECT_EQ(k * 1024u, t.offset);
            EXPECT_EQ(lengths[k], t.length);
            EXPECT_EQ(Bytes(content.begin() + k * 1024, content.begin() + k * 1024 + lengths[k]), t.data);
            uint32_t sum = 0;
            mme_file_checksum(t.data.data(), t.length, &sum);
            // File type 2 sends a checksum of zero, while type 1 sends one computed over that
            // fragment alone and not over the file so far.
            EXPECT_EQ(type == 2 ? 0u : sum, t.checksum);
            Bytes body = FakePlcModem::body(frames[before + k]);
            EXPECT_EQ(Bytes({0, type, 'p', 'a', 'r', 'a', 'm', 0}), Bytes(body.begin(), body.begin() + 8));
        }
        // The last fragment is the single byte 1, for which type 1 carries 0xFFFFFFFF. This fixed
        // value does not depend on the checksum helper used in the loop above.
        EXPECT_EQ(type == 2 ? 0u : 0xFFFFFFFFu, readRequest(frames[before + 2]).checksum);
    }

    // Operation 7 writes the file anew, then appends; others fill the area.
    Bytes stored = counting(2500, 3);
    modem.on(0xA4FC, [&](const Bytes& req) {
        // The requested fragment number selects the slice: 1024, 1024, then 452 of the 2500 bytes.
        // It has to stay between 0 and 2, as the subtraction below would wrap for a higher one.
        Transfer t = readRequest(req);
        size_t from = t.fragment * 1024u;
        size_t n = std::min<size_t>(1024, stored.size() - from);
        return modem.confirmation(0xA4FD, fileConfirmation(3, t.fragment, Bytes(stored.begin() + from, stored.begin() + from + n), static_cast<uint16_t>(n)), req);
    });
    std::string dst = dir.path() + "/read.bin";
    // The old text shows that the first fragment replaces the file. If every fragment were
    // appended, these characters would still stand in front of the result.
    std::ofstream(dst) << "old content that must go";
    std::unique_ptr<LibplcFileAccessCmd> get(command(7, 1, dst));
    ASSERT_EQ(0, libplc_vs_file_access_req("eth0", kModem, get.get()));
    std::ifstream in(dst, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, got);
    std::unique_ptr<LibplcFileAccessCmd> mem(command(3, 1, ""));
    // A leftover count from an earlier use. Adding to it would give 2577 instead of 2500, so the
    // call has to start from zero.
    mem->received = 77;
    ASSERT_EQ(0, libplc_vs_file_access_req("eth0", kModem, mem.get()));
    EXPECT_EQ(2500, mem->received);
    EXPECT_EQ(stored, Bytes(mem->data, mem->data + 2500));

    // A file that won't open.
    std::unique_ptr<LibplcFileAccessCmd> missing(command(0, 1, dir.path() + "/none"));
    EXPECT_EQ(-1, libplc_vs_file_access_req("eth0", kModem, missing.get()));
    std::unique_ptr<LibplcFileAccessCmd> unterminated(command(3, 1, ""));
    // Fills the name to its last byte and leaves no terminator. Operation 3 has just worked with
    // an empty name, so the -1 comes from the unterminated field.
    memset(unterminated->file_name, 'a', sizeof unterminated->file_name);
    EXPECT_EQ(-1, libplc_vs_file_access_req("eth0", kModem, unterminated.get()));
    // A null adapter address gives 1 even though the same command gave -1 just before, so the
    // arguments are checked ahead of the file name.
    EXPECT_EQ(1, libplc_vs_file_access_req("eth0", nullptr, unterminated.get()));
}

// Adapters that would make the transfer loop for ever or read past the file.
TEST(PlcWire, HostileFileAdapters) {
    IN_VETH();
    FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    testsupport::TempDir dir;
    std::string src = dir.path() + "/send.bin";
    // 3000 bytes make three fragments of 1024, 1024 and 952. The send cases below answer with
    // counts or fragment numbers that do not match that.
    std::ofstream(src, std::ios::binary) << std::string(3000, 'x');
    struct Case {
        const char* name;
        uint8_t op;
        std::function<Bytes(const Transfer&)> answer;
    };
    // Each answer sees the decoded request and can therefore change its behaviour after fragment
    // 0. Operation 3 cases read into memory, and operation 0 cases send the file.
    const Case cases[] = {
        {"repeats fragment 0", 3, [](const Transfer&) { return fileConfirmation(5, 0, {1}, 1); }},
        {"jumps past its count", 3, [](const Transfer&) { return fileConfirmation(5, 9, {1}, 1); }},
        {"goes backwards", 3,
         [](const Transfer& t) { return fileConfirmation(5, t.fragment == 0 ? 2 : 1, {1}, 1); }},
        {"changes its count", 3,
         [](const Transfer& t) { return fileConfirmation(t.fragment == 0 ? 5 : 9, t.fragment, {1}, 1); }},
        {"oversized length", 3, [](const Transfer&) { return fileConfirmation(5, 0, Bytes(1025), 1025); }},
        {"count differs from the file's", 0, [](const Transfer& t) { return fileConfirmation(50, t.fragment, {}, 0); }},
        {"send: jumps past the file", 0,
         [](const Transfer& t) { return fileConfirmation(3, t.fragment == 0 ? 7 : t.fragment, {}, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modem.on(0xA4FC, [&modem, &c](const Bytes& req) {
            return modem.confirmation(0xA4FD, c.answer(readRequest(req)), req);
        });
        size_t before = modem.frames().size();
        std::unique_ptr<LibplcFileAccessCmd> cmd(command(c.op, 1, c.op == 0 ? src : ""));
        EXPECT_EQ(-1, libplc_vs_file_access_req("eth0", kModem, cmd.get()));
        // Each of these answers must be rejected by the second exchange at the latest. A third
        // request would mean that the transfer followed a bad fragment number or count.
        EXPECT_LE(modem.frames().size(), before + 2);
        // Lets outstanding replies finish, so that none of them is taken as an answer in the next
        // case.
        ASSERT_TRUE(modem.waitIdle(2000));
    }
    // The single exchange is tested directly with three malformed confirmations: a length of 1025
    // against a limit of 1024, 40 bytes where the header alone needs 45, and a stated length of 3
    // with only two data bytes. Each gives 5.
    uint8_t request[LIBPLC_FILE_REQ_SIZE] = {}, cnf[LIBPLC_FILE_CNF_SIZE], data[LIBPLC_FILE_FRAGMENT];
    modem.on(0xA4FC, [&](const Bytes& req) { return modem.confirmation(0xA4FD, fileConfirmation(5, 0, Bytes(1025), 1025), req); });
    EXPECT_EQ(5, libplc_vs_file_access_send_req("eth0", kModem, request, cnf, data));
    modem.on(0xA4FC, [&](const Bytes& req) { return modem.confirmation(0xA4FD, Bytes(40), req); });
    EXPECT_EQ(5, libplc_vs_file_access_send_req("eth0", kModem, request, cnf, data));
    modem.on(0xA4FC, [&](const Bytes& req) { return modem.confirmation(0xA4FD, fileConfirmation(1, 0, {1, 2}, 3), req); });
    EXPECT_EQ(5, libplc_vs_file_access_send_req("eth0", kModem, request, cnf, data));
    EXPECT_EQ(1, libplc_vs_file_access_send_req("eth0", kModem, nullptr, cnf, data));
}

namespace {

// Frames sent on an interface without listening to it.
class FrameSender {
public:
    explicit FrameSender(const char* ifname) {
        // With protocol 0 a packet socket receives nothing, so no queue of unread frames builds up
        // while it sends.
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        index_ = static_cast<int>(if_nametoindex(ifname));
    }
    ~FrameSender() {
        if (fd_ >= 0) close(fd_);
    }
    // An interface index of 0 means that the name was not found.
    bool ok() const { return fd_ >= 0 && index_ > 0; }
    // The frame already contains its link header, and its first six bytes serve as the
    // destination, so it must be at least that long. The result of sendto is dropped, as one lost
    // frame does not matter in a steady stream.
    void send(const Bytes& frame) const {
        struct sockaddr_ll to;
        memset(&to, 0, sizeof to);
        to.sll_family = AF_PACKET;
        to.sll_ifindex = index_;
        to.sll_halen = 6;
        memcpy(to.sll_addr, frame.data(), 6);
        ssize_t n = sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
        (void)n;
    }

private:
    int fd_ = -1;
    int index_ = 0;
};

// Every confirmation a request of the library waits for, each one that its
// unpacker takes whole.
std::vector<Bytes> everyConfirmation(const FakePlcModem& sender, const uint8_t* to) {
    const uint16_t types[] = {0xA001, 0xA009, 0xA01D, 0xA021, 0xA025, 0xA031, 0xA035, 0xA039, 0xA041,
                              0xA0FD, 0xA101, 0xA105, 0xA109, 0xA10D, 0xA411, 0xA4F1, 0xA4FD, 0xA501};
    Bytes version(64, 0);
    memcpy(version.data(), "intruder", 8);
    const Bytes intruderStation = cat({{1}, {0x00, 0xB0, 0x52, 0, 0, 0x66}, Bytes(8, 0), {0xB3}});  // gain -77
    std::vector<Bytes> out;
    for (uint16_t type : types) {
        Bytes payload;
        if (type == 0xA001) payload = cat({Bytes(20, 0), version});
        if (type == 0xA0FD) payload = cat({Bytes(15, 0), {1}, intruderStation});
        // Padding to 1100 bytes exceeds the longest fixed reply, 1028 bytes, and still fits one
        // frame. In the other types the zeros also make every count zero, so variable-length
        // replies parse completely.
        payload.resize(1100, 0);
        FakePlcModem::Spec s{type, payload};
        // The frames carry the real adapter's address as source. Only the interface they arrive on
        // sets them apart, which is exactly what is being tested.
        s.source = sender.mac();
        s.destination = to;
        out.push_back(sender.frame(s, {}));
    }
    return out;
}

// One call of each request kind on eth0, with its result when no adapter
// answers there.
struct AskEth0 {
    const char* name;
    std::function<int()> call;
    int silent;
};

// Every lambda keeps its buffers local, so the same entry can run on several threads at once
// without sharing any output.
std::vector<AskEth0> everyRequest() {
    const char* e = "eth0";
    return {
        {"version", [e] { char mac[18] = "00:b0:52:00:00:01"; char v[64]; return libplc_get_version(e, mac, v); }, 5},
        {"version to all", [e] { char mac[18] = "ff:ff:ff:ff:ff:ff"; char v[64]; return libplc_get_version(e, mac, v); }, 5},
        {"a008", [e] { uint8_t o; return libplc_req_a008(e, kModem, &o); }, 5},
        {"a01c", [e] { Bytes o(513); return libplc_req_a01c(e, kModem, kModem, o.data()); }, 1},
        {"a020", [e] { uint8_t o[4]; return libplc_req_a020(e, kModem, o); }, 1},
        {"a024", [e] { uint8_t o[65]; return libplc_req_a024(e, kModem, 1, o); }, 1},
        {"a030", [e] { uint8_t o[43]; return libplc_req_a030(e, kModem, o); }, 1},
        {"a034", [e] { std::unique_ptr<LibplcA034Cnf> o(new LibplcA034Cnf); Bytes in(10);
             return libplc_req_a034(e, kModem, in.data(), o.get()); }, 1},
        {"a038", [e] { std::unique_ptr<LibplcA038Cnf> o(new LibplcA038Cnf); Bytes in(9);
             return libplc_req_a038(e, kModem, in.data(), o.get()); }, 1},
        {"a040", [e] { Bytes o(LIBPLC_A040_OUT_SIZE); Bytes in(11); return libplc_req_a040(e, kModem, in.data(), o.data()); }, 1},
        {"nw info", [e] { std::unique_ptr<LibplcNwInfo> o(new LibplcNwInfo); return libplc_get_nw_info(e, kModem, o.get()); }, 1},
        {"a100", [e] { Bytes in(9); uint8_t o; return libplc_req_a100(e, kModem, in.data(), &o); }, 1},
        {"a104", [e] { Bytes in(1036); uint8_t o; return libplc_req_a104(e, kModem, in.data(), &o); }, 1},
        {"a108", [e] { Bytes o(1028); return libplc_req_a108(e, kModem, 1, o.data()); }, 1},
        {"a10c", [e] { uint8_t o[7]; return libplc_req_a10c(e, kModem, o); }, 1},
        {"a410", [e] { Bytes in = {2, 0}; uint8_t o[14]; return libplc_req_a410(e, kModem, in.data(), o); }, 1},
        {"a4f0", [e] { Bytes in(152), o(153); return libplc_req_a4f0(e, kModem, in.data(), o.data()); }, 1},
        {"file access exchange", [e] { Bytes req(LIBPLC_FILE_REQ_SIZE), cnf(LIBPLC_FILE_CNF_SIZE), d(LIBPLC_FILE_FRAGMENT);
             return libplc_vs_file_access_send_req(e, kModem, req.data(), cnf.data(), d.data()); }, 5},
        {"file access to memory", [e] { std::unique_ptr<LibplcFileAccessCmd> cmd(command(3, 1, ""));
             return libplc_vs_file_access_req(e, kModem, cmd.get()); }, -1},
        {"version list", [e] { LibplcVersionEntry* l = nullptr; int rc = libplc_get_version_list(e, "ff:ff:ff:ff:ff:ff", &l);
             // The result is saved before the list is freed. The free call also runs when nothing
             // answered and the pointer is still null.
             libplc_free_version_list(l); return rc; }, 4},
        {"a500 list", [e] { LibplcA500Entry* l = nullptr; int rc = libplc_req_a500_list(e, kModem, &l);
             libplc_free_a500_list(l); return rc; }, 5},
        {"gain", [] { return devctrl_get_plc_agc(); }, 0},
    };
}

}  // namespace

// An adapter on another interface that answers everything is never taken
// for the one asked on eth0, however busy it is; the adapter on eth0 is.
TEST(PlcWire, AnswersOnlyFromTheAskedInterface) {
    // The scripted adapter sits on plc0, opposite eth0, while plc1 belongs to the second pair and
    // carries only the competing frames.
    RUN_IN_NAMESPACES(testsupport::kNsIpc | testsupport::kNsSecondVeth, kEth0Mac);
    FakePlcModem modem;  // plc0, silent until scripted
    ASSERT_TRUE(modem.ok()) << modem.error();
    FrameSender other("plc1");
    ASSERT_TRUE(other.ok());
    const uint8_t everyone[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Broadcast as destination means that the frames cannot be ruled out by address, so the
    // library has to tell them apart by interface.
    const std::vector<Bytes> chatter = everyConfirmation(modem, everyone);
    std::atomic<bool> stop{false};
    std::thread chatterer([&] {
        while (!stop.load()) {
            for (const Bytes& f : chatter) other.send(f);
        }
    });
    testsupport::SandboxRoot sb;  // the gain query's board paths

    // Each kind several times, all at once: a call waits up to 2.1 s.
    const std::vector<AskEth0> asks = everyRequest();
    const int kRounds = 3;
    // The full size is allocated before the threads start. Each thread writes one int of its own,
    // so no lock is needed, and the values are read only after every join.
    std::vector<std::vector<int>> results(asks.size(), std::vector<int>(kRounds));
    std::vector<std::thread> callers;
    // There are 22 kinds with three rounds each, so 66 threads. Run together they take about as
    // long as the slowest call and not the sum of all. The indexes are captured by value because
    // the loops move on while the threads run.
    for (size_t i = 0; i < asks.size(); ++i) {
        for (int r = 0; r < kRounds; ++r)
            callers.emplace_back([&, i, r] { results[i][r] = asks[i].call(); });
    }
    for (std::thread& t : callers) t.join();
    for (size_t i = 0; i < asks.size(); ++i) {
        for (int r = 0; r < kRounds; ++r) EXPECT_EQ(asks[i].silent, results[i][r]) << asks[i].name << " round " << r;
    }

    // The adapter on eth0 answers beside the chatter and is heard alone.
    Bytes version(64, 0);
    memcpy(version.data(), "eth0 adapter", 12);
    // At 20 + 64 + 80 = 164 bytes the payload is long enough for a list entry, so one handler
    // serves both the single query and the list.
    modem.on(0xA000, [&](const Bytes& req) {
        return modem.confirmation(0xA001, cat({Bytes(20, 0), version, Bytes(80, 0)}), req);
    });
    modem.on(0xA0FC, [&](const Bytes& req) {
        return modem.confirmation(0xA0FD, cat({Bytes(15, 0), {1}, {1}, {0x00, 0xB0, 0x52, 0, 0, 2}, Bytes(8, 0), {0xFB}}),
                                  req);
    });
    modem.on(0xA500, [&](const Bytes& req) { return modem.confirmation(0xA501, {7, 2, 0, 0, 0, 0, 9}, req); });
    char mac[18] = "ff:ff:ff:ff:ff:ff";
    char text[64];
    EXPECT_EQ(0, libplc_get_version("eth0", mac, text));
    EXPECT_STREQ("eth0 adapter", text);
    // The gain comes from the station record sent above, where 0xFB is 251 - 256 = -5. The
    // competing replies would have given -77.
    EXPECT_EQ(-5, devctrl_get_plc_agc());
    LibplcVersionEntry* list = nullptr;
    EXPECT_EQ(0, libplc_get_version_list("eth0", "ff:ff:ff:ff:ff:ff", &list));
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("eth0 adapter", list->version);
    // A second entry would have to come from plc1, which keeps sending the same confirmation type
    // throughout the list query.
    EXPECT_EQ(nullptr, list->next);
    libplc_free_version_list(list);
    LibplcA500Entry* a500 = nullptr;
    EXPECT_EQ(0, libplc_req_a500_list("eth0", kModem, &a500));
    ASSERT_NE(nullptr, a500);
    EXPECT_EQ(7, a500->byte);
    EXPECT_EQ(nullptr, a500->next);
    libplc_free_a500_list(a500);

    // The flag is set and the thread joined before the sender, the frames and the flag itself go
    // out of scope, since the thread uses all three by reference.
    stop = true;
    chatterer.join();
}

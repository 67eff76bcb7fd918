// Board card input: MCU identifiers and Wiegand input, and the reader-chip
// fallback through the card-reader library's simulated chip.

#include <errno.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devctrl/devctrl.h"
#include "platform/devctrl/devctrl_internal.h"
#include "platform/log/log.h"
#include "support/BoardFakes.h"
#include "support/CardReaderRig.h"
#include "support/FakePlcModem.h"
#include "support/Namespaces.h"
#include "support/SimAppCards.h"
#include "support/SyslogCapture.h"

using testsupport::Bytes;
using testsupport::CardReaderRig;
using testsupport::FakeMcu;
using testsupport::SimClassicCard;
using testsupport::SimFelicaCard;
using testsupport::SimIso15693Tag;
using testsupport::SimPhoneCredential;
using testsupport::SimTypeACard;

namespace {

// Hardware version 1 lets devctrl_read_card fall back to the reader chip, which the rig simulates.
// The reset comes first so that no version or handle from another test is in use when the first
// call reads the sandbox.
class DevctrlCard : public ::testing::Test {
protected:
    void SetUp() override {
        devctrl_internal::resetState();
        rig.sandbox.write("/proc/misc0/hw_ver", "1\n");
    }
    void TearDown() override { devctrl_internal::resetState(); }

    // Opens the MCU handle without the read's first drain.
    void openMcu() { ASSERT_EQ(0, devctrl_mcu_req_5215(0)); }

    // Fills the structure with 0xAB before the call, so that a field the library forgets to set
    // can't pass for 0. The expected number is the return value, which may differ from the length
    // field.
    DevctrlCardData read(int expected) {
        DevctrlCardData card;
        memset(&card, 0xAB, sizeof card);
        EXPECT_EQ(expected, devctrl_read_card(&card));
        return card;
    }

    CardReaderRig rig;
};

// Copies without looking at the length field, so a test can also inspect bytes beyond it.
Bytes data(const DevctrlCardData& c, size_t n) {
    return Bytes(c.data, c.data + n);
}

}  // namespace

TEST_F(DevctrlCard, McuCardNeedsTwoReads) {
    FakeMcu mcu;
    mcu.pushCard({0x01, 0x99, 0x99, 0x99, 0x99});  // stale: drained at the first open
    openMcu();
    mcu.pushCard({0x01, 0xAA, 0xBB, 0xCC, 0xDD});
    mcu.pushCard({0x01, 0xAA, 0xBB, 0xCC, 0xDD});
    // An identifier counts after two equal reads. The first byte is dropped and the other four
    // become the data. The call returns 0 even with a card, so a caller has to look at the type;
    // the fifth data byte shows that the rest is cleared.
    DevctrlCardData card = read(0);
    EXPECT_EQ(0x8000u, card.type);
    EXPECT_EQ(4u, card.length);
    EXPECT_EQ(Bytes({0xAA, 0xBB, 0xCC, 0xDD, 0x00}), data(card, 5));
    EXPECT_EQ(0u, mcu.pending());
}

TEST_F(DevctrlCard, OneMcuReadReportsNoPhantomCard) {
    FakeMcu mcu;
    openMcu();
    mcu.pushCard({0x01, 0xAA, 0xBB, 0xCC, 0xDD});
    DevctrlCardData card = read(0);
    // The time-out found no card: nothing of the single read remains.
    EXPECT_EQ(0u, card.type);
    EXPECT_EQ(0u, card.length);

    // Bytes 0-2 zero: forgotten, never reported.
    mcu.pushCard({0x00, 0x00, 0x00, 0x01, 0x02});
    // Sent twice, so a missing second read can't be the reason why this identifier is dropped.
    mcu.pushCard({0x00, 0x00, 0x00, 0x01, 0x02});
    card = read(0);
    EXPECT_EQ(0u, card.type);
}

TEST_F(DevctrlCard, WiegandAtOnce) {
    FakeMcu mcu;
    openMcu();
    // Unlike a card identifier, Wiegand input is reported after a single message. The result and
    // the length are both 4, yet all eight bytes are delivered in the data.
    mcu.pushWiegand({1, 2, 3, 4, 5, 6, 7, 8});
    DevctrlCardData card = read(4);
    EXPECT_EQ(0x9000u, card.type);
    EXPECT_EQ(4u, card.length);
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), data(card, 8));
}

TEST_F(DevctrlCard, WithoutReaderChipDoubleReadsSpanCalls) {
    // Replaces the version from SetUp. This works because no call has read the version yet; once
    // read, it is kept.
    rig.sandbox.write("/proc/misc0/hw_ver", "6\n");
    FakeMcu mcu;
    openMcu();
    mcu.pushCard({0x02, 0x11, 0x22, 0x33, 0x44});
    // The first read returns empty-handed but its identifier is remembered, so the equal one in
    // the next call completes the pair. The transfer count at the end shows that the reader chip
    // was not asked.
    EXPECT_EQ(0u, read(0).type);
    mcu.pushCard({0x02, 0x11, 0x22, 0x33, 0x44});
    DevctrlCardData card = read(0);
    EXPECT_EQ(0x8000u, card.type);
    EXPECT_EQ(Bytes({0x11, 0x22, 0x33, 0x44}), data(card, 4));
    EXPECT_EQ(0, rig.adapter.transfers);
}

TEST_F(DevctrlCard, NoCardMarkerAndCardReadingOff) {
    FakeMcu mcu;
    openMcu();
    rig.sandbox.write("/tmp/no_card", "");
    // While the marker file exists the read fails with -1, and it still clears the structure.
    DevctrlCardData card = read(-1);
    EXPECT_EQ(0u, card.type);
    EXPECT_EQ(0u, card.length);
    std::filesystem::remove(rig.sandbox.path("/tmp/no_card"));

    // The switch takes 0 or 1; 2 is refused. With card reading off the read returns 0 and makes no
    // transfer to the reader chip.
    EXPECT_EQ(-1, devctrl_set_card_enable(2));
    EXPECT_EQ(0, devctrl_set_card_enable(0));
    read(0);
    EXPECT_EQ(0, rig.adapter.transfers);
}

TEST_F(DevctrlCard, MissingMcuOnlyWaits) {
    ASSERT_EQ(0, devctrl_set_card_enable(0));
    struct timespec a, b;
    // This clock counts processor time, not elapsed time, so a read that sleeps costs almost
    // nothing while one that spins on the missing device would go over the limit. For example,
    // 40,000,000 ns more is 40 ms.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
    read(0);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
    double cpuMs = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    EXPECT_LT(cpuMs, 100.0);
}

TEST_F(DevctrlCard, ChipFallbackTypesAndOptions) {
    const Bytes key = {1, 2, 3, 4, 5, 6};
    SimClassicCard classic({0xC1, 0xC2, 0xC3, 0xC4});
    classic.setKeys(2, key, key);
    rig.chip.addCard(&classic);

    // No MCU exists in this test, so the result comes from the simulated chip. Here the return
    // value equals the UID length, and the read has also written 1 to id_enable.
    DevctrlCardData card = read(4);
    EXPECT_EQ(0x7000u, card.type);
    EXPECT_EQ(4u, card.length);
    EXPECT_EQ(Bytes({0xC1, 0xC2, 0xC3, 0xC4}), data(card, 4));
    EXPECT_EQ("1\n", rig.sandbox.read("/proc/misc0/id_enable"));

    // An 8-byte ISO 14443 A result: shortened by options 1, 2, 4 and 5 only.
    cardreader_set_classic_block(1, key.data(), 9);
    // With a block and key configured, the same card gives 8 bytes and type 0x7002 instead of its
    // 4-byte UID and 0x7000.
    card = read(8);
    EXPECT_EQ(0x7002u, card.type);
    EXPECT_EQ(8u, card.length);
    struct Option {
        int (*set)(int);
        uint32_t length;
    } options[] = {{devctrl_set_card_option1, 4}, {devctrl_set_card_option2, 4}, {devctrl_set_card_option3, 8},
                   {devctrl_set_card_option4, 4}, {devctrl_set_card_option5, 4}};
    // An option shortens the length field while the return value stays 8. Each one is switched off
    // again before the next, so its effect is seen alone.
    for (const Option& o : options) {
        EXPECT_EQ(-1, o.set(2));
        ASSERT_EQ(0, o.set(1));
        card = read(8);
        EXPECT_EQ(o.length, card.length);
        ASSERT_EQ(0, o.set(0));
    }
    rig.chip.removeCards();

    struct Case {
        const char* name;
        std::unique_ptr<testsupport::SimCard> card;
        int result;
        uint32_t type;
    };
    // Case owns its card through a unique_ptr and can't be copied, so the entries are moved in one
    // by one and not given as an initializer list.
    std::vector<Case> cases;
    cases.push_back({"FeliCa", std::make_unique<SimFelicaCard>(Bytes(8, 0x31), Bytes(8, 0x32)), 8, 0x7003});
    cases.push_back({"ISO 15693", std::make_unique<SimIso15693Tag>(Bytes(8, 0x41)), 8, 0x7004});
    // This card and the next have the same UID and SAK 0x20; they differ in ATQA and ATS, and that
    // alone separates type 0x7006 from 0x7007.
    cases.push_back({"DESFire-like", std::make_unique<SimTypeACard>(Bytes{4, 5, 6, 7, 8, 9, 10}, 0x0344, 0x20,
                                                                    Bytes{0x02, 0x00}),
                     7, 0x7006});
    cases.push_back({"ATS of five", std::make_unique<SimTypeACard>(Bytes{4, 5, 6, 7, 8, 9, 10}, 0x0304, 0x20,
                                                                   Bytes{0x05, 0x78, 0x80, 0x70, 0x02}),
                     7, 0x7007});
    // A UID of zeros is treated as no card, even though the chip found one: result, type and
    // length are 0.
    cases.push_back({"all-zero UID", std::make_unique<SimTypeACard>(Bytes{0, 0, 0, 0}, 0x0004, 0x08), 0, 0});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chip is given plain pointers, so the previous card is taken out before the next is
        // read.
        rig.chip.removeCards();
        rig.chip.addCard(c.card.get());
        card = read(c.result);
        EXPECT_EQ(c.type, card.type);
        EXPECT_EQ(static_cast<uint32_t>(c.result), card.length);
    }

    rig.chip.removeCards();
    SimPhoneCredential phone({1, 2, 3, 4, 5, 6, 7, 8});
    rig.chip.addCard(&phone);
    // Phone credentials have a switch of their own, turned on here before the read.
    cardreader_set_phone_credential(1);
    card = read(8);
    EXPECT_EQ(0x7001u, card.type);
}

namespace {

// An MCU whose handle stays readable while its reads never make a card
// report. After a few seconds it goes quiet, so a read that follows it for
// ever shows as a late return instead of a hung test.
class StuckMcu : public testsupport::FakeBoardDevice {
public:
    // NoData answers without filling the buffer, FailingReads fails with EIO, and NewIdEveryRead
    // gives identifiers that never come twice in a row, so the two equal reads needed for a card
    // don't happen.
    enum Mode { NoData, FailingReads, NewIdEveryRead };
    explicit StuckMcu(Mode mode) : FakeBoardDevice("/dev/gd32"), mode_(mode) {}

    int open(int flags) override {
        int fd = FakeBoardDevice::open(flags);
        // One byte from the far end makes the handle readable. As it stays unread, a poll reports
        // input again and again.
        uint8_t b = 1;
        ssize_t n = ::write(peer(), &b, 1);  // never taken while stuck
        (void)n;
        return fd;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        ++reads;
        auto now = std::chrono::steady_clock::now();
        // Time runs from the first request, so slow setup does not shorten the stuck phase. After
        // 3 s the byte is taken and the handle goes quiet.
        if (reads == 1) start_ = now;
        if (!quiet_ && now - start_ > std::chrono::seconds(3)) {
            uint8_t b;
            ssize_t n = ::read(fd, &b, 1);
            (void)n;
            quiet_ = true;
        }
        if (quiet_ || mode_ == NoData) return 0;
        if (mode_ == FailingReads) {
            errno = EIO;
            return -1;
        }
        if (request == FakeMcu::kReadCard) {
            // The last byte is the request count modulo 256, so neighbouring identifiers differ
            // even where it wraps from 255 to 0.
            const uint8_t id[5] = {1, 2, 3, 4, static_cast<uint8_t>(reads)};
            memcpy(arg, id, sizeof id);
        }
        return 0;
    }

    long reads = 0;

private:
    Mode mode_;
    bool quiet_ = false;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

TEST_F(DevctrlCard, StuckMcuEndsAsNoCard) {
    const struct {
        const char* name;
        StuckMcu::Mode mode;
    } cases[] = {{"readable without data", StuckMcu::NoData},
                 {"reads fail", StuckMcu::FailingReads},
                 {"a new identifier at every read", StuckMcu::NewIdEveryRead}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devctrl_internal::resetState();
        StuckMcu mcu(c.mode);
        testsupport::ClearSyslog();
        auto start = std::chrono::steady_clock::now();
        DevctrlCardData card = read(0);
        long ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(0u, card.type);
        EXPECT_EQ(0u, card.length);
        // The read gives up after 1000 ms of useless input. 2500 ms leaves room for a slow machine
        // but stays below the 3 s at which the fake falls silent, so a read that only ends because
        // of that silence fails here.
        EXPECT_LT(ms, 2500);
        EXPECT_GT(mcu.reads, 2);
        int lines = 0;
        for (const std::string& line : testsupport::SyslogLines())
            lines += line.find("MCU input without a card report for 1000 ms, no card") != std::string::npos;
        // One line per read, not one per useless request.
        EXPECT_EQ(1, lines);
        // Drops the handle while the fake still exists; the next case then opens its own.
        devctrl_internal::resetState();
    }
}

namespace {

const char kEth0Mac[] = "02:00:00:00:00:0b";

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One station record has 1 + 6 + 8 + 1 = 16 bytes, with the gain in the last.
Bytes station(uint8_t last, uint8_t gain) {
    return cat({{1}, {0x00, 0xB0, 0x52, 0, 0, last}, Bytes(8, 0), {gain}});
}

}  // namespace

TEST(DevctrlPlcGain, LastStationsSignedGain) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc | testsupport::kNsVeth, kEth0Mac);
    testsupport::SandboxRoot sb;
    testsupport::FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    Bytes version(64, 'v');  // no terminator of its own
    modem.on(0xA000, [&](const Bytes& req) {
        return modem.confirmation(0xA001, cat({{0}, Bytes(19, 0), version}), req);
    });
    // The gains are signed bytes: 0xF0 is -16 and 0xFB is -5. The handler holds this vector by
    // reference, so clearing it later changes the replies.
    std::vector<Bytes> stations = {station(2, 0xF0), station(3, 0xFB)};
    modem.on(0xA0FC, [&](const Bytes& req) {
        // The fixed part is 7 + 2 + 6 + 1 = 16 bytes, with the station count last; two stations
        // bring the body to 48.
        Bytes body = cat({Bytes(7, 0), {0, 0}, {0x00, 0xB0, 0x52, 0, 0, 1}, {static_cast<uint8_t>(stations.size())}});
        for (const Bytes& s : stations) body.insert(body.end(), s.begin(), s.end());
        return modem.confirmation(0xA0FD, body, req);
    });
    log_set_level(6);  // the station lines are info lines
    testing::internal::CaptureStdout();
    // The result is the gain of the last station, -5, not the lowest or a sum. The version text
    // has 64 characters without a terminator, and 63 of them are printed.
    EXPECT_EQ(-5, devctrl_get_plc_agc());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Get mac 00:b0:52:00:00:01 version:" + std::string(63, 'v') + " ret=0\n"));
    EXPECT_NE(std::string::npos, out.find("get  00:b0:52:00:00:01  nw info success\n"));
    EXPECT_NE(std::string::npos, out.find("mac: 00:b0:52:00:00:02, agc: -16"));
    EXPECT_NE(std::string::npos, out.find("mac: 00:b0:52:00:00:03, agc: -5"));
    log_set_level(3);

    stations.clear();
    EXPECT_EQ(0, devctrl_get_plc_agc());
    // A confirmation too short for the stations it announces.
    modem.on(0xA0FC, [&](const Bytes& req) {
        // Byte 15 announces 3 stations, 48 bytes, but just 16 follow. The result is 0 and not -16,
        // so the one complete record is not used either.
        return modem.confirmation(0xA0FD, cat({Bytes(15, 0), {3}, station(2, 0xF0)}), req);
    });
    EXPECT_EQ(0, devctrl_get_plc_agc());
}

TEST(DevctrlPlcGain, SilentAdapter) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc | testsupport::kNsVeth, kEth0Mac);
    testsupport::FakePlcModem modem;
    ASSERT_TRUE(modem.ok()) << modem.error();
    // The modem has no handlers and confirms nothing. The result is the same 0 as for an empty
    // station list, so a caller can't tell the two apart.
    EXPECT_EQ(0, devctrl_get_plc_agc());
}

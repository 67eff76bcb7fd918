// The card-reader bus and chip layers against the simulated chip on a fake
// I2C adapter.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/CardReaderRig.h"
#include "support/ChildProcess.h"

using namespace cardreader_internal;
using testsupport::Bytes;
using testsupport::CardReaderRig;
using testsupport::FakeI2cAdapter;
using testsupport::SandboxRoot;
using testsupport::SimReaderChip;
using testsupport::SimTypeACard;

namespace {

// Renders the chip's register writes in order as "REG=VALUE" hex pairs, the form the expected
// strings below use. A pair with its leading space and terminator takes 7 bytes, so it fits in
// part.
std::string writesText(const SimReaderChip& chip) {
    std::string text;
    char part[8];
    for (auto [reg, value] : chip.writes) {
        snprintf(part, sizeof part, "%s%02X=%02X", text.empty() ? "" : " ", reg, value);
        text += part;
    }
    return text;
}

}  // namespace

// Version 0x20 selects the FM17660 and 0xF0 the FM17660K, while 0x55 matches neither. Version 0x00
// depends on register 0x37 as well: it is accepted with 0x00 there and refused with 0x18 or 0x19.
TEST(CardReaderProbe, VersionRegisterDecidesTheChip) {
    struct Case {
        int simType;
        uint8_t version, reg37;
        int open, chipType;
    } cases[] = {
        {1, 0x20, 0x00, 0, CARDREADER_CHIP_FM17660},  {1, 0x00, 0x00, 0, CARDREADER_CHIP_FM17660},
        {1, 0x00, 0x18, -1, -1},                      {1, 0x00, 0x19, -1, -1},
        {3, 0xF0, 0x00, 0, CARDREADER_CHIP_FM17660K}, {1, 0x55, 0x00, -1, -1},
    };
    for (const Case& c : cases) {
        CardReaderRig rig(c.simType);
        // The registers must be set before the open, since that is when the probes read them.
        rig.chip.setReg(0x7F, c.version);
        rig.chip.setReg(0x37, c.reg37);
        SCOPED_TRACE(c.version);
        EXPECT_EQ(c.open, rig.open());
        EXPECT_EQ(c.chipType, cardreader_get_chip_type());
        // A refused probe leaves nothing open, so closing then fails as well.
        EXPECT_EQ(c.open == 0 ? 0 : -1, cardreader_close());
    }
}

TEST(CardReaderProbe, LogsEachChipsVersionRead) {
    CardReaderRig rig(3);
    ASSERT_EQ(0, rig.open());
    // The FM17660 probe runs first and reads the version without error, but refuses 0xF0; the
    // FM17660K probe then reads it again and accepts it. Hence two lines for one successful open.
    EXPECT_EQ((std::vector<std::string>{"[FM17660]ret = 0 CHIP VERSION REGISTER: f0\r\n",
                                        "[FM17660K]ret = 0 CHIP VERSION REGISTER: f0\r\n"}),
              CardReaderRig::log());

    // A chip that NAKs its address: the read fails after six tries.
    rig.clearLogs();
    FakeI2cAdapter other("/dev/i2c-3", &rig.chip, 0x28);
    EXPECT_EQ(-1, cardreader_open("/dev/i2c-3"));
    EXPECT_EQ("[FM17660]ret = -1 CHIP VERSION REGISTER: ff\r\n", CardReaderRig::log().at(0));
    // Two probes with one version read each, at six tries a read, make 12 transfers.
    EXPECT_EQ(12, other.transfers);
}

TEST(CardReaderBus, DeviceListStartsWithI2c1AndFollowsNameOrder) {
    SandboxRoot sb;
    // A match needs "i2c" anywhere in the name, so xi2cy is listed, but the hidden file is not.
    // The fixed first entry is not removed from the sorted rest, which is why /dev/i2c-1 appears
    // twice.
    for (const char* name : {"i2c-2", "i2c-0", ".i2c-hidden", "spidev0.0", "xi2cy", "i2c-1"})
        sb.write(std::string("/dev/") + name, "");
    sb.write("/dev/i2c-" + std::string(30, 'x'), "");  // does not fit a slot
    BusDeviceList first, second;
    buildDeviceList(kBusI2c, &first);
    buildDeviceList(kBusI2c, &second);
    std::vector<std::string> paths(first.paths, first.paths + first.count);
    EXPECT_EQ((std::vector<std::string>{"/dev/i2c-1", "/dev/i2c-0", "/dev/i2c-1", "/dev/i2c-2", "/dev/xi2cy"}), paths);
    // Compares the whole structure, unused slots and the bytes behind each string included, so
    // building a list must leave no stray memory in it.
    EXPECT_EQ(0, memcmp(&first, &second, sizeof first));

    buildDeviceList(kBusSpi, &first);
    // One matching file gives two entries; the file found is at index 1, behind the leading one.
    EXPECT_EQ(2, first.count);
    EXPECT_STREQ("/dev/spidev0.0", first.paths[1]);

    // Thirty more files are more than the list holds: the count stops at the limit instead of
    // running past the array.
    for (int i = 0; i < 30; ++i) sb.write("/dev/i2c-" + std::to_string(10 + i), "");
    buildDeviceList(kBusI2c, &first);
    EXPECT_EQ(kDeviceListMax, first.count);
}

TEST(CardReaderBus, InitScansTheListAndKeepsAnOpenChip) {
    CardReaderRig rig(3, "/dev/i2c-7");
    // The scan lists the device directory; the fake serves its entry. A plain
    // file where an adapter might be is opened, probed and closed.
    rig.sandbox.write("/dev/i2c-7", "");
    // In name order this file comes before i2c-7, so the scan must get past a failed probe to
    // reach the chip.
    rig.sandbox.write("/dev/i2c-0", "");
    ASSERT_EQ(0, cardreader_init());
    EXPECT_EQ(CARDREADER_CHIP_FM17660K, cardreader_get_chip_type());
    // Descriptor 0 stands for "nothing open" in this layer, so an open bus has to be above it.
    EXPECT_GT(busFd(), 0);

    long transfers = rig.adapter.transfers;
    EXPECT_EQ(0, cardreader_init());
    // An unchanged transfer count shows that the second init neither probes nor scans again.
    EXPECT_EQ(transfers, rig.adapter.transfers);
    EXPECT_EQ(CARDREADER_CHIP_FM17660K, cardreader_get_chip_type());

    EXPECT_EQ(0, cardreader_close());
    // The first close clears the selection and the bus address, so a second one has nothing to
    // close and fails.
    EXPECT_EQ(-1, cardreader_close());
    EXPECT_EQ(0, busAddress());
}

TEST(CardReaderBus, InitWithoutAChipFails) {
    SandboxRoot sb;
    // The chip selection is global to the process and no rig is built here, so whatever an earlier
    // test left must be cleared first.
    resetChipState();
    EXPECT_EQ(-1, cardreader_init());
    EXPECT_EQ(-1, cardreader_get_chip_type());
}

TEST(CardReaderBus, OpenIndexChecksItsSlotsAndThePath) {
    CardReaderRig rig(3);
    const char path[] = "/dev/i2c-1";
    // The length passed on leaves out the terminator: 10 for this path.
    const int n = sizeof path - 1;
    EXPECT_EQ(-1, cardreader_open_index(1, 3, path, n));
    EXPECT_EQ(-1, cardreader_open_index(3, 3, path, n));
    EXPECT_EQ(-1, cardreader_open_index(0, 2, path, n));
    EXPECT_EQ(-1, cardreader_open_index(0, 5, path, n));
    EXPECT_EQ(-1, cardreader_open_index(0, -1, path, n));
    // All five refusals above come from the index checks alone, before the device is opened.
    EXPECT_EQ(0, rig.adapter.opens);
    // Its probe must answer: the FM17660 probe refuses version 0xF0.
    EXPECT_EQ(-1, cardreader_open_index(0, 1, path, n));
    EXPECT_EQ(-1, cardreader_get_chip_type());
    EXPECT_EQ(0, busFd());
    // The same path succeeds with the right chip index, so the failed probe just before must have
    // released the bus.
    EXPECT_EQ(0, cardreader_open_index(0, 3, path, n));
    EXPECT_EQ(CARDREADER_CHIP_FM17660K, cardreader_get_chip_type());

    // Device paths of more than 16 characters are refused before any open.
    FakeI2cAdapter longer("/dev/i2c-12345678", &rig.chip);
    // This path has 9 + 8 = 17 characters, one over the limit.
    EXPECT_EQ(-1, cardreader_open("/dev/i2c-12345678"));
    EXPECT_EQ(0, longer.opens);
}

TEST(CardReaderBus, NothingSelectedMeansMinusOneAndNoTraffic) {
    CardReaderRig rig;
    uint8_t buffer[8] = {};
    EXPECT_EQ(-1, cardreader_load_protocol(1));
    EXPECT_EQ(-1, cardreader_reset());
    EXPECT_EQ(-1, cardreader_transceive(buffer, 1, buffer, sizeof buffer));
    EXPECT_EQ(-1, cardreader_control(3, buffer, 1, sizeof buffer));
    // These two return nothing, so the transfer count at the end is the only check on them.
    cardreader_field_on();
    cardreader_field_off();
    uint8_t value = 0;
    EXPECT_EQ(-1, cardreader_read_reg(0x7F, &value));
    EXPECT_EQ(-1, cardreader_write_reg(0x00, 0));
    EXPECT_EQ(0, rig.adapter.transfers);
}

TEST(CardReaderBus, SixTriesPerTransfer) {
    CardReaderRig rig;
    ASSERT_EQ(0, rig.open());
    long before = rig.adapter.transfers;
    uint8_t value = 0;
    // Five refusals leave the sixth try to succeed; six use up all the tries. Both calls therefore
    // cost six transfers, which gives the 12 checked below.
    rig.adapter.refuse = 5;
    EXPECT_EQ(0, cardreader_read_reg(0x7F, &value));
    EXPECT_EQ(0x20, value);
    rig.adapter.refuse = 6;
    EXPECT_EQ(-1, cardreader_write_reg(0x01, 0x42));
    EXPECT_EQ(before + 12, rig.adapter.transfers);
    EXPECT_EQ(0, rig.chip.reg(0x01));

    // From 0x00, setting 0x81 gives 0x81, and clearing 0x01 then leaves 0x80: the other bits are
    // kept.
    EXPECT_EQ(0, cardreader_set_reg_bits(0x01, 0x81));
    EXPECT_EQ(0, cardreader_clear_reg_bits(0x01, 0x01));
    EXPECT_EQ(0x80, rig.chip.reg(0x01));

    // Block access: the register in front; 257 bytes after it at most.
    uint8_t block[258] = {1, 2, 3};
    EXPECT_EQ(0, cardreader_write_block(0x10, block, 3));
    // The register address advances with each byte, so 1, 2, 3 land in 0x10, 0x11 and 0x12.
    EXPECT_EQ(3, rig.chip.reg(0x12));
    uint8_t answer[3] = {};
    EXPECT_EQ(0, cardreader_write_read_block(0x10, nullptr, 0, answer, 3));
    EXPECT_EQ(0, memcmp(block, answer, 3));
    before = rig.adapter.transfers;
    EXPECT_EQ(0, cardreader_write_block(0x05, block, 257));
    EXPECT_EQ(-1, cardreader_write_block(0x05, block, 258));
    // Only the 257-byte write reached the bus; the longer one was refused without a transfer.
    EXPECT_EQ(before + 1, rig.adapter.transfers);
}

TEST(CardReaderChip, ProtocolLoadsWriteTheTablesSequences) {
    // The opening writes shared by both chips for each protocol type. Type 8 also sets 0x04 in
    // register 0x75 here, and its sequences clear it again near the end.
    const std::string k1 = "00=1F 00=00 02=10 05=00 05=00 00=0D ";
    const std::string k5 = "00=1F 00=00 02=10 05=04 05=04 00=0D ";
    const std::string k8 = "00=1F 75=04 00=00 02=10 05=13 05=13 00=0D ";
    const std::string k10 = "00=1F 00=00 02=10 05=0A 05=0A 00=0D ";
    struct Case {
        int chip, type;
        std::string writes;
    } cases[] = {
        {1, 1, k1 + "61=80 62=80 28=89 29=00 2A=01 2B=0F 29=80 39=00 39=00 33=C0 00=00 28=89"},
        {1, 5, k5 + "39=00 39=0A 33=00 28=8F 29=CC 2A=01 2B=0F 61=80 62=80 00=00 28=8F"},
        {1, 8, k8 + "29=14 39=00 39=01 61=FF 62=80 75=00 00=00 28=08"},
        {1, 10, k10 + "39=00 39=00 29=60 2A=01 2B=06 61=80 62=FF 5F=08 77=00 28=81 00=00 28=89"},
        {3, 1, k1 + "28=04 29=FF 2A=00 39=1F 5F=08 61=FF 62=C0 77=80 33=C0 0B=00 00=00 28=07"},
        {3, 5, k5 + "28=00 29=FF 2A=14 39=1F 5F=08 61=FF 62=C0 77=80 00=00 28=03"},
        {3, 8, k8 + "29=FF 2A=14 39=00 39=27 33=00 61=FF 62=80 5F=08 75=00 00=00 28=03"},
        {3, 10, k10 + "39=00 39=27 33=00 29=FF 2A=00 2B=06 61=FF 62=80 5F=08 77=00 00=00 28=03"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chip) + "/" + std::to_string(c.type));
        CardReaderRig rig(c.chip);
        ASSERT_EQ(0, rig.open());
        // Drops the traffic of the open, so that the writes compared below are those of the load
        // alone.
        rig.clearLogs();
        CardReaderRig::sleptMs() = 0;
        EXPECT_EQ(0, cardreader_load_protocol(c.type));
        // The last write in each sequence turns the field on by adding bits to register 0x28: 0x08
        // on chip 1, so 81 becomes 89, and 0x03 on chip 3, so 04 becomes 07.
        EXPECT_EQ(c.writes, writesText(rig.chip));
        EXPECT_TRUE(rig.chip.fieldOn());
        EXPECT_EQ(8, CardReaderRig::sleptMs());  // soft reset, load, field on

        // Reset: field off, 10 ms.
        rig.clearLogs();
        CardReaderRig::sleptMs() = 0;
        EXPECT_EQ(0, cardreader_reset());
        EXPECT_FALSE(rig.chip.fieldOn());
        EXPECT_EQ(std::vector<std::string>{"off"}, rig.chip.air);
        EXPECT_EQ(10, CardReaderRig::sleptMs());
    }
}

TEST(CardReaderChip, ProtocolLoadFailures) {
    {
        CardReaderRig rig;
        ASSERT_EQ(0, rig.open());
        rig.clearLogs();
        EXPECT_EQ(-1, cardreader_load_protocol(2));
        // An unknown type is refused only after the soft reset has been written, so the chip does
        // not keep its earlier state.
        EXPECT_EQ("00=1F", writesText(rig.chip));
    }
    // A load command that never finishes: each chip checks it for its own types.
    struct Case {
        // Chip 1 reports the stuck load for types 1 and 5 but returns 0 for 8 and 10; chip 3
        // reports it for the three types tried here.
        int chip, type, result;
    } cases[] = {{1, 1, -1}, {1, 5, -1}, {1, 8, 0}, {1, 10, 0}, {3, 1, -1}, {3, 8, -1}, {3, 10, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chip) + "/" + std::to_string(c.type));
        CardReaderRig rig(c.chip);
        ASSERT_EQ(0, rig.open());
        rig.chip.commandsNeverComplete = true;
        EXPECT_EQ(c.result, cardreader_load_protocol(c.type));
        if (c.type == 8) {
            // The bit set at the start of a type 8 load must be cleared even when the load fails,
            // as it does on chip 3.
            EXPECT_EQ(0, rig.chip.reg(0x75) & 0x04);
        }
    }
}

TEST(CardReaderChip, FieldBitsOfEachChip) {
    {
        CardReaderRig rig(1);
        ASSERT_EQ(0, rig.open());
        cardreader_field_on();
        EXPECT_EQ(0x08, rig.chip.reg(0x28));
        cardreader_field_off();
        EXPECT_EQ(0x00, rig.chip.reg(0x28));
    }
    {
        CardReaderRig rig(3);
        ASSERT_EQ(0, rig.open());
        // On this chip field on clears 0x40 in register 0x00 and field off sets it. Starting with
        // the bit set makes the clearing visible.
        rig.chip.setReg(0x00, 0x40);
        cardreader_field_on();
        EXPECT_EQ(0x03, rig.chip.reg(0x28));
        EXPECT_EQ(0x00, rig.chip.reg(0x00));
        EXPECT_TRUE(rig.chip.fieldOn());
        cardreader_field_off();
        EXPECT_EQ(0x00, rig.chip.reg(0x28));
        EXPECT_EQ(0x40, rig.chip.reg(0x00));
        EXPECT_EQ((std::vector<std::string>{"on", "off"}), rig.chip.air);
    }
}

TEST(CardReaderChip, ControlKindsSetTheFraming) {
    CardReaderRig rig;
    ASSERT_EQ(0, rig.open());
    struct Case {
        int kind;
        DriverState after;
    } cases[] = {{4, {7, 0, 3}}, {5, {0, 0, 0}}, {6, {0, 0, 3}}, {8, {0, 0, 3}}, {9, {0, 0, 1}}, {10, {0, 0, 1}},
                 {99, {0, 0, 1}}};
    // Kind 4 changes only the bit count and keeps crcMode, so the 3 its case expects has to be set
    // here.
    cardreader_control(6, nullptr, 0, 0);
    // The cases run in order on one driver state. Kind 99 is unknown: it returns 0 and leaves the
    // values of kind 10 in place.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(0, cardreader_control(c.kind, nullptr, 0, 0));
        DriverState st = driverState(CARDREADER_CHIP_FM17660);
        EXPECT_EQ(c.after.txLastBits, st.txLastBits);
        EXPECT_EQ(c.after.rxAlign, st.rxAlign);
        EXPECT_EQ(c.after.crcMode, st.crcMode);
    }
    rig.clearLogs();
    EXPECT_EQ(0, cardreader_control(0, nullptr, 0, 0));
    EXPECT_EQ("00=1F", writesText(rig.chip));

    // The framing reaches the chip with the next command.
    cardreader_control(5, nullptr, 0, 0);
    // Kind 5 comes first because it zeroes the bit count; kind 4 then sets 7 and leaves the CRC
    // off, so the byte goes out as a seven-bit frame.
    cardreader_control(4, nullptr, 0, 0);
    uint8_t frame[4] = {0x52};
    cardreader_control(2, frame, 1, sizeof frame);
    EXPECT_EQ(7, rig.chip.reg(0x2E) & 0x07);
    EXPECT_EQ(0, rig.chip.reg(0x2C) & 0x01);
    cardreader_control(9, nullptr, 0, 0);
    cardreader_control(2, frame, 1, sizeof frame);
    EXPECT_EQ(0, rig.chip.reg(0x2E) & 0x07);
    EXPECT_EQ(1, rig.chip.reg(0x2C) & 0x01);
    // crcMode 1 turns on bit 0 of register 0x2C only; bit 0 of 0x2D stays clear.
    EXPECT_EQ(0, rig.chip.reg(0x2D) & 0x01);
}

TEST(CardReaderChip, CommandFaultsEndBounded) {
    CardReaderRig rig;
    ASSERT_EQ(0, rig.open());
    // The load has to come before the fault is switched on, since it would itself fail on a
    // command that never completes.
    ASSERT_EQ(0, cardreader_load_protocol(1));
    uint8_t buffer[16] = {0x52};

    // Never completes: 17 polls a millisecond apart, then idle.
    rig.chip.commandsNeverComplete = true;
    rig.clearLogs();
    CardReaderRig::sleptMs() = 0;
    EXPECT_EQ(-1, cardreader_control(2, buffer, 1, sizeof buffer));
    EXPECT_EQ(17, CardReaderRig::sleptMs());
    EXPECT_EQ((std::pair<uint8_t, uint8_t>{0x00, 0x00}), rig.chip.writes.back());
    rig.chip.commandsNeverComplete = false;

    // Error state: sending fails; sending and receiving gives 0.
    rig.chip.errorStatus = true;
    EXPECT_EQ(-1, cardreader_control(2, buffer, 1, sizeof buffer));
    EXPECT_EQ(0, cardreader_control(3, buffer, 1, sizeof buffer));
    rig.chip.errorStatus = false;

    // A FIFO length above the caller's room.
    rig.chip.fifoLengthOverride = 20;
    // The chip claims 20 bytes against a buffer of 16; the call must fail rather than copy past
    // the end.
    EXPECT_EQ(-1, cardreader_control(1, buffer, 0, sizeof buffer));
    rig.chip.fifoLengthOverride = -1;

    // Failed FIFO reads: 16 in all, six tries each.
    long before = rig.adapter.transfers;
    // More than the 16 * 6 = 96 transfers that follow, so none of them gets through.
    rig.adapter.refuse = 1000;
    EXPECT_EQ(-1, cardreader_control(1, buffer, 0, sizeof buffer));
    EXPECT_EQ(before + 16 * 6, rig.adapter.transfers);
    rig.adapter.refuse = 0;

    // A card that does not answer: no bytes, not an error.
    EXPECT_EQ(0, cardreader_control(3, buffer, 1, sizeof buffer));
    EXPECT_EQ(0, cardreader_transceive(buffer, 1, buffer, sizeof buffer));
}

namespace {

// A card whose sector keys the chip checks; key A only, one key for all.
class KeyedCard : public SimTypeACard {
public:
    KeyedCard(Bytes uid, Bytes key) : SimTypeACard(std::move(uid), 0x0044, 0x08), key_(std::move(key)) {}
    // Accepts only command 0x60 with the exact key and the last four UID bytes: for 1 to 7 these
    // are 4, 5, 6, 7.
    bool mifareAuth(uint8_t command, uint8_t, const Bytes& key, const Bytes& uid4) override {
        Bytes tail(uid().end() - 4, uid().end());
        return command == 0x60 && key == key_ && uid4 == tail;
    }

private:
    Bytes key_;
};

}  // namespace

TEST(CardReaderChip, MifareAuthenticationByOutcome) {
    CardReaderRig rig;
    KeyedCard card({1, 2, 3, 4, 5, 6, 7}, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
    rig.chip.addCard(&card);
    ASSERT_EQ(0, rig.open());
    ASSERT_EQ(0, cardreader_load_protocol(1));
    CardReaderMifareAuth auth = {4, 0x60, {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}, 6, {1, 2, 3, 4, 5, 6, 7}, 7};
    EXPECT_EQ(0, cardreader_control(7, &auth, 0, 0));
    EXPECT_EQ(Bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}), rig.chip.loadedKey());

    auth.key[5] ^= 1;
    EXPECT_EQ(-1, cardreader_control(7, &auth, 0, 0));
    // The same XOR again restores the key, so each later failure has a single cause.
    auth.key[5] ^= 1;
    auth.uidLength = 10;
    EXPECT_EQ(-1, cardreader_control(7, &auth, 0, 0));
    auth.uidLength = 4;  // the first four bytes are not the card's last four
    EXPECT_EQ(-1, cardreader_control(7, &auth, 0, 0));
    auth.uidLength = 7;
    auth.keyLength = 7;
    EXPECT_EQ(-1, cardreader_control(7, &auth, 0, 0));
}

// A process that ends without destroying its rig, as a fuzzer does, still
// leaves no device root behind; one that destroys it first is no different.
TEST(CardReaderRigRoot, RemovedWhenTheProcessEnds) {
    for (bool destroyFirst : {false, true}) {
        SCOPED_TRACE(destroyFirst ? "destroyed first" : "kept to the end");
        testsupport::ChildResult child = testsupport::runInChild([destroyFirst] {
            // Held by a static pointer, so that leaving the process does not destroy the rig by
            // itself.
            static CardReaderRig* kept = new CardReaderRig();
            // Hands the root's path to the parent through the captured output.
            printf("%s", kept->sandbox.root().c_str());
            if (destroyFirst) {
                delete kept;
                kept = nullptr;
            }
            fflush(stdout);
            exit(0);  // the process's exit handlers run; no destructor of the kept rig does
            return 1;
        });
        ASSERT_TRUE(child.exitedWith(0));
        // Checked before the existence test, which an empty or garbled path would pass without
        // proving anything.
        ASSERT_EQ(0u, child.out.rfind("/tmp/dr-", 0)) << child.out;
        EXPECT_FALSE(std::filesystem::exists(child.out));
    }
}

/*
 * Checks the package check, the header helpers and the package builder against each other.
 * Packages are built from options, and bad ones come from overriding single fields or flipping
 * bytes afterwards. RunCheck feeds a package to the check in a child process under its own sandbox
 * root and gathers the exit code, the printed lines and the broadcasts. Tests then search the
 * output, where the absence of a later stage's line shows how early the check stopped. The builder
 * is also run as a command and judged by exit status, messages and the files it leaves.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BroadcastListener.h"
#include "platform/ipc/ipc.h"
#include "support/ChildProcess.h"
#include "support/SandboxRoot.h"
#include "support/TempDir.h"
#include "tools/RomBuilder.h"
#include "upgrader/RomPackage.h"
#include "upgrader/UpgraderControl.h"

namespace {

using Bytes = std::vector<uint8_t>;

// result is 0 for an accepted package and -1 for a refused one; 99 stands for any other end of the
// child, a crash included, and so matches neither expectation.
struct CheckRun {
    int result = 0;
    std::string out;
    std::vector<std::vector<int32_t>> broadcasts;
    // True only for a single record, message 4 with parameters 1 and 0; a second broadcast makes
    // it false.
    bool Broadcast1() const { return broadcasts == std::vector<std::vector<int32_t>>{{4, 1, 0}}; }
};

// The defaults describe a device on which no chip rule applies. A null text means that the file is
// not created at all, which is a different case from an empty one.
struct CheckSetup {
    const char* hwVer = "1";  // & 3 != 0: no Wi-Fi rule
    const char* wifi = nullptr;
    bool cardChip = false;
    const char* installed = "1.0.0.10";
    bool handedOver = false;
    uint64_t length = 0;  // 0: the package's size
};

// Runs the check in a child, where the hardware version is read afresh, and
// prints what it set for each kind and every hand-over asked for.
CheckRun RunCheck(const Bytes& pkg, const CheckSetup& s = CheckSetup()) {
    testsupport::SandboxRoot root;
    if (s.hwVer) root.write("/proc/misc0/hw_ver", s.hwVer);
    if (s.wifi) root.write("/tmp/wifi_exist", s.wifi);
    if (s.cardChip) root.write("/tmp/fm17660k", "1");
    // Bound in the parent before the child starts and drained after it has ended; broadcasts wait
    // in the socket's backlog in between.
    upgradertest::BroadcastListener listener(root);
    CheckRun run;
    testsupport::ChildResult child = testsupport::runInChild([&] {
        ipc_set_id(IPC_ID_UPGRADER);
        // The check descrambles the header in place, so it gets a copy; pkg stays as built and
        // serves as the reference for the comparisons below.
        Bytes buf = pkg;
        UpgraderControl ctl;
        ctl.package = buf.data();
        // A length of its own lets a test announce fewer bytes than the buffer really holds.
        ctl.packageLength = s.length ? s.length : buf.size();
        ctl.handedOver = s.handedOver;
        ctl.installedUpgraderVersion = s.installed;
        for (int k = 0; k < UpgraderControl::kKindCount; ++k) {
            ctl.partitions.push_back(std::make_unique<PartitionInfo>());
            ctl.partitions.back()->kind = k;
        }
        // Returning -1 plays a hand-over that did not start, so the check goes on with the
        // remaining entries and their results can be tested too.
        ctl.handOverHook = [](uint32_t off, uint32_t size) {
            printf("HANDOVER %u %u\n", off, size);
            return -1;
        };
        int rc = ctl.OnCheckRom();
        for (auto& p : ctl.partitions) printf("KIND %d %u %u\n", p->kind, p->dataOffset, p->dataSize);
        // The stored header must be the scrambled original, taken before the descrambling in
        // place. The minimum keeps the comparison within packages shorter than a header.
        if (memcmp(ctl.storedHeader, pkg.data(), std::min<size_t>(pkg.size(), rom::kHeaderSize)) != 0)
            printf("STORED HEADER DIFFERS\n");
        if (rc == 0) {
            // Accepted: the header lies descrambled in place, plain words kept.
            for (size_t off : {20, 48, 52})
                if (memcmp(buf.data() + off, pkg.data() + off, 4) != 0)
                    printf("PLAIN WORD %zu CHANGED\n", off);
        }
        // The codes start at 10 so that an ordinary exit with 0 or 1 from somewhere else is not
        // mistaken for a verdict of the check.
        return rc == 0 ? 10 : rc == -1 ? 11 : 12;
    });
    run.result = child.exitedWith(10) ? 0 : child.exitedWith(11) ? -1 : 99;
    run.out = child.out;
    run.broadcasts = listener.Drain();
    return run;
}

Bytes Build(const rombuilder::Options& o) {
    Bytes pkg;
    std::string error;
    EXPECT_TRUE(rombuilder::Build(o, pkg, error)) << error;
    return pkg;
}

// Options for a package without entries: the version is all that the rule tests vary, and the
// other fields keep the builder's defaults.
rombuilder::Options Version(int32_t a, int32_t b, int32_t c, int32_t d) {
    rombuilder::Options o;
    o.version[0] = a;
    o.version[1] = b;
    o.version[2] = c;
    o.version[3] = d;
    return o;
}

rombuilder::EntrySpec Entry(uint32_t id, const char* version, size_t size, uint32_t force = 0) {
    rombuilder::EntrySpec e;
    e.id = id;
    e.type = id;
    e.force = force;
    EXPECT_TRUE(rombuilder::ParseVersion(version, e.version));
    // The pattern starts at a different value for each id in use, 62 for id 2 and 93 for id 3 for
    // instance, so the images of two entries are not alike.
    for (size_t i = 0; i < size; ++i) e.data.push_back(static_cast<uint8_t>(id * 31 + i));
    return e;
}

bool Has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// The tests look for these as substrings, so the log prefix and whatever follows the text do not
// matter.
const char kSecure[] = "The device is a secure version, and it is forbidden to upgrade to the old version";
const char kWifi2[] =
    "The device use new wifi chip, and it is forbidden to upgrade, at least 312.30.10.5 or 312.30.110.7 ";
const char kWifi4[] = "The device use new wifi chip[4-ATBM6x6x], and it is forbidden to upgrade";
const char kCard[] = "The device use FM17660K card chip, and it is forbidden to upgrade, at least ";

// The cases take in the turning points of the rotation: key 0, keys equal to the length or twice
// the length (116 and 232), which rotate by nothing, and keys above the length.
TEST(RomPackage, DescrambleSubstitutesThenRotatesLeft) {
    struct Case {
        int length;
        int key;
    } cases[] = {{1, 7},     {5, 0x83},  {13, 200},  {116, 0}, {116, 0x80},
                 {116, 255}, {116, 116}, {116, 232}, {40, 41}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, key " << c.key);
        Bytes before(static_cast<size_t>(c.length));
        for (int i = 0; i < c.length; ++i) before[i] = static_cast<uint8_t>(i * 7 + 3);
        Bytes region = before;
        rom::DescrambleRomHeader(static_cast<uint8_t>(c.key), region.data(), c.length);
        // The key counts modulo the length: with 5 bytes and key 0x83 = 131 the shift is 1, so
        // byte 0 of the result comes from byte 1 and the last one from byte 0.
        int k = c.key % c.length;
        for (int i = 0; i < c.length; ++i)
            ASSERT_EQ(region[i], rom::kSubstitution[before[(i + k) % c.length]]) << i;
    }
    // All 256 values must occur in the table. If one were doubled, two plain bytes would share a
    // scrambled form and a header could not be scrambled back without loss.
    bool seen[256] = {};
    for (uint8_t v : rom::kSubstitution) seen[v] = true;
    EXPECT_EQ(std::count(std::begin(seen), std::end(seen), true), 256);
}

TEST(RomPackage, WordsAndChecksums) {
    uint8_t w[8] = {0x52, 0x56, 0x41, 0x54, 0xFF, 0, 0, 0x80};
    EXPECT_EQ(rom::ReadLe32(w), rom::kMagic);
    // The sum is the XOR of little-endian words; the last four bytes, FF 00 00 80, read as
    // 0x800000FF. A count of zero or less gives 0 and touches no data.
    EXPECT_EQ(rom::CalcRomCheckSum(w, 2), rom::kMagic ^ 0x800000FFu);
    EXPECT_EQ(rom::CalcRomCheckSum(w, 0), 0u);
    EXPECT_EQ(rom::CalcRomCheckSum(w, -3), 0u);

    Bytes header(152);
    for (size_t i = 0; i < header.size(); ++i) header[i] = static_cast<uint8_t>(i);
    uint32_t sum = rom::CalcHeaderCheckSum(header.data());
    for (size_t i = 0; i < 152; ++i) {
        Bytes changed = header;
        changed[i] ^= 0x10;
        // Flips one bit in each byte in turn: a change in bytes 0 to 11 leaves the header sum
        // alone, while one in bytes 12 to 151 must alter it.
        EXPECT_EQ(rom::CalcHeaderCheckSum(changed.data()) != sum, i >= 12) << "byte " << i;
    }
    char text[64];
    // Two forms of a version: four signed words, which may print a minus sign, and one packed word
    // with the major number in its highest byte, so 0x01020A0B prints as 1.2.10.11.
    int32_t v[4] = {312, 30, -1, 7};
    rom::RomVersionToString(v, text, sizeof text);
    EXPECT_STREQ(text, "312.30.-1.7");
    rom::VersionToString(0x01020A0Bu, text, sizeof text);
    EXPECT_STREQ(text, "1.2.10.11");
}

TEST(RomBuilder, EveryHeaderLengthDescramblesBack) {
    // 37 and 152 are the ends of the range the check accepts. The lengths between them end the
    // scrambled region at different places, so fields fall inside it for some and outside for
    // others.
    for (uint32_t length : {37u, 60u, 100u, 147u, 148u, 150u, 152u}) {
        SCOPED_TRACE(length);
        rombuilder::Options o = Version(312, 30, 12, 9);
        o.headerLength = length;
        o.romType = 0x11223344;
        o.processType = 5;
        o.oemId = 0xABCDEF01;
        o.entries.push_back(Entry(2, "1.2.3.4", 10));
        Bytes pkg = Build(o);
        ASSERT_FALSE(pkg.empty());
        Bytes copy = pkg;
        rom::DescrambleHeader(copy.data());
        rom::RomPackageHeader h = rom::RomPackageHeader::Read(copy.data());
        // Fields the region does not reach are stored as they are.
        EXPECT_EQ(h.rom_type, 0x11223344u);
        EXPECT_EQ(h.device_id, 312);
        EXPECT_EQ(h.oem_id, 0xABCDEF01u);
        EXPECT_EQ(h.rom_version[2], 12);
        EXPECT_EQ(h.rom_version[3], 9);
        EXPECT_EQ(h.partition_num, 1);
    }
    // From 148 up a swap word lies inside the region; some keys then tie two
    // fields together and are refused by name.
    int refused = 0;
    // Tries each key at the longest header. Some must be refused and some must work, and each
    // refusal has to name its key; which keys they are is left open.
    for (int key = 0; key < 256; ++key) {
        rombuilder::Options o = Version(312, 30, 12, 9);
        o.headerLength = 152;
        o.key = key;
        Bytes pkg;
        std::string error;
        if (!rombuilder::Build(o, pkg, error)) {
            ++refused;
            EXPECT_TRUE(Has(error, "key " + std::to_string(key))) << error;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, 256);
}

TEST(RomCheck, AcceptsAPackageAndRecordsEachKind) {
    rombuilder::Options o = Version(312, 30, 12, 5);
    // Id 3 comes twice to show that the later entry replaces the earlier one, and id 9 has no
    // partition record, so it is logged but sets nothing.
    o.entries = {Entry(0, "1.0.0.1", 16), Entry(3, "2.0.0.1", 8), Entry(9, "1.1.1.1", 4),
                 Entry(3, "2.0.0.2", 12)};
    Bytes pkg = Build(o);
    CheckRun r = RunCheck(pkg);
    EXPECT_EQ(r.result, 0) << r.out;
    EXPECT_TRUE(r.broadcasts.empty());
    // The images follow the 152-byte header and four table entries of 56 bytes, so they start at
    // 376. The second image for kind 3 lies behind 16 + 8 + 4 bytes more, at 404.
    uint32_t data = 152 + 56 * 4;
    EXPECT_TRUE(Has(r.out, "KIND 0 " + std::to_string(data) + " 16\n"));
    EXPECT_TRUE(Has(r.out, "KIND 3 " + std::to_string(data + 16 + 8 + 4) + " 12\n"));  // the later entry wins
    EXPECT_TRUE(Has(r.out, "KIND 1 0 0\n"));
    EXPECT_TRUE(Has(r.out, "partition_id:9 partition_type:9 partition_version:1.1.1.1 partition_size:4\n"));
    EXPECT_FALSE(Has(r.out, "STORED HEADER DIFFERS"));
    EXPECT_FALSE(Has(r.out, "PLAIN WORD"));
}

TEST(RomCheck, GoldenPackageLogsExactly) {
    std::ifstream in(UPGRADER_TEST_DATA "/golden.fw", std::ios::binary);
    Bytes pkg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Three table entries of 56 bytes and images of 8, 5 and 4 bytes follow the header. Without
    // the header that makes 185, the rom_size in the log, and the first image starts at 320.
    ASSERT_EQ(pkg.size(), 152u + 3 * 56 + 8 + 5 + 4);
    CheckRun r = RunCheck(pkg);
    EXPECT_EQ(r.result, 0) << r.out;
    const char* lines[] = {
        ("l3: rom_type:0x3 process_type:0x1 partition_num:0x3 device_id:312 oem_id:0 "
         "rom_version:312.30.11.28\n\n \n"),
        "l3: rom_size:185\n \n",
        "l3: check device id:312\n \n",
        "l3: check sum\n \n",
        "l3: partition_id:2 partition_type:2 partition_version:4.19.0.3 partition_size:8\n \n",
        "l3: partition_id:4 partition_type:4 partition_version:312.30.11.28 partition_size:5\n \n",
        "l3: partition_id:255 partition_type:255 partition_version:1.0.0.9 partition_size:4\n \n",
        "l3: \n \n",
        "KIND 2 320 8\nKIND 3 0 0\nKIND 4 328 5\n",
    };
    size_t at = 0;
    for (const char* line : lines) {
        // Each search begins where the last match ended, so the lines must come in this order,
        // though other output may stand between them.
        size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << r.out;
        at = found + strlen(line);
    }
    EXPECT_FALSE(Has(r.out, "HANDOVER"));
}

TEST(RomCheck, VersionAndChipRules) {
    // b, c and d complete the version 312.b.c.d. The Wi-Fi marker matters only where hwVer & 3 is
    // 0, so "0" and "4" switch that rule on and "1" keeps it out of the way of the version and
    // card-chip rows.
    struct Case {
        int32_t b, c, d;
        const char* hwVer;
        const char* wifi;
        bool cardChip;
        const char* refusal;  // null: accepted
        bool broadcast;
    } cases[] = {
        {30, 9, 1, "1", nullptr, false, kSecure, false},
        {30, 109, 1, "1", nullptr, false, kSecure, false},
        {30, 0, 1, "1", nullptr, false, kSecure, false},
        {30, 100, 1, "1", nullptr, false, nullptr, false},
        {30, 110, 1, "1", nullptr, false, nullptr, false},
        {30, 10, 4, "4", "2", false, kWifi2, false},
        {30, 10, 5, "4", "2", false, nullptr, false},
        {30, 110, 6, "4", "2\n", false, kWifi2, false},
        {30, 110, 7, "4", "2", false, nullptr, false},
        {30, 12, 0, "4", "2", false, nullptr, false},
        {30, 10, 9, "0", "4", false, kWifi4, false},
        {30, 110, 9, "0", "4", false, kWifi4, false},
        {30, 11, 0, "0", "4", false, nullptr, false},
        {30, 111, 0, "0", "4", false, nullptr, false},
        {30, 10, 4, "0", "junk", false, nullptr, false},
        {30, 12, 0, "0", nullptr, false, "open /tmp/wifi_exist fail..  upgrade fail", false},
        {30, 10, 4, nullptr, nullptr, false, nullptr, false},  // unreadable: -1 & 3 = 3
        {30, 11, 27, "1", nullptr, true, "at least 312.30.11.28 ", true},
        {30, 11, 28, "1", nullptr, true, nullptr, false},
        {30, 105, 0, "1", nullptr, true, kSecure, false},  // the version rule comes first
        {30, 110, 60, "1", nullptr, true, "at least 312.30.111.53 ", true},
        {30, 111, 52, "1", nullptr, true, "at least 312.30.111.53 ", true},
        {30, 111, 53, "1", nullptr, true, nullptr, false},
        {30, 12, 0, "1", nullptr, true, nullptr, false},
        {31, 11, 27, "1", nullptr, true, nullptr, false},
        {31, 110, 0, "1", nullptr, true, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "312." << c.b << "." << c.c << "." << c.d << " hw " << (c.hwVer ? c.hwVer : "-")
                     << " wifi " << (c.wifi ? c.wifi : "-") << " card " << c.cardChip);
        CheckSetup s;
        s.hwVer = c.hwVer;
        s.wifi = c.wifi;
        s.cardChip = c.cardChip;
        CheckRun r = RunCheck(Build(Version(312, c.b, c.c, c.d)), s);
        EXPECT_EQ(r.result, c.refusal ? -1 : 0) << r.out;
        if (c.refusal) {
            EXPECT_TRUE(Has(r.out, c.refusal)) << r.out;
            EXPECT_TRUE(Has(r.out, "[UpgraderControl-OnCheckRom-"));
            // These rules come before the checksum over the package body, so a refusal must not be
            // preceded by that stage's log line.
            EXPECT_FALSE(Has(r.out, "check sum"));
        }
        if (c.refusal && strstr(c.refusal, "at least 312.30.11")) {
            EXPECT_TRUE(Has(r.out, kCard));
        }
        // Of the refusals in this table only the card-chip ones are broadcast; for the others the
        // listener must have received nothing at all.
        EXPECT_EQ(r.Broadcast1(), c.broadcast);
        if (!c.broadcast) {
            EXPECT_TRUE(r.broadcasts.empty());
        }
    }
}

TEST(RomCheck, EarlyRejectionsBroadcast) {
    Bytes good = Build(Version(312, 30, 12, 0));

    rombuilder::Options o = Version(312, 30, 12, 0);
    o.magic = 0x12345678;
    CheckRun r = RunCheck(Build(o));
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(Has(r.out, "Wrong Magic:12345678\n"));
    // The magic is tested first, so a wrong one must end the check before any checksum is
    // mentioned.
    EXPECT_FALSE(Has(r.out, "CheckSum"));
    EXPECT_TRUE(r.Broadcast1());

    Bytes flipped = good;
    // Byte 100 lies in the part covered by the header sum, which begins at byte 12. The flip is
    // found before the fields are logged, hence no rom_type line.
    flipped[100] ^= 1;
    r = RunCheck(flipped);
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(Has(r.out, "nCheckSum Fail "));
    EXPECT_FALSE(Has(r.out, "rom_type"));
    EXPECT_TRUE(r.Broadcast1());

    o = Version(312, 30, 12, 0);
    o.deviceId = 313;
    r = RunCheck(Build(o));
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(Has(r.out, "device id error:313\n"));
    EXPECT_TRUE(r.Broadcast1());
}

TEST(RomCheck, RomChecksumCoversWholeWordsOfRomSize) {
    rombuilder::Options o = Version(312, 30, 12, 0);
    o.entries = {Entry(7, "1.0.0.0", 8)};
    // 6 / 4 is 1, so only bytes 152 to 155 are summed. The flip at 157 must pass and the one at
    // 153 must be refused.
    o.romSize = 6;  // one word
    Bytes pkg = Build(o);
    EXPECT_EQ(RunCheck(pkg).result, 0);
    Bytes beyond = pkg;
    beyond[152 + 5] ^= 0xFF;  // second word: not covered
    EXPECT_EQ(RunCheck(beyond).result, 0);
    Bytes inside = pkg;
    inside[152 + 1] ^= 0xFF;
    CheckRun r = RunCheck(inside);
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(Has(r.out, "nRomCheckSum:")) << r.out;
    EXPECT_TRUE(r.Broadcast1());

    // With no words to add the sum is 0, so a stored 0 is accepted and a stored 5 refused; an
    // empty body does not skip the comparison.
    o.romSize = 0;
    o.romChecksum = 0;
    EXPECT_EQ(RunCheck(Build(o)).result, 0);
    o.romChecksum = 5;
    r = RunCheck(Build(o));
    EXPECT_EQ(r.result, -1);
    EXPECT_TRUE(Has(r.out, "nRomCheckSum:0 old:0x5 \n")) << r.out;
}

TEST(RomCheck, UpgraderEntryHandsOverOnlyWhenNewerOrForced) {
    struct Case {
        const char* installed;
        const char* offered;
        uint32_t force;
        bool handedOver;
        bool expect;
    } cases[] = {
        {"1.0.0.10", "1.0.0.9", 0, false, false},
        {"1.0.0.10", "1.0.0.9", 1, false, true},
        {"1.0.0.10", "1.0.1.0", 0, false, true},
        {"1.0.0.10", "1.0.0.11", 0, false, true},
        {"255.255.255.255", "1.0.0.1", 0, false, false},
        {"255.255.255.255", "1.0.0.1", 1, false, true},
        {"1.0.0.10", "1.0.0.10", 0, false, false},
        {"1.0.0.10", "1.0.0.10", 1, false, true},
        {"1.0", "1.0.0.1", 0, false, false},  // runs out first
        {"1.0", "1.0.0.1", 1, false, true},
        {"1.0.0.10", "9.0.0.0", 1, true, false},  // handed over: no second hand-over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.installed << " vs " << c.offered << " force " << c.force);
        rombuilder::Options o = Version(312, 30, 12, 0);
        // The upgrader entry stands between two ordinary ones, so that kind 4 is recorded only if
        // the parse continues after the hook has returned.
        o.entries = {Entry(2, "1.0.0.0", 4), Entry(255, c.offered, 12, c.force), Entry(4, "1.0.0.0", 4)};
        CheckSetup s;
        s.installed = c.installed;
        s.handedOver = c.handedOver;
        CheckRun r = RunCheck(Build(o), s);
        EXPECT_EQ(r.result, 0) << r.out;
        // The table ends at 152 + 168 = 320 and the first image takes 4 bytes, so the upgrader
        // image starts at 324 and the one for kind 4 at 336.
        uint32_t offset = 152 + 3 * 56 + 4;
        EXPECT_EQ(Has(r.out, "HANDOVER " + std::to_string(offset) + " 12\n"), c.expect) << r.out;
        // A hand-over that comes back lets the parse go on.
        EXPECT_TRUE(Has(r.out, "KIND 4 " + std::to_string(offset + 12) + " 4\n"));
    }
}

TEST(RomCheck, FieldsBeyondThePackageAreRefused) {
    struct Case {
        const char* name;
        rombuilder::Options o;
        uint64_t length;
        const char* text;
    };
    auto with = [](auto change) {
        rombuilder::Options o = Version(312, 30, 12, 0);
        // The first entry is newer than the installed upgrader and would cause a hand-over. The
        // cases that spoil the second entry therefore show that the whole table is checked before
        // any entry is acted on.
        o.entries = {Entry(255, "9.0.0.0", 8), Entry(2, "1.0.0.0", 8)};
        change(o);
        return o;
    };
    Case cases[] = {
        {"header length 36", with([](auto& o) { o.headerLengthField = 36; }), 0,
         "header length 36 is outside 37..152"},
        {"header length 153", with([](auto& o) { o.headerLengthField = 153; }), 0,
         "header length 153 is outside"},
        {"rom_size", with([](auto& o) {
             // The end has to be worked out in 64 bits: 4294967295 + 152 is 4294967447, while in
             // 32 bits it would wrap to 151 and appear to lie inside the package.
             o.romSize = 0xFFFFFFFF;
             o.romChecksum = 0;
         }),
         0, "rom_size end 4294967447 lies beyond"},
        {"table", with([](auto& o) { o.partitionNum = 1000; }), 0, "partition table end 56152 lies beyond"},
        {"later image offset", with([](auto& o) { o.entryOffset[1] = 0xFFFFFFF0; }), 0,
         "image end 4294967288 lies"},
        {"later image size", with([](auto& o) { o.entrySize[1] = 0xFFFFFFFF; }), 0, "image end"},
        {"short package", with([](auto&) {}), 151, "header end 152 lies beyond the package of 151 bytes"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CheckSetup s;
        s.length = c.length;
        CheckRun r = RunCheck(Build(c.o), s);
        EXPECT_EQ(r.result, -1);
        EXPECT_TRUE(Has(r.out, c.text)) << r.out;
        EXPECT_TRUE(Has(r.out, "[UpgraderControl-OnCheckRom-"));
        EXPECT_FALSE(Has(r.out, "HANDOVER"));
        // No entry may be logged either, since each of these faults is found before the entries
        // are gone through.
        EXPECT_FALSE(Has(r.out, "partition_id:"));
        EXPECT_TRUE(r.Broadcast1());
    }
}

// Runs the tool through the shell with its output thrown away and gives its exit status, or -1 if
// the command did not exit normally.
int RunTool(const std::string& args) {
    int status = std::system((std::string(FWPACK_CMD) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RomBuilder, CommandBuildsDumpsAndLeavesNothingOnFailure) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("kernel"), std::ios::binary) << "kernel image";
    std::string out = dir.file("p.fw");
    ASSERT_EQ(RunTool("-o " + out + " --version 312.30.12.1 --key 9 --entry 2:4.19.0.1:" +
                      dir.file("kernel") + " --entry 255:1.0.0.1:" + dir.file("kernel") + ":force"),
              0);
    std::ifstream in(out, std::ios::binary);
    Bytes pkg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header, two table entries and the 12-byte kernel image twice, 288 bytes in all.
    EXPECT_EQ(pkg.size(), 152u + 2 * 56 + 2 * 12);
    EXPECT_EQ(RunCheck(pkg).result, 0);
    // The key is kept in plain form at byte 136, where the check reads it to undo the scrambling.
    EXPECT_EQ(pkg[136], 9);

    std::string dump = dir.file("dump.txt");
    ASSERT_EQ(std::system((std::string(FWPACK_CMD) + " --dump " + out + " > " + dump).c_str()), 0);
    std::ifstream d(dump);
    std::string text((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(Has(text, "header checksum")) << text;
    EXPECT_TRUE(Has(text, "rom_version 312.30.12.1\n"));
    EXPECT_TRUE(Has(text, "entry 1: id 255 type 255 force 1 version 1.0.0.1"));
    EXPECT_EQ(text.find("FAILS"), std::string::npos);
    EXPECT_EQ(RunTool("--dump " + dir.path()), 1);

    // A message and exit status 1, never a crash.
    for (const std::string& bad : std::vector<std::string>{
             "--entry 2:4.19.0.1:" + dir.file("missing"), "--entry 2:4.19.0.1:" + dir.path(),
             "--entry 2:4.19:" + dir.file("kernel"), "--entry 2" + dir.file("kernel"), "--version 312.30.x.1",
             "--header-length 152 --key 200 --version 312.30.12.0 --header-length 148"}) {
        SCOPED_TRACE(bad);
        std::string target = dir.file("bad.fw");
        EXPECT_EQ(RunTool("-o " + target + " " + bad), 1);
        EXPECT_FALSE(std::ifstream(target).good());
        // Neither the target nor its temporary neighbour may remain, or a later step could pick up
        // half a package.
        EXPECT_FALSE(std::ifstream(target + ".tmp").good());
    }
}

struct ToolRun {
    int status = -1;
    std::string out;  // standard output and error
};

// A run that hangs is killed, and so fails, rather than stalling the suite.
ToolRun Fwpack(const std::string& args) {
    ToolRun r;
    std::string command = "timeout -s KILL 60 " + std::string(FWPACK_CMD) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    // Reads until the tool closes its output and only then calls pclose; a tool with much to say
    // would otherwise block on a full pipe.
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Packages whose fields point anywhere: the dump shows what lies within and
// ends in a message and status 1, never a crash, a hang or an allocation the
// size of what a field claims.
TEST(RomBuilder, DumpOfHostilePackagesEndsInAClearError) {
    testsupport::TempDir dir;
    rombuilder::Options base;
    // Header, two table entries and images of 12 and 8 bytes make 284 bytes, with the images at
    // 264 and 276. The messages expected below are worked out from these numbers.
    base.entries = {Entry(2, "4.19.0.1", 12), Entry(4, "1.0.0.2", 8)};
    const Bytes good = Build(base);
    auto with = [&](auto change) {
        rombuilder::Options o = base;
        change(o);
        return Build(o);
    };
    // Keeps the first bytes of the intact package, so its fields still claim the full size.
    auto cut = [&](size_t size) { return Bytes(good.begin(), good.begin() + static_cast<long>(size)); };
    struct Case {
        const char* name;
        Bytes package;
        int status;
        std::string text;  // the error, or a line of the dump for status 0
    } cases[] = {
        {"empty", {}, 1, "package of 0 bytes is shorter than its header"},
        {"cut inside the header", cut(151), 1, "package of 151 bytes is shorter than its header"},
        {"a million partitions", with([](rombuilder::Options& o) { o.partitionNum = 1000000; }), 1,
         "entry 2 of 1000000 lies beyond the package of 284 bytes"},
        {"partition count read as negative",
         with([](rombuilder::Options& o) { o.partitionNum = 0xFFFFFFFF; }), 0, "partition_num -1\n"},
        {"rom_size of 4 GiB", with([](rombuilder::Options& o) { o.romSize = 0xFFFFFFFF; }), 1,
         "rom_size 4294967295 lies beyond the 132 bytes after the header"},
        {"offset and size wrap in 32 bits", with([](rombuilder::Options& o) {
             // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which would look like a place inside
             // the package; the sum has to be taken in a wider type.
             o.entryOffset[0] = 0xFFFFFFF0;
             o.entrySize[0] = 0x20;
         }),
         1, "entry 0: offset 4294967280 and size 32 lie beyond the package of 284 bytes"},
        {"image of 4 GiB", with([](rombuilder::Options& o) { o.entrySize[1] = 0xFFFFFFFF; }), 1,
         "entry 1: offset 276 and size 4294967295 lie beyond"},
        {"cut inside the entry table", cut(152 + 56 + 10), 1, "rom_size 132 lies beyond the 66 bytes"},
        {"cut inside the images", cut(good.size() - 3), 1, "rom_size 132 lies beyond the 129 bytes"},
        {"header length outside the header",
         with([](rombuilder::Options& o) { o.headerLengthField = 0xFFFFFFFF; }), 1,
         "header length 4294967295 lies outside 37..152"},
    };
    // Guards the numbers in the table: 132 is 284 - 152, and the two cut packages leave 218 - 152
    // = 66 and 281 - 152 = 129 bytes after the header.
    ASSERT_EQ(good.size(), 284u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("hostile.fw");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.package.data()),
                   static_cast<std::streamsize>(c.package.size()));
        ToolRun r = Fwpack("--dump " + path);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 0)
            EXPECT_TRUE(Has(r.out, c.text)) << r.out;
        else
            EXPECT_TRUE(Has(r.out, "fwpack: " + path + ": " + c.text)) << r.out;
    }

    // Files that are no package at all: refused before they are read.
    const std::string fifo = dir.file("fifo.fw");
    // Nobody ever writes to this FIFO, so a tool that simply opened it for reading would hang
    // until the time limit killed it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.file("huge.fw");
    // A sparse file, made with the 64-bit call where off_t has 32 bits.
    ASSERT_EQ(truncate64((std::ofstream(huge).close(), huge.c_str()), INT64_C(2147483648)), 0);
    struct FileCase {
        std::string path;
        std::string text;
    } files[] = {
        {fifo, "fwpack: cannot read " + fifo + ": not a regular file"},
        {dir.path(), "fwpack: cannot read " + dir.path() + ": not a regular file"},
        {dir.file("none.fw"), "fwpack: cannot read " + dir.file("none.fw") + ": No such file or directory"},
        {huge, "fwpack: " + huge + " holds more than the 2147483647 bytes a package may"},
    };
    for (const FileCase& f : files) {
        SCOPED_TRACE(f.path);
        ToolRun r = Fwpack("--dump " + f.path);
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(Has(r.out, f.text)) << r.out;
    }
    // An image that is a FIFO is refused the same way.
    ToolRun r = Fwpack("-o " + dir.file("out.fw") + " --entry 2:4.19.0.1:" + fifo);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(
        Has(r.out, "fwpack: entry '2:4.19.0.1:" + fifo + "': cannot read " + fifo + ": not a regular file"))
        << r.out;
}

}  // namespace

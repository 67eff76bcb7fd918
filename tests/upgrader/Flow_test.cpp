// The built program, run as a child in a fresh device root inside private
// namespaces (the lock and the segment have fixed keys).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/sha1.h>
#include <mbedtls/version.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BroadcastListener.h"
#include "platform/libupgrader/libupgrader.h"
#include "platform/semctrl/semctrl.h"
#include "support/Namespaces.h"
#include "support/SandboxRoot.h"
#include "tools/RomBuilder.h"
#include "upgrader/basicUI.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The tests compare whole command lists, so the order counts here: format the cache partition,
// mount it, then remount it writable.
const Lines kMountLines = {
    "mkfs.vfat /dev/block/cache",
    "mount -t vfat -o 'defaults,noatime,errors=remount-ro' /dev/block/cache /cache",
    "mount -o remount,rw /cache",
};
const Lines kUnmountLines = {"fsync -d /cache", "mount -o remount,ro /cache", "umount /cache"};

// The full command list of a run that installs: three mount lines, three unmount lines and the
// final plain "reboot", seven in all. A refused run differs in its last word too, as it ends in
// "reboot -f".
Lines Accepted() {
    Lines l = kMountLines;
    l.insert(l.end(), kUnmountLines.begin(), kUnmountLines.end());
    l.push_back("reboot");
    return l;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives the 20 raw digest bytes, not hex text, because the sum files on the device are compared
// with it byte for byte.
std::string Sha1(const std::string& data) {
    unsigned char digest[20];
#if MBEDTLS_VERSION_MAJOR >= 3
    // From major version 3 on, Mbed TLS uses the plain name for the function that returns an error
    // code; before that the same function carries the _ret suffix.
    mbedtls_sha1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
#else
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
#endif
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// status is a wait status, not an exit code, so it has to go through the WIFEXITED macros. The
// initial -1 does not count as a normal exit, and neither does a run ended by a signal.
struct ProgramRun {
    int status = -1;
    std::string out;
    bool Exited0() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// A device root with a version file, a hardware version without the Wi-Fi
// rule and a misc partition of filler bytes.
class Device {
public:
    Device() {
        root.write("/app/version.conf",
                   "[Version]\nbootloader=1.0.0.1\nkernel=4.19.0.1\nrootfs=1.0.0.1\nRomVersion=312.30.12.0\n"
                   "upgrader=1.0.0.10\n");
        root.write("/proc/misc0/hw_ver", "1\n");
        root.write("/proc/glcd/refresh", "");
        root.write("/dev/block/misc", std::string(4096, '\x5A'));
    }

    // Builds a package and stores it under the root, returning the full host path that the program
    // gets as its argument. A failed build is reported with EXPECT because ASSERT cannot be used
    // in a function that returns a value, so the caller carries on after the failure.
    std::string Package(const rombuilder::Options& o, const std::string& name = "pkg.fw") {
        Bytes pkg;
        std::string error;
        EXPECT_TRUE(rombuilder::Build(o, pkg, error)) << error;
        std::string path = root.root() + "/" + name;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before the program opens it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(pkg.data()), static_cast<std::streamsize>(pkg.size()));
        return path;
    }

    // Runs the program under a program name (its argv[0]). With a log file its
    // output goes there, so that the run ends when the program itself does,
    // not when a program it started closes the output.
    ProgramRun Upgrader(const std::string& name, const std::vector<std::string>& args,
                        const std::string& logFile = "") {
        // The command is built from the inside out: the program with its name, then its arguments,
        // then the wrapper for the log file, and the time limit in front of everything. The
        // wrappers are inserted at the front, so this order has to stay.
        std::vector<std::string> words;
#ifdef DEVTEST_EMULATOR
        std::istringstream emulator(DEVTEST_EMULATOR);
        for (std::string w; emulator >> w;) words.push_back(w);
        // The emulator takes the program name through its -0 option, so no shell is needed here to
        // set argv[0].
        words.insert(words.end(), {"-0", name, UPGRADER_BIN});
#else
        // The word after a bash -c script becomes $0 and the rest become "$@". The name therefore
        // travels as $0 into exec -a, and the arguments appended below reach the program
        // unchanged, even with blanks in them.
        words = {"bash", "-c", "exec -a \"$0\" '" UPGRADER_BIN "' \"$@\"", name};
#endif
        words.insert(words.end(), args.begin(), args.end());
        // The last "bash" below only fills $0 of the wrapping shell; without it the first word of
        // the program's command would be swallowed as $0 and left out of "$@".
        if (!logFile.empty())
            words.insert(words.begin(), {"bash", "-c", "exec \"$@\" >'" + logFile + "' 2>&1", "bash"});
        // A run that hangs is killed and so fails, rather than stalling the suite.
        words.insert(words.begin(), {"timeout", "-s", "KILL", "60"});
        testsupport::detail::Output out = testsupport::detail::runCapture(words, {});
        return ProgramRun{out.status, out.text};
    }

    Lines Commands() const {
        return root.commands();
    }
    Lines Reboots() const {
        return root.reboots();
    }
    // 64 bytes is the length of the flag record, see kFlagRecord; what follows it in the partition
    // has to keep its filler.
    std::string Misc64() const {
        return root.read("/dev/block/misc").substr(0, 64);
    }
    // Compares the whole partition, so a change of its length counts as a change too.
    bool MiscUntouched() const {
        return root.read("/dev/block/misc") == std::string(4096, '\x5A');
    }

    testsupport::SandboxRoot root;
};

// Makes one package entry whose type equals its id. The version text has to parse into its fields,
// otherwise the calling test is marked as failed.
rombuilder::EntrySpec Entry(uint32_t id, const char* version, const std::string& data, uint32_t force = 0) {
    rombuilder::EntrySpec e;
    e.id = id;
    e.type = id;
    e.force = force;
    EXPECT_TRUE(rombuilder::ParseVersion(version, e.version));
    e.data.assign(data.begin(), data.end());
    return e;
}

// The index is the partition id that FullPackage gives the image, and also the index into the path
// tables of ExpectImagesWritten; a change of order has to be made in both.
const char kImages[5][16] = {"uboot image", "dtb image", "kernel image..", "rootfs image", "appfs"};

rombuilder::Options FullPackage() {
    rombuilder::Options o;
    int32_t v[4] = {312, 30, 12, 5};
    std::copy(v, v + 4, o.version);
    for (uint32_t k = 0; k < 5; ++k) o.entries.push_back(Entry(k, "1.0.0.2", kImages[k]));
    o.entries.push_back(Entry(255, "1.0.0.9", "older upgrader"));
    return o;
}

// Reads the semaphore without taking it: 1 means free, 0 means held, and -1 means that it could
// not be opened, which the tests read as never created.
int LockValue() {
    int id = semctrl_open(upgrader_process);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

bool Has(const std::string& out, const std::string& text) {
    return out.find(text) != std::string::npos;
}

// Checks content, mode and digest file of each image. The ASSERT inside leaves only this helper,
// not the test that called it, so the caller's later checks still run.
void ExpectImagesWritten(const Device& d) {
    const char* images[5] = {"/cache/package.efw", "/cache/kq417.dtb", "/cache/uImage", "/cache/rootfs.img",
                             "/data/appfs.img"};
    // Image 0 has no digest file: its null entry skips the comparison, and the last check makes
    // sure that none was written for it.
    const char* sums[5] = {nullptr, "/cache/dtb_sha1", "/cache/uImage_sha1", "/cache/rootfs_sha1",
                           "/data/appfs_sha1"};
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(images[k]);
        EXPECT_EQ(d.root.read(images[k]), kImages[k]);
        if (sums[k]) {
            EXPECT_EQ(d.root.read(sums[k]), Sha1(kImages[k]));
            EXPECT_EQ(d.root.read(sums[k]).size(), 20u);
        }
        struct stat st;
        ASSERT_EQ(stat(d.root.path(images[k]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
    EXPECT_FALSE(d.root.exists("/cache/package.efw_sha1"));
}

// The length 8 has to be given because the literal holds zero bytes, at the first of which the
// plain constructor would stop. With 56 more zeros the record is 64 bytes long.
const std::string kFlagRecord = std::string("UPT \x01\0\0\0", 8) + std::string(56, '\0');

// The frame buffer holds one bit per pixel, 480 to a row, lowest bit first. Pixel (439, 230) is
// number 439 + 480 * 230 = 110839, so bit 7 of byte 13854. A buffer of any other size reads as an
// unset pixel.
bool FramePixel(const Device& d, int x, int y) {
    std::string fb = d.root.read("/dev/fb0");
    int pos = x + 480 * y;
    return fb.size() == static_cast<size_t>(basicui::kScreenBytes) && ((fb[pos / 8] >> (pos % 8)) & 1);
}

TEST(UpgraderFlow, AcceptedPackageIsWrittenAndFlagged) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    // Bound before the program starts, since a broadcast can only connect to a socket that already
    // exists. Connections then wait in the backlog until Drain reads them after the run.
    upgradertest::BroadcastListener listener(d.root);
    std::string pkg = d.Package(FullPackage());
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {pkg});
    EXPECT_TRUE(r.Exited0()) << r.out;
    EXPECT_EQ(d.Commands(), Accepted());
    EXPECT_EQ(d.Reboots(), Lines{"reboot"});
    ExpectImagesWritten(d);
    EXPECT_EQ(d.Misc64(), kFlagRecord);
    // Only the first 64 bytes may change; the other 4032 must still be filler.
    EXPECT_EQ(d.root.read("/dev/block/misc").substr(64), std::string(4096 - 64, '\x5A'));
    EXPECT_TRUE(Has(r.out, " [ UpgraderControl-"));
    EXPECT_TRUE(Has(r.out, " size=5 ] "));
    EXPECT_TRUE(Has(r.out, "locked upgrader_process\n"));
    EXPECT_TRUE(Has(r.out, "rebooted ..\n"));
    // Exactly one broadcast, message 4 with parameters 2 and 0. A refusal in the check sends 4
    // with 1 and 0 instead.
    EXPECT_EQ(listener.Drain(), (std::vector<std::vector<int32_t>>{{4, 2, 0}}));
    // Progress 100: the bar is full.
    EXPECT_TRUE(FramePixel(d, 44 + 395, 230));
    // The top left pixel is set on the text screens that other tests expect, so an unset one tells
    // the progress screen from those.
    EXPECT_FALSE(FramePixel(d, 0, 0));
    EXPECT_EQ(LockValue(), 1);
}

TEST(UpgraderFlow, RefusedPackageRebootsAndFreesTheLock) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    rombuilder::Options o = FullPackage();
    // The check wants 312, so this package is refused after the lock was taken but before anything
    // is mounted. That is why the command list holds the forced reboot alone and the lock has to
    // read 1 afterwards.
    o.deviceId = 313;
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {d.Package(o)});
    EXPECT_TRUE(r.Exited0()) << r.out;
    EXPECT_TRUE(Has(r.out, "device id error:313\n"));
    EXPECT_EQ(d.Commands(), Lines{"reboot -f"});
    EXPECT_EQ(d.Reboots(), Lines{"reboot -f"});
    EXPECT_FALSE(d.root.exists("/cache/uImage"));
    EXPECT_TRUE(d.MiscUntouched());
    EXPECT_EQ(LockValue(), 1);
}

TEST(UpgraderFlow, HeldLockStopsTheRun) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    // The test process takes the lock itself; the program it starts inherits the same IPC
    // namespace and so meets the same semaphore.
    int id = semctrl_get_lock(upgrader_process);
    ASSERT_GE(id, 0);
    ASSERT_EQ(semctrl_trylock(id), 0);
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {d.Package(FullPackage())});
    EXPECT_TRUE(r.Exited0()) << r.out;
    EXPECT_TRUE(Has(r.out, "wait lock upgrader_process\n"));
    EXPECT_TRUE(Has(r.out, "lock upgrader_process failed\n"));
    EXPECT_FALSE(Has(r.out, "check sum"));
    EXPECT_EQ(d.Commands(), Lines{"reboot -f"});
    EXPECT_TRUE(FramePixel(d, 0, 0));  // the "  Upgrade Mode " title
    // Still 0: a run that failed to get the lock must not release the one held by somebody else.
    EXPECT_EQ(LockValue(), 0);
}

TEST(UpgraderFlow, UnusablePackageFiles) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    std::string shortFile = d.root.root() + "/short.fw";
    // One byte less than the 152 bytes of a package header.
    std::ofstream(shortFile) << std::string(151, 'x');
    // Opening a FIFO would wait for a writer for ever.
    std::string fifo = d.root.root() + "/fifo.fw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {d.root.root() + "/none.fw", "open " + d.root.root() + "/none.fw fail.\n"},
        {d.root.root() + "/cache", "is not a regular file"},
        {fifo, fifo + " is not a regular file"},
        {shortFile, "holds 151 bytes"},
    };
    int runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ProgramRun r = d.Upgrader("/app/bin/upgrader", {c.path});
        ++runs;
        EXPECT_TRUE(r.Exited0()) << r.out;
        EXPECT_TRUE(Has(r.out, c.text)) << r.out;
        EXPECT_TRUE(Has(r.out, "OnUpdateRomPtr fail\n"));
        EXPECT_FALSE(Has(r.out, "wait lock"));
        // The sandbox keeps the commands of all runs so far, so after the third case the list
        // holds "reboot -f" three times.
        EXPECT_EQ(d.Commands(), Lines(runs, "reboot -f"));
        EXPECT_TRUE(FramePixel(d, 0, 0));  // "Get Rom Failed."
    }
    // These runs give up on the file before they reach the lock, so no semaphore exists even after
    // four of them.
    EXPECT_EQ(LockValue(), -1);  // never created
}

TEST(UpgraderFlow, LoaderFillsTheSegmentThenANormalRunInstallsIt) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    std::string pkg = d.Package(FullPackage());
    // The program is the same binary; the name it is started under selects the loader. The segment
    // outlives the loader process, which lets the run without arguments below install from it.
    ProgramRun load = d.Upgrader("/app/bin/upgrader_load", {pkg});
    EXPECT_TRUE(load.Exited0()) << load.out;
    EXPECT_EQ(d.Commands(), Lines{"reboot -f"});
    EXPECT_EQ(LockValue(), -1);  // the loader never locks
    EXPECT_FALSE(Has(load.out, "check sum"));
    {
        void* shm = libupgrader_get_shm();
        ASSERT_NE(shm, nullptr);
        const uint8_t* payload = static_cast<const uint8_t*>(libupgrader_get_data(shm));
        std::string bytes = ReadFile(pkg);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload), bytes.size()), bytes);
        // Behind the package the payload must read 0xFF up to its very last byte, so that nothing
        // left in the segment can be taken for package data.
        EXPECT_EQ(payload[bytes.size()], 0xFF);
        EXPECT_EQ(payload[UPGRADE_SHM_DATA_SIZE - 1], 0xFF);
        shmdt(shm);
    }
    ProgramRun install = d.Upgrader("/app/bin/upgrader", {});
    EXPECT_TRUE(install.Exited0()) << install.out;
    // The loader's own forced reboot is still first in the list, followed by the seven commands of
    // the installing run.
    Lines expected = {"reboot -f"};
    for (const auto& l : Accepted()) expected.push_back(l);
    EXPECT_EQ(d.Commands(), expected);
    ExpectImagesWritten(d);
    EXPECT_EQ(d.Misc64(), kFlagRecord);

    // A file larger than the payload is refused and nothing copied.
    std::string huge = d.root.root() + "/huge.fw";
    // The comma expression creates an empty file, closes it and then hands its name to truncate,
    // which stretches it to one byte more than the payload holds without writing data.
    ASSERT_EQ(truncate((std::ofstream(huge).close(), huge.c_str()), UPGRADE_SHM_DATA_SIZE + 1), 0);
    ProgramRun refused = d.Upgrader("/app/bin/upgrader_load", {huge});
    EXPECT_TRUE(Has(refused.out, "not a package of")) << refused.out;
    EXPECT_EQ(d.Commands().back(), "reboot -f");

    // A FIFO is refused without waiting for a writer, and nothing copied.
    std::string fifo = d.root.root() + "/fifo.fw";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Counting from here shows that the refused run adds one command and no more; the last entry
    // alone could also stem from an earlier run.
    size_t before = d.Commands().size();
    refused = d.Upgrader("/app/bin/upgrader_load", {fifo});
    EXPECT_TRUE(refused.Exited0()) << refused.out;
    EXPECT_TRUE(Has(refused.out, fifo + " is not a regular file")) << refused.out;
    EXPECT_EQ(d.Commands().size(), before + 1);
    EXPECT_EQ(d.Commands().back(), "reboot -f");
    void* shm = libupgrader_get_shm();
    ASSERT_NE(shm, nullptr);
    const uint8_t* payload = static_cast<const uint8_t*>(libupgrader_get_data(shm));
    // An earlier run had put a whole package here, so 0xFF shows that a refused load leaves a
    // cleared payload and not the old package.
    EXPECT_EQ(payload[0], 0xFF);
    shmdt(shm);
}

// /tmp is open to every process: a FIFO planted as a marker must not hang
// the run while it holds the lock, and counts as no marker at all.
TEST(UpgraderFlow, MarkersThatAreNotRegularFilesCountAsAbsent) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    // 4 & 3 is 0, which switches the rule on; the 1 written by Device gives 1 and switches it off.
    d.root.write("/proc/misc0/hw_ver", "4\n");  // the Wi-Fi rule applies
    ASSERT_EQ(mkfifo(d.root.path("/tmp/wifi_exist").c_str(), 0600), 0);
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {d.Package(FullPackage())});
    EXPECT_TRUE(r.Exited0()) << r.out;
    EXPECT_TRUE(Has(r.out, "open /tmp/wifi_exist fail..  upgrade fail")) << r.out;
    EXPECT_EQ(d.Commands(), Lines{"reboot -f"});
    EXPECT_EQ(LockValue(), 1);

    // A card-chip marker that is a FIFO refuses nothing: 312.30.11.5 would be
    // refused on a device with that chip.
    std::filesystem::remove(d.root.path("/tmp/wifi_exist"));
    // A regular marker holding 1 satisfies the Wi-Fi rule, which leaves the card-chip marker as
    // the only thing that could refuse this package.
    d.root.write("/tmp/wifi_exist", "1\n");
    ASSERT_EQ(mkfifo(d.root.path("/tmp/fm17660k").c_str(), 0600), 0);
    rombuilder::Options o = FullPackage();
    o.version[2] = 11;
    r = d.Upgrader("/app/bin/upgrader", {d.Package(o)});
    EXPECT_TRUE(r.Exited0()) << r.out;
    Lines expected = {"reboot -f"};
    for (const auto& l : Accepted()) expected.push_back(l);
    EXPECT_EQ(d.Commands(), expected);
    ExpectImagesWritten(d);
    EXPECT_EQ(LockValue(), 1);
}

// If statvfs fails the answer is false, so the test goes ahead instead of being skipped.
bool Noexec(const std::string& dir) {
    struct statvfs vfs;
    return statvfs(dir.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC);
}

TEST(UpgraderFlow, NewerUpgraderInThePackageTakesOver) {
#ifdef DEVTEST_EMULATOR
    GTEST_SKIP() << "the handed-over copy would have to run outside the emulator";
#endif
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    if (Noexec(d.root.root())) GTEST_SKIP() << "the sandbox root does not allow exec";
    rombuilder::Options o = FullPackage();
    o.entries.back() = Entry(255, "1.0.1.0", ReadFile(UPGRADER_BIN));
    std::string pkg = d.Package(o);
    std::string log = d.root.root() + "/upgrader.log";
    // The log file matters here: with captured output the call would last until the new program
    // closed it too, and the check for no reboot so far would come too late.
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {pkg}, log);
    EXPECT_TRUE(r.Exited0()) << ReadFile(log);
    // The old program leaves a second after the start, while the new one,
    // which waits 4 s before its reboot, is still at work.
    EXPECT_TRUE(d.Reboots().empty());
    // The new program's reboot ends the road; the lock comes back when that
    // program has gone, which may be a moment after the reboot is recorded.
    for (int i = 0; i < 600 && (d.Reboots().empty() || LockValue() != 1); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The new program went on writing after the first run returned, so the log is read once more.
    // The wait above is bounded by 600 polls of 50 ms, about 30 seconds.
    r.out = ReadFile(log);
    EXPECT_TRUE(Has(r.out, "Run /tmp/upgradetool"));
    Lines expected = {"/tmp/upgradetool " + pkg};
    for (const auto& l : Accepted()) expected.push_back(l);
    EXPECT_EQ(d.Commands(), expected);
    EXPECT_EQ(d.Reboots(), Lines{"reboot"});
    ExpectImagesWritten(d);
    EXPECT_EQ(d.Misc64(), kFlagRecord);
    EXPECT_EQ(d.root.read("/tmp/upgradetool"), ReadFile(UPGRADER_BIN));
    struct stat st;
    ASSERT_EQ(stat(d.root.path("/tmp/upgradetool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(LockValue(), 1);
}

TEST(UpgraderFlow, HandOverThatCannotStartEndsLikeARefusal) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    rombuilder::Options o = FullPackage();
    // Newer by version, so the hand-over is tried, but the bytes cannot be executed. The run must
    // then end as a refusal does: forced reboot, no images, misc unchanged and the lock free.
    o.entries.back() = Entry(255, "1.0.1.0", "not a program");
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {d.Package(o)});
    EXPECT_TRUE(r.Exited0()) << r.out;
    EXPECT_TRUE(Has(r.out, "cannot start /tmp/upgradetool")) << r.out;
    Lines commands = d.Commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "reboot -f");
    EXPECT_EQ(d.Reboots(), Lines{"reboot -f"});
    EXPECT_FALSE(d.root.exists("/cache/uImage"));
    EXPECT_TRUE(d.MiscUntouched());
    EXPECT_EQ(LockValue(), 1);
}

TEST(UpgraderFlow, UnwritableImageLeavesTheFlagUnset) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    // A directory that is not empty stands where the image should go, so the path can neither be
    // opened for writing nor be cleared by a plain remove.
    std::filesystem::create_directories(d.root.path("/data/appfs.img/inside"));
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {d.Package(FullPackage())});
    EXPECT_TRUE(r.Exited0()) << r.out;
    EXPECT_TRUE(Has(r.out, "cannot create /data/appfs.img")) << r.out;
    EXPECT_TRUE(Has(r.out, "the upgrade flag is left unset"));
    // One failed image does not cut the run short: the unmounting and the normal reboot still
    // follow, and the other files are written. Only the flag stays unset.
    EXPECT_EQ(d.Commands(), Accepted());
    EXPECT_EQ(d.Reboots(), Lines{"reboot"});
    EXPECT_EQ(d.root.read("/cache/uImage"), kImages[2]);
    EXPECT_EQ(d.root.read("/data/appfs_sha1"), Sha1(kImages[4]));
    EXPECT_TRUE(d.MiscUntouched());
    EXPECT_FALSE(FramePixel(d, 44 + 395, 230));  // no full progress bar
    EXPECT_TRUE(FramePixel(d, 0, 0));            // "Upgrade Status" instead
}

TEST(UpgraderFlow, MissingMiscPartitionStillEndsInTheReboot) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc);
    Device d;
    std::filesystem::remove(d.root.path("/dev/block/misc"));
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {d.Package(FullPackage())});
    EXPECT_TRUE(r.Exited0()) << r.out;
    EXPECT_TRUE(Has(r.out, "SetUpgraderFlag open misc failed!\n")) << r.out;
    // Opening the partition must not create it; a new ordinary file there would hide the failure.
    EXPECT_FALSE(d.root.exists("/dev/block/misc"));
    EXPECT_EQ(d.Reboots(), Lines{"reboot"});
    ExpectImagesWritten(d);
    EXPECT_TRUE(FramePixel(d, 44 + 395, 230));
}

TEST(UpgraderFlow, RefusesToStartWithoutASandboxRoot) {
    Device d;
    std::string pkg = d.Package(FullPackage());
    // The child inherits this variable. It is put back straight after the run because it belongs
    // to the whole process and would reach later tests as well.
    setenv("DEVICE_ROOT", (d.root.root() + "/missing").c_str(), 1);
    ProgramRun r = d.Upgrader("/app/bin/upgrader", {pkg});
    setenv("DEVICE_ROOT", d.root.root().c_str(), 1);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) != 0) << r.out;
    EXPECT_TRUE(Has(r.out, "DEVICE_ROOT"));
    EXPECT_TRUE(d.Commands().empty());
}

}  // namespace

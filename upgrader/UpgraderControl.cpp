/*
 * Runs a firmware upgrade from start to reboot. Run fetches the package from a file or shared
 * memory, reads the installed versions, takes the process lock, and has OnCheckRom verify and
 * descramble the package in place. While the partition table is walked, a newer upgrader inside
 * the package may take over the whole job; otherwise the walk notes where each image lies and
 * WriteRom stores them as files, then sets a flag for the next boot. Offsets taken from the
 * package may be used only after OnCheckRom has bounded them against packageLength.
 */
#include "upgrader/UpgraderControl.h"

#include <fcntl.h>
#include <mbedtls/sha1.h>
#include <mbedtls/version.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board/board.h"
#include "platform/devctrl/devctrl.h"
#include "platform/ipc/ipc.h"
#include "platform/libupgrader/libupgrader.h"
#include "platform/log/log.h"
#include "platform/semctrl/semctrl.h"
#include "upgrader/RegularFile.h"
#include "upgrader/ini.h"

namespace {

// Log prefixes name the source as the device's logs always have.
const char kSource[] = "UpgraderControl";
// These files describe the hardware to OnCheckRom: the first holds a chip number, the second
// counts by its mere presence.
const char kWifiMarker[] = "/tmp/wifi_exist";
const char kCardChipMarker[] = "/tmp/fm17660k";

// Tells listeners with status 1 that the package was refused; WriteRom sends 2 when writing
// begins.
void BroadcastRefusal() {
    ipc_broadcast_msg(IPC_MSG_UPGRADE_STATUS, 1, 0, nullptr, 0);
}

// Leading decimal number of a small text file; 0 when there is none. A file
// that is missing or not a regular file counts as absent.
bool ReadNumberFile(const char* devicePath, long& value) {
    BoardPath path(devicePath);
    struct stat st;
    bool notRegular = false;
    int fd = path ? OpenRegularFile(path.c_str(), st, notRegular) : -1;
    if (fd < 0) return false;
    // Zeroed and filled with at most 49 bytes, so strtol always finds a terminating zero. An empty
    // or unreadable content gives 0 but still counts as a present file.
    char buf[50] = {};
    ssize_t n = read(fd, buf, 49);
    close(fd);
    value = n > 0 ? strtol(buf, nullptr, 10) : 0;
    return true;
}

// A marker file: present when it is a readable regular file.
bool Readable(const char* devicePath) {
    BoardPath path(devicePath);
    struct stat st;
    return path && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), R_OK) == 0;
}

// A package file opened as OpenRegularFile does, with the reason logged when
// it can't be used.
int OpenPackageFile(const char* path, struct stat& st, const char* function, int line) {
    bool notRegular = false;
    int fd = path ? OpenRegularFile(path, st, notRegular) : -1;
    if (fd < 0 && notRegular)
        log_err("[%s-%s-%d], %s is not a regular file\n", kSource, function, line, path);
    else if (fd < 0)
        log_err("open %s fail.\n", path ? path : "(null)");
    return fd;
}

std::vector<long> VersionNumbers(const std::string& text) {
    std::vector<long> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        out.push_back(strtol(text.substr(start, dot - start).c_str(), nullptr, 10));
        start = dot + 1;
    }
    return out;
}

}  // namespace

UpgraderControl* UpgraderControl::GetInstance() {
    // Never destroyed: every run ends in a reboot or the process exit.
    static UpgraderControl* instance = new UpgraderControl;
    return instance;
}

// A linear search that returns the first match, or null for a kind without a record. The pointer
// stays owned by partitions. Until ReadVersionConf has filled the list, every lookup gives null.
PartitionInfo* UpgraderControl::Partition(int kind) {
    for (auto& p : partitions)
        if (p && p->kind == kind) return p.get();
    return nullptr;
}

// Logs and broadcasts the refusal and returns -1, so a caller can pass its result straight on.
// value is the end offset that was computed, limit the bytes there are.
int UpgraderControl::RefuseBound(int line, const char* what, uint64_t value, uint64_t limit) {
    log_err("[%s-%s-%d], %s %" PRIu64 " lies beyond the package of %" PRIu64 " bytes\n", kSource,
            "OnCheckRom", line, what, value, limit);
    BroadcastRefusal();
    return -1;
}

// The checks build on each other: size before any field is read, checksum over the stored bytes,
// header length before descrambling, and only then the fields, the version rules, the image
// checksum and the table bounds. ParsePartitionTable comes last, as it may start another upgrader.
// Returns 0 when WriteRom may go ahead.
int UpgraderControl::OnCheckRom() {
    if (!package || packageLength < static_cast<uint64_t>(rom::kHeaderSize))
        return RefuseBound(__LINE__, "header end", rom::kHeaderSize, packageLength);
    // Kept because descrambling overwrites the header; RunNewUpgrader puts it back so that the
    // next upgrader finds the package as it was.
    memcpy(storedHeader, package, rom::kHeaderSize);

    uint32_t magic = rom::ReadLe32(package + rom::kOffMagic);
    if (magic != rom::kMagic) {
        log_err("Wrong Magic:%x\n", magic);
        BroadcastRefusal();
        return -1;
    }
    uint32_t storedSum = rom::ReadLe32(package + rom::kOffHeaderChecksum);
    // Must run on the scrambled bytes, so before DescrambleHeader.
    uint32_t headerSum = rom::CalcHeaderCheckSum(package);
    if (storedSum != headerSum) {
        log_err("nCheckSum Fail %X calc:%X\n", storedSum, headerSum);
        BroadcastRefusal();
        return -1;
    }
    uint32_t headerLength = rom::ReadLe32(package + rom::kOffHeaderLength);
    // The region length is the header length minus 36, so these bounds keep it at 1 to 116 bytes.
    // A length of 200 would have the descrambling write 164 bytes from offset 12, past the header.
    if (headerLength < rom::kMinHeaderLength || headerLength > rom::kMaxHeaderLength) {
        log_err("[%s-%s-%d], header length %" PRIu32 " is outside %" PRIu32 "..%" PRIu32 "\n", kSource,
                "OnCheckRom", __LINE__, headerLength, rom::kMinHeaderLength, rom::kMaxHeaderLength);
        BroadcastRefusal();
        return -1;
    }
    rom::DescrambleHeader(package);
    rom::RomPackageHeader h = rom::RomPackageHeader::Read(package);

    char version[rom::kVersionTextSize];
    rom::RomVersionToString(h.rom_version, version, sizeof version);
    log_err("rom_type:%#x process_type:%#x partition_num:%#x device_id:%d oem_id:%#x rom_version:%s\n\n",
            h.rom_type, h.process_type, static_cast<unsigned>(h.partition_num), h.device_id, h.oem_id,
            version);
    log_err("rom_size:%d\n", static_cast<int>(h.rom_size));
    log_err("check device id:%d\n", rom::kDeviceId);
    if (h.device_id != rom::kDeviceId) {
        log_err("device id error:%d\n", h.device_id);
        BroadcastRefusal();
        return -1;
    }

    const int32_t b = h.rom_version[1];
    const int32_t c = h.rom_version[2];
    const int32_t d = h.rom_version[3];
    // Versions above 100 are judged by their last two digits: 109 becomes 9 and is refused, 110
    // becomes 10 and passes. 100 itself is left as it is.
    int32_t minor = c > 100 ? c % 100 : c;
    if (minor <= 9) {
        log_err(
            "[%s-%s-%d], The device is a secure version, and it is forbidden to upgrade to the old version",
            kSource, "OnCheckRom", __LINE__);
        return -1;
    }

    // Applies when the two lowest bits of the hardware version are both 0: version 4 is checked, 5
    // and 6 aren't. On such a device a missing marker file refuses the package, since the chip is
    // then unknown.
    if ((devctrl_get_hw_ver() & 3) == 0) {
        long chip = 0;
        if (!ReadNumberFile(kWifiMarker, chip)) {
            log_err("[%s-%s-%d], open %s fail..  upgrade fail", kSource, "OnCheckRom", __LINE__, kWifiMarker);
            return -1;
        }
        // For chip 2, 10.4 and 110.6 are refused, while 10.5 and 110.7 pass.
        if (chip == 2 && ((c == 10 && d < 5) || (c == 110 && d < 7))) {
            log_err(
                "[%s-%s-%d], The device use new wifi chip, and it is forbidden to upgrade, at least "
                "312.30.10.5 "
                "or 312.30.110.7 ",
                kSource, "OnCheckRom", __LINE__);
            return -1;
        }
        // Lower values were refused above, so this mainly stops 10 and 110; 11 and 111 pass
        // whatever the last number is.
        if (chip == 4 && c % 100 <= 10) {
            log_err(
                "[%s-%s-%d], The device use new wifi chip[4-ATBM6x6x], and it is forbidden to upgrade, at "
                "least "
                "312.30.11.xxx or 312.30.111.xxx ",
                kSource, "OnCheckRom", __LINE__);
            return -1;
        }
    }

    // Holds only for versions whose second number is 30. The two series have their own least
    // version: 11.27 is refused and 11.28 passes, 111.52 is refused and 111.53 passes. 12.0
    // matches neither case and passes.
    if (b == 30 && Readable(kCardChipMarker)) {
        const char* least = nullptr;
        if (c <= 10 || (c == 11 && d <= 27)) {
            least = "312.30.11.28";
        } else if ((c == 111 && d <= 52) || (c >= 101 && c <= 110)) {
            least = "312.30.111.53";
        }
        if (least) {
            log_err(
                "[%s-%s-%d], The device use FM17660K card chip, and it is forbidden to upgrade, at least %s ",
                kSource, "OnCheckRom", __LINE__, least);
            BroadcastRefusal();
            return -1;
        }
    }

    log_err("check sum\n");
    // Added in 64 bits: a rom_size near the 32-bit maximum would otherwise wrap to a small end and
    // pass the bound.
    uint64_t romEnd = static_cast<uint64_t>(rom::kHeaderSize) + h.rom_size;
    if (romEnd > packageLength) return RefuseBound(__LINE__, "rom_size end", romEnd, packageLength);
    // Division rounds down, so the sum never reads past rom_size: 10 bytes give two words.
    uint32_t romSum = rom::CalcRomCheckSum(package + rom::kHeaderSize, h.rom_size / 4);
    if (romSum != h.romChecksum) {
        log_err("nRomCheckSum:%#x old:%#x \n", romSum, h.romChecksum);
        BroadcastRefusal();
        return -1;
    }

    // The whole table and every image must lie inside the package before any
    // entry is acted on: a bad later entry must not follow a hand-over.
    if (h.partition_num > 0) {
        // Three entries end at 152 + 3 * 56 = 320. The product is 64 bits wide, so even the
        // largest positive count can't wrap.
        uint64_t tableEnd = rom::kHeaderSize + static_cast<uint64_t>(rom::kEntrySize) * h.partition_num;
        if (tableEnd > packageLength)
            return RefuseBound(__LINE__, "partition table end", tableEnd, packageLength);
        for (int32_t i = 0; i < h.partition_num; ++i) {
            rom::RomPartitionEntry e = rom::RomPartitionEntry::Read(package + rom::kHeaderSize +
                                                                    static_cast<size_t>(rom::kEntrySize) * i);
            // Offset and size are 32 bits each, so their 64-bit sum can't overflow; RunNewUpgrader
            // and WriteRom rely on this check when they add dataOffset to package.
            uint64_t imageEnd = static_cast<uint64_t>(e.dataOffset) + e.partition_size;
            if (imageEnd > packageLength) return RefuseBound(__LINE__, "image end", imageEnd, packageLength);
        }
    }
    // Only a hand-over that failed on its way stops the walk.
    return ParsePartitionTable() == 0 ? 0 : -1;
}

bool UpgraderControl::UpgraderEntryWins(const rom::RomPartitionEntry& e) const {
    char text[rom::kVersionTextSize];
    rom::RomVersionToString(e.partition_version, text, sizeof text);
    std::vector<long> installed = VersionNumbers(installedUpgraderVersion);
    std::vector<long> offered = VersionNumbers(text);
    for (size_t i = 0; i < installed.size() && i < offered.size(); ++i) {
        if (installed[i] < offered[i]) return true;
        if (installed[i] > offered[i]) return e.force == 1;
    }
    return e.force == 1;
}

// Relies on OnCheckRom having bounded the table. Records size and offset in the matching
// PartitionInfo; an id without a record is passed over, and of two entries with the same id the
// later one stays. A count of 0 or less leaves everything as it was and returns 0.
int UpgraderControl::ParsePartitionTable() {
    int32_t count = static_cast<int32_t>(rom::ReadLe32(package + rom::kOffPartitionNum));
    for (int32_t i = 0; i < count; ++i) {
        rom::RomPartitionEntry e = rom::RomPartitionEntry::Read(package + rom::kHeaderSize +
                                                                static_cast<size_t>(rom::kEntrySize) * i);
        char version[rom::kVersionTextSize];
        rom::RomVersionToString(e.partition_version, version, sizeof version);
        log_err("partition_id:%d partition_type:%d partition_version:%s partition_size:%d\n",
                static_cast<int>(e.partition_id), static_cast<int>(e.partition_type), version,
                static_cast<int>(e.partition_size));
        // Once handedOver is set, the entry isn't run again. Without that test a forced upgrader
        // entry would have each new upgrader start the next one.
        if (e.partition_id == rom::UPGRADER_SELF_PARTITION_ID && !handedOver) {
            // A successful start doesn't return, as RunNewUpgrader ends the process. Coming back
            // means that it failed, which the flag tells, or that a hook stood in for it.
            if (UpgraderEntryWins(e)) RunNewUpgrader(e.dataOffset, e.partition_size);
            if (handOverFailed_) return -1;
            continue;
        }
        // Converted to int, a larger id would turn negative.
        if (e.partition_id > static_cast<uint32_t>(INT32_MAX)) continue;
        if (PartitionInfo* p = Partition(static_cast<int>(e.partition_id))) {
            p->dataSize = e.partition_size;
            p->dataOffset = e.dataOffset;
        }
    }
    log_err("\n");
    return 0;
}

namespace {

// Run compares the program's own name with this one to pick the loading role.
const char kLoaderName[] = "/app/bin/upgrader_load";
// Both the path the new upgrader is written to and the name by which it recognises that it was
// handed the job.
const char kHandedOverName[] = "/tmp/upgradetool";
const char kVersionConf[] = "/app/version.conf";
const char kMiscPartition[] = "/dev/block/misc";
// Passed as the default for a version that can't be read. It ranks above the usual numbers, so an
// upgrader entry then normally needs force to win.
const char kUnknownVersion[] = "255.255.255.255";

// The strings that go with one kind of partition: its key in version.conf, its log line, and the
// files that receive the image and its digest.
struct KindFile {
    const char* confKey;
    const char* logLine;
    const char* image;
    const char* sha1;  // null: none
};
// The row number is the kind, and the package's partition_id is matched against it: id 2 goes to
// /cache/uImage. Reordering rows would send images to the wrong files. Rows 1 and 2 read the same
// version key.
const KindFile kKinds[UpgraderControl::kKindCount] = {
    {"bootloader", "System Uboot Version:%s\n", "/cache/package.efw", nullptr},
    {"kernel", "System Dtb Version:%s\n", "/cache/kq417.dtb", "/cache/dtb_sha1"},
    {"kernel", "System Kernel Version:%s\n", "/cache/uImage", "/cache/uImage_sha1"},
    {"rootfs", "System Rootfs Version:%s\n", "/cache/rootfs.img", "/cache/rootfs_sha1"},
    {"RomVersion", "System Appfs Version:%s\n", "/data/appfs.img", "/data/appfs_sha1"},
};

// Flag record for the next boot: "UPT ", 1, then zeros.
constexpr uint32_t kFlagMagic = 0x20545055;
// Only the first 8 bytes carry values; the whole record is written, so older bytes up to offset 64
// are cleared.
constexpr int kFlagRecordSize = 64;

// Repeats short writes until all is out. Each call is capped at 1 GiB, which fits both size_t and
// the signed result on a 32-bit system. A result of 0 counts as failure, because trying again
// might never end.
bool WriteAll(int fd, const uint8_t* data, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Reads exactly size bytes; false on an error or an early end of the file.
bool ReadAll(int fd, uint8_t* data, uint64_t size, uint64_t& done) {
    done = 0;
    while (done < size) {
        // The same 1 GiB cap as in WriteAll. done keeps the bytes read so far, which the callers
        // log when the read stops early.
        ssize_t n = read(fd, data + done, static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<uint64_t>(n);
    }
    return true;
}

// Returns 0 on success in both branches; the library's function name depends on its major version.
int Sha1(const uint8_t* data, size_t size, uint8_t digest[20]) {
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_sha1(data, size, digest);
#else
    return mbedtls_sha1_ret(data, size, digest);
#endif
}

}  // namespace

// Plays one of three roles by the name it was started under. The loader copies a file into shared
// memory and reboots; the handed-over upgrader does the full job but starts no further one; any
// other name does the full job and may hand over. Failures show or log a reason and reboot.
int UpgraderControl::Run(const char* programName, const char* path) {
    ui.Init(programName, path);
    devctrl_reserved_set2(180);
    devctrl_reserved_set1(1);
    devctrl_set_rfid_led(1);
    if (path) {
        packagePath = path;
        hasPackagePath = true;
    }
    ipc_set_id(IPC_ID_UPGRADER);
    const std::string name = programName ? programName : "";
    if (name == kLoaderName) {
        LoadRomToShareMemory(path);
        board_system("reboot -f");
        return 0;
    }
    // Must be set before OnCheckRom, whose table walk reads it.
    if (name == kHandedOverName) handedOver = 1;
    if (OnUpdateRomPtr(path) != 0) {
        log_err("OnUpdateRomPtr fail\n");
        ShowUpgradeModeInfo("Get Rom Failed.");
        board_system("reboot -f");
        return -1;
    }
    // Comes before OnCheckRom because it creates the records the table walk fills in and reads the
    // upgrader version the hand-over decision compares with.
    ReadVersionConf();
    // Taken before the check, since the check itself may hand over and must then have a lock to
    // pass on.
    if (LockProcessSem() != 0) {
        ShowUpgradeModeInfo("Lock Sem Failed.");
        board_system("reboot -f");
        return -1;
    }
    if (OnCheckRom() != 0) {
        board_system("reboot -f");
        // Does nothing when a failed hand-over has already released the lock.
        UnlockProcessSem();
        return -1;
    }
    // Ends in Reboot, which never returns.
    WriteRom();
    return -1;
}

// Without a path the package is expected in shared memory, where the loader role puts it.
int UpgraderControl::OnUpdateRomPtr(const char* path) {
    return path ? ReadRomFile(path) : GetRomFromShareMemory();
}

// Reads the file into a malloc buffer that becomes package and is kept for the rest of the run.
// The members are set only after a complete read; on any failure the buffer is freed and they stay
// unchanged.
int UpgraderControl::ReadRomFile(const char* path) {
    struct stat st;
    int fd = OpenPackageFile(path, st, "ReadRomFile", __LINE__);
    if (fd < 0) return -1;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The lower bound guarantees a whole header, the upper one that the size fits the int in
    // packageSize.
    if (size < static_cast<uint64_t>(rom::kHeaderSize) || size > static_cast<uint64_t>(INT32_MAX)) {
        log_err("[%s-%s-%d], %s holds %" PRIu64 " bytes, not %d to %d\n", kSource, "ReadRomFile", __LINE__,
                path, size, rom::kHeaderSize, INT32_MAX);
        close(fd);
        return -1;
    }
    uint8_t* buf = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    if (!buf) {
        log_err("[%s-%s-%d], no memory for the %" PRIu64 " bytes of %s\n", kSource, "ReadRomFile", __LINE__,
                size, path);
        close(fd);
        return -1;
    }
    uint64_t done = 0;
    bool ok = ReadAll(fd, buf, size, done);
    // Saved before close, which may change it.
    int err = errno;
    close(fd);
    if (!ok) {
        log_err("[%s-%s-%d], reading %s stopped at %" PRIu64 " of %" PRIu64 " bytes: %s\n", kSource,
                "ReadRomFile", __LINE__, path, done, size, err ? strerror(err) : "end of file");
        free(buf);
        return -1;
    }
    package = buf;
    packageSize = static_cast<int>(size);
    packageLength = size;
    return 0;
}

// The real length of the package isn't known here, so packageLength is the size of the whole area;
// later bounds checks keep reads inside that area. package points into the shared memory itself,
// so descrambling changes it for other processes too.
int UpgraderControl::GetRomFromShareMemory() {
    void* shm = libupgrader_get_shm();
    if (!shm) {
        log_err("get share memory fail\n");
        return -1;
    }
    package = static_cast<uint8_t*>(libupgrader_get_data(shm));
    packageLength = UPGRADE_SHM_DATA_SIZE;
    return 0;
}

// Copies a package file into shared memory for an upgrader that is started without a path. The
// file must hold at least a header and fit the area.
int UpgraderControl::LoadRomToShareMemory(const char* path) {
    void* shm = libupgrader_get_shm();
    if (!shm) {
        log_err("get share memory fail\n");
        return -1;
    }
    uint8_t* payload = static_cast<uint8_t*>(libupgrader_get_data(shm));
    // Overwrites an earlier package first. If the file then can't be opened, the magic reads
    // 0xFFFFFFFF and OnCheckRom refuses it; after a good load the fill remains behind the package.
    memset(payload, 0xFF, UPGRADE_SHM_DATA_SIZE);
    struct stat st;
    int fd = OpenPackageFile(path, st, "LoadRomToShareMemory", __LINE__);
    if (fd < 0) return -1;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < static_cast<uint64_t>(rom::kHeaderSize) || size > UPGRADE_SHM_DATA_SIZE) {
        log_err("[%s-%s-%d], %s holds %" PRIu64 " bytes, not a package of %d to %d bytes\n", kSource,
                "LoadRomToShareMemory", __LINE__, path, size, rom::kHeaderSize, UPGRADE_SHM_DATA_SIZE);
        close(fd);
        return -1;
    }
    uint64_t done = 0;
    bool ok = ReadAll(fd, payload, size, done);
    close(fd);
    if (!ok) {
        log_err("[%s-%s-%d], reading %s stopped at %" PRIu64 " of %" PRIu64 " bytes\n", kSource,
                "LoadRomToShareMemory", __LINE__, path, done, size);
        return -1;
    }
    packageSize = static_cast<int>(size);
    return 0;
}

// Creates one record per kind, with its installed version. Meant to run once: a second call would
// append another set, of which Partition finds only the first.
void UpgraderControl::ReadVersionConf() {
    BoardPath conf(kVersionConf);
    const char* path = conf ? conf.c_str() : "";
    char value[64];
    for (int kind = 0; kind < kKindCount; ++kind) {
        auto info = std::make_unique<PartitionInfo>();
        info->kind = kind;
        ini_get_string("Version", kKinds[kind].confKey, value, sizeof value, kUnknownVersion, path);
        info->installedVersion = value;
        log_info(kKinds[kind].logLine, value);
        partitions.push_back(std::move(info));
    }
    ini_get_string("Version", "upgrader", value, sizeof value, kUnknownVersion, path);
    log_info("UPGRADER Version:%s\n", value);
    installedUpgraderVersion = value;
}

namespace {
// Makes a single attempt and gives up if it fails. id is set even on failure, so the callers keep
// a separate flag for whether the lock is held.
int TakeLock(int key, const char* name, int& id) {
    id = semctrl_get_lock(key);
    if (id < 0) {
        log_err("get %s failed!\n", name);
        return -1;
    }
    log_err("wait lock %s\n", name);
    if (semctrl_trylock(id) != 0) {
        log_err("lock %s failed\n", name);
        return -1;
    }
    log_err("locked %s\n", name);
    return 0;
}
}  // namespace

// processLocked_ follows the outcome, so UnlockProcessSem knows whether there is anything to
// release.
int UpgraderControl::LockProcessSem() {
    int rc = TakeLock(upgrader_process, "upgrader_process", processLockId);
    processLocked_ = rc == 0;
    return rc;
}

// Releases only a lock this process holds, so that no path frees it twice.
void UpgraderControl::UnlockProcessSem() {
    if (!processLocked_) return;
    semctrl_unlock(processLockId);
    processLocked_ = false;
}

// Works as LockProcessSem does, with its own id and flag, so either lock can be held without the
// other.
int UpgraderControl::LockFlashSem() {
    int rc = TakeLock(upgrader_lock_flash, "upgrader_lock_flash", flashLockId);
    flashLocked_ = rc == 0;
    return rc;
}

void UpgraderControl::UnlockFlashSem() {
    if (!flashLocked_) return;
    semctrl_unlock(flashLockId);
    flashLocked_ = false;
}

// Shared exit for the failures of RunNewUpgrader. The flag is what makes ParsePartitionTable stop
// and OnCheckRom fail, so no images are written after a hand-over broke off. Releasing here is
// harmless where the lock is already gone.
int UpgraderControl::HandOverFailed() {
    handOverFailed_ = true;
    UnlockProcessSem();
    return -1;
}

// Writes the upgrader image to a file, releases the lock, restores the header, starts the file and
// leaves the process. The caller must have checked that offset and size lie inside the package.
int UpgraderControl::RunNewUpgrader(uint32_t dataOffset, uint32_t dataSize) {
    // A hook replaces the whole hand-over. handOverFailed_ isn't touched here, so the table walk
    // goes on afterwards unless the hook changes that.
    if (handOverHook) return handOverHook(dataOffset, dataSize);
    BoardPath tool(kHandedOverName);
    int fd = -1;
    if (tool) {
        // O_EXCL below fails if the name exists, so a file from an earlier run has to go first.
        unlink(tool.c_str());
        // Never through a link someone left in its place.
        fd = open(tool.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    }
    if (fd < 0) {
        log_err("open /tmp/upgradertool fail\n");
        return HandOverFailed();
    }
    // The mode given to open is reduced by the umask, 077 leaving 0700 for example; fchmod sets it
    // in full.
    bool written = fchmod(fd, 0755) == 0 && WriteAll(fd, package + dataOffset, dataSize);
    // close may report a write error that came late. It also has to precede the start, as Linux
    // refuses to execute a file still open for writing.
    if (close(fd) != 0) written = false;
    if (!written) {
        log_err("[%s-%s-%d], writing %u bytes to %s failed: %s\n", kSource, "RunNewUpgrader", __LINE__,
                dataSize, kHandedOverName, strerror(errno));
        return HandOverFailed();
    }
    // Released before the start because the new upgrader takes the same lock in its own Run and
    // gives up if it can't.
    UnlockProcessSem();
    // In shared memory the new process sees this very header; left descrambled, it would normally
    // fail the checksum.
    memcpy(package, storedHeader, rom::kHeaderSize);
    log_err("Run /tmp/upgradetool");
    // With a path the new upgrader reads the file again. Without one the list ends after the name,
    // and it turns to shared memory.
    const char* argv[3] = {kHandedOverName, hasPackagePath ? packagePath.c_str() : nullptr, nullptr};
    // The new upgrader runs on by itself; this one leaves after a second.
    pid_t child = board_start(argv);
    int err = errno;
    if (child >= 0) {
        // Gives the child time to fail. WNOHANG then only looks: a child still running yields 0
        // and counts as started.
        sleep(1);
        // 127 is how a started child reports an exec that failed after the
        // start itself returned (as under an emulator).
        int status = 0;
        if (child > 0 && waitpid(child, &status, WNOHANG) == child && WIFEXITED(status) &&
            WEXITSTATUS(status) == 127) {
            child = -1;
            err = ENOEXEC;
        }
    }
    if (child < 0) {
        log_err("[%s-%s-%d], cannot start %s: %s\n", kSource, "RunNewUpgrader", __LINE__, kHandedOverName,
                strerror(err));
        return HandOverFailed();
    }
    // _exit skips the flushing of stdio and the exit handlers, so buffered output is pushed out by
    // hand first.
    fflush(nullptr);
    _exit(0);
}

// Announces the start, writes every recorded image with its digest, and reboots in either case.
// Only a complete set leads to the flag and to 100 percent; otherwise a failure message is shown.
void UpgraderControl::WriteRom() {
    ipc_broadcast_msg(IPC_MSG_UPGRADE_STATUS, 2, 0, nullptr, 0);
    sleep(3);
    log_err(" [ %s-%d size=%d ] ", kSource, __LINE__, static_cast<int>(partitions.size()));
    MountCache();
    bool allWritten = true;
    for (const auto& p : partitions) {
        // Passes over kinds with nothing to write, as for an entry whose size is 0.
        if (!p || p->kind < 0 || p->kind >= kKindCount || p->dataSize < 1) continue;
        const KindFile& f = kKinds[p->kind];
        const uint8_t* data = package + p->dataOffset;
        // A failure is remembered but doesn't end the loop, so the remaining images are still
        // tried.
        if (write_upgrader_bin_to_flash(f.image, data, p->dataSize) != 0) allWritten = false;
        if (f.sha1 && write_upgrader_sha1_to_flash(f.sha1, data, p->dataSize) != 0) allWritten = false;
    }
    // The cache is synced and unmounted before the flag is set, so the flag isn't written ahead of
    // the images it announces.
    UmountCache();
    if (allWritten) {
        SetUpgraderFlag();
        ui.ShowProgress(100);
    } else {
        // Without every image the next boot must not start installing.
        log_err("[%s-%s-%d], an image was not written; the upgrade flag is left unset\n", kSource, "WriteRom",
                __LINE__);
        ui.ShowUpgradingFailedInfo("Writing images failed.", 0);
    }
    Reboot();
}

namespace {
// Creates a fresh file at a device path; -1 with "create file fail." logged.
int CreateImageFile(const char* path) {
    BoardPath mapped(path);
    int fd = -1;
    if (mapped) {
        // Removes whatever holds the name, so a link there is replaced rather than written
        // through.
        unlink(mapped.c_str());
        fd = open(mapped.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (fd < 0) {
        log_info("create file fail. %s\n", path);
        log_err("[%s-%s-%d], cannot create %s\n", kSource, "CreateImageFile", __LINE__, path);
    }
    return fd;
}

// Takes over fd and closes it on success and failure alike. The result of close counts too, as it
// may be the first to report a write error.
int FinishImageFile(int fd, const char* path, const uint8_t* data, uint64_t size) {
    bool ok = WriteAll(fd, data, size);
    if (close(fd) != 0) ok = false;
    if (!ok) log_err("[%s-%s-%d], writing %s failed\n", kSource, "FinishImageFile", __LINE__, path);
    return ok ? 0 : -1;
}
}  // namespace

// Stores an image under a device path, replacing an older file. Null pointers and sizes below 1
// are refused before anything is deleted; a failed write may leave a partial file behind.
int UpgraderControl::write_upgrader_bin_to_flash(const char* path, const uint8_t* data, int64_t size) {
    if (!path || !data || size < 1) return -1;
    log_info("write_upgrader_bin_to_flash: %s, size:0x%x\n", path, static_cast<unsigned>(size));
    int fd = CreateImageFile(path);
    if (fd < 0) return -1;
    return FinishImageFile(fd, path, data, static_cast<uint64_t>(size));
}

// Stores the digest as 20 raw bytes, not as hex text. It is computed from the image in memory, not
// from the file written, so comparing it with that file can reveal a bad write.
int UpgraderControl::write_upgrader_sha1_to_flash(const char* path, const uint8_t* data, int64_t size) {
    if (!path || !data || size < 1) return -1;
    int fd = CreateImageFile(path);
    if (fd < 0) return -1;
    uint8_t digest[20];
    if (Sha1(data, static_cast<size_t>(size), digest) != 0) {
        close(fd);
        return -1;
    }
    return FinishImageFile(fd, path, digest, sizeof digest);
}

// Formats the cache partition first, so nothing from an earlier run remains in /cache; images kept
// under /data aren't affected.
void UpgraderControl::MountCache() {
    board_system("mkfs.vfat /dev/block/cache");
    board_system("mount -t vfat -o 'defaults,noatime,errors=remount-ro' /dev/block/cache /cache");
    board_system("mount -o remount,rw /cache");
}

// The order matters: data is synced, the file system turned read-only, and only then unmounted.
void UpgraderControl::UmountCache() {
    board_system("fsync -d /cache");
    board_system("mount -o remount,ro /cache");
    board_system("umount /cache");
}

// Writes the record at the very start of the misc partition: bytes 55 50 54 20, then 01 00 00 00,
// then 56 zeros. WriteRom calls this only after every image was written.
void UpgraderControl::SetUpgraderFlag() {
    BoardPath misc(kMiscPartition);
    int fd = misc ? open(misc.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        log_err("%s open misc failed!\n", "SetUpgraderFlag");
        return;
    }
    uint8_t record[kFlagRecordSize] = {};
    rom::WriteLe32(record, kFlagMagic);
    rom::WriteLe32(record + 4, 1);
    lseek(fd, 0, SEEK_SET);
    if (!WriteAll(fd, record, sizeof record))
        log_err("[%s-%s-%d], writing the flag record failed\n", kSource, "SetUpgraderFlag", __LINE__);
    lseek(fd, 0, SEEK_SET);
    close(fd);
}

// Never returns: the loop holds the process here while the system goes down, so no caller runs on
// after asking for the reboot.
void UpgraderControl::Reboot() {
    log_err("rebooted ..\n");
    sleep(1);
    board_system("reboot");
    for (;;) {
        sleep(1);
        log_err("reboot ing..\n");
    }
}

// Shows the message as the middle of three lines, under a fixed title and above an empty line.
void UpgraderControl::ShowUpgradeModeInfo(const char* message) {
    const char* lines[3] = {"  Upgrade Mode ", message, ""};
    ui.ShowInfo(lines, 3);
}

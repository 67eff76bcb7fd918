#include "upgrader/UpgraderControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/board/board.h"
#include "platform/devctrl/devctrl.h"
#include "platform/ipc/ipc.h"
#include "platform/log/log.h"

namespace {

// Log prefixes name the source as the device's logs always have.
const char kSource[] = "UpgraderControl";
const char kWifiMarker[] = "/tmp/wifi_exist";
const char kCardChipMarker[] = "/tmp/fm17660k";

void BroadcastRefusal() {
    ipc_broadcast_msg(IPC_MSG_UPGRADE_STATUS, 1, 0, nullptr, 0);
}

// Leading decimal number of a small text node; 0 when there is none.
bool ReadNumberFile(const char* devicePath, long& value) {
    BoardPath path(devicePath);
    int fd = path ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return false;
    char buf[50] = {};
    ssize_t n = read(fd, buf, 49);
    close(fd);
    value = n > 0 ? strtol(buf, nullptr, 10) : 0;
    return true;
}

bool Readable(const char* devicePath) {
    BoardPath path(devicePath);
    return path && access(path.c_str(), R_OK) == 0;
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

PartitionInfo* UpgraderControl::Partition(int kind) {
    for (auto& p : partitions)
        if (p && p->kind == kind) return p.get();
    return nullptr;
}

int UpgraderControl::RefuseBound(int line, const char* what, uint64_t value, uint64_t limit) {
    log_err("[%s-%s-%d], %s %" PRIu64 " lies beyond the package of %" PRIu64 " bytes\n", kSource,
            "OnCheckRom", line, what, value, limit);
    BroadcastRefusal();
    return -1;
}

int UpgraderControl::OnCheckRom() {
    if (!package || packageLength < static_cast<uint64_t>(rom::kHeaderSize))
        return RefuseBound(__LINE__, "header end", rom::kHeaderSize, packageLength);
    memcpy(storedHeader, package, rom::kHeaderSize);

    uint32_t magic = rom::ReadLe32(package + rom::kOffMagic);
    if (magic != rom::kMagic) {
        log_err("Wrong Magic:%x\n", magic);
        BroadcastRefusal();
        return -1;
    }
    uint32_t storedSum = rom::ReadLe32(package + rom::kOffHeaderChecksum);
    uint32_t headerSum = rom::CalcHeaderCheckSum(package);
    if (storedSum != headerSum) {
        log_err("nCheckSum Fail %X calc:%X\n", storedSum, headerSum);
        BroadcastRefusal();
        return -1;
    }
    uint32_t headerLength = rom::ReadLe32(package + rom::kOffHeaderLength);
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
    int32_t minor = c > 100 ? c % 100 : c;
    if (minor <= 9) {
        log_err(
            "[%s-%s-%d], The device is a secure version, and it is forbidden to upgrade to the old version",
            kSource, "OnCheckRom", __LINE__);
        return -1;
    }

    if ((devctrl_get_hw_ver() & 3) == 0) {
        long chip = 0;
        if (!ReadNumberFile(kWifiMarker, chip)) {
            log_err("[%s-%s-%d], open %s fail..  upgrade fail", kSource, "OnCheckRom", __LINE__, kWifiMarker);
            return -1;
        }
        if (chip == 2 && ((c == 10 && d < 5) || (c == 110 && d < 7))) {
            log_err(
                "[%s-%s-%d], The device use new wifi chip, and it is forbidden to upgrade, at least "
                "312.30.10.5 "
                "or 312.30.110.7 ",
                kSource, "OnCheckRom", __LINE__);
            return -1;
        }
        if (chip == 4 && c % 100 <= 10) {
            log_err(
                "[%s-%s-%d], The device use new wifi chip[4-ATBM6x6x], and it is forbidden to upgrade, at "
                "least "
                "312.30.11.xxx or 312.30.111.xxx ",
                kSource, "OnCheckRom", __LINE__);
            return -1;
        }
    }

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
    uint64_t romEnd = static_cast<uint64_t>(rom::kHeaderSize) + h.rom_size;
    if (romEnd > packageLength) return RefuseBound(__LINE__, "rom_size end", romEnd, packageLength);
    uint32_t romSum = rom::CalcRomCheckSum(package + rom::kHeaderSize, h.rom_size / 4);
    if (romSum != h.romChecksum) {
        log_err("nRomCheckSum:%#x old:%#x \n", romSum, h.romChecksum);
        BroadcastRefusal();
        return -1;
    }

    // The whole table and every image must lie inside the package before any
    // entry is acted on: a bad later entry must not follow a hand-over.
    if (h.partition_num > 0) {
        uint64_t tableEnd = rom::kHeaderSize + static_cast<uint64_t>(rom::kEntrySize) * h.partition_num;
        if (tableEnd > packageLength)
            return RefuseBound(__LINE__, "partition table end", tableEnd, packageLength);
        for (int32_t i = 0; i < h.partition_num; ++i) {
            rom::RomPartitionEntry e = rom::RomPartitionEntry::Read(package + rom::kHeaderSize +
                                                                    static_cast<size_t>(rom::kEntrySize) * i);
            uint64_t imageEnd = static_cast<uint64_t>(e.dataOffset) + e.partition_size;
            if (imageEnd > packageLength) return RefuseBound(__LINE__, "image end", imageEnd, packageLength);
        }
    }
    ParsePartitionTable();
    return 0;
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
        if (e.partition_id == rom::UPGRADER_SELF_PARTITION_ID && !handedOver) {
            if (UpgraderEntryWins(e)) RunNewUpgrader(e.dataOffset, e.partition_size);
            continue;
        }
        if (e.partition_id > static_cast<uint32_t>(INT32_MAX)) continue;
        if (PartitionInfo* p = Partition(static_cast<int>(e.partition_id))) {
            p->dataSize = e.partition_size;
            p->dataOffset = e.dataOffset;
        }
    }
    log_err("\n");
    return 0;
}

int UpgraderControl::RunNewUpgrader(uint32_t dataOffset, uint32_t dataSize) {
    if (handOverHook) return handOverHook(dataOffset, dataSize);
    return -1;
}

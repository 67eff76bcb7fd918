#pragma once
// The upgrade program's flow: where the package comes from, its checks, and
// what is written from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "upgrader/RomPackage.h"
#include "upgrader/UpgraderUi.h"

// One image kind of the device.
struct PartitionInfo {
    int kind = -1;
    uint32_t partitionSize = 0;
    uint32_t eraseSize = 0;
    std::string name;
    std::string installedVersion;
    uint32_t dataOffset = 0;
    uint32_t dataSize = 0;
};

class UpgraderControl {
public:
    static constexpr int kKindCount = 5;

    static UpgraderControl* GetInstance();

    // The whole run for the program name and package path (null: the shared
    // segment). Returns only when it neither rebooted nor exited.
    int Run(const char* programName, const char* packagePath);

    int OnUpdateRomPtr(const char* path);
    int ReadRomFile(const char* path);
    int GetRomFromShareMemory();
    int LoadRomToShareMemory(const char* path);
    void ReadVersionConf();
    int LockProcessSem();
    void UnlockProcessSem();
    int LockFlashSem();
    void UnlockFlashSem();

    int OnCheckRom();
    int ParsePartitionTable();
    // Hands over to the package's own upgrader; returns only on failure.
    int RunNewUpgrader(uint32_t dataOffset, uint32_t dataSize);

    // Writes the images and reboots; returns only if the reboot does.
    void WriteRom();
    int write_upgrader_bin_to_flash(const char* path, const uint8_t* data, int64_t size);
    int write_upgrader_sha1_to_flash(const char* path, const uint8_t* data, int64_t size);
    void MountCache();
    void UmountCache();
    void SetUpgraderFlag();
    void Reboot();
    void ShowUpgradeModeInfo(const char* message);

    // The record of a kind, or null.
    PartitionInfo* Partition(int kind);

    // Start of the package, in a heap buffer or inside the shared segment.
    uint8_t* package = nullptr;
    // Length of the package file; stays 0 when it comes from the segment.
    int packageSize = 0;
    // How many bytes at package may be read: the file's size, or the
    // segment's payload. Every field of the package is checked against it.
    uint64_t packageLength = 0;
    uint8_t handedOver = 0;
    std::vector<std::unique_ptr<PartitionInfo>> partitions;
    std::string installedUpgraderVersion;
    int processLockId = -1;
    int flashLockId = -1;
    std::string packagePath;
    bool hasPackagePath = false;
    UpgraderUi ui;
    uint8_t storedHeader[rom::kHeaderSize] = {};

    // Replaces the hand-over, for tests that must not leave the process.
    std::function<int(uint32_t, uint32_t)> handOverHook;

private:
    int HandOverFailed();

    bool processLocked_ = false;
    bool flashLocked_ = false;
    bool handOverFailed_ = false;

    int RefuseBound(int line, const char* what, uint64_t value, uint64_t limit);
    bool UpgraderEntryWins(const rom::RomPartitionEntry& entry) const;
};

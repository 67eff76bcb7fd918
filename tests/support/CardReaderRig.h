#pragma once
// The card-reader library in front of a simulated chip: a sandbox device
// root, the chip behind a fake I2C adapter at "/dev/i2c-1", waits counted
// instead of slept, and the library log captured. The library's state is
// cleared when the rig is made and when it goes.

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cardreader/cardreader.h"
#include "platform/cardreader/cardreader_bus.h"
#include "platform/cardreader/cardreader_apps.h"
#include "platform/cardreader/cardreader_chip.h"
#include "platform/cardreader/cardreader_crypto.h"
#include "platform/cardreader/cardreader_internal.h"
#include "platform/cardreader/cardreader_rf.h"
#include "support/FakeI2cAdapter.h"
#include "support/SandboxRoot.h"
#include "support/SimReaderChip.h"

namespace testsupport {

// The device roots of the rigs alive, removed at process exit as well: a
// fuzzer keeps its rig to the end and leaves through exit(), which runs no
// destructor of it.
class RigRoots {
public:
    static void keep(const std::string& root) {
        if (root.empty()) return;
        static const bool registered = atexit(removeAll) == 0;
        (void)registered;
        std::lock_guard<std::mutex> lock(mutex());
        roots().push_back(root);
    }
    // The rig removes its own root; a later rig's mkdtemp may take the name.
    static void forget(const std::string& root) {
        std::lock_guard<std::mutex> lock(mutex());
        roots().erase(std::remove(roots().begin(), roots().end(), root), roots().end());
    }

private:
    static void removeAll() {
        std::lock_guard<std::mutex> lock(mutex());
        std::error_code ec;
        for (const std::string& root : roots()) std::filesystem::remove_all(root, ec);
        roots().clear();
    }
    // Never destroyed, so they outlast every other static at exit.
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex;
        return *m;
    }
    static std::vector<std::string>& roots() {
        static std::vector<std::string>* r = new std::vector<std::string>;
        return *r;
    }
};

class CardReaderRig {
public:
    explicit CardReaderRig(int chipType = 1, const char* devicePath = "/dev/i2c-1")
        : chip(chipType), adapter(devicePath, &chip), path_(devicePath) {
        resetLibrary();
        sleptMs() = 0;
        log().clear();
        cardreader_internal::setSleepHook([](int ms) { sleptMs() += ms; });
        cardreader_set_log_callback([](const char* text) { log().emplace_back(text); });
        RigRoots::keep(sandbox.root());
    }
    ~CardReaderRig() {
        RigRoots::forget(sandbox.root());
        resetLibrary();
        cardreader_internal::setSleepHook(nullptr);
        cardreader_set_log_callback(nullptr);
    }
    CardReaderRig(const CardReaderRig&) = delete;
    CardReaderRig& operator=(const CardReaderRig&) = delete;

    int open() { return cardreader_open(path_.c_str()); }

    // Forgets the chip's logs, to look at one step alone.
    void clearLogs() {
        chip.writes.clear();
        chip.air.clear();
        chip.frames.clear();
        log().clear();
    }

    static long& sleptMs() {
        static long ms = 0;
        return ms;
    }
    static std::vector<std::string>& log() {
        static std::vector<std::string> lines;
        return lines;
    }

    SandboxRoot sandbox;
    SimReaderChip chip;
    FakeI2cAdapter adapter;

private:
    static void resetLibrary() {
        cardreader_internal::resetChipState();
        cardreader_internal::resetRfState();
        cardreader_internal::resetPolicyState();
        cardreader_internal::resetDesfireState();
        cardreader_crypto::setNonceSourceForTest(nullptr);
    }

    std::string path_;
};

// A test with the rig's chip open and one card at a time in the field.
class CardReaderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, rig.open()); }
    void present(SimCard& card) {
        rig.chip.removeCards();
        rig.chip.addCard(&card);
        rig.clearLogs();
    }

    CardReaderRig rig;
};

}  // namespace testsupport

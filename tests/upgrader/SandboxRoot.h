#pragma once
// A fresh device root for one test: DEVICE_ROOT points at it while the object
// lives, with the directories the upgrader writes into.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TempDir.h"

namespace upgradertest {

class SandboxRoot {
public:
    SandboxRoot() {
        for (const char* d : {"dev/block", "dev/input", "proc/glcd", "proc/misc0", "tmp", "cache", "data",
                              "app", "run", "var/ipc"})
            std::filesystem::create_directories(dir_.file(d));
        setenv("DEVICE_ROOT", dir_.path().c_str(), 1);
    }
    ~SandboxRoot() { unsetenv("DEVICE_ROOT"); }

    const std::string& path() const { return dir_.path(); }
    std::string file(const std::string& rel) const { return dir_.file(rel); }

    std::string Read(const std::string& rel) const {
        std::ifstream in(file(rel), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void Write(const std::string& rel, const std::string& data) const {
        std::filesystem::create_directories(std::filesystem::path(file(rel)).parent_path());
        std::ofstream(file(rel), std::ios::binary | std::ios::trunc) << data;
    }

private:
    testsupport::TempDir dir_;
};

}  // namespace upgradertest

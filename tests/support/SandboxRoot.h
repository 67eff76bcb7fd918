#pragma once
// A fresh device root for the platform libraries: a short temporary directory
// (so that "/var/ipc/21" still fits a unix socket address) laid out like the
// board, named by DEVICE_ROOT while the object lives, removed afterwards.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

class SandboxRoot {
public:
    SandboxRoot() {
        char tmpl[] = "/tmp/dr-XXXXXX";
        if (char* p = mkdtemp(tmpl)) root_ = p;
        for (const char* d : {"app/bin", "proc/misc0", "info", "backup", "tmp", "cache", "data", "dev/block",
                              "dev/input", "var/ipc", "run"}) {
            std::filesystem::create_directories(root_ + "/" + d);
        }
        setenv("DEVICE_ROOT", root_.c_str(), 1);
    }
    ~SandboxRoot() {
        unsetenv("DEVICE_ROOT");
        std::error_code ec;
        if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    }
    SandboxRoot(const SandboxRoot&) = delete;
    SandboxRoot& operator=(const SandboxRoot&) = delete;

    const std::string& root() const { return root_; }
    // The mapped form of a device path ("/proc/misc0/relay_out").
    std::string path(const std::string& devicePath) const { return root_ + devicePath; }

    void write(const std::string& devicePath, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(path(devicePath)).parent_path());
        std::ofstream(path(devicePath), std::ios::binary | std::ios::trunc) << content;
    }
    std::string read(const std::string& devicePath) const {
        std::ifstream in(path(devicePath), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool exists(const std::string& devicePath) const { return std::filesystem::exists(path(devicePath)); }

    // Places an executable script at a device path, for the command layer to run.
    void writeTool(const std::string& devicePath, const std::string& script) const {
        write(devicePath, script);
        std::filesystem::permissions(path(devicePath), std::filesystem::perms::owner_all);
    }

    std::vector<std::string> commands() const { return lines("/run/commands.log"); }
    std::vector<std::string> reboots() const { return lines("/run/reboot.log"); }

private:
    std::vector<std::string> lines(const std::string& devicePath) const {
        std::vector<std::string> out;
        std::ifstream in(path(devicePath));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    std::string root_;
};

}  // namespace testsupport

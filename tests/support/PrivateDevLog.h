#pragma once
// A system log of the test's own: in a private user and mount namespace, a
// tmpfs over /dev holding /dev/log, a unix datagram socket that a thread
// reads or that nobody reads. The C library's syslog() then talks to it as it
// would to the device's log daemon. Nothing is ever mounted or bound on the
// machine's own /dev: coverDev() refuses outside a user namespace of our own.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// True inside a user namespace that maps only some ids, as unshare makes; the
// machine's own maps every id. A mount made from such a namespace can only
// change a mount namespace that belongs to it.
inline bool inPrivateUserNamespace() {
    std::ifstream in("/proc/self/uid_map");
    unsigned long inside = 0, outside = 0, count = 0;
    return static_cast<bool>(in >> inside >> outside >> count) && count != 4294967295UL;
}

// Mounts an empty tmpfs over /dev and binds /dev/null, /dev/zero and
// /dev/urandom back into it. Returns "" or why it could not.
inline std::string coverDev() {
    if (!inPrivateUserNamespace()) return "not in a private user namespace: /dev stays as it is";
    const char* const nodes[] = {"null", "zero", "urandom"};
    int kept[3];
    for (int i = 0; i < 3; ++i) kept[i] = open((std::string("/dev/") + nodes[i]).c_str(), O_RDONLY | O_CLOEXEC);
    std::string why;
    // Nothing mounted here may propagate to a namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        why = std::string("cannot make the mounts private: ") + std::strerror(errno);
    else if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0)
        why = std::string("cannot mount a tmpfs over /dev: ") + std::strerror(errno);
    for (int i = 0; i < 3; ++i) {
        if (kept[i] < 0) continue;
        if (why.empty()) {
            const std::string target = std::string("/dev/") + nodes[i];
            const std::string source = "/proc/self/fd/" + std::to_string(kept[i]);
            const int placeholder = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (placeholder >= 0) close(placeholder);
            mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
        }
        close(kept[i]);
    }
    return why;
}

// The socket at /dev/log. kReads: a thread reads and counts every line;
// kNeverReads: lines stay queued until the queue is full and senders block.
class DevLogListener {
public:
    enum Mode { kReads, kNeverReads };

    explicit DevLogListener(Mode mode) {
        server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = logAddress();
        unlink(address.sun_path);
        if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            error = std::string("cannot bind /dev/log: ") + std::strerror(errno);
            return;
        }
        if (mode == kReads)
            reader = std::thread([this] {
                char buffer[4096];
                for (;;) {
                    const ssize_t length = recv(server, buffer, sizeof buffer, 0);
                    if (length < 0 && errno == EINTR) continue;
                    if (length <= 0 || buffer[0] == 0) break;  // 0: the stop datagram
                    lines.fetch_add(1, std::memory_order_relaxed);
                }
            });
    }
    // Closing the socket releases a sender blocked on its full queue.
    ~DevLogListener() {
        stopReading();
        if (server >= 0) close(server);
        unlink(logAddress().sun_path);
    }
    DevLogListener(const DevLogListener&) = delete;
    DevLogListener& operator=(const DevLogListener&) = delete;

    const std::string& failure() const { return error; }
    uint64_t received() const { return lines.load(std::memory_order_relaxed); }

    // Returns once every line sent before it was read.
    void stopReading() {
        if (!reader.joinable()) return;
        const char stop = 0;
        sendToLog(&stop, 1, 0);
        reader.join();
    }

    // Queues lines of its own until the queue takes no more: the next send
    // blocks until the socket is read or closed.
    void fill() {
        while (sendToLog("filler", 6, MSG_DONTWAIT) == 6) {
        }
    }

private:
    static sockaddr_un logAddress() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        return address;
    }
    static ssize_t sendToLog(const char* data, size_t size, int flags) {
        const int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = logAddress();
        const ssize_t sent = client < 0 ? -1
                                        : sendto(client, data, size, flags | MSG_NOSIGNAL,
                                                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (client >= 0) close(client);
        return sent;
    }

    int server = -1;
    std::string error;
    std::thread reader;
    std::atomic<uint64_t> lines{0};
};

}  // namespace testsupport

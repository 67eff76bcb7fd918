/*
 * Talks raw Ethernet on one interface: a thread receives frames of one EtherType, logs each, looks
 * up a script by the request's type and sends what the script returns. The test registers scripts,
 * waits on the log and builds replies with the frame helpers. mutex_ guards the scripts, the log
 * and the answered count, and cond_ tells waiters that the log or the count moved. Check ok()
 * first, and register a script before its request arrives, since the lookup happens once, on
 * receipt.
 */
#pragma once
// A simulated powerline adapter on plc0, the far end of the veth pair that
// RUN_IN_NAMESPACES(kNsVeth) makes: it records every management frame that
// reaches it and answers each request type from a script. Only for use
// inside a private network namespace.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakePlcModem {
public:
    using Bytes = std::vector<uint8_t>;
    struct Reply {
        Bytes frame;
        int delayMs = 0;  // before this frame is sent
    };
    // Given the request frame, the frames to answer with.
    using Script = std::function<std::vector<Reply>(const Bytes& request)>;

    // How a frame is built: the modem's address and the request's sender by
    // default.
    struct Spec {
        // Sent low byte first; 0xA000 to 0xAFFF also gets the vendor OUI.
        uint16_t type = 0;
        Bytes payload;
        // Zero-based; it shares one byte with fragments - 1, four bits each, so at most 16
        // fragments fit.
        int fragment = 0;
        int fragments = 1;
        int mmv = 1;
        int oui = 0;  // 0: 00:13:D7, 1: 00:B0:52
        // Six bytes, which must stay valid until frame() has copied them.
        const uint8_t* source = nullptr;
        const uint8_t* destination = nullptr;
    };

    static constexpr uint16_t kEthertype = 0x88E1;

    // Each failing step sets error_ and returns before the thread starts, which is what ok()
    // tests.
    explicit FakePlcModem(const char* ifname = "plc0") {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEthertype));
        if (fd_ < 0) {
            error_ = std::string("raw socket: ") + strerror(errno);
            return;
        }
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
        if (ioctl(fd_, SIOCGIFHWADDR, &ifr) != 0) {
            error_ = std::string("no interface ") + ifname;
            return;
        }
        // Copied out before the next ioctl, which overwrites the same union inside ifr.
        memcpy(mac_, ifr.ifr_hwaddr.sa_data, 6);
        if (ioctl(fd_, SIOCGIFINDEX, &ifr) != 0) {
            error_ = std::string("no index for ") + ifname;
            return;
        }
        struct sockaddr_ll addr;
        memset(&addr, 0, sizeof addr);
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(kEthertype);
        addr.sll_ifindex = ifr.ifr_ifindex;
        // Binding limits reception to this interface and lets send() work without an address.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || pipe(wake_) != 0) {
            error_ = std::string("bind: ") + strerror(errno);
            return;
        }
        // Started last, because run() polls both the socket and the pipe from its first step.
        thread_ = std::thread([this] { run(); });
    }

    // The byte is never read, so the pipe stays readable and ends both the main poll and a reply
    // delay. The join comes before the closes so that the thread never uses a closed descriptor.
    ~FakePlcModem() {
        if (thread_.joinable()) {
            char c = 0;
            ssize_t n = write(wake_[1], &c, 1);
            (void)n;
            thread_.join();
        }
        for (int fd : {fd_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    FakePlcModem(const FakePlcModem&) = delete;
    FakePlcModem& operator=(const FakePlcModem&) = delete;

    bool ok() const { return thread_.joinable(); }
    const std::string& error() const { return error_; }
    const uint8_t* mac() const { return mac_; }

    void on(uint16_t requestType, Script script) {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_[requestType] = std::move(script);
    }

    std::vector<Bytes> frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Counts all frames since construction, not since the call.
    bool waitFrames(size_t count, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_.size() >= count; });
    }
    // Waits until every scripted reply of the frames so far has gone out.
    bool waitIdle(int timeoutMs) {
        // With no frame received yet this holds at once (0 == 0), so wait for the request with
        // waitFrames first.
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return answered_ == frames_.size(); });
    }

    void send(const Bytes& frame) const {
        ssize_t n = ::send(fd_, frame.data(), frame.size(), 0);
        (void)n;
    }

    // One frame: header, FMI (MMV 1), OUI for vendor types, payload, no padding.
    Bytes frame(const Spec& s, const Bytes& request) const {
        // Bytes 6 to 11 of the request are its sender, so without a destination the request needs
        // at least 12 bytes.
        const uint8_t* dst = s.destination ? s.destination : request.data() + 6;
        Bytes f(dst, dst + 6);
        const uint8_t* src = s.source ? s.source : mac_;
        f.insert(f.end(), src, src + 6);
        f.push_back(kEthertype >> 8);
        f.push_back(kEthertype & 0xFF);
        f.push_back(static_cast<uint8_t>(s.mmv));
        f.push_back(static_cast<uint8_t>(s.type));
        f.push_back(static_cast<uint8_t>(s.type >> 8));
        if (s.mmv == 1) {
            // Fragment 1 of 3 gives (2 << 4) | 1 = 0x21.
            f.push_back(static_cast<uint8_t>(((s.fragments - 1) << 4) | s.fragment));
            f.push_back(s.fragments > 1 ? 1 : 0);
        }
        if (s.type >= 0xA000 && s.type <= 0xAFFF) {
            static const uint8_t ouis[2][3] = {{0x00, 0x13, 0xD7}, {0x00, 0xB0, 0x52}};
            f.insert(f.end(), ouis[s.oui], ouis[s.oui] + 3);
        }
        f.insert(f.end(), s.payload.begin(), s.payload.end());
        return f;
    }

    // A confirmation cut into as many vendor fragments as it needs.
    std::vector<Reply> confirmation(uint16_t type, const Bytes& payload, const Bytes& request, int delayMs = 0) const {
        // With the 22 bytes a vendor frame carries ahead of its payload this makes 1514: the
        // 14-byte Ethernet header and a full 1500-byte MTU. A payload of 3000 bytes gives 3
        // fragments of 1492, 1492 and 16 bytes; an empty one still gives one frame.
        const size_t per = 1492;
        size_t count = payload.empty() ? 1 : (payload.size() + per - 1) / per;
        std::vector<Reply> out;
        for (size_t k = 0; k < count; ++k) {
            Spec s;
            s.type = type;
            s.fragment = static_cast<int>(k);
            s.fragments = static_cast<int>(count);
            size_t from = k * per;
            size_t to = std::min(payload.size(), from + per);
            s.payload.assign(payload.begin() + static_cast<long>(from), payload.begin() + static_cast<long>(to));
            // Only the first fragment waits; the others follow it directly.
            out.push_back({frame(s, request), k == 0 ? delayMs : 0});
        }
        return out;
    }

    // The body of a request frame sent with FMI: after its header and OUI.
    static Bytes body(const Bytes& request) {
        // 14 bytes of Ethernet header, 1 of MMV, 2 of type and 2 of FMI. Padding added by the
        // sender stays in the result.
        size_t head = 19;
        uint16_t type = static_cast<uint16_t>(request[15] | (request[16] << 8));
        if (type >= 0xA000 && type <= 0xAFFF) head += 3;
        return request.size() > head ? Bytes(request.begin() + static_cast<long>(head), request.end()) : Bytes();
    }
    // Needs 17 bytes; run() drops shorter frames before it calls this.
    static uint16_t type(const Bytes& frame) { return static_cast<uint16_t>(frame[15] | (frame[16] << 8)); }

private:
    void run() {
        uint8_t buf[2048];
        for (;;) {
            struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            // Checked before the socket, so shutdown wins over a waiting frame.
            if (p[1].revents) return;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n < 17) continue;
            Bytes request(buf, buf + n);
            Script script;
            {
                // The script is copied so that it runs without the lock and may call on() or
                // frames() itself.
                std::lock_guard<std::mutex> lock(mutex_);
                frames_.push_back(request);
                auto it = scripts_.find(type(request));
                if (it != scripts_.end()) script = it->second;
                cond_.notify_all();
            }
            if (script) {
                for (const Reply& r : script(request)) {
                    // Delays add up: replies of 100 and 50 ms leave after 100 and 150 ms. Requests
                    // arriving meanwhile wait in the socket buffer.
                    if (r.delayMs > 0 && !sleepUnlessWoken(r.delayMs)) return;
                    send(r.frame);
                }
            }
            // Frames without a script count too, otherwise waitIdle would never hold after one.
            std::lock_guard<std::mutex> lock(mutex_);
            ++answered_;
            cond_.notify_all();
        }
    }
    // True only when the whole time passed without a wake-up.
    bool sleepUnlessWoken(int ms) {
        struct pollfd p = {wake_[0], POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint8_t mac_[6] = {};
    std::string error_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::map<uint16_t, Script> scripts_;
    std::vector<Bytes> frames_;
    size_t answered_ = 0;
};

}  // namespace testsupport

// Powerline requests against the simulated adapter on a veth pair, in private
// namespaces made the way the tests make them: fixed-size requests per second
// and one 1 MiB file sent with VS_FILE_ACCESS, with an adapter that answers at
// once and one that answers each request 1 ms late. The floor is the same
// number of bare frame exchanges with the same adapter on a raw socket, each
// waiting for its own answer; "vs_floor" is the library's time over the
// floor's, "floor_us" one bare exchange. Each case makes one untimed call of
// both first.

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/libplc/libplc.h"
#include "platform/libplc/mme.h"
#include "support/FakePlcModem.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
const char* const kModem = "00:b0:52:00:00:01";
const uint8_t kModemMac[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};

// A bare exchange: one frame out on eth0, and the adapter's confirmation of
// it back.
class BareLink {
public:
    BareLink() {
        fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88E1));
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth0");
        ioctl(fd_, SIOCGIFHWADDR, &ifr);
        memcpy(mac_, ifr.ifr_hwaddr.sa_data, 6);
        ioctl(fd_, SIOCGIFINDEX, &ifr);
        struct sockaddr_ll addr;
        memset(&addr, 0, sizeof addr);
        addr.sll_family = AF_PACKET;
        addr.sll_protocol = htons(0x88E1);
        addr.sll_ifindex = ifr.ifr_ifindex;
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~BareLink() { close(fd_); }

    // False when no answer came within two seconds.
    bool exchange(uint16_t type, size_t payload) {
        // The socket stays bound between exchanges and so holds copies of
        // every frame the library sent and got meanwhile: none of them is
        // this exchange's answer.
        uint8_t buf[1514];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        Bytes f(kModemMac, kModemMac + 6);
        f.insert(f.end(), mac_, mac_ + 6);
        f.insert(f.end(), {0x88, 0xE1, 1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, 0,
                           0x13, 0xD7});
        f.resize(f.size() + std::max<size_t>(payload, 42));
        if (send(fd_, f.data(), f.size(), 0) != static_cast<ssize_t>(f.size())) return false;
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            struct pollfd p = {fd_, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count() + 1)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return false;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            // Only the adapter's confirmation to us ends the exchange.
            if (n >= 17 && memcmp(buf, mac_, 6) == 0 && memcmp(buf + 6, kModemMac, 6) == 0 &&
                (buf[15] | (buf[16] << 8)) == type + 1)
                return true;
        }
    }

private:
    int fd_ = -1;
    uint8_t mac_[6] = {};
};

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The library's time against the floor's for what the loop measured.
void ratio(benchmark::State& state, double library, double floor, int64_t exchanges) {
    state.counters["vs_floor"] = floor > 0 ? library / floor : 0;
    state.counters["floor_us"] = exchanges > 0 ? floor * 1e6 / static_cast<double>(exchanges) : 0;
}

void BM_FixedRequest(benchmark::State& state) {
    testsupport::FakePlcModem modem;
    if (!modem.ok()) {
        state.SkipWithError(modem.error().c_str());
        return;
    }
    modem.on(0xA020, [&](const Bytes& req) { return modem.confirmation(0xA021, {1, 2, 3, 4}, req); });
    BareLink bare;
    uint8_t out[4];
    if (libplc_req_a020("eth0", kModem, out) != 0 || !bare.exchange(0xA020, 0)) {
        state.SkipWithError("warm-up failed");
        return;
    }
    double library = 0, floor = 0;
    int64_t count = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        const bool sent = libplc_req_a020("eth0", kModem, out) == 0;
        library += seconds(start);
        start = Clock::now();
        const bool answered = bare.exchange(0xA020, 0);
        floor += seconds(start);
        if (!sent || !answered) {
            state.SkipWithError(sent ? "bare exchange got no answer" : "request failed");
            break;
        }
        ++count;
    }
    state.counters["requests_per_s"] =
        benchmark::Counter(library > 0 ? static_cast<double>(count) / library : 0);
    ratio(state, library, floor, count);
}

// state.range(0): how late the adapter answers each request, in milliseconds.
void BM_FileAccess1MiB(benchmark::State& state) {
    testsupport::FakePlcModem modem;
    if (!modem.ok()) {
        state.SkipWithError(modem.error().c_str());
        return;
    }
    const int lateMs = static_cast<int>(state.range(0));
    modem.on(0xA4FC, [&modem, lateMs](const Bytes& req) {
        Bytes body = testsupport::FakePlcModem::body(req);
        Bytes cnf(45, 0);
        cnf[35] = body[34];
        cnf[36] = body[35];
        cnf[37] = body[36];
        cnf[38] = body[37];
        return modem.confirmation(0xA4FD, cnf, req, lateMs);
    });
    char path[] = "/tmp/plc-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::vector<char> content(1 << 20, 'x');
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    auto* cmd = new LibplcFileAccessCmd;
    memset(cmd, 0, sizeof *cmd);
    snprintf(cmd->name, sizeof cmd->name, "bench");
    snprintf(cmd->file_name, sizeof cmd->file_name, "%s", path);
    BareLink bare;
    const int frames = 1024;
    double library = 0, floor = 0;
    int64_t exchanges = 0;
    if (!written || libplc_vs_file_access_req("eth0", kModem, cmd) != 0 || !bare.exchange(0xA4FC, 1072)) {
        state.SkipWithError("warm-up failed");
    } else {
        for (auto _ : state) {
            auto start = Clock::now();
            const bool sent = libplc_vs_file_access_req("eth0", kModem, cmd) == 0;
            library += seconds(start);
            start = Clock::now();
            bool answered = true;
            for (int i = 0; i < frames && answered; ++i) answered = bare.exchange(0xA4FC, 1072);
            floor += seconds(start);
            if (!sent || !answered) {
                state.SkipWithError(sent ? "bare exchange got no answer" : "transfer failed");
                break;
            }
            exchanges += frames;
        }
    }
    delete cmd;
    unlink(path);
    ratio(state, library, floor, exchanges);
}

BENCHMARK(BM_FixedRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileAccess1MiB)
    ->ArgName("late_ms")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Re-runs the program in a user and network namespace holding the veth pair
// eth0-plc0; says why and stops where that is refused.
int enterNamespaces(int argc, char** argv) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        fprintf(stderr, "cannot find this program\n");
        return 1;
    }
    self[n] = '\0';
    std::vector<std::string> args = {
        "unshare", "--user", "--map-root-user", "--net", "/bin/sh", "-c",
        "ip link add eth0 address 02:00:00:00:00:0a type veth peer name plc0 address 00:b0:52:00:00:01 "
        "&& ip link set eth0 up && ip link set plc0 up "
        "|| { echo 'benchmark skipped: cannot make a veth pair in a private namespace'; exit 0; }; exec \"$@\"",
        "sh", self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> av;
    for (auto& a : args) av.push_back(a.data());
    av.push_back(nullptr);
    setenv("PLC_BENCH_IN_NAMESPACES", "1", 1);
    execvp(av[0], av.data());
    printf("benchmark skipped: private namespaces refused here (%s)\n", strerror(errno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("PLC_BENCH_IN_NAMESPACES")) return enterNamespaces(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

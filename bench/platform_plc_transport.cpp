// Powerline requests against the simulated adapter on a veth pair, in private
// namespaces made the way the tests make them: fixed-size requests per second
// and one 1 MiB file sent with VS_FILE_ACCESS. The floor is the same number
// of bare frame exchanges with the same adapter on a raw socket; "vs_floor"
// is the library's time over the floor's.

#include <arpa/inet.h>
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

// A bare exchange: one frame out on eth0, the first 0x88E1 frame back.
class BareLink {
public:
    BareLink() {
        fd_ = socket(AF_PACKET, SOCK_RAW, htons(0x88E1));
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
    void exchange(uint16_t type, size_t payload) {
        Bytes f = {0x00, 0xB0, 0x52, 0, 0, 1};
        f.insert(f.end(), mac_, mac_ + 6);
        f.insert(f.end(), {0x88, 0xE1, 1, static_cast<uint8_t>(type), static_cast<uint8_t>(type >> 8), 0, 0, 0,
                           0x13, 0xD7});
        f.resize(f.size() + std::max<size_t>(payload, 42));
        ssize_t n = send(fd_, f.data(), f.size(), 0);
        uint8_t buf[1514];
        struct pollfd p = {fd_, POLLIN, 0};
        if (n > 0 && poll(&p, 1, 2000) > 0) n = recv(fd_, buf, sizeof buf, 0);
        benchmark::DoNotOptimize(n);
    }

private:
    int fd_ = -1;
    uint8_t mac_[6] = {};
};

double seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_FixedRequest(benchmark::State& state) {
    testsupport::FakePlcModem modem;
    if (!modem.ok()) {
        state.SkipWithError(modem.error().c_str());
        return;
    }
    modem.on(0xA020, [&](const Bytes& req) { return modem.confirmation(0xA021, {1, 2, 3, 4}, req); });
    BareLink bare;
    double library = 0, floor = 0;
    int64_t count = 0;
    for (auto _ : state) {
        uint8_t out[4];
        auto start = Clock::now();
        if (libplc_req_a020("eth0", kModem, out) != 0) state.SkipWithError("request failed");
        library += seconds(start);
        start = Clock::now();
        bare.exchange(0xA020, 0);
        floor += seconds(start);
        ++count;
    }
    state.counters["requests_per_s"] = benchmark::Counter(static_cast<double>(count) / library);
    state.counters["vs_floor"] = floor > 0 ? library / floor : 0;
}

void BM_FileAccess1MiB(benchmark::State& state) {
    testsupport::FakePlcModem modem;
    if (!modem.ok()) {
        state.SkipWithError(modem.error().c_str());
        return;
    }
    modem.on(0xA4FC, [&](const Bytes& req) {
        Bytes body = testsupport::FakePlcModem::body(req);
        Bytes cnf(45, 0);
        cnf[35] = body[34];
        cnf[36] = body[35];
        cnf[37] = body[36];
        cnf[38] = body[37];
        return modem.confirmation(0xA4FD, cnf, req);
    });
    char path[] = "/tmp/plc-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::vector<char> content(1 << 20, 'x');
    ssize_t written = write(fd, content.data(), content.size());
    close(fd);
    auto* cmd = new LibplcFileAccessCmd;
    memset(cmd, 0, sizeof *cmd);
    snprintf(cmd->name, sizeof cmd->name, "bench");
    snprintf(cmd->file_name, sizeof cmd->file_name, "%s", path);
    BareLink bare;
    double library = 0, floor = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (written != static_cast<ssize_t>(content.size()) || libplc_vs_file_access_req("eth0", kModem, cmd) != 0)
            state.SkipWithError("transfer failed");
        library += seconds(start);
        start = Clock::now();
        for (int i = 0; i < 1024; ++i) bare.exchange(0xA4FC, 1072);
        floor += seconds(start);
    }
    delete cmd;
    unlink(path);
    state.counters["vs_floor"] = floor > 0 ? library / floor : 0;
}

BENCHMARK(BM_FixedRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileAccess1MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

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

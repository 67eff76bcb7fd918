#pragma once
// Runs a test in private namespaces: the test binary re-runs itself, filtered
// to the current test, under unshare with a new user namespace (root mapped)
// and a new IPC namespace, and on request a new network namespace holding an
// interface eth0 with a chosen MAC. Use at the top of a test:
//
//     RUN_IN_NAMESPACES(testsupport::kNsIpc);
//
// The parent reports the child's result; where namespaces are refused the
// test is skipped with the reason. In cross builds the re-run goes through
// the emulator, with unshare outside it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

enum NamespaceFlags { kNsIpc = 1, kNsNet = 2 };

struct NamespaceRun {
    bool inChild = false;  // true: go on with the test body
    bool skip = false;
    std::string reason;
};

namespace detail {

struct Output {
    int status = -1;
    std::string text;
};

inline Output runCapture(std::vector<std::string> args, const std::vector<std::string>& extraEnv) {
    Output out;
    int fds[2];
    if (pipe(fds) != 0) return out;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore(extraEnv);
    for (char** e = environ; *e; ++e) envStore.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            out.text.append(buf, static_cast<size_t>(n));
        waitpid(pid, &out.status, 0);
    } else {
        out.text = std::string("cannot start ") + argv[0] + ": " + strerror(rc);
    }
    close(fds[0]);
    return out;
}

inline std::vector<std::string> unshareArgs(int flags) {
    std::vector<std::string> args = {"unshare", "--user", "--map-root-user", "--ipc"};
    if (flags & kNsNet) args.push_back("--net");
    return args;
}

// Inside the network namespace: the loopback device becomes eth0, with the
// MAC given, and is brought up.
inline std::string makeEth0(const char* mac) {
    unsigned b[6];
    if (sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        return "bad MAC text";
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    struct ifreq ifr = {};
    std::string err;
    strcpy(ifr.ifr_name, "lo");
    strcpy(ifr.ifr_newname, "eth0");
    if (ioctl(s, SIOCSIFNAME, &ifr) != 0) err = std::string("rename lo: ") + strerror(errno);
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "eth0");
    ifr.ifr_hwaddr.sa_family = ARPHRD_LOOPBACK;
    for (int i = 0; i < 6; ++i) ifr.ifr_hwaddr.sa_data[i] = static_cast<char>(b[i]);
    if (err.empty() && ioctl(s, SIOCSIFHWADDR, &ifr) != 0) err = std::string("set MAC: ") + strerror(errno);
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "eth0");
    ifr.ifr_flags = IFF_UP;
    if (err.empty() && ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = std::string("bring up: ") + strerror(errno);
    close(s);
    return err;
}

}  // namespace detail

// eth0Mac: "02:00:00:00:00:01" style, with kNsNet; null for a namespace
// without eth0.
inline NamespaceRun runInNamespaces(int flags, const char* eth0Mac = nullptr) {
    NamespaceRun run;
    if (getenv("DEVTEST_IN_NAMESPACES")) {
        run.inChild = true;
        if (const char* mac = getenv("DEVTEST_ETH0_MAC")) {
            std::string err = detail::makeEth0(mac);
            if (!err.empty()) {
                run.skip = true;
                run.reason = "cannot make eth0 in the network namespace: " + err;
            }
        }
        return run;
    }
    std::vector<std::string> probe = detail::unshareArgs(flags);
    probe.push_back("true");
    detail::Output p = detail::runCapture(probe, {});
    if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0) {
        run.skip = true;
        run.reason = "private namespaces refused here: " + p.text;
        return run;
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        run.skip = true;
        run.reason = "cannot find the test program";
        return run;
    }
    self[n] = '\0';
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> args = detail::unshareArgs(flags);
#ifdef DEVTEST_EMULATOR
    std::istringstream emulator(DEVTEST_EMULATOR);
    for (std::string word; emulator >> word;) args.push_back(word);
#endif
    args.push_back(self);
    args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    std::vector<std::string> env = {"DEVTEST_IN_NAMESPACES=1"};
    if ((flags & kNsNet) && eth0Mac) env.push_back(std::string("DEVTEST_ETH0_MAC=") + eth0Mac);
    detail::Output child = detail::runCapture(args, env);
    if (child.text.find("[  SKIPPED ]") != std::string::npos) {
        run.skip = true;
        run.reason = child.text;
    } else if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != 0) {
        ADD_FAILURE() << "in private namespaces:\n" << child.text;
    }
    return run;
}

}  // namespace testsupport

#define RUN_IN_NAMESPACES(...)                                                             \
    do {                                                                                   \
        ::testsupport::NamespaceRun ns_run_ = ::testsupport::runInNamespaces(__VA_ARGS__); \
        if (ns_run_.skip) GTEST_SKIP() << ns_run_.reason;                                  \
        if (!ns_run_.inChild) return;                                                      \
    } while (0)

#pragma once
// Runs a test in private namespaces: the test binary re-runs itself, filtered
// to the current test, under unshare with a new user namespace (root mapped)
// and a new IPC namespace, on request a new mount namespace (kNsMount, where
// a test may mount a tmpfs over /dev), and on request a new network namespace holding an
// interface eth0 with a chosen MAC (made with iproute2's ip); with kNsVeth
// eth0 is one end of a veth pair whose other end, plc0, has the address
// kPlcModemMac; kNsSecondVeth adds a second pair, eth1 and plc1 (the same
// address), for an adapter on another interface. Use at the top of a test:
//
//     RUN_IN_NAMESPACES(testsupport::kNsIpc);
//
// The parent reports the child's result; where namespaces are refused the
// test is skipped with the reason. In cross builds the re-run goes through
// the emulator, with unshare outside it.

#include <spawn.h>
#include <stdlib.h>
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

enum NamespaceFlags {
    kNsIpc = 1,
    kNsNet = 2,
    kNsVeth = 4 | kNsNet,
    kNsSecondVeth = 8 | kNsVeth,
    kNsMount = 16,
};

// The far end of the veth pair, where a simulated powerline adapter listens.
constexpr const char* kPlcModemMac = "00:b0:52:00:00:01";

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
    // Only 1 and 2 keep the pipe: a program that redirects them must not
    // hold the capture open for the programs it starts.
    posix_spawn_file_actions_addclose(&fa, fds[1]);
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
    // Mounts made inside stay private to the namespace.
    if (flags & kNsMount) args.push_back("--mount");
    return args;
}

}  // namespace detail

// eth0Mac: "02:00:00:00:00:01" style, with kNsNet; null for a namespace
// without eth0.
inline NamespaceRun runInNamespaces(int flags, const char* eth0Mac = nullptr) {
    NamespaceRun run;
    if (getenv("DEVTEST_IN_NAMESPACES")) {
        run.inChild = true;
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
    if ((flags & kNsVeth) == kNsVeth && eth0Mac) {
        const char* second = (flags & kNsSecondVeth) == kNsSecondVeth
                                 ? "&& ip link add eth1 type veth peer name plc1 address \"$2\" "
                                   "&& ip link set eth1 up && ip link set plc1 up "
                                 : "";
        args.insert(args.end(),
                    {"/bin/sh", "-c",
                     std::string("ip link add eth0 address \"$1\" type veth peer name plc0 address \"$2\" "
                                 "&& ip link set eth0 up && ip link set plc0 up ") +
                         second +
                         "|| { echo '[  SKIPPED ] cannot make a veth pair with ip (iproute2)'; exit 0; }; "
                         "shift 2; exec \"$@\"",
                     "sh", eth0Mac, kPlcModemMac});
    } else if ((flags & kNsNet) && eth0Mac) {
        // Made outside the emulator, which lacks some interface requests:
        // the namespace's loopback device becomes eth0.
        args.insert(args.end(),
                    {"/bin/sh", "-c",
                     "ip link set lo name eth0 && ip link set eth0 address \"$1\" && ip link set eth0 up "
                     "|| { echo '[  SKIPPED ] cannot make eth0 with ip (iproute2)'; exit 0; }; "
                     "shift; exec \"$@\"",
                     "sh", eth0Mac});
    }
#ifdef DEVTEST_EMULATOR
    std::istringstream emulator(DEVTEST_EMULATOR);
    for (std::string word; emulator >> word;) args.push_back(word);
#endif
    args.push_back(self);
    args.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    detail::Output child = detail::runCapture(args, {"DEVTEST_IN_NAMESPACES=1"});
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

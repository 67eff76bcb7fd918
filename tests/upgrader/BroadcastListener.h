#pragma once
// A receiver for the upgrader's status broadcasts, bound as process id 8
// under the sandbox root.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/SandboxRoot.h"

namespace upgradertest {

// Listens where the broadcasts of the check reach id 8 under the root.
class BroadcastListener {
public:
    explicit BroadcastListener(const testsupport::SandboxRoot& root) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", root.path("/var/ipc/8").c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 64), 0);
    }
    ~BroadcastListener() { close(fd_); }

    // The (message id, first, second parameter) of every record sent so far.
    std::vector<std::vector<int32_t>> Drain() {
        std::vector<std::vector<int32_t>> out;
        for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; close(c)) {
            int32_t rec[5] = {};
            ssize_t n = read(c, rec, sizeof rec);
            EXPECT_EQ(n, 20);
            EXPECT_EQ(rec[0], 20);
            out.push_back({rec[1], rec[3], rec[4]});
        }
        return out;
    }

private:
    int fd_ = -1;
};

}  // namespace upgradertest

/*
 * Checks the semctrl semaphore helpers and the libupgrader shared memory helpers against the
 * kernel's System V IPC, comparing their results with raw semctl and shmget calls. A lock is a
 * semaphore that holds 1 when free and 0 when held. The keys are fixed, so every test starts with
 * RUN_IN_NAMESPACES; the first one depends on no set existing yet. Fork and child processes show
 * what happens to a lock when its holder exits.
 */
#include <errno.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/libupgrader/libupgrader.h"
#include "platform/log/log.h"
#include "platform/semctrl/semctrl.h"
#include "support/ChildProcess.h"
#include "support/Namespaces.h"

using testsupport::kNsIpc;
using testsupport::runInChild;

namespace {

// Reads semaphore 0 of the set only; gives -1 once the set is removed.
int valueOf(int id) {
    return semctl(id, 0, GETVAL);
}

// Waits, with a generous deadline, until cond holds.
template <typename Cond>
bool eventually(Cond cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The condition is tested before the deadline, so one that already holds returns true without
    // sleeping.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    return true;
}

}  // namespace

TEST(Semctrl, CreateOpenAndGetLock) {
    RUN_IN_NAMESPACES(kNsIpc);
    EXPECT_EQ(-1, semctrl_open(upgrader_process));
    EXPECT_EQ(ENOENT, errno);
    int id = semctrl_get_lock(upgrader_process);
    ASSERT_GE(id, 0);
    EXPECT_EQ(1, valueOf(id));
    struct semid_ds ds;
    // On Linux the caller has to define the union for semctl's fourth argument.
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(0, semctl(id, 0, IPC_STAT, arg));
    EXPECT_EQ(0666u, ds.sem_perm.mode & 0777);

    // 0 differs from a new lock's 1, so a second get that initialised the set again would show.
    EXPECT_EQ(0, semctrl_set_value(id, 0, 0));
    EXPECT_EQ(id, semctrl_get_lock(upgrader_process));
    EXPECT_EQ(0, valueOf(id));  // an existing set is left as it is
    EXPECT_EQ(id, semctrl_create(1, upgrader_process));
    EXPECT_EQ(id, semctrl_open(upgrader_process));

    int flash = semctrl_create(2, upgrader_lock_flash);
    ASSERT_GE(flash, 0);
    EXPECT_NE(id, flash);
    unsigned short values[2] = {3, 4};
    // Distinct values prove the order: index 1 reads 4, and init_lock then turns index 0 from 3
    // into 1.
    EXPECT_EQ(0, semctrl_set_all(flash, values));
    EXPECT_EQ(4, semctl(flash, 1, GETVAL));
    EXPECT_EQ(0, semctrl_init_lock(flash));
    EXPECT_EQ(1, valueOf(flash));

    int priv = semctrl_create_private_lock();
    ASSERT_GE(priv, 0);
    EXPECT_EQ(1, valueOf(priv));
    EXPECT_GE(semctrl_create_private(3), 0);

    EXPECT_EQ(0, semctrl_remove(priv));
    EXPECT_EQ(-1, semctrl_remove(priv));
    // On a removed id even the blocking lock must return an error at once.
    EXPECT_EQ(-1, semctrl_set_value(priv, 0, 1));
    EXPECT_EQ(-1, semctrl_lock(priv));
}

TEST(Semctrl, TryLockNeverWaitsAndBalances) {
    RUN_IN_NAMESPACES(kNsIpc);
    int id = semctrl_get_lock(upgrader_process);
    ASSERT_GE(id, 0);
    EXPECT_EQ(0, semctrl_trylock(id));
    EXPECT_EQ(0, valueOf(id));
    EXPECT_EQ(-1, semctrl_trylock(id));  // the holder's second try too
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(0, semctrl_unlock(id));
    EXPECT_EQ(1, valueOf(id));
    EXPECT_EQ(0, semctrl_lock(id));
    // The _num calls with index 0 act on the same semaphore as the plain ones, so unlock_num can
    // release what semctrl_lock took.
    EXPECT_EQ(-1, semctrl_trylock_num(id, 0));
    EXPECT_EQ(0, semctrl_unlock_num(id, 0));

    // Try-lock, unlock, exit: free afterwards.
    auto r = runInChild([id] { return semctrl_trylock(id) == 0 && semctrl_unlock(id) == 0 ? 0 : 1; });
    EXPECT_TRUE(r.exitedWith(0));
    // Lock and unlock must both be undone at exit. If only the lock were, its +1 would come on top
    // of the unlock and leave 2.
    EXPECT_EQ(1, valueOf(id));
    // A holder that dies releases the lock.
    r = runInChild([id] { return semctrl_trylock(id) == 0 ? 0 : 1; });
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_EQ(1, valueOf(id));
}

TEST(Semctrl, LockWaitsForTheHolder) {
    RUN_IN_NAMESPACES(kNsIpc);
    int id = semctrl_get_lock(upgrader_lock_flash);
    ASSERT_GE(id, 0);
    // Taken before the fork, so the child finds 0 and has to wait.
    ASSERT_EQ(0, semctrl_trylock(id));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int rc = semctrl_lock(id);
        ssize_t n = write(fds[1], rc == 0 ? "y" : "n", 1);
        // _exit keeps the child from returning into the test runner.
        _exit(n == 1 ? 0 : 1);
    }
    // With the parent's write end closed, the read below sees end of file if the child dies
    // without writing, instead of hanging.
    close(fds[1]);
    // GETNCNT counts processes waiting for the value to rise; 1 means the child is blocked inside
    // its lock call, so the empty pipe is no accident of timing.
    ASSERT_TRUE(eventually([&] { return semctl(id, 0, GETNCNT) == 1; }));
    struct pollfd p = {fds[0], POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 0));  // still waiting
    EXPECT_EQ(0, semctrl_unlock(id));
    char c = 0;
    EXPECT_EQ(1, read(fds[0], &c, 1));
    EXPECT_EQ('y', c);
    int status = 0;
    // The undo happens as the child exits, so the value is read only after it has been reaped.
    waitpid(pid, &status, 0);
    close(fds[0]);
    EXPECT_EQ(1, valueOf(id));  // the child's undo gave it back
}

TEST(Libupgrader, SegmentRoundTrip) {
    RUN_IN_NAMESPACES(kNsIpc);
    log_set_level(6);
    testing::internal::CaptureStdout();
    void* addr = libupgrader_get_shm();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(nullptr, addr);
    // 41943040 is 40 * 1024 * 1024. Zero attaches means the count is taken before the segment is
    // attached.
    EXPECT_NE(std::string::npos, out.find("Size of memory segment is 41943040\n \n")) << out;
    EXPECT_NE(std::string::npos, out.find("Numbre of attaches 0\n \n")) << out;
    EXPECT_NE(std::string::npos, out.find("Memory attached at ")) << out;

    EXPECT_EQ(static_cast<char*>(addr) + 8, libupgrader_get_data(addr));
    libupgrader_set_value(addr, 0x12345678);
    EXPECT_EQ(0x12345678, libupgrader_get_value(addr));
    // Set and get would agree on any offset; the raw read pins the value to byte 4.
    int32_t word;
    memcpy(&word, static_cast<char*>(addr) + 4, 4);
    EXPECT_EQ(0x12345678, word);
    auto* data = static_cast<unsigned char*>(libupgrader_get_data(addr));
    data[0] = 0xAB;
    data[UPGRADE_SHM_DATA_SIZE - 1] = 0xCD;

    // A second attachment must show the same value and last data byte, so an existing segment is
    // neither replaced nor cleared.
    void* again = libupgrader_get_shm();
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(0x12345678, libupgrader_get_value(again));
    EXPECT_EQ(0xCD, static_cast<unsigned char*>(libupgrader_get_data(again))[UPGRADE_SHM_DATA_SIZE - 1]);
    shmdt(again);

    libupgrader_free_shm(nullptr);
    // Size 0 without IPC_CREAT only looks the key up: the null call above must leave the segment
    // in place.
    EXPECT_GE(shmget(UPGRADE_SHM_KEY, 0, 0), 0);
    testing::internal::CaptureStdout();
    libupgrader_free_shm(addr);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("detach the shared memory \n"));
    EXPECT_EQ(-1, shmget(UPGRADE_SHM_KEY, 0, 0));
}

TEST(Libupgrader, RefusesASmallSegment) {
    RUN_IN_NAMESPACES(kNsIpc);
    // Occupies the key with 4096 bytes, so the library meets an existing segment that is too
    // small.
    int id = shmget(UPGRADE_SHM_KEY, 4096, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, libupgrader_get_shm());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("l3: share memory too small")) << out;
    shmctl(id, IPC_RMID, nullptr);
}

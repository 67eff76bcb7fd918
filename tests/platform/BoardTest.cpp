/*
 * Drives the board layer against a temporary device root: path mapping, command lines, launched
 * tools and device descriptors. Each test builds a SandboxRoot, which the board calls reach
 * through the DEVICE_ROOT environment variable, so a test that changes the variable sets it back
 * afterwards. Checks combine a call's return value with what the sandbox then holds: files,
 * recorded commands and recorded reboots. Return values follow one scheme: 0 for a command that
 * was recorded or emulated, a wait status for a program that ran to its end, and -1 or null for a
 * refusal.
 */
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/board/board.h"
#include "support/ChildProcess.h"
#include "support/SandboxRoot.h"

using testsupport::SandboxRoot;

namespace {

// Appending by count, not as a C string, keeps the NUL bytes that separate arguments in
// /proc/self/cmdline.
std::string readAll(FILE* f) {
    std::string out;
    char buf[256];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
}

}  // namespace

TEST(BoardPath, MapsAndRefuses) {
    SandboxRoot sb;
    const std::string longPath = "/" + std::string(5000, 'a');
    const std::string slashRoot = sb.root() + "/";
    const std::string missingRoot = sb.root() + "/missing";
    struct Case {
        const char* name;
        const char* root;  // null: DEVICE_ROOT unset
        const char* path;
        // Size of the buffer handed to board_path. The last case has room for the root and the 11
        // characters of /var/ipc/21, but not for the terminating NUL.
        size_t size;
        int err;  // 0: mapped
    } cases[] = {
        {"sandbox", sb.root().c_str(), "/proc/misc0/hw_ver", 4096, 0},
        {"root with a trailing slash", slashRoot.c_str(), "/data", 4096, 0},
        {"unset root", nullptr, "/proc/misc0/hw_ver", 4096, ENOENT},
        {"empty root", "", "/cache", 4096, ENOENT},
        {"missing root", missingRoot.c_str(), "/cache", 4096, ENOENT},
        {"the machine's own root", "/", "/dev/watchdog0", 4096, ENOENT},
        {"a root that resolves to /", "/tmp/../", "/cache", 4096, ENOENT},
        {"relative path", sb.root().c_str(), "proc/misc0/hw_ver", 4096, EINVAL},
        {"climbing out of a node", sb.root().c_str(), "/proc/misc0/../../../../tmp/x", 4096, EINVAL},
        {"climbing from the top", sb.root().c_str(), "/../../dev/watchdog0", 4096, EINVAL},
        {"ending in ..", sb.root().c_str(), "/cache/..", 4096, EINVAL},
        {"dots inside a name", sb.root().c_str(), "/cache/a..b/..c/d../.", 4096, 0},
        {"device path too long", sb.root().c_str(), longPath.c_str(), 8192, ENAMETOOLONG},
        {"mapped path does not fit", sb.root().c_str(), "/var/ipc/21", sb.root().size() + 11, ENAMETOOLONG},
    };
    // The loop overwrites or unsets DEVICE_ROOT, so the value to put back is copied first.
    std::string keepRoot = sb.root();
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string root = c.root ? c.root : "";
        if (c.root)
            setenv("DEVICE_ROOT", root.c_str(), 1);
        else
            unsetenv("DEVICE_ROOT");
        std::string out(c.size, '\0');
        errno = 0;
        int rc = board_path(c.path, out.data(), out.size());
        if (c.err == 0) {
            ASSERT_EQ(0, rc);
            // Going through c_str() drops the buffer's NUL padding. A root with a trailing slash
            // must still give one slash at the join, and dots inside names pass because no
            // component is exactly "..".
            EXPECT_EQ(keepRoot + c.path, std::string(out.c_str()));
            EXPECT_TRUE(BoardPath(c.path));
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(c.err, errno);
            // BoardPath is given no buffer size, so a refusal caused by a short buffer cannot be
            // repeated through it.
            if (c.size < 4096) continue;
            BoardPath p(c.path);
            EXPECT_FALSE(p);
            EXPECT_STREQ("", p.c_str());
        }
    }
    setenv("DEVICE_ROOT", keepRoot.c_str(), 1);
    // Each refused path is logged, as a table and again through BoardPath.
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* path : {"proc/misc0/hw_ver", "/proc/misc0/../../../../tmp/x", "/../../dev/watchdog0"}) {
        const std::string line = std::string("board_path: refusing device path \"") + path + "\"";
        size_t first = log.find(line);
        // If this search fails, first + 1 wraps from npos to 0 and the next search fails too;
        // otherwise that one needs a second entry further on.
        EXPECT_NE(std::string::npos, first) << line << " in\n" << log;
        EXPECT_NE(std::string::npos, log.find(line, first + 1)) << line << " in\n" << log;
    }
    EXPECT_EQ(std::string::npos, log.find("a..b")) << log;

    // The device build maps nothing and takes the paths as they are.
    char out[64];
    // With a null root ".." is not refused, but the path must still be absolute and fit the 64
    // bytes.
    ASSERT_EQ(0, board_map_path(nullptr, "/dev/gd32", out, sizeof out));
    EXPECT_STREQ("/dev/gd32", out);
    ASSERT_EQ(0, board_map_path(nullptr, "/proc/misc0/../x", out, sizeof out));
    EXPECT_STREQ("/proc/misc0/../x", out);
    EXPECT_EQ(-1, board_map_path(nullptr, "dev/gd32", out, sizeof out));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, board_map_path(nullptr, longPath.c_str(), out, sizeof out));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

TEST(BoardCommands, RecordsAndEmulates) {
    SandboxRoot sb;
    // Removed first, so that the directory check below proves mkdir was carried out and not just
    // recorded.
    std::filesystem::remove_all(sb.path("/var/ipc"));
    sb.write("/cache/old.img", "x");
    std::filesystem::create_directories(sb.path("/cache/sub"));

    EXPECT_EQ(0, board_system("ls /data"));
    EXPECT_EQ(0, board_system("mkdir -p /var/ipc/"));
    EXPECT_TRUE(std::filesystem::is_directory(sb.path("/var/ipc")));
    EXPECT_EQ(0, board_system("mkfs.vfat /dev/block/cache"));
    EXPECT_TRUE(std::filesystem::is_empty(sb.path("/cache")));
    // With -f the call returns and the test goes on, unlike the plain reboot in
    // RebootEndsTheProcess.
    EXPECT_EQ(0, board_system("reboot -f"));
    sb.write("/tmp/kept", "content");
    // The new file is created, while the existing one must keep its content.
    EXPECT_EQ(0, board_system("touch /tmp/fm17660 /tmp/kept"));
    EXPECT_TRUE(sb.exists("/tmp/fm17660"));
    EXPECT_EQ("content", sb.read("/tmp/kept"));
    const char* argv[] = {"mount", "-o", "remount,rw", "/cache", nullptr};
    EXPECT_EQ(0, board_spawn(argv));
    // A command that is just recorded still yields a usable stream: empty when read here, writable
    // below.
    FILE* f = board_popen("cat /proc/mtd", "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("", readAll(f));
    EXPECT_EQ(0, board_pclose(f));
    f = board_popen("dd of=/dev/mtd1", "w");
    ASSERT_NE(nullptr, f);
    fputs("ignored", f);
    EXPECT_EQ(0, board_pclose(f));

    EXPECT_EQ(
        (std::vector<std::string>{"ls /data", "mkdir -p /var/ipc/", "mkfs.vfat /dev/block/cache", "reboot -f",
                                  "touch /tmp/fm17660 /tmp/kept", "mount -o remount,rw /cache", "cat /proc/mtd",
                                  "dd of=/dev/mtd1"}),
        sb.commands());
    EXPECT_EQ(std::vector<std::string>{"reboot -f"}, sb.reboots());
}

TEST(BoardCommands, RefusedWithoutRoot) {
    SandboxRoot sb;
    const std::string missing = sb.root() + "/missing";
    // The cast gives both elements one type; with a bare nullptr the list type could not be
    // deduced.
    for (const char* root : {static_cast<const char*>(nullptr), missing.c_str()}) {
        SCOPED_TRACE(root ? root : "(unset)");
        if (root)
            setenv("DEVICE_ROOT", root, 1);
        else
            unsetenv("DEVICE_ROOT");
        const char* argv[] = {"/app/bin/envtool", nullptr};
        EXPECT_EQ(-1, board_system("mkfs.vfat /dev/block/cache"));
        // The pass with the variable unset tries a plain reboot, which must come back with -1 and
        // not end the test process.
        EXPECT_EQ(-1, board_system(root ? "ls" : "reboot"));
        EXPECT_EQ(nullptr, board_popen("ls", "r"));
        EXPECT_EQ(-1, board_spawn(argv));
        EXPECT_EQ(-1, board_start(argv));
        EXPECT_EQ(nullptr, board_spawn_read(argv));
        EXPECT_EQ(-1, board_dev_open("/dev/watchdog0", 0));
        EXPECT_EQ(ENOENT, errno);
    }
    setenv("DEVICE_ROOT", sb.root().c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(sb.commands().empty());
    EXPECT_TRUE(sb.reboots().empty());
}

TEST(BoardCommands, RunsToolsUnderTheRoot) {
    SandboxRoot sb;
    // A script sees its file as $0 whatever argv[0] is; a program sees argv[0].
    sb.writeTool("/app/bin/tool", "#!/bin/sh\nprintf '%s|' \"$@\" \"$TOOL_ENV\"\necho\nexit 3\n");
    // cat printing its own command line reveals the argv it was started with: the device path, not
    // the sandbox path.
    std::filesystem::copy_file("/bin/cat", sb.path("/app/bin/cat"));
    setenv("TOOL_ENV", "inherited", 1);

    const char* cat[] = {"/app/bin/cat", "/proc/self/cmdline", nullptr};
    FILE* f = board_spawn_read(cat);
    ASSERT_NE(nullptr, f);
    // The length is explicit because of the embedded NULs: 12 + 1 and 18 + 1 characters make 32.
    EXPECT_EQ(std::string("/app/bin/cat\0/proc/self/cmdline\0", 32), readAll(f));
    EXPECT_EQ(0, board_pclose(f));
    f = board_popen("/app/bin/cat /proc/self/cmdline", "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(std::string("/app/bin/cat\0/proc/self/cmdline\0", 32), readAll(f));
    EXPECT_EQ(0, board_pclose(f));

    // Spaces, quotes and shell syntax in a list must reach the program untouched. The script ends
    // each argument with |, so the boundaries show.
    const char* argv[] = {"/app/bin/tool", "a b", "'q\"", "$(id);x", nullptr};
    f = board_spawn_read(argv);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("a b|'q\"|$(id);x|inherited|\n", readAll(f));
    // This is a wait status, not an exit code: on Linux, exit 3 arrives as 768.
    int status = board_pclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

    status = board_spawn(argv);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

    // In a command string, by contrast, quotes are interpreted: 'two three' arrives as one
    // argument without them.
    f = board_popen("/app/bin/tool one 'two three'", "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ("one|two three|inherited|\n", readAll(f));
    status = board_pclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

    status = board_system("/app/bin/tool >/dev/null");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);

    // Not executable: recorded only.
    sb.write("/app/bin/plain", "#!/bin/sh\nexit 5\n");
    // Had the script run, the status would carry its exit code 5.
    EXPECT_EQ(0, board_system("/app/bin/plain"));

    // Lists are logged joined by spaces without quoting, so "a b" reads as two words here.
    EXPECT_EQ((std::vector<std::string>{"/app/bin/cat /proc/self/cmdline", "/app/bin/cat /proc/self/cmdline",
                                        "/app/bin/tool a b 'q\" $(id);x", "/app/bin/tool a b 'q\" $(id);x",
                                        "/app/bin/tool one 'two three'", "/app/bin/tool >/dev/null",
                                        "/app/bin/plain"}),
              sb.commands());
    unsetenv("TOOL_ENV");
}

TEST(BoardCommands, StartLeavesTheProgramRunning) {
    SandboxRoot sb;
    // The tool waits on a fifo, so it still runs when the start returns.
    std::filesystem::create_directories(sb.path("/tmp"));
    const std::string fifo = sb.path("/tmp/go");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Opening a fifo for reading blocks until a writer opens it, which holds the script at its
    // read.
    sb.writeTool("/app/bin/waiter", "#!/bin/sh\nread line < \"$1\"\nexit 4\n");
    const char* argv[] = {"/app/bin/waiter", fifo.c_str(), nullptr};
    pid_t pid = board_start(argv);
    ASSERT_GT(pid, 0);
    int status = 0;
    EXPECT_EQ(0, waitpid(pid, &status, WNOHANG));
    // Opening the fifo for writing releases the script; the temporary stream is flushed and closed
    // at the end of the statement.
    std::ofstream(fifo) << "go\n";
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);

    const char* recorded[] = {"umount", "/cache", nullptr};
    // With no program to start the result is 0, which must not be taken for a pid to wait on.
    EXPECT_EQ(0, board_start(recorded));
    EXPECT_EQ((std::vector<std::string>{"/app/bin/waiter " + fifo, "umount /cache"}), sb.commands());
}

TEST(BoardCommands, RebootEndsTheProcess) {
    SandboxRoot sb;
    // Needs a child because a plain reboot ends the calling process. Exit status 0 instead of 1,
    // and no "after", prove that board_system did not return.
    auto r = testsupport::runInChild([] {
        printf("before");
        board_system("reboot");
        printf("after");
        return 1;
    });
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_EQ("before", r.out);
    EXPECT_EQ(std::vector<std::string>{"reboot"}, sb.reboots());
}

namespace {

// Fake device that answers each ioctl with 42 and keeps the request number. The argument must
// point to an int.
class EchoDevice : public BoardDevice {
public:
    int ioctl(int, unsigned long request, void* arg) override {
        lastRequest = request;
        *static_cast<int*>(arg) = 42;
        return 0;
    }
    // Exposes the far end of the fake: a byte written here can be read from the descriptor that
    // board_dev_open returned.
    int served() const { return peer(); }
    unsigned long lastRequest = 0;
};

}  // namespace

TEST(BoardDevices, FakesServeTheirPathAndLibcTheRest) {
    SandboxRoot sb;
    EchoDevice dev;
    // The address of a local is registered, so it is withdrawn below before dev goes out of scope.
    board_register_device("/dev/gd32", &dev);
    int fd = board_dev_open("/dev/gd32", 2);
    ASSERT_GE(fd, 0);
    int value = 0;
    EXPECT_EQ(0, board_dev_ioctl(fd, 0xC0045212, &value));
    EXPECT_EQ(42, value);
    // The request has its top bit set; a detour through a signed 32-bit int would give
    // 0xFFFFFFFFC0045212 where long has 64 bits.
    EXPECT_EQ(0xC0045212ul, dev.lastRequest);
    ASSERT_EQ(1, write(dev.served(), "k", 1));
    struct pollfd p = {fd, POLLIN, 0};
    EXPECT_EQ(1, board_dev_poll(&p, 1, 5000));
    char c = 0;
    EXPECT_EQ(1, board_dev_read(fd, &c, 1));
    EXPECT_EQ('k', c);
    EXPECT_EQ(0, board_dev_close(fd));
    board_unregister_device("/dev/gd32");

    // Without a fake the mapped file is opened: here it is absent.
    EXPECT_EQ(-1, board_dev_open("/dev/gd32", 2));
    EXPECT_EQ(ENOENT, errno);
    // No fake is registered for this path, so the open needs an existing file and the write lands
    // in it.
    sb.write("/dev/ledboard", "");
    fd = board_dev_open("/dev/ledboard", 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(3, board_dev_write(fd, "abc", 3));
    EXPECT_EQ(0, board_dev_close(fd));
    EXPECT_EQ("abc", sb.read("/dev/ledboard"));
}

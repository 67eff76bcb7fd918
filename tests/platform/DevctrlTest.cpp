/*
 * Checks the calls that read or write one small text file per board signal, using a sandbox in
 * place of the device's file tree. A table prepares each node, makes one call and compares the
 * result and the file left behind. Separate tests cover the error message, a FIFO in place of a
 * node, and the hardware version, which is kept for the life of the process and therefore needs
 * child processes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "platform/devctrl/devctrl.h"
#include "support/ChildProcess.h"
#include "support/SandboxRoot.h"

using testsupport::runInChild;
using testsupport::SandboxRoot;

// Numbers are written in decimal with a newline, replacing the old content, and read up to the
// first character that doesn't fit: 42abc gives 42 and -12 C gives -12. Percentages from 0 to 100
// are written as P@ and the number, times as T@. An index without a node gives -1 and creates no
// file, so get_relay2 fails although relay_out holds 7. Some setters, such as set_id_enable and
// set_bt_pwr, return 0 even when the open fails, while set_heat returns -1.
TEST(DevctrlNodes, EntriesReadAndWriteTheirNodes) {
    // The digit is character 50. A read takes 49, sees just spaces and yields 0; one character
    // more would give 5. The string is a named variable because the table keeps pointers into it.
    const std::string longRead = std::string(49, ' ') + "5";
    struct Case {
        const char* name;
        std::function<int()> call;
        const char* node;    // device path
        const char* before;  // content placed first; null: absent, "<dir>": a directory
        const char* after;   // content afterwards; null: absent
        int result;
    } cases[] = {
        {"set_relay 0", [] { return devctrl_set_relay(0, 1); }, "/proc/misc0/relay_out", nullptr, "1\n", 0},
        {"set_relay 1", [] { return devctrl_set_relay(1, 1); }, "/proc/misc0/relay_out", nullptr, nullptr,
         -1},
        {"set_relay3", [] { return devctrl_set_relay3(1); }, "/proc/misc0/relay_out", nullptr, nullptr, -1},
        {"set_relay1 overwrites", [] { return devctrl_set_relay1(0); }, "/proc/misc0/relay_out", "1\n", "0\n",
         0},
        {"a shorter value leaves no tail", [] { return devctrl_set_relay(0, 1); }, "/proc/misc0/relay_out",
         "250\n", "1\n", 0},
        {"a number over a text", [] { return devctrl_set_led_r(1); }, "/proc/misc0/led_R", "T@250\n", "1\n", 0},
        {"get_relay", [] { return devctrl_get_relay(0); }, "/proc/misc0/relay_out", "7\n", "7\n", 7},
        {"get_relay2", [] { return devctrl_get_relay2(); }, "/proc/misc0/relay_out", "7\n", "7\n", -1},
        {"get_relay_in 1", [] { return devctrl_get_relay_in(1); }, "/proc/misc0/relay_in_b", "3", "3", 3},
        {"get_relay_in1", [] { return devctrl_get_relay_in1(); }, "/proc/misc0/relay_in_a", "1\n", "1\n", 1},
        {"get_relay_in3", [] { return devctrl_get_relay_in3(); }, "/proc/misc0/relay_in_a", "1\n", "1\n", -1},
        {"get_call_btn", [] { return devctrl_get_call_btn(); }, "/proc/misc0/call_btn", "0\n", "0\n", 0},
        {"get_call_btn absent", [] { return devctrl_get_call_btn(); }, "/proc/misc0/call_btn", nullptr,
         nullptr, -1},
        {"read takes 49 characters", [] { return devctrl_get_temp(); }, "/proc/misc0/temp", longRead.c_str(),
         longRead.c_str(), 0},
        {"get_temp2", [] { return devctrl_get_temp2(); }, "/proc/misc0/temp", "-12 C", "-12 C", -12},
        {"set_heat", [] { return devctrl_set_heat(2); }, "/proc/misc0/heat", nullptr, "2\n", 0},
        {"get_ldr", [] { return devctrl_get_ldr(); }, "/proc/misc0/ldr", "812\n", "812\n", 812},
        {"set_id_enable", [] { return devctrl_set_id_enable(1); }, "/proc/misc0/id_enable", nullptr, "1\n",
         0},
        {"set_id_enable always 0", [] { return devctrl_set_id_enable(1); }, "/proc/misc0/id_enable", "<dir>",
         "<dir>", 0},
        {"set_heat fails", [] { return devctrl_set_heat(1); }, "/proc/misc0/heat", "<dir>", "<dir>", -1},
        {"wiegand 1", [] { return devctrl_get_wiegand_input(1); }, "/proc/misc0/wiegand_d1", "1", "1", 1},
        {"wiegand 2", [] { return devctrl_get_wiegand_input(2); }, "/proc/misc0/wiegand_d0", "1", "1", -1},
        {"set_led_r", [] { return devctrl_set_led_r(1); }, "/proc/misc0/led_R", nullptr, "1\n", 0},
        {"set_led_b", [] { return devctrl_set_led_b(0); }, "/proc/misc0/led_B", nullptr, "0\n", 0},
        {"led_onoff 0", [] { return devctrl_set_led_onoff(0, 1); }, "/proc/misc0/led_R", nullptr, "1\n", 0},
        {"led_onoff 1", [] { return devctrl_set_led_onoff(1, 0); }, "/proc/misc0/led_B", nullptr, "0\n", 0},
        {"led_onoff 2", [] { return devctrl_set_led_onoff(2, 1); }, "/proc/misc0/led_R", nullptr, nullptr,
         -1},
        {"r percent 0", [] { return devctrl_set_led_r_percent(0); }, "/proc/misc0/led_R", nullptr, "P@0\n",
         0},
        {"r percent -1", [] { return devctrl_set_led_r_percent(-1); }, "/proc/misc0/led_R", nullptr, nullptr,
         -1},
        {"b percent 100", [] { return devctrl_set_led_b_percent(100); }, "/proc/misc0/led_B", nullptr,
         "P@100\n", 0},
        {"b percent 101", [] { return devctrl_set_led_b_percent(101); }, "/proc/misc0/led_B", nullptr,
         nullptr, -1},
        {"r time", [] { return devctrl_set_led_r_time(250); }, "/proc/misc0/led_R", nullptr, "T@250\n", 0},
        {"b time always 0", [] { return devctrl_set_led_b_time(5); }, "/proc/misc0/led_B", "<dir>", "<dir>",
         0},
        {"recovery", [] { return devctrl_get_recovery(); }, "/proc/misc0/recovery", "1\n", "1\n", 1},
        {"white_led", [] { return devctrl_set_white_led(1); }, "/proc/misc0/white_led", nullptr, "1\n", 0},
        {"anti_key", [] { return devctrl_get_anti_key(); }, "/proc/misc0/anti_key", "0\n", "0\n", 0},
        {"bt_pwr", [] { return devctrl_set_bt_pwr(1); }, "/proc/misc0/bt_pwr", "<dir>", "<dir>", 0},
        {"ldr_mode", [] { return devctrl_set_ldr_mode(2); }, "/proc/misc0/ldr_mode", nullptr, "2\n", 0},
        {"ldr min", [] { return devctrl_set_ldr_min_threshold(10); }, "/proc/misc0/ldr_min_threshold",
         nullptr, "10\n", 0},
        {"ldr max", [] { return devctrl_set_ldr_max_threshold(90); }, "/proc/misc0/ldr_max_threshold",
         nullptr, "90\n", 0},
        {"mcu_rst", [] { return devctrl_set_mcu_rst(1); }, "/proc/misc0/mcu_rst", nullptr, "1\n", 0},
        {"get mcu_int", [] { return devctrl_get_mcu_int(); }, "/proc/misc0/mcu_int", "4\n", "4\n", 4},
        {"set mcu_int", [] { return devctrl_set_mcu_int(0); }, "/proc/misc0/mcu_int", "4\n", "0\n", 0},
        {"test_suspend", [] { return devctrl_set_test_suspend(1); },
         "/sys/devices/platform/jz-fb.0/debug/test_suspend", "", "1\n", 0},
        {"write_proc_str", [] { return devctrl_write_proc_str("/proc/misc0/x", "abc"); }, "/proc/misc0/x",
         nullptr, "abc\n", 0},
        {"read_proc_int", [] { return devctrl_read_proc_int("/proc/misc0/x"); }, "/proc/misc0/x", "42abc",
         "42abc", 42},
        {"reserved_set1", [] { return devctrl_reserved_set1(5); }, "/proc/misc0/none", nullptr, nullptr, 0},
        {"reserved_set2", [] { return devctrl_reserved_set2(5); }, "/proc/misc0/none", nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root for each case, so a node is absent unless this case puts it there.
        SandboxRoot sb;
        // A directory at the node's path makes opening for writing fail even for root, which
        // removed permission bits would not.
        bool dir = c.before && std::string(c.before) == "<dir>";
        if (dir)
            std::filesystem::create_directories(sb.path(c.node));
        else if (c.before)
            sb.write(c.node, c.before);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, c.call());
        std::string out = testing::internal::GetCapturedStdout();
        if (!c.after) {
            // Checks that a refused or reserved call, or a read of a missing node, does not create
            // the file.
            EXPECT_FALSE(sb.exists(c.node));
        } else if (dir) {
            EXPECT_TRUE(std::filesystem::is_directory(sb.path(c.node)));
            // The message names the device path, without the sandbox prefix. Output is compared
            // just for the directory cases; in the others it is captured and dropped.
            EXPECT_EQ("open " + std::string(c.node) + " fail..\n", out);
        } else {
            EXPECT_EQ(c.after, sb.read(c.node));
        }
    }
}

TEST(DevctrlNodes, AbsentNodeIsReportedWithItsDevicePath) {
    SandboxRoot sb;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, devctrl_get_call_btn());
    // Without the variable the call uses the plain device path, and the message has the same form
    // as with a sandbox.
    unsetenv("DEVICE_ROOT");
    EXPECT_EQ(-1, devctrl_set_heat(1));
    EXPECT_EQ("open /proc/misc0/call_btn fail..\nopen /proc/misc0/heat fail..\n",
              testing::internal::GetCapturedStdout());
}

// A FIFO where a node is expected: no read or write waits for a peer, and
// none is taken for the node, with or without a peer at the other end.
TEST(DevctrlNodes, FifoAtANodePathNeverBlocks) {
    SandboxRoot sb;
    const std::string fifo = sb.path("/proc/misc0/relay_out");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Both directions are tried with and without a peer, since a plain open of a FIFO waits when
    // nobody holds the other end, and a read can wait even when somebody does.
    const struct {
        const char* name;
        int peerFlags;  // the far end held open first, or -1
        int (*call)();
    } cases[] = {
        {"write, nobody reading", -1, [] { return devctrl_set_relay(0, 1); }},
        {"write, a reader there", O_RDONLY, [] { return devctrl_set_relay(0, 1); }},
        {"read, nobody writing", -1, [] { return devctrl_get_relay(0); }},
        {"read, a writer there", O_RDWR, [] { return devctrl_get_relay(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        if (c.peerFlags >= 0) {
            // O_NONBLOCK lets the reader's open return although nobody writes yet. The writer case
            // uses O_RDWR because a non-blocking open for writing alone fails with ENXIO while
            // there is no reader.
            peer = ::open(fifo.c_str(), c.peerFlags | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(peer, 0);
        }
        testing::internal::CaptureStdout();
        // The call runs on a second thread so that this one can notice after 5 s that it is stuck.
        std::future<int> result = std::async(std::launch::async, c.call);
        bool blocked = result.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
        if (blocked) {
            // Release the stuck open (and a read after it) so the test ends.
            int release = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            // The new handle holds both ends, which frees an open that waits for a peer, and these
            // bytes satisfy a read that follows. Without this, the future would wait for the stuck
            // thread for ever. The handle stays open until the call has returned.
            ssize_t n = ::write(release, "0\n", 2);
            (void)n;
            result.wait();
            ::close(release);
        }
        int rc = result.get();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(blocked) << "blocked on the FIFO";
        EXPECT_EQ(-1, rc);
        // A FIFO is reported like a node that can't be opened, even with a peer present.
        EXPECT_EQ("open /proc/misc0/relay_out fail..\n", out);
        // The peer is closed after the call, so its end was open the whole time.
        if (peer >= 0) ::close(peer);
    }
}

TEST(DevctrlNodes, HardwareVersionIsReadOnceAndGatesTheCardLed) {
    SandboxRoot sb;
    // The version is kept per process, so each child starts without one as long as the parent has
    // not asked. Files are shared, so what this child writes is still there for the second. The
    // exit code names the failing step.
    auto r = runInChild([&] {
        if (devctrl_get_hw_ver() != -1) return 1;  // absent: tried again later
        sb.write("/proc/misc0/hw_ver", "6\n");
        sb.write("/proc/misc0/hw_ver_all", "0x12\n");
        if (devctrl_get_hw_ver() != 6) return 2;
        sb.write("/proc/misc0/hw_ver", "5\n");
        // The file now says 5, but the 6 from the first successful read stands.
        if (devctrl_get_hw_ver() != 6) return 3;
        if (devctrl_set_rfid_led(1) != 0 || sb.exists("/proc/misc0/rfid_led")) return 4;  // 6 & 3 == 2
        // The text 0x12 is read as decimal and stops at the x, which gives 0. That 0 counts as a
        // valid reading and is kept, so the 9 written next goes unseen, unlike the -1 for an
        // absent file.
        if (devctrl_get_hw_ver_all() != 0) return 5;
        sb.write("/proc/misc0/hw_ver_all", "9\n");
        if (devctrl_get_hw_ver_all() != 0) return 6;
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status;
    r = runInChild([&] {
        sb.write("/proc/misc0/hw_ver", "5\n");
        // 5 & 3 is 1, so the card LED is written this time. With version 6 the call also returned
        // 0 but left the node alone, so the result does not show whether the LED changed.
        if (devctrl_set_rfid_led(1) != 0) return 1;
        return sb.read("/proc/misc0/rfid_led") == "1\n" ? 0 : 2;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status;
}

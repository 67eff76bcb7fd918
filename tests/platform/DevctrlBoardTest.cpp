/*
 * Runs the LED, watchdog, key, MCU, network, boot environment and device key calls against a
 * sandboxed file tree, fake devices and network namespaces, then compares the recorded bytes and
 * requests with exact expectations. The library keeps handles and LED channels between calls, so
 * many assertions depend on the calls before them and their order matters. A fake is created at
 * the point where its device should appear; a call made earlier checks the behaviour without the
 * device. The blink thread, which would outlast its test, runs in a child process.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/input.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/devctrl/devctrl.h"
#include "platform/devctrl/devctrl_internal.h"
#include "support/BoardFakes.h"
#include "support/ChildProcess.h"
#include "support/Namespaces.h"
#include "support/SandboxRoot.h"

using testsupport::FakeInput;
using testsupport::FakeMcu;
using testsupport::FakeWatchdog;
using testsupport::SandboxRoot;

namespace {

// Library state is reset on both sides of a test: before, so that it starts without handles or LED
// channels from earlier tests in this process, and after, so that nothing it opened reaches the
// next one. TearDown runs while sb still exists.
class Devctrl : public ::testing::Test {
protected:
    void SetUp() override { devctrl_internal::resetState(); }
    void TearDown() override { devctrl_internal::resetState(); }

    SandboxRoot sb;
};

// Linux shows each thread of the process as one numbered directory under /proc/self/task, so
// skipping the names that start with a dot leaves the thread count. If the directory can't be
// opened the result is 0.
int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

TEST_F(Devctrl, LedTickTogglesBlinkingChannels) {
    // The arguments are channel, mode, on time, off time and a flag that clears the other
    // channels. Mode 3 blinks. The times are in milliseconds and one tick counts for 10 of them,
    // so 30 and 50 become 3 and 5 ticks.
    EXPECT_EQ(0, devctrl_led_config(0, 3, 30, 50, 0));
    EXPECT_EQ(0, devctrl_led_config(2, 3, 10, 10, 0));  // no LED there: harmless
    EXPECT_EQ(0, devctrl_led_config(1, 7, 10, 10, 0));  // on, not blinking
    std::string states;
    for (int tick = 0; tick < 12; ++tick) {
        // The tick is called directly, without the thread, so the pattern depends on the number of
        // calls and not on timing.
        devctrl_internal::ledTick();
        states += sb.read("/proc/misc0/led_R") == "1\n" ? '1' : '0';
    }
    // On at the first tick for 3 ticks, off for 5, on again.
    EXPECT_EQ("111000001110", states);
    // 3 on, 5 off and 3 on take 11 ticks. The twelfth has just switched the LED off and loaded a
    // full off period, so the countdown stands at 50 / 10 = 5.
    auto led = devctrl_internal::ledChannel(0);
    EXPECT_EQ(0, led.state);
    EXPECT_EQ(5, led.countdown);
    // Channel 1 was configured and then passed over by twelve ticks, yet its file does not exist:
    // in mode 7 neither this configuring call nor the tick writes the LED.
    EXPECT_FALSE(sb.exists("/proc/misc0/led_B"));

    // A channel out of range comes back as the result, 5 as 5 and -1 as -1, so a nonzero value and
    // not just a negative one means that the call was refused.
    EXPECT_EQ(5, devctrl_led_config(5, 3, 10, 10, 0));
    EXPECT_EQ(-1, devctrl_led_config(-1, 3, 10, 10, 0));
    EXPECT_EQ(0, devctrl_led_config(1, 3, 100, 100, 1));  // resets the others
    EXPECT_EQ(0, devctrl_internal::ledChannel(0).mode);
    // The last tick had already left 0 in this file; the check shows that clearing the channel
    // does not light the LED again.
    EXPECT_EQ("0\n", sb.read("/proc/misc0/led_R"));
    EXPECT_EQ(3, devctrl_internal::ledChannel(1).mode);

    EXPECT_EQ(0, devctrl_led_reset());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, devctrl_internal::ledChannel(i).mode);
    // No tick has run since led_B was found absent, so this 0 was written by the configuring call
    // or by the reset, not by blinking.
    EXPECT_EQ("0\n", sb.read("/proc/misc0/led_B"));
}

TEST_F(Devctrl, LedModes) {
    // Channel 0 is set blinking as a witness: its mode shows which of the later calls on channel 1
    // reach across to the other channel.
    devctrl_led_config(0, 3, 500, 500, 0);
    EXPECT_EQ(0, devctrl_set_led_mode(1, 7, 0, 0));
    EXPECT_EQ("1\n", sb.read("/proc/misc0/led_B"));
    EXPECT_EQ(3, devctrl_internal::ledChannel(0).mode);  // mode 7 leaves the others
    EXPECT_EQ(0, devctrl_set_led_mode(1, 0, 0, 0));
    EXPECT_EQ("0\n", sb.read("/proc/misc0/led_B"));
    EXPECT_EQ(0, devctrl_set_led_mode(1, 7, 0, 0));
    EXPECT_EQ(0, devctrl_set_led_mode(1, 9, 0, 0));  // unknown: off, channel kept
    EXPECT_EQ("0\n", sb.read("/proc/misc0/led_B"));
    // The unknown mode 9 switched the LED off but was not stored. The channel still holds 7 from
    // the call before, so the stored mode and the LED file can disagree.
    EXPECT_EQ(7, devctrl_internal::ledChannel(1).mode);
    EXPECT_EQ(0, devctrl_set_led_mode(1, 3, 200, 300));
    EXPECT_EQ(0, devctrl_internal::ledChannel(0).mode);
    auto led = devctrl_internal::ledChannel(1);
    EXPECT_EQ(3, led.mode);
    EXPECT_EQ(200, led.on_ms);
    EXPECT_EQ(300, led.off_ms);
    // Channel 2 is refused here, although devctrl_led_config accepts it and returns 0.
    EXPECT_EQ(-1, devctrl_set_led_mode(2, 7, 0, 0));
}

// The blink thread has no stop call here, so it is started in a child and ends with that process.
// Each exit code from 1 to 5 names the step that failed.
TEST_F(Devctrl, LedThreadBlinksAndStartsOnce) {
    auto r = testsupport::runInChild([&] {
        if (devctrl_led_start() != 0) return 1;
        // The count is taken after the first start, so it already includes the blink thread; a
        // second start that made another would raise it.
        int afterFirst = threadCount();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Polls once a millisecond for the thread's first write. The 30 seconds only bound a
        // failure; a working thread ends the loop much sooner.
        while (sb.read("/proc/misc0/led_R") != "1\n") {
            if (std::chrono::steady_clock::now() > deadline) return 2;
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        if (devctrl_led_start() != 0) return 3;
        if (threadCount() != afterFirst) return 4;
        auto led = devctrl_internal::ledChannel(0);
        // The test configures no channel itself, so the blinking at 500 ms on and 500 ms off must
        // come from the start call.
        return led.mode == 3 && led.on_ms == 500 && led.off_ms == 500 ? 0 : 5;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status;
}

TEST_F(Devctrl, Watchdog) {
    EXPECT_EQ(-1, devctrl_set_watchdog(10));  // no such device here
    FakeWatchdog wd;
    EXPECT_EQ(0, devctrl_open_watchdog());
    // A second open succeeds without touching the device again: the counter below stays at 1.
    EXPECT_EQ(0, devctrl_open_watchdog());
    EXPECT_EQ(1, wd.opens);
    EXPECT_EQ(std::vector<int>{O_RDWR}, wd.openFlags);
    using R = std::vector<std::pair<std::string, int>>;
    // Opening sends three requests in this order, with the 60 s timeout set between the two option
    // calls. The vector compares order as well as content.
    EXPECT_EQ((R{{"options", 1}, {"timeout", 60}, {"options", 2}}), wd.requests);
    EXPECT_EQ(0, devctrl_feed_watchdog());
    EXPECT_EQ(std::string(4, '\0'), wd.written);
    EXPECT_EQ(0, devctrl_set_watchdog(30));
    // The handle is already open, so a new timeout adds a single request and the three opening
    // requests are not repeated.
    EXPECT_EQ((R{{"options", 1}, {"timeout", 60}, {"options", 2}, {"timeout", 30}}), wd.requests);
    EXPECT_EQ(0, devctrl_set_watchdog(0));
    // A timeout of 0 means stop. The letter V is the Linux magic close character: written just
    // before the close, it lets a driver that supports it stop the timer instead of resetting the
    // board later.
    EXPECT_EQ(std::string(4, '\0') + "V", wd.written);
    EXPECT_EQ(1, wd.closes);
    devctrl_feed_watchdog();
    // Four bytes from the first feed and the V make 5; feeding after the close adds nothing.
    EXPECT_EQ(5u, wd.written.size());
}

TEST_F(Devctrl, Keys) {
    int key[2] = {0, 0};
    EXPECT_EQ(-1, devctrl_read_key(0, key));  // nothing open: no wait
    FakeInput event1("/dev/input/event1");
    int fd = devctrl_open_key();
    ASSERT_GT(fd, 0);
    EXPECT_EQ(std::vector<int>{O_RDONLY}, event1.openFlags);
    EXPECT_EQ((std::vector<std::pair<unsigned, unsigned>>{{0, 1}}), event1.repeats);
    // Codes 163, 164 and 168 are reported as 3, 4 and 5 with result 21; another key keeps its code
    // and gives 0. The value goes to key[0] and the code to key[1], so {EV_KEY, 168, 2} yields 21
    // with {2, 5}. EV_MSC is translated like EV_KEY, while EV_REL is refused.
    struct Case {
        uint16_t type, code;
        int32_t value;
        int result, outValue, outCode;
    } cases[] = {
        {EV_KEY, 163, 1, 21, 1, 3}, {EV_KEY, 164, 0, 21, 0, 4}, {EV_KEY, 168, 2, 21, 2, 5},
        {EV_KEY, 30, 1, 0, 1, 30},  {EV_REL, 0, 5, -1, -7, -7}, {EV_MSC, 163, 9, 21, 9, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        event1.push(c.type, c.code, c.value);
        // -7 is no value that an event here produces, so finding it afterwards proves that a
        // refused event leaves the caller's array alone.
        key[0] = key[1] = -7;
        EXPECT_EQ(c.result, devctrl_read_key(fd, key));
        EXPECT_EQ(c.outValue, key[0]);
        EXPECT_EQ(c.outCode, key[1]);
    }
    event1.pushBytes("abcd", 4);  // a piece of an event
    EXPECT_EQ(-1, devctrl_read_key(fd, key));
    EXPECT_EQ(-1, devctrl_read_key(fd, key));  // quiet: after the 1 s wait
    EXPECT_EQ(0, devctrl_close_key(fd));
    EXPECT_EQ(-1, devctrl_read_key(fd, key));
}

TEST_F(Devctrl, McuRequests) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, devctrl_set_wiegand_sendcrc(1));
    EXPECT_EQ("open /dev/gd32 error\n", testing::internal::GetCapturedStdout());
    // The failed open above is not remembered: once the device exists, the next call opens it.
    FakeMcu mcu;
    int area = 0;
    EXPECT_EQ(0, devctrl_set_wiegand_sendcrc(1));
    EXPECT_EQ(0, devctrl_mcu_req_520a(&area));
    EXPECT_EQ(0, devctrl_mcu_req_520a2(&area));
    EXPECT_EQ(0, devctrl_mcu_req_5215(-2));
    EXPECT_EQ(0, devctrl_mcu_ioctl_pair(0x11, 0x22));
    EXPECT_EQ(1, mcu.opens);
    EXPECT_EQ(std::vector<int>{O_RDWR}, mcu.openFlags);
    auto ptr = reinterpret_cast<uintptr_t>(&area);
    using R = std::vector<std::pair<unsigned long, uintptr_t>>;
    // Numbers travel as the ioctl argument itself, not through a pointer, so -2 arrives
    // sign-extended to pointer width. The two 520a calls pass on the caller's pointer unchanged,
    // and the pair call sends both requests with argument 0.
    EXPECT_EQ((R{{0xC0045213, 1},
                 {0xC004520A, ptr},
                 {0xC004520A, ptr},
                 {0xC0045215, static_cast<uintptr_t>(intptr_t{-2})},
                 {0x11, 0},
                 {0x22, 0}}),
              mcu.requests);
}

// 0x31C3 is the well-known check result of this CRC over the nine digits. It pins down the start
// value too: starting from 0xFFFF would give 0x29B1.
TEST(DevctrlCrc, StandardCheckValue) {
    const char* check = "123456789";
    EXPECT_EQ(0x31C3, devctrl_internal::crc16Xmodem(reinterpret_cast<const uint8_t*>(check), 9));
}

namespace {

// The MAC of the form 02:00:00:00:xx:yy with the smallest xx:yy whose CRC is 255.
std::string macWithCrc255() {
    // The first four bytes are fixed and the last 16 bits run through every value. Such a 16-bit
    // CRC maps these one to one onto its results, so exactly one candidate gives 255 and the empty
    // return is a fallback.
    for (unsigned v = 0; v < 0x10000; ++v) {
        uint8_t mac[6] = {2, 0, 0, 0, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        if (devctrl_internal::crc16Xmodem(mac, 6) == 255) {
            char text[18];
            snprintf(text, sizeof text, "02:00:00:00:%02x:%02x", mac[4], mac[5]);
            return text;
        }
    }
    return "";
}

// Asks for the link state of eth0 and treats any failure but ENOSYS as an answer from a system
// that knows the request. errno is saved first because close may change it.
bool ethtoolRequestKnown() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ethtool_value edata = {};
    edata.cmd = ETHTOOL_GLINK;
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "eth0");
    ifr.ifr_data = reinterpret_cast<char*>(&edata);
    int rc = ioctl(fd, SIOCETHTOOL, &ifr);
    int err = errno;
    close(fd);
    return rc == 0 || err != ENOSYS;
}

// Returns the code sent to the MCU, or -1 unless exactly three requests arrived in the expected
// order with the same argument. The first reset makes the library open this fake and not use an
// older handle; the second drops the handle while the fake still exists.
int sentDeviceCode() {
    FakeMcu mcu;
    devctrl_internal::resetState();
    devctrl_mcu_req_5214();
    devctrl_mcu_req_5217();
    devctrl_mcu_req_5218();
    devctrl_internal::resetState();
    if (mcu.requests.size() != 3 || mcu.requests[0].first != 0xC0045214 ||
        mcu.requests[1].first != 0xC0045217 || mcu.requests[2].first != 0xC0045218 ||
        mcu.requests[1].second != mcu.requests[0].second || mcu.requests[2].second != mcu.requests[0].second)
        return -1;
    return static_cast<int>(mcu.requests[0].second);
}

}  // namespace

TEST(DevctrlNetwork, AddressAndLink) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc | testsupport::kNsNet, "02:1a:2b:3c:4d:5e");
    SandboxRoot sb;
    // The address was given in lower case and comes back in upper case.
    EXPECT_STREQ("02:1A:2B:3C:4D:5E", devctrl_get_if_mac("eth0"));
    char text[18] = "untouched";
    EXPECT_EQ(0, devctrl_get_eth_mac(text));
    EXPECT_STREQ("02:1A:2B:3C:4D:5E", text);
    unsigned char mac[6] = {};
    EXPECT_EQ(0, devctrl_get_mac_bytes("eth0", mac));
    EXPECT_EQ(0x5e, mac[5]);
    // qemu-arm does not pass the ethtool request on.
    if (ethtoolRequestKnown()) {
        EXPECT_EQ(1, devctrl_get_eth_link());
    }
    EXPECT_EQ(nullptr, devctrl_get_if_mac("nope0"));
    memset(mac, 0xff, sizeof mac);
    // For an unknown interface the byte variant still returns 0 and clears the buffer, as the 0xff
    // fill shows, while the text variant returns null. Its result alone does not tell whether the
    // interface exists.
    EXPECT_EQ(0, devctrl_get_mac_bytes("nope0", mac));
    EXPECT_EQ(0, mac[0]);
    uint8_t bytes[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(devctrl_internal::crc16Xmodem(bytes, 6), sentDeviceCode());
}

TEST(DevctrlNetwork, WithoutEth0) {
    RUN_IN_NAMESPACES(testsupport::kNsIpc | testsupport::kNsNet);
    SandboxRoot sb;
    char text[18] = "untouched";
    EXPECT_EQ(0, devctrl_get_eth_mac(text));
    EXPECT_STREQ("untouched", text);
    EXPECT_EQ(0, devctrl_get_eth_link());
    // A CRC of 0 is not sent as it stands; 102 takes its place, just as it does for 255 in
    // DeviceCodeAvoids255.
    EXPECT_EQ(102, sentDeviceCode());  // the CRC of zeros is 0
}

TEST(DevctrlNetwork, DeviceCodeAvoids255) {
    static const std::string mac = macWithCrc255();
    ASSERT_FALSE(mac.empty());
    RUN_IN_NAMESPACES(testsupport::kNsIpc | testsupport::kNsNet, mac.c_str());
    SandboxRoot sb;
    EXPECT_EQ(102, sentDeviceCode());
}

namespace {

// Stands in for the real tool. It appends each argument on a line of its own, so a value split or
// expanded on the way would show, then prints the prepared answer. Without envtool.out the cat and
// so the script fail, yet the tests still expect 0: the tool's exit status does not decide the
// result.
const char kEnvTool[] =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$DEVICE_ROOT/run/envtool.args\"\n"
    "cat \"$DEVICE_ROOT/run/envtool.out\" 2>/dev/null\n";

// qemu-arm runs a spawned child as a fork, so a program that fails to start
// may be seen only as a child that ends with 127; the device reports it.
bool startFailureReported(bool piped) {
    // The probe has its own root and changes DEVICE_ROOT, which is why the callers set the
    // variable back to their sandbox afterwards.
    SandboxRoot probe;
    probe.writeTool("/app/bin/bad", "not a program");
    const char* argv[] = {"/app/bin/bad", nullptr};
    if (!piped) return board_spawn(argv) == -1;
    FILE* f = board_spawn_read(argv);
    if (!f) return true;
    board_pclose(f);
    return false;
}

}  // namespace

TEST_F(Devctrl, BootEnvironmentRead) {
    sb.writeTool("/app/bin/envtool", kEnvTool);
    sb.write("/run/envtool.out", "v=1 2\nsecond\n");
    // Quotes, a semicolon and a command substitution must reach the tool as one literal argument;
    // a shell on the way would split or run them.
    const std::string name = "a b'\"; $(touch x)";
    char value[64];
    EXPECT_EQ(0, devctrl_get_value_from_env(name.c_str(), value, sizeof value));
    EXPECT_STREQ("v=1 2\n", value);
    EXPECT_EQ("read\n" + name + "\n-i\n/tmp/mtd_env\n-o\n/dev/mtd1\n", sb.read("/run/envtool.args"));
    EXPECT_EQ((std::vector<std::string>{"cat /dev/mtd1 > /tmp/mtd_env",
                                        "/app/bin/envtool read " + name + " -i /tmp/mtd_env -o /dev/mtd1"}),
              sb.commands());

    char small[4];
    // A short buffer is not an error: size 4 holds three characters and the terminator, so v=1 is
    // kept. Just the first line of output is ever returned.
    EXPECT_EQ(0, devctrl_get_value_from_env("n", small, sizeof small));
    EXPECT_STREQ("v=1", small);
    std::remove(sb.path("/run/envtool.out").c_str());
    // The fill shows that a tool without output gives an empty string and does not leave the old
    // content.
    memset(value, 'x', sizeof value);
    EXPECT_EQ(0, devctrl_get_value_from_env("n", value, sizeof value));
    EXPECT_STREQ("", value);

    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, devctrl_get_value_from_env(nullptr, value, sizeof value));
    EXPECT_EQ(-1, devctrl_get_value_from_env("n", nullptr, 10));
    const bool startFailureSeen = startFailureReported(true);
    setenv("DEVICE_ROOT", sb.root().c_str(), 1);
    sb.write("/app/bin/envtool", "not a program");  // executable, but won't start
    if (startFailureSeen) {
        EXPECT_EQ(-1, devctrl_get_value_from_env("n", value, sizeof value));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("devctrl_board-devctrl_get_value_from_env-")) << out;
    EXPECT_NE(std::string::npos, out.find(": env_name NULL! ")) << out;
    EXPECT_NE(std::string::npos, out.find(": env_value NULL! \n")) << out;
    if (startFailureSeen) {
        EXPECT_NE(std::string::npos,
                  out.find(": /app/bin/envtool read n -i /tmp/mtd_env -o /dev/mtd1  ,shellcmd failed!"))
            << out;
    }
    unsetenv("DEVICE_ROOT");  // the copy command can't run
    EXPECT_EQ(-1, devctrl_get_value_from_env("n", value, sizeof value));
}

TEST_F(Devctrl, BootEnvironmentWrite) {
    sb.writeTool("/app/bin/envtool", kEnvTool);
    const std::string name = "x;y", value = "it's $(reboot) `now`";
    EXPECT_EQ(0, devctrl_set_value_to_env(name.c_str(), value.c_str()));
    // An empty value is left out of the argument list: the expected text below goes from the name
    // straight to -i, with no blank line between.
    EXPECT_EQ(0, devctrl_set_value_to_env("empty", ""));
    EXPECT_EQ("set\nx;y\n" + value +
                  "\n-i\n/tmp/mtd_env\n-o\n/dev/mtd1\nset\nempty\n-i\n/tmp/mtd_env\n-o\n/dev/mtd1\n",
              sb.read("/run/envtool.args"));

    // The script appends, so the record is removed before each new comparison.
    std::remove(sb.path("/run/envtool.args").c_str());
    const std::string n200(200, 'n');
    EXPECT_EQ(0, devctrl_set_value_to_env(n200.c_str(), std::string(284, 'v').c_str()));  // 484 together
    EXPECT_EQ("set\n" + n200 + "\n" + std::string(284, 'v') + "\n-i\n/tmp/mtd_env\n-o\n/dev/mtd1\n",
              sb.read("/run/envtool.args"));
    std::remove(sb.path("/run/envtool.args").c_str());
    testing::internal::CaptureStdout();
    // Name and value may hold 484 characters together; 200 + 285 = 485 is refused before the tool
    // starts, as the missing argument record shows further down.
    EXPECT_EQ(-1, devctrl_set_value_to_env(n200.c_str(), std::string(285, 'v').c_str()));
    EXPECT_EQ(-1, devctrl_set_value_to_env(nullptr, "v"));
    EXPECT_EQ(-1, devctrl_set_value_to_env("n", nullptr));
    const bool startFailureSeen = startFailureReported(false);
    setenv("DEVICE_ROOT", sb.root().c_str(), 1);
    sb.write("/app/bin/envtool", "not a program");
    if (startFailureSeen) {
        EXPECT_EQ(-1, devctrl_set_value_to_env("n", "v"));
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(sb.exists("/run/envtool.args"));
    EXPECT_NE(std::string::npos, out.find("devctrl_set_value_to_env-")) << out;
    EXPECT_NE(std::string::npos, out.find(": env str too long \n")) << out;
    EXPECT_NE(std::string::npos, out.find("env_name NULL!\n")) << out;
    if (startFailureSeen) {
        EXPECT_NE(std::string::npos,
                  out.find("/app/bin/envtool set n v -i /tmp/mtd_env -o /dev/mtd1  shellcmd failed!\n"))
            << out;
    }
}

TEST_F(Devctrl, DeviceKey) {
    char key[64];
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, devctrl_get_dev_key(key, sizeof key));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("devctrl_get_dev_key-"));

    EXPECT_EQ(0, devctrl_set_dev_key("k3y-1"));
    EXPECT_EQ("[ VOVIVUZ ]\nDevKey=k3y-1\n", sb.read("/backup/DevKey.conf"));
    EXPECT_EQ(0, devctrl_get_dev_key(key, sizeof key));
    EXPECT_STREQ("k3y-1", key);
    // With size 4 the key is cut to three characters and the terminator, and the call still
    // succeeds.
    EXPECT_EQ(0, devctrl_get_dev_key(key, 4));
    EXPECT_STREQ("k3y", key);
    EXPECT_EQ(-1, devctrl_get_dev_key(nullptr, 4));
    EXPECT_EQ(-1, devctrl_get_dev_key(key, 0));

    const std::string longest(107, 'k');
    EXPECT_EQ(0, devctrl_set_dev_key(longest.c_str()));
    // The header line takes 12 bytes, DevKey= 7, the key 107 and the final newline 1, which makes
    // 127.
    EXPECT_EQ(127u, sb.read("/backup/DevKey.conf").size());
    EXPECT_EQ(-1, devctrl_set_dev_key((longest + "k").c_str()));  // refused before the file is touched
    EXPECT_EQ(127u, sb.read("/backup/DevKey.conf").size());

    // The name must match in full: a line with Key= does not count as DevKey=.
    sb.write("/backup/DevKey.conf", "[ VOVIVUZ ]\nKey=abc\n");
    EXPECT_EQ(-1, devctrl_get_dev_key(key, sizeof key));
    // Without its directory the file can't be created, and the set call does not make the
    // directory itself.
    std::filesystem::remove_all(sb.path("/backup"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, devctrl_set_dev_key("k"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("devctrl_set_dev_key-"));
}

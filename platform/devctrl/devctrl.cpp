/*
 * Turns the board's hardware into plain C calls. Relays, LEDs and sensors are small text files
 * under /proc/misc0, opened anew for each access, while the MCU, watchdog and key devices keep
 * their handles open between calls. LED blinking runs in a detached thread that works through a
 * channel table guarded by one mutex; handles, cached versions and card settings take no lock
 * here. Card reading asks the MCU first and turns to the reader chip only when the MCU stays
 * silent. Environment values go through an external tool that works on a fresh copy of the flash
 * partition.
 */
#include "platform/devctrl/devctrl.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/input.h>
#include <linux/sockios.h>
#include <linux/watchdog.h>
#include <net/if.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/board/board.h"
#include "platform/cardreader/cardreader.h"
#include "platform/devctrl/devctrl_internal.h"
#include "platform/libplc/libplc.h"
#include "platform/libplc/mme.h"
#include "platform/log/log.h"

namespace {

using devctrl_internal::LedChannel;

// Messages name the module they come from.
const char kSource[] = "devctrl_board";

// -1 means not read yet. A failed read also gives -1, so it is tried again at the next call.
int g_hwVer = -1;
int g_hwVerAll = -1;
int g_mcuFd = -1;
int g_watchdogFd = -1;
int g_keyFd[3] = {-1, -1, -1};  // event0, event1, event2

int g_cardEnabled = 1;
int g_cardOptions[5] = {};
// Identifier of the last MCU read, of which five bytes are compared. devctrl_read_card reports a
// card only when the same identifier comes twice running.
uint8_t g_lastMcuCard[8] = {};

std::mutex g_ledMutex;
// Channels 0 and 1 drive the red and blue LED. Channel 2 has a table entry, but
// devctrl_set_led_onoff refuses its index.
LedChannel g_leds[3];
// Read and set under g_ledMutex, so two starts at once cannot create two threads.
bool g_ledThreadStarted = false;

const char kMcuDevice[] = "/dev/gd32";
const char kWatchdogDevice[] = "/dev/watchdog0";
const char* const kKeyDevices[3] = {"/dev/input/event0", "/dev/input/event1", "/dev/input/event2"};
const char kEnvTool[] = "/app/bin/envtool";
const char kEnvCopy[] = "/tmp/mtd_env";
const char kEnvDevice[] = "/dev/mtd1";
const char kEnvCopyCommand[] = "cat /dev/mtd1 > /tmp/mtd_env";
const char kDevKeyFile[] = "/backup/DevKey.conf";

// The device path of a board-driver node.
struct Node {
    // The prefix takes 12 characters, which leaves 51 for the name; a longer one is cut.
    explicit Node(const char* name) { snprintf(path, sizeof path, "/proc/misc0/%s", name); }
    char path[64];
};

int openNode(const char* path, int flags) {
    int fd = board_open_node(path, flags, 0777);
    if (fd < 0) {
        printf("open %s fail..\n", path ? path : "(null)");
        fflush(stdout);
    }
    return fd;
}

int writeNode(const char* name, int value) {
    return devctrl_write_proc_int(Node(name).path, value);
}

// Rows whose callers never learn of a failed write.
int writeNodeAlwaysZero(const char* name, int value) {
    writeNode(name, value);
    return 0;
}

int readNode(const char* name) {
    return devctrl_read_proc_int(Node(name).path);
}

int cachedRead(int* cache, const char* name) {
    if (*cache == -1) *cache = readNode(name);
    return *cache;
}

int writeLedText(const char* name, const char* format, int value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    devctrl_write_proc_str(Node(name).path, text);
    return 0;
}

// The pause sets the time unit of ledTick: countdowns are in steps of about 10 ms, plus the time
// the tick itself takes.
void* devctrl_led_thread(void*) {
    for (;;) {
        devctrl_internal::ledTick();
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return nullptr;
}

// Opens the MCU device on first use and keeps it. The result of the request is not passed on: 0
// means the device was open, and -1 comes only from a failed open.
int mcuRequest(unsigned long request, void* arg) {
    if (g_mcuFd < 0) {
        g_mcuFd = board_dev_open(kMcuDevice, O_RDWR);
        if (g_mcuFd < 0) {
            printf("open %s error\n", kMcuDevice);
            fflush(stdout);
            return -1;
        }
    }
    board_dev_ioctl(g_mcuFd, request, arg);
    return 0;
}

// Carries the number itself in the pointer argument of a request; it is not an address and must
// not be dereferenced here.
void* asArgument(int value) {
    return reinterpret_cast<void*>(static_cast<intptr_t>(value));
}

// The code is computed from the eth0 MAC for each request, so a changed address takes effect at
// once.
int mcuDeviceCodeRequest(unsigned long request) {
    return mcuRequest(request, asArgument(devctrl_internal::deviceCode()));
}

// Builds the text for log messages only. The commands run from the word list itself, so spaces
// inside a word do no harm here. Stops at the null that ends the list.
std::string joined(const std::vector<const char*>& words) {
    std::string text;
    for (const char* w : words) {
        if (!w) break;
        text += w;
        text += ' ';
    }
    return text;
}

int ifaceRequest(const char* ifname, unsigned long request, struct ifreq* ifr, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    snprintf(ifr->ifr_name, sizeof ifr->ifr_name, "%s", ifname ? ifname : "");
    int rc = ioctl(fd, request, ifr);
    // close may change errno, and callers print the request's error with perror.
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

}  // namespace

namespace devctrl_internal {

// Only channels in mode 3 blink. With on_ms 500 an LED stays on for 50 ticks, and a new
// configuration starts at countdown 0, so the first tick switches it on. Times under 10 ms divide
// to 0 and toggle at every tick.
void ledTick() {
    std::lock_guard<std::mutex> lock(g_ledMutex);
    for (int i = 0; i < 3; ++i) {
        LedChannel& led = g_leds[i];
        if (led.mode != 3) continue;
        if (--led.countdown >= 1) continue;
        int next = led.state ? 0 : 1;
        // The mutex is held during this call, so devctrl_set_led_onoff must not take it.
        devctrl_set_led_onoff(i, next);
        led.state = next;
        led.countdown = next ? led.on_ms / 10 : led.off_ms / 10;
    }
}

// Returns a copy, so the caller can look at it without the lock. The index must be 0 to 2.
LedChannel ledChannel(int index) {
    std::lock_guard<std::mutex> lock(g_ledMutex);
    return g_leds[index];
}

// Leaves g_ledThreadStarted alone, because the thread runs on for the life of the process and a
// cleared flag would let a second one start.
void resetState() {
    g_hwVer = g_hwVerAll = -1;
    g_cardEnabled = 1;
    memset(g_cardOptions, 0, sizeof g_cardOptions);
    memset(g_lastMcuCard, 0, sizeof g_lastMcuCard);
    if (g_mcuFd >= 0) board_dev_close(g_mcuFd);
    g_mcuFd = -1;
    devctrl_close_watchdog();
    for (int& fd : g_keyFd) {
        if (fd >= 0) board_dev_close(fd);
        fd = -1;
    }
    std::lock_guard<std::mutex> lock(g_ledMutex);
    memset(g_leds, 0, sizeof g_leds);
}

// Takes bits from the top with polynomial 0x1021 and start value 0. A single byte 0x01 enters as
// 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021. Zero bytes alone give 0.
uint16_t crc16Xmodem(const uint8_t* data, size_t size) {
    uint16_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

int deviceCode() {
    unsigned char mac[6];
    devctrl_get_mac_bytes("eth0", mac);
    int code = crc16Xmodem(mac, sizeof mac);
    // Results 0 and 255 are replaced by 102. A MAC that cannot be read comes back as zeros, whose
    // checksum is 0, so that case gives 102 too.
    return code == 0 || code == 255 ? 102 : code;
}

}  // namespace devctrl_internal

extern "C" {

int devctrl_write_proc_int(const char* path, int value) {
    // The longest int, -2147483648, takes 11 characters and the terminator.
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return devctrl_write_proc_str(path, text);
}

// Returns -1 only when the file cannot be opened; 0 does not prove that the driver accepted the
// value. Null text writes an empty line.
int devctrl_write_proc_str(const char* path, const char* text) {
    int fd = openNode(path, O_WRONLY | O_CREAT);
    if (fd < 0) return -1;
    // A plain file standing in for a node must not keep the tail of a longer
    // value. Driver nodes ignore the cut, and the write stands either way.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int cut = ftruncate(fd, 0);
        (void)cut;
    }
    dprintf(fd, "%s\n", text ? text : "");
    close(fd);
    return 0;
}

// A value of -1 in the file looks the same as a failure, and text that does not start with a
// number reads as 0.
int devctrl_read_proc_int(const char* path) {
    int fd = openNode(path, O_RDONLY);
    if (fd < 0) return -1;
    char buf[50] = {};
    // The byte left over keeps the text terminated for strtol.
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n < 0) return -1;
    return static_cast<int>(strtol(buf, nullptr, 10));
}

int devctrl_set_relay(int index, int value) {
    return index == 0 ? writeNode("relay_out", value) : -1;
}

int devctrl_get_relay(int index) {
    return index == 0 ? readNode("relay_out") : -1;
}

int devctrl_get_relay_in(int index) {
    if (index == 0) return readNode("relay_in_a");
    if (index == 1) return readNode("relay_in_b");
    return -1;
}

// The numbered names count from 1 and the index from 0. Relay 1 is therefore index 0, while relays
// 2 and 3 fall outside the supported range and give -1.
int devctrl_get_relay1(void) {
    return devctrl_get_relay(0);
}
int devctrl_get_relay2(void) {
    return devctrl_get_relay(1);
}
int devctrl_get_relay3(void) {
    return devctrl_get_relay(2);
}
int devctrl_set_relay1(int value) {
    return devctrl_set_relay(0, value);
}
int devctrl_set_relay2(int value) {
    return devctrl_set_relay(1, value);
}
int devctrl_set_relay3(int value) {
    return devctrl_set_relay(2, value);
}
// Inputs 1 and 2 have a node each; 3 to 5 map to indexes 2 to 4 and give -1.
int devctrl_get_relay_in1(void) {
    return devctrl_get_relay_in(0);
}
int devctrl_get_relay_in2(void) {
    return devctrl_get_relay_in(1);
}
int devctrl_get_relay_in3(void) {
    return devctrl_get_relay_in(2);
}
int devctrl_get_relay_in4(void) {
    return devctrl_get_relay_in(3);
}
int devctrl_get_relay_in5(void) {
    return devctrl_get_relay_in(4);
}

int devctrl_get_call_btn(void) {
    return readNode("call_btn");
}

int devctrl_set_heat(int value) {
    return writeNode("heat", value);
}

int devctrl_get_temp(void) {
    return readNode("temp");
}

int devctrl_get_temp2(void) {
    return devctrl_get_temp();
}

int devctrl_set_rfid_led(int value) {
    // When the version cannot be read it is -1, whose low two bits are 3, so the write is still
    // attempted.
    if ((devctrl_get_hw_ver() & 3) == 2) return 0;  // this hardware has no such LED
    return writeNode("rfid_led", value);
}

int devctrl_get_ldr(void) {
    return readNode("ldr");
}

// readChip sets this to 0 before it uses the reader chip and back to 1 on every way out.
int devctrl_set_id_enable(int value) {
    return writeNodeAlwaysZero("id_enable", value);
}

int devctrl_get_wiegand_input(int index) {
    if (index == 0) return readNode("wiegand_d0");
    if (index == 1) return readNode("wiegand_d1");
    return -1;
}

int devctrl_set_led_r(int value) {
    return writeNode("led_R", value);
}

int devctrl_set_led_b(int value) {
    return writeNode("led_B", value);
}

// Runs with g_ledMutex held when called from ledTick or devctrl_led_reset, so locking it here
// would deadlock.
int devctrl_set_led_onoff(int index, int on) {
    if (index == 0) return writeNode("led_R", on);
    if (index == 1) return writeNode("led_B", on);
    return -1;
}

// 40 is written as "P@40". Values outside 0 to 100 are refused before the node is touched.
int devctrl_set_led_r_percent(int percent) {
    return percent < 0 || percent > 100 ? -1 : writeLedText("led_R", "P@%d", percent);
}

int devctrl_set_led_b_percent(int percent) {
    return percent < 0 || percent > 100 ? -1 : writeLedText("led_B", "P@%d", percent);
}

// Sends the number as it is, without a range check: 250 becomes "T@250".
int devctrl_set_led_r_time(int value) {
    return writeLedText("led_R", "T@%d", value);
}

int devctrl_set_led_b_time(int value) {
    return writeLedText("led_B", "T@%d", value);
}

int devctrl_get_hw_ver(void) {
    return cachedRead(&g_hwVer, "hw_ver");
}

int devctrl_get_hw_ver_all(void) {
    return cachedRead(&g_hwVerAll, "hw_ver_all");
}

int devctrl_get_recovery(void) {
    return readNode("recovery");
}

int devctrl_set_white_led(int value) {
    return writeNodeAlwaysZero("white_led", value);
}

int devctrl_get_anti_key(void) {
    return readNode("anti_key");
}

int devctrl_set_bt_pwr(int value) {
    return writeNodeAlwaysZero("bt_pwr", value);
}

int devctrl_set_ldr_mode(int value) {
    return writeNodeAlwaysZero("ldr_mode", value);
}

int devctrl_set_ldr_min_threshold(int value) {
    return writeNodeAlwaysZero("ldr_min_threshold", value);
}

int devctrl_set_ldr_max_threshold(int value) {
    return writeNodeAlwaysZero("ldr_max_threshold", value);
}

// Three separate writes, so the driver may briefly see the new mode with the old thresholds.
// Failures are not reported.
int devctrl_set_ldr(int mode, int min, int max) {
    devctrl_set_ldr_mode(mode);
    devctrl_set_ldr_min_threshold(min);
    devctrl_set_ldr_max_threshold(max);
    return 0;
}

int devctrl_set_mcu_rst(int value) {
    return writeNode("mcu_rst", value);
}

int devctrl_get_mcu_int(void) {
    return readNode("mcu_int");
}

int devctrl_set_mcu_int(int value) {
    return writeNode("mcu_int", value);
}

int devctrl_set_test_suspend(int value) {
    return devctrl_write_proc_int("/sys/devices/platform/jz-fb.0/debug/test_suspend", value);
}

// The lock covers both the table and the writes, so the blink thread cannot switch an LED back on
// in between.
int devctrl_led_reset(void) {
    std::lock_guard<std::mutex> lock(g_ledMutex);
    for (int i = 0; i < 3; ++i) {
        g_leds[i] = LedChannel{};
        devctrl_set_led_onoff(i, 0);
    }
    return 0;
}

int devctrl_led_config(int index, int mode, int on_ms, int off_ms, int reset_others) {
    if (index < 0 || index > 2) return index;
    // Must come before the lock below: devctrl_led_reset takes the same mutex, which is not
    // recursive.
    if (reset_others) devctrl_led_reset();
    std::lock_guard<std::mutex> lock(g_ledMutex);
    // State 0 and countdown 0 make a blinking channel switch on at the next tick.
    g_leds[index] = LedChannel{mode, on_ms, off_ms, 0, 0};
    return 0;
}

int devctrl_led_start(void) {
    // The reset and the configuration lock the mutex themselves, so both are finished before it is
    // taken here.
    devctrl_led_reset();
    devctrl_led_config(0, 3, 500, 500, 0);
    // One thread per process: a second start only reconfigures channel 0.
    std::lock_guard<std::mutex> lock(g_ledMutex);
    if (g_ledThreadStarted) return 0;
    pthread_t thread;
    // On failure the flag stays false, and a later start tries again.
    if (pthread_create(&thread, nullptr, devctrl_led_thread, nullptr) != 0) return -1;
    pthread_detach(thread);
    g_ledThreadStarted = true;
    return 0;
}

int devctrl_set_led_mode(int index, int mode, int on_ms, int off_ms) {
    if (index != 0 && index != 1) return -1;
    if (mode == 3) {
        // Blinking clears the other channels first, so a mode 3 request leaves just this one
        // blinking.
        devctrl_led_config(index, mode, on_ms, off_ms, 1);
    } else if (mode == 7) {
        // Configured before the write: once the channel has left mode 3 the thread no longer
        // toggles it, and the level written next stays.
        devctrl_led_config(index, mode, on_ms, off_ms, 0);
        devctrl_set_led_onoff(index, 1);
    } else if (mode == 0) {
        devctrl_led_config(index, mode, on_ms, off_ms, 0);
        devctrl_set_led_onoff(index, 0);
    } else {
        devctrl_set_led_onoff(index, 0);
    }
    return 0;
}

// An open watchdog is left as it is, including its time-out.
int devctrl_open_watchdog(void) {
    if (g_watchdogFd > 0) return 0;
    int fd = board_dev_open(kWatchdogDevice, O_RDWR);
    if (fd < 0) {
        log_err("open:%s error", kWatchdogDevice);
        return -1;
    }
    g_watchdogFd = fd;
    // The watchdog is stopped while its time-out changes and then started. From that point
    // devctrl_feed_watchdog must be called at intervals under 60 seconds, or the time set later
    // with devctrl_set_watchdog.
    int option = WDIOS_DISABLECARD;
    board_dev_ioctl(fd, WDIOC_SETOPTIONS, &option);
    int timeout = 60;
    board_dev_ioctl(fd, WDIOC_SETTIMEOUT, &timeout);
    option = WDIOS_ENABLECARD;
    board_dev_ioctl(fd, WDIOC_SETOPTIONS, &option);
    return 0;
}

// Closes without the magic character. With drivers that support magic close the watchdog then
// keeps running; devctrl_set_watchdog(0) is the way to stop it.
int devctrl_close_watchdog(void) {
    if (g_watchdogFd > 0) board_dev_close(g_watchdogFd);
    g_watchdogFd = -1;
    return 0;
}

int devctrl_feed_watchdog(void) {
    if (g_watchdogFd > 0) {
        // Any write feeds the watchdog. Zeros are used because a 'V' among the bytes would
        // announce a magic close.
        const char food[4] = {0, 0, 0, 0};
        board_dev_write(g_watchdogFd, food, sizeof food);
    }
    return 0;
}

int devctrl_set_watchdog(int seconds) {
    // Opening already starts the watchdog with 60 seconds, and a positive argument then replaces
    // that. A negative one changes nothing further.
    devctrl_open_watchdog();
    if (g_watchdogFd < 0) {
        log_err("%s error", "devctrl_set_watchdog");
        return -1;
    }
    if (seconds > 0) {
        board_dev_ioctl(g_watchdogFd, WDIOC_SETTIMEOUT, &seconds);
    } else if (seconds == 0) {
        // The magic close: the driver stops the watchdog.
        board_dev_write(g_watchdogFd, "V", 1);
        devctrl_close_watchdog();
    }
    return 0;
}

// Later calls return the same handle. A failed open stores -1, so the next call tries again.
int devctrl_open_key(void) {
    if (g_keyFd[1] >= 0) return g_keyFd[1];
    int fd = board_dev_open(kKeyDevices[1], O_RDONLY);
    g_keyFd[1] = fd;
    if (fd >= 0) {
        unsigned int repeat[2] = {0, 1};  // delay, period
        board_dev_ioctl(fd, EVIOCSREP, repeat);
    }
    return fd;
}

// Waits up to one second for one input event. Returns 21 for the three special codes, 0 for an
// ordinary key and -1 for a time-out, an error or another kind of event. In the first two cases
// key[0] holds the event value and key[1] the code or its replacement.
int devctrl_read_key(int, int key[2]) {
    // event1 is listed first, so it is served first when several devices are ready together.
    static const int order[3] = {1, 0, 2};
    struct pollfd fds[3];
    nfds_t count = 0;
    for (int slot : order) {
        if (g_keyFd[slot] > 0) fds[count++] = {g_keyFd[slot], POLLIN, 0};
    }
    if (count == 0 || board_dev_poll(fds, count, 1000) <= 0) return -1;
    int fd = -1;
    for (nfds_t i = 0; i < count && fd < 0; ++i) {
        // Errors and hang-ups set revents too; the read below then reports them.
        if (fds[i].revents) fd = fds[i].fd;
    }
    if (fd < 0) {
        log_err("[%s] ISSET fail\n", "devctrl_read_key");
        return -1;
    }
    struct input_event ev;
    ssize_t n = board_dev_read(fd, &ev, sizeof ev);
    if (n < 0) {
        printf("getkeycode error:%d\n", static_cast<int>(n));
        fflush(stdout);
        return -1;
    }
    if (n != static_cast<ssize_t>(sizeof ev) || !key) return -1;
    // The code is tested before the event type. Code 164 with value 1 gives key {1, 4} and result
    // 21, while key 30 released gives {0, 30} and result 0.
    int special = ev.code == 163 ? 3 : ev.code == 164 ? 4 : ev.code == 168 ? 5 : 0;
    if (special) {
        key[0] = ev.value;
        key[1] = special;
        return 21;
    }
    if (ev.type == EV_KEY) {
        key[0] = ev.value;
        key[1] = ev.code;
        return 0;
    }
    // Key events are followed by synchronisation events, which end here, so -1 between two keys is
    // normal.
    return -1;
}

int devctrl_close_key(int handle) {
    if (handle < 0) return -1;
    for (int& fd : g_keyFd) {
        // Forgotten before the close, because the system may give the same number to another file
        // and devctrl_read_key would then poll that.
        if (fd == handle) fd = -1;
    }
    return board_dev_close(handle);
}

int devctrl_set_wiegand_sendcrc(int value) {
    return mcuRequest(0xC0045213, asArgument(value));
}

int devctrl_mcu_req_520a(void* arg) {
    return mcuRequest(0xC004520A, arg);
}

int devctrl_mcu_req_520a2(void* arg) {
    return mcuRequest(0xC004520A, arg);
}

int devctrl_mcu_req_5214(void) {
    return mcuDeviceCodeRequest(0xC0045214);
}

int devctrl_mcu_req_5217(void) {
    return mcuDeviceCodeRequest(0xC0045217);
}

int devctrl_mcu_req_5218(void) {
    return mcuDeviceCodeRequest(0xC0045218);
}

int devctrl_mcu_req_5215(int value) {
    return mcuRequest(0xC0045215, asArgument(value));
}

// The second request is skipped only when the device cannot be opened; a refused first request
// does not stop it.
int devctrl_mcu_ioctl_pair(unsigned long first, unsigned long second) {
    if (mcuRequest(first, nullptr) < 0) return -1;
    return mcuRequest(second, nullptr);
}

// Gives the first line the tool prints, at most 99 characters and cut to size. The line end stays
// in the value when it fits, so callers that compare must allow for it.
int devctrl_get_value_from_env(const char* name, char* value, int size) {
    if (!name) {
        log_err("%s-%s-%d: env_name NULL! ", kSource, __func__, __LINE__);
        return -1;
    }
    if (!value || size < 1) {
        log_err("%s-%s-%d: env_value NULL!", kSource, __func__, __LINE__);
        return -1;
    }
    // The tool is given this copy as its input, so it must be renewed before each call to show the
    // current partition.
    if (board_system(kEnvCopyCommand) != 0) return -1;
    // Without a shell, so that the name reaches envtool as one argument.
    std::vector<const char*> argv = {kEnvTool, "read", name, "-i", kEnvCopy, "-o", kEnvDevice, nullptr};
    std::string command = joined(argv);
    log_info("%s-%s-%d: shellcmd:%s", kSource, __func__, __LINE__, command.c_str());
    FILE* out = board_spawn_read(argv.data());
    if (!out) {
        log_err("%s-%s-%d: %s ,shellcmd failed!", kSource, __func__, __LINE__, command.c_str());
        return -1;
    }
    char line[100] = {};
    // No output becomes an empty value, and the call still returns 0.
    if (!fgets(line, sizeof line, out)) line[0] = '\0';
    board_pclose(out);
    snprintf(value, static_cast<size_t>(size), "%s", line);
    return 0;
}

int devctrl_set_value_to_env(const char* name, const char* value) {
    if (!name) {
        printf("env_name NULL!\n");
        fflush(stdout);
        log_err("%s-%s-%d: env_name NULL!", kSource, __func__, __LINE__);
        return -1;
    }
    if (!value) return -1;
    // A name of 10 characters allows a value of 474; with 475 the sum is 512 and is refused.
    if (strlen(name) + strlen(value) + 27 >= 512) {
        log_err("%s-%s-%d: env str too long", kSource, __func__, __LINE__);
        return -1;
    }
    if (board_system(kEnvCopyCommand) != 0) return -1;
    std::vector<const char*> argv = {kEnvTool, "set", name};
    // An empty value is left out altogether, so the tool sees a name without a value.
    if (*value) argv.push_back(value);
    for (const char* w : {"-i", kEnvCopy, "-o", kEnvDevice}) argv.push_back(w);
    argv.push_back(nullptr);
    std::string command = joined(argv);
    if (board_spawn(argv.data()) < 0) {
        printf("%s shellcmd failed!\n", command.c_str());
        fflush(stdout);
        log_err("%s-%s-%d:  shellcmd failed! :%s ", kSource, __func__, __LINE__, command.c_str());
        return -1;
    }
    return 0;
}

// Looks for the key in the first 127 bytes of the file. All text behind "DevKey=" counts as the
// key, less one closing newline, which fits the record devctrl_set_dev_key writes.
int devctrl_get_dev_key(char* key, int size) {
    if (!key || size < 1) return -1;
    BoardPath path(kDevKeyFile);
    int fd = path ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        log_err("%s-%d:: fail to open %s", "devctrl_get_dev_key", __LINE__, kDevKeyFile);
        return -1;
    }
    char buf[128] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    const char* found = n > 0 ? strstr(buf, "DevKey=") : nullptr;
    if (!found) return -1;
    // With the zero fill and one byte held back the result is terminated even when cut: a buffer
    // of 16 takes 15 characters.
    memset(key, 0, static_cast<size_t>(size));
    strncpy(key, found + strlen("DevKey="), static_cast<size_t>(size) - 1);
    size_t len = strlen(key);
    if (len && key[len - 1] == '\n') key[len - 1] = '\0';
    return 0;
}

int devctrl_set_dev_key(const char* key) {
    if (!key) return -1;
    char record[128];
    // The fixed text takes 20 characters, so a key of 107 fits and one of 108 is refused. The
    // longest record has 127 bytes, just what devctrl_get_dev_key reads.
    int len = snprintf(record, sizeof record, "[ VOVIVUZ ]\nDevKey=%s\n", key);
    // A cut record would lose the key and its line end: refuse it whole.
    if (len < 0 || len >= static_cast<int>(sizeof record)) return -1;
    BoardPath path(kDevKeyFile);
    // Opening empties the file, which is why the length is checked before this.
    int fd = path ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (fd < 0) {
        log_err("%s-%d:: fail to open %s", "devctrl_set_dev_key", __LINE__, kDevKeyFile);
        return -1;
    }
    ssize_t n = write(fd, record, static_cast<size_t>(len));
    close(fd);
    return n == len ? 0 : -1;
}

// The text lives in one static buffer that the next call overwrites, from whichever thread; copy
// it to keep it. Null when the address cannot be read.
const char* devctrl_get_if_mac(const char* ifname) {
    static char text[18];
    struct ifreq ifr = {};
    if (ifaceRequest(ifname, SIOCGIFHWADDR, &ifr, SOCK_STREAM) < 0) {
        perror("ioctl ");
        return nullptr;
    }
    const unsigned char* m = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

// The caller's buffer needs 18 bytes. On failure it is left untouched and the result is still 0,
// so preset it to notice.
int devctrl_get_eth_mac(char* mac_text) {
    const char* text = devctrl_get_if_mac("eth0");
    if (text && mac_text) strcpy(mac_text, text);
    return 0;
}

// The result is 0 in every case; six zero bytes are the sign of failure, and deviceCode builds on
// that.
int devctrl_get_mac_bytes(const char* ifname, unsigned char mac[6]) {
    if (!mac) return 0;
    memset(mac, 0, 6);
    struct ifreq ifr = {};
    if (ifaceRequest(ifname, SIOCGIFHWADDR, &ifr, SOCK_STREAM) < 0) {
        perror("ioctl ");
        return 0;
    }
    memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

int devctrl_get_eth_link(void) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_err("Cannot get control socket");
        return 0;
    }
    struct ethtool_value edata = {};
    edata.cmd = ETHTOOL_GLINK;
    struct ifreq ifr = {};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth0");
    ifr.ifr_data = reinterpret_cast<char*>(&edata);
    int rc = ioctl(fd, SIOCETHTOOL, &ifr);
    close(fd);
    // A failed query counts as no link.
    return rc == 0 && edata.data ? 1 : 0;
}

int devctrl_reserved_set1(int) {
    return 0;
}

int devctrl_reserved_set2(int) {
    return 0;
}

}  // extern "C"

// ---- card input ----

namespace {

constexpr unsigned long kMcuReadCard = 0xC0045212;
constexpr unsigned long kMcuReadWiegand = 0xC0045204;
constexpr int kMcuWaitMs = 200;
// How long one call follows MCU input that never completes a card report (a
// device readable without data, failing its reads, or changing its
// identifier at every read).
constexpr int kMcuBusyLimitMs = 1000;
const char kNoCardMarker[] = "/tmp/no_card";

// The monotonic clock keeps the waits right when the system time is set.
int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// True when the MCU has input. poll() on a handle of -1 only waits, so a
// missing device costs the time-out and no CPU; an interrupted wait goes on
// with the time left.
bool waitMcu(int fd) {
    const int64_t deadline = monotonicMs() + kMcuWaitMs;
    for (;;) {
        int64_t left = deadline - monotonicMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = board_dev_poll(&p, 1, static_cast<int>(left));
        // A wake-up that brings only an error or hang-up counts as no input.
        if (rc > 0) return (p.revents & POLLIN) != 0;
        if (rc == 0 || errno != EINTR) return false;
    }
}

// The MCU reads fill up to 8 bytes, whatever their request codes say.
void mcuRead(unsigned long request, uint8_t out[8]) {
    // Cleared first, so a failed request that writes nothing reads as zeros, which
    // devctrl_read_card takes as no report.
    memset(out, 0, 8);
    board_dev_ioctl(g_mcuFd, request, out);
}

// 0xFF marks that no card is remembered. The zeros at start do as well, because an identifier
// whose first three bytes are zero is dropped before the comparison.
void forgetMcuCard() {
    memset(g_lastMcuCard, 0xFF, sizeof g_lastMcuCard);
}

bool anyNonZero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i]) return true;
    }
    return false;
}

// No card to report: nothing of a half-read card stays in the record.
int noCard(DevctrlCardData* card, int result) {
    memset(card, 0, sizeof *card);
    return result;
}

uint32_t chipCardType(int detected, int n) {
    switch (detected) {
    case CARDREADER_TYPE_PHONE:
        return 0x7001;
    case CARDREADER_TYPE_FELICA:
        return 0x7003;
    case CARDREADER_TYPE_ISO15693:
        return 0x7004;
    default:
        // Only types without a case of their own are told apart by length: 8 bytes give 0x7002,
        // other lengths 0x7000.
        return n == 8 ? 0x7002 : 0x7000;
    }
}

int readChip(DevctrlCardData* card) {
    devctrl_set_id_enable(0);
    int detected = 0;
    int n = rfid_read_card(card->data, 0x1F, &detected);
    printf("\n");
    fflush(stdout);
    if (n > 0) {
        card->type = chipCardType(detected, n);
        bool shortened = g_cardOptions[0] || g_cardOptions[1] || g_cardOptions[3] || g_cardOptions[4];
        // A type A card with 8 bytes gets length 4 when option 1, 2, 4 or 5 is on; option 3 has no
        // part in this. The data keeps all 8 bytes and the function still returns 8.
        card->length = static_cast<uint32_t>(detected == CARDREADER_TYPE_A && n == 8 && shortened ? 4 : n);
        int code = cardreader_card_type();
        // An identifier of zeros counts as no card unless bit 4 of the card type code is set.
        // Codes 4 and 12 both have that bit and replace the type chosen above.
        if (anyNonZero(card->data, static_cast<size_t>(n)) || (code & 4)) {
            if (code == 4) card->type = 0x7006;
            if (code == 12) card->type = 0x7007;
            devctrl_set_id_enable(1);
            return n;
        }
    }
    devctrl_set_id_enable(1);
    return noCard(card, 0);
}

// Values other than 0 and 1 are refused and leave the old setting.
int setFlag(int* flag, int value) {
    if (value != 0 && value != 1) return -1;
    *flag = value;
    return 0;
}

}  // namespace

// An MCU card returns 0 with length 4, a Wiegand number 4 and a chip card its byte count. No card
// returns 0 with a cleared record, so type or length must be checked, not just the result. The
// marker file and a null record give -1.
int devctrl_read_card(DevctrlCardData* card) {
    if (!card) return -1;
    memset(card, 0, sizeof *card);
    if (g_mcuFd < 0) {
        g_mcuFd = board_dev_open(kMcuDevice, O_RDWR);
        if (g_mcuFd < 0) {
            // Not an end: waitMcu then only waits out its time with handle -1, and the reader chip
            // is still tried.
            log_err("open %s error\n", kMcuDevice);
        } else {
            // Throws away what the MCU held before the device was opened, so an old card is not
            // reported as new.
            uint8_t stale[8];
            mcuRead(kMcuReadCard, stale);
            mcuRead(kMcuReadWiegand, stale);
        }
    }
    const int64_t busyEnd = monotonicMs() + kMcuBusyLimitMs;
    for (;;) {
        if (waitMcu(g_mcuFd)) {
            // Looked at only when there is input; silence leaves the loop by the path below.
            if (monotonicMs() >= busyEnd) {
                log_err("%s-%s-%d: MCU input without a card report for %d ms, no card", kSource, __func__, __LINE__,
                        kMcuBusyLimitMs);
                return noCard(card, 0);
            }
            uint8_t id[8];
            mcuRead(kMcuReadCard, id);
            if (anyNonZero(id, 5)) {
                log_info("RFID_TYPE_ID:%#x %#x %#x %#x %#x", id[0], id[1], id[2], id[3], id[4]);
                card->type = 0x8000;
                // An identifier such as 00 00 00 12 34 is dropped, and the next good one must
                // again be read twice.
                if (!anyNonZero(id, 3)) {
                    forgetMcuCard();
                    continue;
                }
                // 01 AA BB CC DD is stored at the first read. The second one matches and gives
                // data AA BB CC DD 00 with length 4: the leading byte is not part of the number.
                // Forgetting it afterwards means a card held in place needs two more reads for its
                // next report.
                if (memcmp(id, g_lastMcuCard, 5) == 0) {
                    // Read twice in a row: reported.
                    memcpy(card->data, g_lastMcuCard + 1, 4);
                    card->data[4] = 0;
                    card->length = 4;
                    forgetMcuCard();
                    return 0;
                }
                memcpy(g_lastMcuCard, id, 5);
                card->length = 4;
                continue;
            }
            uint8_t wiegand[8];
            // Asked only when the MCU has no card identifier. One read is enough here, and all 8
            // bytes are copied although the length says 4.
            mcuRead(kMcuReadWiegand, wiegand);
            if (anyNonZero(wiegand, 5)) {
                memcpy(card->data, wiegand, sizeof wiegand);
                card->type = 0x9000;
                card->length = 4;
                log_info("RFID_TYPE_WIEGAND:%#x %#x %#x %#x %#x %#x %#x %#x", wiegand[0], wiegand[1], wiegand[2],
                         wiegand[3], wiegand[4], wiegand[5], wiegand[6], wiegand[7]);
                return 4;
            }
            continue;
        }
        // Hardware without a reader chip keeps the last MCU card across calls.
        if ((devctrl_get_hw_ver() & 3) == 2) return noCard(card, 0);
        // On boards with a reader chip a silent wait breaks the pair, so both reads must come
        // without a gap of 200 ms.
        forgetMcuCard();
        BoardPath marker(kNoCardMarker);
        if (marker && access(marker.c_str(), F_OK) == 0) return noCard(card, -1);
        // The switch covers the reader chip alone; MCU and Wiegand input has already been handled
        // above.
        if (!g_cardEnabled) return noCard(card, 0);
        return readChip(card);
    }
}

int devctrl_set_card_enable(int flag) {
    return setFlag(&g_cardEnabled, flag);
}

int devctrl_set_card_option1(int value) {
    return setFlag(&g_cardOptions[0], value);
}

int devctrl_set_card_option2(int value) {
    return setFlag(&g_cardOptions[1], value);
}

int devctrl_set_card_option3(int value) {
    return setFlag(&g_cardOptions[2], value);
}

int devctrl_set_card_option4(int value) {
    return setFlag(&g_cardOptions[3], value);
}

int devctrl_set_card_option5(int value) {
    return setFlag(&g_cardOptions[4], value);
}

// Asks the powerline adapter for its version first, because that replaces the address in mac with
// the one that answered, and the network query needs it.
int devctrl_get_plc_agc(void) {
    // The library writes the responder's address back into the text.
    char mac[18] = "00:B0:52:00:00:01";
    char version[LIBPLC_VERSION_TEXT + 1] = {};
    int rc = libplc_get_version("eth0", mac, version);
    if (rc != 0) return 0;
    printf("Get mac %s version:%s ret=%d\n", mac, version, rc);
    fflush(stdout);
    // A failed allocation gives null here, so it ends in the same result 0 as a failed query.
    std::unique_ptr<LibplcNwInfo> info(new (std::nothrow) LibplcNwInfo());
    if (!info || libplc_get_nw_info("eth0", mac, info.get()) != 0) return 0;
    printf("get  %s  nw info success\n", mac);
    fflush(stdout);
    int gain = 0;
    for (int i = 0; i < info->station_count; ++i) {
        const LibplcStation& station = info->stations[i];
        char text[18];
        mme_format_mac(station.mac, text);
        log_info("mac: %s, agc: %d", text, station.gain);
        // The last station wins: gains 30 and 45 return 45. Without stations the result is 0, the
        // same as after an error.
        gain = station.gain;
    }
    return gain;
}

#include "platform/devctrl/devctrl.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/board/board.h"

namespace {

int g_hwVer = -1;
int g_hwVerAll = -1;

// The device path of a board-driver node.
struct Node {
    explicit Node(const char* name) { snprintf(path, sizeof path, "/proc/misc0/%s", name); }
    char path[64];
};

int openNode(const char* path, int flags) {
    BoardPath mapped(path);
    int fd = mapped ? open(mapped.c_str(), flags | O_CLOEXEC, 0777) : -1;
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

}  // namespace

extern "C" {

int devctrl_write_proc_int(const char* path, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    return devctrl_write_proc_str(path, text);
}

int devctrl_write_proc_str(const char* path, const char* text) {
    int fd = openNode(path, O_WRONLY | O_CREAT);
    if (fd < 0) return -1;
    dprintf(fd, "%s\n", text ? text : "");
    close(fd);
    return 0;
}

int devctrl_read_proc_int(const char* path) {
    int fd = openNode(path, O_RDONLY);
    if (fd < 0) return -1;
    char buf[50] = {};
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
    if ((devctrl_get_hw_ver() & 3) == 2) return 0;  // this hardware has no such LED
    return writeNode("rfid_led", value);
}

int devctrl_get_ldr(void) {
    return readNode("ldr");
}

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

int devctrl_set_led_onoff(int index, int on) {
    if (index == 0) return writeNode("led_R", on);
    if (index == 1) return writeNode("led_B", on);
    return -1;
}

int devctrl_set_led_r_percent(int percent) {
    return percent < 0 || percent > 100 ? -1 : writeLedText("led_R", "P@%d", percent);
}

int devctrl_set_led_b_percent(int percent) {
    return percent < 0 || percent > 100 ? -1 : writeLedText("led_B", "P@%d", percent);
}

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

int devctrl_reserved_set1(int) {
    return 0;
}

int devctrl_reserved_set2(int) {
    return 0;
}

}  // extern "C"

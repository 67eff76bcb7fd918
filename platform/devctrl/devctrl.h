#pragma once
// Board control: the board driver's nodes under "/proc/misc0/", the LED blink
// engine, watchdog, keys, MCU requests, boot environment and device key.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Node helpers: a read gives the leading number of the node or -1, a write 0
// or -1. A node that won't open is reported on standard output.
int devctrl_write_proc_int(const char* path, int value);
int devctrl_write_proc_str(const char* path, const char* text);
int devctrl_read_proc_int(const char* path);

int devctrl_set_relay(int index, int value);
int devctrl_get_relay(int index);
int devctrl_get_relay_in(int index);
int devctrl_get_relay1(void);
int devctrl_get_relay2(void);
int devctrl_get_relay3(void);
int devctrl_set_relay1(int value);
int devctrl_set_relay2(int value);
int devctrl_set_relay3(int value);
int devctrl_get_relay_in1(void);
int devctrl_get_relay_in2(void);
int devctrl_get_relay_in3(void);
int devctrl_get_relay_in4(void);
int devctrl_get_relay_in5(void);
int devctrl_get_call_btn(void);
int devctrl_set_heat(int value);
int devctrl_get_temp(void);
int devctrl_get_temp2(void);
int devctrl_set_rfid_led(int value);
int devctrl_get_ldr(void);
int devctrl_set_id_enable(int value);
int devctrl_get_wiegand_input(int index);
int devctrl_set_led_r(int value);
int devctrl_set_led_b(int value);
int devctrl_set_led_onoff(int index, int on);
int devctrl_set_led_r_percent(int percent);
int devctrl_set_led_b_percent(int percent);
int devctrl_set_led_r_time(int value);
int devctrl_set_led_b_time(int value);
// Read once per process; a failed read is tried again on the next call.
int devctrl_get_hw_ver(void);
int devctrl_get_hw_ver_all(void);
int devctrl_get_recovery(void);
int devctrl_set_white_led(int value);
int devctrl_get_anti_key(void);
int devctrl_set_bt_pwr(int value);
int devctrl_set_ldr_mode(int value);
int devctrl_set_ldr_min_threshold(int value);
int devctrl_set_ldr_max_threshold(int value);
int devctrl_set_ldr(int mode, int min, int max);
int devctrl_set_mcu_rst(int value);
int devctrl_get_mcu_int(void);
int devctrl_set_mcu_int(int value);
int devctrl_set_test_suspend(int value);

// LED blink engine: channels 0-2 (0 red, 1 blue, 2 without LED), modes 0 off,
// 3 blink, 7 on; a thread ticks every 10 ms once devctrl_led_start ran.
int devctrl_led_start(void);
int devctrl_led_reset(void);
// An index outside 0-2 is returned as it is, and nothing changes.
int devctrl_led_config(int index, int mode, int on_ms, int off_ms, int reset_others);
int devctrl_set_led_mode(int index, int mode, int on_ms, int off_ms);

int devctrl_open_watchdog(void);
int devctrl_close_watchdog(void);
int devctrl_feed_watchdog(void);
// seconds > 0 sets the timeout; 0 stops the watchdog and closes it.
int devctrl_set_watchdog(int seconds);

// Opens "/dev/input/event1": the handle, or -1.
int devctrl_open_key(void);
// Waits up to 1 s for a key event on the open key handles; key gets
// (value, code). 21 for the special keys (codes 3, 4, 5), 0 for another key,
// -1 for nothing or anything else. max_handle is kept for callers; the wait
// does not need it.
int devctrl_read_key(int max_handle, int key[2]);
int devctrl_close_key(int handle);

// MCU requests on "/dev/gd32", opened once and kept open: 0, or -1 when the
// device won't open.
int devctrl_set_wiegand_sendcrc(int value);
int devctrl_mcu_req_520a(void* arg);
int devctrl_mcu_req_520a2(void* arg);
int devctrl_mcu_req_5214(void);
int devctrl_mcu_req_5217(void);
int devctrl_mcu_req_5218(void);
int devctrl_mcu_req_5215(int value);
int devctrl_mcu_ioctl_pair(unsigned long first, unsigned long second);

// Boot environment through "/app/bin/envtool"; the line read keeps its line
// break. Name and value reach envtool as single arguments.
int devctrl_get_value_from_env(const char* name, char* value, int size);
int devctrl_set_value_to_env(const char* name, const char* value);

// The device key in "/backup/DevKey.conf".
int devctrl_get_dev_key(char* key, int size);
int devctrl_set_dev_key(const char* key);

// "%02X:..." text of the interface's hardware address in a buffer of the
// module (overwritten by the next call), or null.
const char* devctrl_get_if_mac(const char* ifname);
int devctrl_get_eth_mac(char* mac_text);
int devctrl_get_mac_bytes(const char* ifname, unsigned char mac[6]);
// 1 when eth0 has link, else 0.
int devctrl_get_eth_link(void);

// Card input. A card identifier from the MCU is reported (type 0x8000,
// length 4, bytes 1-4 of the identifier) when it is read twice in a row;
// Wiegand input (0x9000, length 4) at once. When the MCU has nothing for
// 200 ms the reader chip is tried (types 0x7000-0x7007). Returns 0, 4, the
// chip's result length, or -1 while "/tmp/no_card" exists. Whenever no card
// is reported the record keeps type 0 and length 0.
typedef struct DevctrlCardData {
    uint32_t type;
    uint32_t length;  // valid bytes of data
    uint8_t data[68];
} DevctrlCardData;
int devctrl_read_card(DevctrlCardData* card);
// 0 or 1; other values give -1 and change nothing.
int devctrl_set_card_enable(int flag);
int devctrl_set_card_option1(int value);
int devctrl_set_card_option2(int value);
int devctrl_set_card_option3(int value);
int devctrl_set_card_option4(int value);
int devctrl_set_card_option5(int value);

// The signed gain of the last station that the powerline adapter
// 00:B0:52:00:00:01 on "eth0" reports; 0 when it does not answer or has none.
int devctrl_get_plc_agc(void);

// Settings without effect on this board.
int devctrl_reserved_set1(int value);
int devctrl_reserved_set2(int value);

#ifdef __cplusplus
}
#endif

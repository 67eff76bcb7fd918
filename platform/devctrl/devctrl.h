#pragma once
// Board control: the board driver's nodes under "/proc/misc0/", the LED blink
// engine, watchdog, keys, MCU requests, boot environment and device key.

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

// Settings without effect on this board.
int devctrl_reserved_set1(int value);
int devctrl_reserved_set2(int value);

#ifdef __cplusplus
}
#endif

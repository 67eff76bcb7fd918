#pragma once
// Serial port: raw mode with a chosen speed, character format and flow
// control, reads and writes with a time limit, and the devctrl entries for
// the board's port "/dev/ttySLB3".

#ifdef __cplusplus
extern "C" {
#endif

// Settings codes of serial_set_opt.
#define SERIAL_ERR_GET_ATTR (-1001)
#define SERIAL_ERR_SET_ATTR (-1002)
#define SERIAL_ERR_SPEED (-1003)
#define SERIAL_ERR_DATA_BITS (-1004)
#define SERIAL_ERR_STOP_BITS (-1005)
#define SERIAL_ERR_PARITY (-1006)
#define SERIAL_ERR_FLOW (-1007)

// Opens path as given: read-write, not as controlling terminal, non-blocking.
int serial_open(const char* path);
// speed from 2400, 4800, 9600, 115200, 19200, 38400, 460800; data bits 5-8;
// stop bits 1 or 2; parity N/E/O/M/S and flow N/H/S/A in either case.
// 0 or a settings code; a refused setting leaves the port as it was.
int serial_set_opt(int fd, int speed, int databits, int stopbits, char parity, char flow);
// timeout_ms below 0 waits without limit. Bytes moved, 0 on a time-out
// before any byte, -1 on a failure before any byte.
int serial_read(int fd, void* buf, int count, int timeout_ms);
int serial_write(int fd, const void* buf, int count, int timeout_ms);
// Puts back the settings saved by the last serial_set_opt, then closes.
int serial_close(int fd);

int devctrl_serial_open(int speed, int databits, int stopbits, char parity, char flow);
int devctrl_serial_read(int fd, void* buf, int count, int timeout_ms);
int devctrl_serial_write(int fd, const void* buf, int count, int timeout_ms);
int devctrl_serial_close(int fd);
int devctrl_serial2_open(int speed, int databits, int stopbits, char parity, char flow);
int devctrl_serial2_read(int fd, void* buf, int count, int timeout_ms);
int devctrl_serial2_write(int fd, const void* buf, int count, int timeout_ms);
int devctrl_serial2_close(int fd);

#ifdef __cplusplus
}

#include <termios.h>

namespace serial_internal {

// The settings serial_set_opt would apply on top of current, or a settings
// code (then out is untouched).
int buildSettings(const struct termios& current, int speed, int databits, int stopbits, char parity, char flow,
                  struct termios* out);

}  // namespace serial_internal
#endif

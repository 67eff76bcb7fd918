/*
 * Puts finished screen images on the panel and sends small requests to the misc device. A picture
 * needs two calls in order: display_write_frame stores the bytes in the frame buffer, then
 * display_refresh asks the driver to show them. Device work opens, uses and closes its descriptor
 * within one call, so none is held between calls. The one piece of lasting state is g_lcdOpen,
 * which the frame calls do not consult.
 */
#include "upgrader/display.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/board/board.h"
#include "platform/log/log.h"

namespace basicui {

namespace {

const char kFrameDevice[] = "/dev/fb0";
const char kRefreshNode[] = "/proc/glcd/refresh";
const char kMiscDevice[] = "/dev/input/misc0";

constexpr unsigned long kMiscGetLed = 0x80044D08;
constexpr unsigned long kMiscSetLed = 0x40044D07;
constexpr unsigned long kMiscGetBacklight = 0x80044D0A;

bool g_lcdOpen = false;

// The file offset follows done, so a short write resumes at the matching place: if 4,096 of 16,320
// bytes are taken, the next pwrite sends 12,224 bytes at offset 4,096. A return of 0 counts as
// failure, since retrying it could loop for ever.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One request on the misc device; -1 when the device or the request fails.
int MiscRequest(const char* caller, int line, unsigned long request, int* value, const char* failText) {
    int fd = board_dev_open(kMiscDevice, O_RDWR);
    if (fd < 0) {
        log_err("[%s-%d]open misc ioctl device failed.", caller, line);
        return -1;
    }
    int rc = board_dev_ioctl(fd, request, value);
    // Closed before rc is examined, so both outcomes release the descriptor.
    board_dev_close(fd);
    if (rc < 0) {
        log_err("%s", failText);
        return -1;
    }
    return 0;
}

}  // namespace

int devctrl_open_lcd() {
    if (g_lcdOpen) {
        log_info("devctrl_open_lcd is already open.");
        return 0;
    }
    // The screen buffer is ours; each flush writes it out whole, so nothing
    // is mapped here.
    g_lcdOpen = true;
    return 0;
}

int devctrl_close_lcd() {
    if (!g_lcdOpen) {
        log_info("devctrl_close_lcd is already closed.");
        return 0;
    }
    g_lcdOpen = false;
    return 0;
}

int display_write_frame(const uint8_t* frame, int size) {
    BoardPath path(kFrameDevice);
    int fd = path ? open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd < 0) {
        log_err("open glcd refresh procfs device failed.");
        return -1;
    }
    // The sign is tested before the cast, because a negative size would turn into a huge size_t.
    bool ok = size >= 0 && WriteAll(fd, frame, static_cast<size_t>(size));
    close(fd);
    if (!ok) {
        log_err("WRITE GLCD_REFRESH_DEV failed.");
        return -1;
    }
    return 0;
}

int display_refresh() {
    BoardPath path(kRefreshNode);
    int fd = path ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    if (fd < 0) {
        log_err("[%s-%d] open %s failed\n", "display", __LINE__, kRefreshNode);
        return -1;
    }
    // sizeof counts the terminator too, so two bytes are written.
    static const char kRefresh[2] = {'1', '\0'};
    bool ok = WriteAll(fd, kRefresh, sizeof kRefresh);
    close(fd);
    return ok ? 0 : -1;
}

int devctrl_get_led() {
    int value = 0;
    // A failed request returns 0, just like a reading of 0; only the log tells them apart.
    if (MiscRequest("devctrl_get_led", __LINE__, kMiscGetLed, &value, "IOCTL MISC_IOCG_LED failed.") < 0)
        return 0;
    return value;
}

int devctrl_set_led(int* value) {
    if (!value) return -1;
    return MiscRequest("devctrl_set_led", __LINE__, kMiscSetLed, value, "IOCTL MISC_IOCS_LED failed.");
}

int devctrl_get_bklight() {
    int value = 0;
    if (MiscRequest("devctrl_get_bklight", __LINE__, kMiscGetBacklight, &value,
                    "IOCTL MISC_IOCG_BKLIGHT failed.") < 0)
        return 0;
    return value;
}

// The panel of this board has neither a settable backlight nor a power
// switch of its own.
int devctrl_set_bklight(int) {
    return 0;
}
int devctrl_set_lcd_power(int) {
    return 0;
}

}  // namespace basicui

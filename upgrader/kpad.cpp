/*
 * Turns key presses into edits of a dialog box's text. A detached thread waits on the input device
 * and leaves the newest press in a single atomic slot, which ReadKey empties and PendingKey only
 * looks at; a press not yet taken is replaced by the next. The editing functions change the Widget
 * they are given without locking, so one thread must own it. MultiTap depends on TickBox being
 * called regularly, as tickCount decides whether a repeated key cycles or inserts.
 */
#include "upgrader/kpad.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/board/board.h"
#include "platform/log/log.h"

namespace basicui {

namespace {

// The reader thread stores, the dialog loop takes; one exchange each way.
std::atomic<int> g_pendingKey{0};

const char* const kModeNames[kInputModeCount] = {"ABC", "abc", "123", "1Ab"};

const char kSymbols[] = "*.!@$^-_+{}[]():;\"/,'<>~#";

// Rows: keys 0-9, "*", "#"; columns: the four input modes.
const char* const kTapTable[12][kInputModeCount] = {
    {" 0", " 0", "0", "0 "},
    {"1", "1", "1", "1"},
    {"ABC", "abc", "2", "2abcABC"},
    {"DEF", "def", "3", "3defDEF"},
    {"GHI", "ghi", "4", "4ghiGHI"},
    {"JKL", "jkl", "5", "5jklJKL"},
    {"MNO", "mno", "6", "6mnoMNO"},
    {"PQRS", "pqrs", "7", "7pqrsPQRS"},
    {"TUV", "tuv", "8", "8tuvTUV"},
    {"WXYZ", "wxyz", "9", "9wxyzWXYZ"},
    {kSymbols, kSymbols, "*.:@-/", kSymbols},
    {"#", "#", "#", "#"},
};

void KpadThread() {
    int fd = board_dev_open("/dev/input/event0", O_RDWR);
    if (fd < 0) {
        // Saved because logging may change errno, which perror reads next.
        int err = errno;
        log_crit("can't open /dev/input/event0.\n");
        errno = err;
        perror("failed to open ");
        return;
    }
    int err = 0;  // 0 with the loop left: end of file
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (board_dev_poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        struct input_event ev;
        ssize_t n = board_dev_read(fd, &ev, sizeof ev);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if (n != static_cast<ssize_t>(sizeof ev)) {
            log_info("%s no key read", "kpad_thread");
            continue;
        }
        // Value 1 is a press; releases (0) and auto-repeats (2) are dropped, so holding a key
        // counts once.
        if (ev.value == 1) g_pendingKey.store(ev.code);
    }
    // Said once: a device that failed or ended gives no key again, and
    // reading on would only spin.
    log_err("%s no key read: %s, the key pad is no longer read", "kpad_thread", err ? strerror(err) : "end of file");
    board_dev_close(fd);
}

bool IsBox(const Widget& w) {
    return w.kind == kWidgetEdit || w.kind == kWidgetPassword;
}

void SettleBox(Widget& box) {
    // 2 is the age at which MultiTap stops cycling, so after a deletion or cursor move the same
    // key inserts a new character instead of replacing one.
    box.tickCount = 2;
    box.pending = false;
    box.dirty = true;
}

}  // namespace

int ReadKey() {
    static std::once_flag started;
    std::call_once(started, [] {
        std::thread(KpadThread).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    // Reading and clearing are one atomic step, so a press stored in between cannot be lost.
    return g_pendingKey.exchange(0);
}

int PendingKey() {
    return g_pendingKey.load();
}

const char* InputModeName(int mode) {
    if (mode < 0 || mode >= kInputModeCount) mode = 1;
    return kModeNames[mode];
}

const char* MultiTapChars(int mode, char key) {
    if (mode < 0 || mode >= kInputModeCount) return nullptr;
    int row;
    if (key >= '0' && key <= '9') {
        row = key - '0';
    } else if (key == '*') {
        row = 10;
    } else if (key == '#') {
        row = 11;
    } else {
        return nullptr;
    }
    return kTapTable[row][mode];
}

int InsertChar(Widget& box, char c) {
    int len = static_cast<int>(strlen(box.value));
    // value holds 64 bytes with its terminator, so a box already at 63 characters refuses more.
    if (len > kMaxValueLength - 1) return -1;
    if (box.cursor < 0 || box.cursor > len) box.cursor = len;
    // The extra byte carries the terminator along. Inserting "b" into "ac" at cursor 1 moves two
    // bytes up, giving "abc" with the cursor at 2.
    memmove(box.value + box.cursor + 1, box.value + box.cursor, len - box.cursor + 1);
    box.value[box.cursor] = c;
    box.cursor++;
    box.dirty = true;
    return 0;
}

int DeleteChar(Widget& box) {
    int len = static_cast<int>(strlen(box.value));
    // At cursor 0 there is nothing to the left to remove, so the box stays as it is and -1 is
    // returned.
    if (box.cursor <= 0 || box.cursor > len) return -1;
    memmove(box.value + box.cursor - 1, box.value + box.cursor, len - box.cursor + 1);
    box.cursor--;
    SettleBox(box);
    return 0;
}

int MultiTap(Widget& box, char key) {
    if (!IsBox(box)) return -1;
    const char* chars = MultiTapChars(box.inputMode, key);
    if (!chars) return -1;
    int count = static_cast<int>(strlen(chars));
    // Cycling needs the same key, fewer than two ticks since the last tap and a character before
    // the cursor. In mode 1, quick taps of "2" show a, b, c, then a again, as (2 + 1) % 3 is 0.
    if (key == box.lastKey && box.tickCount < 2 && count > 1 && box.cursor > 0) {
        box.tapIndex = (box.tapIndex + 1) % count;
        box.value[box.cursor - 1] = chars[box.tapIndex];
        box.dirty = true;
    } else {
        box.tapIndex = 0;
        // A full box returns here, before lastKey and tickCount are updated.
        if (InsertChar(box, chars[0]) != 0) return -1;
    }
    box.pending = count >= 2;
    box.lastKey = key;
    box.tickCount = 0;
    return 0;
}

void CursorLeft(Widget& box) {
    if (box.cursor > 0) box.cursor--;
    SettleBox(box);
}

void CursorRight(Widget& box) {
    if (box.cursor < static_cast<int>(strlen(box.value))) box.cursor++;
    SettleBox(box);
}

void NextInputMode(Widget& box) {
    // An out-of-range mode counts as 1, as in InputModeName, so the next is 2; mode 3 wraps to 0.
    int mode = (box.inputMode < 0 || box.inputMode >= kInputModeCount) ? 1 : box.inputMode;
    box.inputMode = (mode + 1) % kInputModeCount;
}

void TickBox(Widget& box) {
    box.cursorShown = !box.cursorShown;
    // After a tap, two ticks bring the count to 2 and end cycling; the third clears pending. The
    // count stops at 2, so an idle box never overflows it.
    if (box.tickCount < 2) {
        box.tickCount++;
    } else {
        box.pending = false;
    }
    box.dirty = true;
}

}  // namespace basicui

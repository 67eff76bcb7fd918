#include "platform/log/log.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "platform/board/board.h"

extern "C" {
int ProductModel = MODEL_DEFAULT;
}

namespace {

// Set once at start by log_init; read by every printing thread.
std::atomic<int> g_initialised{0};
std::atomic<int> g_level{3};
std::atomic<int> g_pid{0};
char g_ident[15];

void reportRefusedPath(const char* caller, const char* devicePath) {
    log_err("%s: refusing device path \"%s\": not absolute or climbing with \"..\"", caller, devicePath);
}

// The board layer sits below this library and cannot call it; a program that
// carries the log hears of refused device paths from the start.
struct BoardRefusalReport {
    BoardRefusalReport() { board_set_refusal_hook(&reportRefusedPath); }
} g_boardRefusalReport;

}  // namespace

extern "C" {

int log_init(const char* name, int level) {
    if (g_initialised.exchange(1)) return 0;
    closelog();
    size_t n = 0;
    if (name) {
        while (n < sizeof g_ident - 1 && name[n]) {
            g_ident[n] = name[n];
            ++n;
        }
    }
    g_ident[n] = '\0';
    g_pid = static_cast<int>(getpid());
    g_level = level;
    openlog("", LOG_NDELAY, LOG_USER);
    log_load_product_model();
    return 0;
}

void log_deinit(void) {
    if (g_initialised.exchange(0)) closelog();
}

int log_set_level(int level) {
    g_level = level;
    return level;
}

void log_vprint(int level, const char* format, va_list args) {
    if (!format || !*format) return;
    // The prefix and the caller's text are formatted separately, so neither
    // the ident nor a cut format can turn into a conversion.
    char line[4096];
    int tid = static_cast<int>(syscall(SYS_gettid));
    int n = snprintf(line, sizeof line, "%s pid%d,tid%d,l%d: ", g_ident, g_pid.load(), tid, level);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) < sizeof line - 1) {
        va_list copy;
        va_copy(copy, args);
        vsnprintf(line + n, sizeof line - n, format, copy);
        va_end(copy);
    }
    // Flushed per line: upgrader leaves through exit paths that would lose
    // buffered output.
    printf("%s \n", line);
    fflush(stdout);
    syslog(LOG_MAKEPRI(LOG_USER, level & LOG_PRIMASK), "%s", line);
}

#define LOG_FIXED(name, lvl)                \
    void name(const char* format, ...) {    \
        if (!format || !*format) return;    \
        if ((lvl) > g_level.load()) return; \
        va_list args;                       \
        va_start(args, format);             \
        log_vprint((lvl), format, args);    \
        va_end(args);                       \
    }

LOG_FIXED(log_emerg, 0)
LOG_FIXED(log_alert, 1)
LOG_FIXED(log_crit, 2)
LOG_FIXED(log_err, 3)
LOG_FIXED(log_warning, 4)
LOG_FIXED(log_notice, 5)
LOG_FIXED(log_info, 6)
LOG_FIXED(log_debug, 7)

void log_print(unsigned int level, const char* format, ...) {
    if (!format || !*format) return;
    if (level > static_cast<unsigned int>(g_level.load())) return;
    va_list args;
    va_start(args, format);
    log_vprint(static_cast<int>(level), format, args);
    va_end(args);
}

void log_load_product_model(void) {
    char buf[256] = {};
    ssize_t n = 0;
    BoardPath path("/info/product_model_ex");
    int fd = path ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        n = read(fd, buf, sizeof buf - 1);
        close(fd);
    }
    ProductModel = MODEL_DEFAULT;
    if (n <= 0) return;
    static const struct {
        const char* text;
        int model;
    } models[] = {{"M741", 741}, {"K208", 208}, {"K209", 209}, {"M740", 740}};
    for (const auto& m : models) {
        if (memmem(buf, static_cast<size_t>(n), m.text, strlen(m.text))) {
            ProductModel = m.model;
            return;
        }
    }
}

}  // extern "C"

/*
 * Takes over the C library's syslog entry points so that each message is formatted and kept in
 * memory for a test to read. The entries pass their arguments to one capture routine, which
 * appends text and priority to two parallel vectors. The readers copy, search or clear these under
 * the same mutex. The store is shared by the whole process, so a test that wants only its own
 * lines has to clear it first.
 */
#include "support/SyslogCapture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;
std::vector<int> g_priorities;

// Text beyond 2047 characters is cut by vsnprintf. Both vectors grow under one lock, so index i
// names the same call in each.
void Capture(int priority, const char* fmt, va_list ap) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.emplace_back(buf);
    g_priorities.push_back(priority);
}
}  // namespace

namespace testsupport {

std::vector<std::string> SyslogLines() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_lines;
}

std::vector<int> SyslogPriorities() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_priorities;
}

void ClearSyslog() {
    std::lock_guard<std::mutex> g(g_mu);
    g_lines.clear();
    g_priorities.clear();
}

bool SyslogContains(const std::string& text) {
    std::lock_guard<std::mutex> g(g_mu);
    for (const auto& l : g_lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace testsupport

// Interposed over the C library's entries, fortified ones included.
extern "C" {
void syslog(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Capture(priority, fmt, ap);
    va_end(ap);
}
void vsyslog(int priority, const char* fmt, va_list ap) {
    Capture(priority, fmt, ap);
}
void __syslog_chk(int priority, int, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    Capture(priority, fmt, ap);
    va_end(ap);
}
void __vsyslog_chk(int priority, int, const char* fmt, va_list ap) {
    Capture(priority, fmt, ap);
}
}

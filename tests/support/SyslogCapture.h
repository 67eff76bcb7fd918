#pragma once
// Test binaries that link SyslogCapture.cpp receive every syslog line of the
// code under test here instead of the system log.

#include <string>
#include <vector>

namespace testsupport {

std::vector<std::string> SyslogLines();
// The priority argument of each captured line, in the same order.
std::vector<int> SyslogPriorities();
void ClearSyslog();
bool SyslogContains(const std::string& text);

}  // namespace testsupport

#pragma once
// Target "calllog": the intercom's call history. The host's call-log store
// hands over every record; the handler filters and pages them itself and
// writes the CSV of an export, which the host then packs.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "newapi/INewApiHandler.h"

class NewCallLogHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewCallLogHandler();
const char* getNewCallLogHandlerTarget();

// Where the export writes "History.csv" before copying it: "/tmp" on the
// device; tests point it at a directory of their own.
void setCallLogWorkDir(const std::string& dir);
std::string callLogWorkDir();

// A record as the handler keeps it, texts owned.
struct CallLogRecord {
    int32_t id, type, status, localPort, remotePort;
    std::string date, time, localSipServer, localSipName, remoteSipServer, remoteSipName, remoteDisplayName, extra;
};

// The process's standard-time offset in seconds west of UTC (daylight saving
// time taken as off), read once per request.
int64_t standardOffsetWest();
// "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M" or "%Y-%m-%d" as local time with
// that offset, followed by nothing but white space; seconds since the epoch
// in 64 bits, so dates after 2038 compare right on a 32-bit board too.
bool parseCallLogTime(const std::string& text, int64_t offsetWest, int64_t* seconds);

// The filter of get and export, its bounds parsed once.
struct CallLogFilter {
    int32_t type = 0;  // 0 and 5 filter nothing
    bool timed = false;
    bool hasStart = false, hasEnd = false;
    int64_t start = 0, end = 0, offsetWest = 0;
    std::string nameOrNumber;
};
CallLogFilter callLogFilter(const ApiValue& params);
bool callLogPasses(const CallLogFilter& filter, const CallLogRecord& record);

// A CSV field: as it is, or in double quotes with inner quotes doubled when
// it holds a comma, a double quote, CR or LF. A text starting with "=", "+",
// "-", "@", TAB or CR gets a leading "'" first, unless it is made only of
// "+", digits, "*" and "#" (a phone number).
void appendCsvField(std::string& out, const std::string& field);
// The header and one numbered row per passing record; false on a write error.
bool writeCallLogCsv(std::FILE* file, const std::vector<CallLogRecord>& records, const CallLogFilter& filter);

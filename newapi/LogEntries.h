#pragma once
// The flat records of the door-log, call-log and event-log stores. In the
// entries, texts are NUL-terminated and valid only during the callback that
// carries them; a null text counts as "". The door-log filter and export
// request own their texts.

#include <cstdint>
#include <string>

struct DoorLogEntry {
    int32_t id;
    int32_t type;        // door-open type
    int32_t status;      // 0 failed, 1 success, 2 none, 3 cancelled
    int32_t accessMode;  // 0 normal, 1 entry, 2 exit
    int32_t reader;      // 0 internal, 1 WiegandA, 2-5 RS485A0-A3
    const char* name;
    const char* code;
    const char* date;
    const char* time;
    const char* userId;  // "" or "-" for an opening without a user
    const char* relay;   // relays that opened, in the store's notation
};

struct DoorLogFilter {
    std::string timeStart;
    std::string timeEnd;
    std::string nameOrCode;
    int32_t status;  // 2 when the request names none
    int32_t reader;  // -1 when the request names none
    int32_t offset;
    int32_t count;  // 0 without a page
};

struct DoorLogExportRequest {
    std::string fileType;  // "xml" or "csv"
    DoorLogFilter filter;  // without a page
};

struct CallLogEntry {
    int32_t id;
    int32_t type;  // 1 dialed, 2 received, 3 missed, 4 forwarded
    int32_t status;
    int32_t localPort;
    int32_t remotePort;
    const char* date;
    const char* time;
    const char* localSipServer;
    const char* localSipName;
    const char* remoteSipServer;
    const char* remoteSipName;
    const char* remoteDisplayName;
    const char* extra;
};

struct EventLogEntry {
    int32_t id;
    int32_t type;  // event type, 1-21
    int32_t status;
    const char* info;
    const char* date;
    const char* time;
};

#pragma once
// Target "doorlog": the door's access log, filtered and paged by the host's
// door-log store and shown with names, relay lists and blanked fields for
// anonymous openings. One export runs at a time; the handler keeps its state.

#include <cstdint>
#include <mutex>
#include <string>

#include "newapi/INewApiHandler.h"
#include "newapi/LogEntries.h"

class NewDoorLogHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;

    // Export state: 2 while an export runs, 0 after one failed, -1 before the
    // first and after one succeeded. Each is one short locked step; the store
    // is never called with the mutex held.
    int32_t exportState();
    void setExportState(int32_t state);
    // False when an export runs; otherwise marks one as running.
    bool claimExport();

private:
    int exportLogs(const ApiRequest& request, HostContext* context, ApiResult* result);

    std::mutex mutex_;
    int32_t exportState_ = -1;
};

INewApiHandler* getNewDoorLogHandler();
const char* getNewDoorLogHandlerTarget();

// What get and export send to the store; without a page, offset and count 0.
DoorLogFilter doorLogFilter(const ApiValue& params, bool hasPage, int32_t page);
// The relay list of a record's relay text ("12SA" gives "A,B,SA").
std::string doorLogRelayList(const std::string& relay);

// A record as the handler keeps it, texts owned.
struct DoorLogRecord {
    int32_t id, type, status, accessMode, reader;
    std::string name, code, date, time, userId, relay;
};
ApiValue doorLogItem(const DoorLogRecord& record);

#pragma once
// Target "eventlog": the device's event log, paged and exported by the host's
// event-log store; the handler names the event types and builds the URL.

#include "newapi/INewApiHandler.h"

class NewEventLogHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewEventLogHandler();
const char* getNewEventLogHandlerTarget();

// The name of an event type; 0 and everything outside 1-21 is "Data Exception".
const char* eventTypeName(int32_t type);

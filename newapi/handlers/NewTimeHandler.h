#pragma once
// Target "time": local time, automatic time, time zone, NTP server and the
// time and date display formats.

#include "newapi/INewApiHandler.h"

class NewTimeHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewTimeHandler();
const char* getNewTimeHandlerTarget();

#pragma once
// Target "log": log settings, clearing a log and exporting one for download.

#include "newapi/INewApiHandler.h"

class NewLogHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewLogHandler();
const char* getNewLogHandlerTarget();

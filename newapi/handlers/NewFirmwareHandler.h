#pragma once
// Target "firmware": the device's versions and the three-step upgrade
// (prepare, upload, upgrade) driven through the host's firmware service.

#include "newapi/INewApiHandler.h"

class NewFirmwareHandler : public INewApiHandler {
public:
    // Every action returns 0; its failures are in the answer.
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewFirmwareHandler();
const char* getNewFirmwareHandlerTarget();

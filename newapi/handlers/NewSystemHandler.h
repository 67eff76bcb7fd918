#pragma once
// Target "system": identity, network, SIP and clock state, and reboot.

#include "newapi/INewApiHandler.h"

class NewSystemHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewSystemHandler();
const char* getNewSystemHandlerTarget();

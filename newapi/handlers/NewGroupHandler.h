#pragma once
// The "group" target: the named groups that contacts belong to.

#include "newapi/INewApiHandler.h"

class NewGroupHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewGroupHandler();
const char* getNewGroupHandlerTarget();

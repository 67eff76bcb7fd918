#pragma once
// The "contact" target: the local phone book and the cloud directory.

#include "newapi/INewApiHandler.h"

class NewContactHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewContactHandler();
const char* getNewContactHandlerTarget();

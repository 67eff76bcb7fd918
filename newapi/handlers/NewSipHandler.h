#pragma once
// Target "sip": SIP account settings and registration states.

#include "newapi/INewApiHandler.h"

class NewSipHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewSipHandler();
const char* getNewSipHandlerTarget();

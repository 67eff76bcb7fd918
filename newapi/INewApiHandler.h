#pragma once
// One target handler. Handlers are process-wide singletons, shared by every
// facade and never deleted by one; they keep no per-request state.

#include "newapi/ApiRecords.h"
#include "newapi/HostContext.h"

class INewApiHandler {
public:
    virtual ~INewApiHandler() = default;
    // 0 on success; failures are answered inside the result.
    virtual int handle(const ApiRequest& request, HostContext* context, ApiResult* result) = 0;
    virtual bool isSupported(const ApiRequest& request, HostContext* context) {
        (void)request;
        (void)context;
        return true;
    }
};

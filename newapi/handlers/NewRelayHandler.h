#pragma once
// Target "relay": relay settings and states, and triggering a relay.

#include "newapi/INewApiHandler.h"

class NewRelayHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewRelayHandler();
const char* getNewRelayHandlerTarget();

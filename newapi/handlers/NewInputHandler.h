/*
 * getNewInputHandler() lends out one shared, stateless handler that callers must not delete; its
 * companion gives the target name.
 */
#pragma once
// Target "input": input settings and states.

#include "newapi/INewApiHandler.h"

class NewInputHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewInputHandler();
const char* getNewInputHandlerTarget();

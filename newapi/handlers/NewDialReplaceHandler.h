#pragma once
// The "dialreplace" target: rules that rewrite a dialled prefix.

#include "newapi/INewApiHandler.h"

class NewDialReplaceHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewDialReplaceHandler();
const char* getNewDialReplaceHandlerTarget();

#pragma once
// Target "call": the phone state, placing a call and hanging up.

#include <cstdint>
#include <string>

#include "newapi/INewApiHandler.h"

class NewCallHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

// The answer name of a phone state number; "NONE" for unknown numbers.
std::string phoneStateName(int32_t state);

INewApiHandler* getNewCallHandler();
const char* getNewCallHandlerTarget();

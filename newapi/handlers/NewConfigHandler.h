#pragma once
// Target "config": configuration items by key or all at once, and the two
// factory resets.

#include <cstdint>

#include "newapi/INewApiHandler.h"

// The longest value the host hands back for one key, with its NUL.
constexpr int32_t kConfigValueSize = 4096;

class NewConfigHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;

    // The language file is mounted by the first "get" of a process. A forked
    // test child calls this to start out as a fresh process would.
    static void rearmLanguageMount();
};

INewApiHandler* getNewConfigHandler();
const char* getNewConfigHandlerTarget();

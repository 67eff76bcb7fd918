#pragma once
// Target "upgrade_advance": the configuration or data exported as a
// downloadable archive, and an uploaded archive imported.

#include "newapi/INewApiHandler.h"

class NewUpgradeAdvancedHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewUpgradeAdvancedHandler();
const char* getNewUpgradeAdvancedHandlerTarget();

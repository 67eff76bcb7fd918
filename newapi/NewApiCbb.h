#pragma once
// The plug-in object behind INewApiCbb.

#include <string>
#include <utility>
#include <vector>

#include "newapi/INewApiCbb.h"
#include "newapi/NewApiHandlerDispatcher.h"

class NewApiCbb : public INewApiCbb {
public:
    // Registers the handlers of newApiHandlerList.
    NewApiCbb();
    // Registers exactly the given handlers instead; for tests.
    explicit NewApiCbb(const std::vector<std::pair<std::string, INewApiHandler*>>& handlers);

    ApiResult handle(const ApiRequest& request, HostContext* context) override;
    int handleInto(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    int handleIntoView(const ApiRequest& request, HostContext* context, ApiResultView* view) override;
    int handleView(const ApiRequestView* request, HostContext* context, ApiResultView* view) override;
    int traceRequest(const char* target, const char* action, HostContext* context) override;

private:
    NewApiHandlerDispatcher dispatcher_;
};

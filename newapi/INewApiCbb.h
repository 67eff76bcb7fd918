#pragma once
// The plug-in as its host sees it. Load the library, bind CreateNewApiCbb and
// DestroyNewApiCbb, and pass each web request with its HostContext through one
// of the handle operations. No exception leaves any of them.

#include "newapi/ApiRecords.h"
#include "newapi/HostContext.h"
#include "newapi/NewApiExport.h"

class INewApiCbb {
public:
    virtual ~INewApiCbb() = default;
    // The answer as a record; the status of handleInto is dropped.
    virtual ApiResult handle(const ApiRequest& request, HostContext* context) = 0;
    // Fills *result and answers 0 on success, or the handler's failure code.
    virtual int handleInto(const ApiRequest& request, HostContext* context, ApiResult* result) = 0;
    // Writes the answer into the caller's buffers; textSize comes back as the
    // whole text's length plus 1. Calling again with a bigger buffer runs the
    // whole request again: a reboot, trigger, import or upgrade would act
    // twice. Pass a large enough buffer, or repeat only reading requests.
    virtual int handleIntoView(const ApiRequest& request, HostContext* context, ApiResultView* view) = 0;
    // As handleIntoView, for a flat request; the same caution about calling
    // again to learn textSize holds.
    virtual int handleView(const ApiRequestView* request, HostContext* context, ApiResultView* view) = 0;
    virtual int traceRequest(const char* target, const char* action, HostContext* context) = 0;
};

extern "C" {
// Null when the plug-in cannot be created.
NEWAPI_API INewApiCbb* CreateNewApiCbb();
// Frees the object; a null pointer is ignored.
NEWAPI_API void DestroyNewApiCbb(INewApiCbb* cbb);
}

#include "newapi/NewApiCbb.h"

#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "newapi/ApiResponse.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiHandlers.h"
#include "newapi/NewApiLog.h"

namespace {

// A throwing handler or host service is answered like a handler that failed
// without writing anything.
int answerThrown(HostContext* context, const ApiRequest& request, ApiResult* result, const char* what) {
    logError(context, "[NewApiCbb] exception target=%s action=%s: %s", request.target.c_str(),
             request.action.c_str(), what);
    *result = ApiResult();
    setResult(result, -1, actionLabel(request), "New api native handler failed");
    return -1;
}

}  // namespace

NewApiCbb::NewApiCbb() {
    for (const NewApiHandlerEntry& entry : newApiHandlerList())
        dispatcher_.registerHandler(entry.target(), entry.handler());
}

NewApiCbb::NewApiCbb(const std::vector<std::pair<std::string, INewApiHandler*>>& handlers) {
    for (const auto& handler : handlers) dispatcher_.registerHandler(handler.first, handler.second);
}

ApiResult NewApiCbb::handle(const ApiRequest& request, HostContext* context) {
    try {
        ApiResult result;
        handleInto(request, context, &result);
        return result;
    } catch (...) {
        ApiResult result;
        setResult(&result, -1, "", "New api native handler failed");
        return result;
    }
}

int NewApiCbb::handleInto(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!result) {
        logError(context, "[NewApiCbb] result is null");
        return -1;
    }
    try {
        // Handlers see texts cut at their first NUL; only then is a copy needed.
        const bool cut = containsNul(request.params);
        ApiRequest copy;
        if (cut) {
            copy = request;
            copy.params = cloneValue(request.params);
        }
        const ApiRequest& handed = cut ? copy : request;
        traceRequest(handed.target.c_str(), handed.action.c_str(), context);
        return dispatcher_.dispatch(handed, context, result);
    } catch (const std::exception& e) {
        return answerThrown(context, request, result, e.what());
    } catch (...) {
        return answerThrown(context, request, result, "unknown exception");
    }
}

int NewApiCbb::handleIntoView(const ApiRequest& request, HostContext* context, ApiResultView* view) {
    if (!view) {
        logError(context, "[NewApiCbb] result view is null");
        return -1;
    }
    try {
        ApiResult result;
        const int r = handleInto(request, context, &result);
        view->kind = static_cast<int32_t>(result.kind);
        view->retcode = result.retcode;
        if (result.kind == ApiResultKind::File) {
            copyToBuffer(result.filePath, view->filePath, view->filePathSize);
            copyToBuffer(result.fileName, view->fileName, view->fileNameSize);
            copyToBuffer(result.contentType, view->contentType, view->contentTypeSize);
            writeViewText(view, result.message);
        } else {
            writeResponseView(view, request, std::move(result));
        }
        return r;
    } catch (...) {
        logError(context, "[NewApiCbb] exception while writing the answer");
        view->kind = static_cast<int32_t>(ApiResultKind::Failed);
        view->retcode = -1;
        return -1;
    }
}

int NewApiCbb::handleView(const ApiRequestView* request, HostContext* context, ApiResultView* view) {
    try {
        // A missing request is answered like one with nothing in it.
        if (!request) return handleIntoView(ApiRequest(), context, view);
        if (request->paramsJson &&
            strnlen(request->paramsJson, static_cast<std::size_t>(kMaxParamsJsonSize) + 1) >
                static_cast<std::size_t>(kMaxParamsJsonSize)) {
            // Refused before the parser sees a byte, answered like unparsable text.
            ApiRequestView bounded = *request;
            bounded.paramsJson = nullptr;
            logError(context, "[NewApiCbb] parameters longer than %d bytes refused target=%s action=%s",
                     kMaxParamsJsonSize, request->target ? request->target : "",
                     request->action ? request->action : "");
            return handleIntoView(requestFromView(bounded), context, view);
        }
        ParamsStatus status = ParamsStatus::Ok;
        ApiRequest parsed = requestFromView(*request, &status);
        if (status == ParamsStatus::OverMemory)
            logError(context, "[NewApiCbb] parameters needing more than %u bytes refused target=%s action=%s",
                     static_cast<unsigned>(kMaxRequestMemory), parsed.target.c_str(), parsed.action.c_str());
        return handleIntoView(parsed, context, view);
    } catch (...) {
        logError(context, "[NewApiCbb] exception while reading the request");
        return -1;
    }
}

int NewApiCbb::traceRequest(const char* target, const char* action, HostContext* context) {
    try {
        logTargetAction(context, "NewApiCbb facade hit ", target, action);
    } catch (...) {
    }
    return 0;
}

extern "C" {

NEWAPI_API INewApiCbb* CreateNewApiCbb() {
    try {
        return new NewApiCbb();
    } catch (...) {
        return nullptr;
    }
}

NEWAPI_API void DestroyNewApiCbb(INewApiCbb* cbb) {
    delete cbb;
}
}

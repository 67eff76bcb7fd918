/*
 * Receives host requests, passes them to the dispatcher and turns refusals and exceptions into
 * answers. handleView reads a raw request view and goes on to handleIntoView, which runs
 * handleInto and copies the result into the host's view; handle is the variant that returns the
 * result by value. Parameters are checked before the dispatcher is reached, so a refused request
 * runs no handler. The handlers registered at construction are borrowed and must outlive the
 * object. The two C functions at the end create and destroy it.
 */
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

const char kParamsRefused[] = "Parameters refused";

// A throwing handler or host service is answered like a handler that failed
// without writing anything.
int answerThrown(HostContext* context, const ApiRequest& request, ApiResult* result, const char* what) {
    // The exception's own text goes to the log only; the caller gets a fixed message. The result
    // is then replaced as a whole, so fields the handler had filled before throwing do not mix
    // with the failure answer.
    logError(context, "[NewApiCbb] exception target=%s action=%s: %s", request.target.c_str(),
             request.action.c_str(), what);
    *result = ApiResult();
    setResult(result, -1, actionLabel(request), "New api native handler failed");
    return -1;
}

// One line saying why the parameters were refused.
void logRefusal(HostContext* context, const ApiRequest& request, ParamsStatus status) {
    const char* target = request.target.c_str();
    const char* action = request.action.c_str();
    switch (status) {
        case ParamsStatus::TooLong:
            logError(context, "[NewApiCbb] parameters longer than %d bytes refused target=%s action=%s",
                     kMaxParamsJsonSize, target, action);
            break;
        case ParamsStatus::TooDeep:
            logError(context, "[NewApiCbb] parameters nested deeper than %d refused target=%s action=%s",
                     kMaxJsonDepth, target, action);
            break;
        case ParamsStatus::OverMemory:
            logError(context, "[NewApiCbb] parameters needing more than %u bytes refused target=%s action=%s",
                     static_cast<unsigned>(kMaxRequestMemory), target, action);
            break;
        case ParamsStatus::NotObject:
            logError(context, "[NewApiCbb] parameters that are no object refused target=%s action=%s", target,
                     action);
            break;
        case ParamsStatus::HoldsNul:
            logError(context, "[NewApiCbb] parameters holding a NUL refused target=%s action=%s", target,
                     action);
            break;
        // Takes each status without a case of its own, so a newly added ParamsStatus is logged as
        // unparsable until it gets one.
        default:
            logError(context, "[NewApiCbb] unparsable parameters refused target=%s action=%s", target,
                     action);
            break;
    }
}

// Parameters that were sent but cannot be read in full, are no object or
// hold a NUL reach no handler: read as {}, or cut at the NUL, they would
// mean "all" to a clear.
int refuseParams(HostContext* context, const ApiRequest& request, ParamsStatus status, ApiResult* result) {
    // The exact reason appears only in the log, as the answer is the same for each status.
    logRefusal(context, request, status);
    *result = ApiResult();
    setResult(result, -1, actionLabel(request), kParamsRefused);
    return -1;
}

// Answered as refused parameters are; the line names the text by its
// length alone, as its content may be anything a host was handed.
int refuseHostText(HostContext* context, const ApiRequestView& view, const ApiRequest& request,
                   ApiResult* result) {
    std::size_t length = 0;
    // Gives the name of the text that is too long and stores its size in length. The name may be
    // null, which must not reach %s, hence the fallback below.
    const char* name = overlongHostText(view, &length);
    logError(context, "[NewApiCbb] host text longer than %d bytes refused: %s of %zu bytes",
             kMaxHostTextLength, name ? name : "", length);
    *result = ApiResult();
    setResult(result, -1, actionLabel(request), kParamsRefused);
    return -1;
}

}  // namespace

// Calls both accessors of each entry and registers the pair. The result of registerHandler is not
// looked at, so an entry with an empty or repeated name or a null handler is skipped silently, and
// the first handler for a name stays.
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
        // The return code is dropped here, so callers of handle must read the outcome from the
        // result itself. The catch below also covers an exception raised while handleInto builds
        // its own failure answer.
        handleInto(request, context, &result);
        return result;
    } catch (...) {
        ApiResult result;
        setResult(&result, -1, "", "New api native handler failed");
        return result;
    }
}

// Returns the handler's code, or -1 when the request is refused, an exception is caught or result
// is null.
int NewApiCbb::handleInto(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!result) {
        logError(context, "[NewApiCbb] result is null");
        return -1;
    }
    try {
        // Values built by the host itself are held to what parameter text is.
        if (containsNul(request.params))
            return refuseParams(context, request, ParamsStatus::HoldsNul, result);
        // Comes after the NUL check, so a request refused there leaves a refusal line but no trace
        // line.
        traceRequest(request.target.c_str(), request.action.c_str(), context);
        return dispatcher_.dispatch(request, context, result);
    } catch (const std::exception& e) {
        return answerThrown(context, request, result, e.what());
    } catch (...) {
        return answerThrown(context, request, result, "unknown exception");
    }
}

namespace {

// Consumes the result: kind and retcode are copied out before it is moved away. A file answer
// fills the path, name and content type buffers within the sizes the view states and writes just
// the message as text; the other kinds are written as a response for the request.
void writeView(const ApiRequest& request, ApiResult&& result, ApiResultView* view) {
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
}

}  // namespace

int NewApiCbb::handleIntoView(const ApiRequest& request, HostContext* context, ApiResultView* view) {
    if (!view) {
        logError(context, "[NewApiCbb] result view is null");
        return -1;
    }
    try {
        ApiResult result;
        // A null view was turned away above, before any handler could act without a place for its
        // answer.
        const int r = handleInto(request, context, &result);
        writeView(request, std::move(result), view);
        return r;
    } catch (...) {
        // The handler may have finished its work before writing the answer failed, so this -1 does
        // not prove that nothing was changed.
        logError(context, "[NewApiCbb] exception while writing the answer");
        // Only these two fields are set here, with plain stores that cannot throw inside the
        // catch.
        view->kind = static_cast<int32_t>(ApiResultKind::Failed);
        view->retcode = -1;
        return -1;
    }
}

int NewApiCbb::handleView(const ApiRequestView* request, HostContext* context, ApiResultView* view) {
    try {
        // A missing request is answered like one with nothing in it.
        if (!request) return handleIntoView(ApiRequest(), context, view);
        ParamsStatus status = ParamsStatus::Ok;
        // The returned request is used even when status reports a refusal, as its target and
        // action go into the log line and the answer's label.
        ApiRequest parsed = requestFromView(*request, &status);
        if (status == ParamsStatus::Ok) return handleIntoView(parsed, context, view);
        ApiResult result;
        if (status == ParamsStatus::HostTextTooLong)
            refuseHostText(context, *request, parsed, &result);
        else
            refuseParams(context, parsed, status, &result);
        // A null view is tolerated: the refusal has been logged and the caller still gets -1.
        if (view) writeView(parsed, std::move(result), view);
        return -1;
    } catch (...) {
        logError(context, "[NewApiCbb] exception while reading the request");
        return -1;
    }
}

// Logging is best effort: an exception is swallowed and 0 returned, so a failing log cannot stop
// the request that handleInto is about to dispatch.
int NewApiCbb::traceRequest(const char* target, const char* action, HostContext* context) {
    try {
        logTargetAction(context, "NewApiCbb facade hit ", target, action);
    } catch (...) {
    }
    return 0;
}

extern "C" {

// Exceptions must not cross the C interface, so a failed allocation or registration gives null,
// which the caller has to check for.
NEWAPI_API INewApiCbb* CreateNewApiCbb() {
    try {
        return new NewApiCbb();
    } catch (...) {
        return nullptr;
    }
}

// Pairs with CreateNewApiCbb, so the object is freed by the module that allocated it. Null is
// allowed, and the borrowed handlers are not deleted.
NEWAPI_API void DestroyNewApiCbb(INewApiCbb* cbb) {
    delete cbb;
}
}

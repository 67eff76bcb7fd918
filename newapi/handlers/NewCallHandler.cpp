/*
 * Answers call requests: it reports the phone's status, dials or hangs up, each only when the
 * phone service allows that action. handle picks the function by the exact action text, and that
 * function fills the result and returns its code. They use the context and its phone service
 * without a null check, so isSupported has to accept the request before handle is called.
 */
#include "newapi/handlers/NewCallHandler.h"

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const int32_t kPhoneStatusSize = 64;
const int32_t kTalking = 2;

std::string phoneStatusText(HostContext* context) {
    return readHostText(kPhoneStatusSize,
                        [&](char* buffer, int32_t size) { context->phone()->getPhoneStatusText(buffer, size); });
}

int refuse(ApiResult* result) {
    setError(result, "Not Support");
    return -1;
}

int status(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!context->phone()->isStatusAllowed()) return refuse(result);
    ApiValue data = ApiValue::makeObject();
    data.set("Status", ApiValue(phoneStatusText(context)));
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int dial(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!context->phone()->isDialAllowed()) return refuse(result);
    const int32_t state = context->phone()->getPhoneState();
    // Only NONE (0) and READY (1) let a call start. The state is tested before the parameters, so
    // a busy phone answers with its status even when the number is missing too.
    if (state != 0 && state != 1) {
        // Talking shows the host's own status text, other states their fixed name: state 4 answers
        // "Wrong Phone Status:AUTOP_UPGRADING".
        const std::string shown = state == kTalking ? phoneStatusText(context) : phoneStateName(state);
        setResult(result, -1, request.action, "Wrong Phone Status:" + shown);
        return -1;
    }
    const std::string number = getString(request.params, "Phone", "");
    if (number.empty()) {
        setResult(result, -2, request.action, "Not Found Phone Param..");
        return -2;
    }
    const std::string name = getString(request.params, "DisplayName", "");
    int32_t account = 0;
    // A missing or non-positive account means the default one; an unreadable
    // one ("2abc") is refused rather than dialled from an account nobody chose.
    if (!readOptionalId(request.params, "AccountID", 0, &account)) {
        setResult(result, -1, request.action, "error param");
        return -1;
    }
    if (account < 1) account = context->phone()->getDefaultAccountId();
    // The host receives pointers into number and name, which live only until this function
    // returns. The "OK" below says that the command was handed over, not that the call was
    // connected.
    context->commands()->dial(number.c_str(), name.c_str(), account, 1);
    setResult(result, 0, request.action, "OK");
    return 0;
}

int hangup(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!context->phone()->isHangupAllowed()) return refuse(result);
    context->commands()->hangup();
    setResult(result, 0, request.action, "OK");
    return 0;
}

}  // namespace

std::string phoneStateName(int32_t state) {
    // The index is the phone's state number, and the texts go out in dial's refusals, so changing
    // the order or the spelling changes what clients read.
    static const char* const kNames[] = {"NONE",           "READY",          "TALKING",       "ATUO_CONFIG_UPGRADING",
                                         "AUTOP_UPGRADING", "WEB_UPGRADING", "UPGRADE_FAILED"};
    // The seven names cover 0 to 6; a state such as -1 or 7 reads as "NONE" instead of indexing
    // outside the table.
    if (state < 0 || state >= static_cast<int32_t>(sizeof kNames / sizeof kNames[0])) return "NONE";
    return kNames[state];
}

int NewCallHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "status") return status(request, context, result);
    if (request.action == "dial") return dial(request, context, result);
    if (request.action == "hangup") return hangup(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewCallHandler::isSupported(const ApiRequest&, HostContext* context) {
    return context && isServiceSupported(context->phone());
}

INewApiHandler* getNewCallHandler() {
    // Created on the first call and shared by all later ones; the caller gets a borrowed pointer
    // and must not delete it.
    static NewCallHandler handler;
    return &handler;
}

const char* getNewCallHandlerTarget() {
    return "call";
}

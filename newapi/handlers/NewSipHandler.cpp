/*
 * Answers requests about SIP accounts with data read from the host on each call. Settings are
 * collected or stored as key and value items through the settings service, while the status reply
 * is assembled from separate text reads per account. handle selects the helper by action and keeps
 * no state between requests.
 */
#include "newapi/handlers/NewSipHandler.h"

#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/NewApiSettings.h"

namespace {

// Buffer size, in bytes, for each account text read below.
const int32_t kSipTextSize = 4096;

int getSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    // The data object goes out in both branches, so a refusal also carries whatever was collected
    // before it; the code and message tell the two apart.
    if (context->settings()->getSipSettings(collectStringSetting, &data))
        setResultData(result, 0, request.action, "OK", data);
    else
        setResultData(result, -1, request.action, "error param", data);
    return 0;
}

int setSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ConfigItemList items = configItemsFromParams(request.params);
    return answerSettingsSet(request, result, context->settings()->setSipSettings(items.data(), items.count()),
                             "error param");
}

// Each text gets its own read through a callback that fills the supplied buffer. The index is
// zero-based, so index 0 is the account published as "Account1".
ApiValue account(HostContext* context, int32_t index) {
    ApiValue data = ApiValue::makeObject();
    data.set("UserName", ApiValue(readHostText(kSipTextSize, [&](char* buffer, int32_t size) {
                 context->settings()->getSipUserName(index, buffer, size);
             })));
    // Always the account's first server, unlike the system "info".
    data.set("SipServer", ApiValue(readHostText(kSipTextSize, [&](char* buffer, int32_t size) {
                 context->settings()->getSipServer(index, 0, buffer, size);
             })));
    data.set("Status", ApiValue(readHostText(kSipTextSize, [&](char* buffer, int32_t size) {
                 context->settings()->getSipStatus(index, buffer, size);
             })));
    return data;
}

int status(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    // The count only decides whether accounts appear at all. With a count of 1 the reply still has
    // both Account1 and Account2; with 0 it is an empty object and still "OK".
    if (context->network()->getSipAccountCount() != 0) {
        data.set("Account1", account(context, 0));
        data.set("Account2", account(context, 1));
    }
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

}  // namespace

int NewSipHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return getSettings(request, context, result);
    if (request.action == "set") return setSettings(request, context, result);
    if (request.action == "status") return status(request, context, result);
    // Reached only when no action matched, so a new action needs its test above this point.
    setError(result, "Not Support");
    return -1;
}

bool NewSipHandler::isSupported(const ApiRequest&, HostContext* context) {
    return context && isServiceSupported(context->phone());
}

INewApiHandler* getNewSipHandler() {
    // One shared instance, built on first use and owned by this function.
    static NewSipHandler handler;
    return &handler;
}

const char* getNewSipHandlerTarget() {
    return "sip";
}

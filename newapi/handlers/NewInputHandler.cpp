/*
 * Answers "get" and "set" through the host's settings service and "status" through its input
 * service. Settings are gathered by a callback into the answer's data, while states go through a
 * collector or are read as three values. An unknown action sets an error and returns -1.
 */
#include "newapi/handlers/NewInputHandler.h"

#include <array>

#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/NewApiSettings.h"

namespace {

int getSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    context->settings()->getInputSettings(collectStringSetting, &data);
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int setSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // Must stay alive until setConfigItems() returns, since that call works on a pointer into the
    // list.
    ConfigItemList items = configItemsFromParams(request.params);
    return answerSettingsSet(request, result, context->settings()->setConfigItems(items.data(), items.count()),
                             "error param");
}

int status(const ApiRequest& request, HostContext* context, ApiResult* result) {
    IntSettingCollector collector;
    const bool delivered = context->inputs()->collectInputStatus(collectIntSetting, &collector);
    // The lambda leaves getInputStates() uncalled unless statusData() asks for it, and fixes the
    // order first, second, third.
    setResultData(result, 0, request.action, "OK", statusData(delivered, collector, "Input", [&] {
                      const InputStates states = context->inputs()->getInputStates();
                      return std::array<int32_t, 3>{states.first, states.second, states.third};
                  }));
    return 0;
}

}  // namespace

int NewInputHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return getSettings(request, context, result);
    if (request.action == "set") return setSettings(request, context, result);
    if (request.action == "status") return status(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewInputHandler::isSupported(const ApiRequest&, HostContext* context) {
    // Support is judged by the input service alone, even for "get" and "set".
    return context && isServiceSupported(context->inputs());
}

INewApiHandler* getNewInputHandler() {
    static NewInputHandler handler;
    return &handler;
}

const char* getNewInputHandlerTarget() {
    return "input";
}

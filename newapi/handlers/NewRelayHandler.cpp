/*
 * Answers relay requests by matching the action text to one helper, which does the work and writes
 * the outcome into the result. Settings are read and stored through the host's settings service,
 * states come from its relay service, and triggering goes out as a host command. An unknown action
 * is the one case where handle itself sets an error and returns -1. The handler object holds no
 * data, so requests share nothing through it.
 */
#include "newapi/handlers/NewRelayHandler.h"

#include <array>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/NewApiSettings.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

// Inclusive upper bound for a trigger's delay: 360 is accepted, 361 is refused.
const int32_t kMaxTriggerDelay = 360;

int getSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    context->settings()->getRelaySettings(collectStringSetting, &data);
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int setSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ConfigItemList items = configItemsFromParams(request.params);
    return answerSettingsSet(request, result, context->settings()->setConfigItems(items.data(), items.count()),
                             "error param");
}

int status(const ApiRequest& request, HostContext* context, ApiResult* result) {
    IntSettingCollector collector;
    const bool delivered = context->relays()->collectRelayStatus(collectIntSetting, &collector);
    setResultData(result, 0, request.action, "OK", statusData(delivered, collector, "Relay", [&] {
                      // Zeroed first, so an entry the host leaves unwritten still has a defined
                      // value.
                      std::array<int32_t, 3> states = {0, 0, 0};
                      // A refusal counts as all off, whatever the host wrote.
                      if (!context->relays()->getRelayStates(states.data())) states = {0, 0, 0};
                      return states;
                  }));
    return 0;
}

// Parameters are checked in the order mode, num, level, delay, and the first bad one ends the
// request before any command is sent. With level=2 and delay=400, for example, the reply names
// level alone.
int trigger(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // A refusal is reported through the result's -1 and message, while the function itself still
    // returns 0.
    const auto refuse = [&](const char* message) {
        setResultData(result, -1, request.action, message, ApiValue::makeObject());
        return 0;
    };
    // The fallback of -1 makes a missing mode fail the same test as a negative one.
    const int32_t mode = getInt(request.params, "mode", -1);
    if (mode < 0) return refuse("mode param error");
    int32_t num = -1;
    // A num that does not read is refused without asking the host; otherwise isValidRelay decides.
    if (!readOptionalId(request.params, "num", -1, &num) || !context->relays()->isValidRelay(num))
        return refuse("relay_num param error");
    const int32_t level = getInt(request.params, "level", -1);
    if (level != 0 && level != 1) return refuse("level param error");
    const int32_t delay = getInt(request.params, "delay", -1);
    if (delay < 0 || delay > kMaxTriggerDelay) return refuse("delay param error");
    context->commands()->triggerRelay(mode, num, level, delay);
    setResultData(result, 0, request.action, "OK", ApiValue::makeObject());
    return 0;
}

}  // namespace

int NewRelayHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return getSettings(request, context, result);
    if (request.action == "set") return setSettings(request, context, result);
    if (request.action == "status") return status(request, context, result);
    if (request.action == "trig") return trigger(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewRelayHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The null test must stay first, because relays() is called through the context.
    return context && isServiceSupported(context->relays());
}

INewApiHandler* getNewRelayHandler() {
    static NewRelayHandler handler;
    return &handler;
}

const char* getNewRelayHandlerTarget() {
    return "relay";
}

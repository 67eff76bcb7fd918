/*
 * Reads and writes configuration items through the host's settings service and runs the two
 * factory resets. handle picks a function by the action name, and that function fills the result
 * from what the host reports. The single piece of shared state is an atomic flag that lets one
 * "get" of the process mount the language file before it answers.
 */
#include "newapi/handlers/NewConfigHandler.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/NewApiLog.h"
#include "newapi/handlers/NewApiSettings.h"

namespace {

// One exchange decides which "get" mounts, so two first requests at once
// cannot both run the commands.
std::atomic<bool> languageMountPending{true};

// The order matters: umount takes away a bind mount left by an earlier process, so the new one
// does not stack on top of it.
const char* const kLanguageMountCommands[] = {
    "chmod 777 \"/sdcard/ImportLang.json\"",
    "umount \"/app/resources/www/htdocs/ImportLang.json\"",
    "mount --bind \"/sdcard/ImportLang.json\" \"/app/resources/www/htdocs/ImportLang.json\"",
};

// "item" and "filter" come as an array of texts or as one text.
std::vector<std::string> textOrList(const ApiValue& params, const std::string& key) {
    std::vector<std::string> list = getStringList(params, key);
    // The single-text form is tried only when no list came out. An empty text yields an empty
    // vector, so the caller treats it like a missing key.
    if (list.empty() && params.has(key)) {
        std::string one = getString(params, key, "");
        if (!one.empty()) list.push_back(std::move(one));
    }
    return list;
}

int getItems(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // exchange returns the old value, so one caller sees true and later ones false. The flag is
    // down before the commands run, and their outcome does not raise it again.
    if (languageMountPending.exchange(false))
        for (const char* command : kLanguageMountCommands) runHostCommand(context, command);

    ApiValue data = ApiValue::makeObject();
    std::vector<std::string> keys = textOrList(request.params, "item");
    if (!keys.empty()) {
        // Each key moves into the answer: beside the parameters it is held once.
        for (std::string& key : keys) {
            // Empty keys are skipped, so a list holding nothing else is answered "OK" with an
            // empty object.
            if (key.empty()) continue;
            // The value has to be complete before the key is moved away below, because the lambda
            // still reads the key.
            ApiValue value(readHostText(kConfigValueSize, [&](char* buffer, int32_t size) {
                context->settings()->getConfigValue(key.c_str(), "", buffer, size);
            }));
            data.set(std::move(key), std::move(value));
        }
        setResultData(result, 0, request.action, "OK", std::move(data));
        return 0;
    }

    const std::vector<std::string> filters = textOrList(request.params, "filter");
    std::vector<const char*> filterTexts;
    filterTexts.reserve(filters.size());
    // The pointers refer to the texts in filters, which must stay unchanged until the export call
    // returns.
    for (const std::string& filter : filters) filterTexts.push_back(filter.c_str());
    // Without filters the host gets a null pointer and a count of 0. The callback receives the
    // answer object as its user data.
    const bool ok = context->settings()->exportConfigItems(filterTexts.empty() ? nullptr : filterTexts.data(),
                                                           static_cast<int32_t>(filterTexts.size()),
                                                           collectStringSetting, &data);
    if (!ok) {
        logError(context, "[NewConfigHandler] export config items failed");
        // The answer carries whatever was collected before the failure.
        setResultData(result, -1, request.action, "error param", std::move(data));
    } else {
        setResultData(result, 0, request.action, "OK", std::move(data));
    }
    return 0;
}

int setItems(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ConfigItemList items = configItemsFromParams(request.params);
    // Nothing to write is a success that does not bother the host.
    if (items.empty()) {
        setResult(result, 0, request.action, "OK");
        return 0;
    }
    // The whole list goes over in one call, so the answer covers all items together and does not
    // tell which one was refused.
    if (context->settings()->setConfigItems(items.data(), items.count()))
        setResult(result, 0, request.action, "OK");
    else
        setResult(result, -1, request.action, "error param");
    return 0;
}

int resetFactory(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const bool ok = context->system()->resetFactory();
    setResult(result, ok ? 0 : -1, request.action, ok ? "OK" : "Failed");
    return 0;
}

int resetFactoryExceptData(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // Tested first, so an unsupported device is refused before anything is prepared or removed.
    if (!context->settings()->isResetExceptDataSupported()) {
        setError(result, "Not Support");
        return -1;
    }
    // Either the preparation or the removed path can ask for a reboot; if neither does, the device
    // keeps running.
    bool rebootNeeded = context->commands()->prepareResetExceptData();
    const std::string path = context->system()->getResetExceptDataPath();
    if (context->files()->pathExists(path.c_str()) != 0) {
        // Quoted: a blank or a substitution in the host's path must not
        // remove other files or run anything.
        runHostCommand(context, "busybox rm -f " + shellQuote(path));
        rebootNeeded = true;
    }
    // The result is filled in before the reboot is requested, so it does not depend on what
    // follows that call.
    setResult(result, 0, request.action, "OK");
    if (rebootNeeded) context->system()->reboot(2);
    return 0;
}

}  // namespace

// A host failure still returns 0 and shows in the result's code; -1 is kept for actions that are
// not supported.
int NewConfigHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return getItems(request, context, result);
    if (request.action == "set") return setItems(request, context, result);
    if (request.action == "reset_factory") return resetFactory(request, context, result);
    if (request.action == "reset_factory_except_data") return resetFactoryExceptData(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewConfigHandler::isSupported(const ApiRequest&, HostContext* context) {
    return context && isServiceSupported(context->settings());
}

void NewConfigHandler::rearmLanguageMount() {
    languageMountPending.store(true);
}

INewApiHandler* getNewConfigHandler() {
    static NewConfigHandler handler;
    return &handler;
}

const char* getNewConfigHandlerTarget() {
    return "config";
}

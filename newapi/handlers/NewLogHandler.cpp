/*
 * Reads and writes the log settings, clears a log and exports one for download. The export is the
 * long path: the host produces the file, it is published under a download name, its presence is
 * confirmed, and only then is a URL answered. Most failures are put in the answer with a return of
 * 0, but an unsupported log type is treated like an unknown action and returns -1.
 */
#include "newapi/handlers/NewLogHandler.h"

#include <string>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/NewApiSettings.h"

namespace {

const int32_t kDownloadDirSize = 512;

int getSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    context->settings()->getLogSettings(collectStringSetting, &data);
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int setSettings(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ConfigItemList items = configItemsFromParams(request.params);
    return answerSettingsSet(request, result, context->settings()->setConfigItems(items.data(), items.count()),
                             "Unknow Param");
}

int clear(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // A request without "type" means "log", here and in the export.
    const std::string type = getString(request.params, "type", "log");
    if (context->logs()->clearLog(type, context->system()))
        setResult(result, 0, request.action, "OK");
    else
        setResult(result, -1, request.action, "Unknow Param");
    return 0;
}

int exportLog(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // Returns 0 because the request was handled; the -1 is for the client.
    const auto fail = [&](const char* message) {
        setResult(result, -1, request.action, message);
        return 0;
    };
    // The setting itself, without the host's default directory.
    const std::string dir = readHostText(kDownloadDirSize, [&](char* buffer, int32_t size) {
        context->settings()->getDownloadDir(buffer, size);
    });
    if (dir.empty()) return fail("Failed");
    const std::string type = getString(request.params, "type", "log");
    if (!context->logs()->isLogTypeSupported(type)) {
        setError(result, "Not Support");
        return -1;
    }
    const std::string path = getString(request.params, "path", "");
    const std::string name = getString(request.params, "name", "");
    // Only "binary" needs both texts from the client; for other types empty ones are passed on to
    // the host.
    if (type == "binary" && (path.empty() || name.empty())) return fail("error param");

    // Starts out as a failure with null texts, so an export that reports nothing is caught by the
    // check below.
    LogExportResult exported{false, nullptr, nullptr};
    const int32_t rc = context->logs()->exportLog(type.c_str(), path.c_str(), name.c_str(), dir.c_str(),
                                                  context->files(), context->system(), &exported);
    // The host's texts are only lent: copied before anything else is asked.
    const std::string filePath = exported.filePath ? exported.filePath : "";
    const std::string fileName = exported.fileName ? exported.fileName : "";
    // Here 1 is the host's success, unlike the 0 used in answers. The flag and both texts are
    // required as well, since the file is published from one and named with the help of the other.
    if (rc != 1 || !exported.ok || filePath.empty() || fileName.empty()) return fail("Failed");

    // Combines the type, the client's name and the host's name; an empty result means there is no
    // name to publish under.
    const std::string download = logFileName(type, name, fileName);
    if (download.empty()) return fail("Failed");
    std::string target;
    // The order matters: publishing fills target, which the existence check then reads. Without
    // both, the client could be given a URL with no file behind it.
    if (!publishDownloadFile(context, filePath, download, &target) || !hostFileExists(context, target))
        return fail("Failed");
    ApiValue data = ApiValue::makeObject();
    data.set("url", ApiValue(makeDownloadUrl(context, download)));
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

}  // namespace

int NewLogHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return getSettings(request, context, result);
    if (request.action == "set") return setSettings(request, context, result);
    if (request.action == "clear") return clear(request, context, result);
    if (request.action == "export") return exportLog(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewLogHandler::isSupported(const ApiRequest&, HostContext* context) {
    // handle() uses the context and the log service unchecked and relies on this test.
    return context && isServiceSupported(context->logs());
}

INewApiHandler* getNewLogHandler() {
    static NewLogHandler handler;
    return &handler;
}

const char* getNewLogHandlerTarget() {
    return "log";
}

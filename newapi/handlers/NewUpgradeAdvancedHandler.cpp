/*
 * Answers the export and import requests of one target through the host's configuration transfer
 * service. An export lets the host write the archive to a path it returns, publishes that file
 * under a download name and replies with its URL. An import checks the uploaded path and hands it
 * to the host. Both read the host's return code first and, on failure, turn its message text into
 * the reply. The service is used without a null check, so isSupported must have accepted the
 * context first.
 */
#include "newapi/handlers/NewUpgradeAdvancedHandler.h"

#include <string>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const int32_t kArchivePathSize = 256;
const int32_t kMessageSize = 128;

ApiValue messageData(const std::string& message) {
    ApiValue data = ApiValue::makeObject();
    data.set("message", ApiValue(message));
    return data;
}

int exportArchive(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string type = getString(request.params, "type", "");
    if (type.empty()) {
        setResultData(result, -1, request.action, "wrong params", ApiValue::makeObject());
        return -1;
    }
    HostTextBuffer path(kArchivePathSize);
    HostTextBuffer message(kMessageSize);
    // The host fills both buffers: the path is read only after success, the message only after
    // failure.
    const int32_t rc =
        context->configTransfer()->exportArchive(type.c_str(), path.data(), path.size(), message.data(),
                                                 message.size());
    if (rc != 0) {
        const std::string text = message.text();
        // Only for these two types do the known host texts travel in the data's "message". With
        // another type the same text becomes the reply's own message and the data stays empty.
        const bool archive = type == "config" || type == "data";
        if (archive && text == "The file is being exported.")
            setResultData(result, -1, request.action, "failed", messageData(text));
        else if (archive && text == "failed to write data to file")
            setResultData(result, -1, request.action, "wrong params", messageData(text));
        else
            setResultData(result, -1, request.action, text.empty() ? "wrong params" : text, ApiValue::makeObject());
        // The caller gets the host's code, while the reply itself carries -1.
        return rc;
    }

    const std::string name = exportFileName(type, context);
    // This is reached only after the host has exported, so a type without a file name still costs
    // a full export before it is refused.
    if (name.empty()) {
        setResultData(result, -1, request.action, "wrong params", ApiValue::makeObject());
        return -1;
    }
    // The URL is built from the name alone, so the file must be published under that name before
    // the reply offers it.
    if (!publishExportFile(context, path.text(), name, nullptr)) {
        setResultData(result, -1, request.action, "Failed", messageData("failed to write data to file"));
        return -1;
    }
    ApiValue data = ApiValue::makeObject();
    data.set("url", ApiValue(makeDownloadUrl(context, name)));
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int importArchive(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string path = getString(request.params, "uploadPath", "");
    const std::string type = getString(request.params, "type", "");
    // The same guard as every other import of a client-named upload.
    if (path.empty() || !isConfinedPath(path)) {
        setResult(result, -1, request.action, "Upload Failed..");
        return -1;
    }
    HostTextBuffer message(kMessageSize);
    uint8_t flag = 0;
    const int32_t rc = context->configTransfer()->importArchive(path.c_str(), type.c_str(), message.data(),
                                                                message.size(), &flag);
    if (rc == 0) {
        setResult(result, 0, request.action, "OK");
        return 0;
    }
    const std::string text = message.text();
    // The host's texts are matched whole, wording included; a text that differs in one character
    // falls through to the last branch and is passed on as it is.
    if (text == "The file is being import.")
        setResultData(result, -1, request.action, "failed", messageData(text));
    else if (text == "failed")
        setResultData(result, -1, request.action, "failed", ApiValue::makeObject());
    else if (text == "The format of the import file is wrong.")
        setResult(result, -1, request.action, "File format error!");
    else
        setResult(result, -1, request.action, text.empty() ? "Upload Failed.." : text);
    return rc;
}

}  // namespace

int NewUpgradeAdvancedHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "export") return exportArchive(request, context, result);
    if (request.action == "import") return importArchive(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewUpgradeAdvancedHandler::isSupported(const ApiRequest&, HostContext* context) {
    return context && isServiceSupported(context->configTransfer());
}

INewApiHandler* getNewUpgradeAdvancedHandler() {
    static NewUpgradeAdvancedHandler handler;
    return &handler;
}

const char* getNewUpgradeAdvancedHandlerTarget() {
    return "upgrade_advance";
}

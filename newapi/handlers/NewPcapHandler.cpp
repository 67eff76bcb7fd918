/*
 * Controls a packet capture and offers its file for download. The capture and its running state
 * belong to the host's capture service, and each action asks it first whether a capture is
 * running: start and export need it idle, stop needs it running, and status only reports it. A
 * usual round is start, stop, export. Failures are answered with -1 and a return of 0; only an
 * unknown action makes handle() return -1.
 */
#include "newapi/handlers/NewPcapHandler.h"

#include <string>
#include <utility>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"

namespace {

// 50 * 1024 * 1024, used when neither the request nor the host supplies a size.
const int32_t kDefaultCaptureSize = 52428800;
const int32_t kAutomaticCaptureTime = 60;
const int32_t kMaxCaptureTime = 180;
const int32_t kPortSize = 128;
const int32_t kErrorSize = 128;
const int32_t kCaptureFileSize = 256;
const char kCaptureDownloadName[] = "phone.pcap";

int status(const ApiRequest& request, HostContext* context, ApiResult* result) {
    ApiValue data = ApiValue::makeObject();
    data.set("Status", ApiValue(context->capture()->isCapturing() ? "start" : "stop"));
    // A number here, while stop() sends "FileSize" as text.
    data.set("FileSize", ApiValue(context->capture()->getFileSize()));
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int start(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (context->capture()->isCapturing()) {
        setResult(result, -1, request.action, "Aleady in capture");
        return 0;
    }
    std::string type = getString(request.params, "type", "auto");
    std::string filter = getString(request.params, "filter", "ip");
    std::string interface = getString(request.params, "interface", "eth0");
    int32_t size = kDefaultCaptureSize;
    // A "size" in the request wins over the host's configured one, which counts only from 1 up.
    // With none sent and 0 configured, 52428800 stands.
    if (request.params.has("size")) {
        size = getInt(request.params, "size", kDefaultCaptureSize);
    } else {
        const int32_t configured = context->capture()->getDefaultSize();
        if (configured >= 1) size = configured;
    }
    const bool manual = type == "manual";
    // Only a manual capture may choose its time, cut to 180 below. A "time" of 600 gives 180 for
    // "manual" and is ignored for "auto", which gets 60.
    int32_t time = manual ? getInt(request.params, "time", kAutomaticCaptureTime) : kAutomaticCaptureTime;
    if (time > kMaxCaptureTime) time = kMaxCaptureTime;
    const std::string port = readHostText(kPortSize, [&](char* buffer, int32_t bufferSize) {
        context->settings()->getCaptureExtraPort(buffer, bufferSize);
    });
    // A configured port replaces the whole filter, the client's own included: with "5060"
    // configured, "ip" becomes "port 5060". The answer shows the filter really used.
    if (!port.empty()) filter = "port " + port;

    // Built from pointers into interface and filter, so neither string may be moved or changed
    // until startCapture() has returned.
    const CaptureOptions options{interface.c_str(), filter.c_str(), manual ? 1 : 0, time, size};
    const bool ok = context->capture()->startCapture(&options);
    std::string message = "OK";
    if (!ok)
        message = readHostText(kErrorSize, [&](char* buffer, int32_t bufferSize) {
            context->capture()->getLastError(buffer, bufferSize);
        });
    // The texts move into the answer: beside the parameters each is held once.
    ApiValue data = ApiValue::makeObject();
    data.set("filter", ApiValue(std::move(filter)));
    data.set("type", ApiValue(std::move(type)));
    data.set("time", ApiValue(intToString(time)));
    data.set("size", ApiValue(intToString(size)));
    data.set("interface", ApiValue(std::move(interface)));
    // The settings in effect are returned on failure too, next to the host's error text.
    setResultData(result, ok ? 0 : -1, request.action, message, std::move(data));
    return 0;
}

int stop(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!context->capture()->isCapturing()) {
        setResultData(result, -1, request.action, "No Start", ApiValue::makeObject());
        return 0;
    }
    // Size and time are asked after the stop, so they describe the finished capture.
    context->capture()->stopCapture();
    ApiValue data = ApiValue::makeObject();
    data.set("FileSize", ApiValue(intToString(context->capture()->getFileSize())));
    data.set("Time", ApiValue(intToString(context->capture()->getElapsedTime(context->system()))));
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int exportFile(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // While a capture runs its file may still be growing, so it is not handed out.
    if (context->capture()->isCapturing()) {
        setResultData(result, -1, request.action, "Aleady in capture", ApiValue::makeObject());
        return 0;
    }
    HostTextBuffer path(kCaptureFileSize);
    // Nothing is published when the host has no file to give. The download name is fixed and does
    // not depend on the host's path.
    if (!context->capture()->getCaptureFile(path.data(), path.size()) ||
        !publishExportFile(context, path.text(), kCaptureDownloadName, nullptr)) {
        setResultData(result, -1, request.action, "Failed", ApiValue::makeObject());
        return 0;
    }
    ApiValue data = ApiValue::makeObject();
    // Uses the same constant as the publishing step; a different name would give a URL that misses
    // the file.
    data.set("url", ApiValue(makeDownloadUrl(context, kCaptureDownloadName)));
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

}  // namespace

int NewPcapHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "status") return status(request, context, result);
    if (request.action == "start") return start(request, context, result);
    if (request.action == "stop") return stop(request, context, result);
    if (request.action == "export") return exportFile(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewPcapHandler::isSupported(const ApiRequest&, HostContext* context) {
    // handle() uses the context and the capture service unchecked and relies on this test.
    return context && isServiceSupported(context->capture());
}

INewApiHandler* getNewPcapHandler() {
    // Shared by all callers and stateless, so it must not be deleted.
    static NewPcapHandler handler;
    return &handler;
}

const char* getNewPcapHandlerTarget() {
    return "pcap";
}

/*
 * Reports the device's versions and carries an upgrade through three separate requests: prepare,
 * upload and upgrade. No state is kept here: prepare mode, the upgrade type, the reset request and
 * the uploaded file's path live in the host's firmware service, where a later step finds what an
 * earlier one left. Both upload and upgrade refuse to go on outside prepare mode. Refusals are
 * answered with -1, while several host failures along the way are only logged and the upgrade goes
 * on.
 */
#include "newapi/handlers/NewFirmwareHandler.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/NewApiLog.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const char kNotInPrepareMode[] = "Device not in upgrade prepare mode..\n";
const char kUploadFailed[] = "Upload Failed..";
const char kNoUploadedFile[] = "Don't upload file!!!\n";

// Works on its own copy. The unsigned char parameter is needed because std::tolower is undefined
// for negative values, which a plain char can hold.
std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

int status(const ApiRequest& request, HostContext* context, ApiResult* result) {
    HostTextBuffer model(512), mac(512), firmwareVersion(512), hardwareVersion(512);
    // One call fills all four buffers in the order model, MAC, firmware, hardware. They share a
    // type, so swapped arguments would still compile and mislabel the answer.
    context->firmware()->getVersionInfo(model.data(), model.size(), mac.data(), mac.size(),
                                        firmwareVersion.data(), firmwareVersion.size(),
                                        hardwareVersion.data(), hardwareVersion.size());
    ApiValue data = ApiValue::makeObject();
    data.set("FirmwareVersion", firmwareVersion.text());
    data.set("HardwareVersion", hardwareVersion.text());
    data.set("MAC", mac.text());
    data.set("Model", model.text());
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int prepare(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // Opens the sequence: without this mode the later upload and upgrade requests are turned away.
    context->firmware()->enterPrepareMode(1);
    const bool fullUpgrade = getInt(request.params, "upgradeType", 0) == 1;
    context->firmware()->setUpgradeType(fullUpgrade);
    // A factory reset can be asked for only with "upgradeType" 1. The other branch clears the flag
    // explicitly, so a reset requested by an earlier prepare cannot carry over into this upgrade.
    if (fullUpgrade) {
        context->firmware()->setUpgradeVisible(false);
        context->firmware()->setResetFactoryRequested(getInt(request.params, "upgradeResetFactory", 0) == 1);
        context->firmware()->setPrepareOption(0);
    } else {
        context->firmware()->setResetFactoryRequested(false);
    }
    // A failed mark is only logged; the device is already in prepare mode and the answer stays
    // "OK".
    if (!context->firmware()->markUpgradeSession(request.sessionId.c_str()))
        logError(context, "[NewFirmwareHandler] mark upgrade session failed, sid=%s", request.sessionId.c_str());
    setResult(result, 0, request.action, "OK");
    return 0;
}

int upload(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // A client path with "." or ".." segments, or a relative one, is turned
    // away before the device is touched at all; the host confines the rest
    // to its upload area.
    const std::string path = getString(request.params, "uploadPath", "");
    if (!path.empty() && !isConfinedPath(path)) {
        setResult(result, -1, request.action, kUploadFailed);
        return 0;
    }
    // Comes before the mode check, so even a refused upload sets it. It also replaces what prepare
    // chose: after a full prepare the upgrade stays hidden only if "silent" is 1.
    context->firmware()->setUpgradeVisible(getInt(request.params, "silent", 0) != 1);
    if (!context->firmware()->isInPrepareMode()) {
        setResult(result, -1, request.action, kNotInPrepareMode);
        return 0;
    }
    // An empty path gets past the first check and is refused only here, so outside prepare mode
    // the client gets the mode message instead.
    if (path.empty() || !context->firmware()->isUploadedFilePresent(path.c_str())) {
        setResult(result, -1, request.action, kUploadFailed);
        return 0;
    }
    context->firmware()->acceptUploadedFile(path.c_str());
    setResult(result, 0, request.action, "OK");
    return 0;
}

// Every check comes before the requested factory reset: a missing file or a
// wrong digest must leave the device as it was.
int upgrade(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!context->firmware()->isInPrepareMode()) {
        setResult(result, -1, request.action, kNotInPrepareMode);
        return 0;
    }
    // The path comes from the host and not from this request. The file's presence is asked again
    // because it may have gone since the upload request.
    const std::string path = readHostText(
        512, [context](char* buffer, int32_t size) { context->firmware()->getUploadedFilePath(buffer, size); });
    if (path.empty() || !context->firmware()->isUploadedFilePresent(path.c_str())) {
        setResult(result, -1, request.action, kNoUploadedFile);
        return 0;
    }
    const std::string md5 = getString(request.params, "md5", "");
    // The digest is optional; without "md5" the upgrade goes on unchecked. Case does not matter,
    // so "AB12" matches "ab12", and an empty calculated digest cannot match because md5 is not
    // empty here.
    if (!md5.empty()) {
        const std::string calc = readHostText(64, [context, &path](char* buffer, int32_t size) {
            context->firmware()->computeMd5(path.c_str(), buffer, size);
        });
        if (lowerCased(md5) != lowerCased(calc)) {
            // Failing to discard the snapshot does not change the outcome: the upgrade is refused,
            // and both digests are returned for comparison.
            if (!context->firmware()->discardFirmwareSnapshot())
                logError(context, "[NewFirmwareHandler] discard mismatched firmware snapshot failed");
            ApiValue data = ApiValue::makeObject();
            data.set("md5", md5);
            data.set("md5_calc", calc);
            setResultData(result, -1, request.action, "Wrong MD5", data);
            return 0;
        }
    }
    // The flag was set by prepare. A failed reset is logged and does not stop the upgrade.
    if (context->firmware()->isResetFactoryRequested() && !context->firmware()->resetFactory())
        logError(context, "[NewFirmwareHandler] reset factory before upgrade failed");
    // A nonzero result does not stop the upgrade either: it is made visible, switched back from
    // the full type, and then started below.
    if (context->firmware()->beforeStartUpgrade() != 0) {
        context->firmware()->setUpgradeVisible(true);
        context->firmware()->setUpgradeType(false);
    }
    if (!context->firmware()->startUpgrade(path.c_str())) {
        logError(context, "[NewFirmwareHandler] start upgrade failed, file=%s", path.c_str());
        setResult(result, -1, request.action, kUploadFailed);
        return 0;
    }
    setResult(result, 0, request.action, "OK");
    return 0;
}

}  // namespace

int NewFirmwareHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "status") return status(request, context, result);
    if (request.action == "prepare") return prepare(request, context, result);
    if (request.action == "upload") return upload(request, context, result);
    if (request.action == "upgrade") return upgrade(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewFirmwareHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The context must not be null. handle() relies on the firmware service tested here.
    return isServiceSupported(context->firmware());
}

INewApiHandler* getNewFirmwareHandler() {
    static NewFirmwareHandler handler;
    return &handler;
}

const char* getNewFirmwareHandlerTarget() {
    return "firmware";
}

/*
 * Serves the "filetool" target: handle() picks by action between importing an uploaded file to a
 * named destination and deleting such a destination, both through the host's file tool service. An
 * import checks the upload path, settles the file's name, calls the host, removes the upload, runs
 * a sync and turns the host's code into an answer. Failures of both actions go into the answer
 * with a return of 0; an unknown action returns -1. Nothing is kept between requests.
 */
#include "newapi/handlers/NewFileToolHandler.h"

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const int32_t kPictureUrlSize = 256;
const char kNoDestination[] = "Dest file needs to be set.\n";
const char kSaveFailed[] = "Save to tmp failed\n";
const char kUploadNameMarker[] = "filename__UTF-8__";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "_" and two hex digits at i; the byte's value, or -1.
int hexPairAt(const std::string& text, std::size_t i) {
    // Two characters must follow i, so a cut-off escape such as "_4" gives -1 and stays plain
    // text. "_41" gives 4 * 16 + 1 = 65, the letter A.
    if (i + 2 >= text.size() || text[i] != '_') return -1;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

// The client names the upload, so it must be a usable upload of the host and
// a plain absolute path before anything is imported from or deleted at it.
bool isUsableUpload(HostContext* context, const std::string& path) {
    return !path.empty() && isConfinedPath(path) && context->files()->isValidUpload(path);
}

int importUpload(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string destFile = getString(request.params, "destFile", "");
    // An index that does not read ("2abc") names no destination file.
    int32_t index = 0;
    const bool indexRead = readOptionalId(request.params, "index", 0, &index);
    const std::string uploadPath = getString(request.params, "uploadPath", "");
    if (destFile.empty() || !indexRead) {
        // The upload would otherwise stay behind in the upload area.
        if (isUsableUpload(context, uploadPath)) context->files()->deleteFile(uploadPath);
        setResult(result, 1, request.action, kNoDestination);
        return 0;
    }
    const std::string uploadName = getString(request.params, "uploadFileName", "");
    const std::string sourceName = getString(request.params, "originalUploadFileName", "");
    if (!isUsableUpload(context, uploadPath)) {
        setResult(result, 4, request.action, kSaveFailed);
        return 0;
    }
    // Only a "Face" picture has its name decoded, from the original name when the client sent one.
    // Other destinations take "uploadFileName" as it came.
    const std::string fileName =
        destFile == "Face" ? decodeUploadName(sourceName.empty() ? uploadName : sourceName) : uploadName;

    // The c_str() pointers stay valid through importFile() because the strings are locals that
    // nothing changes before it returns.
    const FileToolRequest fileRequest{destFile.c_str(), index, uploadPath.c_str(), fileName.c_str()};
    HostTextBuffer url(kPictureUrlSize);
    const int32_t code = context->fileTool()->importFile(&fileRequest, url.data(), url.size());
    ApiValue data = ApiValue::makeObject();
    // Depends on the text the host wrote and not on the code, so a failure answer can carry
    // "PictureUrl" too.
    if (!url.text().empty()) data.set("PictureUrl", ApiValue(url.text()));
    if (code == 0 && destFile == "Face") context->fileTool()->setFaceSyncFlag(1);
    // Asked again: the host may have moved the file away.
    if (context->files()->isValidUpload(uploadPath)) context->files()->deleteFile(uploadPath);
    // Runs after failed imports as well, and after the upload's removal, so that both changes are
    // flushed to storage.
    context->system()->runCommand("sync");

    // Codes 0 to 3 go out unchanged and 5 becomes -1. The rest, 4 included, keep their number and
    // read as a failed save; 4 is also the answer given above for an unusable upload.
    switch (code) {
        case 0:
            setResultData(result, 0, request.action, "OK", data);
            break;
        case 1:
            setResultData(result, 1, request.action, kNoDestination, data);
            break;
        case 2:
            setResultData(result, 2, request.action, "File size too big\n", data);
            break;
        case 3:
            setResultData(result, 3, request.action, "unspport file type..\n", data);
            break;
        case 5:
            setResultData(result, -1, request.action, "Not Support", data);
            break;
        default:
            setResultData(result, code, request.action, kSaveFailed, data);
            break;
    }
    return 0;
}

int deleteDestination(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string destFile = getString(request.params, "destFile", "");
    int32_t index = 0;
    if (destFile.empty() || !readOptionalId(request.params, "index", 0, &index)) {
        setResult(result, 1, request.action, kNoDestination);
        return 0;
    }
    const FileToolRequest fileRequest{destFile.c_str(), index, "", ""};
    const int32_t code = context->fileTool()->deleteDestFile(&fileRequest);
    context->system()->runCommand("sync");
    // Code 1 means a missing destination, as in the import. Other nonzero codes read "Failed" but
    // reach the client unchanged.
    const char* message = code == 0 ? "OK" : code == 1 ? kNoDestination : "Failed";
    setResultData(result, code, request.action, message, ApiValue::makeObject());
    return 0;
}

}  // namespace

// Text before the marker is dropped and text without a marker is returned as it is. After the
// marker, "_41_42" becomes "AB".
std::string decodeUploadName(const std::string& text) {
    const std::size_t marker = text.find(kUploadNameMarker);
    if (marker == std::string::npos) return text;
    // The - 1 leaves out the terminating NUL that sizeof counts. The loop below then skips
    // underscores that start no escape: "__41b" loses the first one and decodes to "Ab".
    std::size_t i = marker + sizeof kUploadNameMarker - 1;
    while (i < text.size() && text[i] == '_' && hexPairAt(text, i) < 0) ++i;
    std::string decoded;
    while (i < text.size()) {
        // A NUL would cut the name where it crosses to the host as a C text.
        const int byte = hexPairAt(text, i);
        if (byte > 0) {
            decoded += static_cast<char>(byte);
            i += 3;
        } else {
            decoded += text[i++];
        }
    }
    // Nothing left after the marker falls back to the whole text, so a non-empty input never gives
    // an empty name.
    return decoded.empty() ? text : decoded;
}

int NewFileToolHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "import") return importUpload(request, context, result);
    if (request.action == "del") return deleteDestination(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewFileToolHandler::isSupported(const ApiRequest&, HostContext* context) {
    // handle() uses the context and its file tool unchecked, so this must have answered true
    // first.
    return context && isServiceSupported(context->fileTool());
}

INewApiHandler* getNewFileToolHandler() {
    // One stateless instance, built on the first call and shared; callers must not delete it.
    static NewFileToolHandler handler;
    return &handler;
}

const char* getNewFileToolHandlerTarget() {
    return "filetool";
}

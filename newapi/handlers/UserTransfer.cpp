/*
 * Exports user data, single key, schedule or face files and QR codes as downloads, and imports
 * uploaded files of these kinds. An export has a host service write the data, packs it into the
 * download directory and answers a URL once the archive is there and not empty. An import checks
 * the upload, clears earlier working files and picks an importer by type and file name. Both sides
 * work in the same directories, so archive exports and imports take the same claim first. The
 * outcome goes into the result; the entry functions themselves return 0.
 */
#include "newapi/handlers/UserTransfer.h"

#include <cstring>
#include <string>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/handlers/ExportClaim.h"
#include "newapi/handlers/RequestChecks.h"
#include "newapi/handlers/UserRecord.h"

namespace {

const char kErrorParam[] = "error param";
const char kFailed[] = "Failed";
const char kWriteFailed[] = "failed to write data to file";
const char kCompressFailed[] = "failed to compress file";
const char kQrCodeDir[] = "/tmp/qrcode";
const char kNoPin[] = "NOT FOUND PIN FOR THIS USER";
const char kImageFailed[] = "Failed to create img file";
const char kUploadNoType[] = "Upload Failed, dest type need to be set.\n";
const char kUploadFailed[] = "Upload Failed..\n";
const char kUnsupportedType[] = "unsupport file type..\n";
const char kImportFailed[] = "import failed...";
// Serves as the working directory's name, as the archive's name in the URL and as the import type
// looked for. The archive constant below must stay this name plus ".tgz", because answerArchive
// builds the URL that way.
const char kUserData[] = "UserData";
const char kUserDataArchive[] = "UserData.tgz";
const char kFaceIds[] = "faceIDs";
const char kFaceUpload[] = "/tmp/faceIDs.tgz";

bool endsWith(const std::string& text, const std::string& tail) {
    // The length test comes first because the sizes are unsigned: for a text shorter than the tail
    // the difference would wrap to a huge position.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool has(const std::string& text, const char* part) {
    // Matches anywhere and by exact case, so an import type only has to contain the word looked
    // for.
    return text.find(part) != std::string::npos;
}

// 0 when the command succeeded, -1 otherwise.
int32_t runShell(HostContext* context, const std::string& command) {
    // Flattening to 0 or -1 lets callers add or combine results: failures cannot cancel each other
    // out, and two failed commands sum to -2.
    return runHostCommand(context, command) == 0 ? 0 : -1;
}

std::string userDataDir(HostContext* context) {
    IUserTransferService* transfer = context->userTransfer();
    return transfer ? transfer->getUserDataDir() : std::string();
}

std::string faceDir(HostContext* context) {
    IUserTransferService* transfer = context->userTransfer();
    return transfer ? transfer->getFaceDir() : std::string();
}

void deleteHostFile(HostContext* context, const std::string& path) {
    if (IFileService* files = context->files()) files->deleteFile(path);
}

// The reason goes into the data's message under a fixed "Failed", unlike the setResult answers,
// which carry the reason directly.
void failWith(ApiResult* result, int32_t status, const std::string& action, const char* message) {
    ApiValue data = ApiValue::makeObject();
    data.set("message", message);
    setResultData(result, status, action, kFailed, data);
}

// The faces lent to a user-data export go back to the face directory on
// every way out, once they were moved in.
class FacesOnLoan {
public:
    FacesOnLoan(HostContext* context, const std::string& exportDir) : context_(context), exportDir_(exportDir) {}
    ~FacesOnLoan() { giveBack(); }
    FacesOnLoan(const FacesOnLoan&) = delete;
    FacesOnLoan& operator=(const FacesOnLoan&) = delete;

    // Moves the faces in and marks the export; the sum of both counts.
    int32_t lend() {
        const std::string dir = faceDir(context_);
        // Having no faces is not a failure: the export goes on without them and without the
        // marker.
        if (dir.empty() || !hostFileExists(context_, joinPath(dir, kFaceIds))) return 0;
        // Set before the move, so that faces are also returned when the mv or the touch reports a
        // failure.
        moved_ = true;
        int32_t status = runShell(context_, "mv " + shellQuote(joinPath(dir, kFaceIds)) + " " + shellQuote(exportDir_));
        IUserTransferService* transfer = context_->userTransfer();
        const std::string marker = transfer ? transfer->getExportMarkerName() : std::string();
        status += runShell(context_, "touch " + shellQuote(joinPath(exportDir_, marker)));
        return status;
    }

    // Runs at most once: right after packing, or when the export ends early.
    void giveBack() {
        if (!moved_) return;
        // Cleared first, so the destructor does nothing after an explicit call.
        moved_ = false;
        const std::string lent = joinPath(exportDir_, kFaceIds);
        // If the move in never happened, the faces are still in their own directory, and the rm
        // below would delete the only copy.
        if (!hostFileExists(context_, lent)) return;
        std::string dir = faceDir(context_);
        if (dir.empty()) return;
        runHostCommand(context_, "mkdir -p " + shellQuote(dir));
        if ((dir = faceDir(context_)).empty()) return;
        // A leftover faceIDs directory with files in it would make the mv below fail.
        runHostCommand(context_, "rm -rf " + shellQuote(joinPath(dir, kFaceIds)));
        // The directory is asked for again before each command; with an empty answer the mv target
        // would become "/".
        if ((dir = faceDir(context_)).empty()) return;
        runHostCommand(context_, "mv " + shellQuote(lent) + " " + shellQuote(dir + "/"));
    }

private:
    HostContext* context_;
    std::string exportDir_;
    bool moved_ = false;
};

// The fixed /tmp source of a single-file export may hold cards, keys or
// faces: it goes once its exporter ran, whatever happens next.
class SourceCleanup {
public:
    SourceCleanup(HostContext* context, const std::string& source) : context_(context), source_(source) {}
    ~SourceCleanup() { remove(); }
    // Can be called early and again by the destructor; the flag lets only the first call delete,
    // so a file written later under the same path is not touched.
    void remove() {
        if (done_) return;
        done_ = true;
        deleteHostFile(context_, source_);
    }
    SourceCleanup(const SourceCleanup&) = delete;
    SourceCleanup& operator=(const SourceCleanup&) = delete;

private:
    HostContext* context_;
    std::string source_;
    bool done_ = false;
};

// Answers the archive check and the URL; status is the packing result.
void answerArchive(HostContext* context, ApiResult* result, const std::string& action, int32_t status,
                   const std::string& archive, const std::string& name) {
    IFileService* files = context->files();
    // A packer that reports success is not enough: the archive must exist and hold at least one
    // byte.
    const bool good = status == 0 && !archive.empty() && files && files->exists(archive) &&
                      context->files()->getFileSize(archive) >= 1;
    if (!good) {
        // A good status with a missing archive becomes -1, so a failure is not reported as 0.
        failWith(result, status != 0 ? status : -1, action, kCompressFailed);
        return;
    }
    ApiValue data = ApiValue::makeObject();
    // Built from the name, not from the archive's path, so callers must have packed to that name
    // plus ".tgz" in the download directory.
    data.set("url", "http://" + deviceAddress(context) + "/download/" + name + ".tgz");
    setResultData(result, 0, action, "OK", data);
}

// Empties the working directory, has the host write users and schedules into it, borrows the
// faces, packs and returns them. Each stage runs only if the earlier ones succeeded; a failure
// before packing answers at once, a packing failure goes through answerArchive.
void exportUserData(HostContext* context, ApiResult* result, const std::string& action, bool xml) {
    const std::string base = userDataDir(context);
    // An empty directory would turn every path below into one relative to
    // the host's working directory.
    if (base.empty()) {
        failWith(result, -1, action, kWriteFailed);
        return;
    }
    const std::string dir = joinPath(base, kUserData);
    int32_t status = runShell(context, "mkdir -p " + shellQuote(base));
    status += runShell(context, "rm -rf " + shellQuote(dir));
    status += runShell(context, "rm -f " + shellQuote(joinPath(base, kUserDataArchive)));
    // Plain mkdir fails if the directory still exists, so leftovers that rm could not remove stop
    // the export instead of being packed.
    status += runShell(context, "mkdir " + shellQuote(dir));
    if (status != 0) {
        failWith(result, -1, action, kWriteFailed);
        return;
    }
    IUserTransferService* transfer = context->userTransfer();
    if (!transfer)
        status = -1;
    else if (xml)
        status = transfer->exportUserDataXml(joinPath(dir, "User.xml"), joinPath(dir, "Schedule.xml"));
    else
        status = transfer->exportUserDataCsv(joinPath(dir, "User.csv"), joinPath(dir, "Schedule.csv"));
    FacesOnLoan faces(context, dir);
    if (status == 0) status += faces.lend();
    if (status != 0) {
        failWith(result, status, action, kWriteFailed);
        return;
    }
    const std::string downloads = downloadDir(context);
    const std::string archive = downloads.empty() ? std::string() : joinPath(downloads, kUserDataArchive);
    if (archive.empty()) {
        status = -1;
    } else if ((transfer = context->userTransfer()) && transfer->useShellTar()) {
        // Packs from the parent directory and names only UserData, so the paths in the archive
        // start with UserData/ and not with the host's full path.
        const std::string packFrom = userDataDir(context);
        status = packFrom.empty() ? -1
                                  : runShell(context, "busybox tar zcvf " + shellQuote(archive) + " -C " +
                                                          shellQuote(packFrom) + " " + kUserData);
    } else {
        transfer = context->userTransfer();
        status = transfer ? transfer->compressUserData(dir, archive) : -1;
    }
    // Must come after packing, which reads the faces from the working directory, and runs whether
    // or not packing succeeded. Doing it before the answer keeps the faces away no longer than
    // needed.
    faces.giveBack();
    answerArchive(context, result, action, status, archive, kUserData);
}

struct SingleExport {
    const char* type;
    const char* source;
    const char* name;
};

const SingleExport kSingleExports[] = {{"DoorSchedule", "/tmp/Schedule.xml", "DoorSchedule"},
                                       {"ICKey", "/tmp/ICKey.xml", "ICKey"},
                                       {"PrivateKey", "/tmp/PrivateKey.xml", "PrivateKey"},
                                       {"Face", "/tmp/faceIDs", kFaceIds}};

// Any type not named here is exported as faces, so a new row in kSingleExports also needs its own
// branch.
int32_t runExporter(HostContext* context, const std::string& type, const std::string& source) {
    if (type == "DoorSchedule") {
        IScheduleStore* schedules = context->scheduleStore();
        return schedules ? schedules->exportSchedules(source) : -1;
    }
    IUserTransferService* transfer = context->userTransfer();
    if (!transfer) return -1;
    if (type == "ICKey") return transfer->exportCards(source);
    if (type == "PrivateKey") return transfer->exportPrivateKeys(source);
    return transfer->exportFaces(source);
}

void exportSingle(HostContext* context, ApiResult* result, const std::string& action, const SingleExport& kind) {
    int32_t status = runExporter(context, kind.type, kind.source);
    // Created before the status is checked, so a file left half written by a failed exporter is
    // deleted too.
    SourceCleanup cleanup(context, kind.source);
    if (status != 0) {
        failWith(result, status, action, kWriteFailed);
        return;
    }
    const std::string downloads = downloadDir(context);
    const std::string archive = downloads.empty() ? std::string() : joinPath(downloads, std::string(kind.name) + ".tgz");
    ISettingsService* settings = context->settings();
    status = archive.empty() || !settings ? -1 : settings->compressDirectory(kind.source, archive);
    cleanup.remove();
    answerArchive(context, result, action, status, archive, kind.name);
}

void exportQrCode(const ApiValue& params, HostContext* context, ApiResult* result, const std::string& action) {
    // Zero-filled, so a buffer the host leaves untouched reads as an empty text. The sizes passed
    // below must match these.
    std::vector<char> image(256, '\0');
    std::vector<char> name(128, '\0');
    IUserTransferService* transfer = context->userTransfer();
    const std::string userId = getString(params, "UserPerID", "");
    const int32_t code = transfer ? transfer->exportUserQrCode(userId.c_str(), kQrCodeDir, image.data(), 256,
                                                               name.data(), 128)
                                  : -1;
    if (code != 0) {
        setResult(result, code, action, code == 3 ? kNoPin : kImageFailed);
        return;
    }
    // Read within size - 1 like every host buffer.
    const std::string imagePath(image.data(), strnlen(image.data(), image.size() - 1));
    // A name that fills all 128 bytes without a terminator is cut to 127 instead of being read
    // past the end.
    const std::string downloadName(name.data(), strnlen(name.data(), name.size() - 1));
    if (!publishDownloadFile(context, imagePath, downloadName, nullptr)) {
        setResult(result, -1, action, kImageFailed);
        return;
    }
    // The URL names the file as it was published.
    ApiValue data = ApiValue::makeObject();
    data.set("url", makeDownloadUrl(context, sanitizeFileName(downloadName)));
    setResultData(result, 0, action, "OK", data);
}

}  // namespace

int exportUserFiles(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string& action = request.action;
    const std::string type = getString(request.params, "type", "");
    // Answered before the claim is taken, so a QR code can be fetched while an export or import is
    // running.
    if (type == "QrCode") {
        exportQrCode(request.params, context, result, action);
        return 0;
    }
    const SingleExport* single = nullptr;
    for (const SingleExport& kind : kSingleExports)
        if (type == kind.type) single = &kind;
    if (type != "XML" && type != "CSV" && !single) {
        setResult(result, -1, action, kErrorParam);
        return 0;
    }
    // Stays in scope until the return, covering both writing and packing: a second export would
    // delete the working directory that the first one is still filling.
    const ExportClaim claim;
    if (!claim.held()) {
        failWith(result, -1, action, kFileBeingExported);
        return 0;
    }
    if (single)
        exportSingle(context, result, action, *single);
    else
        exportUserData(context, result, action, type == "XML");
    return 0;
}

namespace {

// The four preparation commands; an empty directory answer counts as a
// failed preparation and its commands are not run.
int32_t prepareImport(HostContext* context) {
    // Removes what an earlier import or export left, so old files do not mix with the new ones. A
    // failure turns the result into -1 for good, since -1 | 0 is -1, but the remaining commands
    // still run.
    IUserTransferService* transfer = context->userTransfer();
    const std::string importDir = transfer ? transfer->getImportDir() : std::string();
    const std::string dataDir = userDataDir(context);
    int32_t failed = 0;
    if (dataDir.empty()) {
        failed = -1;
    } else {
        failed |= runShell(context, "mkdir -p " + shellQuote(dataDir));
        failed |= runShell(context, "rm -rf " + shellQuote(joinPath(dataDir, kUserData)));
        failed |= runShell(context, "rm -f " + shellQuote(joinPath(dataDir, kUserDataArchive)));
    }
    if (importDir.empty())
        failed = -1;
    else
        failed |= runShell(context, "rm -rf " + shellQuote(joinPath(importDir, kUserData)));
    return failed;
}

int32_t importFaces(HostContext* context, const std::string& path) {
    IUserTransferService* transfer = context->userTransfer();
    const std::string dir = transfer ? transfer->getFaceImportDir() : std::string();
    if (dir.empty()) return -1;
    // The order matters: the upload is moved to its fixed name, unpacked from there, and the
    // archive is then moved into the Import directory, which must exist by that time. The first
    // failure stops the sequence.
    const std::string commands[] = {
        "mv " + shellQuote(path) + " " + kFaceUpload,
        std::string("busybox tar zxvf ") + kFaceUpload + " -C /tmp",
        "mkdir -p " + shellQuote(joinPath(dir, "Import")),
        std::string("mv ") + kFaceUpload + " " + shellQuote(joinPath(dir, "Import/faceIDs.tgz")),
    };
    for (const std::string& command : commands)
        if (runShell(context, command) != 0) return -1;
    // Checks that the archive really arrived before the host is told that faces were imported.
    if (!hostFileExists(context, joinPath(dir, "Import/faceIDs.tgz"))) return -1;
    if (ICommandService* commandService = context->commands()) commandService->notifyFacesImported();
    return 0;
}

void notifyUsers(HostContext* context) {
    if (ICommandService* commands = context->commands()) commands->notifyUsersChanged();
}

int32_t importSchedules(HostContext* context, const std::string& path) {
    IScheduleStore* schedules = context->scheduleStore();
    const int32_t format = schedules ? schedules->detectImportFormat(path) : -1;
    // Format 1 is imported as an archive and 0 as a plain file. Anything else, or a missing store,
    // ends here without a notification.
    if (format != 0 && format != 1) return -1;
    schedules = context->scheduleStore();
    int32_t status = !schedules ? -1
                     : format == 1 ? schedules->importScheduleArchive(path)
                                   : schedules->importScheduleFile(path);
    // The importer's -2 is answered as 12; other codes pass unchanged.
    if (status == -2) status = 12;
    // Sent after a failed import as well, once the format was accepted.
    if (ICommandService* commands = context->commands()) commands->notifySchedulesChanged();
    return status;
}

}  // namespace

int importUserFiles(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string& action = request.action;
    const ApiValue& params = request.params;
    const std::string path = getString(params, "uploadPath", "");
    const std::string fileName = getString(params, "uploadFileName", "");
    const std::string uploadName = getString(params, "originalUploadFileName", "");
    std::string type = getString(params, "type", getString(params, "Type", ""));
    // Without a type, the name decides, the original upload name before the stored one. Only the
    // ending counts, so "old-UserData.tgz" is also taken as user data.
    if (type.empty() && endsWith(uploadName.empty() ? fileName : uploadName, kUserDataArchive)) type = kUserData;
    if (type.empty()) {
        setResult(result, -1, action, kUploadNoType);
        return 0;
    }
    // The host gets the file name alone on the user-data route: it must not
    // lead anywhere else.
    const bool userDataRoute = has(type, kUserData) && endsWith(fileName, ".tgz");
    const bool badName = fileName.find('/') != std::string::npos || isDotName(fileName);
    IFileService* files = context->files();
    // The name is tested only on the user-data route, since the other routes work with the path.
    // The null test must precede the call on files.
    if (path.empty() || !isConfinedPath(path) || (userDataRoute && badName) || !files ||
        !files->isValidUpload(path)) {
        setResult(result, -1, action, kUploadFailed);
        return 0;
    }
    // Taken before the preparation, which deletes the directory and archive that a running export
    // may be using.
    const ExportClaim claim;
    if (!claim.held()) {
        setResult(result, -1, action, kImportFailed);
        return 0;
    }

    // -6 means that no route has taken the file yet, -1 that the preparation failed. Only a -6
    // left at the end is answered as an unsupported type.
    int32_t status = prepareImport(context) != 0 ? -1 : -6;
    IUserTransferService* transfer = context->userTransfer();
    // The two archive routes need a successful preparation; the routes further down do not and set
    // their own status. User data after a failed preparation therefore falls to the last branch,
    // which deletes the upload and leaves -1, while "UserData" with a file not ending in ".tgz"
    // leaves -6.
    if (status != -1 && userDataRoute) {
        status = transfer ? transfer->importUserData(fileName) : -1;
    } else if (status != -1 && has(type, "Face") && endsWith(fileName, ".tgz")) {
        status = importFaces(context, path);
    } else if (has(type, "PrivateKey")) {
        status = transfer ? transfer->importPrivateKeys(path) : -1;
        notifyUsers(context);
        // The upload is deleted whether or not the import succeeded, so a retry needs a new
        // upload.
        deleteHostFile(context, path);
    } else if (has(type, "Schedule")) {
        status = importSchedules(context, path);
        deleteHostFile(context, path);
    } else if (has(type, "ICKey")) {
        status = transfer ? transfer->importCards(path) : -1;
        notifyUsers(context);
        deleteHostFile(context, path);
    } else {
        deleteHostFile(context, path);
    }
    if (status == -6)
        setResult(result, -6, action, kUnsupportedType);
    else if (status != 0)
        setResult(result, status, action, kImportFailed);
    else
        setResult(result, 0, action, "OK");
    return 0;
}

/*
 * Serves the door access log: paged reading, deleting, clearing and exporting. The request's
 * filter fields become one DoorLogFilter, used by both reading and export. For reading, the
 * store's entries are first copied into owned records and then turned into reply items, where
 * numbers become words and some fields are blanked. An export must claim the shared state before
 * it starts, and a guard object writes the outcome when the call ends. The context is used without
 * a null test, so callers must pass a valid one.
 */
#include "newapi/handlers/NewDoorLogHandler.h"

#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/handlers/DataReplies.h"
#include "newapi/handlers/ExportClaim.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const int32_t kPageSize = 10;
const char kWrongFileType[] = "wrong file type(only support xml or csv)";

// N comes from the array itself, so the bound follows the table when names are added. The negative
// test must precede the cast, as -1 would turn into a huge unsigned number.
template <std::size_t N>
const char* nameAt(const char* const (&names)[N], int32_t index, const char* fallback) {
    return index >= 0 && static_cast<std::size_t>(index) < N ? names[index] : fallback;
}

// Indexed by a record's type, so the order is fixed; 0 and 16 share one text. doorLogItem also
// tests types 3, 10, 11 and 12 by number.
const char* const kOpenTypes[] = {"Unknow", "Card",   "PIN",    "Public PIN", "Face",   "Cloud",  "FacePIN",
                                  "FaceCard", "CardPIN", "QRCode", "DTMF",    "HTTP",   "Input",  "ONVIF",
                                  "Server", "LicensePlate", "Unknow", "BLE", "KIRO Pro"};
// Indexed by a record's status; statusFilter returns the same numbers.
const char* const kStatuses[] = {"Failed", "Success", "None", "Cancelled"};
const char* const kAccessModes[] = {"Normal", "Entry", "Exit"};
// Read both ways: readerFilter turns a name into its index and doorLogItem an index into its name.
// Reordering changes both.
const char* const kReaders[] = {"Internal", "WiegandA", "RS485A0", "RS485A1", "RS485A2", "RS485A3"};

// Text that matches none of the three, an empty one included, gives 2, the index of "None" in
// kStatuses.
int32_t statusFilter(const std::string& status) {
    if (status == "Success") return 1;
    if (status == "Failed") return 0;
    if (status == "Cancelled") return 3;
    return 2;
}

// Needs an exact match: "RS485A0" gives 2, and an unknown or empty name gives -1.
int32_t readerFilter(const std::string& reader) {
    for (int32_t i = 0; i < static_cast<int32_t>(sizeof kReaders / sizeof kReaders[0]); ++i)
        if (reader == kReaders[i]) return i;
    return -1;
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The search goes on from where the last piece was cut, so "SASAB" without "SA" leaves "B". part
// must not be empty: find would keep succeeding while nothing is erased, and the loop would never
// end.
void eraseAll(std::string& text, const std::string& part) {
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

const char* textOf(const char* text) {
    return text ? text : "";
}

// Copies the entry's texts, so the records do not depend on the store's pointers once the callback
// returns. Null texts become empty; a null entry or list returns 0 instead of 1.
int collectDoorLog(const DoorLogEntry* entry, void* userData) {
    auto* list = static_cast<std::vector<DoorLogRecord>*>(userData);
    if (!entry || !list) return 0;
    list->push_back(DoorLogRecord{entry->id, entry->type, entry->status, entry->accessMode, entry->reader,
                                  textOf(entry->name), textOf(entry->code), textOf(entry->date),
                                  textOf(entry->time), textOf(entry->userId), textOf(entry->relay)});
    return 1;
}

int get(const ApiRequest& request, HostContext* context, ApiResult* result) {
    int32_t page = -1;
    const bool hasPage = getPage(request.params, &page);
    const DoorLogFilter filter = doorLogFilter(request.params, hasPage, page);
    // The count and the listing get the same filter, so both follow the same search terms.
    const int32_t total = context->doorLogStore()->countDoorLogs(&filter);
    std::vector<DoorLogRecord> records;
    context->doorLogStore()->listDoorLogs(&filter, collectDoorLog, &records);
    ApiValue items = ApiValue::makeArray();
    for (const DoorLogRecord& record : records) items.append(doorLogItem(record));
    setPageResult(result, 0, request.action, "OK", total, std::move(items));
    return 0;
}

int clear(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const int32_t ret = context->doorLogStore()->clearDoorLogs();
    context->doorLogStore()->clearDoorLogPictures();
    // The reply carries the result of clearing the log alone; the picture call does not affect it.
    setResult(result, ret, request.action, ret == 0 ? "OK" : "Failed");
    return 0;
}

// Ends a claimed export on every path: a host that throws leaves the state
// at "failed" instead of "running" until the process restarts.
class ExportStateGuard {
public:
    explicit ExportStateGuard(NewDoorLogHandler& handler) : handler_(handler) {}
    // Runs on early returns and during exceptions alike, so no exit from exportLogs has to reset
    // the state itself.
    ~ExportStateGuard() { handler_.setExportState(finalState); }
    ExportStateGuard(const ExportStateGuard&) = delete;
    ExportStateGuard& operator=(const ExportStateGuard&) = delete;
    // Starts as "failed", so only the successful path needs to write it.
    int32_t finalState = 0;

private:
    NewDoorLogHandler& handler_;
};

}  // namespace

DoorLogFilter doorLogFilter(const ApiValue& params, bool hasPage, int32_t page) {
    DoorLogFilter filter;
    filter.timeStart = getString(params, "TimeStart", "");
    filter.timeEnd = getString(params, "TimeEnd", "");
    filter.nameOrCode = getString(params, "NameOrCode", "");
    filter.status = statusFilter(getString(params, "Status", ""));
    filter.reader = readerFilter(getString(params, "Reader", ""));
    // A page below 1 counts as page 1, so 0 and -4 both ask for the first page.
    filter.offset = hasPage ? storePageOffset(page < 1 ? 1 : page, kPageSize) : 0;
    filter.count = hasPage ? kPageSize : 0;
    return filter;
}

// Accepts digits and letters for the same relays and builds the list in a fixed order, whatever
// the input order: "31" gives "A,C". Letters come after SA and SB, so "ASB" gives "SB,A".
std::string doorLogRelayList(const std::string& relay) {
    std::string list;
    if (contains(relay, "1")) list += "A,";
    if (contains(relay, "2")) list += "B,";
    if (contains(relay, "3")) list += "C,";
    if (contains(relay, "SA")) list += "SA,";
    if (contains(relay, "SB")) list += "SB,";
    // SA and SB are cut from a copy before the single letters are looked for; otherwise "SA" would
    // also be listed as relay A.
    std::string rest = relay;
    eraseAll(rest, "SA");
    eraseAll(rest, "SB");
    if (contains(rest, "A")) list += "A,";
    if (contains(rest, "B")) list += "B,";
    if (contains(rest, "C")) list += "C,";
    // Drops the trailing comma. The test matters because pop_back on an empty string is undefined.
    if (!list.empty()) list.pop_back();
    return list;
}

ApiValue doorLogItem(const DoorLogRecord& r) {
    const bool failed = r.status == 0;
    // An opening counts as Public PIN by its type, or by its name when the user ID is empty or
    // "-".
    const bool publicPin = r.type == 3 || ((r.userId.empty() || r.userId == "-") && r.name == "Public PIN");
    const bool dtmf = r.type == 10;
    const bool http = r.type == 11;
    const bool input = r.type == 12;
    std::string name = r.name;
    // For input openings, "InputA" is shown as "Input A". Only six characters ending in a capital
    // letter qualify, so "Input12" stays as it is.
    if (input && name.size() == 6 && name.compare(0, 5, "Input") == 0 && name[5] >= 'A' && name[5] <= 'Z')
        name.insert(5, " ");

    ApiValue item = ApiValue::makeObject();
    item.set("ID", intToString(r.id));
    item.set("Type", publicPin ? "Public PIN" : nameAt(kOpenTypes, r.type, "Unknow"));
    // The order decides: an HTTP opening has no name even when it failed, and a failed one without
    // a real name is "Visitor" before the Public PIN case is reached.
    if (http)
        item.set("Name", "");
    else if (failed && (name.empty() || name == "Unknown" || name == "--"))
        item.set("Name", "Visitor");
    else
        item.set("Name", publicPin ? std::string("Public PIN") : name);
    item.set("Status", nameAt(kStatuses, r.status, "None"));
    item.set("Code", publicPin || dtmf || http || input ? std::string() : r.code);
    item.set("Date", r.date);
    item.set("Time", r.time);
    // Blanked in the same cases as Code and also for a failed opening, so a failed card attempt
    // keeps its code but shows no user ID.
    item.set("UserID", failed || publicPin || dtmf || http || input ? std::string() : r.userId);
    item.set("RelayID", failed ? std::string() : doorLogRelayList(r.relay));
    item.set("AccessMode", nameAt(kAccessModes, r.accessMode, "Normal"));
    // A reader number outside the table, such as -1, is shown as "Internal".
    item.set("Reader", nameAt(kReaders, r.reader, "Internal"));
    return item;
}

int32_t NewDoorLogHandler::exportState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exportState_;
}

void NewDoorLogHandler::setExportState(int32_t state) {
    std::lock_guard<std::mutex> lock(mutex_);
    exportState_ = state;
}

// Test and change happen under one lock, so two requests arriving together cannot both get the
// claim.
bool NewDoorLogHandler::claimExport() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (exportState_ == 2) return false;
    exportState_ = 2;
    return true;
}

// The claim comes first: a bad file type during a running export is told
// that the file is being exported.
int NewDoorLogHandler::exportLogs(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (!claimExport()) {
        setResultData(result, -1, request.action, "failed", messageData(kFileBeingExported));
        return 0;
    }
    // Created only after the claim succeeded. If it stood earlier, a refused request would
    // overwrite the state of the export still running.
    ExportStateGuard state(*this);
    DoorLogExportRequest exportRequest;
    exportRequest.fileType = getString(request.params, "filetype", "");
    if (exportRequest.fileType != "xml" && exportRequest.fileType != "csv") {
        setResultData(result, -1, request.action, "failed", messageData(kWrongFileType));
        return 0;
    }
    // With hasPage false the page argument is ignored and the export is not limited to a page.
    exportRequest.filter = doorLogFilter(request.params, false, -1);
    // Without a directory the store would write the archive where nothing serves it.
    const std::string dir = downloadDir(context);
    if (dir.empty()) {
        setResultData(result, -1, request.action, "Failed", messageData("failed to compress file"));
        return 0;
    }
    const int32_t ret = context->doorLogStore()->exportDoorLogs(&exportRequest, dir);
    // The store's -7 is answered as -1 with the file type message; -8 and other failures keep
    // their own code.
    if (ret == -7) {
        setResultData(result, -1, request.action, "failed", messageData(kWrongFileType));
    } else if (ret == -8) {
        setResultData(result, -8, request.action, "Failed", messageData("failed to write data to file"));
    } else if (ret != 0) {
        setResultData(result, ret, request.action, "Failed", messageData("failed to compress file"));
    } else {
        ApiValue data = ApiValue::makeObject();
        data.set("url", "http://" + downloadAddress(context) + "/download/DoorLog.tgz");
        setResultData(result, 0, request.action, "OK", data);
        // Set last, so an exception while the reply is built still leaves the state at "failed".
        state.finalState = -1;
    }
    return 0;
}

int NewDoorLogHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return get(request, context, result);
    // A garbage "ID" is refused like a missing one, so it never deletes record 0.
    if (request.action == "del")
        return deleteRecordById(request, result,
                                [context](int32_t id) { return context->doorLogStore()->deleteDoorLog(id); });
    if (request.action == "clear") return clear(request, context, result);
    if (request.action == "export") return exportLogs(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewDoorLogHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The export also reads the settings and network services.
    return isServiceSupported(context->doorLogStore()) && context->settings() && context->network();
}

INewApiHandler* getNewDoorLogHandler() {
    // One shared instance is needed for the export claim to work, because the state and its mutex
    // live in the object.
    static NewDoorLogHandler handler;
    return &handler;
}

const char* getNewDoorLogHandlerTarget() {
    return "doorlog";
}

/*
 * Serves the device's event log, either as a list with an optional page or as a file to download.
 * Both actions pass the same type and time terms to the host's event store. For a listing, a
 * callback copies entries into owned records, which are then written out with the event type as a
 * number or a name, as the caller asked. The handler keeps no state between requests. Its services
 * are used untested, so isSupported has to hold first.
 */
#include "newapi/handlers/NewEventLogHandler.h"

#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/LogEntries.h"
#include "newapi/handlers/DataReplies.h"

namespace {

const int32_t kPageSize = 20;

// Owns its texts, so the rows can be formatted after the store's listing call has returned.
struct EventRecord {
    int32_t id, type, status;
    std::string info, date, time;
};

// Null texts are stored as empty strings, since a std::string cannot be built from null. A null
// entry or list returns 0, a stored one 1.
int collectEvent(const EventLogEntry* entry, void* userData) {
    auto* list = static_cast<std::vector<EventRecord>*>(userData);
    if (!entry || !list) return 0;
    list->push_back(EventRecord{entry->id, entry->type, entry->status, entry->info ? entry->info : "",
                                entry->date ? entry->date : "", entry->time ? entry->time : ""});
    return 1;
}

int get(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const ApiValue& params = request.params;
    int32_t page = -1;
    const bool hasPage = getPage(params, &page);
    // Picks the form of the type in each row, both the member's name and its value.
    const bool webForm = getInt(params, "webRequest", 0) == 1;
    const std::string type = getString(params, "Type", "");
    const std::string start = getString(params, "TimeStart", "");
    const std::string end = getString(params, "TimeEnd", "");

    std::vector<EventRecord> records;
    // Without a page, offset and count are both 0. The records are filled during this call.
    context->eventLogStore()->listEvents(type, start, end, hasPage ? storePageOffset(page, kPageSize) : 0,
                                         hasPage ? kPageSize : 0, collectEvent, &records);
    // The count gets the type and times but no page, so the total covers more than the rows
    // returned when a page was asked for.
    const int32_t total = context->eventLogStore()->countEvents(type, start, end);

    ApiValue items = ApiValue::makeArray();
    for (const EventRecord& r : records) {
        ApiValue item = ApiValue::makeObject();
        item.set("ID", intToString(r.id));
        // Type 10 appears as "Type" with "10" for the web form, and as "Event Type" with "Login"
        // otherwise.
        if (webForm)
            item.set("Type", intToString(r.type));
        else
            item.set("Event Type", eventTypeName(r.type));
        item.set("Status", intToString(r.status));
        item.set("Info", r.info);
        item.set("Date", r.date);
        item.set("Time", r.time);
        items.append(std::move(item));
    }
    setPageResult(result, 0, request.action, "OK", total, std::move(items));
    return 0;
}

int exportEvents(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const ApiValue& params = request.params;
    // The option comes from the device's settings, not from the request.
    const int32_t option = context->settings()->getEventLogExportOption();
    const int32_t ret = context->eventLogStore()->exportEvents(
        getString(params, "Type", ""), getString(params, "TimeStart", ""), getString(params, "TimeEnd", ""), option);
    ApiValue data = ApiValue::makeObject();
    // Whatever code the store returned, the reply says -1. "url" is still present but empty, so
    // the data has the same shape on success and failure.
    if (ret != 0) {
        data.set("url", "");
        setResultData(result, -1, request.action, "FILE PREPARE FAILED!", data);
        return 0;
    }
    // The file name is fixed here and does not come from the store, so it must match the file that
    // exportEvents produces.
    data.set("url", "http://" + deviceAddress(context, "127.0.0.1") + "/download/eventlog.csv");
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

}  // namespace

// Returns a string literal, valid for the whole run, so callers neither copy nor free it.
const char* eventTypeName(int32_t type) {
    static const char* const names[] = {"Data Exception",
                                        "Input Change",
                                        "Relay Change",
                                        "IP Change",
                                        "Time Change",
                                        "SIP Account State Change",
                                        "Password Change",
                                        "Config Change",
                                        "Device State",
                                        "Upgrade",
                                        "Login",
                                        "Login Attempt",
                                        "Login Blocked",
                                        "Tamper Change",
                                        "Emergency Action",
                                        "Break-in Alarm",
                                        "Alarm Door Opened",
                                        "Motion Detection",
                                        "Email",
                                        "FTP",
                                        "TFTP",
                                        "HTTPS"};
    // Type 0 and numbers outside the table give "Data Exception": 21 is "HTTPS", while 22 and -1
    // fall back. The bound 21 is written by hand and must grow with the table.
    return type >= 1 && type <= 21 ? names[type] : names[0];
}

int NewEventLogHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return get(request, context, result);
    if (request.action == "export") return exportEvents(request, context, result);
    // An unknown action is the only case where -1 is returned; a failed export returns 0 and
    // reports the failure in the result.
    setError(result, "Not Support");
    return -1;
}

bool NewEventLogHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The export also asks the settings service.
    return isServiceSupported(context->eventLogStore()) && context->settings();
}

INewApiHandler* getNewEventLogHandler() {
    static NewEventLogHandler handler;
    return &handler;
}

const char* getNewEventLogHandlerTarget() {
    return "eventlog";
}

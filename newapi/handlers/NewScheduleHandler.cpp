/*
 * Serves schedule requests by translating between request values and the host's schedule store,
 * which holds the data. Listing runs a count and then a windowed enumeration whose callback builds
 * the reply items. The actions add, set and del share one loop that turns each item into a
 * ScheduleCopy, passes it to the store and records a result per item. Export and import go through
 * files that are deleted once they have been used. After changes, the host is told through its
 * command service that schedules changed.
 */
#include "newapi/handlers/NewScheduleHandler.h"

#include <string>
#include <utility>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/ScheduleEntry.h"
#include "newapi/handlers/DataReplies.h"
#include "newapi/handlers/ExportClaim.h"
#include "newapi/handlers/PageWindow.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

// Intermediate file: the store writes it, it is packed into the archive below, and then it is
// deleted.
const char kExportFile[] = "/tmp/Schedule.xml";
const char kArchiveName[] = "DoorSchedule.tgz";

// Source-type names as the web client sends them; -2 means no filter.
int32_t sourceTypeFromName(const std::string& name) {
    // These numbers are the source types used by the store, with -1 standing for a local schedule,
    // so -1 is a real result here and only -2 means that no name matched.
    if (name == "Local") return -1;
    if (name == "Cloud") return 0;
    if (name == "KIRO") return 1;
    if (name == "HALV") return 2;
    return -2;
}

// An item's own "SourceType": an Int as is, a text by name or as a whole
// decimal number, anything else -2.
int32_t itemSourceType(const ApiValue& value) {
    if (value.kind() == ApiValueKind::Int) return value.asInt();
    if (value.kind() != ApiValueKind::String) return -2;
    const int32_t named = sourceTypeFromName(value.asString());
    // A -2 from the name lookup means an unknown name, so the text gets a second chance as a
    // number: "Cloud" gives 0 by name, "2" gives 2 by parsing.
    if (named != -2) return named;
    int32_t number = -2;
    return parseDecimalText(value.asString(), &number) ? number : -2;
}

// Turns a null text into an empty one, so the comparisons and reply values built from store
// entries do not receive a null pointer.
const char* textOf(const char* text) {
    return text ? text : "";
}

// A schedule with owned texts. The store sees it through entry(), rebuilt
// from the copy at every call, so the view never points at stale texts.
struct ScheduleCopy {
    // Stays -1 unless an ID is read from the item or the store assigns one; setOne refuses any id
    // that is not positive.
    int32_t id = -1;
    // false: an "ID" that does not read ("3abc", true); it names no schedule.
    bool idRead = true;
    int32_t displayId = 0;
    int32_t type = 0;
    int32_t sourceType = -1;
    // Indexed in the order of kDayKeys, Monday first.
    int32_t days[7] = {0, 0, 0, 0, 0, 0, 0};
    int32_t holidayExemption = 0;
    std::string name, timeStart, timeEnd, dateStart, dateEnd;

    // The returned pointer refers to this object, so it is valid only while the copy lives and its
    // texts stay unchanged. Call entry() again after changing a field, since the view does not
    // follow later edits.
    const ScheduleEntry* entry() {
        // Filled by position: the order here must match the member order of ScheduleEntry, or
        // values land in the wrong fields without a compile error.
        view = ScheduleEntry{id,      displayId, type,    sourceType,       days[0],           days[1],
                             days[2], days[3],   days[4], days[5],          days[6],           holidayExemption,
                             name.c_str(), timeStart.c_str(), timeEnd.c_str(), dateStart.c_str(), dateEnd.c_str()};
        return &view;
    }

private:
    // Holds pointers into the strings above. Copying the struct copies those pointers too, which
    // is why callers go through entry() rather than reading the view.
    ScheduleEntry view{};
};

// The index is the day's position in ScheduleCopy::days and in replyItem's array, so all three
// must keep the same order.
const char* const kDayKeys[7] = {"Mon", "Tue", "Wed", "Thur", "Fri", "Sat", "Sun"};

// The item's source type never reaches the copy: only local schedules are written.
ScheduleCopy copyFromItem(const ApiValue& item) {
    ScheduleCopy copy;
    // A failed read is only noted here; batch turns it into a result of -1 for the item, so the
    // other items still run.
    copy.idRead = readOptionalId(item, "ID", -1, &copy.id);
    copy.displayId = getInt(item, "DisplayID", 0);
    copy.type = getInt(item, "Type", 0);
    for (int i = 0; i < 7; ++i) copy.days[i] = getInt(item, kDayKeys[i], 0);
    copy.holidayExemption = getInt(item, "HolidayExemption", 0);
    copy.name = getString(item, "Name", "");
    copy.timeStart = getString(item, "TimeStart", "");
    copy.timeEnd = getString(item, "TimeEnd", "");
    copy.dateStart = getString(item, "DateStart", "");
    copy.dateEnd = getString(item, "DateEnd", "");
    return copy;
}

// Builds one list item for the reply. Numbers go out as text, and the short form stops after the
// ID, display ID, name and holiday exemption.
ApiValue replyItem(const ScheduleEntry& e, bool shortForm) {
    ApiValue item = ApiValue::makeObject();
    item.set("ID", intToString(e.id));
    item.set("DisplayID", intToString(e.displayId));
    item.set("Name", textOf(e.name));
    item.set("HolidayExemption", intToString(e.holidayExemption));
    if (shortForm) return item;
    item.set("Type", intToString(e.type));
    item.set("SourceType", intToString(e.sourceType));
    const int32_t days[7] = {e.mon, e.tue, e.wed, e.thur, e.fri, e.sat, e.sun};
    // A type 2 schedule shows each day as "1" whatever is stored; other types show their stored
    // day values.
    for (int i = 0; i < 7; ++i) item.set(kDayKeys[i], e.type == 2 ? std::string("1") : intToString(days[i]));
    item.set("TimeStart", textOf(e.timeStart));
    item.set("TimeEnd", textOf(e.timeEnd));
    // Types 1 and 2 go out with blank dates even if the store holds some; the keys are still
    // present.
    const bool dated = e.type != 1 && e.type != 2;
    item.set("DateStart", dated ? textOf(e.dateStart) : "");
    item.set("DateEnd", dated ? textOf(e.dateEnd) : "");
    return item;
}

// Passed to the store as user data: the callback appends to items, and shortForm is fixed before
// the enumeration starts.
struct PageCollector {
    ApiValue items = ApiValue::makeArray();
    bool shortForm = false;
};

// Store callback: returning 1 asks for the next entry and 0 asks to stop. A null entry is skipped
// without ending the listing.
int collectSchedule(const ScheduleEntry* entry, void* userData) {
    auto* collector = static_cast<PageCollector*>(userData);
    if (!collector) return 0;
    if (!entry) return 1;
    collector->items.append(replyItem(*entry, collector->shortForm));
    return 1;
}

int get(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const ApiValue& params = request.params;
    int32_t page = -1;
    const bool hasPage = getPage(params, &page);
    PageCollector collector;
    // Any non-empty "type" text selects the short form; its content is not looked at.
    collector.shortForm = !getString(params, "type", "").empty();
    const std::string filter = getString(params, "NameOrID", "");
    const int32_t source = sourceTypeFromName(getString(params, "SourceType", ""));

    // Count and enumeration must use the same filter and source, because the page window is
    // computed from this total.
    const int32_t total = context->scheduleStore()->countSchedules(filter.c_str(), source);
    const PageWindow window = clampedPageWindow(total, hasPage, page);
    if (!context->scheduleStore()->enumerateSchedules(filter.c_str(), source, window.offset, window.count,
                                                      collectSchedule, &collector)) {
        // A refused enumeration may already have delivered some entries, so they are dropped and
        // the reply carries an empty list. The total and the "OK" stay as they are.
        collector.items = ApiValue::makeArray();
    }
    setPageResult(result, 0, request.action, "OK", total, std::move(collector.items));
    return 0;
}

// The set lookups keep their first match, even from a store that goes on
// delivering after being told to stop.
struct IdLookup {
    int32_t id;
    bool found = false;
    int32_t sourceType = -1;
};

// Both outputs are written together on the first match, so sourceType is meaningful only when
// found is true.
int findById(const ScheduleEntry* entry, void* userData) {
    auto* lookup = static_cast<IdLookup*>(userData);
    if (lookup->found) return 0;
    if (!entry || entry->id != lookup->id) return 1;
    lookup->found = true;
    lookup->sourceType = entry->sourceType;
    return 0;
}

// The name is borrowed, so the string must outlive the enumeration.
struct NameLookup {
    const std::string* name;
    int32_t id;
    bool clash = false;
};

int findNameClash(const ScheduleEntry* entry, void* userData) {
    auto* lookup = static_cast<NameLookup*>(userData);
    if (lookup->clash) return 0;
    // Requires an exact name match, however broadly the store applies its own filter. The schedule
    // being edited is excluded by id, so saving it under its present name is no clash.
    if (!entry || *lookup->name != textOf(entry->name) || entry->id == lookup->id) return 1;
    lookup->clash = true;
    return 0;
}

// If the store delivers nothing, the caller's starting value remains; if it delivers several
// entries, the last one counts.
int copyDeletedType(const ScheduleEntry* entry, void* userData) {
    if (entry && userData) *static_cast<int32_t*>(userData) = entry->type;
    return 1;
}

// Returns -4 for a name already in use, otherwise the store's own status. The display ID from the
// item is replaced by the store's next one.
int32_t addOne(HostContext* context, ScheduleCopy& copy) {
    if (context->scheduleStore()->isScheduleNameUsed(copy.name.c_str(), -1) != 0) return -4;
    copy.displayId = context->scheduleStore()->nextScheduleId();
    // id and displayId are passed by address, so whatever the store writes there shows up in the
    // item's reply.
    return context->scheduleStore()->addSchedule(copy.entry(), &copy.id, &copy.displayId);
}

// Checks run from cheap to costly: -1 for an id that is not positive or not found, -5 for a
// schedule that is not local, -4 for a name held by another one. Only then is the store asked to
// update.
int32_t setOne(HostContext* context, ScheduleCopy& copy) {
    if (copy.id <= 0) return -1;
    IdLookup stored{copy.id};
    // Searched with no source filter (-2), so a schedule from another source is found and answered
    // with -5 instead of looking absent.
    context->scheduleStore()->enumerateSchedules("", -2, 0, -1, findById, &stored);
    if (!stored.found) return -1;
    if (stored.sourceType != -1) return -5;
    NameLookup clash{&copy.name, copy.id};
    // Here the source is -1, so the clash search asks for local schedules only.
    context->scheduleStore()->enumerateSchedules(copy.name.c_str(), -1, 0, -1, findNameClash, &clash);
    if (clash.clash) return -4;
    return context->scheduleStore()->updateSchedule(copy.entry());
}

// add, set and del walk every item; a failed one never stops the batch.
int batch(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const ApiValue* items = findMember(request.params, "item");
    // A missing, non-array or empty list is an error for the whole request; past this point faults
    // are reported per item.
    if (!items || items->kind() != ApiValueKind::Array || items->size() == 0) {
        setError(result, "error param");
        return 0;
    }
    const bool add = request.action == "add";
    const bool del = request.action == "del";
    ApiValue replies = ApiValue::makeArray();
    replies.reserve(items->size());
    int32_t succeeded = 0;
    for (const ApiValue& element : items->elements()) {
        // Copied before any check, so that refused items can still echo their ID and name in the
        // reply.
        ScheduleCopy copy = copyFromItem(element);
        int32_t ret = 0;
        int32_t reportedType = copy.type;
        const ApiValue* source = element.find("SourceType");
        // An absent source type is accepted, as is one that resolves to -1, such as "Local".
        // Anything else gives -5, ahead of the ID check, so an item with "Cloud" and an unreadable
        // ID answers -5.
        if (source && itemSourceType(*source) != -1) {
            ret = -5;
        } else if (!copy.idRead) {
            ret = -1;
            if (del) reportedType = -1;
        } else if (add) {
            ret = addOne(context, copy);
        } else if (del) {
            // Starts from the item's type, which is reported if the deletion succeeds without the
            // callback being run. A failed deletion reports -1.
            int32_t deletedType = copy.type;
            ret = context->scheduleStore()->deleteSchedule(copy.id, copyDeletedType, &deletedType);
            reportedType = ret == 0 ? deletedType : -1;
        } else {
            ret = setOne(context, copy);
        }
        ApiValue reply = ApiValue::makeObject();
        reply.set("Ret", ret);
        // Read after the store call, so an added item shows the id the store assigned.
        reply.set("ID", intToString(copy.id));
        if (add) reply.set("DisplayID", intToString(copy.displayId));
        // The copy is done with: its name goes into the reply rather than a second copy.
        reply.set("Name", std::move(copy.name));
        reply.set("Type", intToString(reportedType));
        replies.append(std::move(reply));
        if (ret == 0) ++succeeded;
    }
    ApiValue data = ApiValue::makeObject();
    // The count must be taken before the replies are moved into the object on the next step.
    data.set("num", static_cast<int32_t>(replies.size()));
    data.set("item", std::move(replies));
    // One success is enough for an overall "OK". Results of 0, -4 and -5 give code 0 with num 3,
    // so a client has to read each item's Ret; only when all fail is the code -1.
    setResultData(result, succeeded ? 0 : -1, request.action, succeeded ? "OK" : "Failed", std::move(data));
    // Sent once after the loop rather than per item, and not at all when nothing was changed.
    if (succeeded) context->commands()->notifySchedulesChanged();
    return 0;
}

int clear(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const int32_t status = context->scheduleStore()->clearSchedules(-1);
    // Sent whatever status the store returned; the status only shapes the reply.
    context->commands()->notifySchedulesChanged();
    setResult(result, status, request.action, status == 0 ? "OK" : "Failed");
    return 0;
}

// "/tmp/Schedule.xml" is shared with the user target's schedule export,
// hence the plug-in-wide claim.
int exportSchedules(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // Must be a named local: it has to last until the function returns, covering the writing,
    // packing and deletion of the shared file.
    const ExportClaim claim;
    if (!claim.held()) {
        setResultData(result, -1, request.action, "Failed", messageData(kFileBeingExported));
        return 0;
    }
    // Without a download directory the archive would land in the host's
    // working directory, which nothing serves.
    const std::string dir = downloadDir(context);
    if (dir.empty()) {
        setResult(result, -1, request.action, "Failed");
        return 0;
    }
    int32_t status = context->scheduleStore()->exportSchedules(kExportFile);
    // Packing runs only if the export succeeded, and its status replaces the export's, so one
    // later check covers both steps.
    if (status == 0) status = context->settings()->compressDirectory(kExportFile, joinPath(dir, kArchiveName));
    // Removed on success and failure alike, before the status is examined, so neither return
    // leaves the intermediate file behind.
    context->files()->deleteFile(kExportFile);
    if (status != 0) {
        setResult(result, status, request.action, "Failed");
        return 0;
    }
    ApiValue data = ApiValue::makeObject();
    data.set("url", "http://" + deviceAddress(context, "127.0.0.1") + "/download/" + kArchiveName);
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int importSchedules(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string path = getString(request.params, "uploadPath", "");
    // Refused before the host sees it: the upload is deleted afterwards, so a
    // path that leaves the upload area must never get that far.
    if (path.empty() || !isConfinedPath(path) || !context->files()->isValidUpload(path)) {
        setResult(result, -1, request.action, "Upload Failed..\n");
        return 0;
    }
    int32_t ret = -6;
    // Format 1 is imported as an archive and 0 as a single file; any other value gives -1 without
    // an import call. All three paths then reach the deletion of the upload.
    const int32_t format = context->scheduleStore()->detectImportFormat(path);
    if (format == 1) {
        ret = context->scheduleStore()->importScheduleArchive(path);
        context->commands()->notifySchedulesChanged();
    } else if (format == 0) {
        ret = context->scheduleStore()->importScheduleFile(path);
        context->commands()->notifySchedulesChanged();
    } else {
        ret = -1;
    }
    context->files()->deleteFile(path);
    // The code passes through unchanged and only the message is chosen here: -6 has its own text,
    // and other non-zero values share one.
    setResult(result, ret, request.action,
              ret == -6 ? "unsupport file type..\n" : ret != 0 ? "import failed..." : "OK");
    return 0;
}

}  // namespace

int NewScheduleHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string& action = request.action;
    if (action == "get") return get(request, context, result);
    // The three actions share a loop, and batch reads the action again to choose the store call.
    if (action == "add" || action == "set" || action == "del") return batch(request, context, result);
    if (action == "clear") return clear(request, context, result);
    if (action == "export") return exportSchedules(request, context, result);
    if (action == "import") return importSchedules(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewScheduleHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The handler also uses the command, file and settings services.
    return isServiceSupported(context->scheduleStore()) && context->commands() && context->files() &&
           context->settings();
}

INewApiHandler* getNewScheduleHandler() {
    // Created on the first call and shared afterwards; callers get a pointer to a static object
    // and must not delete it.
    static NewScheduleHandler handler;
    return &handler;
}

const char* getNewScheduleHandlerTarget() {
    return "schedule";
}

/*
 * Lists, adds, changes, deletes and clears contacts through the host's contact store. A "get"
 * passes a ContactCollector to the store's query, whose callback turns each entry into an answer
 * item. Edits go the other way: the parameters are validated as a whole, copied into a ContactCopy
 * that owns the texts, and lent to the store as a ContactEntry. Batch adds, changes and deletes
 * share writeBatch, which stops at the first refusal. In cloud mode the store is read-only here,
 * so each changing action is refused before it looks at its parameters.
 */
#include "newapi/handlers/NewContactHandler.h"

#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/NewApiLog.h"
#include "newapi/PhoneBookEntries.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const char kErrorParam[] = "Error Param";
const char kNotSupport[] = "Not Support";

// Building a std::string from a null pointer is undefined, so a missing text from the store
// becomes an empty one.
std::string text(const char* value) {
    return value ? std::string(value) : std::string();
}

// Owns the texts that a ContactEntry only points to, so it must outlive the entry made from it.
struct ContactCopy {
    int32_t id = 0;
    std::string name;
    std::string phone;
    int32_t priority = 0;
    int32_t account = 0;
    std::string floor;
    std::string group;
    // One bit for each key present in the request, which tells a field that was left out from one
    // that was sent empty.
    uint32_t fieldMask = 0;
};

// The "ID" as the other phone-book handlers read it: "3abc", true or
// "7; DROP" name no contact, so a set or delete stops before the store sees
// it. A missing "ID" reads as 0.
bool readContactId(const ApiValue& item, int32_t* id) {
    return readOptionalId(item, "ID", 0, id);
}

// Only items whose "ID" reads come here.
ContactCopy contactCopy(const ApiValue& item) {
    ContactCopy copy;
    readContactId(item, &copy.id);
    copy.name = getString(item, "Name", "");
    copy.phone = getString(item, "Phone", "");
    copy.priority = getInt(item, "Priority", 0);
    copy.account = getInt(item, "Account", 0);
    copy.floor = getString(item, "Floor", "");
    copy.group = getString(item, "Group", "");
    static const struct {
        const char* key;
        uint32_t bit;
    } fields[] = {{"ID", ContactFieldId},          {"Name", ContactFieldName},
                  {"Phone", ContactFieldPhone},    {"Priority", ContactFieldPriority},
                  {"Account", ContactFieldAccount}, {"Floor", ContactFieldFloor},
                  {"Group", ContactFieldGroup}};
    // Presence counts, not the value: an item with "ID" and an empty "Name" sets both bits and no
    // others.
    for (const auto& field : fields)
        if (item.has(field.key)) copy.fieldMask |= field.bit;
    return copy;
}

// The entry borrows its text pointers from the copy; changing or destroying the copy while the
// entry is in use would leave them dangling.
ContactEntry contactEntry(const ContactCopy& copy, bool groups) {
    ContactEntry entry{};
    entry.id = copy.id;
    entry.name = copy.name.c_str();
    entry.phone = copy.phone.c_str();
    entry.priority = copy.priority;
    entry.account = copy.account;
    entry.floor = copy.floor.c_str();
    // With groups off, a "Group" in the request is hidden twice: its bit is cleared and its text
    // replaced by an empty one.
    entry.fieldMask = groups ? copy.fieldMask : copy.fieldMask & ~static_cast<uint32_t>(ContactFieldGroup);
    entry.group = groups ? copy.group.c_str() : "";
    return entry;
}

// Travels through the store's query as user data. The local query needs groups set before it
// starts, since the callback reads it for each entry.
struct ContactCollector {
    ApiValue items = ApiValue::makeArray();
    int32_t count = 0;
    bool groups = false;
};

int collectLocal(const ContactEntry* entry, void* userData) {
    auto* collector = static_cast<ContactCollector*>(userData);
    if (!entry || !collector) return 0;
    ApiValue item = ApiValue::makeObject();
    item.set("ID", intToString(entry->id));
    item.set("Name", text(entry->name));
    item.set("Phone", text(entry->phone));
    item.set("Priority", intToString(entry->priority));
    item.set("Account", intToString(entry->account));
    item.set("Floor", text(entry->floor));
    // With groups off the key is missing from the answer altogether, not merely empty.
    if (collector->groups) item.set("Group", text(entry->group));
    collector->items.append(std::move(item));
    ++collector->count;
    return 1;
}

int collectCloud(const CloudContactEntry* entry, void* userData) {
    auto* collector = static_cast<ContactCollector*>(userData);
    if (!entry || !collector) return 0;
    ApiValue item = ApiValue::makeObject();
    // An entry without a positive id is listed without an "ID". The number is set as it is here,
    // where the local list sends it through intToString.
    if (entry->id > 0) item.set("ID", ApiValue(entry->id));
    item.set("Building", text(entry->building));
    item.set("APTNum", text(entry->aptNum));
    item.set("APTName", text(entry->aptName));
    item.set("Name", text(entry->name));
    // A non-empty company is what adds "Group", "Company" and "IsDisplay"; without one, a group
    // the entry may have is not shown.
    if (!text(entry->company).empty()) {
        item.set("Group", text(entry->group));
        item.set("Company", text(entry->company));
        item.set("IsDisplay", ApiValue(entry->isDisplay));
    }
    item.set("Landline", text(entry->landline));
    item.set("Phone", text(entry->phone));
    collector->items.append(std::move(item));
    ++collector->count;
    return 1;
}

int runGet(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    const std::string type = getString(params, "type", "");
    const bool cloud = context->contactStore()->isCloudMode();
    // "local" is accepted only outside cloud mode. An empty type and "cloud" are accepted in both
    // modes and lead to the cloud query.
    const bool allowed = type.empty() || type == "cloud" || (!cloud && type == "local");
    if (!allowed) {
        setResult(result, -1, action, kErrorParam);
        return 0;
    }
    // The -1 stands for "no page given" and goes to the store in that case.
    int32_t page = -1;
    getPage(params, &page);
    const std::string keyword = getString(params, "keyword", "");
    ContactCollector collector;
    int32_t total = 0;
    if (!cloud && type == "local") {
        collector.groups = context->contactStore()->isGroupEnabled();
        if (!context->contactStore()->queryLocalContacts(keyword.c_str(), page, collectLocal, &collector, &total)) {
            setResult(result, -1, action, "Failed");
            return 0;
        }
    } else {
        ISettingsService* settings = context->settings();
        // The settings service is optional here: without it the query gets -1 as its source.
        const int32_t source = settings ? settings->getContactSourceOption() : -1;
        // Unlike the local query, a failed cloud query is answered "OK" with an empty list. The
        // collector is replaced so that entries gathered before the failure do not show.
        if (!context->contactStore()->queryCloudContacts(keyword.c_str(), page, source, collectCloud, &collector,
                                                         &total)) {
            total = 0;
            collector = ContactCollector();
        }
    }
    ApiValue data = ApiValue::makeObject();
    // "num" is the total the store reported, while "curPageNum" counts the entries collected for
    // this answer.
    data.set("num", ApiValue(total));
    data.set("curPageNum", ApiValue(collector.count));
    data.set("item", std::move(collector.items));
    setResultData(result, 0, action, "OK", std::move(data));
    return 0;
}

// The request's own member besides "target" and "action", which some hosts
// put into the parameters.
bool onlyMember(const ApiValue& params, const char* key) {
    // The kind is tested first because members are looked up next. With key "item", an object of
    // "target", "action" and "item" passes; an extra "ID" makes it fail.
    if (params.kind() != ApiValueKind::Object || !params.has(key)) return false;
    for (const auto& member : params.members())
        if (member.first != key && member.first != "target" && member.first != "action") return false;
    return true;
}

// Returns a pointer into the parameters, valid as long as they are, or null when "item" is not
// alone, not an array or empty.
const ApiValue* batchItems(const ApiValue& params) {
    if (!onlyMember(params, "item")) return nullptr;
    // onlyMember has just confirmed the key, so the result is used without a null test.
    const ApiValue* items = params.find("item");
    if (items->kind() != ApiValueKind::Array || items->size() == 0) return nullptr;
    return items;
}

// Writes the batch in order and stops at the first refusal; answers the last result.
template <typename Write>
int writeBatch(const std::string& action, const char* verb, const ApiValue& items, HostContext* context,
               ApiResult* result, Write write) {
    int32_t status = 0;
    int32_t written = 0;
    const int32_t total = static_cast<int32_t>(items.size());
    for (int32_t i = 0; i < total; ++i) {
        status = write(items.elements()[static_cast<std::size_t>(i)]);
        // Items already written stay written. If the third of five is refused, the log shows
        // succeeded=2 and failed_index=2, and the last two are not tried.
        if (status != 0) {
            logError(context, "[NewContactHandler] batch %s failed total=%d succeeded=%d failed_index=%d ret=%d", verb,
                     total, written, i, status);
            break;
        }
        ++written;
    }
    // The status is that of the last write, so the store's own error code reaches the caller.
    setResult(result, status, action, status == 0 ? "OK" : "Failed");
    return 0;
}

int runEdit(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    if (context->contactStore()->isCloudMode()) {
        setError(result, kNotSupport);
        return -1;
    }
    const bool add = action == "add";
    const ApiValue* items = batchItems(params);
    bool valid = items != nullptr;
    // The whole batch is checked before the first write, so a malformed item at the end does not
    // leave the ones before it stored.
    for (std::size_t i = 0; valid && i < items->size(); ++i) {
        const ApiValue& element = items->elements()[i];
        int32_t id = 0;
        // An add needs a non-empty "Name"; a set needs an "ID" that reads as a positive number.
        valid = element.kind() == ApiValueKind::Object &&
                (add ? !getString(element, "Name", "").empty() : readContactId(element, &id) && id > 0);
    }
    if (!valid) {
        setResult(result, -1, action, kErrorParam);
        return 0;
    }
    return writeBatch(action, add ? "add" : "set", *items, context, result, [&](const ApiValue& element) {
        // The copy is local to this call and lives until the store returns, which the pointers in
        // the entry rely on.
        ContactCopy copy = contactCopy(element);
        // An "ID" sent with an add does not choose the new contact's number.
        if (add) copy.id = 0;
        const ContactEntry entry = contactEntry(copy, context->contactStore()->isGroupEnabled());
        int32_t id = 0;
        return add ? context->contactStore()->addContact(&entry, &id) : context->contactStore()->updateContact(&entry);
    });
}

int runDel(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    if (context->contactStore()->isCloudMode()) {
        setError(result, kNotSupport);
        return -1;
    }
    // The mere presence of "item" selects the batch form. If it is malformed the request is
    // refused, with no fallback to a single "ID".
    if (params.has("item")) {
        const ApiValue* items = batchItems(params);
        bool valid = items != nullptr;
        std::vector<int32_t> ids;
        if (valid) ids.reserve(items->size());
        for (std::size_t i = 0; valid && i < items->size(); ++i) {
            const ApiValue& element = items->elements()[i];
            int32_t id = 0;
            valid = element.kind() == ApiValueKind::Object;
            // An "ID" that cannot be read answers "Failed" at once; a missing, zero or negative
            // one, or an element that is no object, ends in "Error Param" below.
            if (valid && !readContactId(element, &id)) {
                setResult(result, -1, action, "Failed");
                return 0;
            }
            valid = valid && id > 0;
            ids.push_back(id);
        }
        if (!valid) {
            setResult(result, -1, action, kErrorParam);
            return 0;
        }
        // writeBatch calls the lambda once per item in order, so the counter stays in step with
        // the ids collected above.
        std::size_t next = 0;
        return writeBatch(action, "delete", *items, context, result, [&](const ApiValue&) {
            return context->contactStore()->deleteContact(ids[next++]);
        });
    }
    int32_t id = 0;
    if (!readContactId(params, &id)) {
        setResult(result, -1, action, "Failed");
        return 0;
    }
    // A missing "ID" reads as 0 and is refused here, before the store is asked to delete anything.
    if (id <= 0) {
        setResult(result, -1, action, kErrorParam);
        return 0;
    }
    const int32_t status = context->contactStore()->deleteContact(id);
    setResult(result, status, action, status == 0 ? "OK" : "Failed");
    return 0;
}

int runClear(const std::string& action, HostContext* context, ApiResult* result) {
    if (context->contactStore()->isCloudMode()) {
        setResult(result, -1, action, kNotSupport);
        return -1;
    }
    // A non-zero status from the store becomes the result's code, with "Failed" as its text.
    const int32_t status = context->contactStore()->clearContacts();
    setResult(result, status, action, status == 0 ? "OK" : "Failed");
    return 0;
}

}  // namespace

bool NewContactHandler::isSupported(const ApiRequest& request, HostContext* context) {
    (void)request;
    // The contact store is the one service required, as runGet copes without the settings.
    return context && isServiceSupported(context->contactStore());
}

// Store failures return 0 and show in the result; an unknown action returns -1.
int NewContactHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string& action = request.action;
    if (action == "get") return runGet(action, request.params, context, result);
    if (action == "add" || action == "set") return runEdit(action, request.params, context, result);
    if (action == "del") return runDel(action, request.params, context, result);
    if (action == "clear") return runClear(action, context, result);
    setError(result, kNotSupport);
    return -1;
}

INewApiHandler* getNewContactHandler() {
    // Created on the first call and shared by all later ones; callers must not delete it.
    static NewContactHandler handler;
    return &handler;
}

const char* getNewContactHandlerTarget() {
    return "contact";
}

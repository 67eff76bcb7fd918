/*
 * Lists and edits the groups in the host's group store. handle() sends "get" to a paged listing,
 * "add" and "set" to one shared batch loop, "del" to a batch delete and "clear" to a wipe. A
 * request that changes groups announces it through the command service at most once, after its
 * store calls and not per item. Refused parameters and store failures are put in the answer with a
 * return of 0; only an unknown action returns -1.
 */
#include "newapi/handlers/NewGroupHandler.h"

#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/PhoneBookEntries.h"
#include "newapi/handlers/PageWindow.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const char kErrorParam[] = "error param";

// Owns the name that a GroupEntry points to, and gives addGroup() a place to write an id.
struct GroupCopy {
    int32_t id = 0;
    std::string name;
};

// Travels through the host's listing as userData; count goes up with each appended item.
struct GroupCollector {
    ApiValue items = ApiValue::makeArray();
    int32_t count = 0;
};

ApiValue groupItem(int32_t id, std::string name) {
    ApiValue item = ApiValue::makeObject();
    // The id goes out as text, unlike "Ret" and the counts, which are numbers.
    item.set("ID", intToString(id));
    item.set("Name", std::move(name));
    return item;
}

int collectGroup(const GroupEntry* entry, void* userData) {
    auto* collector = static_cast<GroupCollector*>(userData);
    if (!entry || !collector) return 0;
    // A null name becomes an empty text, since a std::string cannot be built from a null pointer.
    collector->items.append(groupItem(entry->id, entry->name ? entry->name : ""));
    ++collector->count;
    return 1;
}

void notifyGroupsChanged(HostContext* context) {
    // The command service may be absent; the change then stands without being announced.
    if (ICommandService* commands = context->commands()) commands->notifyGroupsChanged();
}

const ApiValue* itemList(const ApiValue& params) {
    const ApiValue* items = findMember(params, "item");
    // A missing, non-array or empty list gives nullptr, so callers answer "error param" before
    // touching the store. The returned pointer refers into params and is valid only as long as
    // they are.
    if (!items || items->kind() != ApiValueKind::Array || items->size() == 0) return nullptr;
    return items;
}

int runGet(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    int32_t page = -1;
    const bool paged = getPage(params, &page);
    const int32_t total = context->groupStore()->countGroups();
    const PageWindow window = clampedPageWindow(total, paged, page);
    GroupCollector collector;
    context->groupStore()->listGroups(window.offset, window.count, collectGroup, &collector);
    ApiValue data = ApiValue::makeObject();
    // "num" is the size of the whole store, "curPageNum" the number of entries the listing
    // delivered for this window.
    data.set("num", ApiValue(total));
    data.set("curPageNum", ApiValue(collector.count));
    data.set("item", std::move(collector.items));
    setResultData(result, 0, action, "OK", std::move(data));
    return 0;
}

int runEdit(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    const ApiValue* items = itemList(params);
    if (!items) {
        setError(result, kErrorParam);
        return 0;
    }
    const bool add = action == "add";
    ApiValue replies = ApiValue::makeArray();
    replies.reserve(items->size());
    // Holds the latest item's result, and the overall code is taken from it. With results 0 and -2
    // for the first two of three items, the third is not tried and the answer is -1 with "num" 2.
    int32_t last = 0;
    for (const ApiValue& element : items->elements()) {
        GroupCopy copy;
        // An "ID" that does not read ("3abc", true) names no group: the item
        // fails as a refused write does, and the batch ends there.
        const bool idRead = readOptionalId(element, "ID", 0, &copy.id);
        copy.name = getString(element, "Name", "");
        // The entry points into copy.name, so the name may be moved only after the store call. An
        // add can change copy.id through its second argument, which is why the reply is built from
        // copy and not from entry.
        GroupEntry entry{copy.id, copy.name.c_str()};
        if (!idRead)
            last = -1;
        else if (add)
            last = context->groupStore()->addGroup(&entry, &copy.id);
        else
            last = context->groupStore()->updateGroup(&entry);
        // The entry is done with: its name goes into the reply rather than a second copy.
        ApiValue reply = groupItem(copy.id, std::move(copy.name));
        reply.set("Ret", ApiValue(last));
        replies.append(std::move(reply));
        // Tested after the append, so the item that failed is the last one in the reply.
        if (last < 0) break;
    }
    // Sent even after an early stop, because items before the failure may already be stored.
    notifyGroupsChanged(context);
    ApiValue data = ApiValue::makeObject();
    data.set("num", ApiValue(static_cast<int32_t>(replies.size())));
    data.set("item", std::move(replies));
    // A positive store result counts as a failure here, as the clients expect;
    // each item's "Ret" tells the truth.
    setResultData(result, last == 0 ? 0 : -1, action, last == 0 ? "OK" : "Failed", std::move(data));
    return 0;
}

int runDel(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    const ApiValue* items = itemList(params);
    if (!items) {
        setError(result, kErrorParam);
        return 0;
    }
    // A store error does not end this loop, unlike the one in runEdit(); the first one is
    // reported. Results 0, 3 and 5 answer 3.
    int32_t firstError = 0;
    bool deleted = false;
    for (const ApiValue& element : items->elements()) {
        int32_t id = 0;
        if (!readDeleteId(element, "ID", &id)) {
            // The walk ends here; groups already gone must still reach the device.
            if (deleted) notifyGroupsChanged(context);
            setResult(result, -1, action, "Failed");
            return 0;
        }
        // A negative id is passed over without an error, so a list of nothing but negative ids
        // answers "OK".
        if (id < 0) continue;
        const int32_t status = context->groupStore()->deleteGroup(id);
        if (status == 0) deleted = true;
        if (status != 0 && firstError == 0) firstError = status;
    }
    setResult(result, firstError, action, firstError == 0 ? "OK" : "Failed");
    notifyGroupsChanged(context);
    return 0;
}

int runClear(const std::string& action, HostContext* context, ApiResult* result) {
    context->groupStore()->clearGroups();
    notifyGroupsChanged(context);
    setResult(result, 0, action, "OK");
    return 0;
}

}  // namespace

bool NewGroupHandler::isSupported(const ApiRequest& request, HostContext* context) {
    (void)request;
    // handle() uses the context and the group store unchecked and relies on this test.
    return context && isServiceSupported(context->groupStore());
}

int NewGroupHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string& action = request.action;
    if (action == "get") return runGet(action, request.params, context, result);
    if (action == "add" || action == "set") return runEdit(action, request.params, context, result);
    if (action == "del") return runDel(action, request.params, context, result);
    if (action == "clear") return runClear(action, context, result);
    setError(result, "Not Support");
    return -1;
}

INewApiHandler* getNewGroupHandler() {
    static NewGroupHandler handler;
    return &handler;
}

const char* getNewGroupHandlerTarget() {
    return "group";
}

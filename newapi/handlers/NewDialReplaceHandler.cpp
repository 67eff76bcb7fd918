/*
 * Serves the dial-replace rules held in the host's store: reading, editing, clearing, exporting
 * and importing them. handle picks one run function by the action text, and that function fills
 * the result and returns a status. Changes go to the store first and are then committed, once per
 * request. Rules leave the store through a callback that turns each one into reply items, while
 * export and import pass through files. The run functions use the context and its store without
 * testing them, so isSupported has to hold before handle is called.
 */
#include "newapi/handlers/NewDialReplaceHandler.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/PhoneBookEntries.h"
#include "newapi/handlers/PageWindow.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const char kFailed[] = "Failed";
const char kArchiveName[] = "DialReplace.tgz";

// Null becomes an empty string, because building a std::string from a null pointer is undefined.
std::string text(const char* value) {
    return value ? std::string(value) : std::string();
}

// Owns the texts of one requested rule. The store takes entries made of bare pointers, so
// something has to keep the characters alive during the call.
struct RuleCopy {
    int32_t id = -1;
    int32_t line = 0;
    std::string prefix;
    std::string replace[5];
};

// idRead false: the item has an "ID" that does not read ("3abc", true), which
// names no rule; the id is then -1, as for a missing one.
RuleCopy ruleCopy(const ApiValue& item, bool* idRead) {
    RuleCopy copy;
    *idRead = readOptionalId(item, "ID", -1, &copy.id);
    copy.line = getInt(item, "Line", 0);
    copy.prefix = getString(item, "Prefix", "");
    // Members "Replace1" to "Replace5" land in replace[0] to replace[4].
    for (int i = 0; i < 5; ++i) copy.replace[i] = getString(item, "Replace" + std::to_string(i + 1), "");
    return copy;
}

// The entry borrows its pointers from copy, so copy must outlive it and stay unchanged while it is
// in use. The values are positional and follow the field order of DialReplaceEntry.
DialReplaceEntry ruleEntry(const RuleCopy& copy) {
    return DialReplaceEntry{copy.id,
                            copy.line,
                            copy.prefix.c_str(),
                            copy.replace[0].c_str(),
                            copy.replace[1].c_str(),
                            copy.replace[2].c_str(),
                            copy.replace[3].c_str(),
                            copy.replace[4].c_str()};
}

// State carried through the store's callback. index counts every rule offered, also those outside
// the page, while taken counts just those placed in items.
struct RuleCollector {
    int64_t index = 0;
    bool paged = false;
    int64_t first = 0;
    int64_t pageSize = kPageSize;
    int32_t taken = 0;
    ApiValue items = ApiValue::makeArray();
};

// Returns 1 on every path, so the store sees no difference between a rule that was skipped and one
// that was taken.
int collectRule(const DialReplaceEntry* entry, void* userData) {
    auto* collector = static_cast<RuleCollector*>(userData);
    if (!entry || !collector) return 1;
    // Counted before the page test, so that rules outside the page still add to the total.
    const int64_t index = collector->index++;
    // The window includes its start and excludes its end: with first 20 and a page size of 10,
    // indexes 20 to 29 pass. An unpaged request takes everything.
    if (collector->paged && (index < collector->first || index >= collector->first + collector->pageSize)) return 1;
    ApiValue item = ApiValue::makeObject();
    item.set("ID", intToString(entry->id));
    item.set("Line", intToString(entry->line));
    item.set("Prefix", text(entry->prefix));
    const char* const replaces[] = {entry->replace1, entry->replace2, entry->replace3, entry->replace4,
                                    entry->replace5};
    for (int i = 0; i < 5; ++i) item.set("Replace" + std::to_string(i + 1), text(replaces[i]));
    collector->items.append(std::move(item));
    ++collector->taken;
    return 1;
}

// num is the count of all rules seen; curPageNum is how many items this reply holds, not the
// number of the page.
ApiValue pageData(int32_t num, int32_t taken, ApiValue items) {
    ApiValue data = ApiValue::makeObject();
    data.set("num", ApiValue(num));
    data.set("curPageNum", ApiValue(taken));
    data.set("item", std::move(items));
    return data;
}

int runGet(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    RuleCollector collector;
    int32_t page = -1;
    // If getPage returns false, paged stays false and the whole list is returned.
    if (getPage(params, &page)) {
        collector.paged = true;
        collector.first = pageOffset(page);
    }
    // When the listing fails, rules already collected are dropped and the reply has zero counts
    // and an empty array.
    if (!context->dialReplaceStore()->listRules(collectRule, &collector)) {
        setResultData(result, -1, action, kFailed, pageData(0, 0, ApiValue::makeArray()));
        return -1;
    }
    // The counter has 64 bits and the reply field 32, so a larger count is capped instead of
    // wrapping.
    const int32_t seen = collector.index > INT32_MAX ? INT32_MAX : static_cast<int32_t>(collector.index);
    setResultData(result, 0, action, "OK", pageData(seen, collector.taken, std::move(collector.items)));
    return 0;
}

// Handles each item on its own: a failing one gets its own Ret and the loop goes on. Once the list
// has passed the check, the request as a whole answers "OK".
int runEdit(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    const ApiValue* items = findMember(params, "item");
    // A missing, non-array or empty "item" is refused before the store is touched.
    if (!items || items->kind() != ApiValueKind::Array || items->size() == 0) {
        setError(result, "error param");
        return -1;
    }
    // handle lets in just add, set and del, so neither flag being true means set.
    const bool add = action == "add";
    const bool del = action == "del";
    ApiValue replies = ApiValue::makeArray();
    replies.reserve(items->size());
    for (const ApiValue& element : items->elements()) {
        bool idRead = true;
        RuleCopy copy = ruleCopy(element, &idRead);
        // entry points into copy, so copy.prefix may be moved away only after the store calls
        // below.
        const DialReplaceEntry entry = ruleEntry(copy);
        // addRule receives the address of id and can put another value there for the reply; set
        // and del answer with the id that was asked for.
        int32_t id = copy.id;
        int32_t ret = -1;
        // An unreadable ID skips the store: "3abc" is answered with Ret -1 and ID "-1".
        if (idRead) {
            if (add)
                ret = context->dialReplaceStore()->addRule(&entry, &id);
            else if (del)
                ret = context->dialReplaceStore()->deleteRule(copy.id);
            else
                ret = context->dialReplaceStore()->updateRule(&entry);
        }
        ApiValue reply = ApiValue::makeObject();
        reply.set("Ret", ApiValue(ret));
        reply.set("ID", intToString(id));
        // The entry is done with: its prefix goes into the reply rather than a second copy.
        if (!del) reply.set("Prefix", std::move(copy.prefix));
        replies.append(std::move(reply));
    }
    // One commit covers the whole batch, after the last item, whether or not some items failed.
    context->dialReplaceStore()->commitRules();
    ApiValue data = ApiValue::makeObject();
    // Counts replies, failures included: three items with one failing still give 3, so the caller
    // must look at each Ret.
    data.set("num", ApiValue(static_cast<int32_t>(replies.size())));
    data.set("item", std::move(replies));
    setResultData(result, 0, action, "OK", std::move(data));
    return 0;
}

int runClear(const std::string& action, HostContext* context, ApiResult* result) {
    context->dialReplaceStore()->clearRules();
    context->dialReplaceStore()->commitRules();
    setResult(result, 0, action, "OK");
    return 0;
}

int runExport(const std::string& action, HostContext* context, ApiResult* result) {
    // The sizes 256 and 128 are repeated in the exportRules call and must change together with
    // these buffers.
    std::vector<char> path(256, '\0');
    std::vector<char> message(128, '\0');
    const int32_t ret = context->dialReplaceStore()->exportRules(path.data(), 256, message.data(), 128);
    // The length is limited to 255 characters, so a path without a terminator is not read past the
    // buffer. The zero fill makes an untouched buffer an empty string.
    const std::string produced(path.data(), strnlen(path.data(), path.size() - 1));
    const std::string note(message.data(), strnlen(message.data(), message.size() - 1));
    // A store failure keeps its own code, with the store's message if it left one and "Failed"
    // otherwise.
    if (ret != 0) {
        setResult(result, ret, action, note.empty() ? kFailed : note);
        return ret;
    }
    // The link is built only once the produced file has been published under the fixed archive
    // name.
    if (!publishExportFile(context, produced, kArchiveName, nullptr)) {
        setResult(result, -1, action, kFailed);
        return -1;
    }
    ApiValue data = ApiValue::makeObject();
    data.set("url", makeDownloadUrl(context, kArchiveName));
    setResultData(result, 0, action, "OK", data);
    return 0;
}

int runImport(const std::string& action, const ApiValue& params, HostContext* context, ApiResult* result) {
    const std::string path = getString(params, "uploadPath", "");
    if (path.empty()) {
        setResult(result, -1, action, "Upload Failed..\n");
        return -1;
    }
    if (path.find(".xml") == std::string::npos) {
        setResult(result, -1, action, "unspport file type..\n");
        return -1;
    }
    // Only a real upload may be imported and then deleted.
    IFileService* files = context->files();
    if (!isConfinedPath(path) || !files || !files->isValidUpload(path)) {
        setResult(result, -1, action, "Upload Failed..\n");
        return -1;
    }
    const int32_t ret = context->dialReplaceStore()->importRules(path.c_str());
    // Only an import that returned 0 is committed.
    if (ret == 0) context->dialReplaceStore()->commitRules();
    // The upload is deleted whether the import worked or not. The file service is fetched and
    // tested again after the store call; the assignment inside the condition is intended.
    if ((files = context->files())) files->deleteUploadedFile(path.c_str());
    setResult(result, ret, action, ret == 0 ? "OK" : "import failed...");
    return ret;
}

}  // namespace

bool NewDialReplaceHandler::isSupported(const ApiRequest& request, HostContext* context) {
    (void)request;
    // The context is tested first because the store is reached through it.
    return context && isServiceSupported(context->dialReplaceStore());
}

int NewDialReplaceHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    const std::string& action = request.action;
    if (action == "get") return runGet(action, request.params, context, result);
    if (action == "add" || action == "set" || action == "del") return runEdit(action, request.params, context, result);
    if (action == "clear") return runClear(action, context, result);
    if (action == "export") return runExport(action, context, result);
    if (action == "import") return runImport(action, request.params, context, result);
    setError(result, "Not Support");
    return -1;
}

INewApiHandler* getNewDialReplaceHandler() {
    // Built on the first call and shared by all callers, who must not delete it.
    static NewDialReplaceHandler handler;
    return &handler;
}

const char* getNewDialReplaceHandlerTarget() {
    return "dialreplace";
}

/*
 * Lists, deletes, clears and exports the call history. Listing and export both load every record
 * through queryAll, parse the request into a CallLogFilter once and test each record with
 * callLogPasses; the listing then cuts out one page, while the export formats the rows as CSV. An
 * export runs in a fixed order under the claim: query, write the CSV in the work directory, copy
 * it to the emptied export directory, pack that into the download directory and answer a URL. The
 * one piece of changeable shared state is the work directory, which a mutex guards.
 */
#include "newapi/handlers/NewCallLogHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <charconv>
#include <ctime>
#include <mutex>
#include <utility>

#include "newapi/ApiParams.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/DownloadHelpers.h"
#include "newapi/HostServices.h"
#include "newapi/LogEntries.h"
#include "newapi/NewApiLog.h"
#include "newapi/handlers/DataReplies.h"
#include "newapi/handlers/ExportClaim.h"
#include "newapi/handlers/RequestChecks.h"

namespace {

const int32_t kPageSize = 10;
const char kCsvName[] = "History.csv";
const char kCsvHeader[] =
    "id,Type,Status,Date,Time,LocalSipServer,LocalSipName,LocalPort,RemoteSipServer,RemoteSipName,RemotePort\n";
// The position is the type number, so "Missed" is 3. The same texts are matched against requests
// and sent in answers, so a changed spelling changes both.
const char* const kTypeNames[] = {"All", "Dialed", "Received", "Missed", "Forwarded", "Unknow"};

std::mutex workDirMutex;
std::string workDir = "/tmp";

// The match is exact, case included: "missed" gives 0 just as "All" does. Callers that must tell
// the two apart have to look at the name again, as clearTypeIndex does.
int32_t typeIndex(const std::string& name) {
    for (int32_t i = 0; i < 6; ++i)
        if (name == kTypeNames[i]) return i;
    return 0;
}

// The type a clear names: absent or empty is all calls. A listing reads an
// unknown type as all calls; a clear must not, or a misspelt or non-text
// type would wipe the whole history.
bool clearTypeIndex(const ApiValue* given, int32_t* index) {
    *index = 0;
    if (!given) return true;
    if (given->kind() != ApiValueKind::String) return false;
    const std::string name = given->asString();
    *index = typeIndex(name);
    // Index 0 alone is ambiguous, so the name decides. "Misssed" gives index 0, is not empty and
    // is not "All", so it is refused; "Missed" gives 3 and passes.
    return name.empty() || *index != 0 || name == kTypeNames[0];
}

// The range is checked before the array is indexed: -1 and 9 both read "Unknow", the same text as
// type 5.
const char* typeName(int32_t type) {
    return type >= 0 && type < 6 ? kTypeNames[type] : "Unknow";
}

// Unlike the listing, the CSV leaves the cell empty for 0, 5 and numbers outside the table.
const char* csvTypeName(int32_t type) {
    return type >= 1 && type <= 4 ? kTypeNames[type] : "";
}

// Building a std::string from a null pointer is undefined, so each text from the store passes
// through here first.
const char* textOf(const char* text) {
    return text ? text : "";
}

// Returns a reference into the record, so it is good only as long as that record lives.
const std::string& remoteName(const CallLogRecord& r) {
    return r.remoteDisplayName.empty() ? r.remoteSipName : r.remoteDisplayName;
}

// A call without a server repeats the name: "100" becomes "100@100", while with server "pbx" it
// becomes "100@pbx".
std::string remoteKey(const CallLogRecord& r) {
    return r.remoteSipName + "@" + (r.remoteSipServer.empty() ? r.remoteSipName : r.remoteSipServer);
}

int collectCall(const CallLogEntry* e, void* userData) {
    auto* list = static_cast<std::vector<CallLogRecord>*>(userData);
    if (!e || !list) return 0;
    // The braces fill CallLogRecord by position. The five leading numbers share a type, so
    // reordering the struct's fields would swap values here without a compile error.
    list->push_back(CallLogRecord{e->id, e->type, e->status, e->localPort, e->remotePort, textOf(e->date),
                                  textOf(e->time), textOf(e->localSipServer), textOf(e->localSipName),
                                  textOf(e->remoteSipServer), textOf(e->remoteSipName),
                                  textOf(e->remoteDisplayName), textOf(e->extra)});
    return 1;
}

// The store gets no filter, only its own query option, so callers must filter what arrives. On
// false they answer a failure and drop whatever was collected.
bool queryAll(HostContext* context, std::vector<CallLogRecord>* records) {
    const int32_t option = context->settings()->getCallLogQueryOption();
    return context->callLogStore()->queryCalls(option, collectCall, records);
}

// Reads a number the way strptime does: white space first, then 1 to
// maxDigits digits, stopping early once another digit would pass hi.
bool readNumber(const char*& p, int maxDigits, int lo, int hi, int* out) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Signs are refused. White space stays skipped even on failure, so a caller that may want to
    // go back must pass a copy of its pointer.
    if (*p < '0' || *p > '9') return false;
    int value = 0;
    // With hi 23, "29" reads 2, goes on since 20 <= 23, and fails as 29. "31" stops after 3, since
    // 30 is past 23, and leaves the "1" for the caller's next check.
    do {
        value = value * 10 + (*p++ - '0');
    } while (--maxDigits > 0 && value * 10 <= hi && *p >= '0' && *p <= '9');
    if (value < lo || value > hi) return false;
    *out = value;
    return true;
}

bool onlySpace(const char* p) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    return *p == '\0';
}

// Days from 1970-01-01 to a civil date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    y -= m <= 2;
    // Subtracting 399 first makes the division round down for negative years: January of year 0
    // becomes y = -1, which gives era -1 and year 399 within it.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, so doe is 135080; 4 * 146097 + 135080
    // - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// Gate for the path that exportCalls puts into "rm -rf" and "chmod -R". Besides being confined, it
// must contain "/CallLog": "/data/CallLog" meets that last condition, "/data" does not.
bool isSafeExportDir(const std::string& dir) {
    return dir != "/" && isConfinedPath(dir) && dir.find("/CallLog") != std::string::npos;
}

int get(const ApiRequest& request, HostContext* context, ApiResult* result) {
    int32_t page = -1;
    const bool hasPage = getPage(request.params, &page);
    // 64 bits: a huge page lies past the end instead of wrapping.
    const int64_t first = hasPage ? (static_cast<int64_t>(page) - 1) * kPageSize : 0;
    const CallLogFilter filter = callLogFilter(request.params);
    std::vector<CallLogRecord> records;
    if (!queryAll(context, &records)) {
        setPageResult(result, -1, request.action, "Failed", 0, ApiValue::makeArray());
        return 0;
    }
    const std::string address = deviceAddress(context, "");
    ApiValue items = ApiValue::makeArray();
    int64_t n = 0;
    for (const CallLogRecord& r : records) {
        if (!callLogPasses(filter, r)) continue;
        // n counts passing records only, so page 2 holds the matches at positions 10 to 19,
        // wherever they stand in the store's list.
        if (!hasPage || (n >= first && n < first + kPageSize)) {
            ApiValue item = ApiValue::makeObject();
            item.set("ID", intToString(r.id));
            item.set("Type", typeName(r.type));
            item.set("Date", r.date);
            item.set("Time", r.time);
            item.set("Name", remoteName(r));
            item.set("Num", remoteKey(r));
            // A call without a local server is shown with the device's own address on both sides
            // of the "@".
            item.set("LocalIdentity", r.localSipServer.empty() ? address + "@" + address
                                                               : r.localSipName + "@" + r.localSipServer);
            items.append(std::move(item));
        }
        // Counted for matches outside the page too, since the answer reports the total of all
        // matches.
        ++n;
    }
    setPageResult(result, 0, request.action, "OK", static_cast<int32_t>(n), std::move(items));
    return 0;
}

// The CSV is opened without following a symlink planted at its path.
bool writeCsvFile(const std::string& path, const std::vector<CallLogRecord>& records, const CallLogFilter& filter) {
    // O_TRUNC drops leftover content, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::FILE* file = ::fdopen(fd, "wb");
    // A failed fdopen does not take over the descriptor, so it is closed here; after a success
    // fclose closes both.
    if (!file) {
        ::close(fd);
        return false;
    }
    const bool written = writeCallLogCsv(file, records, filter);
    // fclose stands first so that it runs even when writing failed. Its result matters as well,
    // since buffered data may fail to reach the disk only then.
    return std::fclose(file) == 0 && written;
}

// The work file and the export directory are shared with the other
// transfers, hence the plug-in-wide claim. Every step that could leave an
// empty or stale archive behind is answered as a failure.
int exportCalls(const ApiRequest& request, HostContext* context, ApiResult* result) {
    // The object stays in scope until the function returns, so the steps from query to packing all
    // fall within its lifetime.
    const ExportClaim claim;
    if (!claim.held()) {
        setResultData(result, -1, request.action, "Failed", messageData(kFileBeingExported));
        return 0;
    }
    const CallLogFilter filter = callLogFilter(request.params);
    std::vector<CallLogRecord> records;
    // Queried before anything is removed: if the store fails, the files of an earlier export are
    // still there.
    if (!queryAll(context, &records)) {
        setResult(result, -1, request.action, "Failed");
        return 0;
    }
    const std::string csvPath = joinPath(callLogWorkDir(), kCsvName);
    // Removes a leftover, including a symlink, which writeCsvFile would refuse to open.
    context->system()->runCommand("rm -f " + shellQuote(csvPath));
    const std::string download = downloadDir(context);
    const std::string exportDir = readHostText(
        512, [context](char* buffer, int32_t size) { context->settings()->getCallLogExportDir(buffer, size); });
    // Must come before the first command that contains exportDir, because that directory's
    // contents are deleted below.
    if (!isSafeExportDir(exportDir)) {
        logError(context, "[NewCallLogHandler] unsafe call log export path=%s", exportDir.c_str());
        setResult(result, -1, request.action, "Failed");
        return 0;
    }
    if (download.empty()) {
        setResultData(result, -1, request.action, "Failed", messageData("failed to compress file"));
        return 0;
    }
    context->system()->runCommand("rm -f " + shellQuote(joinPath(download, kCsvName)));
    if (!writeCsvFile(csvPath, records, filter)) {
        setResult(result, -1, request.action, "Failed");
        return 0;
    }
    context->system()->runCommand("rm -rf " + shellQuote(exportDir) + "/*");
    if (!context->files()->exists(exportDir)) {
        context->system()->runCommand("mkdir -p " + shellQuote(exportDir));
        context->system()->runCommand("chmod -R 777 " + shellQuote(exportDir));
    }
    // The trailing slash makes cp insist on a directory. Without it, a missing directory would
    // become a plain file of that name and the copy would count as a success.
    int32_t ret = context->system()->runCommand("cp -av " + shellQuote(csvPath) + " " + shellQuote(exportDir + "/"));
    if (ret != 0) {
        logError(context, "[NewCallLogHandler] copy call log file failed ret=%d", ret);
        setResult(result, -1, request.action, "Failed");
        return 0;
    }
    ret = context->settings()->compressDirectory(exportDir, joinPath(download, "CallLog.tgz"));
    if (ret != 0) {
        // The host's own code is passed on as the result here, where the other failures answer -1.
        setResultData(result, ret, request.action, "Failed", messageData("failed to compress file"));
        return 0;
    }
    ApiValue data = ApiValue::makeObject();
    // The file name must match the archive packed into the download directory above.
    data.set("url", "http://" + deviceAddress(context, "127.0.0.1") + "/download/CallLog.tgz");
    setResultData(result, 0, request.action, "OK", data);
    return 0;
}

int clear(const ApiRequest& request, HostContext* context, ApiResult* result) {
    int32_t type = 0;
    // Checked before the store is touched: "Missed" clears with type 3, a missing "Type" with 0,
    // and a misspelt one clears nothing.
    if (!clearTypeIndex(findMember(request.params, "Type"), &type)) {
        setResult(result, -1, request.action, "Error Param");
        return 0;
    }
    context->callLogStore()->clearCalls(type);
    setResult(result, 0, request.action, "OK");
    return 0;
}

}  // namespace

void setCallLogWorkDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(workDirMutex);
    workDir = dir;
}

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new directory.
std::string callLogWorkDir() {
    std::lock_guard<std::mutex> lock(workDirMutex);
    return workDir;
}

int64_t standardOffsetWest() {
    ::tzset();
    // The global is set by tzset, so the call above has to come first. It counts seconds west: a
    // zone one hour east of UTC gives -3600.
    return static_cast<int64_t>(::timezone);
}

bool parseCallLogTime(const std::string& text, int64_t offsetWest, int64_t* seconds) {
    const char* p = text.c_str();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The steps run left to right and stop at the first mismatch. A text that ends early fails on
    // its NUL, so the pointer, by then one further, is never read.
    if (!readNumber(p, 4, 0, 9999, &year) || *p++ != '-' || !readNumber(p, 2, 1, 12, &month) || *p++ != '-' ||
        !readNumber(p, 2, 1, 31, &day))
        return false;
    // The longest of the three forms that matches wins; what follows it may
    // only be white space.
    const char* q = p;
    // The time is tried on a copy, so p still stands behind the date if it fails. For "2024-05-01
    // 8" the hour reads but no colon follows, and the check below then refuses the leftover " 8".
    if (readNumber(q, 2, 0, 23, &hour) && *q == ':' && readNumber(++q, 2, 0, 59, &minute)) {
        // A colon after the minutes demands seconds, so "08:30:" is refused. The limit of 61
        // leaves room for leap seconds.
        if (*q == ':' && !readNumber(++q, 2, 0, 61, &second)) return false;
        p = q;
    } else {
        hour = minute = 0;
    }
    // The output is written only past this point, so a failed parse leaves it alone. With offset
    // -3600, "1970-01-02" gives 86400 - 3600 = 82800.
    if (!onlySpace(p)) return false;
    *seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second + offsetWest;
    return true;
}

CallLogFilter callLogFilter(const ApiValue& params) {
    CallLogFilter filter;
    filter.type = typeIndex(getString(params, "Type", ""));
    const std::string start = getString(params, "TimeStart", "");
    const std::string end = getString(params, "TimeEnd", "");
    // Any non-empty bound makes the filter timed, even one that does not parse. Such a bound
    // limits nothing, but records then still need a readable date.
    filter.timed = !start.empty() || !end.empty();
    filter.offsetWest = filter.timed ? standardOffsetWest() : 0;
    // An empty text fails to parse, which leaves hasStart false and the range open on that side;
    // the end works the same way.
    filter.hasStart = parseCallLogTime(start, filter.offsetWest, &filter.start);
    filter.hasEnd = parseCallLogTime(end, filter.offsetWest, &filter.end);
    filter.nameOrNumber = getString(params, "NameOrNumber", "");
    return filter;
}

bool callLogPasses(const CallLogFilter& filter, const CallLogRecord& r) {
    if (filter.type != 0 && filter.type != 5 && r.type != filter.type) return false;
    if (filter.timed) {
        int64_t at = 0;
        // A record with a date but no time reads as midnight and is kept; one with an unreadable
        // date is dropped once a time filter is set.
        if (!parseCallLogTime(r.date + " " + r.time, filter.offsetWest, &at)) return false;
        // Both bounds are inclusive. An end of "2024-05-01" means midnight at the start of that
        // day, so a call at 09:00 that day lies past it.
        if ((filter.hasStart && at < filter.start) || (filter.hasEnd && at > filter.end)) return false;
    }
    // A case-sensitive substring match on the display name or on the "name@server" key; either one
    // is enough.
    if (!filter.nameOrNumber.empty() && r.remoteDisplayName.find(filter.nameOrNumber) == std::string::npos &&
        remoteKey(r).find(filter.nameOrNumber) == std::string::npos)
        return false;
    return true;
}

namespace {

bool isCsvSpecial(char c) {
    return c == ',' || c == '"' || c == '\r' || c == '\n';
}

// A phone number such as "+4930123" or "*21#" is left as it is.
bool isDialText(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (text[i] != '+' && text[i] != '*' && text[i] != '#' && (text[i] < '0' || text[i] > '9'))
            return false;
    return true;
}

// Names come from remote parties: a cell that a spreadsheet would take for a
// formula gets a leading "'", so opening the export evaluates nothing.
bool startsFormula(const char* text, std::size_t size) {
    if (size == 0) return false;
    const char c = text[0];
    const bool risky = c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
    // "+4930123" starts with a risky sign but is dial text and stays bare; "=1" and "-5" are
    // guarded, as neither "=" nor "-" belongs to dial text.
    return risky && !isDialText(text, size);
}

// Writes a field at p, which has room for twice its size plus three bytes.
char* putCsvField(char* p, const char* text, std::size_t size) {
    // The worst case is every character doubled, two quotes and the guard, hence twice the size
    // plus three. Nothing below checks the room, so callers must provide it.
    const bool guard = startsFormula(text, size);
    // Copied while scanning: fields are short, and most need no quotes.
    char* const start = p;
    if (guard) *p++ = '\'';
    std::size_t i = 0;
    while (i < size && !isCsvSpecial(text[i])) *p++ = text[i++];
    if (i == size) return p;
    // A special character turned up, so the field is written again from its start, over the bytes
    // copied so far.
    p = start;
    *p++ = '"';
    if (guard) *p++ = '\'';
    for (std::size_t i = 0; i < size; ++i) {
        // An inner quote is doubled, so a"b becomes "a""b".
        if (text[i] == '"') *p++ = '"';
        *p++ = text[i];
    }
    *p++ = '"';
    return p;
}

char* putCsvField(char* p, const std::string& text) {
    return putCsvField(p, text.data(), text.size());
}

// The longest 64-bit number takes 20 characters with its sign, so 24 bytes always suffice. No NUL
// is written.
char* putNumber(char* p, int64_t n) {
    return std::to_chars(p, p + 24, n).ptr;
}

}  // namespace

void appendCsvField(std::string& out, const std::string& field) {
    std::vector<char> room(2 * field.size() + 3);
    out.append(room.data(), putCsvField(room.data(), field));
}

// Rows are formatted straight into one reused buffer that goes out in
// chunks: memory stays bounded and no row costs an allocation of its own.
bool writeCallLogCsv(std::FILE* file, const std::vector<CallLogRecord>& records, const CallLogFilter& filter) {
    std::vector<char> buffer(128 * 1024);
    std::size_t used = 0;
    auto flush = [&]() {
        // A short write leaves the buffer marked empty as well, so the caller has to stop on
        // false.
        const bool ok = std::fwrite(buffer.data(), 1, used, file) == used;
        used = 0;
        return ok;
    };
    // The header's closing NUL is left out; with no passing record the file holds just this line.
    std::memcpy(buffer.data(), kCsvHeader, sizeof kCsvHeader - 1);
    used = sizeof kCsvHeader - 1;
    int64_t row = 0;
    for (const CallLogRecord& r : records) {
        if (!callLogPasses(filter, r)) continue;
        const char* type = csvTypeName(r.type);
        const std::size_t typeSize = std::strlen(type);
        const std::string& remote = remoteName(r);
        // Every text doubled, guarded and quoted, four numbers, ten commas and a line feed.
        const std::size_t bound = 2 * (typeSize + r.date.size() + r.time.size() + r.localSipServer.size() +
                                       r.localSipName.size() + r.remoteSipServer.size() + remote.size()) +
                                  7 * 3 + 4 * 24 + 11;
        if (used + bound > buffer.size()) {
            if (!flush()) return false;
            // Grown only after the flush, for a single row larger than the whole buffer. Resizing
            // may move the storage, so p is taken afterwards.
            if (bound > buffer.size()) buffer.resize(bound);
        }
        char* p = buffer.data() + used;
        // The "id" column is a running number over the rows written, not the record's own id.
        p = putNumber(p, ++row);
        *p++ = ',';
        p = putCsvField(p, type, typeSize);
        *p++ = ',';
        p = putNumber(p, r.status);
        *p++ = ',';
        p = putCsvField(p, r.date);
        *p++ = ',';
        p = putCsvField(p, r.time);
        *p++ = ',';
        p = putCsvField(p, r.localSipServer);
        *p++ = ',';
        p = putCsvField(p, r.localSipName);
        *p++ = ',';
        p = putNumber(p, r.localPort);
        *p++ = ',';
        p = putCsvField(p, r.remoteSipServer);
        *p++ = ',';
        p = putCsvField(p, remote);
        *p++ = ',';
        p = putNumber(p, r.remotePort);
        *p++ = '\n';
        used = static_cast<std::size_t>(p - buffer.data());
    }
    // Without fflush an error on data still held by stdio would go unnoticed here.
    return flush() && std::fflush(file) == 0;
}

// A refused or failed request usually still returns 0 and carries its code in the result; an
// unknown action returns -1.
int NewCallLogHandler::handle(const ApiRequest& request, HostContext* context, ApiResult* result) {
    if (request.action == "get") return get(request, context, result);
    // A garbage "ID" is refused like a missing one, so it never deletes record 0.
    if (request.action == "del")
        return deleteRecordById(request, result, [context](int32_t id) { return context->callLogStore()->deleteCall(id); });
    if (request.action == "clear") return clear(request, context, result);
    if (request.action == "export") return exportCalls(request, context, result);
    setError(result, "Not Support");
    return -1;
}

bool NewCallLogHandler::isSupported(const ApiRequest&, HostContext* context) {
    // The handler also uses the settings, system and file services.
    return isServiceSupported(context->callLogStore()) && context->settings() && context->system() &&
           context->files();
}

INewApiHandler* getNewCallLogHandler() {
    static NewCallLogHandler handler;
    return &handler;
}

const char* getNewCallLogHandlerTarget() {
    return "calllog";
}

/*
 * Decides whether a request may run and makes sure its result is filled in afterwards. dispatch
 * looks up the handler by target, checks the target and action against a fixed table, asks the
 * handler whether it supports the request, and only then runs it. Failing one of these checks
 * gives the same answer, with the cause told apart only in the log. The handler map has no lock,
 * so registration must be finished before several threads dispatch.
 */
#include "newapi/NewApiHandlerDispatcher.h"

#include "newapi/ApiResponse.h"
#include "newapi/NewApiLog.h"

namespace {

const char kNotSupport[] = "Not Support";
const char kHandlerFailed[] = "New api native handler failed";

// N is deduced from the array, so an action can be added to a list below without keeping a count
// in step.
template <std::size_t N>
std::set<std::string> actionSet(const char* const (&actions)[N]) {
    return makeActionSet(actions, N);
}

// Acts as an allow list: a pair missing here is refused even if a handler is registered for the
// target. The keys must equal the registered target names exactly, so a new target needs an entry
// both here and in newApiHandlerList.
DocumentedActions buildDocumentedActions() {
    static const char* const config[] = {"get", "set", "reset_factory", "reset_factory_except_data"};
    static const char* const system[] = {"info", "status", "reboot"};
    static const char* const time[] = {"get", "set"};
    static const char* const relay[] = {"get", "set", "status", "trig"};
    static const char* const input[] = {"get", "set", "status"};
    static const char* const sip[] = {"get", "set", "status"};
    static const char* const log[] = {"get", "set", "export", "clear"};
    static const char* const calllog[] = {"get", "del", "clear", "export"};
    static const char* const doorlog[] = {"get", "del", "clear", "export"};
    static const char* const eventlog[] = {"get", "export"};
    static const char* const user[] = {"get", "add", "set", "del", "clear", "export", "import"};
    static const char* const schedule[] = {"get", "add", "set", "del", "clear", "export", "import"};
    static const char* const group[] = {"get", "add", "set", "del", "clear"};
    static const char* const contact[] = {"get", "add", "set", "del", "clear"};
    static const char* const pcap[] = {"status", "start", "stop", "export"};
    static const char* const firmware[] = {"status", "prepare", "upload", "upgrade"};
    static const char* const filetool[] = {"import", "del"};
    static const char* const call[] = {"status", "dial", "hangup"};
    static const char* const dialreplace[] = {"get", "add", "set", "del", "clear", "import", "export"};
    static const char* const upgradeAdvance[] = {"export", "import"};
    return DocumentedActions{
        {"config", actionSet(config)},
        {"system", actionSet(system)},
        {"time", actionSet(time)},
        {"relay", actionSet(relay)},
        {"input", actionSet(input)},
        {"sip", actionSet(sip)},
        {"log", actionSet(log)},
        {"calllog", actionSet(calllog)},
        {"doorlog", actionSet(doorlog)},
        {"eventlog", actionSet(eventlog)},
        {"user", actionSet(user)},
        {"schedule", actionSet(schedule)},
        {"group", actionSet(group)},
        {"contact", actionSet(contact)},
        {"pcap", actionSet(pcap)},
        {"firmware", actionSet(firmware)},
        {"filetool", actionSet(filetool)},
        {"call", actionSet(call)},
        {"dialreplace", actionSet(dialreplace)},
        {"upgrade_advance", actionSet(upgradeAdvance)},
    };
}

// The format must hold exactly two %s, for the target and then the action, as both are passed
// whatever it says.
int refuse(HostContext* context, const char* format, const ApiRequest& request, ApiResult* result) {
    logError(context, format, request.target.c_str(), request.action.c_str());
    setError(result, kNotSupport);
    return -1;
}

}  // namespace

// A null array gives an empty set, null entries are skipped and repeated names collapse into one.
std::set<std::string> makeActionSet(const char* const* actions, std::size_t count) {
    std::set<std::string> set;
    for (std::size_t i = 0; actions && i < count; ++i)
        if (actions[i]) set.insert(actions[i]);
    return set;
}

const DocumentedActions& documentedActions() {
    // Static storage keeps the returned reference valid between calls.
    static const DocumentedActions table = buildDocumentedActions();
    return table;
}

// Both names are matched exactly, including case, so relay with trig passes while Relay with trig
// does not. An unknown target gives false.
bool isDocumentedAction(const ApiRequest& request) {
    const DocumentedActions& table = documentedActions();
    auto it = table.find(request.target);
    return it != table.end() && it->second.count(request.action) != 0;
}

bool NewApiHandlerDispatcher::registerHandler(const std::string& name, INewApiHandler* handler) {
    if (name.empty() || !handler) return false;
    // emplace leaves an existing entry alone and reports false in second, which is how a repeated
    // name is refused.
    return handlers_.emplace(name, handler).second;
}

INewApiHandler* NewApiHandlerDispatcher::findHandler(const std::string& target) const {
    auto it = handlers_.find(target);
    return it == handlers_.end() ? nullptr : it->second;
}

// Returns the handler's own code, or -1 for a refusal. That code can differ from result->retcode,
// since a nonzero retcode set by the handler is kept.
int NewApiHandlerDispatcher::dispatch(const ApiRequest& request, HostContext* context, ApiResult* result) {
    logTargetAction(context, "[NewApiHandlerDispatcher] dispatch ", request.target.c_str(), request.action.c_str());
    if (!result) return -1;
    INewApiHandler* handler = findHandler(request.target);
    if (!handler)
        return refuse(context, "[NewApiHandlerDispatcher] no handler target=%s action=%s", request, result);
    if (!isDocumentedAction(request))
        return refuse(context, "[NewApiHandlerDispatcher] undocumented target/action target=%s action=%s",
                      request, result);
    // No handler ever runs without a context: every host call goes through it.
    if (!context || !handler->isSupported(request, context))
        return refuse(context, "[NewApiHandlerDispatcher] unsupported target=%s action=%s", request, result);

    const int r = handler->handle(request, context, result);
    // The handler failed without saying why, so the whole answer is built here from its code and a
    // general message.
    if (r != 0 && isResultEmpty(*result)) {
        setResult(result, r, actionLabel(request), kHandlerFailed);
        return r;
    }
    // Keeps a failure from looking like success: if the handler returns -1 but left retcode at 0,
    // retcode becomes -1 and the kind Failed. If it had set retcode to 5, both fields stay as they
    // are.
    if (r != 0 && result->retcode == 0) {
        result->retcode = r;
        result->kind = ApiResultKind::Failed;
    }
    // Fills in a message only where the handler left none, so its own wording is kept.
    if (result->message.empty()) result->message = r != 0 ? kHandlerFailed : "OK";
    return r;
}

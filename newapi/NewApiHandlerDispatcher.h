#pragma once
// Routes a request to the handler of its target, but only for the documented
// target/action pairs and only when the host offers the target.

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "newapi/INewApiHandler.h"

class NewApiHandlerDispatcher {
public:
    // False for an empty name, a null handler or a name already taken; the
    // first registration stays. Handlers are borrowed, never deleted here.
    bool registerHandler(const std::string& name, INewApiHandler* handler);
    INewApiHandler* findHandler(const std::string& target) const;
    int dispatch(const ApiRequest& request, HostContext* context, ApiResult* result);

private:
    std::map<std::string, INewApiHandler*> handlers_;
};

using DocumentedActions = std::map<std::string, std::set<std::string>>;

// Built once, safely under concurrent first calls, and never changed.
const DocumentedActions& documentedActions();
bool isDocumentedAction(const ApiRequest& request);
std::set<std::string> makeActionSet(const char* const* actions, std::size_t count);

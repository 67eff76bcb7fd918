#pragma once
// Target "filetool": installing uploaded device files (face pictures and
// other destinations) and deleting them.

#include <string>

#include "newapi/INewApiHandler.h"

class NewFileToolHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

// An upload name as the web page encodes it: after "filename__UTF-8__",
// "_" and two hex digits stand for a byte. Never longer than the text, and
// an escape that would give a NUL byte is kept as it stands.
std::string decodeUploadName(const std::string& text);

INewApiHandler* getNewFileToolHandler();
const char* getNewFileToolHandlerTarget();

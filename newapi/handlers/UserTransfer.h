#pragma once
// The user target's file actions: exports packed into the download
// directory, QR-code images, and imports handed to the host's importers.

#include "newapi/ApiRecords.h"
#include "newapi/HostContext.h"

int exportUserFiles(const ApiRequest& request, HostContext* context, ApiResult* result);
int importUserFiles(const ApiRequest& request, HostContext* context, ApiResult* result);

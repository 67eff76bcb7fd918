#pragma once
// Target "schedule": the door schedules that users' access rights refer to.
// Lists them, edits them in batches, clears, exports and imports them through
// the host's schedule store. Only local schedules are written.

#include "newapi/INewApiHandler.h"

class NewScheduleHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override;
    bool isSupported(const ApiRequest& request, HostContext* context) override;
};

INewApiHandler* getNewScheduleHandler();
const char* getNewScheduleHandlerTarget();

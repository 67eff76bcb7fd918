#pragma once
// Answers that several data handlers build alike.

#include <cstdint>
#include <string>

#include "newapi/ApiRecords.h"
#include "newapi/ApiResponse.h"
#include "newapi/handlers/RequestChecks.h"

// data {"num": num, "curPageNum": items' count, "item": items}.
void setPageResult(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message,
                   int32_t num, ApiValue items);
// {"message": message}, the data of several failures.
ApiValue messageData(const char* message);

// del of one record by "ID": a missing or garbage id answers -1 "Error
// Param" without asking the store; otherwise the store's status, with "OK"
// or "Failed".
template <typename Delete>
int deleteRecordById(const ApiRequest& request, ApiResult* result, Delete deleteRecord) {
    int32_t id = 0;
    if (!readDeleteId(request.params, "ID", &id)) {
        setResult(result, -1, request.action, "Error Param");
        return 0;
    }
    const int32_t ret = deleteRecord(id);
    setResult(result, ret, request.action, ret == 0 ? "OK" : "Failed");
    return 0;
}

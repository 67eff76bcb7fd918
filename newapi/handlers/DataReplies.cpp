/*
 * Builds the answer data shared by several data handlers.
 */
#include "newapi/handlers/DataReplies.h"

#include <utility>

void setPageResult(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message,
                   int32_t num, ApiValue items) {
    ApiValue data = ApiValue::makeObject();
    data.set("num", num);
    // Read before items is moved from: after the move the page count would no longer be reliable.
    data.set("curPageNum", static_cast<int32_t>(items.size()));
    data.set("item", std::move(items));
    setResultData(result, retcode, action, message, std::move(data));
}

ApiValue messageData(const char* message) {
    ApiValue data = ApiValue::makeObject();
    data.set("message", message);
    return data;
}

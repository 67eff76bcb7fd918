#pragma once
// Filling results and turning them into the response envelope
// {"retcode", "action", "message", "data"}.

#include <cstddef>
#include <cstdint>
#include <string>

#include "newapi/ApiRecords.h"
#include "newapi/JsonBridge.h"

// *paramsStatus, when given, tells whether the parameter text was refused,
// and why (see parseJsonText); the target's and action's shares count, and
// text that parses to anything but an Object is refused too. Refused text
// gives an empty Object. A host text past kMaxHostTextLength refuses the
// request before anything is copied.
ApiRequest requestFromView(const ApiRequestView& view, ParamsStatus* paramsStatus = nullptr);
// The first of view's host texts (target, action, requester, session id,
// host texts 3 to 6) longer than kMaxHostTextLength, by name, or null;
// *length, when given, tells how long it is.
const char* overlongHostText(const ApiRequestView& view, std::size_t* length);
// What a request holds of its own texts, each within kMaxHostTextLength: its
// copies, those of its answer and of the log line that carries the most.
uint64_t hostTextsHeapBytes(const ApiRequest& request);
// Copies text cut to capacity - 1 bytes plus a NUL; nothing for a null
// buffer or a capacity below 1.
void copyToBuffer(const std::string& text, char* buffer, int32_t capacity);
// Always sets textSize to the whole text's length plus 1, so a caller can
// learn the size it needs or see that the answer was cut.
void writeViewText(ApiResultView* view, const std::string& text);

ApiValue makeEnvelope(int32_t retcode, const std::string& action, const std::string& message);
// The builders do nothing for a null result.
void setResult(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message);
// "unknow" is on the wire; the facade puts the request's label in its place.
void setError(ApiResult* result, const std::string& message);
void setResultData(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message,
                   const ApiValue& data);
// As above, taking data over without copying its subtree.
void setResultData(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message,
                   ApiValue&& data);

// The action text, or the decimal action code when it is empty or "unknow".
std::string actionLabel(const ApiRequest& request);
bool isResultEmpty(const ApiResult& result);
ApiValue fillMissingAction(const ApiValue& body, const std::string& label);
ApiValue fillMissingAction(ApiValue&& body, const std::string& label);
std::string buildResponseText(const ApiRequest& request, const ApiResult& result);
// As above, consuming the result's body.
std::string buildResponseText(const ApiRequest& request, ApiResult&& result);
// buildResponseText then writeViewText, consuming the result's body.
void writeResponseView(ApiResultView* view, const ApiRequest& request, ApiResult&& result);

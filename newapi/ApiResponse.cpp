#include "newapi/ApiResponse.h"

#include <cstring>
#include <limits>
#include <utility>

#include "newapi/ApiParams.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiLog.h"
#include "newapi/handlers/RequestShares.h"

namespace {

const char kUnknownAction[] = "unknow";

std::string textOrEmpty(const char* text) {
    return text ? std::string(text) : std::string();
}

// The longest fixed part of a log line that carries a request's texts.
constexpr uint64_t kLineRoom = 128;

bool fitsHostText(const char* text) {
    return !text || strnlen(text, kMaxHostTextLength + 1) <= static_cast<std::size_t>(kMaxHostTextLength);
}

// The envelope around a body that is not one already.
std::string buildPlainResponseText(const ApiRequest& request, const ApiResult& result);

}  // namespace

const char* overlongHostText(const ApiRequestView& view, std::size_t* length) {
    const std::pair<const char*, const char*> texts[] = {
        {"target", view.target},         {"action", view.action},         {"requester", view.requester},
        {"session id", view.sessionId},  {"host text 3", view.hostText3}, {"host text 4", view.hostText4},
        {"host text 5", view.hostText5}, {"host text 6", view.hostText6}};
    for (const auto& text : texts) {
        if (fitsHostText(text.second)) continue;
        if (length) *length = std::strlen(text.second);
        return text.first;
    }
    return nullptr;
}

uint64_t hostTextsHeapBytes(const ApiRequest& request) {
    uint64_t bytes = 0;
    for (const std::string* text :
         {&request.target, &request.action, &request.requester, &request.sessionId, &request.hostText3,
          &request.hostText4, &request.hostText5, &request.hostText6})
        bytes += textHeapBytes(text->size());
    // Its answer holds the action twice while it is written: as its member and as the label.
    bytes += 2 * textHeapBytes(request.action.size());
    // One log line at a time carries target and action, or the session id,
    // whole, and its escaped form beside it where they hold a control byte.
    uint64_t raw = kLineRoom;
    uint64_t escaped = kLineRoom;
    for (const std::string* text : {&request.target, &request.action, &request.sessionId}) {
        raw += text->size();
        escaped += escapedLogLength(text->data(), text->size());
    }
    bytes += heapBlockBytes(raw + 1);
    if (escaped > raw) bytes += heapBlockBytes(escaped + 1);
    return bytes;
}

ApiRequest requestFromView(const ApiRequestView& view, ParamsStatus* paramsStatus) {
    ParamsStatus ignored;
    ParamsStatus& status = paramsStatus ? *paramsStatus : ignored;
    ApiRequest request;
    request.hostInt0 = view.hostInt0;
    request.actionCode = view.actionCode;
    request.hostInt2 = view.hostInt2;
    request.hostInt3 = view.hostInt3;
    request.fromApi = view.fromApi != 0;
    request.hostFlag1 = view.hostFlag1 != 0;
    request.hostFlag2 = view.hostFlag2 != 0;
    // Measured before anything is copied; a refused request keeps only an
    // action that fits, for its answer.
    if (overlongHostText(view, nullptr)) {
        if (fitsHostText(view.action)) request.action = textOrEmpty(view.action);
        status = ParamsStatus::HostTextTooLong;
        return request;
    }
    request.target = textOrEmpty(view.target);
    request.action = textOrEmpty(view.action);
    request.requester = textOrEmpty(view.requester);
    request.sessionId = textOrEmpty(view.sessionId);
    request.hostText3 = textOrEmpty(view.hostText3);
    request.hostText4 = textOrEmpty(view.hostText4);
    request.hostText5 = textOrEmpty(view.hostText5);
    request.hostText6 = textOrEmpty(view.hostText6);
    ParamShares shares = requestShares(request.target, request.action);
    shares.texts = hostTextsHeapBytes(request);
    request.params = parseJsonText(view.paramsJson, &status, shares);
    // A list, a number or a text would reach a handler as no parameters at
    // all, which a clear reads as "everything".
    if (request.params.kind() != ApiValueKind::Object) {
        status = ParamsStatus::NotObject;
        request.params = ApiValue::makeObject();
    }
    return request;
}

void copyToBuffer(const std::string& text, char* buffer, int32_t capacity) {
    if (!buffer || capacity <= 0) return;
    std::size_t n = text.size();
    if (n > static_cast<std::size_t>(capacity) - 1) n = static_cast<std::size_t>(capacity) - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

namespace {

void setViewTextSize(ApiResultView* view, std::size_t length) {
    const std::size_t need = length + 1;
    const std::size_t most = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
    view->textSize = static_cast<int32_t>(need > most ? most : need);
}

}  // namespace

void writeViewText(ApiResultView* view, const std::string& text) {
    if (!view) return;
    copyToBuffer(text, view->text, view->textSize);
    setViewTextSize(view, text.size());
}

namespace {

ApiValue makeEnvelope(int32_t retcode, const std::string& action, const std::string& message, ApiValue&& data) {
    ApiValue envelope = ApiValue::makeObject();
    envelope.set("retcode", ApiValue(retcode));
    envelope.set("action", ApiValue(action));
    envelope.set("message", ApiValue(message));
    envelope.set("data", std::move(data));
    return envelope;
}

void setResult(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message,
               ApiValue&& data) {
    result->kind = retcode != 0 ? ApiResultKind::Failed : ApiResultKind::Ok;
    result->retcode = retcode;
    result->message = message;
    result->body = makeEnvelope(retcode, action, message, std::move(data));
}

}  // namespace

ApiValue makeEnvelope(int32_t retcode, const std::string& action, const std::string& message) {
    return makeEnvelope(retcode, action, message, ApiValue::makeObject());
}

void setResult(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message) {
    if (!result) return;
    setResult(result, retcode, action, message, ApiValue::makeObject());
}

void setError(ApiResult* result, const std::string& message) {
    setResult(result, -1, kUnknownAction, message);
}

void setResultData(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message,
                   const ApiValue& data) {
    if (!result) return;
    // Copy first: data may live inside the body that setResult replaces.
    setResultData(result, retcode, action, message, ApiValue(data));
}

void setResultData(ApiResult* result, int32_t retcode, const std::string& action, const std::string& message,
                   ApiValue&& data) {
    if (!result) return;
    // Taken out first: data may live inside the body that setResult replaces.
    ApiValue taken(std::move(data));
    setResult(result, retcode, action, message, std::move(taken));
}

std::string actionLabel(const ApiRequest& request) {
    if (request.action.empty() || request.action == kUnknownAction) return intToString(request.actionCode);
    return request.action;
}

bool isResultEmpty(const ApiResult& result) {
    return result.kind == ApiResultKind::Ok && result.retcode == 0 && result.message.empty() &&
           result.body.kind() == ApiValueKind::Object && result.body.size() == 0 && result.filePath.empty() &&
           result.fileName.empty() && result.contentType.empty();
}

ApiValue fillMissingAction(const ApiValue& body, const std::string& label) {
    return fillMissingAction(cloneValue(body), label);
}

ApiValue fillMissingAction(ApiValue&& body, const std::string& label) {
    // Cut like a clone, so both overloads answer the same.
    ApiValue copy = containsNul(body) ? cloneValue(body) : ApiValue(std::move(body));
    if (copy.kind() != ApiValueKind::Object) return copy;
    const ApiValue* action = copy.find("action");
    if (!action || (action->kind() == ApiValueKind::String &&
                    (action->asString().empty() || action->asString() == kUnknownAction)))
        copy.set("action", ApiValue(label));
    return copy;
}

namespace {

// A body the handler built as a whole envelope goes out as it stands.
bool isEnvelope(const ApiValue& body) {
    return body.has("retcode") && body.has("message");
}

}  // namespace

std::string buildResponseText(const ApiRequest& request, const ApiResult& result) {
    if (isEnvelope(result.body)) {
        return writeValueText(fillMissingAction(result.body, actionLabel(request)));
    }
    return buildPlainResponseText(request, result);
}

std::string buildResponseText(const ApiRequest& request, ApiResult&& result) {
    if (isEnvelope(result.body)) {
        return writeValueText(fillMissingAction(std::move(result.body), actionLabel(request)));
    }
    return buildPlainResponseText(request, result);
}

void writeResponseView(ApiResultView* view, const ApiRequest& request, ApiResult&& result) {
    if (!view) return;
    if (isEnvelope(result.body)) {
        // Straight into the host's buffer: no text of its own to build and copy.
        const ApiValue body = fillMissingAction(std::move(result.body), actionLabel(request));
        const std::size_t capacity = view->textSize > 0 ? static_cast<std::size_t>(view->textSize) : 0;
        setViewTextSize(view, writeValueInto(body, view->text, capacity));
        return;
    }
    writeViewText(view, buildPlainResponseText(request, result));
}

namespace {

std::string buildPlainResponseText(const ApiRequest& request, const ApiResult& result) {
    const std::string label = actionLabel(request);
    std::string message = result.message;
    if (message.empty()) message = result.retcode != 0 ? "Failed" : "OK";
    // Built by hand: the writer keeps this insertion order.
    JsonNodePtr tree = newObjectNode();
    objectPush(tree.get(), "retcode", newIntegerNode(result.retcode));
    objectPush(tree.get(), "action", newStringNode(label.c_str()));
    objectPush(tree.get(), "message", newStringNode(message.c_str()));
    if (result.body.kind() != ApiValueKind::Null) objectPush(tree.get(), "data", toJsonValue(result.body));
    return serializeJson(tree.get());
}

}  // namespace

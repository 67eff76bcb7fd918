#pragma once
// Runs one request through a facade with the registered handlers, as a host
// would (the flat view in, JSON text out), and keeps what the tests of a handler compare: the return value,
// the response text and the host calls in order. The logger's lines and the
// availability checks are left out of the calls; tests read the log lines
// through FakeHost::errorLines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "support/FakeHost.h"

namespace testsupport {

struct HandlerRun {
    int rc;
    std::string text;
    std::vector<std::string> calls;
};

inline ApiRequest apiRequest(const std::string& target, const std::string& action,
                             const char* paramsJson = nullptr) {
    ApiRequest request;
    request.target = target;
    request.action = action;
    request.params = parseJsonText(paramsJson);
    return request;
}

// The response text of an envelope, keys in the order they are sent.
inline std::string answer(const std::string& action, const std::string& message, int retcode,
                          const std::string& data = "{}") {
    return R"({ "action": ")" + action + R"(", "data": )" + data + R"(, "message": ")" + message +
           R"(", "retcode": )" + std::to_string(retcode) + " }";
}

// An input of the view fuzzer: target, action and parameter text, NUL-separated.
inline std::string viewSeed(const std::string& target, const std::string& action, const std::string& params) {
    return target + '\0' + action + '\0' + params;
}

// The request goes in as a host's flat view, its parameters as JSON text.
inline HandlerRun runHandler(FakeHost& host, const ApiRequest& request) {
    static NewApiCbb cbb;
    host.clearJournal();
    const std::string params = serializeJson(toJsonValue(request.params).get());
    const ApiRequestView in{request.target.c_str(),    request.action.c_str(),    request.hostInt0,
                            request.actionCode,        request.hostInt2,          request.hostInt3,
                            request.fromApi ? 1 : 0,   request.hostFlag1 ? 1 : 0, request.hostFlag2 ? 1 : 0,
                            request.requester.c_str(), request.sessionId.c_str(), request.hostText3.c_str(),
                            request.hostText4.c_str(), request.hostText5.c_str(), request.hostText6.c_str(),
                            params.c_str()};
    std::vector<char> text(1 << 16, '\0');
    ApiResultView view{0, 0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0, nullptr, 0};
    HandlerRun run;
    run.rc = cbb.handleView(&in, &host, &view);
    run.text = text.data();
    for (const std::string& line : host.journal()) {
        if (line.compare(0, 7, "logger.") == 0) continue;
        if (line.find(".isSupported()") != std::string::npos) continue;
        run.calls.push_back(line);
    }
    return run;
}

// The parsed answer of one request sent as a flat view with its parameter
// text as given; unlike runHandler it leaves the journal alone.
struct ViewReply {
    int rc = 0;
    ApiValue body;
    int32_t retcode() const { return body.find("retcode") ? body.find("retcode")->asInt() : -999; }
    std::string message() const { return body.find("message") ? body.find("message")->asString() : ""; }
    const ApiValue& data() const { return *body.find("data"); }
    // A text member of "data", "<none>" when it is missing.
    std::string dataText(const char* key) const {
        const ApiValue* value = body.find("data") ? body.find("data")->find(key) : nullptr;
        return value ? value->asString() : "<none>";
    }
    std::string dataJson() const { return serializeJson(toJsonValue(body.find("data") ? data() : body).get()); }
};

inline ViewReply runView(INewApiCbb& cbb, HostContext* host, const char* target, const std::string& action,
                         const std::string& params) {
    const ApiRequestView request{target,  action.c_str(), -1,      -1,      0,      0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, nullptr,        nullptr, nullptr, params.c_str()};
    std::vector<char> text(1 << 20, '\0');
    ApiResultView view{0, 0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0, nullptr, 0};
    ViewReply reply;
    reply.rc = cbb.handleView(&request, host, &view);
    reply.body = parseJsonText(text.data());
    return reply;
}

// The text of an envelope as the facade writes it; data is JSON text.
inline std::string envelopeText(const std::string& action, const std::string& data, const std::string& message,
                                int retcode) {
    return "{ \"action\": \"" + action + "\", \"data\": " + data + ", \"message\": \"" + message +
           "\", \"retcode\": " + std::to_string(retcode) + " }";
}

// Ids that name no record: a text that is a number only in part, a Bool, a
// fraction, a number whose low 32 bits are 3. Each must leave the host
// untouched where it names what to act on.
inline std::vector<std::string> unreadableIds() {
    return {R"("3abc")", "true", R"("7; DROP")", R"(" 3")", R"("3.9")", "4294967299"};
}
// The same record 3 written as a client may write it.
inline std::vector<std::string> cleanIdsOf3() {
    return {"3", R"("3")", R"("+3")"};
}
// params with every "$ID" replaced by the JSON text id.
inline std::string withId(std::string params, const std::string& id) {
    std::size_t at = 0;
    while ((at = params.find("$ID", at)) != std::string::npos) {
        params.replace(at, 3, id);
        at += id.size();
    }
    return params;
}

// A handler asked directly for an action it does not answer: -1 and
// "Not Support", without asking the host anything.
inline void expectActionRefused(INewApiHandler* handler, const std::string& target, const std::string& action) {
    FakeHost host;
    ApiResult result;
    EXPECT_EQ(handler->handle(apiRequest(target, action), &host, &result), -1) << target << " " << action;
    EXPECT_EQ(result.message, "Not Support") << target << " " << action;
    EXPECT_TRUE(host.journal().empty()) << target << " " << action;
}

// The journal line of the check that publishing runs on its target before
// replacing it: a regular file or nothing, never a link.
inline std::string publishTargetCheck(const std::string& path) {
    const std::string q = "'" + path + "'";
    return "system.runCommand(\"test \\! -L " + q + " -a \\( \\! -e " + q + " -o -f " + q + " \\)\")";
}

}  // namespace testsupport

#include <gtest/gtest.h>

#include <json-parser/json.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/HostServices.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "newapi/NewApiLog.h"
#include "support/FakeHost.h"

using testsupport::FakeHost;

int fuzzNewApiView(const uint8_t* data, size_t size);

namespace {

// A handler whose behaviour each test chooses; it asks the phone service for
// availability the way real handlers ask theirs.
class StubHandler : public INewApiHandler {
public:
    std::function<int(const ApiRequest&, HostContext*, ApiResult*)> onHandle;
    std::function<void()> onSupported;
    std::atomic<int> handled{0};
    std::atomic<int> asked{0};

    int handle(const ApiRequest& request, HostContext* context, ApiResult* result) override {
        ++handled;
        return onHandle ? onHandle(request, context, result) : 0;
    }
    bool isSupported(const ApiRequest&, HostContext* context) override {
        ++asked;
        if (onSupported) onSupported();
        return isServiceSupported(context->phone());
    }
};

ApiRequest makeRequest(const std::string& target, const std::string& action, int32_t code = -1) {
    ApiRequest request;
    request.target = target;
    request.action = action;
    request.actionCode = code;
    return request;
}

struct Answer {
    int rc;
    ApiResultView view;
    std::string text;
};

Answer runView(INewApiCbb& cbb, const ApiRequest& request, HostContext* context) {
    std::vector<char> text(4096, '\0');
    Answer answer{};
    answer.view.text = text.data();
    answer.view.textSize = static_cast<int32_t>(text.size());
    answer.rc = cbb.handleIntoView(request, context, &answer.view);
    answer.view.text = nullptr;
    answer.text = text.data();
    return answer;
}

const char kInfo[] = R"({ "action": "info", "data": {}, "message": "Not Support", "retcode": -1 })";

struct DispatchCase {
    const char* name;
    const char* target;
    const char* action;
    bool supported;
    std::function<int(const ApiRequest&, HostContext*, ApiResult*)> onHandle;
    int rc;
    ApiResultKind kind;
    int32_t retcode;
    std::string message;
    std::string text;
    std::string errorLine;
    int handled;
};

TEST(NewApiCbbTest, DispatchRefusalsAndPostProcessing) {
    const std::vector<DispatchCase> cases = {
        {"no handler", "System", "info", true, nullptr, -1, ApiResultKind::Failed, -1, "Not Support", kInfo,
         "[NewApiHandlerDispatcher] no handler target=System action=info", 0},
        {"undocumented", "system", "set", true, nullptr, -1, ApiResultKind::Failed, -1, "Not Support",
         R"({ "action": "set", "data": {}, "message": "Not Support", "retcode": -1 })",
         "[NewApiHandlerDispatcher] undocumented target/action target=system action=set", 0},
        {"empty action", "system", "", true, nullptr, -1, ApiResultKind::Failed, -1, "Not Support",
         R"({ "action": "-1", "data": {}, "message": "Not Support", "retcode": -1 })",
         "[NewApiHandlerDispatcher] undocumented target/action target=system action=", 0},
        {"unsupported", "system", "info", false, nullptr, -1, ApiResultKind::Failed, -1, "Not Support", kInfo,
         "[NewApiHandlerDispatcher] unsupported target=system action=info", 0},
        {"failed, wrote nothing", "system", "info", true, [](auto&, auto, auto) { return -5; }, -5,
         ApiResultKind::Failed, -5, "New api native handler failed",
         R"({ "action": "info", "data": {}, "message": "New api native handler failed", "retcode": -5 })", "",
         1},
        {"ok, wrote nothing", "system", "info", true, nullptr, 0, ApiResultKind::Ok, 0, "OK",
         R"({ "retcode": 0, "action": "info", "message": "OK", "data": {} })", "", 1},
        {"failed over an ok envelope", "system", "info", true,
         [](auto&, auto, ApiResult* r) {
             setResult(r, 0, "info", "OK");
             return -3;
         },
         -3, ApiResultKind::Failed, -3, "OK",
         R"({ "action": "info", "data": {}, "message": "OK", "retcode": 0 })", "", 1},
        {"failed, empty message", "system", "info", true,
         [](auto&, auto, ApiResult* r) {
             r->retcode = -7;
             r->kind = ApiResultKind::Failed;
             return -2;
         },
         -2, ApiResultKind::Failed, -7, "New api native handler failed",
         R"({ "retcode": -7, "action": "info", "message": "New api native handler failed", "data": {} })", "",
         1},
        {"handler throws", "system", "info", true,
         [](auto&, auto, ApiResult* r) -> int {
             setResult(r, 0, "info", "half");
             throw std::runtime_error("boom");
         },
         -1, ApiResultKind::Failed, -1, "New api native handler failed",
         R"({ "action": "info", "data": {}, "message": "New api native handler failed", "retcode": -1 })",
         "[NewApiCbb] exception target=system action=info: boom", 1},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        StubHandler handler;
        handler.onHandle = c.onHandle;
        NewApiCbb cbb({{"system", &handler}});
        FakeHost host;
        host.setSupported("phone", c.supported);
        const ApiRequest request = makeRequest(c.target, c.action);

        ApiResult result = cbb.handle(request, &host);
        EXPECT_EQ(c.kind, result.kind);
        EXPECT_EQ(c.retcode, result.retcode);
        EXPECT_EQ(c.message, result.message);

        host.clearJournal();
        Answer answer = runView(cbb, request, &host);
        EXPECT_EQ(c.rc, answer.rc);
        EXPECT_EQ(static_cast<int32_t>(c.kind), answer.view.kind);
        EXPECT_EQ(c.retcode, answer.view.retcode);
        EXPECT_EQ(c.text, answer.text);
        EXPECT_EQ(static_cast<int32_t>(c.text.size() + 1), answer.view.textSize);
        EXPECT_EQ(2 * c.handled, handler.handled.load());

        const std::string trace =
            std::string("NewApiCbb facade hit target=") + c.target + " action=" + c.action;
        const std::string dispatch =
            std::string("[NewApiHandlerDispatcher] dispatch target=") + c.target + " action=" + c.action;
        EXPECT_EQ((std::vector<std::string>{trace, dispatch}), host.infoLines());
        EXPECT_EQ(c.errorLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.errorLine},
                  host.errorLines());
    }
}

TEST(NewApiCbbTest, UndocumentedActionNeverAsksAvailability) {
    StubHandler handler;
    NewApiCbb cbb({{"system", &handler}, {"call", &handler}});
    FakeHost host;
    EXPECT_EQ(-1, runView(cbb, makeRequest("system", "unknow", 12), &host).rc);
    EXPECT_EQ(R"({ "action": "12", "data": {}, "message": "Not Support", "retcode": -1 })",
              runView(cbb, makeRequest("system", "unknow", 12), &host).text);
    EXPECT_EQ(-1, runView(cbb, makeRequest("call", "Dial"), &host).rc);
    EXPECT_EQ(0, handler.asked.load());
    EXPECT_EQ(0, runView(cbb, makeRequest("call", "dial"), &host).rc);
    EXPECT_EQ(1, handler.asked.load());
}

TEST(NewApiCbbTest, FileAnswerGoesIntoTheViewBuffers) {
    StubHandler handler;
    handler.onHandle = [](auto&, auto, ApiResult* r) {
        r->kind = ApiResultKind::File;
        r->message = "sending";
        r->filePath = "/tmp/export/config.tgz";
        r->fileName = "config.tgz";
        r->contentType = "application/octet-stream";
        return 0;
    };
    NewApiCbb cbb({{"config", &handler}});
    FakeHost host;
    char path[8], name[64], type[64], text[64];
    ApiResultView view{0, 0, text, sizeof text, path, sizeof path, name, sizeof name, type, sizeof type};
    EXPECT_EQ(0, cbb.handleIntoView(makeRequest("config", "get"), &host, &view));
    EXPECT_EQ(1, view.kind);
    EXPECT_EQ(0, view.retcode);
    EXPECT_STREQ("/tmp/ex", path);
    EXPECT_STREQ("config.tgz", name);
    EXPECT_STREQ("application/octet-stream", type);
    EXPECT_STREQ("sending", text);
    EXPECT_EQ(8, view.textSize);
    EXPECT_EQ(8, view.filePathSize);
}

TEST(NewApiCbbTest, ParameterValuesHoldingANulReachNoHandler) {
    // Values a host built itself are held to what text may carry.
    bool called = false;
    StubHandler handler;
    handler.onHandle = [&called](const ApiRequest&, HostContext*, ApiResult*) {
        called = true;
        return 0;
    };
    NewApiCbb cbb({{"user", &handler}});
    FakeHost host;
    ApiRequest request = makeRequest("user", "clear");
    request.params = ApiValue::makeObject();
    request.params.set("type", ApiValue(std::string("\0Face", 5)));
    const Answer answer = runView(cbb, request, &host);
    EXPECT_FALSE(called);
    EXPECT_EQ(R"({ "action": "clear", "data": {}, "message": "Parameters refused", "retcode": -1 })",
              answer.text);
    EXPECT_EQ(
        std::vector<std::string>{"[NewApiCbb] parameters holding a NUL refused target=user action=clear"},
        host.errorLines());
    // The caller's request is left as it was.
    EXPECT_EQ(5u, request.params.find("type")->asString().size());
}

const char kRefused[] = R"({ "action": "get", "data": {}, "message": "Parameters refused", "retcode": -1 })";

// The handler's parameters as JSON text, through the flat entry; empty when
// no handler was called.
struct ViewRun {
    std::string seen;
    std::string answer;
};

ViewRun runFlat(const char* target, const char* action, const std::string& params, FakeHost& host) {
    StubHandler handler;
    ViewRun run;
    handler.onHandle = [&run](const ApiRequest& q, HostContext*, ApiResult* r) {
        run.seen = serializeJson(toJsonValue(q.params).get());
        setResult(r, 0, q.action, "OK");
        return 0;
    };
    NewApiCbb cbb({{"config", &handler}});
    ApiRequestView request{};
    request.target = target;
    request.action = action;
    request.paramsJson = params.c_str();
    std::vector<char> text(4096, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    cbb.handleView(&request, &host, &view);
    run.answer = text.data();
    return run;
}

TEST(NewApiCbbTest, OverlongParameterTextIsRefusedBeforeParsing) {
    const std::size_t limit = static_cast<std::size_t>(kMaxParamsJsonSize);
    // {"note":"xxx..."} of exactly the given length.
    auto padded = [](std::size_t length) {
        std::string text = "{\"note\":\"";
        text.append(length - text.size() - 2, 'x');
        return text + "\"}";
    };
    FakeHost host;
    ViewRun run = runFlat("config", "get", padded(limit), host);
    EXPECT_EQ("{ \"note\": \"" + std::string(limit - 11, 'x') + "\" }", run.seen) << "at the limit";
    EXPECT_TRUE(host.errorLines().empty());

    // One byte more reaches no handler and is answered as refused, with one line.
    host.clearJournal();
    run = runFlat("config", "get", padded(limit + 1), host);
    EXPECT_EQ("", run.seen);
    EXPECT_EQ(kRefused, run.answer);
    EXPECT_EQ(std::vector<std::string>{"[NewApiCbb] parameters longer than " + std::to_string(limit) +
                                       " bytes refused target=config action=get"},
              host.errorLines());
}

// n copies of element, comma-separated.
std::string repeated(const std::string& element, std::size_t n) {
    std::string text = element;
    text.reserve(n * (element.size() + 1));
    for (std::size_t i = 1; i < n; ++i) text += "," + element;
    return text;
}

TEST(NewApiCbbTest, ParametersPastTheRequestMemoryAreRefusedWhileRead) {
    const std::string line = "[NewApiCbb] parameters needing more than " + std::to_string(kMaxRequestMemory) +
                             " bytes refused target=config action=get";
    // Far more small items than a request may hold, few enough for the parser.
    const std::size_t many = kMaxRequestMemory / sizeof(ApiValue) / 8;
    const std::string refused[] = {
        "{\"item\":[" + repeated("0", many) + "]}",
        "{\"item\":[" + repeated("{}", many) + "]}",
        // Cut inside nested lists and objects, so what is left of the parser's tree goes too.
        "{\"a\":[" + repeated("0", many / 4) + "],\"b\":[" + repeated("0", many / 2) + "],\"c\":[0]}",
        "{\"item\":[" + repeated("{\"x\":[1,2],\"y\":\"" + std::string(40, 'y') + "\"}", many / 2) + "]}",
        // Numbers up to just under the text cap.
        "{\"item\":[" + repeated("0", static_cast<std::size_t>(kMaxParamsJsonSize) / 2 - 8) + "]}",
        // No items, and more than the parser may take for its tree.
        "[[" + repeated("0", (kMaxParseMemory / (sizeof(json_value) + sizeof(void*)) +
                              kMaxRequestMemory / sizeof(ApiValue)) / 2) + "]]",
    };
    FakeHost host;
    for (const std::string& text : refused) {
        ASSERT_LE(text.size(), static_cast<std::size_t>(kMaxParamsJsonSize));
        host.clearJournal();
        const ViewRun run = runFlat("config", "get", text, host);
        EXPECT_TRUE(run.seen.empty()) << text.size() << " bytes seen as " << run.seen.substr(0, 60);
        EXPECT_EQ(kRefused, run.answer);
        EXPECT_EQ(std::vector<std::string>{line}, host.errorLines()) << text.size();
    }
    // A batch of a few thousand items is taken whole, and nothing is logged.
    host.clearJournal();
    const ViewRun run = runFlat("config", "get", "{\"item\":[" + repeated("{}", 5000) + "]}", host);
    EXPECT_EQ(5000u, parseJsonText(run.seen.c_str()).find("item")->size());
    EXPECT_TRUE(host.errorLines().empty());
}

// Sends text to target and action through the flat entry and expects it
// refused: -1, "Parameters refused", the one line "[NewApiCbb] " + line and
// no other call to the host.
void expectRefused(NewApiCbb& cbb, FakeHost& host, const std::string& target, const std::string& action,
                   const std::string& params, const std::string& line) {
    host.clearJournal();
    ApiRequestView request{};
    request.target = target.c_str();
    request.action = action.c_str();
    request.paramsJson = params.c_str();
    std::vector<char> text(4096, '\0');
    ApiResultView view{0,       0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0,
                       nullptr, 0};
    const std::string what = target + " " + action + " " + params.substr(0, 40);
    EXPECT_EQ(-1, cbb.handleView(&request, &host, &view)) << what;
    EXPECT_EQ(-1, view.retcode) << what;
    EXPECT_EQ(
        R"({ "action": ")" + action + R"(", "data": {}, "message": "Parameters refused", "retcode": -1 })",
        text.data())
        << what;
    EXPECT_EQ(std::vector<std::string>{"[NewApiCbb] " + line + " target=" + target + " action=" + action},
              host.errorLines())
        << what;
    for (const std::string& call : host.journal())
        EXPECT_EQ(0u, call.rfind("logger.error(", 0)) << what << ": " << call;
}

TEST(NewApiCbbTest, RefusedOrUnparsableParametersReachNoClearOrDelete) {
    // Read as {}, each of these would mean "everything" to a clear.
    const std::string face = R"({"type":"Face")";
    const std::string zeros = repeated("0", kMaxParseMemory / sizeof(json_value) + 1);
    const struct {
        std::string text;
        std::string line;  // after "[NewApiCbb] "
    } forms[] = {
        {face, "unparsable parameters refused"},
        {"type=Face", "unparsable parameters refused"},
        {face + ",\"x\":[0]", "unparsable parameters refused"},
        {face + ",\"x\":[" + zeros + "]}",
         "parameters needing more than " + std::to_string(kMaxRequestMemory) + " bytes refused"},
        {face + ",\"x\":\"" + std::string(static_cast<std::size_t>(kMaxParamsJsonSize), 'x') + "\"}",
         "parameters longer than " + std::to_string(kMaxParamsJsonSize) + " bytes refused"},
        {face + ",\"x\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}",
         "parameters nested deeper than " + std::to_string(kMaxJsonDepth) + " refused"},
    };
    const std::pair<const char*, const char*> pairs[] = {
        {"user", "clear"},        {"user", "del"},     {"calllog", "clear"},    {"calllog", "del"},
        {"doorlog", "clear"},     {"doorlog", "del"},  {"group", "clear"},      {"group", "del"},
        {"contact", "clear"},     {"contact", "del"},  {"schedule", "clear"},   {"schedule", "del"},
        {"dialreplace", "clear"}, {"dialreplace", "del"}, {"log", "clear"},     {"filetool", "del"},
    };
    NewApiCbb cbb;
    FakeHost host;
    for (const auto& pair : pairs)
        for (const auto& form : forms)
            expectRefused(cbb, host, pair.first, pair.second, form.text, form.line);
    // Null and empty text still mean an empty object.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        host.clearJournal();
        ApiRequestView request{};
        request.target = "group";
        request.action = "clear";
        request.paramsJson = empty;
        std::vector<char> text(4096, '\0');
        ApiResultView view{0, 0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0, nullptr, 0};
        cbb.handleView(&request, &host, &view);
        EXPECT_FALSE(host.neverCalled("groupStore.clearGroups"));
    }
}

// Each of texts refused with line on each of the 79 documented pairs.
template <std::size_t N>
void expectRefusedOnEveryPair(const char* const (&texts)[N], const std::string& line) {
    NewApiCbb cbb;
    FakeHost host;
    std::size_t pairs = 0;
    for (const auto& row : documentedActions()) {
        for (const std::string& action : row.second) {
            ++pairs;
            for (const char* text : texts) expectRefused(cbb, host, row.first, action, text, line);
        }
    }
    EXPECT_EQ(79u, pairs);
}

TEST(NewApiCbbTest, ParametersThatAreNoObjectReachNoHandlerOnAnyPair) {
    // Each parses, to a value a handler would read as no parameters at all.
    const char* const texts[] = {"[]",   "0",   "true", "\"Face\"", "[\"Face\"]", "[{\"type\":\"Face\"}]",
                                 "[1,]", "null"};
    expectRefusedOnEveryPair(texts, "parameters that are no object refused");
}

TEST(NewApiCbbTest, ParametersHoldingAnEscapedNulReachNoHandlerOnAnyPair) {
    // Cut at the NUL, the first five would clear every user, face or call.
    const char* const texts[] = {
        R"({"type":"\u0000Face"})",
        R"({"type":"UserData\u0000x"})",
        R"({"type":"Face\u0000"})",
        R"({"Type":"\u0000Missed"})",
        R"({"Type":"All\u0000x"})",
        R"({"ty\u0000pe":"Face"})",
        R"({"\u0000":1})",
        R"({"ID":"\u0000"})",
        R"({"item":[{"ID":"1\u0000"}]})",
        R"({"item":[{"N\u0000ame":"a"}]})",
        R"({"page":1,"x":{"y":[0,"\u0000"]}})",
    };
    expectRefusedOnEveryPair(texts, "parameters holding a NUL refused");
}

TEST(NewApiCbbTest, ClientTextsInLogLinesCannotStartALineOfTheirOwn) {
    FakeHost host;
    NewApiCbb cbb;
    const std::string target = "x\n[NewApiCbb] forged\r\t\x01\x1f\x7f\xc3\xa9\\n";
    const Answer answer = runView(cbb, makeRequest(target, "g\net"), &host);
    const std::string escaped = "x\\n[NewApiCbb] forged\\r\\t\\x01\\x1F\\x7F\xc3\xa9\\n";
    ASSERT_FALSE(host.infoLines().empty());
    EXPECT_EQ("NewApiCbb facade hit target=" + escaped + " action=g\\net", host.infoLines()[0]);
    EXPECT_EQ("[NewApiHandlerDispatcher] no handler target=" + escaped + " action=g\\net",
              host.errorLines().at(0));
    for (const std::string& line : host.infoLines()) EXPECT_EQ(std::string::npos, line.find('\n')) << line;
    for (const std::string& line : host.errorLines()) EXPECT_EQ(std::string::npos, line.find('\n')) << line;
    // The answer to the client keeps the action as it was sent.
    EXPECT_NE(std::string::npos, answer.text.find(R"("action": "g\net")")) << answer.text;

    host.clearJournal();
    logInfo(&host, "%s", "a\tb");
    EXPECT_EQ(std::vector<std::string>{"a\\tb"}, host.infoLines());
}

TEST(NewApiCbbTest, AHostTextPastItsLimitRefusesTheRequestBeforeItReachesAHandler) {
    // Each text at the limit is taken; a byte more refuses a user clear
    // that would empty the store, and the line tells which text and how long.
    const struct {
        const char* name;
        const char* ApiRequestView::*field;
    } texts[] = {
        {"target", &ApiRequestView::target},         {"action", &ApiRequestView::action},
        {"requester", &ApiRequestView::requester},   {"session id", &ApiRequestView::sessionId},
        {"host text 3", &ApiRequestView::hostText3}, {"host text 4", &ApiRequestView::hostText4},
        {"host text 5", &ApiRequestView::hostText5}, {"host text 6", &ApiRequestView::hostText6},
    };
    const std::size_t limit = static_cast<std::size_t>(kMaxHostTextLength);
    const std::string atLimit(limit, 'h');
    const std::string over = atLimit + "\nsecret";
    NewApiCbb cbb;
    for (const auto& text : texts) {
        for (const bool past : {false, true}) {
            FakeHost host;
            ApiRequestView request{};
            request.target = "user";
            request.action = "clear";
            request.actionCode = static_cast<int32_t>(ApiActionCode::Clear);
            request.paramsJson = "{}";
            request.*text.field = past ? over.c_str() : atLimit.c_str();
            std::vector<char> answer(4096, '\0');
            ApiResultView view{
                0, 0, answer.data(), static_cast<int32_t>(answer.size()), nullptr, 0, nullptr, 0, nullptr, 0};
            const int rc = cbb.handleView(&request, &host, &view);
            const std::vector<std::string> journal = host.journal();
            const bool dispatched =
                !host.infoLines().empty() &&
                host.infoLines().back().rfind("[NewApiHandlerDispatcher] dispatch", 0) == 0;
            if (!past) {
                EXPECT_TRUE(dispatched) << text.name << " at the limit";
                continue;
            }
            EXPECT_EQ(-1, rc) << text.name;
            const std::string label = std::string(text.name) == "action" ? "5" : "clear";
            EXPECT_EQ(R"({ "action": ")" + label +
                          R"(", "data": {}, "message": "Parameters refused", "retcode": -1 })",
                      answer.data())
                << text.name;
            EXPECT_EQ(std::vector<std::string>{"[NewApiCbb] host text longer than " + std::to_string(limit) +
                                               " bytes refused: " + text.name + " of " +
                                               std::to_string(over.size()) + " bytes"},
                      host.errorLines());
            EXPECT_TRUE(host.infoLines().empty()) << text.name;
            for (const std::string& call : journal) EXPECT_EQ(0u, call.rfind("logger.error(", 0)) << call;
            EXPECT_TRUE(host.neverCalled("userStore.clearUsers")) << text.name;
        }
    }
}

TEST(NewApiCbbTest, RegistrationAndDocumentedTable) {
    StubHandler first, second;
    NewApiHandlerDispatcher dispatcher;
    EXPECT_TRUE(dispatcher.registerHandler("config", &first));
    EXPECT_FALSE(dispatcher.registerHandler("config", &second));
    EXPECT_FALSE(dispatcher.registerHandler("", &second));
    EXPECT_FALSE(dispatcher.registerHandler("user", nullptr));
    EXPECT_EQ(&first, dispatcher.findHandler("config"));
    EXPECT_EQ(nullptr, dispatcher.findHandler("user"));
    EXPECT_EQ(nullptr, dispatcher.findHandler("Config"));

    const DocumentedActions& table = documentedActions();
    std::size_t pairs = 0;
    for (const auto& row : table) {
        pairs += row.second.size();
        EXPECT_EQ(0u, row.second.count(""));
        EXPECT_EQ(0u, row.second.count("unknow"));
    }
    EXPECT_EQ(20u, table.size());
    EXPECT_EQ(79u, pairs);
    EXPECT_TRUE(isDocumentedAction(makeRequest("upgrade_advance", "import")));
    EXPECT_TRUE(isDocumentedAction(makeRequest("config", "reset_factory_except_data")));
    EXPECT_FALSE(isDocumentedAction(makeRequest("config", "GET")));
    EXPECT_FALSE(isDocumentedAction(makeRequest("config", " get")));
    EXPECT_FALSE(isDocumentedAction(makeRequest("system", "set")));
    const char* const actions[] = {"a", "b", "a"};
    EXPECT_EQ(2u, makeActionSet(actions, 3).size());
}

TEST(NewApiCbbTest, NullArgumentsAndNullServices) {
    StubHandler handler;
    NewApiCbb cbb({{"system", &handler}});
    FakeHost host;

    EXPECT_EQ(-1, cbb.handleInto(makeRequest("system", "info"), &host, nullptr));
    EXPECT_EQ(-1, cbb.handleIntoView(makeRequest("system", "info"), &host, nullptr));
    EXPECT_EQ(-1, cbb.handleView(nullptr, &host, nullptr));
    EXPECT_EQ((std::vector<std::string>{"[NewApiCbb] result is null", "[NewApiCbb] result view is null",
                                        "[NewApiCbb] result view is null"}),
              host.errorLines());
    EXPECT_TRUE(host.infoLines().empty());

    // A missing request view reads as an empty request.
    host.clearJournal();
    char text[256];
    ApiResultView view{0, 0, text, sizeof text, nullptr, 0, nullptr, 0, nullptr, 0};
    EXPECT_EQ(-1, cbb.handleView(nullptr, &host, &view));
    EXPECT_STREQ(R"({ "action": "-1", "data": {}, "message": "Not Support", "retcode": -1 })", text);
    EXPECT_EQ(std::vector<std::string>{"[NewApiHandlerDispatcher] no handler target= action="},
              host.errorLines());

    // A missing service makes the target unavailable.
    host.setNullGetter("phone");
    EXPECT_EQ(-1, runView(cbb, makeRequest("system", "info"), &host).rc);
    EXPECT_EQ(0, handler.handled.load());

    // Without a context, lines go to standard error and no handler runs.
    handler.asked = 0;
    testing::internal::CaptureStderr();
    Answer answer = runView(cbb, makeRequest("system", "info"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, answer.rc);
    EXPECT_EQ(kInfo, answer.text);
    EXPECT_EQ(0, handler.asked.load());
    EXPECT_EQ(
        "NewApiCbb facade hit target=system action=info\n"
        "[NewApiHandlerDispatcher] dispatch target=system action=info\n"
        "[NewApiHandlerDispatcher] unsupported target=system action=info\n",
        err);

    // Without a logger, the same.
    host.setNullGetter("phone", false);
    host.setNullGetter("logger");
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, runView(cbb, makeRequest("system", "info"), &host).rc);
    EXPECT_EQ(
        "NewApiCbb facade hit target=system action=info\n"
        "[NewApiHandlerDispatcher] dispatch target=system action=info\n",
        testing::internal::GetCapturedStderr());
}

TEST(NewApiCbbTest, AvailabilityCheckThatThrowsIsAnsweredAsFailure) {
    StubHandler handler;
    handler.onSupported = [] { throw 42; };
    NewApiCbb cbb({{"system", &handler}});
    FakeHost host;
    Answer answer = runView(cbb, makeRequest("system", "info"), &host);
    EXPECT_EQ(-1, answer.rc);
    EXPECT_EQ(
        R"({ "action": "info", "data": {}, "message": "New api native handler failed", "retcode": -1 })",
        answer.text);
    EXPECT_EQ(std::vector<std::string>{"[NewApiCbb] exception target=system action=info: unknown exception"},
              host.errorLines());
}

TEST(NewApiCbbTest, LoggingKeepsTextsWholeAndLiteral) {
    FakeHost host;
    NewApiCbb cbb;
    const std::string target = "%s%n%x" + std::string(3000, 't');
    EXPECT_EQ(-1, runView(cbb, makeRequest(target, "get"), &host).rc);
    ASSERT_EQ(2u, host.infoLines().size());
    EXPECT_EQ("NewApiCbb facade hit target=" + target + " action=get", host.infoLines()[0]);
    EXPECT_EQ("[NewApiHandlerDispatcher] no handler target=" + target + " action=get",
              host.errorLines().at(0));
    EXPECT_EQ(0, cbb.traceRequest(nullptr, nullptr, &host));
    EXPECT_EQ("NewApiCbb facade hit target= action=", host.infoLines().back());

    host.clearJournal();
    logError(&host, "%s|%d", std::string(1023, 'a').c_str(), 7);
    logInfo(&host, "%s", std::string(1022, 'b').c_str());
    logInfo(&host, nullptr);
    EXPECT_EQ(std::vector<std::string>{std::string(1023, 'a') + "|7"}, host.errorLines());
    EXPECT_EQ((std::vector<std::string>{std::string(1022, 'b'), ""}), host.infoLines());
    EXPECT_EQ((std::vector<std::string>{"logger.error(\"" + std::string(1023, 'a') + "|7\")"}),
              host.calls("logger.error"));
}

TEST(NewApiCbbTest, HostTextIsReadWithinItsBuffer) {
    FakeHost host;
    auto modelName = [&host](int32_t size) {
        return readHostText(size,
                            [&host](char* buffer, int32_t n) { host.network()->getModelName(buffer, n); });
    };
    EXPECT_EQ("", modelName(128));
    host.scriptText("network.getModelName", "R20K");
    EXPECT_EQ("R20K", modelName(128));
    EXPECT_EQ("R2", modelName(3));
    host.setHostileText(true);
    EXPECT_EQ(std::string(127, 'H'), modelName(128));
    EXPECT_EQ("", modelName(1));
    EXPECT_EQ((std::vector<std::string>{"network.getModelName(128)", "network.getModelName(128)",
                                        "network.getModelName(3)", "network.getModelName(128)",
                                        "network.getModelName(1)"}),
              host.journal());
}

TEST(NewApiCbbTest, EachRequestUsesItsOwnHost) {
    StubHandler handler;
    handler.onHandle = [](auto&, HostContext* context, ApiResult*) {
        context->commands()->hangup();
        return 0;
    };
    NewApiCbb cbb({{"call", &handler}});
    FakeHost first, second;
    EXPECT_NE(first.dir(), second.dir());
    runView(cbb, makeRequest("call", "hangup"), &first);
    runView(cbb, makeRequest("call", "status"), &second);
    runView(cbb, makeRequest("call", "hangup"), &first);
    EXPECT_EQ(2u, first.calls("commands.hangup").size());
    EXPECT_EQ(2u, first.calls("phone.isSupported").size());
    EXPECT_EQ(1u, second.calls("commands.hangup").size());
    EXPECT_EQ(std::vector<std::string>(
                  {"logger.info(\"NewApiCbb facade hit target=call action=status\")",
                   "logger.info(\"[NewApiHandlerDispatcher] dispatch target=call action=status\")",
                   "phone.isSupported()", "commands.hangup()"}),
              second.journal());
}

// CTest runs every case in a process of its own, so this is the first use of
// the documented table in its process.
TEST(NewApiCbbTest, ConcurrentRequestsThroughOneFacade) {
    StubHandler handler;
    NewApiCbb cbb({{"config", &handler}});
    FakeHost host;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (runView(cbb, makeRequest("config", "get"), &host).rc != 0) ++wrong;
                if (runView(cbb, makeRequest("config", "gett"), &host).rc != -1) ++wrong;
                if (runView(cbb, makeRequest("user", "get"), &host).text !=
                    R"({ "action": "get", "data": {}, "message": "Not Support", "retcode": -1 })")
                    ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(400, handler.handled.load());
    EXPECT_EQ(2400u, host.calls("logger.info").size());
}

TEST(NewApiCbbTest, FuzzSeedsAnswerWithJson) {
    const std::string seeds[] = {std::string(""), std::string("config\0get\0{\"a\": 1}", 20),
                                 std::string("\x01\"\\\0unknow\0[[[", 14),
                                 std::string("user\0\xff\x7f\n\0{", 11)};
    for (const std::string& seed : seeds)
        EXPECT_EQ(0, fuzzNewApiView(reinterpret_cast<const uint8_t*>(seed.data()), seed.size()));
}

TEST(FakeHostTest, EnumerationsDeliverFreshCopiesAndStop) {
    FakeHost host;
    std::vector<std::string> seen;
    auto collect = [](const ConfigItem* item, void* userData) {
        auto* out = static_cast<std::vector<std::string>*>(userData);
        out->push_back(std::string(item->key) + "=" + item->value);
        return out->size() < 2 ? 1 : 0;
    };
    EXPECT_FALSE(host.settings()->getSipSettings(collect, &seen));
    host.scriptConfigItems("settings.getSipSettings", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
    EXPECT_TRUE(host.settings()->getSipSettings(collect, &seen));
    EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), seen);
    EXPECT_EQ(2u, host.calls("settings.getSipSettings").size());
    EXPECT_TRUE(host.neverCalled("settings.getLogSettings"));
    EXPECT_EQ(0, host.system()->runCommand("reboot"));
    host.scriptInt("system.runCommand", 3);
    EXPECT_EQ(3, host.system()->runCommand("reboot"));
    EXPECT_EQ(-1, host.userStore()->deleteUser(4));
}

}  // namespace

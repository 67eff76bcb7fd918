// One request through the flat entry: parameter text in, envelope text out,
// answered by a handler that hands its parameters back as data. Beside it the
// floor: json-parser's parse and free of the same text plus writing the same
// envelope. The reported time is the request's; "ratio" is that over the floor.

#include <benchmark/benchmark.h>

#include <json-parser/json.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/INewApiHandler.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "support/FakeHost.h"

namespace {

class EchoHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext*, ApiResult* result) override {
        setResultData(result, 0, request.action, "OK", request.params);
        return 0;
    }
};

// A host that keeps no lines: what a host does with a line is its own cost,
// and the fake's journal of every line would outweigh a small request.
class QuietLogger : public ILogger {
public:
    void info(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
    void error(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
};

class QuietHost : public testsupport::FakeHost {
public:
    ILogger* logger() override { return &logger_; }

private:
    QuietLogger logger_;
};

// Nested records of user-like fields, padded up to about the given size.
std::string paramsText(std::size_t size) {
    std::string text = "{\"page\":1,\"items\":[";
    for (int i = 0; text.size() + 80 < size; ++i) {
        if (i) text += ',';
        text += "{\"id\":" + std::to_string(i) + ",\"name\":\"user " + std::to_string(i) +
                "\",\"pin\":\"12345\",\"doors\":[1,2],\"on\":true}";
    }
    text += "],\"note\":\"";
    while (text.size() + 2 < size) text += 'x';
    text += "\"}";
    return text;
}

void BM_FlatRequest(benchmark::State& state) {
    const std::string params = paramsText(static_cast<std::size_t>(state.range(0)));
    QuietHost host;
    EchoHandler echo;
    NewApiCbb cbb({{"config", &echo}});

    ApiRequestView request{};
    request.target = "config";
    request.action = "get";
    request.paramsJson = params.c_str();
    ApiResult expected;
    setResultData(&expected, 0, "get", "OK", parseJsonText(params.c_str()));

    std::vector<char> text(4 * params.size() + 4096, '\0');
    ApiResultView view{0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

    // The floor runs after the requests, not between them, so that neither
    // pays for the heap the other has just grown or given back.
    using Clock = std::chrono::steady_clock;
    const auto requestStart = Clock::now();
    for (auto _ : state) {
        host.clearJournal();
        view.text = text.data();
        view.textSize = static_cast<int32_t>(text.size());
        cbb.handleView(&request, &host, &view);
    }
    const std::chrono::duration<double> requestTime = Clock::now() - requestStart;
    const auto start = Clock::now();
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        json_value* root = json_parse(params.c_str(), params.size());
        benchmark::DoNotOptimize(root);
        json_value_free(root);
        std::string floor = serializeJson(toJsonValue(expected.body).get());
        benchmark::DoNotOptimize(floor);
    }
    const std::chrono::duration<double> floorTime = Clock::now() - start;
    state.counters["bytes"] = static_cast<double>(params.size());
    state.counters["ratio"] = floorTime.count() > 0 ? requestTime.count() / floorTime.count() : 0.0;
}
BENCHMARK(BM_FlatRequest)->Arg(80)->Arg(3 * 1024)->Arg(22 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

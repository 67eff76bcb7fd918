// One request through the flat entry: parameter text in, envelope text out,
// answered by a handler that hands its parameters back as data. Beside it the
// floor: json-parser's parse and free of the same text plus writing the same
// envelope. The reported time is the request's; "ratio" is that over the floor.
// BM_RequestPeak runs one request whose handler answers nothing and reports
// the most heap it held at once over the parameter text's size ("peakPerByte"),
// counted by the operator new of support/HeapCounter.cpp, which the parser's
// nodes also come from. BM_ShapePeak sends {"item":[...]} of one shape of
// element at several sizes to every action that walks items, through the
// real handlers, and reports the most any of them held ("peakMiB", labelled
// with the action and the text's size) beside the bound ("boundMiB");
// BM_ResidentsPeak does the same for a batch add of 10,000 residents.

#include <benchmark/benchmark.h>

#include <json-parser/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/INewApiHandler.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "support/HeapCounter.h"
#include "support/QuietHost.h"
#include "support/RequestShapes.h"

namespace {

using testsupport::QuietHost;

class EchoHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext*, ApiResult* result) override {
        setResultData(result, 0, request.action, "OK", request.params);
        return 0;
    }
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

ApiRequestView configGet(const std::string& params) {
    ApiRequestView request{};
    request.target = "config";
    request.action = "get";
    request.paramsJson = params.c_str();
    return request;
}

void BM_FlatRequest(benchmark::State& state) {
    const std::string params = paramsText(static_cast<std::size_t>(state.range(0)));
    QuietHost host;
    EchoHandler echo;
    NewApiCbb cbb({{"config", &echo}});

    const ApiRequestView request = configGet(params);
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
class SilentHandler : public INewApiHandler {
public:
    int handle(const ApiRequest& request, HostContext*, ApiResult* result) override {
        setResult(result, 0, request.action, "OK");
        return 0;
    }
};

// {"item":[0,0,...]} of about the given size: the most values per byte.
std::string zerosText(std::size_t size) {
    std::string text = "{\"item\":[0";
    while (text.size() + 4 < size) text += ",0";
    return text + "]}";
}

void BM_RequestPeak(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(1));
    const std::string params = state.range(0) == 0 ? paramsText(size) : zerosText(size);
    QuietHost host;
    SilentHandler silent;
    NewApiCbb cbb({{"config", &silent}});
    const ApiRequestView request = configGet(params);
    std::vector<char> text(4096, '\0');
    ApiResultView view{0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};
    std::size_t peak = 0;
    for (auto _ : state) {
        view.text = text.data();
        view.textSize = static_cast<int32_t>(text.size());
        const std::size_t before = testsupport::restartHeapPeak();
        cbb.handleView(&request, &host, &view);
        peak = testsupport::heapPeak() - before;
    }
    state.counters["bytes"] = static_cast<double>(params.size());
    state.counters["peakPerByte"] = static_cast<double>(peak) / static_cast<double>(params.size());
}
// Records of user-like fields at 22 KB, then bare numbers at 1 MB. One
// request each: the figure is memory, not time.
BENCHMARK(BM_RequestPeak)
    ->Args({0, 22 * 1024})
    ->Args({1, 1024 * 1024})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The sizes lie around the bound for the smallest items (80 KiB of bare
// numbers is just taken on the board, 96 KiB on a 64-bit machine) and for
// small records; larger texts are refused before their values are built.
void BM_ShapePeak(benchmark::State& state) {
    const char* shape = testsupport::kItemShapes[state.range(0)];
    const std::size_t sizes[] = {64 * 1024, 80 * 1024, 96 * 1024, 512 * 1024};
    QuietHost host;
    testsupport::scriptWritesSucceed(host);
    NewApiCbb cbb;
    std::size_t worst = 0;
    std::string label;
    for (auto _ : state) {
        for (const std::size_t size : sizes) {
            const std::string params = testsupport::itemsText(shape, size);
            for (const testsupport::ItemWalk& walk : testsupport::kItemWalks) {
                const std::size_t peak =
                    testsupport::sendCounted(cbb, host, walk.target, walk.action, params).peak;
                if (peak > worst) {
                    worst = peak;
                    label = std::string(walk.target) + " " + walk.action + " " + std::to_string(params.size());
                }
            }
        }
    }
    state.SetLabel(std::string(shape) + " worst: " + label);
    state.counters["peakMiB"] = static_cast<double>(worst) / (1024.0 * 1024.0);
    state.counters["boundMiB"] = static_cast<double>(kMaxRequestMemory) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ShapePeak)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ResidentsPeak(benchmark::State& state) {
    const std::string params = testsupport::residentsText(static_cast<int>(state.range(0)));
    NewApiCbb cbb;
    std::size_t peak = 0;
    int32_t added = 0;
    for (auto _ : state) {
        QuietHost host;
        host.scriptInt("userStore.isBatchUserAdd", 1);
        peak = testsupport::sendCounted(cbb, host, "user", "add", params).peak;
        added = host.usersAdded();
    }
    state.counters["bytes"] = static_cast<double>(params.size());
    state.counters["added"] = added;
    state.counters["peakMiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["boundMiB"] = static_cast<double>(kMaxRequestMemory) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ResidentsPeak)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FlatRequest)->Arg(80)->Arg(3 * 1024)->Arg(22 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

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
// BM_UserCardsAndPlates times a user add carrying cards and plates at three
// sizes, as one user with long lists or as many users with full ones, and
// reports the time per byte of the largest over that of the smallest
// ("growth": about 1 when time is linear in the text).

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

// Small lists, which every walk takes whole: what each builds per item shows
// in the peak. Lists near and past the bound are the heap test's.
void BM_ShapePeak(benchmark::State& state) {
    const char* shape = testsupport::kItemShapes[state.range(0)];
    const std::size_t sizes[] = {16 * 1024, 64 * 1024};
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

// One user whose cards and plates run far past the limits (count cards and
// count / 13 plates), or count / 10 users with five of each.
std::string cardsAndPlatesText(std::size_t count, bool oneUser) {
    const auto cards = [](std::size_t n, std::size_t first) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += (i ? ":" : "") + std::to_string(first + i);
        return text;
    };
    if (oneUser)
        return R"({"item":[{"Name":"A","CardCode":")" + cards(count, 0) + R"(","LicensePlate":[)" +
               testsupport::platesText(count / 13) + "]}]}";
    std::string text = R"({"item":[)";
    for (std::size_t i = 0; i < count / 10; ++i)
        text += std::string(i ? "," : "") + R"({"Name":"A","CardCode":")" + cards(5, 5 * i) + R"(","LicensePlate":[)" +
                testsupport::platesText(5) + "]}";
    return text + "]}";
}

void BM_UserCardsAndPlates(benchmark::State& state) {
    const bool oneUser = state.range(0) == 0;
    const std::size_t counts[] = {2500, 10000, 40000};
    std::vector<std::string> texts;
    for (const std::size_t count : counts) texts.push_back(cardsAndPlatesText(count, oneUser));
    std::vector<ApiRequestView> requests;
    for (const std::string& text : texts) {
        ApiRequestView request{};
        request.target = "user";
        request.action = "add";
        request.paramsJson = text.c_str();
        requests.push_back(request);
    }
    NewApiCbb cbb;
    std::vector<char> answer(4096, '\0');
    using Clock = std::chrono::steady_clock;
    std::vector<double> seconds(texts.size(), 0.0);
    // Untimed once, so the smallest size pays no first-call costs.
    for (const ApiRequestView& request : requests) {
        QuietHost host;
        ApiResultView view{0, 0, answer.data(), static_cast<int32_t>(answer.size()), nullptr, 0, nullptr, 0, nullptr, 0};
        cbb.handleView(&request, &host, &view);
    }
    for (auto _ : state) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            QuietHost host;
            host.scriptInt("userStore.isBatchUserAdd", 1);
            ApiResultView view{0, 0, answer.data(), static_cast<int32_t>(answer.size()), nullptr, 0, nullptr, 0,
                               nullptr, 0};
            const auto start = Clock::now();
            cbb.handleView(&requests[i], &host, &view);
            seconds[i] += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    const auto perByte = [&](std::size_t i) { return seconds[i] / static_cast<double>(texts[i].size()); };
    state.SetLabel(oneUser ? "one user, long lists" : "users with five of each");
    state.counters["bytesLargest"] = static_cast<double>(texts.back().size());
    state.counters["growth"] = perByte(0) > 0 ? perByte(texts.size() - 1) / perByte(0) : 0.0;
}
BENCHMARK(BM_UserCardsAndPlates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_FlatRequest)->Arg(80)->Arg(3 * 1024)->Arg(22 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

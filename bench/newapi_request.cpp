// One request through the flat entry: parameter text in, envelope text out,
// answered by a handler that hands its parameters back as data. Beside it the
// floor: json-parser's parse and free of the same text plus writing the same
// envelope. The reported time is the request's; "ratio" is that over the floor.
// BM_RequestPeak runs one request whose handler answers nothing and reports
// the most heap it held at once over the parameter text's size ("peakPerByte"),
// counted by the operator new below, which the parser's nodes also come from.

#include <benchmark/benchmark.h>

#include <json-parser/json.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/INewApiHandler.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "support/FakeHost.h"

namespace {

std::atomic<std::size_t> heapNow{0};
std::atomic<std::size_t> heapPeak{0};

void* countedNew(std::size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    const std::size_t now =
        heapNow.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return p;
}

void countedDelete(void* p) {
    if (!p) return;
    heapNow.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = countedNew(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = countedNew(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return countedNew(size);
}
void operator delete(void* p) noexcept {
    countedDelete(p);
}
void operator delete[](void* p) noexcept {
    countedDelete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    countedDelete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    countedDelete(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    countedDelete(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    countedDelete(p);
}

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
        const std::size_t before = heapNow.load();
        heapPeak.store(before);
        cbb.handleView(&request, &host, &view);
        peak = heapPeak.load() - before;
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

BENCHMARK(BM_FlatRequest)->Arg(80)->Arg(3 * 1024)->Arg(22 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

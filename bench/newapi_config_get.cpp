// config "get" without keys: every item the host delivers is collected and
// answered. Beside it, the bare serialisation of the same answer; "ratio" is
// the request's time over that floor and should stay flat as items grow.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "support/FakeHost.h"

namespace {

// Builds the host's items and the expected answer from the same pairs, then times request and
// serialisation back to back in each iteration, so both sums cover equal rounds.
void BM_ConfigGetAll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testsupport::FakeHost host;
    std::vector<std::pair<std::string, std::string>> items;
    ApiValue data = ApiValue::makeObject();
    for (int i = 0; i < n; ++i) {
        // The running index keeps every key distinct, so no set on the answer replaces an earlier
        // one: i = 120 gives Config.Group20.Item120.
        items.emplace_back("Config.Group" + std::to_string(i % 50) + ".Item" + std::to_string(i),
                           "value " + std::to_string(i));
        data.set(items.back().first, ApiValue(items.back().second));
    }
    host.scriptConfigItems("settings.exportConfigItems", items);
    ApiResult expected;
    setResultData(&expected, 0, "get", "OK", data);

    NewApiCbb cbb;
    ApiRequest request;
    request.target = "config";
    request.action = "get";
    // The longest pair at n = 10000, a 23-byte key and 10-byte value, takes 39 bytes with quotes,
    // colon and comma, within the 64 allowed.
    std::vector<char> text(64 * static_cast<std::size_t>(n) + 4096, '\0');
    ApiResultView view{0, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0};

    using Clock = std::chrono::steady_clock;
    Clock::duration requestTime{}, floorTime{};
    for (auto _ : state) {
        host.clearJournal();
        // The handler gets the view by pointer, so buffer and size are set again before each call.
        view.text = text.data();
        view.textSize = static_cast<int32_t>(text.size());
        const auto start = Clock::now();
        cbb.handleIntoView(request, &host, &view);
        const auto middle = Clock::now();
        // The temporary JSON tree is built and freed inside the timed span; the string is freed
        // after it.
        std::string floor = serializeJson(toJsonValue(expected.body).get());
        const auto end = Clock::now();
        benchmark::DoNotOptimize(floor);
        requestTime += middle - start;
        floorTime += end - middle;
    }
    // The fit uses the whole iteration's time, floor included, not requestTime alone.
    state.SetComplexityN(n);
    state.counters["ratio"] = floorTime.count() > 0 ? static_cast<double>(requestTime.count()) /
                                                          static_cast<double>(floorTime.count())
                                                    : 0.0;
}
BENCHMARK(BM_ConfigGetAll)->Arg(100)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

}  // namespace

// The "user" target against the fake host with its journal off: a page of
// ten and the whole list over growing user counts, and batch adds. "ratio"
// is the full list's time over the floor of parsing its answer text with
// json-parser and writing it again with the project's writer; "bytes" is the
// answer's size and "peak_kib" the process's peak resident memory.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "newapi/JsonBridge.h"
#include "newapi/NewApiCbb.h"
#include "support/FakeHost.h"

namespace {

// User i gets values no other user has: 7 gives userId "100007", PIN "1007", card "C7" and phone
// "87". The list therefore holds exactly `count` distinct records.
void fillUsers(testsupport::FakeHost& host, int count) {
    for (int i = 0; i < count; ++i) {
        testsupport::FakeHost::FakeUser user;
        user.record.name = "User " + std::to_string(i);
        user.record.userId = std::to_string(100000 + i);
        user.record.privatePin = std::to_string(1000 + i);
        user.record.cardCode = "C" + std::to_string(i);
        user.record.contact.phoneNum = "8" + std::to_string(i);
        user.record.contact.present = 1;
        host.addUser(user);
    }
}

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process. It never falls, so
// a case run later reports at least the peak of those before it.
double peakKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

// The caller owns `text` and reuses it across calls, so its allocation stays out of the timings.
// It must be large enough for the answer, and `params` must outlive the call because the request
// holds only a pointer to it.
std::string runView(NewApiCbb& cbb, testsupport::FakeHost& host, const char* action, const std::string& params,
                    std::vector<char>& text) {
    // Positional initialisation, so the values must stay in the order the struct declares its
    // fields.
    ApiRequestView request{"user",  action,  -1,      -1,      0,       0,      0, 0, 0, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, params.c_str()};
    ApiResultView view{0, 0, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, nullptr, 0, nullptr, 0};
    cbb.handleView(&request, &host, &view);
    // Copies up to the first zero byte, so the result's size is the answer's length and not the
    // buffer's. The copy counts towards the request's time.
    return std::string(text.data());
}

void BM_UserPageOfTen(benchmark::State& state) {
    testsupport::FakeHost host;
    host.setJournalEnabled(false);
    // Filled once before the loop, since reading leaves the list as it is for the next iteration.
    fillUsers(host, static_cast<int>(state.range(0)));
    NewApiCbb cbb;
    std::vector<char> text(1 << 16, '\0');
    std::string answer;
    for (auto _ : state) answer = runView(cbb, host, "get", R"({"page": 1})", text);
    state.counters["bytes"] = static_cast<double>(answer.size());
    state.counters["peak_kib"] = peakKib();
}
BENCHMARK(BM_UserPageOfTen)->Arg(1000)->Arg(50000)->Unit(benchmark::kMicrosecond);

void BM_UserListAll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    testsupport::FakeHost host;
    host.setJournalEnabled(false);
    fillUsers(host, n);
    NewApiCbb cbb;
    // Allows 1 KiB per user plus 4 KiB for the envelope: 10,000 users give 10,244,096 bytes. The
    // cast makes the product a size_t before it can overflow an int.
    std::vector<char> text(1024 * static_cast<std::size_t>(n) + 4096, '\0');
    std::string answer;
    using Clock = std::chrono::steady_clock;
    Clock::duration requestTime{}, floorTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        answer = runView(cbb, host, "get", "{}", text);
        // One reading ends the request and starts the floor, so no time falls between the two. The
        // framework's own time per iteration covers both halves; only these sums tell them apart.
        const auto middle = Clock::now();
        std::string again = serializeJson(toJsonValue(parseJsonText(answer.c_str())).get());
        const auto end = Clock::now();
        benchmark::DoNotOptimize(again);
        requestTime += middle - start;
        floorTime += end - middle;
    }
    state.SetComplexityN(n);
    // Both sums are in the same clock ticks, so the units cancel. A floor of zero ticks gives 0
    // instead of a division by zero.
    state.counters["ratio"] = floorTime.count() > 0 ? static_cast<double>(requestTime.count()) /
                                                          static_cast<double>(floorTime.count())
                                                    : 0.0;
    state.counters["bytes"] = static_cast<double>(answer.size());
    state.counters["peak_kib"] = peakKib();
}
BENCHMARK(BM_UserListAll)->Arg(10000)->Arg(50000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// The request text is built once, outside the timed loop. Item 0 reads {"Name": "U0",
// "PrivatePIN": "5000", "CardCode": "K0"}, and a comma goes before each later item.
void BM_UserBatchAdd(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::string params = R"({"item": [)";
    for (int i = 0; i < n; ++i)
        params += std::string(i ? "," : "") + R"({"Name": "U)" + std::to_string(i) + R"(", "PrivatePIN": ")" +
                  std::to_string(5000 + i) + R"(", "CardCode": "K)" + std::to_string(i) + "\"}";
    params += "]}";
    NewApiCbb cbb;
    std::vector<char> text(1 << 16, '\0');
    std::unique_ptr<testsupport::FakeHost> host;
    for (auto _ : state) {
        state.PauseTiming();
        // Every iteration needs a host without the users the last one added. Replacing it also
        // destroys the old host, and both happen while the clock is stopped.
        host.reset(new testsupport::FakeHost);
        host->setJournalEnabled(false);
        // The scripted value belongs to the host object, so each new host must be given it again.
        host->scriptInt("userStore.isBatchUserAdd", 1);
        state.ResumeTiming();
        benchmark::DoNotOptimize(runView(cbb, *host, "add", params, text));
    }
    state.SetComplexityN(n);
    state.counters["peak_kib"] = peakKib();
}
BENCHMARK(BM_UserBatchAdd)->Arg(1000)->Arg(10000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

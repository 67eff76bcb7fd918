// Texts and lists a host or a client can make long, each at three sizes 16x
// apart, timed one size after the other in every iteration:
// - a relay key's schedule ids "1;2;...;n" (parseScheduleIds);
// - a user's scheduleRelay of n entries "i-12SA" (parseScheduleRelay);
// - a relay-key request through the time check, credential "1;...;n" for the
//   62 relay names a device can have, and a credential of 20,000 ids for
//   62 / 250 / 1,000 distinct relay targets (most of them names no relay has);
// - a remote-control command with n distinct relay targets through the
//   remote-control step and a lockdown that refuses them all.
// "growth" is the time at the largest size over the time at the smallest
// (16 is linear in the size; for the relay targets the credential stays the
// same, so a request costing credential plus relays stays near 1). The relay
// keys also report the most heap a request held ("peakMiB", counted by the
// operator new of support/HeapCounter.cpp) and the length of the text the
// host's getSchedules received ("textBytes"), both at the largest size.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "auth_engine/AuthLogger.h"
#include "auth_engine/processors/LockDownProcessor.h"
#include "auth_engine/processors/RemoteControlProcessor.h"
#include "auth_engine/processors/TimeCheckProcessor.h"
#include "auth_engine/processors/VirtualDoorProcessor.h"
#include "support/FakeDataProvider.h"
#include "support/HeapCounter.h"

using namespace auth_engine;
using auth_engine::processors::TimeCheckProcessor;
using auth_engine::processors::VirtualDoorProcessor;
using Clock = std::chrono::steady_clock;

namespace {

// The heap keeps what a request freed. Otherwise the C library hands the large
// blocks back to the system after each request and the next one pays page
// faults for them again, which shows as growth of the code measured.
const bool heapKept = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return true;
}();

void discardLine(const char*) {}

// The host's answers cost nothing; it keeps the length of the schedule text.
class Host : public FakeDataProvider {
public:
    Host() { keepJournal = false; }
    std::vector<std::shared_ptr<ScheduleData>> getSchedules(const std::string& ref, const int&) override {
        textBytes = ref.size();
        return {};
    }
    std::vector<std::string> getLockedRelays(const std::vector<std::string>& relays) override {
        return relays;
    }
    bool findRemoteControlUser(const std::string&, UserData&, AuthContext&) override { return false; }
    size_t textBytes = 0;
};

std::string idText(int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += (i > 1 ? ";" : "") + std::to_string(i);
    return text;
}

// Digits, then "S" with each letter: every name parseRelayString can give.
std::vector<std::string> deviceRelayNames() {
    std::vector<std::string> names;
    for (char c = '0'; c <= '9'; ++c) names.emplace_back(1, c);
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("S") + c);
    for (char c = 'a'; c <= 'z'; ++c) names.push_back(std::string("S") + c);
    return names;
}

// The device's names first, then names no relay has.
std::vector<AuthTarget> relayTargets(int count) {
    std::vector<AuthTarget> targets;
    for (const std::string& name : deviceRelayNames()) {
        if (static_cast<int>(targets.size()) == count) break;
        targets.push_back({name[0] == 'S' ? 1 : 0, name});
    }
    for (int i = 0; static_cast<int>(targets.size()) < count; ++i) targets.push_back({0, std::to_string(100 + i)});
    return targets;
}

struct Sizes {
    int sizes[3];
};

// Runs `once(size)` for each size, timed; reports "growth" and the times.
template <typename Once>
void timeSizes(benchmark::State& state, const Sizes& s, Once once) {
    AuthLogger::setOutputForTest(&discardLine);
    double seconds[3] = {0, 0, 0};
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            once(s.sizes[i]);
            seconds[i] += std::chrono::duration<double>(Clock::now() - start).count();
        }
    }
    AuthLogger::drain();
    AuthLogger::setOutputForTest(nullptr);
    const double runs = static_cast<double>(state.iterations());
    state.counters["smallMs"] = seconds[0] * 1e3 / runs;
    state.counters["largeMs"] = seconds[2] * 1e3 / runs;
    state.counters["growth"] = seconds[0] > 0 ? seconds[2] / seconds[0] : 0;
    state.SetLabel(std::to_string(s.sizes[0]) + "/" + std::to_string(s.sizes[1]) + "/" +
                   std::to_string(s.sizes[2]));
}

void BM_ScheduleIds(benchmark::State& state) {
    const Sizes s{{5000, 20000, 80000}};
    std::vector<std::string> texts;
    for (int n : s.sizes) texts.push_back(idText(n));
    timeSizes(state, s, [&](int n) {
        const int i = n == s.sizes[0] ? 0 : n == s.sizes[1] ? 1 : 2;
        benchmark::DoNotOptimize(TimeCheckProcessor::parseScheduleIds(texts[i]));
    });
}
BENCHMARK(BM_ScheduleIds)->Unit(benchmark::kMillisecond);

void BM_ScheduleRelay(benchmark::State& state) {
    const Sizes s{{5000, 20000, 80000}};
    std::vector<std::string> texts;
    for (int n : s.sizes) {
        std::string text;
        for (int i = 1; i <= n; ++i) text += (i > 1 ? ";" : "") + std::to_string(i) + "-12SA";
        texts.push_back(text);
    }
    timeSizes(state, s, [&](int n) {
        const int i = n == s.sizes[0] ? 0 : n == s.sizes[1] ? 1 : 2;
        benchmark::DoNotOptimize(VirtualDoorProcessor::parseScheduleRelay(texts[i]));
    });
}
BENCHMARK(BM_ScheduleRelay)->Unit(benchmark::kMillisecond);

// One relay-key request through the time check; the peak and text of the last.
void relayKey(Host& host, const std::string& ids, const std::vector<AuthTarget>& targets, double& peakMiB) {
    AuthContext context;
    context.request.openDoorType = RELAY_KEY;
    context.request.relayKeyData = std::make_shared<RelayKeyAuthData>();
    context.request.relayKeyData->scheduleIds = ids;
    context.request.relayKeyData->targets = targets;
    const size_t before = testsupport::restartHeapPeak();
    benchmark::DoNotOptimize(TimeCheckProcessor().process(context, host));
    peakMiB = static_cast<double>(testsupport::heapPeak() - before) / (1024.0 * 1024.0);
}

void BM_RelayKeyIds(benchmark::State& state) {
    const Sizes s{{1250, 5000, 20000}};
    std::vector<std::string> texts;
    for (int n : s.sizes) texts.push_back(idText(n));
    const std::vector<AuthTarget> targets = relayTargets(62);
    Host host;
    double peakMiB = 0;
    timeSizes(state, s, [&](int n) {
        const int i = n == s.sizes[0] ? 0 : n == s.sizes[1] ? 1 : 2;
        relayKey(host, texts[i], targets, peakMiB);
    });
    state.counters["peakMiB"] = peakMiB;
    state.counters["textBytes"] = static_cast<double>(host.textBytes);
}
BENCHMARK(BM_RelayKeyIds)->Unit(benchmark::kMillisecond);

void BM_RelayKeyTargets(benchmark::State& state) {
    const Sizes s{{62, 250, 1000}};
    const std::string ids = idText(20000);
    std::vector<std::vector<AuthTarget>> targets;
    for (int n : s.sizes) targets.push_back(relayTargets(n));
    Host host;
    double peakMiB = 0;
    timeSizes(state, s, [&](int n) {
        const int i = n == s.sizes[0] ? 0 : n == s.sizes[1] ? 1 : 2;
        relayKey(host, ids, targets[i], peakMiB);
    });
    state.counters["peakMiB"] = peakMiB;
    state.counters["textBytes"] = static_cast<double>(host.textBytes);
}
BENCHMARK(BM_RelayKeyTargets)->Unit(benchmark::kMillisecond);

void BM_RemoteControlTargets(benchmark::State& state) {
    const Sizes s{{3125, 12500, 50000}};
    std::vector<std::vector<AuthTarget>> targets;
    for (int n : s.sizes) targets.push_back(relayTargets(n));
    Host host;
    timeSizes(state, s, [&](int n) {
        const int i = n == s.sizes[0] ? 0 : n == s.sizes[1] ? 1 : 2;
        AuthContext context;
        context.request.openDoorType = REMOTE_CONTROL;
        context.request.credential = "remote";
        context.request.targets = targets[i];
        processors::RemoteControlProcessor().process(context, host);
        benchmark::DoNotOptimize(processors::LockDownProcessor().process(context, host));
    });
}
BENCHMARK(BM_RemoteControlTargets)->Unit(benchmark::kMillisecond);

}  // namespace

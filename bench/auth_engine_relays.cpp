// Texts and lists a host or a client can make long, each at three sizes 16x
// apart, timed one size after the other in every iteration:
// - a relay key's schedule ids "1;2;...;n" (parseScheduleIds);
// - a user's scheduleRelay of n entries "i-12SA" (parseScheduleRelay);
// - a relay-key request through the time check, credential "1;...;n" for the
//   62 relay names a device can have, and a credential of 20,000 ids for
//   62 / 250 / 1,000 distinct relay targets (most of them names no relay has);
// - a remote-control command with n distinct relay targets through the
//   remote-control step and a lockdown that refuses them all;
// - the same command granted whole by the engine's default chain, so that the
//   n relays open and their targets are built;
// - after the chain, with n relays granted: an unlock-options offer answered
//   by choosing them all, an interlock check of n targets, and a parking
//   phase for n relays that times out.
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

#include "auth_engine/AuthClock.h"
#include "auth_engine/AuthEngine.h"
#include "auth_engine/AuthLogger.h"
#include "auth_engine/processors/LockDownProcessor.h"
#include "auth_engine/processors/RemoteControlProcessor.h"
#include "auth_engine/processors/TimeCheckProcessor.h"
#include "auth_engine/processors/VirtualDoorProcessor.h"
#include "support/AuthEngineTestPeer.h"
#include "support/FakeDataProvider.h"
#include "support/FakeProcessors.h"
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

int sizeIndex(const Sizes& s, int n) {
    return n == s.sizes[0] ? 0 : n == s.sizes[1] ? 1 : 2;
}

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
        const int i = sizeIndex(s, n);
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
        const int i = sizeIndex(s, n);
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
        const int i = sizeIndex(s, n);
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
        const int i = sizeIndex(s, n);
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
        const int i = sizeIndex(s, n);
        AuthContext context;
        context.request.openDoorType = REMOTE_CONTROL;
        context.request.credential = "remote";
        context.request.targets = targets[i];
        processors::RemoteControlProcessor().process(context, host);
        benchmark::DoNotOptimize(processors::LockDownProcessor().process(context, host));
    });
}
BENCHMARK(BM_RemoteControlTargets)->Unit(benchmark::kMillisecond);

void BM_RemoteControlGranted(benchmark::State& state) {
    const Sizes s{{2000, 8000, 32000}};
    std::vector<std::vector<AuthTarget>> targets;
    for (int n : s.sizes) targets.push_back(relayTargets(n));
    auto host = std::make_shared<FakeDataProvider>();
    host->keepJournal = false;
    AuthEngine engine;
    engine.init(host);
    size_t opened = 0;
    timeSizes(state, s, [&](int n) {
        const int i = sizeIndex(s, n);
        AuthRequest request;
        request.openDoorType = REMOTE_CONTROL;
        request.credential = "remote";
        request.virtualDoorExempt = true;
        request.targets = targets[i];
        opened = engine.authenticate(request, nullptr, "").targets.size();
    });
    engine.reset();
    if (opened != static_cast<size_t>(s.sizes[2])) state.SkipWithError("the relays did not all open");
}
BENCHMARK(BM_RemoteControlGranted)->Unit(benchmark::kMillisecond);

// The host refuses interlock requests at once and never answers a parking check.
class PhaseHost : public FakeDataProvider {
public:
    PhaseHost() { keepJournal = false; }
    std::string requestInterlock(const AuthRequest&, const std::string&, const AuthContext&,
                                 AuthCallback) override {
        return "";
    }
    std::string requestParkingCheck(const AuthRequest&, const UserData&, const std::string&,
                                    const AuthContext&, AuthCallback) override {
        return "parking";
    }
};

// One engine per size whose chain grants that many relays to a resident; the
// bench does the worker's work, so each request ends within its timing.
class PhaseEngines {
public:
    PhaseEngines(const Sizes& s, const AuthConfig& config) : host(std::make_shared<PhaseHost>()) {
        host->setConfig(config);
        auto user = std::make_shared<UserData>();
        user->userType = 1;
        for (int i = 0; i < 3; ++i) {
            relays[i] = names(s.sizes[i]);
            engines[i].reset(new AuthEngine);
            AuthEngineTestPeer::useManualWorker(*engines[i]);
            engines[i]->init(host);
            AuthEngineTestPeer::addProcessor(*engines[i], "Grant",
                                             FakeProcessor::granting("Grant", relays[i], user));
            engines[i]->setProcessorChain({"Grant"});
        }
    }
    ~PhaseEngines() {
        for (auto& engine : engines) engine->reset();
    }
    static std::vector<std::string> names(int count) {
        std::vector<std::string> out;
        for (const AuthTarget& target : relayTargets(count)) out.push_back(target.value);
        return out;
    }
    void runWorker(int i) {
        while (AuthEngineTestPeer::hasQueuedWork(*engines[i])) AuthEngineTestPeer::runWorkerOnce(*engines[i]);
    }
    // Keeps the last outcome a caller heard.
    AuthCallback heard() {
        return [this](const std::string&, const AuthResponse& response, const AuthContext&) { last = response; };
    }

    AuthResponse last;

    std::shared_ptr<PhaseHost> host;
    std::unique_ptr<AuthEngine> engines[3];
    std::vector<std::string> relays[3];
};

void BM_UnlockChoice(benchmark::State& state) {
    const Sizes s{{2000, 8000, 32000}};
    AuthConfig config;
    config.unlockOptionsEnabled = true;
    PhaseEngines engines(s, config);
    timeSizes(state, s, [&](int n) {
        const int i = sizeIndex(s, n);
        const AuthResponse offer = engines.engines[i]->authenticate(AuthRequest(), engines.heard(), "");
        AuthResponse answer;
        answer.successRelays = engines.relays[i];
        engines.engines[i]->handleUnlockOptionsAnswer(offer.optionsId, SUCCESS, answer);
        engines.runWorker(i);
    });
    if (engines.last.successRelays.size() != static_cast<size_t>(s.sizes[2]))
        state.SkipWithError("the choice did not open");
}
BENCHMARK(BM_UnlockChoice)->Unit(benchmark::kMillisecond);

void BM_InterlockTargets(benchmark::State& state) {
    // Smaller: each relay is one request to the host.
    const Sizes s{{1000, 4000, 16000}};
    AuthConfig config;
    config.interlockEnabled = true;
    for (const std::string& name : PhaseEngines::names(s.sizes[2])) config.interlockRelayMap[name] = true;
    PhaseEngines engines(s, config);
    std::vector<std::vector<AuthTarget>> targets;
    for (int n : s.sizes) targets.push_back(relayTargets(n));
    timeSizes(state, s, [&](int n) {
        const int i = sizeIndex(s, n);
        engines.engines[i]->verifyInterlockTargets(AuthRequest(), targets[i], engines.heard());
        engines.runWorker(i);
    });
    if (engines.last.failedRelays.size() != static_cast<size_t>(s.sizes[2]))
        state.SkipWithError("the check was not refused");
}
BENCHMARK(BM_InterlockTargets)->Unit(benchmark::kMillisecond);

void BM_ParkingPhaseTimeout(benchmark::State& state) {
    const Sizes s{{2000, 8000, 32000}};
    AuthConfig config;
    config.parkingRestrictionEnabled = true;
    AuthClock::setFake(1700000000000LL, 1000000);
    {
        PhaseEngines engines(s, config);
        timeSizes(state, s, [&](int n) {
            const int i = sizeIndex(s, n);
            AuthRequest request;
            request.openDoorType = LICENSE_PLATE;
            engines.engines[i]->authenticate(request, engines.heard(), "");
            AuthClock::advance(config.parkingTimeoutSec * 1000LL);
            engines.engines[i]->checkTimeoutRequests();
        });
        if (engines.last.failedRelays.size() != static_cast<size_t>(s.sizes[2]))
            state.SkipWithError("the phase did not time out");
    }
    AuthClock::useReal();
}
BENCHMARK(BM_ParkingPhaseTimeout)->Unit(benchmark::kMillisecond);

}  // namespace

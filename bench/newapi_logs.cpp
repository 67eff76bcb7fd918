// The log targets against a host whose stores cost next to nothing: records
// are prepared once and handed out from memory.
// - doorlog get whose store delivers every record: time per record should
//   stay flat from 10,000 to 100,000 records (linear growth);
// - calllog get walking 100,000 records with time bounds, beside the same
//   walk without bounds: "ratio" is bounded over unbounded (bounds are
//   parsed once per request, each record's time once);
// - the call-log CSV of 100,000 records, beside writing the same rows with
//   fwrite: "ratio" is the writer over that floor;
// - a log line carrying a text of 4 KiB (the longest host text) or 1 MiB,
//   of plain bytes or of control bytes the line escapes, beside copying the
//   text into a string: "ratio" is the line over that floor (the line is
//   written once, straight into its own string, and escaped into one of its
//   exact size).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "newapi/ApiResponse.h"
#include "newapi/LogEntries.h"
#include "newapi/NewApiCbb.h"
#include "newapi/NewApiLog.h"
#include "newapi/handlers/NewCallLogHandler.h"
#include "support/FakeHost.h"

namespace {

using Clock = std::chrono::steady_clock;

struct DoorLogTexts {
    std::string name, code, date, time, userId, relay;
};

class CheapDoorLogStore : public IDoorLogStore {
public:
    explicit CheapDoorLogStore(int n) {
        texts.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            texts.push_back({"User " + std::to_string(i), std::to_string(100000 + i), "2026-12-12", "10:00:00",
                             std::to_string(i), i % 2 ? "12" : "1SA"});
        for (int i = 0; i < n; ++i) {
            const DoorLogTexts& t = texts[static_cast<std::size_t>(i)];
            entries.push_back(DoorLogEntry{i, 1 + i % 18, i % 4, i % 3, i % 6, t.name.c_str(), t.code.c_str(),
                                           t.date.c_str(), t.time.c_str(), t.userId.c_str(), t.relay.c_str()});
        }
    }
    int32_t countDoorLogs(const DoorLogFilter*) override { return static_cast<int32_t>(entries.size()); }
    int32_t listDoorLogs(const DoorLogFilter*, HostRecordCallback<DoorLogEntry> callback, void* userData) override {
        for (const DoorLogEntry& entry : entries)
            if (!callback(&entry, userData)) break;
        return 0;
    }
    int32_t exportDoorLogs(const DoorLogExportRequest*, const std::string&) override { return 0; }
    int32_t deleteDoorLog(int32_t) override { return 0; }
    int32_t clearDoorLogs() override { return 0; }
    int32_t clearDoorLogPictures() override { return 0; }
    bool isSupported() override { return true; }

    std::vector<DoorLogTexts> texts;
    std::vector<DoorLogEntry> entries;
};

struct CallTexts {
    std::string date, time, localServer, localName, remoteServer, remoteName, display;
};

class CheapCallLogStore : public ICallLogStore {
public:
    explicit CheapCallLogStore(int n) {
        texts.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            texts.push_back({"2024-05-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(1 + i % 28),
                             "10:" + std::to_string(10 + i % 50) + ":00", "pbx.example", "door",
                             "sip.example", std::to_string(1000 + i), i % 3 ? "" : "Front Desk"});
        for (int i = 0; i < n; ++i) {
            const CallTexts& t = texts[static_cast<std::size_t>(i)];
            entries.push_back(CallLogEntry{i, 1 + i % 4, 0, 5060, 5062, t.date.c_str(), t.time.c_str(),
                                           t.localServer.c_str(), t.localName.c_str(), t.remoteServer.c_str(),
                                           t.remoteName.c_str(), t.display.c_str(), ""});
        }
    }
    bool queryCalls(int32_t, HostRecordCallback<CallLogEntry> callback, void* userData) override {
        for (const CallLogEntry& entry : entries)
            if (!callback(&entry, userData)) break;
        return true;
    }
    int32_t deleteCall(int32_t) override { return 0; }
    int32_t clearCalls(int32_t) override { return 0; }
    bool isSupported() override { return true; }

    std::vector<CallTexts> texts;
    std::vector<CallLogEntry> entries;
};

class CheapHost : public testsupport::FakeHost {
public:
    explicit CheapHost(int n) : doorLogs(n), calls(n) {}
    IDoorLogStore* doorLogStore() override { return &doorLogs; }
    ICallLogStore* callLogStore() override { return &calls; }
    CheapDoorLogStore doorLogs;
    CheapCallLogStore calls;
};

ApiRequest request(const char* target, const char* params) {
    ApiRequestView view{target,  "get",   -1,      -1,      0,       0,      0,      0,
                        0,       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, params};
    return requestFromView(view);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void BM_DoorLogGetEveryRecord(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CheapHost host(n);
    NewApiCbb cbb;
    const ApiRequest get = request("doorlog", "{}");
    for (auto _ : state) {
        host.clearJournal();
        ApiResult result;
        cbb.handleInto(get, &host, &result);
        benchmark::DoNotOptimize(result);
    }
    state.SetComplexityN(n);
    state.counters["perRecord"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_DoorLogGetEveryRecord)->MinWarmUpTime(1)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

void BM_CallLogTimeBoundedWalk(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CheapHost host(n);
    NewApiCbb cbb;
    const ApiRequest bounded =
        request("calllog", R"({"page": 1, "TimeStart": "2024-05-01", "TimeEnd": "2024-05-31 23:59:59"})");
    const ApiRequest unbounded = request("calllog", R"({"page": 1})");
    Clock::duration boundedTime{}, unboundedTime{};
    for (auto _ : state) {
        host.clearJournal();
        ApiResult a, b;
        const auto start = Clock::now();
        cbb.handleInto(bounded, &host, &a);
        const auto middle = Clock::now();
        cbb.handleInto(unbounded, &host, &b);
        const auto end = Clock::now();
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        boundedTime += middle - start;
        unboundedTime += end - middle;
    }
    state.counters["ratio"] = seconds(unboundedTime) > 0 ? seconds(boundedTime) / seconds(unboundedTime) : 0.0;
}
BENCHMARK(BM_CallLogTimeBoundedWalk)->MinWarmUpTime(1)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_CallLogCsvWriter(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CheapCallLogStore store(n);
    std::vector<CallLogRecord> records;
    for (const CallLogEntry& e : store.entries)
        records.push_back(CallLogRecord{e.id, e.type, e.status, e.localPort, e.remotePort, e.date, e.time,
                                        e.localSipServer, e.localSipName, e.remoteSipServer, e.remoteSipName,
                                        e.remoteDisplayName, e.extra});
    const CallLogFilter all;
    // The same bytes, prepared once and cut into their rows, for the floor.
    std::FILE* probe = std::tmpfile();
    writeCallLogCsv(probe, records, all);
    std::string bytes(static_cast<std::size_t>(std::ftell(probe)), '\0');
    std::rewind(probe);
    if (std::fread(&bytes[0], 1, bytes.size(), probe) != bytes.size()) state.SkipWithError("read back failed");
    std::fclose(probe);
    std::vector<std::string> rows;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\n', start) + 1;
        rows.push_back(bytes.substr(start, end - start));
        start = end;
    }

    // Both write into a fresh temporary file, so both pay for new pages.
    Clock::duration writerTime{}, floorTime{};
    for (auto _ : state) {
        std::FILE* written = std::tmpfile();
        std::FILE* floor = std::tmpfile();
        const auto start = Clock::now();
        writeCallLogCsv(written, records, all);
        const auto middle = Clock::now();
        for (const std::string& row : rows) std::fwrite(row.data(), 1, row.size(), floor);
        std::fflush(floor);
        const auto end = Clock::now();
        std::fclose(written);
        std::fclose(floor);
        writerTime += middle - start;
        floorTime += end - middle;
    }
    state.counters["ratio"] = seconds(floorTime) > 0 ? seconds(writerTime) / seconds(floorTime) : 0.0;
}
BENCHMARK(BM_CallLogCsvWriter)->MinWarmUpTime(1)->Arg(100000)->Unit(benchmark::kMillisecond);

// A logger that drops every line, so that the line alone is measured.
class DroppingHost : public testsupport::FakeHost {
public:
    ILogger* logger() override { return &logger_; }

private:
    class DroppingLogger : public ILogger {
    public:
        void info(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
        void error(const std::string& line) override { benchmark::DoNotOptimize(line.data()); }
    };
    DroppingLogger logger_;
};

void BM_LogLineOfALongText(benchmark::State& state) {
    const std::string text(static_cast<std::size_t>(state.range(0)), state.range(1) ? '\x01' : 'x');
    DroppingHost host;
    Clock::duration lineTime{}, floorTime{};
    for (auto _ : state) {
        const auto start = Clock::now();
        logInfo(&host, "[NewApiBench] text=%s", text.c_str());
        const auto middle = Clock::now();
        std::string copy(text);
        benchmark::DoNotOptimize(copy.data());
        const auto end = Clock::now();
        lineTime += middle - start;
        floorTime += end - middle;
    }
    state.counters["ratio"] = seconds(floorTime) > 0 ? seconds(lineTime) / seconds(floorTime) : 0.0;
}
BENCHMARK(BM_LogLineOfALongText)
    ->MinWarmUpTime(1)
    ->ArgsProduct({{4096, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

#pragma once

// Counters of a benchmark that times the same work at three sizes.

#include <benchmark/benchmark.h>

#include <chrono>

// spent holds the time of the smallest, middle and largest size over all
// iterations. "growth" is the time ratio over the size ratio of the largest
// to the smallest: near 1 for linear work.
inline void reportGrowth(benchmark::State& state, const std::chrono::steady_clock::duration (&spent)[3],
                         double smallestSize, double largestSize) {
    const double n = static_cast<double>(state.iterations());
    const double first = std::chrono::duration<double, std::milli>(spent[0]).count() / n;
    const double last = std::chrono::duration<double, std::milli>(spent[2]).count() / n;
    const double sizeRatio = smallestSize > 0 ? largestSize / smallestSize : 0;
    const double timeRatio = first > 0 ? last / first : 0;
    state.counters["smallest_ms"] = first;
    state.counters["largest_ms"] = last;
    state.counters["size_ratio"] = sizeRatio;
    state.counters["time_ratio"] = timeRatio;
    state.counters["growth"] = sizeRatio > 0 ? timeRatio / sizeRatio : 0;
}

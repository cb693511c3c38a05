// Side-by-side runs whose figures reproduce on a shared machine: ours and the counterpart run in
// turn (A B A B ...) in one process run, so that both see the same load, and each side's median and
// spread are reported with the ratio of the medians, under a label that names the load.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One side: runs the load once and answers the seconds it took (a side that times only part of
// its run, leaving out setup, answers that part).
using Side = std::function<double()>;

// Times a callable once.
inline double Seconds(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// (largest - smallest) / median: how far apart the runs of one side lie.
inline double Spread(const std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    double median = Median(values);
    return median > 0 ? (*high - *low) / median : 0;
}

// Register with Iterations(1) and Repetitions(1): the rounds are the repetitions.
// Runs rounds pairs of (ours, theirs) in turn, the first side alternating between rounds, and
// reports: ours_s and theirs_s (medians, seconds), ours_spread and theirs_spread, and ratio (our
// median over theirs: below 1 is faster). bytes, when given, adds each side's median rate in MB/s.
// The label is "<load>; vs <counterpart>".
inline void RunSideBySide(benchmark::State& state, const std::string& load, const std::string& counterpart,
                          int rounds, const Side& ours, const Side& theirs, double bytes = 0) {
    std::vector<double> mine;
    std::vector<double> other;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                mine.push_back(ours());
                other.push_back(theirs());
            } else {
                other.push_back(theirs());
                mine.push_back(ours());
            }
        }
        state.SetIterationTime(Median(mine) + Median(other));
    }
    double ourMedian = Median(mine);
    double theirMedian = Median(other);
    state.counters["ours_s"] = ourMedian;
    state.counters["theirs_s"] = theirMedian;
    state.counters["ours_spread"] = Spread(mine);
    state.counters["theirs_spread"] = Spread(other);
    state.counters["ratio"] = theirMedian > 0 ? ourMedian / theirMedian : 0;
    if (bytes > 0 && ourMedian > 0 && theirMedian > 0) {
        state.counters["ours_MBps"] = bytes / ourMedian / 1e6;
        state.counters["theirs_MBps"] = bytes / theirMedian / 1e6;
    }
    state.SetLabel(load + "; vs " + counterpart);
}

// The registration of a side-by-side benchmark: BENCHMARK(BM_Name)->Apply(bench::InTurn).
inline void InTurn(benchmark::internal::Benchmark* benchmark) {
    benchmark->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
}

// The number of rounds: BENCH_ROUNDS from the environment, else fallback.
inline int Rounds(int fallback) {
    const char* text = std::getenv("BENCH_ROUNDS");
    int rounds = text != nullptr ? std::atoi(text) : 0;
    return rounds > 0 ? rounds : fallback;
}

}  // namespace bench

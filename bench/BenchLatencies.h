#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace qm::benchmarks {

// The value at fraction p (0..1) of samples sorted in ascending order.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

// Sorts the samples and reports their p50 and p99 as the counters
// "<name>_p50_ns" and "<name>_p99_ns", or "p50_ns" and "p99_ns" without a name.
inline void reportPercentiles(benchmark::State& state, std::vector<double>& samples,
                              const std::string& name = "") {
    std::sort(samples.begin(), samples.end());
    const std::string prefix = name.empty() ? "" : name + "_";
    state.counters[prefix + "p50_ns"] = percentile(samples, 0.50);
    state.counters[prefix + "p99_ns"] = percentile(samples, 0.99);
}

// Per caller: each call timed alone; the caller's p50 and p99 are averaged
// over the callers of a multi-threaded run.
class Latencies {
  public:
    explicit Latencies(benchmark::State& state) : state_(state) { samples_.reserve(1 << 16); }
    Latencies(const Latencies&) = delete;
    Latencies& operator=(const Latencies&) = delete;

    template <class F>
    void time(F&& work) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(work());
        samples_.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }

    ~Latencies() {
        if (samples_.empty()) return;
        std::sort(samples_.begin(), samples_.end());
        state_.counters["p50_ns"] =
            benchmark::Counter(percentile(samples_, 0.50), benchmark::Counter::kAvgThreads);
        state_.counters["p99_ns"] =
            benchmark::Counter(percentile(samples_, 0.99), benchmark::Counter::kAvgThreads);
    }

  private:
    benchmark::State& state_;
    std::vector<double> samples_;
};

}  // namespace qm::benchmarks

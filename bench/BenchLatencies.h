#pragma once

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qm::benchmarks {

// Under callgrind started with --collect-atstart=no (bench/instruction-counts),
// only the work inside `counted` is collected, and at exit the number of such
// calls is printed with the allocations and frees made inside them on their
// own thread (bench/CountingAllocator.cpp), so that the collected total divided
// by the calls is the cost of one operation. Outside valgrind the client
// requests are a few instructions and nothing is printed.
class CountedCalls {
  public:
    ~CountedCalls() {
        if (RUNNING_ON_VALGRIND)
            std::fprintf(stderr, "qm-counted-calls %llu allocations %llu frees %llu\n",
                         static_cast<unsigned long long>(calls_.load(std::memory_order_relaxed)),
                         static_cast<unsigned long long>(allocations.load(std::memory_order_relaxed)),
                         static_cast<unsigned long long>(frees.load(std::memory_order_relaxed)));
    }
    // Counted only where it is printed: outside valgrind every caller adding
    // to one shared word would make the callers of a multi-threaded run wait
    // on each other's cache line, and time the benchmark, not the product.
    void add() {
        if (RUNNING_ON_VALGRIND) calls_.fetch_add(1, std::memory_order_relaxed);
    }

    static inline thread_local bool counting = false;
    static inline std::atomic<uint64_t> allocations{0};
    static inline std::atomic<uint64_t> frees{0};

  private:
    std::atomic<uint64_t> calls_{0};
};
inline CountedCalls countedCalls;

template <class F>
decltype(auto) counted(F&& work) {
    countedCalls.add();
    CountedCalls::counting = true;
    CALLGRIND_TOGGLE_COLLECT;
    struct Off {
        ~Off() {
            CALLGRIND_TOGGLE_COLLECT;
            CountedCalls::counting = false;
        }
    } off;
    return work();
}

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
        // Under valgrind a time means nothing, and its clock reads would be
        // system calls counted as the operation's (no vDSO there).
        if (RUNNING_ON_VALGRIND) {
            benchmark::DoNotOptimize(counted(work));
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(counted(work));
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

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bench/BenchLatencies.h"
#include "platform/dispatch/DispatchInternal.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/DispatchSourceTimer.h"

using namespace std::chrono_literals;

using qm::benchmarks::reportPercentiles;

// One deadline timer per authorization message: arm 100,000 one-shot timers
// on the real clock, then cancel them all (the answer came in time).
static void BM_DeadlineTimerArmAndCancel100k(benchmark::State& state) {
    constexpr int kTimers = 100'000;
    const qm::DispatchQueue queue = qm::DispatchQueue::global();
    std::vector<qm::DispatchSourceTimer> timers;
    timers.reserve(kTimers);
    for (auto _ : state) {
        const auto deadline = qm::DispatchTime::now() + 60s;
        for (int i = 0; i < kTimers; ++i) {
            qm::DispatchSourceTimer timer(queue);
            timer.setEventHandler([] {});
            timer.schedule(deadline + std::chrono::microseconds(i));
            timer.resume();
            timers.push_back(std::move(timer));
        }
        for (const auto& timer : timers) timer.cancel();
        timers.clear();
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_DeadlineTimerArmAndCancel100k)->Unit(benchmark::kMillisecond);

// Latency of handing one block to an idle serial queue and hearing back.
static void BM_SerialQueueAsyncRoundTrip(benchmark::State& state) {
    qm::DispatchQueue queue("com.quillmark.bench.serial");
    qm::DispatchSemaphore done;
    for (auto _ : state) {
        queue.async([done] { done.signal(); });
        done.wait();
    }
}
BENCHMARK(BM_SerialQueueAsyncRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Time from async to the start of the block on an idle serial queue.
static void BM_SerialQueueAsyncHandOffLatency(benchmark::State& state) {
    qm::DispatchQueue queue("com.quillmark.bench.latency");
    qm::DispatchSemaphore done;
    double totalNanoseconds = 0;
    for (auto _ : state) {
        const auto submitted = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point started;
        queue.async([&started, done] {
            started = std::chrono::steady_clock::now();
            done.signal();
        });
        done.wait();
        totalNanoseconds += std::chrono::duration<double, std::nano>(started - submitted).count();
    }
    state.counters["handoff_ns"] =
        benchmark::Counter(totalNanoseconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SerialQueueAsyncHandOffLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Throughput of a busy serial queue: 10,000 blocks, then one sync.
static void BM_SerialQueueAsyncThroughput(benchmark::State& state) {
    qm::DispatchQueue queue("com.quillmark.bench.throughput");
    std::atomic<int> ran{0};
    for (auto _ : state) {
        for (int i = 0; i < 10'000; ++i) queue.async([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        queue.sync([] {});
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_SerialQueueAsyncThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One producer handing small blocks to a concurrent queue, as a delivery
// thread does: each block captures two shared pointers, like a routed
// message and its client. Items are blocks run per second, from the first
// submission to the end of the last block.
static void BM_ConcurrentQueueAsyncThroughput(benchmark::State& state) {
    struct Run {
        std::atomic<int> ran{0};
        int blocks = 0;
        qm::DispatchSemaphore done;
    };
    const auto run = std::make_shared<Run>();
    run->blocks = static_cast<int>(state.range(0));
    const auto message = std::make_shared<int>(1);
    const qm::DispatchQueue queue("com.quillmark.bench.concurrent-throughput",
                                  qm::DispatchQueue::Kind::concurrent);
    for (auto _ : state) {
        run->ran.store(0, std::memory_order_relaxed);
        for (int i = 0; i < run->blocks; ++i) {
            queue.async([run, message] {
                if (run->ran.fetch_add(*message, std::memory_order_acq_rel) + 1 == run->blocks)
                    run->done.signal();
            });
        }
        run->done.wait();
    }
    state.SetItemsProcessed(state.iterations() * run->blocks);
}
BENCHMARK(BM_ConcurrentQueueAsyncThroughput)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time spent in async itself by the producer, blocks run elsewhere.
static void BM_ConcurrentQueueAsyncSubmitCost(benchmark::State& state) {
    const qm::DispatchQueue queue("com.quillmark.bench.concurrent-submit",
                                  qm::DispatchQueue::Kind::concurrent);
    const auto owner = std::make_shared<std::atomic<int>>(0);
    const auto message = std::make_shared<int>(1);
    for (auto _ : state) {
        queue.async([owner, message] { owner->fetch_add(*message, std::memory_order_relaxed); });
    }
    queue.syncBarrier([] {});
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConcurrentQueueAsyncSubmitCost)->Unit(benchmark::kNanosecond);

// The pool at rest: one small block every 10 ms for 2 s, as an idle agent
// sees now and then. The figure is the process's CPU time per second of the
// run (user and system, every thread): what workers spend searching and
// waking between blocks that come too far apart to be a stream.
static void BM_PoolAtRestOneBlockEvery10ms(benchmark::State& state) {
    const qm::DispatchQueue queue("com.quillmark.bench.at-rest", qm::DispatchQueue::Kind::concurrent);
    const auto cpuNow = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        const auto micros = [](const timeval& time) { return time.tv_sec * 1'000'000.0 + time.tv_usec; };
        return micros(usage.ru_utime) + micros(usage.ru_stime);
    };
    const auto owner = std::make_shared<std::atomic<int>>(0);
    double cpuMicros = 0;
    double seconds = 0;
    for (auto _ : state) {
        queue.syncBarrier([] {});
        const double cpuBefore = cpuNow();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 1; i <= 200; ++i) {
            queue.async([owner] { owner->fetch_add(1, std::memory_order_relaxed); });
            std::this_thread::sleep_until(start + i * 10ms);
        }
        cpuMicros += cpuNow() - cpuBefore;
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["cpu_ms_per_s"] = cpuMicros / 1000.0 / seconds;
}
BENCHMARK(BM_PoolAtRestOneBlockEvery10ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A burst from one thread outside the pool, which spreads its blocks over the
// shards one by one, coming while the workers are parked, as the flows a
// system thread delivers after a quiet spell do. Each block keeps its worker
// busy for about 5 us, as a flow decision does. The figures are from the
// submit to the start of each block, and to the start of the burst's last.
static void BM_BurstSpreadOverTheShardsToParkedWorkers(benchmark::State& state) {
    const auto& pool = qm::dispatch_detail::WorkerPool::shared();
    const int burst = static_cast<int>(state.range(0) * static_cast<int64_t>(pool.shardCount()));
    const qm::DispatchQueue queue("com.quillmark.bench.burst", qm::DispatchQueue::Kind::concurrent);
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> starts(static_cast<size_t>(burst));
    std::vector<double> toStart;
    std::vector<double> toLastStart;
    std::atomic<int> done{0};
    for (auto _ : state) {
        state.PauseTiming();
        queue.syncBarrier([] {});
        // The workers stop searching, then list themselves as parked.
        while (pool.searchingWorkers() != 0) std::this_thread::yield();
        std::this_thread::sleep_for(1ms);
        done.store(0, std::memory_order_relaxed);
        state.ResumeTiming();
        const auto submitted = Clock::now();
        for (int i = 0; i < burst; ++i)
            queue.async([&starts, &done, i] {
                const auto start = Clock::now();
                starts[static_cast<size_t>(i)] = start;
                while (Clock::now() - start < 5us) {
                }
                done.fetch_add(1, std::memory_order_release);
            });
        while (done.load(std::memory_order_acquire) != burst) std::this_thread::yield();
        Clock::time_point last = submitted;
        for (const auto start : starts) {
            toStart.push_back(std::chrono::duration<double, std::nano>(start - submitted).count());
            last = std::max(last, start);
        }
        toLastStart.push_back(std::chrono::duration<double, std::nano>(last - submitted).count());
    }
    reportPercentiles(state, toStart, "start");
    reportPercentiles(state, toLastStart, "last_start");
}
BENCHMARK(BM_BurstSpreadOverTheShardsToParkedWorkers)
    ->ArgName("blocks_per_shard")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A steady stream from one thread outside the pool, as a delivery thread
// hands on authorization messages: block i is submitted i/offered seconds
// after the start (the thread looks at the clock until it is due), and keeps
// its worker busy for about 4 us, as routing one message does. An untimed
// stream at the same rate comes first, so that the workers the stream makes
// the pool start are there before the timed one. The figures are from each
// submit to the start of its block, and the time the submitting thread spent
// in async (a wake-up it made included), without the agent's own code around
// them.
static void BM_SteadyStreamToAConcurrentQueue(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const int blocks = static_cast<int>(state.range(0));
    const double offered = static_cast<double>(state.range(1));
    const qm::DispatchQueue queue("com.quillmark.bench.steady-stream", qm::DispatchQueue::Kind::concurrent);
    std::vector<Clock::time_point> submitted(static_cast<size_t>(blocks));
    std::vector<Clock::time_point> started(static_cast<size_t>(blocks));
    std::vector<double> toStart;
    std::vector<double> inAsync;
    std::atomic<int> done{0};
    const auto stream = [&](int count, bool timed) {
        done.store(0, std::memory_order_relaxed);
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(i) / offered));
            while (Clock::now() < due) {
            }
            const auto before = Clock::now();
            submitted[static_cast<size_t>(i)] = before;
            queue.async([&started, &done, i] {
                const auto begun = Clock::now();
                started[static_cast<size_t>(i)] = begun;
                while (Clock::now() - begun < 4us) {
                }
                done.fetch_add(1, std::memory_order_release);
            });
            if (timed)
                inAsync.push_back(std::chrono::duration<double, std::nano>(Clock::now() - before).count());
        }
        while (done.load(std::memory_order_acquire) != count) std::this_thread::yield();
    };
    for (auto _ : state) {
        state.PauseTiming();
        stream(std::min(blocks, 10'000), false);
        toStart.clear();
        inAsync.clear();
        inAsync.reserve(static_cast<size_t>(blocks));
        state.ResumeTiming();
        stream(blocks, true);
        for (int i = 0; i < blocks; ++i)
            toStart.push_back(std::chrono::duration<double, std::nano>(started[static_cast<size_t>(i)] -
                                                                       submitted[static_cast<size_t>(i)])
                                  .count());
    }
    reportPercentiles(state, toStart, "start");
    reportPercentiles(state, inAsync, "async");
}
BENCHMARK(BM_SteadyStreamToAConcurrentQueue)
    ->ArgNames({"blocks", "offered_per_s"})
    ->Args({100'000, 250'000})
    ->Args({100'000, 400'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

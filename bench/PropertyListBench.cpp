#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchLatencies.h"
#include "platform/defaults/QMPropertyListParser.h"
#include "platform/defaults/QMPropertyListReader.h"
#include "tests/support/QMPropertyListFixtures.h"

// An Info.plist whose one string is all entities beside a plain one of the
// same size: a user may put either in a bundle the agent judges, so the first
// must not parse much slower than the second.
namespace {

void parseInfoPlist(benchmark::State& state, const std::string& unit) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string bytes = qm::test::plistfixture::xmlInfoPlistOfSize("Tool", size, unit);
    for (auto _ : state) {
        const qm::propertylist::Tree tree = qm::propertylist::parse(bytes);
        if (!tree) state.SkipWithError("the list did not parse");
        benchmark::DoNotOptimize(tree.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_PropertyListParsePlainString(benchmark::State& state) {
    parseInfoPlist(state, "a");
}

void BM_PropertyListParseEntityString(benchmark::State& state) {
    parseInfoPlist(state, "&lt;");
}

// Plain text between the entities: the library moves more of the string for
// each entity it decodes.
void BM_PropertyListParseAlternatingString(benchmark::State& state) {
    parseInfoPlist(state, "a&lt;");
}

// 1 MiB and the 4 MiB that any Info.plist may be at most.
BENCHMARK(BM_PropertyListParsePlainString)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyListParseEntityString)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyListParseAlternatingString)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The reader of lists a user writes, over the shapes the library's own table
// and copies made quadratic or unbounded, each beside a plain list of the
// same size and form. `built_bytes` is what the read built (its own count);
// a refused list counts what it built before it was refused.
void readList(benchmark::State& state, const std::string& bytes, bool reads) {
    qm::propertylist::ReadCost cost;
    for (auto _ : state) {
        const auto node = qm::propertylist::read(bytes, &cost);
        if (node.has_value() != reads) state.SkipWithError("the list did not read as expected");
        benchmark::DoNotOptimize(node);
    }
    state.counters["built_bytes"] = static_cast<double>(cost.bytes);
    state.counters["built_per_byte"] = static_cast<double>(cost.bytes) / static_cast<double>(bytes.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

namespace fixture = qm::test::plistfixture;

void BM_PropertyListReadPlainKeys(benchmark::State& state) {
    readList(state,
             fixture::xmlInfoPlistOfKeys("Tool", static_cast<std::size_t>(state.range(0)), fixture::plainKey),
             true);
}

void BM_PropertyListReadOneBucketKeys(benchmark::State& state) {
    readList(state,
             fixture::xmlInfoPlistOfKeys("Tool", static_cast<std::size_t>(state.range(0)),
                                         fixture::OneBucketKeys()),
             true);
}

void BM_PropertyListReadOneHashKeys(benchmark::State& state) {
    readList(
        state,
        fixture::xmlInfoPlistOfKeys("Tool", static_cast<std::size_t>(state.range(0)), fixture::oneHashKey),
        true);
}

void BM_PropertyListReadPlainBinary(benchmark::State& state) {
    readList(state, fixture::plainTextsBinary(static_cast<std::size_t>(state.range(0)), 8), true);
}

// 64 KiB named from every place of the rest of the list: refused once its
// copies pass the budget.
void BM_PropertyListReadManyReferences(benchmark::State& state) {
    readList(state, fixture::manyReferencesBinary(static_cast<std::size_t>(state.range(0)), 64 << 10), false);
}

// Arrays each naming the next twice, 40 deep: a few hundred bytes standing
// for 2^40 arrays, refused once the copies pass the budget.
void BM_PropertyListReadNestedReferences(benchmark::State& state) {
    readList(state, fixture::sharedReferencesBinary(40), false);
}

BENCHMARK(BM_PropertyListReadPlainKeys)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyListReadOneBucketKeys)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyListReadOneHashKeys)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyListReadPlainBinary)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyListReadManyReferences)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertyListReadNestedReferences)->Unit(benchmark::kMillisecond);

// N users' Info.plists of the costliest shapes at the cap, read at once as
// the agent's workers read them, sharing the budget of users' lists:
// `held_MiB` is the most the reads of this program held together (at least
// what they had at once), `read` and `refused` how many of the N read or found no room, and
// `process_peak_MiB` the program's peak so far (run the row alone to see its
// own).
void BM_PropertyListReadSideBySide(benchmark::State& state) {
    const auto readers = static_cast<int>(state.range(0));
    const std::size_t cap = qm::propertylist::kMaximumInfoPlistBytes;
    const std::string lists[] = {
        fixture::manyReferencesBinary(cap, 64 << 10),
        fixture::xmlInfoPlistOfKeys("Tool", cap, fixture::plainKey),
        fixture::xmlInfoPlistOfSize("Tool", cap, "&lt;"),
    };
    std::size_t mostHeld = 0;
    int read = 0;
    int refused = 0;
    for (auto _ : state) {
        qm::propertylist::SharedReadBudget& budget = qm::propertylist::SharedReadBudget::usersLists();
        std::latch start(readers);
        std::atomic<int> reads{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < readers; ++i) {
            threads.emplace_back([&, i] {
                // Each reader a user of his own, as the N users are.
                qm::propertylist::SharedReadHold hold(budget, static_cast<uid_t>(5000 + i));
                start.arrive_and_wait();
                if (qm::propertylist::read(lists[static_cast<std::size_t>(i) % std::size(lists)], nullptr,
                                           &hold))
                    ++reads;
            });
        }
        for (auto& thread : threads) thread.join();
        mostHeld = std::max(mostHeld, budget.mostHeld());
        read = reads;
        refused = readers - reads;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["held_MiB"] = static_cast<double>(mostHeld) / (1 << 20);
    state.counters["read"] = read;
    state.counters["refused"] = refused;
    state.counters["process_peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

BENCHMARK(BM_PropertyListReadSideBySide)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Root's own 4 KB list, and another user's, each read while N readers of one
// user read 1 MiB lists over and over, holding what his share lets them: the
// time of each read, as p50/p99 (`root_…`, `other_…`), and how many of each
// were refused for want of room (none expected: root's lists have a budget of
// their own, the other user his share and the reserve); `flooder_held_MiB`
// the most the flooding user was seen to hold.
void BM_PropertyListSmallReadWhileAUserFloods(benchmark::State& state) {
    const auto readers = static_cast<int>(state.range(0));
    const std::string large = fixture::xmlInfoPlistOfSize("Tool", 1 << 20, "a");
    const std::string small = fixture::xmlInfoPlistOfSize("Tool", 4 << 10, "a");
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < readers; ++i) {
        threads.emplace_back([&] {
            ++started;
            while (!stop.load(std::memory_order_relaxed)) {
                qm::propertylist::SharedReadHold hold(5555);
                benchmark::DoNotOptimize(qm::propertylist::read(large, nullptr, &hold));
            }
        });
    }
    while (started.load() < readers) std::this_thread::yield();
    std::vector<double> rootTimes;
    std::vector<double> otherTimes;
    int rootRefused = 0;
    int otherRefused = 0;
    const auto timedRead = [&](uid_t owner, std::vector<double>& times, int& refused) {
        const auto begin = std::chrono::steady_clock::now();
        qm::propertylist::SharedReadHold hold(owner);
        const bool read = qm::propertylist::read(small, nullptr, &hold).has_value();
        times.push_back(static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin)
                .count()));
        if (!read) ++refused;
    };
    std::size_t flooderMostHeld = 0;
    for (auto _ : state) {
        timedRead(0, rootTimes, rootRefused);
        timedRead(501, otherTimes, otherRefused);
        flooderMostHeld =
            std::max(flooderMostHeld, qm::propertylist::SharedReadBudget::usersLists().heldFor(5555));
    }
    stop = true;
    for (auto& thread : threads) thread.join();
    qm::benchmarks::reportPercentiles(state, rootTimes, "root");
    qm::benchmarks::reportPercentiles(state, otherTimes, "other");
    state.counters["root_refused"] = rootRefused;
    state.counters["other_refused"] = otherRefused;
    state.counters["flooder_held_MiB"] = static_cast<double>(flooderMostHeld) / (1 << 20);
}

BENCHMARK(BM_PropertyListSmallReadWhileAUserFloods)
    ->Arg(8)
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

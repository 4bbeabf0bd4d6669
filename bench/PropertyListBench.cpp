#include <benchmark/benchmark.h>

#include <string>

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

}  // namespace

#include <benchmark/benchmark.h>

#include <string>

#include "platform/defaults/QMPropertyListParser.h"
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

}  // namespace

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shared/policy/PolicyUtils.h"

namespace {

// A policy-sized list: 1,000 patterns (mostly exact, a fifth wildcards, a
// twentieth expressions), none of which matches the paths below, so every one
// is tried.
std::vector<qm::QMSearchPath> thousandPatterns() {
    std::vector<qm::QMSearchPath> patterns;
    for (int i = 0; i < 1000; ++i) {
        const std::string n = std::to_string(i);
        if (i % 20 == 0) {
            patterns.emplace_back("regex:^/opt/tool" + n + "/bin/.+$");
        } else if (i % 5 == 0) {
            patterns.emplace_back("/Applications/Vendor" + n + "/*.app/Contents/MacOS/*");
        } else {
            patterns.emplace_back("/Applications/Product" + n + ".app/Contents/MacOS/Product" + n);
        }
    }
    return patterns;
}

void isPathMatching1000(benchmark::State& state, const std::string& path) {
    const auto patterns = thousandPatterns();
    for (auto _ : state) benchmark::DoNotOptimize(qm::PolicyUtils::isPathMatching(path, patterns));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patterns.size()));
}
BENCHMARK_CAPTURE(isPathMatching1000, ascii,
                  std::string("/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal"));
BENCHMARK_CAPTURE(isPathMatching1000, nonascii,
                  std::string("/Users/zoë/Téléchargements/Приложение.app/Contents/MacOS/Приложение"));

// A file on a mounted volume is tried twice: inside the volume, then in full.
void isPathMatchingOnVolume1000(benchmark::State& state) {
    const auto patterns = thousandPatterns();
    const std::string path = "/Volumes/USB Stick/Applications/Tool.app/Contents/MacOS/Tool";
    for (auto _ : state) benchmark::DoNotOptimize(qm::PolicyUtils::isPathMatching(path, false, patterns));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patterns.size()) * 2);
}
BENCHMARK(isPathMatchingOnVolume1000);

}  // namespace

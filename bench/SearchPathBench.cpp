#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/root/SystemLog.h"
#include "shared/foundation/QMSearchPath.h"

namespace {

// Paths as the agent judges them: plain ASCII and one with accented and
// non-Latin characters.
const std::string kASCIIPath = "/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal";
const std::string kNonASCIIPath = "/Users/zoë/Téléchargements/Приложение.app/Contents/MacOS/Приложение";

void matchOne(benchmark::State& state, const std::string& pattern, const std::string& path) {
    const qm::QMSearchPath searchPath(pattern);
    for (auto _ : state) benchmark::DoNotOptimize(searchPath.isMatching(path));
}

// Exact patterns end in the case-insensitive whole-text comparison.
BENCHMARK_CAPTURE(matchOne, exact_ascii_hit, "/applications/utilities/terminal.app/contents/macos/terminal",
                  kASCIIPath);
BENCHMARK_CAPTURE(matchOne, exact_ascii_miss, "/Applications/Utilities/Console.app/Contents/MacOS/Console",
                  kASCIIPath);
BENCHMARK_CAPTURE(matchOne, exact_nonascii_hit,
                  "/USERS/ZOË/TÉLÉCHARGEMENTS/ПРИЛОЖЕНИЕ.APP/Contents/MacOS/Приложение", kNonASCIIPath);

BENCHMARK_CAPTURE(matchOne, wildcard_ascii_hit, "/Applications/*/Contents/MacOS/*", kASCIIPath);
BENCHMARK_CAPTURE(matchOne, wildcard_ascii_miss, "/Library/*.plist", kASCIIPath);
BENCHMARK_CAPTURE(matchOne, wildcard_nonascii_hit, "/Users/*/téléchargements/*.APP/*", kNonASCIIPath);
BENCHMARK_CAPTURE(matchOne, wildcard_nonascii_miss, "/Users/*/Documents/*", kNonASCIIPath);

BENCHMARK_CAPTURE(matchOne, regex_ascii_hit, "regex:^/Applications/.+\\.app/", kASCIIPath);
BENCHMARK_CAPTURE(matchOne, regex_ascii_miss, "regex:^/opt/.+\\.sh$", kASCIIPath);
BENCHMARK_CAPTURE(matchOne, regex_nonascii_hit, "regex:/Приложение\\.app/", kNonASCIIPath);
BENCHMARK_CAPTURE(matchOne, regex_nonascii_miss, "regex:^/opt/.+\\.sh$", kNonASCIIPath);

// Expressions that backtrack for a minute and more on these short paths; what
// one match costs once the time limit cuts it off.
class DiscardingSystemLog final : public qm::SystemLog {
  public:
    void write(int, std::string_view) override {}
};

void matchOutOfTime(benchmark::State& state, const std::string& pattern, const std::string& path) {
    const qm::ScopedSystemLog quiet(std::make_shared<DiscardingSystemLog>());
    matchOne(state, pattern, path);
}
BENCHMARK_CAPTURE(matchOutOfTime, regex_nested_plus, "regex:(a+)+$", std::string(30, 'a') + "b")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(matchOutOfTime, regex_six_stars, "regex:a*a*a*a*a*a*c", std::string(100, 'a'))
    ->Unit(benchmark::kMillisecond);

// A policy-sized list: 1,000 patterns (mostly exact, a fifth wildcards, a
// twentieth expressions), none of which matches, so every one is tried.
std::vector<qm::QMSearchPath> policyList() {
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

void matchList(benchmark::State& state, const std::string& path) {
    const std::vector<qm::QMSearchPath> patterns = policyList();
    for (auto _ : state) benchmark::DoNotOptimize(qm::isMatching(patterns, path));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patterns.size()));
}
BENCHMARK_CAPTURE(matchList, list1000_ascii, kASCIIPath);
BENCHMARK_CAPTURE(matchList, list1000_nonascii, kNonASCIIPath);

// The same list matched pattern by pattern, as a caller without the list
// helper would: the path is folded again for every pattern.
void matchListOneByOne(benchmark::State& state, const std::string& path) {
    const std::vector<qm::QMSearchPath> patterns = policyList();
    for (auto _ : state) {
        bool matched = false;
        for (const auto& pattern : patterns) {
            if (pattern.isMatching(path)) {
                matched = true;
                break;
            }
        }
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patterns.size()));
}
BENCHMARK_CAPTURE(matchListOneByOne, list1000_ascii, kASCIIPath);
BENCHMARK_CAPTURE(matchListOneByOne, list1000_nonascii, kNonASCIIPath);

}  // namespace

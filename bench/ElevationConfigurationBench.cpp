#include <benchmark/benchmark.h>

#include <string>

#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationUtils.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

// A regression guard, not a hot path: the agent writes the configuration at
// its first start and after a daily download, and the authorization plug-in
// reads it once per administrator prompt.

void BM_ElevationConfigurationBuiltInMake(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(makeDefaultElevationConfiguration());
}
BENCHMARK(BM_ElevationConfigurationBuiltInMake);

// One whole replacement: the clear and the rows of every table in one transaction.
void BM_ElevationConfigurationWriteBuiltIn(benchmark::State& state) {
    test::TemporaryDirectory directory;
    ElevationConfigurationDatabase database(directory / "ElevationConfigurationStorage.db");
    const auto configuration = makeDefaultElevationConfiguration();
    std::int64_t jsonVersion = 0;
    for (auto _ : state) database.write(configuration, ++jsonVersion);
}
BENCHMARK(BM_ElevationConfigurationWriteBuiltIn)->Unit(benchmark::kMicrosecond);

// What the plug-in does for each prompt, on a connection it keeps.
void BM_ElevationConfigurationReadBuiltIn(benchmark::State& state) {
    test::TemporaryDirectory directory;
    ElevationConfigurationDatabase database(directory / "ElevationConfigurationStorage.db");
    const auto configuration = makeDefaultElevationConfiguration();
    database.write(configuration, 1);
    for (auto _ : state) {
        const auto read = database.read();
        if (!read || *read != configuration) state.SkipWithError("not read back equal");
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ElevationConfigurationReadBuiltIn)->Unit(benchmark::kMicrosecond);

// A program that opens the file for one read, as the uninstaller does.
void BM_ElevationConfigurationOpenAndReadBuiltIn(benchmark::State& state) {
    test::TemporaryDirectory directory;
    const std::string path = directory / "ElevationConfigurationStorage.db";
    ElevationConfigurationDatabase(path).write(makeDefaultElevationConfiguration(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(ElevationConfigurationDatabase(path).read());
}
BENCHMARK(BM_ElevationConfigurationOpenAndReadBuiltIn)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm

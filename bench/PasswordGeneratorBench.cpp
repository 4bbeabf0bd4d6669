/*
 * Times generateRandomPassword(30) alone, its result kept alive so the call isn't optimised away.
 */
#include <benchmark/benchmark.h>

#include "shared/foundation/QMPasswordGenerator.h"

static void BM_GeneratePassword30(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qm::QMPasswordGenerator::generateRandomPassword(30));
}
BENCHMARK(BM_GeneratePassword30);

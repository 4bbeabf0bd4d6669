/*
 * Times one systemPath call on a fixed path, keeping its result alive.
 */
#include <benchmark/benchmark.h>

#include "platform/root/SystemPath.h"

static void BM_SystemPath(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(qm::systemPath("/Library/Application Support/Quillmark/"));
}
BENCHMARK(BM_SystemPath);

#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/DescriptorLimit.h"

namespace qm::benchmarks {

// Raises the program's limit of open descriptors to `wanted` as far as the
// hard limit allows (tests/support/DescriptorLimit.h); when it stays below,
// skips the benchmark saying why and gives false: the benchmark then returns
// before its loop.
inline bool haveOpenDescriptors(benchmark::State& state, rlim_t wanted) {
    const std::string why = test::raiseOpenDescriptorLimit(wanted);
    if (why.empty()) return true;
    state.SkipWithError(why.c_str());
    return false;
}

}  // namespace qm::benchmarks

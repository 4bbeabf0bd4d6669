#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bench/BenchFolders.h"

// Google Benchmark's own main, with every temporary file of the run kept in
// one folder of the program's (bench/BenchFolders.h): it goes when the
// program ends, by its main, an exit, a stop signal or an uncaught error; and
// what a program killed outright left is removed by the next one to start.
int main(int argc, char** argv) {
    std::string why;
    if (!qm::benchmarks::takeOwnTemporaryFolder(why)) {
        std::fprintf(stderr, "qm_bench: %s\n", why.c_str());
        return 1;
    }
    std::set_terminate([] {
        qm::benchmarks::kept_folders::folders().removeAll();
        std::abort();
    });
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

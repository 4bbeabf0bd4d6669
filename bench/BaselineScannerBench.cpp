/*
 * Times four stages of the baseline scanner: walking a mixed tree, hashing a tree of executables,
 * uploading record groups to a test server, and appending cached files to the store. The two scan
 * benchmarks generate their files first, run a new scan with a new counting delegate per
 * iteration, and run the shell tools on the same tree once the loop has ended. The scan and append
 * benchmarks keep their own clock and hand each duration to the library, so setup stays out of the
 * figures; the upload benchmark leaves timing to the library.
 */
#include <benchmark/benchmark.h>
#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "baseline-scanner/BaselineReporter.h"
#include "baseline-scanner/BaselineScan.h"
#include "bench/BenchDoubles.h"
#include "shared/disk/testing/FakeDiskTracker.h"
#include "shared/stores/BaselineDB.h"
#include "shared/stores/BaselineStorage.h"
#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/TemporarySystemRoot.h"

// The baseline scanner's walk, hashing, upload and save on generated trees,
// each beside what the system's own tools take for the same files in the
// same run (page cache warm): the walk against `find -exec sha256sum`, the
// hashing against md5sum then sha256sum. Figures, never gates.
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A floating-point duration keeps the fraction: 1,500 ms becomes 1.5, where a cast to whole
// seconds would give 1.
double secondsOf(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// Runs a shell line over the tree; its wall time.
double timedShell(const std::string& line) {
    const auto start = Clock::now();
    // Blocks until the shell line has ended, so the time includes starting the shell and its
    // tools.
    const int status = std::system(line.c_str());
    benchmark::DoNotOptimize(status);
    return secondsOf(Clock::now() - start);
}

// A tree of `files` files under its own system root, one in ten an
// executable (Mach-O headers, scripts with their extension, ELF files).
struct GeneratedTree {
    // With executableEvery 10, file 0 gets the Mach-O header, file 10 becomes the script f10.sh
    // and file 20 gets the ELF header, while files 1 to 9 are short text. An executableEvery of 1
    // makes every file an executable; it must not be 0, since it is a divisor.
    GeneratedTree(int files, int executableEvery, std::size_t executableSize) {
        const std::string body(executableSize, 'x');
        for (int i = 0; i < files; ++i) {
            const fs::path folder = root.path() / ("tree/d" + std::to_string(i / 100));
            // Files 0 to 99 share d0, 100 to 199 share d1. The first file of each hundred makes
            // the folder, which must exist before the stream opens.
            if (i % 100 == 0) fs::create_directories(folder);
            const bool executable = i % executableEvery == 0;
            const fs::path file =
                folder / ("f" + std::to_string(i) + (executable && i % 3 == 1 ? ".sh" : ""));
            std::ofstream out(file, std::ios::binary);
            if (!executable) {
                out << "data " << i << "\n";
                continue;
            }
            switch (i % 3) {
                case 0:
                    // Four magic bytes and 60 zeros make a 64-byte header. The zeros need a
                    // counted string, because a plain literal would end at the first one.
                    out << std::string("\xCF\xFA\xED\xFE", 4) << std::string(60, '\0');
                    break;
                case 1:
                    out << "#!/bin/sh\n";
                    break;
                default:
                    // The literal is split because E is a hex digit: written as one, the escape
                    // would run on into it.
                    out << "\x7F"
                           "ELF"
                        << std::string(60, '\0');
                    break;
            }
            // The number ahead of the shared body makes each executable's contents differ, so no
            // two have the same hash.
            out << i << body;
            out.close();
            fs::permissions(file, fs::perms(0755));
        }
        treePath = (root.path() / "tree").string();
        // Into the page cache.
        timedShell("cat $(find '" + treePath + "' -type f) > /dev/null 2>&1");
    }

    qm::test::TemporarySystemRoot root;
    std::string treePath;
};

// Keeps only the number of records and drops the records themselves. The count is a plain integer,
// so it is read only after waitUntilFinished has returned.
class CountingDelegate : public qm::scanner::BaselineScanDelegate {
  public:
    void baselineFilesFound(std::vector<qm::scanner::BaselineRecord> records) override {
        count += records.size();
    }
    void baselineScanFinished() override {}
    std::size_t count = 0;
};

// Replaces the machine's disks with one fixed entry for "/" and starts from a new install storage,
// so each scan gets collaborators of its own.
qm::scanner::BaselineScan::Collaborators scanCollaborators() {
    qm::scanner::BaselineScan::Collaborators collaborators =
        qm::scanner::BaselineScan::Collaborators::system();
    collaborators.diskTracker = std::make_shared<qm::test::FakeDiskTracker>(
        std::vector<qm::DiskInfo>{qm::DiskInfo{"/", "VOL", false, "S", "SATA", false, std::nullopt}});
    collaborators.fileInstalls = std::make_shared<qm::FileInstallStorage>();
    return collaborators;
}

// Walks the tree once; the entries it looked at per second, beside the
// same tree's `find -exec sha256sum` (which hashes every file).
void walkBeside(benchmark::State& state, int files, int executableEvery) {
    qm::Logger::Scoped logger(std::make_shared<qm::benchmarks::DiscardingLogger>());
    GeneratedTree tree(files, executableEvery, 16 * 1024);
    const auto policyManager = std::make_shared<qm::scanner::PolicyManager>();
    std::size_t found = 0;
    double scanSeconds = 0;
    for (auto _ : state) {
        // Held here until the count has been read, and new for each iteration so that the count
        // starts at 0.
        const auto delegate = std::make_shared<CountingDelegate>();
        qm::scanner::BaselineScan scan(policyManager, scanCollaborators());
        scan.setDelegate(delegate);
        const auto start = Clock::now();
        scan.startScan();
        scan.waitUntilFinished();
        scanSeconds = secondsOf(Clock::now() - start);
        found = delegate->count;
        // Under UseManualTime the library reports only what is passed here, so each iteration has
        // to set it.
        state.SetIterationTime(scanSeconds);
    }
    const double referenceSeconds =
        timedShell("find '" + tree.treePath + "' -type f -exec sha256sum {} + > /dev/null 2>&1");
    state.counters["entries_per_s"] = files / scanSeconds;
    state.counters["reference_entries_per_s"] = files / referenceSeconds;
    // Above 1 means the scan was faster: 2 s against 3 s for the reference gives 1.5.
    state.counters["ratio_to_reference"] = referenceSeconds / scanSeconds;
    state.counters["executables_found"] = static_cast<double>(found);
}

void BM_BaselineWalk50kFiles(benchmark::State& state) {
    // 50,000 files in 500 folders, 5,000 of them executables with 16 KiB bodies.
    walkBeside(state, 50'000, 10);
}

void BM_BaselineHashing5kExecutables(benchmark::State& state) {
    qm::Logger::Scoped logger(std::make_shared<qm::benchmarks::DiscardingLogger>());
    // Every file is an executable with a 64 KiB body, about 328 MB in all, so that reading and
    // hashing weigh more than walking.
    GeneratedTree tree(5'000, 1, 64 * 1024);
    const auto policyManager = std::make_shared<qm::scanner::PolicyManager>();
    double scanSeconds = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        const auto delegate = std::make_shared<CountingDelegate>();
        qm::scanner::BaselineScan scan(policyManager, scanCollaborators());
        scan.setDelegate(delegate);
        const auto start = Clock::now();
        scan.startScan();
        scan.waitUntilFinished();
        scanSeconds = secondsOf(Clock::now() - start);
        found = delegate->count;
        state.SetIterationTime(scanSeconds);
    }
    const std::string files = "find '" + tree.treePath + "' -type f";
    const double md5Seconds = timedShell(files + " -exec md5sum {} + > /dev/null 2>&1");
    const double shaSeconds = timedShell(files + " -exec sha256sum {} + > /dev/null 2>&1");
    state.counters["executables_per_s"] = static_cast<double>(found) / scanSeconds;
    // The two tools run as separate passes and their times are added: 2 s and 3 s give 1,000 files
    // per second.
    state.counters["md5sum_then_sha256sum_per_s"] = 5'000 / (md5Seconds + shaSeconds);
    state.counters["ratio_to_reference"] = (md5Seconds + shaSeconds) / scanSeconds;
}

void BM_BaselineUploadToLoopback(benchmark::State& state) {
    qm::Logger::Scoped logger(std::make_shared<qm::benchmarks::DiscardingLogger>());
    qm::test::TemporarySystemRoot root;
    qm::test::TestServerProcess server;
    auto collaborators = qm::scanner::BaselineReporter::Collaborators::system();
    collaborators.session = std::make_shared<qm::scanner::SessionStorage>("host", server.httpBaseUrl());
    collaborators.session->computerRegisterInfo.setWrappedValue(qm::ComputerRegisterInfo{"c", "k"});
    collaborators.scan = scanCollaborators();
    const auto reporter = qm::scanner::BaselineReporter::create(
        nullptr, std::make_shared<qm::scanner::PolicyManager>(), collaborators);
    std::vector<qm::scanner::BaselineRecord> group;
    for (int i = 0; i < 100; ++i) {
        auto record = qm::scanner::BaselineRecord::endMarker();
        record.event.setPath("/Applications/Tool" + std::to_string(i) + ".app/Contents/MacOS/Tool");
        group.push_back(std::move(record));
    }
    for (auto _ : state) benchmark::DoNotOptimize(reporter->uploadBatch(group));
    // The 100 is the size of the group built above and must change with it.
    state.counters["records_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 100, benchmark::Counter::kIsRate);
}

void BM_BaselineAppendFiles(benchmark::State& state) {
    qm::Logger::Scoped logger(std::make_shared<qm::benchmarks::DiscardingLogger>());
    qm::test::TemporarySystemRoot root;
    const auto store = std::make_shared<qm::BaselineDB>();
    std::promise<bool> loaded;
    store->loadBaselineStore([&](bool success) { loaded.set_value(success); });
    // Waits for the load callback, which also keeps the promise it captures by reference alive
    // until then. The storage is fetched only after a successful load.
    if (!loaded.get_future().get()) {
        state.SkipWithError("the store did not load");
        return;
    }
    const auto storage = store->baselineStorage();
    qm::CachedBaselineFiles files;
    for (int64_t i = 0; i < state.range(0); ++i) {
        qm::CachedBaselineFile file;
        // The number keeps the paths distinct; they are the keys, and emplace would drop a
        // repeated one.
        file.path = "/Applications/Tool" + std::to_string(i) + ".app/Contents/MacOS/Tool";
        file.size = i;
        file.sha256Hash = qm::SHA256Hash::fromHexStr(std::string(64, 'A'));
        file.md5Hash = qm::MD5Hash::fromHexStr(std::string(32, 'B'));
        file.identity = qm::BaselineFileIdentity{1, i, i, i, i};
        files.files.emplace(file.path, file);
    }
    for (auto _ : state) {
        // A promise can be fulfilled only once, so each iteration needs its own. The same files
        // are appended each time, so later iterations bring paths the storage has already been
        // given.
        std::promise<void> done;
        const auto start = Clock::now();
        storage->appendFiles(files, [&] { done.set_value(); });
        // The clock stops only after the completion callback has run, not when appendFiles
        // returns.
        done.get_future().wait();
        state.SetIterationTime(secondsOf(Clock::now() - start));
    }
    // The rate is taken over the manual times: 3 iterations of 10,000 files in 1.5 s altogether
    // give 20,000 per second.
    state.counters["records_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

}  // namespace

// One pass each: the trees take longer to make than to walk.
BENCHMARK(BM_BaselineWalk50kFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineHashing5kExecutables)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineUploadToLoopback)->Unit(benchmark::kMillisecond);
// The save holds the store's cross-process lock for its whole run: its time
// is the lock's hold time.
BENCHMARK(BM_BaselineAppendFiles)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

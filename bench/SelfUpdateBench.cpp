/*
 * Times the self-update piece by piece and then as a whole. One archive is built on first use and
 * shared by the digest, the extraction and the full update, while each benchmark that runs checks
 * sets up its own server, settings, installed application and manager. Which way a check goes
 * depends on two hashes, the one loaded into the server and the one saved in the delegate: equal
 * hashes mean there is nothing new, and a cleared saved hash leads on to the download. Both must
 * therefore be set before the check starts.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/root/Base64.h"
#include "platform/root/SystemPath.h"
#include "shared/base/InstalledPaths.h"
#include "shared/foundation/QMArchiver.h"
#include "shared/foundation/QMFileDigest.h"
#include "shared/foundation/QMZipExtractor.h"
#include "shared/server/QMServerSettings.h"
#include "tests/server/TestServerProcess.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "ui-agent/SessionStorage.h"
#include "ui-agent/UpdateManager.h"
#include "ui-agent/testing/RecordingUpdateDelegates.h"

// The self-update's costs: the archive's digest beside OpenSSL's own digest
// of the same bytes in memory (goal: within 1.1 times), the extraction of a
// 64 MB bundle, a check that finds nothing new (goal: one request, nothing
// written to disk) and a 64 MB update from the check to the hand-over over
// loopback HTTPS (goal: under 3 s). Figures are reported, never gated.
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qm::benchmarks::percentile;

// The size is shared out evenly over the files, 64 MiB / 64 = 1 MiB each; a count that does not
// divide it would make the bundle smaller than this figure.
constexpr std::size_t kUpdateSize = 64u << 20;
constexpr std::size_t kUpdateFiles = 64;

// A linear congruential generator whose state wraps at 32 bits, so one seed gives the same bytes
// on every run. The top byte is taken because the low bits of such a generator repeat after short
// periods. With seed 0 the first state is 1013904223, whose top byte is 60.
std::string updateBenchBytes(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// Writes the smallest bundle the update needs, with the version as its one variable part: 9.0 goes
// into the archive and 4.0 is installed, so the archive is the newer one.
void updateBenchBundle(const fs::path& folder, const std::string& version) {
    const fs::path bundle = folder / "Quillmark.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    // The stream is a temporary, closed at the end of this statement, so the file is complete when
    // its mode is changed on the next line.
    std::ofstream(bundle / "Contents/MacOS/Quillmark") << "#!/bin/sh\nexit 0\n";
    ::chmod((bundle / "Contents/MacOS/Quillmark").c_str(), 0755);
    std::ofstream(bundle / "Contents/Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleExecutable</key><string>Quillmark</string><key>CFBundleShortVersionString</"
           "key><string>"
        << version << "</string><key>CFBundleVersion</key><string>1</string></dict></plist>";
}

// A 64 MB bundle of files that do not compress, as its archive.
struct UpdateArchive {
    // Owns the directory that path points into, so the archive file exists for as long as this
    // object does.
    qm::test::TemporaryDirectory folder;
    std::string path;
    std::string bytes;

    UpdateArchive() {
        const fs::path source = folder.path() / "source";
        updateBenchBundle(source, "9.0");
        // The index doubles as the seed, which gives each part its own sequence of bytes.
        for (std::size_t index = 0; index < kUpdateFiles; ++index)
            std::ofstream(source / "Quillmark.app/Contents/Resources" / ("part-" + std::to_string(index)),
                          std::ios::binary)
                << updateBenchBytes(kUpdateSize / kUpdateFiles, static_cast<uint32_t>(index));
        qm::QMArchiver::createArchive(source.string(), folder.path().string(), "update");
        path = folder / "update.zip";
        // The whole archive is also kept in memory, for the digest that must not touch the file
        // and for the scripted download body.
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
};

// The archive is built by the first call and kept until the program exits. Callers ask for it
// before their loops, so building it is never timed, and a run of the other benchmarks does not
// pay for it.
UpdateArchive& updateArchive() {
    static UpdateArchive archive;
    return archive;
}

// The file digest and OpenSSL's digest of the same bytes in memory, timed
// alternately in one run. The file digest reads ahead on a second thread, so
// on a machine whose processors are all taken the ratio grows.
void BM_UpdateArchiveDigest(benchmark::State& state) {
    const auto& archive = updateArchive();
    std::vector<double> file;
    std::vector<double> memory;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        // Each digest is timed by hand because the benchmark's own time for a round covers both.
        auto start = steady_clock::now();
        benchmark::DoNotOptimize(qm::QMFileDigest::sha256Hex(archive.path));
        file.push_back(duration<double, std::nano>(steady_clock::now() - start).count());
        start = steady_clock::now();
        EVP_Digest(archive.bytes.data(), archive.bytes.size(), value, &length, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(value);
        memory.push_back(duration<double, std::nano>(steady_clock::now() - start).count());
    }
    // Here the samples are sorted before percentile is asked, whereas reportPercentiles is handed
    // them in the order they were taken.
    std::sort(file.begin(), file.end());
    std::sort(memory.begin(), memory.end());
    state.counters["file_p50_ns"] = percentile(file, 0.50);
    state.counters["file_p99_ns"] = percentile(file, 0.99);
    state.counters["openssl_p50_ns"] = percentile(memory, 0.50);
    state.counters["openssl_p99_ns"] = percentile(memory, 0.99);
    // Compares the medians: 44 ms for the file against 40 ms in memory gives 1.1.
    state.counters["p50_ratio"] = percentile(file, 0.50) / percentile(memory, 0.50);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive.bytes.size()));
}
BENCHMARK(BM_UpdateArchiveDigest)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_UpdateExtraction(benchmark::State& state) {
    const auto& archive = updateArchive();
    qm::test::TemporaryDirectory into;
    std::vector<double> samples;
    for (auto _ : state) {
        // The same destination serves every round and is removed with the clock stopped, so each
        // extraction starts without files left by the one before.
        const fs::path destination = into.path() / "QuillmarkUpdate";
        const auto start = steady_clock::now();
        qm::QMZipExtractor::extractArchive(archive.path, destination.string());
        samples.push_back(duration<double, std::nano>(steady_clock::now() - start).count());
        state.PauseTiming();
        fs::remove_all(destination);
        state.ResumeTiming();
    }
    qm::benchmarks::reportPercentiles(state, samples);
    // Counts the size of the parts before archiving, not that of the archive file.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kUpdateSize));
}
BENCHMARK(BM_UpdateExtraction)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// Bytes this process has had written to storage so far.
uint64_t updateBenchStorageWrites() {
    // The file holds pairs of a name and a number. Reading stops at white space, so the colon
    // stays part of the name compared below. If the file cannot be opened or has no such entry,
    // the result is 0.
    std::ifstream io("/proc/self/io");
    std::string name;
    uint64_t value = 0;
    while (io >> name >> value)
        if (name == "write_bytes:") return value;
    return 0;
}

// The update server over loopback HTTPS, an installed application and a
// manager whose delegate keeps the hash.
struct UpdateLoop {
    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse: tmpdir needs the path of downloads, and settings needs a running server. The
    // manager comes last, so its pointer is released before the things it works with.
    qm::test::TemporaryDirectory downloads;
    qm::test::ScopedEnvironmentVariable tmpdir{"TMPDIR", downloads.path().string()};
    qm::test::TemporarySystemRoot root;
    qm::test::TestServerProcess server{qm::test::TestServerProcess::Options::withHttps()};
    // The lambda runs at once, during construction, and reads the port and certificate file from
    // the server member declared above.
    qm::ScopedServerSettings settings{[this] {
        qm::QMServerSettings values;
        values.updateHost = "127.0.0.1:" + std::to_string(server.httpsPort());
        values.caFile = server.caFile().string();
        return std::make_shared<const qm::QMServerSettings>(values);
    }()};
    qm::Logger::Scoped quiet{std::make_shared<qm::benchmarks::DiscardingLogger>()};
    std::shared_ptr<qm::uiagent::SessionStorage> storage =
        std::make_shared<qm::uiagent::SessionStorage>(std::nullopt);
    std::shared_ptr<qm::uiagent::test::RecordingUpdateManagerDelegate> delegate =
        std::make_shared<qm::uiagent::test::RecordingUpdateManagerDelegate>();
    std::shared_ptr<qm::uiagent::UpdateManager> manager;

    UpdateLoop() {
        // The parent folder is passed because updateBenchBundle appends the bundle's own name.
        // This runs in the constructor body, when the temporary root is already in place.
        updateBenchBundle(fs::path(qm::systemPath(qm::installed::applicationBundle)).parent_path(), "4.0");
        storage->setUpdatePath("stable");
        qm::uiagent::UpdateManager::Collaborators collaborators;
        collaborators.storage = storage;
        collaborators.mainApplication =
            std::make_shared<qm::uiagent::test::RecordingMainApplicationControl>();
        manager = qm::uiagent::UpdateManager::create(collaborators);
        manager->setDelegate(delegate);
    }
    // Starts a check and blocks until the manager is idle, for five minutes at most, so a caller's
    // clock covers the work done after checkForUpdate returns.
    void check() {
        manager->checkForUpdate();
        manager->waitUntilIdle(minutes(5));
    }
};

void BM_UpdateCheckWithNothingNew(benchmark::State& state) {
    UpdateLoop loop;
    // Any text of 64 hexadecimal digits will do for a SHA-256 here: the server and the delegate
    // hold the same one, so no archive has to match it.
    const std::string hash(64, 'a');
    loop.server.loadState(nlohmann::json{{"updateCheck", hash}}.dump());
    loop.delegate->setSavedHash(hash);
    // Read after the setup, so that the files written for the installed application do not count
    // towards the checks.
    const uint64_t writesBefore = updateBenchStorageWrites();
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = steady_clock::now();
        loop.check();
        samples.push_back(duration<double, std::nano>(steady_clock::now() - start).count());
    }
    qm::benchmarks::reportPercentiles(state, samples);
    // Divides all requests the server has recorded by the rounds: 50 requests over 50 checks give
    // 1.
    state.counters["requests_per_check"] =
        static_cast<double>(loop.server.requests().size()) / static_cast<double>(state.iterations());
    state.counters["bytes_written_per_check"] =
        static_cast<double>(updateBenchStorageWrites() - writesBefore) /
        static_cast<double>(state.iterations());
}
BENCHMARK(BM_UpdateCheckWithNothingNew)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

// From the check to the hand-over: the check, the 64 MB download, its
// digest, the extraction and the version comparison. The test server
// decodes the scripted body once, when it is scripted, outside the figure.
void BM_UpdateCheckToHandOver(benchmark::State& state) {
    UpdateLoop loop;
    const auto& archive = updateArchive();
    // The real digest of the archive, so that it agrees with the bytes the download delivers.
    const std::string hash = qm::QMFileDigest::sha256Hex(archive.path);
    loop.server.loadState(nlohmann::json{{"updateCheck", hash}}.dump());
    // The answer may be used 1,000 times, far more than the five rounds registered below; more
    // rounds than that would need a higher number.
    loop.server.script(nlohmann::json{
        {"endpoint", "updateDownload"},
        {"bodyBase64", qm::base64Encode(archive.bytes)},
        {"times", 1000}}.dump());
    std::vector<double> samples;
    for (auto _ : state) {
        // Without this, the hash saved in the round before would equal the server's, and the check
        // would end with nothing to download.
        loop.delegate->setSavedHash(std::nullopt);
        const auto start = steady_clock::now();
        loop.check();
        samples.push_back(duration<double, std::nano>(steady_clock::now() - start).count());
    }
    qm::benchmarks::reportPercentiles(state, samples);
    // Two recorded calls are taken as one hand-over, so 10 calls after five rounds give 5. A lower
    // figure shows that some rounds did not get that far, and their times are then not those of a
    // full update.
    state.counters["handed_over"] = static_cast<double>(loop.delegate->calls().size()) / 2;
}
BENCHMARK(BM_UpdateCheckToHandOver)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

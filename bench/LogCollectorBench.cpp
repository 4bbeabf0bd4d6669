// The support archive of a computer with 100 MB of product logs and 1,000
// crash reports: wall time of the whole collection and archive, the
// archive's size and how far the resident size rises.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "log-collector/LogCollectorProgram.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/InstalledPaths.h"
#include "shared/foundation/OSHelper.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace {

namespace fs = std::filesystem;

long collectorStatusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return 0;
}

// Log lines as a product writes them: a stamp, a level and a varying text,
// so that the archive compresses them as it would real logs.
std::string logText(std::size_t bytes, std::mt19937& random) {
    std::string text;
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        text += "2024-03-05 14:07:09 [INFO] Agent: event " + std::to_string(random()) +
                " judged for /Users/alice/" + std::to_string(random() % 1000) + "/tool\n";
    }
    text.resize(bytes);
    return text;
}

// Runs the collection once per iteration into `destination`, whose archive
// is removed between runs: the last archive's size, and how far the
// resident size rose in the counters.
double measureCollections(benchmark::State& state, const fs::path& destination) {
    const std::string installed = qm::systemPath(qm::installed::logCollector);
    std::ostringstream output;
    const qm::logcollector::LogCollectorContext context{output,
                                                        [] { return std::optional<std::string>("root"); },
                                                        [] { return std::optional<std::string>(); }};

    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baseline = collectorStatusKilobytes("VmRSS");
    double archiveBytes = 0;
    for (auto _ : state) {
        if (qm::logcollector::runLogCollector({installed, destination.string()}, context) != 0) {
            state.SkipWithError(output.str().c_str());
            break;
        }
        state.PauseTiming();
        for (const auto& entry : fs::directory_iterator(destination)) {
            archiveBytes = static_cast<double>(fs::file_size(entry.path()));
            fs::remove(entry.path());
        }
        state.ResumeTiming();
    }
    state.counters["peak_MB"] = static_cast<double>(collectorStatusKilobytes("VmHWM") - baseline) / 1024.0;
    return archiveBytes;
}

void BM_LogCollectorArchive(benchmark::State& state) {
    qm::test::TemporarySystemRoot root;
    qm::test::TemporaryDirectory temporary;
    qm::test::TemporaryDirectory destination;
    const qm::test::ScopedEnvironmentVariable temporaryFolder("TMPDIR", temporary.path().string());
    const fs::path logs = root.path() / "Library/Logs";
    std::mt19937 random(7);
    fs::create_directories(logs / "Quillmark");
    for (int file = 0; file < 100; ++file)
        std::ofstream(logs / "Quillmark" / ("Quillmark-Agent-" + std::to_string(file) + ".log"))
            << logText(1 << 20, random);
    for (int report = 0; report < 1000; ++report) {
        const fs::path folder = logs / "DiagnosticReports" / ("batch-" + std::to_string(report / 100));
        fs::create_directories(folder);
        std::ofstream(folder / ("crash-" + std::to_string(report) + ".ips")) << logText(8 << 10, random);
    }
    state.counters["archive_MB"] = measureCollections(state, destination.path()) / (1024.0 * 1024.0);
}
BENCHMARK(BM_LogCollectorArchive)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

// A user's crash-report folder of 65,536 empty files under 31 folders of
// 255-byte names, whose paths are far longer than any one path may be: wall
// time of the collection and how far the resident size rises. The search
// holds the reports' names, not every path it walks.
void BM_LogCollectorDeepCrashReportFolder(benchmark::State& state) {
    qm::test::TemporarySystemRoot root;
    qm::test::TemporaryDirectory temporary;
    qm::test::TemporaryDirectory destination;
    const qm::test::ScopedEnvironmentVariable temporaryFolder("TMPDIR", temporary.path().string());
    const fs::path reports = root.path() / "Library/Logs/DiagnosticReports";
    fs::create_directories(reports);
    {
        const std::string name(255, 'f');
        qm::UniqueFd folder(::open(reports.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int level = 0; folder && level < 31; ++level) {
            ::mkdirat(folder.get(), name.c_str(), 0755);
            folder = qm::UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (!folder) {
            state.SkipWithError("cannot make the folders");
            return;
        }
        for (int file = 0; file < 65536; ++file) {
            const std::string fileName = "file-" + std::to_string(file) + (file % 4096 == 0 ? ".ips" : "");
            ::close(::openat(folder.get(), fileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }
    measureCollections(state, destination.path());
}
BENCHMARK(BM_LogCollectorDeepCrashReportFolder)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

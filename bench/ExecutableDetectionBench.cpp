/*
 * Times the check that tells executables from other files over a tree of 10,000 small files, and
 * reports how many bytes each check reads. The tree and the status of each file are prepared once,
 * before timing starts, so a pass hands the check a ready path and status. The process's read
 * counter is sampled before and after each pass, and the number of executables found is reported
 * beside the speed, so a faster check that classifies differently shows up.
 */
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shared/foundation/QMFileTypeUtils.h"
#include "shared/foundation/QMStat.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;

// Bytes this process has read through read(2) and friends so far.
uint64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    // Each key is read with its colon, as one word. Without this file in /proc the loop never runs
    // and the result is 0, so the bytes counter then reports 0 too.
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

// A tree of 10,000 files shaped like an application folder: mostly data files
// without execute bits, with executables, libraries, scripts and extension
// scripts among them.
struct Tree {
    qm::test::TemporaryDirectory folder;
    std::vector<std::pair<std::string, qm::QMStat>> files;

    Tree() {
        const std::string macho = std::string("\xCF\xFA\xED\xFE", 4) + std::string(4092, '\0');
        const std::string fat = std::string("\xCA\xFE\xBA\xBE", 4) + std::string(4092, '\0');
        const std::string text(2048, 't');
        const std::string script = "#!/bin/sh\n" + std::string(1024, 'e');
        const std::string extension = "Profile/Extensions/abcdefghijklmnopqrstuvwxyzabcdef/1.0/";
        for (int i = 0; i < 10000; ++i) {
            const std::string bucket = "App" + std::to_string(i % 20) + ".app/Contents/";
            std::string name;
            const std::string* contents = &text;
            mode_t mode = 0644;
            // The last digit of i picks the kind and i % 20 the application: 13 becomes
            // App13.app/Contents/Resources/run13.sh. Cases 0 to 5 get 1,000 files each, the
            // default 4,000.
            switch (i % 10) {
                case 0:
                    name = bucket + "MacOS/tool" + std::to_string(i), contents = &macho, mode = 0755;
                    break;
                case 1:
                    name = bucket + "MacOS/fat" + std::to_string(i), contents = &fat, mode = 0755;
                    break;
                case 2:
                    // The mode stays 0644, so the execute bits alone don't reveal this library.
                    name = bucket + "Frameworks/lib" + std::to_string(i) + ".dylib", contents = &macho;
                    break;
                case 3:
                    name = bucket + "Resources/run" + std::to_string(i) + ".sh", contents = &script,
                    mode = 0755;
                    break;
                case 4:
                    name = extension + "s" + std::to_string(i) + ".js";
                    break;
                case 5:
                    // The reverse case: execute bits on plain text.
                    name = bucket + "Resources/data" + std::to_string(i) + ".txt", mode = 0755;
                    break;
                default:
                    name = bucket + "Resources/r" + std::to_string(i) + ".png";
                    break;
            }
            const fs::path path = folder.path() / name;
            fs::create_directories(path.parent_path());
            // The temporary stream closes at the end of this statement, so the contents are on
            // file before the status below records size and mode.
            std::ofstream(path, std::ios::binary) << *contents;
            ::chmod(path.c_str(), mode);
            files.emplace_back(path.string(), *qm::QMStat::make(path.string()));
        }
    }
};

void BM_IsExecutableFileOverTree(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count.
    static const Tree tree;
    uint64_t checked = 0, read = 0, executables = 0;
    for (auto _ : state) {
        const uint64_t before = bytesReadByProcess();
        for (const auto& [path, status] : tree.files) {
            const auto type = qm::QMFileTypeUtils::isExecutableFile(path, status);
            executables += type != qm::QMExecutableFileType::none;
            benchmark::DoNotOptimize(type);
        }
        read += bytesReadByProcess() - before;
        checked += tree.files.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(checked));
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(checked), benchmark::Counter::kIsRate);
    state.counters["bytes_read_per_file"] = static_cast<double>(read) / static_cast<double>(checked);
    // The average per pass: the share found among all checks, times the files in one pass.
    state.counters["executables_per_pass"] = static_cast<double>(executables) / static_cast<double>(checked) *
                                             static_cast<double>(tree.files.size());
}
BENCHMARK(BM_IsExecutableFileOverTree)->Unit(benchmark::kMillisecond);

}  // namespace

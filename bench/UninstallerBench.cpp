// The uninstaller's whole run on an installed product with no agent left,
// without its waits (the pauses after each job file deleted cost nothing
// here): launch job files, account and keychain items, authentication
// components and a bundle of 2,000 files. Each run timed alone; p50 and p99.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "bench/BenchDoubles.h"
#include "bench/BenchLatencies.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/root/SystemPath.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/KeychainItem.h"
#include "shared/elevation/KeychainManager.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "uninstaller/Uninstaller.h"

namespace {

namespace fs = std::filesystem;

// Opening the stream truncates an existing file, so laying out the installation again replaces
// whatever an earlier pass left there.
void writeUninstallerBenchFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Runs before every timed pass to put back what the uninstaller removed, so each step has to work
// both on an empty root and on leftovers.
void layOutInstallation(const std::shared_ptr<qm::Keychain>& keychain,
                        const std::shared_ptr<qm::InMemoryAccountDirectory>& accounts) {
    using qm::systemPath;
    for (const auto* plist : {&qm::GlobalConfig::uiAgentPlistPath(), &qm::GlobalConfig::appPlistPath(),
                              &qm::GlobalConfig::healthServicePlistPath()})
        writeUninstallerBenchFile(systemPath(*plist), "job");
    const fs::path resources = systemPath(qm::installed::resources);
    // Twenty folders of 100 files at 512 bytes each make 2,000 files and 1,024,000 bytes.
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 100; ++file)
            writeUninstallerBenchFile(
                resources / ("folder-" + std::to_string(folder)) / ("file-" + std::to_string(file)),
                std::string(512, 'x'));
    // Built only to obtain the text of its PAM entry; nothing is installed through it.
    const qm::AuthManager manager(qm::AuthManager::kResetCommand, qm::AuthManager::defaultOSVersion, {},
                                  "admin");
    // This file and the sudoers file below each begin with a line that is not the product's, so
    // the uninstaller meets its own entries among other content.
    writeUninstallerBenchFile(systemPath(qm::AuthManager::kSudoPamPath),
                              "auth include sudo_local\n" + manager.pamEntry());
    writeUninstallerBenchFile(systemPath(qm::AuthManager::kSudoersPath),
                              std::string("root ALL=(ALL) ALL\n") + qm::AuthManager::kSudoersBeginMarker +
                                  qm::AuthManager::kSudoersLine + qm::AuthManager::kSudoersEndMarker);
    writeUninstallerBenchFile(systemPath(qm::AuthManager::kModuleInstallPath), "module");
    writeUninstallerBenchFile(
        systemPath(std::string(qm::AuthManager::kPluginInstallPath) + "/Contents/MacOS/QuillmarkAuthPlugin"),
        "plug-in");
    // The account directory lives across all passes, so the user is added only when no account of
    // that name is left.
    if (accounts->usersNamed(qm::uninstaller::kProductAccount).empty())
        accounts->addUser(qm::uninstaller::kProductAccount,
                          {"Quillmark Admin", "/Users/Quillmark", "/bin/zsh", "501", "20", "", "1", ""});
    qm::KeychainItem(keychain, std::string(qm::KeychainManager::kUserDataService),
                     qm::uninstaller::kProductAccount)
        .saveValue("secret");
}

void BM_UninstallerRunWithoutWaits(benchmark::State& state) {
    // Declared first so that the temporary root is in place before any systemPath call below. The
    // keychain file goes to a second directory, apart from the installation being removed.
    qm::test::TemporarySystemRoot root;
    qm::test::TemporaryDirectory elsewhere;
    qm::Logger::Scoped logger(std::make_shared<qm::benchmarks::DiscardingLogger>());
    const auto accounts = std::make_shared<qm::InMemoryAccountDirectory>();
    qm::ScopedAccountDirectory scopedAccounts(accounts);
    qm::uninstaller::UninstallerContext context;
    // A manual clock and a pause that returns at once take the real waiting out of the run.
    context.clock = std::make_shared<qm::ManualClock>();
    context.pause = [](std::chrono::nanoseconds) {};
    context.keychain = std::make_shared<qm::FileKeychain>((elsewhere.path() / "keychain").string());
    const std::string program = qm::systemPath(qm::installed::uninstaller);
    std::vector<double> samples;
    for (auto _ : state) {
        // The layout writes over 2,000 files, so it is kept out of the library's timing, and the
        // separate sample starts only after it.
        state.PauseTiming();
        layOutInstallation(context.keychain, accounts);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        // A failed run ends the loop before its time is added to the samples.
        if (qm::uninstaller::runUninstaller({program}, context) != 0) {
            state.SkipWithError("the uninstaller did not finish");
            break;
        }
        samples.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    qm::benchmarks::reportPercentiles(state, samples);
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// ignoring the untimed layout before each pass.
BENCHMARK(BM_UninstallerRunWithoutWaits)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

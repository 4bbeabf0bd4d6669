// The agent starting the installed baseline scanner as it does on a machine:
// its options, the key on its standard input, the scanner's uploads to the
// test server, its report back and its end; and the scanner program's own
// start failures.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/defaults/UserDefaults.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/UniqueFd.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/LibProc.h"
#include "shared/stores/BaselineDB.h"
#include "shared/stores/QMStoreLocations.h"
#include "shared/stores/QMStoreModel.h"
#include "tests/run/AgentRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kScannerLog = "Library/Logs/Quillmark/Quillmark-BaselineScanner.log";

std::vector<std::string> linesOf(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

// The program alone: what it says and how it ends when it cannot start.
TEST(BaselineScannerProgramTest, AStartWithoutItsValuesEndsWithStatusOneAndItsLine) {
    const struct {
        std::vector<std::string> arguments;
        std::string input;
        std::string line;
    } cases[] = {
        {{"-apiServers", "-computerId", "x", "-authKey", "y"},
         "",
         "Error starting Quillmark Baseline Scanner. API Servers Json is malformed"},
        {{"-computerId", "x", "-apiServers", "[]"},
         "",
         "Error starting Quillmark Baseline Scanner. Internal error. Unable to initialize Baseline Scan."},
        {{"-computerId", "x", "-authKey", "-", "-apiServers", "[]"},
         "",
         "Error starting Quillmark Baseline Scanner. Internal error. Unable to initialize Baseline Scan."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const TemporaryDirectory root;
        const ScopedEnvironmentVariable rootSetting("QUILLMARK_ROOT", root.path().string());
        auto program = Subprocess::spawn(QM_BASELINE_SCANNER_PROGRAM, c.arguments,
                                         Subprocess::Output::captured, c.input);
        program.readOutputToEnd();
        EXPECT_EQ(program.waitUntilExit(), 1);
        EXPECT_TRUE(anyLineContains(linesOf(root.path() / kScannerLog), c.line))
            << ::testing::PrintToString(linesOf(root.path() / kScannerLog));
    }
}

class BaselineScannerRunTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& line : run.logLines()) std::cerr << line << "\n";
            for (const auto& line : linesOf(run.root() / kScannerLog))
                std::cerr << "scanner: " << line << "\n";
        }
    }

    // The scanner program in its bundle under the run's root, root's alone.
    void installScanner() {
        const fs::path root = run.root();
        const fs::path bundle = root.string() + std::string(installed::baselineScannerBundle);
        fs::create_directories(bundle / "Contents/MacOS");
        std::ofstream(bundle / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>com.quillmark.app.baseline-scanner</string>"
            << "<key>CFBundleExecutable</key><string>Quillmark Baseline Scanner</string></dict></plist>\n";
        const fs::path program = root.string() + std::string(installed::baselineScannerExecutable);
        fs::copy_file(QM_BASELINE_SCANNER_PROGRAM, program, fs::copy_options::overwrite_existing);
        fs::permissions(program, fs::perms(0755));
        for (auto folder = program.parent_path(); folder != root; folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
    }

    // A program (a thin 64-bit Mach-O header) at the path as the system names it.
    void program(const std::string& path) const {
        const fs::path onDisk = run.root().string() + path;
        fs::create_directories(onDisk.parent_path());
        std::ofstream(onDisk, std::ios::binary)
            << std::string("\xCF\xFA\xED\xFE", 4) << std::string(60, '\0') << path;
        fs::permissions(onDisk, fs::perms(0755));
    }

    AgentRun run;
    Json state = Json::parse(AgentRun::sampleStateJson());
};

TEST_F(BaselineScannerRunTest, TheAgentsScannerReportsTheComputerAndTheAgentReloadsItsBaseline) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the agent launches the scanner as root, and recognises it as root's";
    installScanner();
    for (int i = 0; i < 150; ++i) program("/usr/local/bin/tool" + std::to_string(i));
    program("/tmp/scratch/tool");
    state["checkin"]["uploadBaseline"] = true;
    state["baselineScanExcludedPaths"] = Json::array({"/Library/Logs"});
    run.server().loadState(state.dump());
    run.startAgent();

    // The scanner as it runs: the key is on its standard input, never on its
    // command line, which every user of the computer can read.
    const std::string scanner = run.root().string() + std::string(installed::baselineScannerExecutable);
    const fs::path logs = run.root() / "Library/Logs/Quillmark";
    fs::create_directories(logs);
    std::string commandLine;
    pid_t scannerPid = -1;
    UniqueFd scannerProcess;
    ASSERT_TRUE(run.waitUntil(
        logs,
        [&] {
            const auto pids = LibProc::getPidsByExecutablePath(scanner);
            if (pids.empty()) return false;
            scannerPid = pids.front();
            scannerProcess.reset(static_cast<int>(::syscall(SYS_pidfd_open, scannerPid, 0)));
            std::ifstream in("/proc/" + std::to_string(scannerPid) + "/cmdline", std::ios::binary);
            commandLine.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return !commandLine.empty();
        },
        180s));
    ASSERT_TRUE(scannerProcess) << "no handle on the scanner's process";
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    EXPECT_NE(commandLine.find("-authKey - "), std::string::npos) << commandLine;
    EXPECT_EQ(commandLine.find(AgentRun::kAuthKey), std::string::npos) << commandLine;

    ASSERT_TRUE(run.waitForLogLine("Baseline Scan: Baseline Scan completed", 1, 180s));
    // The scanner ends 5 seconds after its report, and its link with it.
    EXPECT_TRUE(run.waitForLogLine("Agent: Quillmark Baseline Scanner connection lost", 1, 60s));
    pollfd ended{scannerProcess.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "the scanner still runs";
    // The agent marked its baseline complete and kept it.
    EXPECT_EQ(UserDefaults("com.quillmark.app.agent").boolForKey("BaselineComplete"), true);

    std::size_t exclusions = 0;
    std::vector<std::vector<std::string>> uploads;
    for (const auto& request : run.server().requests()) {
        if (request.endpoint == "baselineScanExcludedPaths") {
            ++exclusions;
            EXPECT_EQ(request.header("AuthKey"), AgentRun::kAuthKey);
        }
        if (request.endpoint != "eventUpload") continue;
        std::vector<std::string> paths;
        for (const auto& record : Json::parse(request.body))
            for (const auto& attribute : record.at("A"))
                if (attribute.at("Key") == 10) paths.push_back(attribute.at("Value").get<std::string>());
        if (anyLineContains(paths, "Basefile Complete") || anyLineContains(paths, "/usr/local/bin/tool"))
            uploads.push_back(std::move(paths));
    }
    EXPECT_EQ(exclusions, 1u);
    ASSERT_FALSE(uploads.empty());
    std::size_t records = 0;
    for (const auto& upload : uploads) {
        EXPECT_LE(upload.size(), 100u);
        records += upload.size();
    }
    EXPECT_EQ(records, 152u);  // the programs, the temporary one and the marker
    EXPECT_EQ(uploads.back().back(), "Basefile Complete");

    // The key came over standard input: never in the scanner's log.
    const auto scannerLog = linesOf(run.root() / kScannerLog);
    EXPECT_TRUE(anyLineContains(scannerLog, "Baseline Reporter: Starting Baseline Scan..."));
    EXPECT_FALSE(anyLineContains(scannerLog, AgentRun::kAuthKey));
    // The scanner's own program, its own bundle: not in the baseline.
    for (const auto& upload : uploads) EXPECT_FALSE(anyLineContains(upload, "/Applications/Quillmark.app/"));

    // What the server accepted is in the baseline store the agent reloaded.
    BaselineDB store;
    std::promise<bool> loaded;
    store.loadStore(std::string(baselineModelName), baselineStoreURL(), true,
                    [&](bool success) { loaded.set_value(success); });
    ASSERT_TRUE(loaded.get_future().get());
    store.storeLoaded(true, [](bool) {});
    const auto baseline = store.fetchBaseline();
    EXPECT_EQ(baseline.files.size(), 150u);
    EXPECT_EQ(baseline.files.count("/tmp/scratch/tool"), 0u);
    for (const auto& [path, file] : baseline.files) EXPECT_TRUE(file.identity) << path;
}

}  // namespace
}  // namespace qm::test

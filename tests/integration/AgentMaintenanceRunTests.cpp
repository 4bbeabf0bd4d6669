// The agent program against the test management server, for what only the
// running agent shows: a maintenance mode ending by the clock while the
// server is out of reach, the elevation configuration fetched right after the
// first check-in, and the lines the agent writes as its peers come and go.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/proc/Subprocess.h"
#include "shared/base/InstalledPaths.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationUtils.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test::agent_maintenance_run_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using SystemTime = std::chrono::system_clock::time_point;

constexpr const char* kPoliciesUpdated = "Agent: Application policies finished updating.";
constexpr const char* kCacheCleared = "Endpoint Security Events Client: Clearing all cache.";

// A time as the server writes it, in UTC.
std::string serverTime(SystemTime time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return text;
}

// The verdict the feed prints for one execution of `file`: "allow" or "deny".
std::string verdictOf(const AgentRun& run, const fs::path& file) {
    const auto result = run.feed({file}, 1);
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
        if (fields.size() == 5 && fields[0] == file.string()) return fields[2];
    }
    return "no answer: " + result.output;
}

class AgentMaintenanceRunTest : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : run.logLines()) std::cerr << line << "\n";
    }

    size_t linesContaining(const std::string& text) const {
        const auto lines = run.logLines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    // Lines containing `text` that come after the first line containing `after`.
    size_t linesContainingAfter(const std::string& after, const std::string& text) const {
        const auto lines = run.logLines();
        auto from = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(after) != std::string::npos;
        });
        if (from == lines.end()) return 0;
        return static_cast<size_t>(std::count_if(std::next(from), lines.end(), [&](const std::string& line) {
            return line.find(text) != std::string::npos;
        }));
    }
    bool waitForLinesContaining(const std::string& text, size_t count,
                                std::chrono::milliseconds bound = 60s) {
        return run.waitUntil(
            run.agentLog().parent_path(), [&] { return linesContaining(text) >= count; }, bound);
    }

    AgentRun run;
    Json state = Json::parse(AgentRun::sampleStateJson());
};

TEST_F(AgentMaintenanceRunTest, AMaintenanceModeEndsOnTimeAndEnforcementReturnsWithoutACheckin) {
    state["checkin"]["policyRefreshIntervalSeconds"] = 1;
    run.server().loadState(state.dump());
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(run, freshFiles));
    const fs::path denied = run.sampleFiles()[2];
    ASSERT_EQ(verdictOf(run, denied), "deny");

    // A monitor-only mode that began an hour ago and ends 20 seconds from now.
    const SystemTime end = std::chrono::system_clock::now() + 20s;
    state["checkin"]["maintenanceModes"] = {{{"maintenanceId", "sample-maintenance"},
                                             {"type", "monitoronly"},
                                             {"startDate", serverTime(end - 1h)},
                                             {"endDate", serverTime(end)},
                                             {"users", Json::array()},
                                             {"computerId", AgentRun::kComputerId},
                                             {"application", ""},
                                             {"permitEnd", true},
                                             {"appliesToType", 1},
                                             {"maintenanceTypeId", 1},
                                             {"computerInstallDate", "2025-01-01T00:00:00"}}};
    run.server().loadState(state.dump());
    const std::string updating = "Agent: Updating maintenance modes: Application Monitor Only: ";
    // The mode's own cache clear follows its line: only after it does the
    // next clear tell the mode's end.
    ASSERT_TRUE(run.waitUntil(run.agentLog().parent_path(),
                              [&] { return linesContainingAfter(updating + "true", kCacheCleared) >= 1; }));
    // From here on no check-in is answered: only the clock can end the mode.
    run.server().scriptAnswer("checkin", 500, "down", 1'000'000);
    const size_t clearsBefore = linesContaining(kCacheCleared);
    EXPECT_EQ(verdictOf(run, denied), "allow");
    ASSERT_LT(std::chrono::system_clock::now(), end) << "the machine was too slow to see the mode in force";

    // The expiry check runs every 30 seconds: the mode is gone at the first
    // run after its end, and with it the monitor-only answers.
    ASSERT_TRUE(waitForLinesContaining(kCacheCleared, clearsBefore + 1, 120s));
    const SystemTime noticed = std::chrono::system_clock::now();
    EXPECT_GE(noticed, end);
    EXPECT_LE(noticed - end, 40s);
    EXPECT_EQ(verdictOf(run, denied), "deny");
    EXPECT_EQ(linesContaining(updating), 1u);
}

TEST_F(AgentMaintenanceRunTest, TheElevationConfigurationIsFetchedRightAfterTheFirstCheckin) {
    auto configuration = makeDefaultElevationConfiguration();
    configuration.version = 6;
    configuration.allowedApplications = {"/Applications/Fetched.app"};
    state["elevationRules"] = Json{{"ElevationRuleId", 9}, {"JSON", configuration.toJSON().dump()}}.dump();
    run.server().loadState(state.dump());
    run.startAgent();

    // Well before its daily timer could fire.
    ASSERT_TRUE(run.waitForLogLine("Agent: Elevation Configuration finished updating."));
    const auto requests = run.server().requests();
    const auto first = [&](const std::string& endpoint) {
        return std::find_if(requests.begin(), requests.end(),
                            [&](const RecordedRequest& request) { return request.endpoint == endpoint; });
    };
    ASSERT_NE(first("elevationRules"), requests.end());
    EXPECT_LT(first("checkin"), first("elevationRules"));
    EXPECT_EQ(first("elevationRules")->header("ComputerId"), AgentRun::kComputerId);
    ElevationConfigurationDatabase stored((run.storeFolder() / "ElevationConfigurationStorage.db").string());
    EXPECT_TRUE(stored.read() == configuration);
    EXPECT_EQ(stored.getJsonVersion(), 9);
}

// Puts the test peer program where a peer of that kind lives under the run's
// root, inside a bundle that names it; everything root's alone, as the agent
// asks of its peers.
class PeerPlaces {
  public:
    explicit PeerPlaces(fs::path root) : root_(std::move(root)) {}

    std::string place(const std::string& systemPath) const {
        const fs::path target = root_.string() + systemPath;
        fs::create_directories(target.parent_path());
        for (auto folder = target.parent_path(); folder != root_; folder = folder.parent_path())
            fs::permissions(folder, fs::perms(0755));
        fs::copy_file(QM_AGENT_TEST_PEER, target, fs::copy_options::overwrite_existing);
        fs::permissions(target, fs::perms(0755));
        return target.string();
    }
    void bundle(const std::string& bundlePath, const std::string& identifier,
                const std::string& executable) const {
        const fs::path contents = root_.string() + bundlePath + "/Contents";
        fs::create_directories(contents);
        std::ofstream(contents / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << identifier << "</string>"
            << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>\n";
    }

  private:
    fs::path root_;
};

// Each peer's link back comes up and goes down; the stand-in's links to a
// peer's endpoint end when the peer goes and are never interrupted, so the
// interrupted lines are the unit tests' alone.
TEST_F(AgentMaintenanceRunTest, EveryPeerComingAndGoingIsLogged) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the agent takes a peer's link only from a program root owns at its installed place: "
                        "needs root";
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));

    const PeerPlaces places(run.root());
    const std::string app = "/Applications/Quillmark.app";
    const std::string ui = app + "/Contents/Resources/Quillmark UIAgent.app";
    const std::string scanner = app + "/Contents/Resources/Quillmark Baseline Scanner.app";
    places.bundle(app, "com.quillmark.app", "Quillmark");
    places.bundle(ui, "com.quillmark.app.UIAgent", "Quillmark UIAgent");
    places.bundle(scanner, "com.quillmark.app.baseline-scanner", "Quillmark Baseline Scanner");
    const struct {
        const char* kind;
        std::string executable;
        const char* name;
    } peers[] = {
        {"app", places.place(app + "/Contents/MacOS/Quillmark"), "Application"},
        {"uiAgent", places.place(ui + "/Contents/MacOS/Quillmark UIAgent"), "UI Agent"},
        {"baselineScanner", places.place(scanner + "/Contents/MacOS/Quillmark Baseline Scanner"),
         "Baseline Scanner"},
        {"healthService", places.place(app + "/Contents/Resources/Quillmark Health Service"),
         "Health Service"},
    };
    for (const auto& peer : peers) {
        SCOPED_TRACE(peer.kind);
        const std::string line = std::string("Agent: Quillmark ") + peer.name + " connection ";
        auto program = Subprocess::spawn(peer.executable, {"link", peer.kind}, Subprocess::Output::captured);
        ASSERT_TRUE(run.waitForLogLine(line + "established"));
        ::kill(program.pid(), SIGTERM);
        program.waitUntilExit();
        EXPECT_TRUE(run.waitForLogLine(line + "lost"));
        EXPECT_EQ(run.countLogLines(line + "established"), 1u);
        EXPECT_EQ(run.countLogLines(line + "lost"), 1u);
    }
}

// The main application's "save logs": the agent runs the installed collector,
// which writes its archive to the console user's desktop, and the
// application hears that it succeeded.
TEST_F(AgentMaintenanceRunTest,
       SavingTheSystemLogsRunsTheInstalledCollectorAndTheApplicationHearsItSucceeded) {
    if (::geteuid() != 0) GTEST_SKIP() << "the log collector runs only as root";
    const TemporaryDirectory temporary;
    const ScopedEnvironmentVariable temporaryFolder("TMPDIR", temporary.path().string());
    const ScopedEnvironmentVariable consoleUser("QUILLMARK_CONSOLE_USER", "alice");
    // The desktop in her home as the root's accounts give it.
    fs::create_directories(run.root() / "etc");
    std::ofstream(run.root() / "etc/passwd")
        << "root:x:0:0:root:/root:/bin/sh\nalice:x:3501:3501:Alice:/Users/alice:/bin/sh\n";
    const fs::path desktop = run.root() / "Users/alice/Desktop";
    fs::create_directories(desktop);
    const PeerPlaces places(run.root());
    const std::string app = "/Applications/Quillmark.app";
    places.bundle(app, "com.quillmark.app", "Quillmark");
    const std::string peer = places.place(app + "/Contents/MacOS/Quillmark");
    const fs::path collector = run.root().string() + std::string(installed::logCollector);
    fs::copy_file(QM_LOG_COLLECTOR_PROGRAM, collector);
    fs::permissions(collector, fs::perms(0755));
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine(kPoliciesUpdated));

    auto program = Subprocess::spawn(peer, {"save-logs"}, Subprocess::Output::captured);

    EXPECT_EQ(program.readOutputToEnd(), "ready\nasked true\nsaved true\n");
    EXPECT_EQ(program.waitUntilExit(), 0);
    EXPECT_TRUE(run.waitForLogLine("Agent: System Logs succesfully saved..."));
    std::vector<std::string> archives;
    for (const auto& entry : fs::directory_iterator(desktop)) archives.push_back(entry.path().filename());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(archives[0].starts_with("Quillmark-") && archives[0].ends_with(".zip")) << archives[0];
    EXPECT_TRUE(fs::is_empty(temporary.path()));
}

}  // namespace
}  // namespace qm::test::agent_maintenance_run_tests

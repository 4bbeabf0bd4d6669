/*
 * Checks which launch jobs the installer loads and unloads, in which order, and what it returns.
 * The fixture lays out job files and a UI agent bundle under a temporary system root, while a
 * recording loader, a fixed process list and a fixed user name stand in for the real system. The
 * expected runs are compared as whole lists, so an extra or misplaced run fails as well as a
 * lacking one. The exact matching of running applications is tested directly on the static method.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/Installer.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;

// Records every launchctl run and answers loads as told.
class RecordingJobLoader final : public LaunchJobLoader {
  public:
    // The same answer is given to every load; a load is recorded even when it is told to fail.
    explicit RecordingJobLoader(bool loads) : loads_(loads) {}
    bool load(const std::string& plistPath, const std::string& name) override {
        add("load " + name + " " + plistPath);
        return loads_;
    }
    void unload(const std::string& plistPath, const std::string& name) override {
        add("unload " + name + " " + plistPath);
    }
    // Returns a copy made under the lock, so the caller compares it without holding the mutex.
    std::vector<std::string> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }

  private:
    void add(std::string run) {
        std::lock_guard lock(mutex_);
        runs_.push_back(std::move(run));
    }
    // Set once and const, so load() reads it without the lock.
    const bool loads_;
    mutable std::mutex mutex_;
    std::vector<std::string> runs_;
};

// Installed paths without the temporary root in front: the installer hands the loader the path as
// configured and applies systemPath() only when it looks for the file.
const std::string uiJob = "/Library/LaunchAgents/com.quillmark.app.UIAgent.plist";
const std::string appJob = "/Library/LaunchAgents/com.quillmark.app.plist";
const std::string loadUI = "load UIAgent " + uiJob;
const std::string unloadUI = "unload UIAgent " + uiJob;
const std::string unloadApp = "unload Quillmark " + appJob;

class CompanionInstallerTest : public ::testing::Test {
  protected:
    // The leading slash has to go before joining: with std::filesystem, root / "/Library/x" is
    // just "/Library/x", which would write outside the temporary root. Job files can stay empty,
    // since the installer itself only tests that they exist.
    void writeFile(const std::string& installedPath, const std::string& text = "") {
        const fs::path path = root.path() / installedPath.substr(1);
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // Version and build go into the XML unescaped, so they must be plain text such as 5.1 and 77.
    void writeUIAgentBundle(const std::string& version, const std::string& build) {
        const std::string bundle(installed::uiAgentBundle);
        writeFile(bundle + "/Contents/MacOS/Quillmark UIAgent", "program");
        writeFile(bundle + "/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                  "<key>CFBundleExecutable</key><string>Quillmark UIAgent</string>"
                  "<key>CFBundleIdentifier</key><string>com.quillmark.app.UIAgent</string>"
                  "<key>CFBundleShortVersionString</key><string>" +
                      version + "</string><key>CFBundleVersion</key><string>" + build +
                      "</string></dict></plist>");
    }
    // Carries the path below the temporary root, because updateUIAgent() compares with
    // systemPath() of the installed executable.
    RunningApplication runningUIAgent() const {
        return {"com.quillmark.app.UIAgent",
                (root.path() / std::string(installed::uiAgentExecutable).substr(1)).string()};
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    // Declared after logger because members are built in order and this one takes it.
    Logger::Scoped scopedLogger{logger};
};

TEST_F(CompanionInstallerTest, UpdateTable) {
    struct Case {
        const char* name;
        std::string user;
        bool uiJob = true;
        bool appJob = true;
        bool running = true;
        std::string lastVersion, lastBuild;
        std::optional<bool> agentInstalls;  // none: the agent is not asked
        Installer::UpdateResult result;
        std::vector<std::string> runs;
    };
    const std::vector<Case> cases = {
        {"empty last known: restart",
         "alice",
         true,
         true,
         true,
         "",
         "",
         std::nullopt,
         {true, "5.1", "77"},
         {unloadUI, unloadApp, loadUI}},
        {"equal: nothing runs",
         "alice",
         true,
         true,
         true,
         "5.1",
         "77",
         std::nullopt,
         {false, "5.1", "77"},
         {}},
        {"other build: restart",
         "alice",
         true,
         true,
         true,
         "5.1",
         "76",
         std::nullopt,
         {true, "5.1", "77"},
         {unloadUI, unloadApp, loadUI}},
        {"an older version counts as a change",
         "alice",
         true,
         true,
         true,
         "6.0",
         "77",
         std::nullopt,
         {true, "5.1", "77"},
         {unloadUI, unloadApp, loadUI}},
        {"not running: load without comparing",
         "alice",
         true,
         true,
         false,
         "5.1",
         "77",
         std::nullopt,
         {true, "5.1", "77"},
         {loadUI}},
        {"UI agent job missing: install, then load",
         "alice",
         false,
         true,
         true,
         "5.1",
         "77",
         true,
         {true, "5.1", "77"},
         {loadUI}},
        {"application job missing: the same",
         "alice",
         true,
         false,
         true,
         "5.1",
         "77",
         true,
         {true, "5.1", "77"},
         {loadUI}},
        {"the agent refuses: nothing loads",
         "alice",
         false,
         true,
         true,
         "",
         "",
         false,
         {false, "5.1", "77"},
         {}},
        {"root: only the application's job unloaded",
         "root",
         true,
         true,
         true,
         "",
         "",
         std::nullopt,
         {false, "5.1", "77"},
         {unloadApp}},
        {"root, not running: nothing",
         "root",
         true,
         true,
         false,
         "",
         "",
         std::nullopt,
         {false, "5.1", "77"},
         {}},
        {"root, job missing: installed, never loaded",
         "root",
         false,
         true,
         true,
         "",
         "",
         true,
         {false, "5.1", "77"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the job files of the row before; otherwise a row with a missing file would still
        // find the old one.
        fs::remove_all(root.path() / "Library");
        writeUIAgentBundle("5.1", "77");
        if (c.uiJob) writeFile(uiJob);
        if (c.appJob) writeFile(appJob);
        auto loader = std::make_shared<RecordingJobLoader>(true);
        // Two entries that must not count as the UI agent: one with another identifier and path,
        // and one with no identifier.
        std::vector<RunningApplication> running = {{"com.example.other", "/usr/bin/other"},
                                                   {std::nullopt, "/bin/x"}};
        if (c.running) running.push_back(runningUIAgent());
        Installer installer({loader, [running] { return running; }, [user = c.user] { return user; }});
        int asked = 0;
        const auto result = installer.updateUIAgent(
            [&](std::function<void(bool)> done) {
                ++asked;
                // Answers before returning, so the wait in installComponents() finds its result
                // ready on the same thread. The false fallback is for a row that expects no
                // question; the count below then fails.
                done(c.agentInstalls.value_or(false));
            },
            c.lastVersion, c.lastBuild);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(loader->runs(), c.runs);
        // A row with an answer expects exactly one question, and a row without one expects none.
        EXPECT_EQ(asked, c.agentInstalls ? 1 : 0);
    }
}

// The last known values equal the defaults the unreadable bundle yields, 0.0 and 0, which a plain
// comparison would take as unchanged. The restart must happen all the same.
TEST_F(CompanionInstallerTest, AnUnreadableBundleGivesTheDefaultsAndNeverCountsAsEqual) {
    writeFile(uiJob);
    writeFile(appJob);
    writeFile(std::string(installed::uiAgentBundle) + "/Contents/Info.plist", "not a list");
    // Loads fail here, so the result shows that the loader's answer is passed on and not assumed
    // to be true.
    auto loader = std::make_shared<RecordingJobLoader>(false);
    const auto running = runningUIAgent();
    Installer installer(
        {loader, [running] { return std::vector<RunningApplication>{running}; }, [] { return "alice"; }});
    // The empty function is not called, because both job files exist and the check goes on to the
    // comparison.
    EXPECT_EQ(installer.updateUIAgent({}, "0.0", "0"), (Installer::UpdateResult{false, "0.0", "0"}))
        << "restarted, and the failed load answers false";
    EXPECT_EQ(loader->runs(), (std::vector<std::string>{unloadUI, unloadApp, loadUI}));
    // Comparing the whole list also shows that the message about a missing job file was not
    // logged.
    EXPECT_EQ(logger->messages("debug"),
              std::vector<std::string>{
                  "Installer: Comparing UIAgent versions. Current 0.0 build 0, lastKnown: 0.0 build 0"});
    EXPECT_EQ(logger->messages("info"), std::vector<std::string>{"Installer: Updating Quillmark UIAgent..."});
}

// Starting from the one matching pair, each further row spoils a single field: letter case, a
// suffix, another directory, a trailing space, or a value left out. None of these may count as
// running.
TEST_F(CompanionInstallerTest, RunningMeansTheExactIdentifierAtTheExactExecutable) {
    const std::string executable =
        "/Applications/Quillmark.app/Contents/Resources/Quillmark UIAgent.app/Contents/MacOS/Quillmark "
        "UIAgent";
    const std::string id = "com.quillmark.app.UIAgent";
    struct Case {
        RunningApplication application;
        bool running;
    } cases[] = {
        {{id, executable}, true},
        {{"com.quillmark.app.uiagent", executable}, false},
        {{id + ".copy", executable}, false},
        {{id, "/tmp/Quillmark UIAgent"}, false},
        {{id, executable + " "}, false},
        {{std::nullopt, executable}, false},
        {{id, std::nullopt}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Installer::isApplicationRunning({c.application}, id, executable), c.running)
            << c.application.bundleIdentifier.value_or("(none)") << " "
            << c.application.executablePath.value_or("(none)");
}

}  // namespace
}  // namespace qm::app

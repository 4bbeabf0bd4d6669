#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "agent/elevation/ElevationControlManager.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/sync/testing/UpdateBundleFixture.h"
#include "agent/wiring/Application.h"
#include "agent/wiring/testing/ApplicationRoleFixture.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/GlobalConfig.h"
#include "shared/elevation/SystemUserManager.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMainExecutable = "/Applications/Quillmark.app/Contents/MacOS/Quillmark";

// Processes with fixed executables; the asking application's executable
// vanishes once the manual clock has passed `exitsAt`.
class ScriptedProcesses : public ProcessInfoSource {
  public:
    ScriptedProcesses(std::map<pid_t, std::string> paths, pid_t exiting, std::shared_ptr<ManualClock> clock,
                      uint64_t exitsAt)
        : paths_(std::move(paths)), exiting_(exiting), clock_(std::move(clock)), exitsAt_(exitsAt) {}
    int listAllPids(pid_t* pids, int capacity) const override {
        if (!pids) return static_cast<int>(paths_.size());
        int count = 0;
        for (const auto& [pid, path] : paths_)
            if (count < capacity) pids[count++] = pid;
        return count;
    }
    std::optional<std::string> pidPath(pid_t pid) const override {
        if (pid == exiting_ && clock_->uptimeNanoseconds() >= exitsAt_) return std::nullopt;
        const auto found = paths_.find(pid);
        return found == paths_.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<std::string> name(pid_t pid) const override {
        const auto path = pidPath(pid);
        return path ? std::optional(fs::path(*path).filename().string()) : std::nullopt;
    }
    std::optional<uid_t> effectiveUid(pid_t) const override { return 0; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }

  private:
    std::map<pid_t, std::string> paths_;
    pid_t exiting_;
    std::shared_ptr<ManualClock> clock_;
    uint64_t exitsAt_;
};

// The main application alone, whose executable the stop-for-update wait
// reads until the test lets the application exit: the wait's look is held
// until then, while the request's own look (on the test's thread) is not.
class MainApplicationHeldAtTheWait : public ProcessInfoSource {
  public:
    MainApplicationHeldAtTheWait(pid_t pid, std::string path) : pid_(pid), path_(std::move(path)) {}
    int listAllPids(pid_t* pids, int capacity) const override {
        if (pids && capacity > 0) pids[0] = pid_;
        return 1;
    }
    std::optional<std::string> pidPath(pid_t pid) const override {
        if (pid != pid_) return std::nullopt;
        if (std::this_thread::get_id() == asker_) return path_;
        std::unique_lock lock(mutex_);
        waiting_ = true;
        exited_.wait_for(lock, 30s, [&] { return hasExited_; });
        return std::nullopt;
    }
    std::optional<std::string> name(pid_t pid) const override {
        return pid == pid_ ? std::optional(fs::path(path_).filename().string()) : std::nullopt;
    }
    std::optional<uid_t> effectiveUid(pid_t) const override { return 0; }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }

    bool waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void exit() {
        std::lock_guard lock(mutex_);
        hasExited_ = true;
        exited_.notify_all();
    }

  private:
    const pid_t pid_;
    const std::string path_;
    const std::thread::id asker_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    mutable std::condition_variable exited_;
    mutable bool waiting_ = false;
    bool hasExited_ = false;
};

class ApplicationPeerRequestsTest : public test::ApplicationRoleFixture {
  protected:
    static XPCData data(const std::string& text) { return XPCData(text.begin(), text.end()); }
    static std::string text(const XPCData& data) { return std::string(data.begin(), data.end()); }
};

TEST_F(ApplicationPeerRequestsTest, InstallingWithAUIAgentJobFileThatCannotBeInstalledStopsThere) {
    // No job file to copy under the temporary root.
    EXPECT_FALSE(application->installComponents());
    std::vector<std::string> agentErrors;
    for (const auto& line : logger->messages("error"))
        if (line.starts_with("Agent: ")) agentErrors.push_back(line);
    EXPECT_EQ(agentErrors, std::vector<std::string>{
                               "Agent: Could not install UI Agent. No messages will appear for reports."});
    EXPECT_FALSE(fs::exists(systemPath(GlobalConfig::appPlistPath())));
}

// The install request used to end with the launch jobs: the elevation
// components were never installed and the main application heard true.
TEST_F(ApplicationPeerRequestsTest, InstallingComponentsFailsWhenTheAuthComponentsCannotBeInstalled) {
    for (const auto& path : {GlobalConfig::uiAgentPlistPath(), GlobalConfig::appPlistPath()}) {
        fs::create_directories(fs::path(systemPath(path)).parent_path());
        std::ofstream(systemPath(path)) << "installed";
    }
    // No shipped plug-in or PAM module under the temporary root.
    EXPECT_FALSE(application->installComponents());
    EXPECT_TRUE(logged("error",
                       "ElevationControlManager: Unable to install Elevation Control. Some components "
                       "is unavailable."));
    EXPECT_EQ(logger->messages("error").back(),
              "Agent: Could not install auth components. Elevation not possible");
}

// Who may stop or remove enforcement: root, anyone when the server allows a
// silent uninstall, or a process the authorization engine still keeps the
// administrator right for, obtained within the right's 30 seconds.
TEST_F(ApplicationPeerRequestsTest, EnforcementStopsOnlyForRootASilentUninstallOrAProcessHoldingTheRight) {
    keptGrants.set("authenticate-admin-30", 77, 20s);
    keptGrants.set("authenticate-admin-30", 78, 0ms);
    keptGrants.set("system.privilege.admin", 79, 20s);
    struct Case {
        const char* name;
        pid_t pid;
        uid_t uid;
        bool silentUninstall;
        bool allowed;
    };
    const Case cases[] = {
        {"root", 90, 0, false, true},
        {"a user's process without a grant", 90, 500, false, false},
        {"a user's process the engine keeps the right for", 77, 500, false, true},
        {"whichever user the process runs as", 77, 501, false, true},
        {"a grant whose time is up", 78, 500, false, false},
        {"a grant of another right", 79, 500, false, false},
        {"any user when the server allows a silent uninstall", 90, 500, true, true},
        {"an unknown peer", -1, static_cast<uid_t>(-1), false, false},
        {"an unknown peer's pid 0", 0, 500, false, false},
    };
    for (const auto& c : cases) {
        session->setIsSilentUninstallAllowed(c.silentUninstall);
        EXPECT_EQ(application->mayStopEnforcement({c.pid, c.uid, 20}, "stopForUninstall:withReply:"),
                  c.allowed)
            << c.name;
    }
    EXPECT_TRUE(
        logged("error",
               "Agent: Refused stopForUninstall:withReply: from PID 90 (user 500): it is not root, the "
               "server does not allow a silent uninstall, and the authorization engine keeps no "
               "\"authenticate-admin-30\" grant for it"));
}

// A standard user at the desktop types an administrator's name and password
// into the dialog: the engine records the administrator's authentication
// and keeps the right for the user's process. The process that asked is the
// one to let through, and the administrator's other processes are not.
TEST_F(ApplicationPeerRequestsTest, AStandardUsersProcessGrantedTheRightWithAnAdministratorsPasswordMayStop) {
    constexpr uid_t standardUser = 500;
    constexpr uid_t administrator = 501;
    ASSERT_EQ(AuthorizationRecordAdministratorAuthentication(administrator, clock->now() - 5s),
              errAuthorizationSuccess);
    keptGrants.set("authenticate-admin-30", 77, 25s);
    EXPECT_TRUE(application->mayStopEnforcement({77, standardUser, 20}, "stopForUninstall:withReply:"));
    EXPECT_FALSE(application->mayStopEnforcement({92, administrator, 20}, "stopForUninstall:withReply:"));
}

// The main application runs as the user who started it, so a user's own
// process in its place (or the real one under his control) asked the agent
// to stop enforcement, and it did.
TEST_F(ApplicationPeerRequestsTest, StopForUninstallFromAUsersApplicationWithoutAnAuthorizationIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "running the application's peer as another user needs root";
    fs::permissions(root.path(), fs::perms(0755));
    identity->set(test::kAppPath, "com.quillmark.app");
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0) _exit(3);
        const char* arguments[] = {QM_AGENT_TEST_PEER, "probe", "appStop", nullptr};
        execv(QM_AGENT_TEST_PEER, const_cast<char* const*>(arguments));
        _exit(4);
    }
    close(output[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) said.append(buffer, std::size_t(n));
    close(output[0]);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(said, "reply false\n");
    EXPECT_FALSE(application->applicationStatus().forceStop->load());
    bool refusedLine = false;
    for (const auto& line : logger->messages("error"))
        refusedLine =
            refusedLine || (line.starts_with("Agent: Refused stopForUninstall:withReply: from PID ") &&
                            line.find("(user 4242)") != std::string::npos);
    EXPECT_TRUE(refusedLine);
}

TEST_F(ApplicationPeerRequestsTest, PreparingASilentUninstallMakesSureOfTheProductAccount) {
    const auto directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory(directory);
    fs::create_directories(systemPath("/Library/User Pictures/Animals"));
    std::ofstream(systemPath("/Library/User Pictures/Animals/Cat.heic")) << "picture";

    application->prepareUninstallProcess(false);
    EXPECT_FALSE(SystemUserManager::userExists("Quillmark"));
    EXPECT_EQ(session->qmAdminPassword(), std::nullopt);

    application->prepareUninstallProcess(true);
    EXPECT_TRUE(SystemUserManager::userExists("Quillmark"));
    const auto password = session->qmAdminPassword();
    ASSERT_TRUE(password);
    EXPECT_TRUE(directory->passwordMatches("Quillmark", *password));
    EXPECT_EQ(std::ranges::count(logger->messages("info"), "Agent: Preparing Uninstall process"), 2);
}

// Elevation mode reached the elevation control manager only through the
// sudo watch: without it, the plug-in and sudo never heard of the mode.
TEST_F(ApplicationPeerRequestsTest, ElevationModeReachesTheElevationManagerWithoutTheSudoWatch) {
    loadPolicyStore();
    Products products;
    products.elevation = true;
    application->policyDatabase()->productsStorage()->setProducts(products);
    MaintenanceMode mode;
    mode.maintenanceId = "m-1";
    mode.type = QMMaintenanceType::elevation;
    mode.startDate = clock->now() - 1h;
    mode.endDate = clock->now() + 1h;
    application->policyDatabase()->maintenanceModeStorage()->replaceMaintenanceModes({mode});

    application->applyElevationMaintenanceMode();
    EXPECT_TRUE(application->elevationControlManager()->isElevateAlwaysEnabled.load());

    clock->advance(2h);
    application->applyElevationMaintenanceMode();
    EXPECT_FALSE(application->elevationControlManager()->isElevateAlwaysEnabled.load());
}

// Switched off, the elevation module leaves no administrator behind: the
// product account goes, and a running elevation mode is ended.
TEST_F(ApplicationPeerRequestsTest, SwitchingTheElevationModuleOffDeletesTheProductAccountAndEndsTheMode) {
    const auto directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory(directory);
    fs::create_directories(systemPath("/Library/User Pictures/Animals"));
    std::ofstream(systemPath("/Library/User Pictures/Animals/Cat.heic")) << "picture";
    loadPolicyStore();
    const auto ui = connectUIAgent();
    application->elevationControlManager()->createProductUserIfNeeded();
    ASSERT_TRUE(SystemUserManager::userExists("Quillmark"));
    MaintenanceMode mode;
    mode.maintenanceId = "m-4";
    mode.type = QMMaintenanceType::elevation;
    mode.startDate = clock->now() - 1h;
    mode.endDate = clock->now() + 1h;
    application->policyDatabase()->maintenanceModeStorage()->replaceMaintenanceModes({mode});

    application->applyElevationProduct(false);

    EXPECT_FALSE(SystemUserManager::userExists("Quillmark"));
    EXPECT_TRUE(logged("debug", "ElevationControlManager: Stopping Elevation Control..."));
    ASSERT_TRUE(ui->recorder->waitFor(1));
    EXPECT_EQ(ui->recorder->events(),
              std::vector<std::string>{"stopMaintenanceModeWithMaintenanceModeId:withReply:"});
}

TEST_F(ApplicationPeerRequestsTest, StopForUpdateWithoutTheMainApplicationRepliesFalseAndStopsNothing) {
    // A user's own program of the same name is not the main application.
    ScopedProcessInfoSource processes(std::make_shared<ScriptedProcesses>(
        std::map<pid_t, std::string>{{300, "/Users/alice/Downloads/Quillmark"}}, 0, clock, 0));
    EXPECT_FALSE(application->stopForUpdate(100));
    EXPECT_TRUE(logged("error", "Agent: Stop for update failed. Unable to get Quillmark application pids"));
    EXPECT_TRUE(kills.events().empty());
}

TEST_F(ApplicationPeerRequestsTest,
       StopForUpdateEndsTheOtherMainApplicationProcessesAndWaitsForTheAskingOne) {
    struct Case {
        std::chrono::seconds exitsAfter;
        std::string timedOut;
        std::size_t sleeps;
    };
    for (const auto& c : {Case{2s, "false", 4}, Case{60s, "true", 20}}) {
        const auto exitsAt = clock->uptimeNanoseconds() + std::chrono::nanoseconds(c.exitsAfter).count();
        ScopedProcessInfoSource processes(std::make_shared<ScriptedProcesses>(
            std::map<pid_t, std::string>{{100, systemPath(kMainExecutable)},
                                         {101, systemPath(kMainExecutable)},
                                         {300, "/Users/alice/Downloads/Quillmark"}},
            100, clock, exitsAt));
        const auto sleepsBefore = sleeps.events().size();
        const auto killsBefore = kills.events().size();
        ASSERT_TRUE(application->stopForUpdate(100));
        const std::string line =
            "Agent: Stop for update failed. Quillmark app has been closed. Timeout: " + c.timedOut +
            ". Restarting Quillmark Agent";
        ASSERT_TRUE(waitForLine("error", line)) << c.timedOut;
        EXPECT_EQ(sleeps.events().size() - sleepsBefore, c.sleeps) << c.timedOut;
        EXPECT_EQ(sleeps.events().back(), "500ms");
        const auto killed = kills.events();
        EXPECT_EQ(
            std::vector<std::string>(killed.begin() + static_cast<std::ptrdiff_t>(killsBefore), killed.end()),
            std::vector<std::string>{"101"});
        ASSERT_TRUE(runMainLoopUntil([&] { return application.use_count() == 1; }, 30s));
    }
}

TEST_F(ApplicationPeerRequestsTest, AStopForUpdateWaitEndingAfterTheAgentStoppedLeavesMonitoringStopped) {
    ASSERT_TRUE(application->createEndpointSecurityClient());
    const auto client = application->endpointSecurityEventsClient();
    client->start();
    const auto processes = std::make_shared<MainApplicationHeldAtTheWait>(100, systemPath(kMainExecutable));
    ScopedProcessInfoSource scoped(processes);
    ASSERT_TRUE(application->stopForUpdate(100));
    EXPECT_FALSE(client->isRunning());
    ASSERT_TRUE(runMainLoopUntil([&] { return processes->waiting(); }, 30s));

    // The first form of the update request stops the agent while the wait runs.
    ASSERT_TRUE(stopTheAgent());
    processes->exit();
    ASSERT_TRUE(waitForLine("error",
                            "Agent: Stop for update failed. Quillmark app has been closed. Timeout: false. "
                            "Restarting Quillmark Agent"));
    ASSERT_TRUE(runMainLoopUntil([&] { return application.use_count() == 1; }, 30s));
    EXPECT_FALSE(client->isRunning());
    EXPECT_TRUE(exits.events().empty());
}

// A request to save the logs while the collector started for another still
// runs is answered false at once; once it has ended, the next one runs.
TEST_F(ApplicationPeerRequestsTest, SavingTheSystemLogsWhileTheyAreBeingSavedIsRefusedAtOnce) {
    const fs::path collector = systemPath(GlobalConfig::logCollectorPath());
    fs::create_directories(collector.parent_path());
    std::ofstream(collector) << "#!/bin/sh\nexit 0\n";
    fs::permissions(collector, fs::perms(0755));
    gate.holdAt("Agent: Start saving System Logs...");

    ASSERT_TRUE(application->saveSystemLogs());
    EXPECT_FALSE(application->saveSystemLogs());

    EXPECT_TRUE(logged("error", "Agent: Error collecting logs. System Logs are being saved already"));
    gate.release();
    ASSERT_TRUE(waitForLine("info", "Agent: System Logs succesfully saved..."));
    EXPECT_TRUE(application->saveSystemLogs());
    ASSERT_TRUE(waitForLine("info", "Agent: System Logs succesfully saved...", 2));
    // The refused request started no collector of its own.
    const auto started = logger->messages("info");
    EXPECT_EQ(std::count(started.begin(), started.end(), "Agent: Start saving System Logs..."), 2);
}

TEST_F(ApplicationPeerRequestsTest, TheScannersCompletionIsRecordedByTheBaselineScan) {
    application->scanCompleted();
    EXPECT_TRUE(logged("info", "Baseline Scan: Baseline Scan completed"));
    EXPECT_EQ(settings->baselineComplete(), true);
}

TEST_F(ApplicationPeerRequestsTest, SettingsRoundTripAndAnUndecodableRecordChangesNothing) {
    EXPECT_EQ(text(*application->loadApplicationSettings()),
              R"({"lastKnownUIAgentVersion":"","lastKnownUIAgentBuild":""})");
    application->saveApplicationSettings(
        data(R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})"));
    EXPECT_EQ(text(*application->loadApplicationSettings()),
              R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})");

    application->saveUIAgentSettings(data(R"({"requestEmail":"it@example.com","updateHash":"abc"})"));
    application->saveUIAgentSettings(data(R"({"requestEmail":"other@example.com"})"));
    EXPECT_EQ(settings->requestEmail(), "it@example.com");
    EXPECT_EQ(settings->updateHash(), "abc");
    std::vector<std::string> errors;
    for (const auto& line : logger->messages("error"))
        if (line.starts_with("Agent: ")) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Agent: Error decoding UI Agent settings. ")) << errors[0];
}

class ApplicationUpdateTest : public ApplicationPeerRequestsTest {
  protected:
    void SetUp() override {
        ApplicationPeerRequestsTest::SetUp();
        // Owner and group of the installed bundle resolve by name under the update's root.
        fs::create_directories(systemPath("/etc"));
        std::ofstream(systemPath("/etc/passwd"))
            << "owner:x:" << ::geteuid() << ":" << ::getegid() << "::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(systemPath("/etc/group")) << "staff:x:" << ::getegid() << ":\n";
        const fs::path applications = systemPath("/Applications");
        fs::create_directories(applications);
        installed = test::UpdateBundleFixture::makeBundle(applications);
        test::UpdateBundleFixture::writeText(installed / "Contents/Resources/version.txt", "installed\n");
    }
    std::string installedVersion() const {
        return test::UpdateBundleFixture::readText(installed / "Contents/Resources/version.txt");
    }

    test::UpdateBundleFixture update;
    fs::path installed;
};

TEST_F(ApplicationUpdateTest, AnUpdateThatDoesNotVerifyRepliesFalseAndLeavesTheInstalledBundle) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> spoil;
    };
    const std::vector<Case> cases{
        {"changed file",
         [&](const fs::path& bundle) {
             update.signBundle(bundle);
             test::UpdateBundleFixture::writeText(bundle / "Contents/Info.plist", "<plist>changed</plist>\n");
         }},
        {"unsigned manifest",
         [&](const fs::path& bundle) {
             update.signBundle(bundle);
             fs::remove(bundle / UpdateManifest::kSignaturePath);
         }},
        {"link out of the folder", [&](const fs::path& bundle) {
             update.signBundle(bundle);
             fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/passwd");
         }}};
    for (const auto& c : cases) {
        const fs::path folder = update.userFolder / c.name;
        const auto bundle = test::UpdateBundleFixture::makeBundle(folder);
        test::UpdateBundleFixture::writeText(bundle / "Contents/Resources/version.txt", "new\n");
        c.spoil(bundle);

        EXPECT_FALSE(application->updateApplication(bundle.string(), false)) << c.name;
        EXPECT_EQ(installedVersion(), "installed\n") << c.name;
        EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty()) << c.name;
    }
    std::vector<std::string> refusals;
    for (const auto& line : logger->messages("error"))
        if (line.starts_with("Agent: Update refused. ")) refusals.push_back(line);
    EXPECT_EQ(refusals.size(), cases.size());
}

TEST_F(ApplicationUpdateTest, ACorrectlySignedUpdateFromAUserFolderIsInstalledWithTheInstalledAttributes) {
    ::chmod(installed.c_str(), 0750);
    const auto bundle = test::UpdateBundleFixture::makeBundle(update.userFolder.path());
    test::UpdateBundleFixture::writeText(bundle / "Contents/Resources/version.txt", "new\n");
    update.signBundle(bundle);

    ASSERT_TRUE(application->updateApplication(bundle.string(), false));
    EXPECT_EQ(installedVersion(), "new\n");
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_TRUE(fs::is_symlink(installed / "Contents/Resources/Base.lproj"));
    // The user's folder is copied, never moved.
    EXPECT_TRUE(fs::exists(bundle / "Contents/Resources/version.txt"));
    EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty());
    EXPECT_FALSE(fs::exists(installed.string() + ".previous"));
}

}  // namespace
}  // namespace qm

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/proc/Subprocess.h"
#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "shared/base/AgentDataRemoval.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/GlobalConfig.h"
#include "shared/base/InstalledPaths.h"
#include "shared/base/Logger.h"
#include "shared/base/UnfinishedStopBound.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationUtils.h"
#include "shared/elevation/KeychainItem.h"
#include "shared/elevation/KeychainManager.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"
#include "uninstaller/ProductProcesses.h"
#include "uninstaller/Uninstaller.h"

namespace qm::uninstaller {
namespace uninstaller_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kOtherPam = "# sudo: auth account password session\nauth include sudo_local\n";
constexpr const char* kOtherSudoers = "root ALL=(ALL) ALL\n%admin ALL=(ALL) ALL\n";

void writeText(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    fs::permissions(path, mode);
}

std::string readText(const fs::path& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// A process standing in for one of the product's programs: a copy of sleep
// at the given path, ended and reaped when the test is done with it.
class StandIn {
  public:
    explicit StandIn(const fs::path& executable) {
        fs::create_directories(executable.parent_path());
        fs::copy_file("/bin/sleep", executable, fs::copy_options::overwrite_existing);
        process_.emplace(Subprocess::spawn(executable.string(), {"1000"}));
        // Running the copy once spawn returns: posix_spawn returns after the exec.
    }
    ~StandIn() { end(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // The status it ended with (128 + the signal when one ended it) once it
    // ends within `bound`; none while it still runs.
    std::optional<int> endedWithin(std::chrono::milliseconds bound) {
        if (!status_) {
            const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, process_->pid(), 0)));
            pollfd ended{process.get(), POLLIN, 0};
            if (process && ::poll(&ended, 1, static_cast<int>(bound.count())) == 0) return std::nullopt;
            status_ = process_->waitUntilExit();
        }
        return status_;
    }
    void end() {
        if (status_) return;
        ::kill(process_->pid(), SIGTERM);
        status_ = process_->waitUntilExit();
    }

  private:
    std::optional<Subprocess> process_;
    std::optional<int> status_;
};

class UninstallerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context.clock = clock;
        context.pause = [this](std::chrono::nanoseconds duration) {
            pauses.push_back(duration);
            clock->advance(duration);
            if (onPause) onPause();
        };
        context.keychain = keychain;
    }

    fs::path onDisk(std::string_view installedPath) const {
        return root.path() / fs::path(installedPath).relative_path();
    }
    std::string installedProgram() const { return systemPath(installed::uninstaller); }

    // Everything the product installs, and beside it what belongs to others.
    void install() {
        for (const auto* plist : {&GlobalConfig::uiAgentPlistPath(), &GlobalConfig::appPlistPath(),
                                  &GlobalConfig::healthServicePlistPath()})
            writeText(onDisk(*plist), "job");
        writeText(onDisk("/Library/LaunchAgents/com.example.other.plist"), "somebody else's job");
        writeText(onDisk(installed::uninstaller), "uninstaller");
        writeText(onDisk(installed::logCollector), "collector");
        fs::create_directories(onDisk(installed::applicationBundle) / "Contents/Frameworks/Versions");
        fs::create_directory_symlink("Versions",
                                     onDisk(installed::applicationBundle) / "Contents/Frameworks/Current");
        writeText(onDisk("/Applications/Other.app/Contents/MacOS/Other"), "another application");

        const std::string module = systemPath(AuthManager::kModuleInstallPath);
        writeText(module, "module", fs::perms(0444));
        fs::create_directories(systemPath(AuthManager::kPamModulesFolder));
        fs::create_symlink(module, systemPath(AuthManager::kPamModulesFolder) + "/QuillmarkAuthModule.dylib");
        writeText(systemPath(AuthManager::kPamModulesFolder) + "/pam_other.so", "another module");
        writeText(
            systemPath(std::string(AuthManager::kPluginInstallPath) + "/Contents/MacOS/QuillmarkAuthPlugin"),
            "plug-in");
        writeText(onDisk("/Library/Security/SecurityAgentPlugins/Other.bundle/Contents/Info.plist"), "other");
        const AuthManager manager(AuthManager::kResetCommand, AuthManager::defaultOSVersion, {}, "admin");
        writeText(systemPath(AuthManager::kSudoPamPath), std::string(kOtherPam) + manager.pamEntry());
        writeText(systemPath(AuthManager::kSudoersPath),
                  std::string(kOtherSudoers) + AuthManager::kSudoersBeginMarker + AuthManager::kSudoersLine +
                      AuthManager::kSudoersEndMarker,
                  fs::perms(0440));
        AgentGlobalSettings(agentUserDefaults()).setAuthRightsVersion(1);
        // The stand-in shell notes each command it is given.
        writeText(onDisk("/bin/zsh"), "#!/bin/sh\nprintf '%s\\n' \"$2\" >> '" + shellLog().string() + "'\n",
                  fs::perms::owner_all);

        accounts->addUser(kProductAccount,
                          {"Quillmark Admin", "/Users/Quillmark", "/bin/zsh", "501", "20", "", "1", ""});
        accounts->addUser("alice", {"Alice", "/Users/alice", "/bin/zsh", "502", "20", "", "0", ""});
        accounts->setAdminGroup(std::vector<std::string>{kProductAccount, "alice"});
        writeText(onDisk("/Users/Quillmark/file"), "the product account's");
        writeText(onDisk("/Users/alice/file"), "alice's");

        KeychainItem(keychain, std::string(KeychainManager::kUserDataService), kProductAccount)
            .saveValue("secret");
        KeychainItem(keychain, std::string(KeychainManager::kUserDataService), "older").saveValue("older");
        KeychainItem(keychain, std::string(KeychainManager::kAuthKeyService), "root").saveValue("key");
        KeychainItem(keychain, std::string(KeychainManager::kComputerIdService), "root")
            .saveValue("computer");
        KeychainItem(keychain, "com.example.other", kProductAccount).saveValue("somebody else's");

        // The system's authorization database is there before any uninstall.
        test::AuthorizationDatabaseDriver::writeDefaultRights(
            {{"system.privilege.admin", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}}});
        ASSERT_TRUE(resetAuthorizationDatabase());
        agent.emplace(agentExecutable());
    }
    fs::path agentExecutable() const { return onDisk(installed::agentExecutable); }
    fs::path shellLog() const { return root.path() / "shell.log"; }

    // Every path under the root, links not followed.
    std::set<std::string> listing() const {
        std::set<std::string> paths;
        for (auto it = fs::recursive_directory_iterator(root.path());
             it != fs::recursive_directory_iterator(); ++it)
            paths.insert(fs::relative(it->path(), root.path()).string());
        return paths;
    }

    std::map<std::string, std::string> keychainItems() const {
        std::map<std::string, std::string> items;
        for (const char* service :
             {KeychainManager::kUserDataService.data(), KeychainManager::kAuthKeyService.data(),
              KeychainManager::kComputerIdService.data(), "com.example.other"})
            for (const auto& item : KeychainItem::allItems(keychain, service))
                items[item.service() + "/" + item.account().value_or("")] = item.readValue();
        return items;
    }

    // The lines of the flow and of the launch job removal, in order.
    std::vector<std::string> flowLines() const {
        std::vector<std::string> result;
        for (const auto& line : logger->lines())
            if (line.level != "debug" &&
                (line.message.starts_with("Uninstaller: ") ||
                 line.message.starts_with("Plist Agent Installer: ") || line.message.starts_with("-----") ||
                 line.message.starts_with("Starting Quillmark")))
                result.push_back(line.message);
        return result;
    }

    test::TemporarySystemRoot root;
    // Worked out once per process otherwise: under the first test's root.
    ScopedElevationConfigurationStorageLocation storageLocation{
        std::make_shared<const ElevationConfigurationStorageLocation>(ElevationConfigurationStorageLocation{
            systemPath("/Library/Application Support/Quillmark/ElevationConfigurationStorage.db")})};
    test::TemporaryDirectory elsewhere;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<InMemoryAccountDirectory> accounts = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedAccounts{accounts};
    std::shared_ptr<Keychain> keychain =
        std::make_shared<FileKeychain>((elsewhere.path() / "keychain").string());
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<std::chrono::nanoseconds> pauses;
    std::function<void()> onPause;
    UninstallerContext context;
    std::optional<StandIn> agent;
};

TEST_F(UninstallerTest, StartedFromAnotherPathItRemovesNothing) {
    install();
    fs::create_symlink(installedProgram(), elsewhere.path() / "link");
    const auto before = listing();
    const std::string relative = fs::relative(installedProgram(), fs::current_path()).string();
    const struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string shown;
    } cases[] = {
        {"no argument", {}, "nil"},
        {"through a link", {(elsewhere.path() / "link").string()}, (elsewhere.path() / "link").string()},
        {"a relative path", {relative}, relative},
        {"the path without the system root",
         {std::string(installed::uninstaller)},
         std::string(installed::uninstaller)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recording = std::make_shared<test::RecordingLogger>();
        Logger::Scoped scoped(recording);
        EXPECT_EQ(runUninstaller(c.arguments, context), 1);
        EXPECT_EQ(recording->messages("error"),
                  std::vector<std::string>{"Uninstaller: Uninstaller was launched from unexpected path " +
                                           c.shown});
    }
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(agent->endedWithin(100ms), std::nullopt);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(UninstallerTest, AnAgentThatEndsWithinTheMinuteIsWaitedForInHalfSecondSteps) {
    install();
    onPause = [this] {
        if (clock->uptimeNanoseconds() - 1'000'000'000 >= 3'000'000'000) agent->end();
    };
    EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);
    // Six polls of half a second, then one second after each job file deleted.
    const std::vector<std::chrono::nanoseconds> expected{500ms, 500ms, 500ms, 500ms, 500ms,
                                                         500ms, 1s,    1s,    1s};
    EXPECT_EQ(pauses, expected);
    EXPECT_FALSE(fs::exists(onDisk(installed::applicationBundle)));
}

TEST_F(UninstallerTest, AnAgentStillRunningAfterTheWaitEndsItWithOneAndNothingRemoved) {
    install();
    ASSERT_TRUE(AgentDataRemoval::request());
    const auto before = listing();
    EXPECT_EQ(runUninstaller({installedProgram()}, context), 1);
    // The first look after the deadline, which is past the agent's own bound
    // for an unfinished stop: 211 half seconds.
    static_assert(kUninstallerAgentWait > kUnfinishedStopBound);
    EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(211, 500ms));
    EXPECT_EQ(flowLines().back(),
              "Uninstaller: Quillmark.app and Quillmark Agent did not close within the specified time");
    // The agent enforces from its data again: the request the uninstaller
    // claimed is given up, and nothing else changed.
    auto expected = before;
    expected.erase(fs::relative(AgentDataRemoval::requestPath(), root.path()).string());
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(agent->endedWithin(100ms), std::nullopt);
}

// The uninstaller gave up after 60 seconds while the agent's stop held for
// 90: a deactivation approved in between ended the agent, and the product
// stayed installed with nothing enforcing. An agent ended at any time before
// the wait ends, its own bound and the margin after it included, is waited
// for and the product goes with the agent's data it asked to go.
struct LateEnd {
    const char* name;
    std::chrono::nanoseconds endsAfter;
};

void PrintTo(const LateEnd& end, std::ostream* out) {
    *out << end.name;
}

class UninstallerLateEndTest : public UninstallerTest, public ::testing::WithParamInterface<LateEnd> {};

TEST_P(UninstallerLateEndTest, AnAgentEndedBetweenSixtyAndNinetySecondsIsWaitedForAndTheProductRemoved) {
    install();
    ASSERT_TRUE(AgentDataRemoval::request());
    const auto endsAfter = static_cast<std::uint64_t>(GetParam().endsAfter.count());
    onPause = [this, endsAfter] {
        if (clock->uptimeNanoseconds() - 1'000'000'000 >= endsAfter) agent->end();
    };
    EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);
    EXPECT_FALSE(fs::exists(onDisk(installed::applicationBundle)));
    EXPECT_FALSE(fs::exists(onDisk(GlobalConfig::uiAgentPlistPath())));
    EXPECT_EQ(accounts->usersNamed(kProductAccount), std::vector<UserRecord>{});
    EXPECT_FALSE(fs::exists(onDisk(AgentDataRemoval::folder)));
}

INSTANTIATE_TEST_SUITE_P(EndedAt, UninstallerLateEndTest,
                         ::testing::Values(LateEnd{"JustPastAMinute", 61s}, LateEnd{"ALateApproval", 75s},
                                           LateEnd{"JustBeforeTheAgentsBound", kUnfinishedStopBound - 500ms},
                                           LateEnd{"AfterTheAgentEnforcedAgainWithinTheMargin",
                                                   kUnfinishedStopBound + 10s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UninstallerTest, AFullRunRemovesTheProductAndNothingElse) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the sudoers file it mends is read-only, as root alone writes it: needs root";
    install();
    agent->end();
    StandIn application(onDisk(installed::applicationExecutable));
    StandIn uiAgent(onDisk(installed::uiAgentExecutable));
    StandIn healthService(onDisk(installed::healthService));
    // Somebody else's program of the same name, and the agent's name on another file.
    StandIn namesake(elsewhere.path() / "Quillmark");
    StandIn agentNamesake(elsewhere.path() / "SystemExtensions/com.quillmark.app.agent");
    const auto before = listing();
    const auto itemsBefore = keychainItems();

    EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);

    EXPECT_EQ(flowLines(),
              (std::vector<std::string>{
                  "-------------------------------------------",
                  "Starting Quillmark Uninstaller",
                  "Uninstaller: Waiting for Quillmark.app and Quillmark Agent to close",
                  "Uninstaller: Uninstalling plists",
                  "Plist Agent Installer: UIAgent plist successfully uninstalled.",
                  "Plist Agent Installer: Quillmark plist successfully uninstalled.",
                  "Plist Agent Installer: Quillmark Health Service plist successfully uninstalled.",
                  "Uninstaller: Uninstalling keys",
                  "Uninstaller: Uninstalling auth components",
                  "Uninstaller: Cannot initialize configuration storage. Error initializing db. unable to "
                  "open database file",
                  "Uninstaller: Removing Quillmark.app...",
                  "Uninstaller: Uninstall finished",
              }));

    // Only the product's items are gone.
    const auto gone = [&](const std::string& path) {
        for (const std::string& prefix : std::vector<std::string>{
                 "Library/LaunchAgents/com.quillmark.app.UIAgent.plist",
                 "Library/LaunchAgents/com.quillmark.app.plist",
                 "Library/LaunchDaemons/com.quillmark.app.HealthService.plist", "Applications/Quillmark.app",
                 "Users/Quillmark", "usr/local/lib/pam/QuillmarkAuthModule.dylib",
                 fs::path(AuthManager::kPamModulesFolder).relative_path().string() +
                     "/QuillmarkAuthModule.dylib",
                 "Library/Security/SecurityAgentPlugins/QuillmarkAuthPlugin.bundle"})
            if (path == prefix || path.starts_with(prefix + "/")) return true;
        return false;
    };
    std::set<std::string> expected;
    for (const auto& path : before)
        if (!gone(path)) expected.insert(path);
    EXPECT_EQ(listing(), expected);
    EXPECT_FALSE(fs::exists(ElevationConfigurationStorageLocation::current()->path));

    EXPECT_EQ(readText(systemPath(AuthManager::kSudoPamPath)), kOtherPam);
    EXPECT_EQ(readText(systemPath(AuthManager::kSudoersPath)), kOtherSudoers);
    // The plug-in's rights were not in force: the authorization database stays as it is.
    EXPECT_FALSE(fs::exists(shellLog()));
    EXPECT_EQ(AgentGlobalSettings(agentUserDefaults()).authRightsVersion(), std::nullopt);

    EXPECT_EQ(accounts->usersNamed(kProductAccount), std::vector<UserRecord>{});
    EXPECT_EQ(accounts->usersNamed("alice").size(), 1u);
    auto items = itemsBefore;
    items.erase(std::string(KeychainManager::kUserDataService) + "/Quillmark");
    items.erase(std::string(KeychainManager::kUserDataService) + "/older");
    EXPECT_EQ(keychainItems(), items);

    EXPECT_EQ(application.endedWithin(20s), 128 + SIGKILL);
    EXPECT_EQ(uiAgent.endedWithin(20s), 128 + SIGKILL);
    EXPECT_EQ(healthService.endedWithin(20s), 128 + SIGKILL);
    EXPECT_EQ(namesake.endedWithin(100ms), std::nullopt);
    EXPECT_EQ(agentNamesake.endedWithin(100ms), std::nullopt);
}

// The agent's settings, registration and stores, which it keeps through its
// stop for an uninstall so that an uninstall failing after that stop finds
// it enforcing from them: they go here, once the agent has ended, and only
// when it asked for them to go.
class UninstallerDataTest : public UninstallerTest {
  protected:
    void runWithAgentData(bool asked) {
        install();
        agent->end();
        const fs::path folder = onDisk(AgentDataRemoval::folder);
        writeText(folder / "QuillmarkStorage.db", "policies");
        fs::create_directory_symlink(elsewhere.path(), folder / "link");
        writeText(elsewhere.path() / "kept", "somebody else's");
        AgentGlobalSettings(agentUserDefaults()).setCustomApiServer("https://custom.example");
        if (asked) {
            ASSERT_TRUE(AgentDataRemoval::request());
        }

        EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);

        EXPECT_EQ(fs::exists(folder), !asked);
        EXPECT_EQ(AgentGlobalSettings(agentUserDefaults()).customApiServer(),
                  asked ? std::nullopt : std::optional<std::string>("https://custom.example"));
        const auto items = keychainItems();
        for (const auto service : {KeychainManager::kAuthKeyService, KeychainManager::kComputerIdService})
            EXPECT_EQ(items.contains(std::string(service) + "/root"), !asked) << service;
        EXPECT_TRUE(fs::exists(elsewhere.path() / "kept"));
        const auto flow = flowLines();
        EXPECT_EQ(std::count(flow.begin(), flow.end(), "Uninstaller: Removing Quillmark Agent data"),
                  asked ? 1 : 0);
    }
};

TEST_F(UninstallerDataTest, TheAgentsDataGoesWithTheProductWhenTheAgentAskedForIt) {
    runWithAgentData(true);
}

TEST_F(UninstallerDataTest, TheAgentsDataStaysWhenTheAgentDidNotAskForItToGo) {
    runWithAgentData(false);
}

// The request was read once the agent had ended: an agent started again in
// between withdrew it, and the data stayed after the product went; read
// before an agent started again, the stores were removed under it. Claimed
// as the uninstaller starts, the request is the uninstaller's alone, and the
// data goes only while no agent runs.
class UninstallerRestartTest : public UninstallerTest {
  protected:
    // `stillRunning`: the agent started again runs on through the removal;
    // otherwise it withdraws the request as it starts and ends again before
    // the uninstaller looks.
    void runWithAgentStartedAgain(bool stillRunning) {
        install();
        const fs::path folder = onDisk(AgentDataRemoval::folder);
        writeText(folder / "QuillmarkStorage.db", "policies");
        ASSERT_TRUE(AgentDataRemoval::request());
        if (stillRunning) {
            agent->end();
            // Within the removal of the launch jobs, once the wait is over.
            onPause = [this] {
                if (!restarted) restarted.emplace(agentExecutable());
            };
        } else {
            onPause = [this] {
                agent->end();
                AgentDataRemoval::withdraw();
            };
        }

        EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);

        EXPECT_FALSE(fs::exists(onDisk(installed::applicationBundle)));
        EXPECT_EQ(fs::exists(folder / "QuillmarkStorage.db"), stillRunning);
        const auto errors = logger->messages("error");
        EXPECT_EQ(std::count(errors.begin(), errors.end(),
                             "Uninstaller: Quillmark Agent runs again: its data stays with it and is not "
                             "removed"),
                  stillRunning ? 1 : 0);
        EXPECT_FALSE(fs::exists(AgentDataRemoval::claimPath()));
        if (stillRunning) {
            EXPECT_EQ(restarted->endedWithin(100ms), std::nullopt);
        }
    }

    std::optional<StandIn> restarted;
};

TEST_F(UninstallerRestartTest, ARequestWithdrawnByAnAgentStartedAgainAfterTheClaimStillRemovesTheData) {
    runWithAgentStartedAgain(false);
}

TEST_F(UninstallerRestartTest, AnAgentStartedAgainAfterTheWaitKeepsItsStores) {
    runWithAgentStartedAgain(true);
}

// Any user may run the agent's executable; with one user's process of it
// there, root's uninstaller waited for it until its wait ran out, and removed
// nothing, with no agent running. Only root's process of the installed file
// is the agent, and the user's is left alone.
TEST_F(UninstallerTest, AUsersProcessAtTheAgentsPathDoesNotHoldTheUninstall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root starts a process as another user";
    install();
    agent->end();
    // So that the user reaches the executable under the test's root.
    fs::permissions(root.path(), fs::perms(0755));
    Subprocess users = Subprocess::spawn(
        "/usr/bin/setpriv",
        {"--reuid=5555", "--regid=5555", "--clear-groups", agentExecutable().string(), "1000"});
    const std::string exe = "/proc/" + std::to_string(users.pid()) + "/exe";
    std::error_code error;
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (fs::read_symlink(exe, error) != agentExecutable() && std::chrono::steady_clock::now() < bound)
        ::sched_yield();
    ASSERT_EQ(fs::read_symlink(exe, error), agentExecutable());

    EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);

    // No wait for the agent: only the pauses between the job files.
    EXPECT_EQ(pauses, (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s}));
    EXPECT_FALSE(fs::exists(onDisk(installed::applicationBundle)));
    const UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, users.pid(), 0)));
    pollfd ended{handle.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 100), 0) << "the user's process was signalled";
    ::kill(users.pid(), SIGKILL);
    users.waitUntilExit();
}

TEST_F(UninstallerTest, TheAccountsPasswordStaysWhileItsAccountCannotBeDeleted) {
    install();
    agent->end();
    // Two records of the name: which one is the product's cannot be told.
    accounts->addUser(kProductAccount,
                      {"Quillmark Admin", "/Users/Quillmark2", "/bin/zsh", "503", "20", "", "1", ""});
    const auto itemsBefore = keychainItems();
    EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);
    EXPECT_EQ(keychainItems(), itemsBefore);
    EXPECT_EQ(accounts->usersNamed(kProductAccount).size(), 2u);
}

TEST_F(UninstallerTest, AStoredConfigurationDecidesTheRightsAndStaysAsItWas) {
    install();
    agent->end();
    auto configuration = makeDefaultElevationConfiguration();
    configuration.version = 7;
    fs::create_directories(fs::path(ElevationConfigurationStorageLocation::current()->path).parent_path());
    ElevationConfigurationDatabase().write(configuration, 9);
    EXPECT_EQ(runUninstaller({installedProgram()}, context), 0);
    for (const auto& line : logger->messages("info"))
        EXPECT_FALSE(line.starts_with("Uninstaller: Cannot initialize configuration storage.")) << line;
    const auto info = logger->messages("info");
    EXPECT_EQ(std::count(info.begin(), info.end(),
                         "Elevation Configuration Manager: Generating default configuration"),
              0);
    EXPECT_EQ(ElevationConfigurationDatabase().read(), configuration);
}

}  // namespace uninstaller_tests
}  // namespace qm::uninstaller

namespace qm::uninstaller::uninstaller_tests {

// Found while it ran the UI agent, then it ran another program: the signal
// sent later is for the UI agent, not for whatever its process runs now.
TEST_F(UninstallerTest, AProcessThatExecutedAnotherProgramSinceItWasFoundIsNotSignalled) {
    const fs::path executable = onDisk(installed::uiAgentExecutable);
    fs::create_directories(executable.parent_path());
    fs::copy_file("/bin/sh", executable, fs::copy_options::overwrite_existing);
    const fs::path go = elsewhere.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    Subprocess process = Subprocess::spawn(executable.string(),
                                           {"-c", "read line < '" + go.string() + "'; exec /bin/sleep 1000"});
    const std::string proc = "/proc/" + std::to_string(process.pid()) + "/exe";

    const auto found = ProductProcesses::runningExecutable(std::string(installed::uiAgentExecutable));
    ASSERT_EQ(found.size(), 1u);
    std::ofstream(go) << "go\n";
    std::error_code error;
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (fs::read_symlink(proc, error) == executable && std::chrono::steady_clock::now() < bound)
        ::sched_yield();
    ASSERT_NE(fs::read_symlink(proc, error), executable);

    found.signal(SIGKILL);
    const UniqueFd handle(static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0)));
    pollfd ended{handle.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 200), 0) << "the process running another program was killed";
    ::kill(process.pid(), SIGKILL);
    process.waitUntilExit();
}

}  // namespace qm::uninstaller::uninstaller_tests

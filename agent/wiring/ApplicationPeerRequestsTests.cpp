#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/PeerRequestGate.h"
#include "agent/core/PeerRequestRules.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/reporting/BlockedStorage.h"
#include "agent/stores/DoNotShowPersistentStorage.h"
#include "agent/stores/ProductsPersistentStorage.h"
#include "agent/sync/testing/UpdateBundleFixture.h"
#include "agent/wiring/Application.h"
#include "agent/wiring/testing/ApplicationRoleFixture.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/root/SystemPath.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/GlobalConfig.h"
#include "shared/elevation/AuthManager.h"
#include "shared/elevation/SystemUserManager.h"
#include "shared/foundation/QMBundleVersion.h"
#include "shared/foundation/QMPasswordDatabase.h"
#include "shared/foundation/QMUsernameCache.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/server/QMServerSettings.h"
#include "shared/stores/MaintenanceModePersistentStorage.h"
#include "tests/server/TestServerProcess.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMainExecutable = "/Applications/Quillmark.app/Contents/MacOS/Quillmark";

// Processes with fixed executables, each started at kStartTime; the asking
// application's executable vanishes once the manual clock has passed
// `exitsAt`, unless another process takes its pid then and runs it again.
class ScriptedProcesses : public ProcessInfoSource {
  public:
    static constexpr std::uint64_t kStartTime = 4000;

    ScriptedProcesses(std::map<pid_t, std::string> paths, pid_t exiting, std::shared_ptr<ManualClock> clock,
                      uint64_t exitsAt, std::map<pid_t, uid_t> users = {}, bool pidTakenAtExit = false)
        : paths_(std::move(paths)),
          exiting_(exiting),
          clock_(std::move(clock)),
          exitsAt_(exitsAt),
          users_(std::move(users)),
          pidTakenAtExit_(pidTakenAtExit) {}
    int listAllPids(pid_t* pids, int capacity) const override {
        if (!pids) return static_cast<int>(paths_.size());
        int count = 0;
        for (const auto& [pid, path] : paths_)
            if (count < capacity) pids[count++] = pid;
        return count;
    }
    std::optional<std::string> pidPath(pid_t pid) const override {
        if (exited(pid) && !pidTakenAtExit_) return std::nullopt;
        const auto found = paths_.find(pid);
        return found == paths_.end() ? std::nullopt : std::optional(found->second);
    }
    std::optional<ProcessIdentity> identity(pid_t pid) const override {
        if (!pidPath(pid)) return std::nullopt;
        return ProcessIdentity{pid, *effectiveUid(pid), exited(pid) ? kStartTime + 700 : kStartTime};
    }
    std::optional<std::string> name(pid_t pid) const override {
        const auto path = pidPath(pid);
        return path ? std::optional(fs::path(*path).filename().string()) : std::nullopt;
    }
    // Root's unless the script names another user.
    std::optional<uid_t> effectiveUid(pid_t pid) const override {
        const auto found = users_.find(pid);
        return found == users_.end() ? 0 : found->second;
    }
    std::optional<ExecutableRegion> executableRegion(pid_t) const override { return std::nullopt; }

  private:
    bool exited(pid_t pid) const { return pid == exiting_ && clock_->uptimeNanoseconds() >= exitsAt_; }

    std::map<pid_t, std::string> paths_;
    pid_t exiting_;
    std::shared_ptr<ManualClock> clock_;
    uint64_t exitsAt_;
    std::map<pid_t, uid_t> users_;
    bool pidTakenAtExit_;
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
    std::optional<ProcessIdentity> identity(pid_t pid) const override {
        if (pid != pid_) return std::nullopt;
        return ProcessIdentity{pid, 0, ScriptedProcesses::kStartTime};
    }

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

// The users the agent names in its events: root, alice (the console user,
// an administrator) and bob (a standard user).
class SeatUsers final : public QMPasswordDatabase {
  public:
    std::vector<QMPasswordEntry> allEntries() const override {
        return {{0, "root", "/root"}, {501, "alice", "/Users/alice"}, {502, "bob", "/Users/bob"}};
    }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        for (auto& entry : allEntries())
            if (entry.uid == uid) return entry;
        return std::nullopt;
    }
};

constexpr uid_t kAlice = 501;
constexpr uid_t kBob = 502;

NotificationFileInfo blockedFor(const std::string& path, const std::string& username) {
    return NotificationFileInfo("app-1", "policy-1", "Policy", "Tool", "/bin/zsh", path, username,
                                "2026-01-01 10:00:00", "", "", MD5Hash{}, SHA256Hash{}, std::nullopt, {},
                                true, true, false, false, QMPolicyActionId::deny, QMEventActionType::execute);
}

class ApplicationPeerRequestsTest : public test::ApplicationRoleFixture {
  protected:
    static XPCData data(const std::string& text) { return XPCData(text.begin(), text.end()); }
    static std::string text(const XPCData& data) { return std::string(data.begin(), data.end()); }
    static const PeerRequestRule& appRule(const std::string& selector) {
        const auto* rule = PeerRequestRules::find(AgentMessageProtocols::appV2().protocolName(), selector);
        EXPECT_NE(rule, nullptr) << selector;
        return *rule;
    }
    // Whether the Application lets the peer have the main application's request.
    bool admits(const std::string& selector, const XPCPeerCredentials& peer) {
        return !application->refusalOf(appRule(selector), peer);
    }
    // alice an administrator, bob not; the agent's events name them so.
    void seatUsers() {
        UserAttributes attributes;
        attributes.uniqueID = std::to_string(kAlice);
        accounts->addAdminMember(accounts->addUser("alice", attributes));
        attributes.uniqueID = std::to_string(kBob);
        accounts->addUser("bob", attributes);
    }

    // The history holds exactly these: each path and user as a do-not-show
    // entry and as a blocked item.
    void seedHistory(const std::vector<std::pair<std::string, std::string>>& pathsAndUsers) {
        const auto doNotShow = application->policyDatabase()->doNotShowStorage();
        const auto blocked = application->policyDatabase()->blockedStorage();
        doNotShow->removeAll();
        blocked->removeAll();
        for (const auto& [path, user] : pathsAndUsers) {
            doNotShow->add(path, user, QMPolicyActionId::deny, QMEventActionType::execute, "/bin/zsh");
            blocked->add(blockedFor(path, user));
        }
    }
    // "<path> <user>" of each entry, sorted.
    std::vector<std::string> doNotShowEntries() const {
        std::vector<std::string> seen;
        for (const auto& file : application->policyDatabase()->doNotShowStorage()->doNotShowFiles())
            seen.push_back(file.path + " " + file.username);
        std::sort(seen.begin(), seen.end());
        return seen;
    }
    std::vector<std::string> blockedItems() const {
        std::vector<std::string> seen;
        for (const auto& info : application->policyDatabase()->blockedStorage()->getBlockedFiles())
            seen.push_back(info.fullPath() + " " + info.username());
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    std::shared_ptr<InMemoryAccountDirectory> accounts = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedAccounts{accounts};
    ScopedUsernameCache usernames{std::make_shared<QMUsernameCache>(std::make_shared<SeatUsers>(), clock)};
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
    loadPolicyStore();
    Products products;
    products.elevation = true;
    application->policyDatabase()->productsStorage()->setProducts(products);
    // No shipped plug-in or PAM module under the temporary root.
    EXPECT_FALSE(application->installComponents());
    EXPECT_TRUE(logged("error",
                       "ElevationControlManager: Unable to install Elevation Control. Some components "
                       "is unavailable."));
    EXPECT_EQ(logger->messages("error").back(),
              "Agent: Could not install auth components. Elevation not possible");
}

// Any user's application asked, and the plug-in and the PAM module went in
// on a device whose modules never had elevation on.
TEST_F(ApplicationPeerRequestsTest, InstallingComponentsLeavesTheAuthComponentsOutWhileElevationIsOff) {
    for (const auto& path : {GlobalConfig::uiAgentPlistPath(), GlobalConfig::appPlistPath()}) {
        fs::create_directories(fs::path(systemPath(path)).parent_path());
        std::ofstream(systemPath(path)) << "installed";
    }
    struct Case {
        const char* name;
        bool storeLoaded;
    };
    for (const auto& c : {Case{"no modules stored yet", false}, Case{"modules without elevation", true}}) {
        SCOPED_TRACE(c.name);
        if (c.storeLoaded) {
            loadPolicyStore();
            Products products;
            products.applicationControl = true;
            application->policyDatabase()->productsStorage()->setProducts(products);
        }
        EXPECT_TRUE(application->installComponents());
        EXPECT_FALSE(fs::exists(systemPath(AuthManager::kPluginInstallPath)));
        EXPECT_FALSE(fs::exists(systemPath(AuthManager::kModuleInstallPath)));
        EXPECT_FALSE(logged("error", "Agent: Could not install auth components. Elevation not possible"));
        EXPECT_TRUE(logged("info", "Agent: Elevation is not enabled. Auth components are not installed"));
    }
}

// Who may stop or remove enforcement: root, anyone when the server allows a
// silent uninstall, or a process the authorization engine still keeps the
// administrator right for, obtained within the right's 30 seconds.
TEST_F(ApplicationPeerRequestsTest, EnforcementStopsOnlyForRootASilentUninstallOrAProcessHoldingTheRight) {
    keptGrants.set("authenticate-admin-30", {77, 500, 4000}, 20s);
    keptGrants.set("authenticate-admin-30", {78, 500, 4000}, 0ms);
    keptGrants.set("system.privilege.admin", {79, 500, 4000}, 20s);
    struct Case {
        const char* name;
        pid_t pid;
        uid_t uid;
        std::uint64_t startTime;
        bool silentUninstall;
        bool allowed;
    };
    const Case cases[] = {
        {"root", 90, 0, 5000, false, true},
        {"a user's process without a grant", 90, 500, 5000, false, false},
        {"a user's process the engine keeps the right for", 77, 500, 4000, false, true},
        {"another user's process that took its pid", 77, 501, 6000, false, false},
        {"the same user's process that took its pid", 77, 500, 6000, false, false},
        {"its pid and start time with another user", 77, 501, 4000, false, false},
        {"its pid and user, the start time not read", 77, 500, 0, false, false},
        {"a grant whose time is up", 78, 500, 4000, false, false},
        {"a grant of another right", 79, 500, 4000, false, false},
        {"any user when the server allows a silent uninstall", 90, 500, 5000, true, true},
        {"an unknown peer", -1, static_cast<uid_t>(-1), 0, false, false},
        {"an unknown peer's pid 0", 0, 500, 0, false, false},
    };
    for (const auto& c : cases) {
        session->setIsSilentUninstallAllowed(c.silentUninstall);
        EXPECT_EQ(admits("stopForUninstall:withReply:", {c.pid, c.uid, 20, c.startTime}), c.allowed)
            << c.name;
    }
    session->setIsSilentUninstallAllowed(false);
    EXPECT_EQ(application->refusalOf(appRule("stopForUninstall:withReply:"), {90, 500, 20}),
              "it is not root, the server does not allow a silent uninstall, and the authorization engine "
              "keeps no \"authenticate-admin-30\" grant for it");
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
    keptGrants.set("authenticate-admin-30", {77, standardUser, 4000}, 25s);
    EXPECT_TRUE(admits("stopForUninstall:withReply:", {77, standardUser, 20, 4000}));
    EXPECT_FALSE(admits("stopForUninstall:withReply:", {92, administrator, 20, 4100}));
}

// The main application runs as the user who started it, so a user's own
// process in its place (or the real one under his control) asked the agent
// to stop enforcement, and it did.
TEST_F(ApplicationPeerRequestsTest, StopForUninstallFromAUsersApplicationWithoutAnAuthorizationIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "running the application's peer as another user needs root";
    identity->set(test::kAppPath, "com.quillmark.app");
    // The user runs his copy of the peer from this test's own root, root's
    // and open to all as an installation is: the build folder may lie where
    // no other user may go (a fresh clone in a private folder), and the user
    // could then not start the program at all.
    const fs::path program = root.path() / fs::path(test::kAppPath).relative_path();
    fs::create_directories(program.parent_path());
    for (auto folder = program.parent_path();; folder = folder.parent_path()) {
        fs::permissions(folder, fs::perms(0755));
        if (folder == root.path()) break;
    }
    fs::copy_file(QM_AGENT_TEST_PEER, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    const std::string path = program.string();
    int output[2];
    ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        if (setgroups(0, nullptr) != 0 || setresgid(4242, 4242, 4242) != 0 ||
            setresuid(4242, 4242, 4242) != 0)
            _exit(3);
        const char* arguments[] = {path.c_str(), "probe", "appStop", nullptr};
        execv(path.c_str(), const_cast<char* const*>(arguments));
        _exit(4);
    }
    close(output[1]);
    ASSERT_GT(child, 0) << "fork: " << std::strerror(errno);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) said.append(buffer, std::size_t(n));
    close(output[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(said, "reply false\n") << "the peer's wait status: " << status;
    EXPECT_FALSE(application->applicationStatus().forceStop->load());
    bool refusedLine = false;
    for (const auto& line : logger->messages("error"))
        refusedLine =
            refusedLine || (line.starts_with("Agent: Refused stopForUninstall:withReply: from PID ") &&
                            line.find("(user 4242)") != std::string::npos);
    EXPECT_TRUE(refusedLine);
}

// A user's program is the user: a device-wide change is carried out for
// root or a process holding the administrator right the engine keeps for
// it, never for membership of the admin group alone.
TEST_F(ApplicationPeerRequestsTest, DeviceWideChangesAreCarriedOutOnlyForRootOrAProcessHoldingTheRight) {
    seatUsers();
    session->setComputerRegisterInfo(ComputerRegisterInfo{"computer-1", "key-1"});
    keptGrants.set("authenticate-admin-30", {77, kBob, 4000}, 20s);
    struct Case {
        const char* name;
        XPCPeerCredentials peer;
        bool allowed;
    };
    const Case cases[] = {
        {"root", {90, 0, 0, 5000}, true},
        {"a standard user's process", {90, kBob, kBob, 5000}, false},
        {"an administrator's process", {91, kAlice, kAlice, 5000}, false},
        {"a process the engine keeps the right for", {77, kBob, kBob, 4000}, true},
        {"an administrator's process that took its pid", {77, kAlice, kAlice, 6000}, false},
        {"an unknown peer", {-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)}, false},
    };
    for (const char* selector :
         {"stopBaselineScanWithReply:", "resetBlockedItemsHistoryWithReply:",
          "setComputerInfoWithComputerId:authKey:withReply:", "stopForUninstall:withReply:"})
        for (const auto& c : cases)
            EXPECT_EQ(admits(selector, c.peer), c.allowed) << selector << ": " << c.name;
    EXPECT_EQ(
        application->refusalOf(appRule("setComputerInfoWithComputerId:authKey:withReply:"), {90, kBob, 0}),
        "it is not root, the agent holds a registration already, and the authorization engine keeps no "
        "\"authenticate-admin-30\" grant for it");
    EXPECT_EQ(application->refusalOf(appRule("resetBlockedItemsHistoryWithReply:"), {90, kBob, 0}),
              "it is not root, and the authorization engine keeps no \"authenticate-admin-30\" grant for it");
}

// The group key window registers the computer as the user at the console;
// once the agent holds a registration, only root or the right changes it.
TEST_F(ApplicationPeerRequestsTest, AFirstRegistrationIsOpenToTheConsoleUserAlone) {
    seatUsers();
    const char* const registration = "setComputerInfoWithComputerId:authKey:withReply:";
    session->setComputerRegisterInfo(ComputerRegisterInfo{"", ""});
    EXPECT_TRUE(admits(registration, {90, kAlice, kAlice}));
    EXPECT_FALSE(admits(registration, {91, kBob, kBob}));
    EXPECT_EQ(application->refusalOf(appRule(registration), {91, kBob, kBob}),
              "it is not root, it is not the console user's, and the authorization engine keeps no "
              "\"authenticate-admin-30\" grant for it");
    session->setComputerRegisterInfo(ComputerRegisterInfo{"computer-1", "key-1"});
    EXPECT_FALSE(admits(registration, {90, kAlice, kAlice}));
}

// Every user's executions and the device's logs are for root and
// administrators: a standard user lists his own blocked items and gets no
// logs.
TEST_F(ApplicationPeerRequestsTest, AStandardUserReadsOnlyHisOwnShareOfTheDevice) {
    seatUsers();
    loadPolicyStore();
    const auto blocked = application->policyDatabase()->blockedStorage();
    blocked->add(blockedFor("/opt/a", "alice"));
    blocked->add(blockedFor("/opt/b", "bob"));
    blocked->add(blockedFor("/opt/r", "root"));
    blocked->add(blockedFor("/opt/u", ""));
    const auto listed = [&](const XPCPeerCredentials& reader) {
        std::vector<std::string> paths;
        for (const auto& item : application->blockedFilesList(reader)) {
            const auto json = nlohmann::json::parse(text(item));
            paths.push_back(json.at("fullPath").get<std::string>());
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    const std::vector<std::string> every{"/opt/a", "/opt/b", "/opt/r", "/opt/u"};
    EXPECT_EQ(listed({90, 0, 0}), every);
    EXPECT_EQ(listed({90, kAlice, kAlice}), every);
    EXPECT_EQ(listed({90, kBob, kBob}), std::vector<std::string>{"/opt/b"});
    // A user the agent cannot name sees nothing, not the items of other unnamed users.
    EXPECT_EQ(listed({90, 4242, 4242}), std::vector<std::string>{});

    // The logs of every user: root, or whoever authenticated as an
    // administrator for the asking process; membership of the admin group
    // alone is any program the administrator runs.
    keptGrants.set("authenticate-admin-30", {77, kAlice, 4000}, 20s);
    EXPECT_TRUE(admits("saveSystemLogsWithReply:", {90, 0, 0}));
    EXPECT_FALSE(admits("saveSystemLogsWithReply:", {90, kAlice, kAlice, 5000}));
    EXPECT_TRUE(admits("saveSystemLogsWithReply:", {77, kAlice, kAlice, 4000}));
    EXPECT_FALSE(admits("saveSystemLogsWithReply:", {77, kBob, kBob, 6000}));
    EXPECT_FALSE(admits("saveSystemLogsWithReply:", {90, kBob, kBob, 5000}));
}

// Resetting the history emptied every user's blocked items and do-not-show
// entries for whoever asked, and was refused outright to everyone else, so
// a standard user could not clear even the items he sees. Root and a process
// holding the right reset everything; anyone else his own share.
TEST_F(ApplicationPeerRequestsTest,
       ResettingTheHistoryTakesEverythingForRootOrTheRightAndOnlyTheAskersOwnElse) {
    seatUsers();
    loadPolicyStore();
    keptGrants.set("authenticate-admin-30", {77, kBob, 4000}, 20s);
    struct Case {
        std::string name;
        XPCPeerCredentials asker;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases{
        {"root", {90, 0, 0}, {}},
        {"a standard user's process holding the right", {77, kBob, kBob, 4000}, {}},
        {"bob", {90, kBob, kBob}, {"/opt/a alice", "/opt/r root"}},
        {"alice, an administrator without the right",
         {91, kAlice, kAlice},
         {"/opt/a bob", "/opt/b bob", "/opt/r root"}},
        {"a user the agent cannot name",
         {92, 4242, 4242},
         {"/opt/a alice", "/opt/a bob", "/opt/b bob", "/opt/r root"}},
    };
    const PeerRequestGate gate(AgentMessageProtocols::appV2().protocolName(), nullptr);
    for (const auto& c : cases) {
        seedHistory({{"/opt/a", "alice"}, {"/opt/a", "bob"}, {"/opt/b", "bob"}, {"/opt/r", "root"}});
        // The request reaches the handler whoever asks: it judges the share.
        EXPECT_EQ(gate.refusal("resetBlockedItemsHistoryWithReply:", c.asker), std::nullopt) << c.name;
        application->resetBlockedItemsHistory(c.asker);
        EXPECT_EQ(doNotShowEntries(), c.left) << c.name;
        EXPECT_EQ(blockedItems(), c.left) << c.name;
    }
}

// The do-not-show entry used to take the user name the UI agent sent, so one
// user could silence another's notices.
TEST_F(ApplicationPeerRequestsTest, ADoNotShowEntryIsTheAskingUsersWhateverNameItSends) {
    seatUsers();
    loadPolicyStore();
    const auto ui = connectUIAgent();
    std::promise<void> replied;
    ui->connection->remoteObjectProxyWithErrorHandler([&](const XPCError&) { replied.set_value(); })
        .send("doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:",
              {"/opt/tool", "bob", std::int64_t{2}, std::int64_t{5}, "/bin/zsh"},
              [&](const XPCArguments&) { replied.set_value(); });
    ASSERT_EQ(replied.get_future().wait_for(30s), std::future_status::ready);
    // The test's own process asked: its user as the agent names it.
    const auto asking = QMUsernameCache::current()->getUsername(geteuid());
    const auto entries = application->policyDatabase()->doNotShowStorage()->doNotShowFiles();
    ASSERT_EQ(entries.size(), asking ? 1u : 0u);
    if (asking) {
        EXPECT_EQ(entries[0].username, *asking);
    }
}

// Removing a path's do-not-show entries used to take every user's, and the
// path's blocked items of every user with them: one user could have another
// notified again and empty the device's history of that path. A user removes
// his own; root removes every user's.
TEST_F(ApplicationPeerRequestsTest, RemovingADoNotShowPathTakesOnlyTheAskingUsersEntriesAndItems) {
    seatUsers();
    loadPolicyStore();
    struct Case {
        std::string name;
        XPCPeerCredentials asker;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases{
        {"bob", {90, kBob, kBob}, {"/opt/a alice", "/opt/a root", "/opt/b bob"}},
        {"alice, an administrator", {90, kAlice, kAlice}, {"/opt/a bob", "/opt/a root", "/opt/b bob"}},
        {"a user the agent cannot name",
         {90, 4242, 4242},
         {"/opt/a alice", "/opt/a bob", "/opt/a root", "/opt/b bob"}},
        {"root", {90, 0, 0}, {"/opt/b bob"}},
    };
    for (const auto& c : cases) {
        seedHistory({{"/opt/a", "alice"}, {"/opt/a", "bob"}, {"/opt/a", "root"}, {"/opt/b", "bob"}});
        application->removeDoNotShow("/opt/a", c.asker);
        EXPECT_EQ(doNotShowEntries(), c.left) << c.name;
        EXPECT_EQ(blockedItems(), c.left) << c.name;
    }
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
    EXPECT_FALSE(application->stopForUpdate({100, 0, 0}));
    EXPECT_TRUE(logged("error", "Agent: Stop for update failed. Unable to get Quillmark application pids"));
    EXPECT_TRUE(kills.events().empty());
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
    XPCPeerCredentials user;
    user.uid = 501;
    EXPECT_EQ(text(*application->loadApplicationSettings(user)),
              R"({"lastKnownUIAgentVersion":"","lastKnownUIAgentBuild":""})");
    application->saveApplicationSettings(
        data(R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})"), user);
    EXPECT_EQ(text(*application->loadApplicationSettings(user)),
              R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})");

    application->saveUIAgentSettings(data(R"({"requestEmail":"it@example.com","updateHash":"abc"})"), user);
    application->saveUIAgentSettings(data(R"({"requestEmail":"other@example.com"})"), user);
    EXPECT_EQ(settings->requestEmail(user.uid), "it@example.com");
    EXPECT_EQ(settings->updateHash(user.uid), "abc");
    std::vector<std::string> errors;
    for (const auto& line : logger->messages("error"))
        if (line.starts_with("Agent: ")) errors.push_back(line);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Agent: Error decoding UI Agent settings. ")) << errors[0];
}

// The settings a user's programs sent were the device's: one user who stored
// the server's current update hash held back every user's self-update, his
// e-mail filled the others' request form, and his application's last known UI
// agent version decided whether theirs reinstalled the UI agent's job.
TEST_F(ApplicationPeerRequestsTest, EachUsersProgramsReadBackOnlyTheSettingsTheirOwnUserSent) {
    XPCPeerCredentials alice;
    alice.uid = 501;
    XPCPeerCredentials bob;
    bob.uid = 502;
    XPCPeerCredentials root;
    root.uid = 0;
    application->saveApplicationSettings(
        data(R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})"), alice);
    application->saveUIAgentSettings(data(R"({"requestEmail":"alice@example.com","updateHash":"abc"})"),
                                     alice);
    application->saveUIAgentSettings(data(R"({"requestEmail":"bob@example.com","updateHash":""})"), bob);

    const auto none = R"({"lastKnownUIAgentVersion":"","lastKnownUIAgentBuild":""})";
    EXPECT_EQ(text(*application->loadApplicationSettings(alice)),
              R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})");
    EXPECT_EQ(text(*application->loadApplicationSettings(bob)), none);
    EXPECT_EQ(text(*application->loadApplicationSettings(root)), none);
    EXPECT_EQ(settings->requestEmail(alice.uid), "alice@example.com");
    EXPECT_EQ(settings->updateHash(alice.uid), "abc");
    EXPECT_EQ(settings->requestEmail(bob.uid), "bob@example.com");
    EXPECT_EQ(settings->updateHash(bob.uid), "");
    EXPECT_EQ(settings->requestEmail(root.uid), std::nullopt);
}

// Every user's settings share the device's settings file, which reads as
// empty as a whole past its size: any local user could send one value long
// enough to make every device setting read as absent.
TEST_F(ApplicationPeerRequestsTest, ASettingsMessageWithAValueLongerThanAnyRealOneIsRefusedWhole) {
    XPCPeerCredentials user;
    user.uid = 501;
    application->saveApplicationSettings(
        data(R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})"), user);
    application->saveUIAgentSettings(data(R"({"requestEmail":"it@example.com","updateHash":"abc"})"), user);
    settings->setGroupKey("group");
    const std::string fits(AgentGlobalSettings::kMaximumUserValueBytes, 'x');
    const std::string tooLong(AgentGlobalSettings::kMaximumUserValueBytes + 1, 'x');
    const std::string huge(8 * 1024 * 1024, 'x');
    const auto appMessage = [&](const std::string& version, const std::string& build) {
        return data(
            nlohmann::json{{"lastKnownUIAgentVersion", version}, {"lastKnownUIAgentBuild", build}}.dump());
    };
    const auto uiAgentMessage = [&](const std::string& email, const std::string& hash) {
        return data(nlohmann::json{{"requestEmail", email}, {"updateHash", hash}}.dump());
    };
    const struct {
        const char* name;
        bool fromApplication;
        XPCData message;
    } refused[] = {
        {"version", true, appMessage(tooLong, "78")},
        {"build", true, appMessage("4.3", tooLong)},
        {"huge version", true, appMessage(huge, "")},
        {"e-mail", false, uiAgentMessage(tooLong, "def")},
        {"hash", false, uiAgentMessage("new@example.com", tooLong)},
        {"huge hash", false, uiAgentMessage("", huge)},
    };
    for (const auto& item : refused) {
        const auto before = logger->messages("error").size();
        if (item.fromApplication)
            application->saveApplicationSettings(item.message, user);
        else
            application->saveUIAgentSettings(item.message, user);
        const auto errors = logger->messages("error");
        ASSERT_EQ(errors.size(), before + 1) << item.name;
        EXPECT_EQ(errors.back(), std::string("Agent: Refused ") +
                                     (item.fromApplication ? "Application" : "UI Agent") +
                                     " settings of uid 501: a value is longer than " +
                                     std::to_string(AgentGlobalSettings::kMaximumUserValueBytes) + " bytes")
            << item.name;
        EXPECT_EQ(text(*application->loadApplicationSettings(user)),
                  R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})")
            << item.name;
        EXPECT_EQ(settings->requestEmail(user.uid), "it@example.com") << item.name;
        EXPECT_EQ(settings->updateHash(user.uid), "abc") << item.name;
        EXPECT_EQ(settings->groupKey(), "group") << item.name;
    }

    const auto before = logger->messages("error").size();
    application->saveApplicationSettings(appMessage(fits, fits), user);
    application->saveUIAgentSettings(uiAgentMessage(fits, fits), user);
    EXPECT_EQ(logger->messages("error").size(), before);
    EXPECT_EQ(settings->lastKnownUIAgentBuild(user.uid), fits);
    EXPECT_EQ(settings->updateHash(user.uid), fits);
}

// A user's program may send refused or undecodable settings again and again,
// each a line of root's log and a report to the server. They count in the
// user's share of the agent's refusal lines, and a summary counts the rest.
TEST_F(ApplicationPeerRequestsTest, AUsersFloodOfRefusedSettingsLeavesHisShareOfLinesAndASummaryOfTheRest) {
    XPCPeerCredentials user;
    user.uid = 501;
    const std::string tooLong(AgentGlobalSettings::kMaximumUserValueBytes + 1, 'x');
    const auto appMessage =
        data(nlohmann::json{{"lastKnownUIAgentVersion", tooLong}, {"lastKnownUIAgentBuild", ""}}.dump());
    const auto uiAgentMessage = data(nlohmann::json{{"requestEmail", tooLong}, {"updateHash", ""}}.dump());
    for (int i = 0; i < 100; ++i) {
        application->saveApplicationSettings(appMessage, user);
        application->saveUIAgentSettings(uiAgentMessage, user);
        application->saveUIAgentSettings(data("{"), user);
    }
    const auto refusals = [&] {
        return std::ranges::count_if(logger->messages("error"), [](const std::string& line) {
            return line.starts_with("Agent: Refused Application settings of uid 501") ||
                   line.starts_with("Agent: Refused UI Agent settings of uid 501") ||
                   line.starts_with("Agent: Error decoding UI Agent settings.");
        });
    };
    EXPECT_EQ(refusals(), 20);
    clock->advance(10s);
    EXPECT_TRUE(logger->waitFor("error", "Communication: 280 more refusals from uid 501 in the last 10 s"))
        << testing::PrintToString(logger->messages("error"));
}

// What a process of `uid` hears back from the agent's service for each of
// `count` requests sent one after another on one connection; "refused" when
// the service closed it. The connecting thread alone takes the user's
// identity, which is what the kernel records of the peer.
std::vector<std::string> askAsUser(uid_t uid, const XPCInterface& protocol, const std::string& selector,
                                   const std::vector<XPCValue>& arguments, int count) {
    std::vector<std::string> outcomes;
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return outcomes.push_back("cannot become the user");
        const auto connection = XPCConnection::toMachService(AgentCommunication::serviceName);
        connection->setRemoteObjectInterface(protocol);
        connection->activate();
        for (int i = 0; i < count; ++i) {
            std::promise<std::string> outcome;
            auto answered = outcome.get_future();
            connection
                ->remoteObjectProxyWithErrorHandler([&](const XPCError&) { outcome.set_value("refused"); })
                .send(selector, arguments, [&](const XPCArguments&) { outcome.set_value("answered"); });
            outcomes.push_back(answered.get());
            if (outcomes.back() == "refused") break;
        }
        connection->invalidate();
        ::syscall(SYS_setresuid, -1, 0, -1);
    }).join();
    return outcomes;
}

// Any user's program may send the main application's and the UI agent's
// requests again and again, and each once wrote a line of root's log (and an
// error report to the server) whether it was refused or carried out: a few
// requests turned the log over in a minute. Each user now has a share of
// refusal lines and one of ordinary lines in each window, and a summary
// counts the rest.
TEST_F(ApplicationPeerRequestsTest, AUsersFloodOfEachRequestLeavesTheAgentsLogWithinHisShare) {
    if (::geteuid() != 0) GTEST_SKIP() << "asks as another user, which takes root";
    constexpr uid_t kNoAccount = 5555;
    // A user of another uid reaches the service under the test's root.
    const auto socket = xpcServiceSocketPath(AgentCommunication::serviceName);
    ASSERT_TRUE(socket);
    for (fs::path folder = fs::path(*socket).parent_path(); folder != root.path().parent_path();
         folder = folder.parent_path())
        fs::permissions(folder, fs::perms(0755));
    const std::string someone = std::to_string(kNoAccount);
    const struct Case {
        bool fromApplication;
        std::string selector;
        std::vector<XPCValue> arguments;
    } cases[] = {
        {true, "installComponentsWithReply:", {}},
        {true, "resetBlockedItemsHistoryWithReply:", {}},
        {true, "uninstallFailedWithReply:", {}},
        {true, "stopForUninstall:withReply:", {false}},
        {true, "saveSystemLogsWithReply:", {}},
        {true, "rapidCheckinWithReply:", {}},
        {true, "startRealtimeUnifiedAuditWithReply:", {}},
        {true, "saveSettingsWithSettings:withReply:", {data("{")}},
        {false,
         "doNotShowFileWithPath:username:actionId:actionType:processPath:withReply:",
         {std::string("/tmp/tool"), std::string("root"), std::int64_t{1}, std::int64_t{1},
          std::string("/bin/sh")}},
        {false, "removeDoNotShowForFileWithFilePath:withReply:", {std::string("/tmp/tool")}},
    };
    constexpr int kRequests = 60;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        if (c.fromApplication)
            identity->set(test::kAppPath, "com.quillmark.app");
        else
            identity->set(test::kUIAgentPath, "com.quillmark.app.UIAgent");
        logger->clear();
        const auto outcomes =
            askAsUser(kNoAccount,
                      c.fromApplication ? AgentMessageProtocols::appV2() : AgentMessageProtocols::uiAgentV2(),
                      c.selector, c.arguments, kRequests);
        ASSERT_EQ(outcomes, std::vector<std::string>(kRequests, "answered"));
        // Work a request handed to the main queue has logged once it ran.
        drainMainQueue();
        std::size_t written = 0;
        for (const auto& line : logger->lines())
            if (line.level != "debug") ++written;
        EXPECT_LE(written, 40u) << testing::PrintToString(logger->messages("info"))
                                << testing::PrintToString(logger->messages("error"));
        // The window's end sums up what was left out, and the next case
        // starts a window of its own.
        clock->advance(10s);
        EXPECT_TRUE(runMainLoopUntil(
            [&] {
                for (const auto& line : logger->messages("error"))
                    if (line.ends_with(" from uid " + someone + " in the last 10 s")) return true;
                return written < 20;
            },
            30s));
    }
}

// The users whose values are kept are bounded too, so that all of them at
// their longest still leave the file readable.
TEST_F(ApplicationPeerRequestsTest,
       ASettingsMessageFromAUserBeyondThoseKeptIsRefusedAndKeptUsersStillChange) {
    for (uid_t uid = 1000; uid < 1000 + AgentGlobalSettings::kMaximumUsers; ++uid)
        ASSERT_TRUE(settings->setUpdateHash(uid, "kept"));
    XPCPeerCredentials beyond;
    beyond.uid = 1000 + AgentGlobalSettings::kMaximumUsers;
    XPCPeerCredentials kept;
    kept.uid = 1000;
    const struct {
        const char* name;
        bool fromApplication;
    } senders[] = {{"application", true}, {"UI agent", false}};
    for (const auto& sender : senders) {
        const auto before = logger->messages("error").size();
        if (sender.fromApplication)
            application->saveApplicationSettings(
                data(R"({"lastKnownUIAgentVersion":"4.2","lastKnownUIAgentBuild":"77"})"), beyond);
        else
            application->saveUIAgentSettings(data(R"({"requestEmail":"b@example.com","updateHash":"h"})"),
                                             beyond);
        const auto errors = logger->messages("error");
        ASSERT_EQ(errors.size(), before + 1) << sender.name;
        EXPECT_EQ(errors.back(),
                  std::string("Agent: Refused ") + (sender.fromApplication ? "Application" : "UI Agent") +
                      " settings of uid " + std::to_string(beyond.uid) + ": the settings of " +
                      std::to_string(AgentGlobalSettings::kMaximumUsers) + " users are kept already")
            << sender.name;
    }
    EXPECT_EQ(text(*application->loadApplicationSettings(beyond)),
              R"({"lastKnownUIAgentVersion":"","lastKnownUIAgentBuild":""})");
    EXPECT_EQ(settings->updateHash(beyond.uid), std::nullopt);

    const auto before = logger->messages("error").size();
    application->saveUIAgentSettings(data(R"({"requestEmail":"k@example.com","updateHash":"new"})"), kept);
    EXPECT_EQ(logger->messages("error").size(), before);
    EXPECT_EQ(settings->updateHash(kept.uid), "new");
}

// Whose UI agent hands an update over, as the kernel names its process.
const XPCPeerCredentials kRoot{90, 0, 0, 5000};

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
        checkInWithUpdatePath("stable");
    }
    // A check-in whose answer names the update path.
    void checkInWithUpdatePath(const std::string& updatePath) {
        server.scriptAnswer("checkin", 200,
                            R"({"shouldRestart":false,"policyRefreshIntervalSeconds":30,"policyVersion":-1,)"
                            R"("storagePolicyVersion":-1,"nacPolicyVersion":-1,"organizationId":"org-1",)"
                            R"("updatePath":")" +
                                updatePath + R"("})");
        ASSERT_TRUE(application->checkinReporter()->sendInitialCheckin());
    }
    // The bundle, in a folder of its own, as the UI agent downloads and
    // unpacks it; the server offers it when `offer` says so. The path the
    // UI agent hands over.
    fs::path downloaded(const fs::path& bundle, bool offer = true) {
        const auto laid = test::UpdateBundleFixture::layOutDownload(
            bundle.parent_path(), update.userFolder / ("download-" + std::to_string(++downloads)));
        if (offer) offerServer.loadState(nlohmann::json{{"updateCheck", laid.sha256}}.dump());
        return laid.application;
    }
    std::string installedVersion() const {
        return test::UpdateBundleFixture::readText(installed / "Contents/Resources/version.txt");
    }
    // A correctly signed bundle from a user's folder, at `version` (build 1).
    fs::path signedBundle(const std::string& version) {
        const auto bundle = test::UpdateBundleFixture::makeBundle(update.userFolder /
                                                                  ("update-" + std::to_string(++updates)));
        test::UpdateBundleFixture::writeText(
            bundle / "Contents/Info.plist",
            "<plist><dict><key>CFBundleShortVersionString</key><string>" + version +
                "</string><key>CFBundleVersion</key><string>1</string></dict></plist>\n");
        update.signBundle(bundle);
        return bundle;
    }
    // A newer version than the one installed, offered and installed by the agent.
    void installVerifiedUpdate() {
        ASSERT_EQ(
            application->updateApplication(downloaded(signedBundle("5." + std::to_string(updates))), kRoot),
            ApplicationUpdateOutcome::installed);
    }
    std::size_t refusals() const {
        std::size_t count = 0;
        for (const auto& line : logger->messages("error"))
            count += line.starts_with("Agent: Update refused. ");
        return count;
    }

    test::UpdateBundleFixture update;
    test::TestServerProcess offerServer{test::TestServerProcess::Options::withHttps()};
    ScopedServerSettings offerSettings{[this] {
        QMServerSettings values = *QMServerSettings::current();
        values.updateHost = "127.0.0.1:" + std::to_string(offerServer.httpsPort());
        values.caFile = offerServer.caFile().string();
        return std::make_shared<const QMServerSettings>(values);
    }()};
    fs::path installed;
    int updates = 0;
    int downloads = 0;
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
        {"link out of the bundle", [&](const fs::path& bundle) {
             update.signBundle(bundle);
             fs::create_symlink("../../../elsewhere", bundle / "Contents/Resources/elsewhere");
         }}};
    for (const auto& c : cases) {
        const fs::path folder = update.userFolder / c.name;
        const auto bundle = test::UpdateBundleFixture::makeBundle(folder);
        test::UpdateBundleFixture::writeText(bundle / "Contents/Resources/version.txt", "new\n");
        c.spoil(bundle);

        EXPECT_EQ(application->updateApplication(downloaded(bundle), kRoot), ApplicationUpdateOutcome::failed)
            << c.name;
        EXPECT_EQ(installedVersion(), "installed\n") << c.name;
        EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty()) << c.name;
    }
    EXPECT_EQ(refusals(), cases.size());
}

TEST_F(ApplicationUpdateTest, ACorrectlySignedUpdateFromAUserFolderIsInstalledWithTheInstalledAttributes) {
    ::chmod(installed.c_str(), 0750);
    const auto bundle = test::UpdateBundleFixture::makeBundle(update.userFolder.path());
    test::UpdateBundleFixture::writeText(bundle / "Contents/Resources/version.txt", "new\n");
    update.signBundle(bundle);

    // Of the installed version and build, as the installed bundle says.
    const fs::path handed = downloaded(bundle);
    ASSERT_EQ(application->updateApplication(handed, kRoot), ApplicationUpdateOutcome::reinstalled);
    EXPECT_EQ(installedVersion(), "new\n");
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0750));
    EXPECT_TRUE(fs::is_symlink(installed / "Contents/Resources/Base.lproj"));
    // The user's folder is read, never moved.
    EXPECT_TRUE(fs::exists(handed / "Contents/Resources/version.txt"));
    EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty());
    EXPECT_FALSE(fs::exists(installed.string() + ".previous"));
}

TEST_F(ApplicationUpdateTest,
       StopForUpdateEndsTheAskingUsersOtherMainApplicationProcessesAndWaitsForTheAskingOne) {
    struct Case {
        std::chrono::seconds exitsAfter;
        std::string timedOut;
        std::size_t sleeps;
        // Another process takes the asker's pid as it ends and runs the main
        // application there: it held enforcement off to the wait's end.
        bool pidTakenAtExit = false;
    };
    for (const auto& c : {Case{2s, "false", 4}, Case{60s, "true", 20}, Case{2s, "false", 4, true}}) {
        const auto exitsAt = clock->uptimeNanoseconds() + std::chrono::nanoseconds(c.exitsAfter).count();
        installVerifiedUpdate();
        // Another user's application at the seat is not the asker's to end.
        ScopedProcessInfoSource processes(std::make_shared<ScriptedProcesses>(
            std::map<pid_t, std::string>{{100, systemPath(kMainExecutable)},
                                         {101, systemPath(kMainExecutable)},
                                         {102, systemPath(kMainExecutable)},
                                         {300, "/Users/alice/Downloads/Quillmark"}},
            100, clock, exitsAt, std::map<pid_t, uid_t>{{102, 501}}, c.pidTakenAtExit));
        const auto sleepsBefore = sleeps.events().size();
        const auto killsBefore = kills.events().size();
        const std::string line =
            "Agent: Stop for update failed. Quillmark app has been closed. Timeout: " + c.timedOut +
            ". Restarting Quillmark Agent";
        const auto errors = logger->messages("error");
        const auto linesBefore = static_cast<std::size_t>(std::count(errors.begin(), errors.end(), line));
        ASSERT_TRUE(application->stopForUpdate({100, 0, 0, ScriptedProcesses::kStartTime}));
        ASSERT_TRUE(waitForLine("error", line, linesBefore + 1)) << c.timedOut;
        EXPECT_EQ(sleeps.events().size() - sleepsBefore, c.sleeps) << c.timedOut;
        EXPECT_EQ(sleeps.events().back(), "500ms");
        const auto killed = kills.events();
        EXPECT_EQ(
            std::vector<std::string>(killed.begin() + static_cast<std::ptrdiff_t>(killsBefore), killed.end()),
            std::vector<std::string>{"101"});
        ASSERT_TRUE(runMainLoopUntil([&] { return application.use_count() == 1; }, 30s));
    }
}

TEST_F(ApplicationUpdateTest, AStopForUpdateWaitEndingAfterTheAgentStoppedLeavesMonitoringStopped) {
    ASSERT_TRUE(application->createEndpointSecurityClient());
    const auto client = application->endpointSecurityEventsClient();
    client->start();
    installVerifiedUpdate();
    const auto processes = std::make_shared<MainApplicationHeldAtTheWait>(100, systemPath(kMainExecutable));
    ScopedProcessInfoSource scoped(processes);
    ASSERT_TRUE(application->stopForUpdate({100, 0, 0, ScriptedProcesses::kStartTime}));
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

// Any user's process in the main application's place paused enforcement for
// ten seconds a call and ended the console user's application. The pause
// comes only while an update this agent verified is being installed, once
// per update, for root too.
TEST_F(ApplicationUpdateTest, AStopForUpdateWithoutAVerifiedUpdateBeingInstalledStopsNothing) {
    ASSERT_TRUE(application->createEndpointSecurityClient());
    const auto client = application->endpointSecurityEventsClient();
    client->start();
    const char* const stopForUpdate = "stopForUpdateWithAppPid:withReply:";
    const auto exitsAt = clock->uptimeNanoseconds() + std::chrono::nanoseconds(2s).count();
    ScopedProcessInfoSource processes(std::make_shared<ScriptedProcesses>(
        std::map<pid_t, std::string>{{100, systemPath(kMainExecutable)}, {101, systemPath(kMainExecutable)}},
        100, clock, exitsAt));

    EXPECT_FALSE(admits(stopForUpdate, {100, 0, 0}));
    EXPECT_EQ(application->refusalOf(appRule(stopForUpdate), {100, 4242, 4242}),
              "no update this agent verified is being installed");
    EXPECT_FALSE(application->stopForUpdate({100, 0, 0}));
    EXPECT_TRUE(client->isRunning());

    // An update installed five minutes ago is no longer being installed.
    installVerifiedUpdate();
    EXPECT_TRUE(admits(stopForUpdate, {100, 4242, 4242}));
    clock->advance(5min);
    EXPECT_FALSE(admits(stopForUpdate, {100, 0, 0}));
    EXPECT_FALSE(application->stopForUpdate({100, 0, 0}));
    EXPECT_TRUE(client->isRunning());
    EXPECT_TRUE(kills.events().empty());

    installVerifiedUpdate();
    ASSERT_TRUE(application->stopForUpdate({100, 0, 0, ScriptedProcesses::kStartTime}));
    EXPECT_FALSE(admits(stopForUpdate, {100, 0, 0}));
    EXPECT_FALSE(application->stopForUpdate({100, 0, 0}));
    ASSERT_TRUE(waitForLine("error",
                            "Agent: Stop for update failed. Quillmark app has been closed. Timeout: false. "
                            "Restarting Quillmark Agent"));
    ASSERT_TRUE(runMainLoopUntil([&] { return application.use_count() == 1; }, 30s));
    EXPECT_TRUE(client->isRunning());
    EXPECT_EQ(kills.events(), std::vector<std::string>{"101"});
}

// Anyone may name the installed bundle itself as an update: its manifest
// verifies and it is no older than itself. Installing it again used to open
// the pause for an update, so any user could pause enforcement as often as he
// liked. Only another version in place opens it.
TEST_F(ApplicationUpdateTest, AReinstallOfTheInstalledVersionOpensNoPauseForAnUpdate) {
    const char* const stopForUpdate = "stopForUpdateWithAppPid:withReply:";
    installVerifiedUpdate();
    ASSERT_TRUE(admits(stopForUpdate, {100, 4242, 4242}));
    struct Case {
        std::string name;
        std::function<fs::path()> bundle;
        ApplicationUpdateOutcome outcome;
        bool opensThePause;
    };
    const std::vector<Case> cases{
        {"the installed bundle itself", [&] { return installed; }, ApplicationUpdateOutcome::failed, false},
        {"another bundle of the installed version", [&] { return downloaded(signedBundle("5.0")); },
         ApplicationUpdateOutcome::reinstalled, false},
        {"a newer version", [&] { return downloaded(signedBundle("5.1")); },
         ApplicationUpdateOutcome::installed, true},
    };
    for (const auto& c : cases) {
        // Whatever was open is taken.
        clock->advance(5min);
        EXPECT_EQ(application->updateApplication(c.bundle(), kRoot), c.outcome) << c.name;
        EXPECT_EQ(admits(stopForUpdate, {100, 4242, 4242}), c.opensThePause) << c.name;
    }
}

// The agent installed any signed release a user's program handed it, even
// with updates turned off for the device, and the user's application could
// then pause enforcement for it. Only the archive the server offers now is
// installed, an older version too, and only its install opens the pause.
TEST_F(ApplicationUpdateTest, OnlyTheUpdateTheServerOffersNowIsInstalledNewerOrOlder) {
    const char* const stopForUpdate = "stopForUpdateWithAppPid:withReply:";
    installVerifiedUpdate();
    clock->advance(5min);
    const auto newer = [&] { return signedBundle("6.0"); };
    const auto older = [&] { return signedBundle("4.0"); };
    struct Case {
        std::string name;
        std::string updatePath;
        std::function<fs::path()> bundle;
        bool offered;
        ApplicationUpdateOutcome outcome;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"a newer release the server does not offer", "stable", newer, false,
         ApplicationUpdateOutcome::failed,
         "Agent: Update refused. the update's archive is not the one the server offers"},
        {"an older release the server does not offer", "stable", older, false,
         ApplicationUpdateOutcome::failed,
         "Agent: Update refused. the update's archive is not the one the server offers"},
        {"updates turned off", "noupdate", newer, true, ApplicationUpdateOutcome::failed,
         "Agent: Update refused. updates are turned off for this computer"},
        {"no update path", "", newer, true, ApplicationUpdateOutcome::failed,
         "Agent: Update refused. the server has named no update path yet"},
        {"an older release the server offers", "stable", older, true, ApplicationUpdateOutcome::installed,
         ""},
    };
    for (const auto& c : cases) {
        checkInWithUpdatePath(c.updatePath);
        // Another archive is on offer unless this one is.
        offerServer.loadState(nlohmann::json{{"updateCheck", std::string(64, 'f')}}.dump());
        const auto before = logger->messages("error").size();
        EXPECT_EQ(application->updateApplication(downloaded(c.bundle(), c.offered), kRoot), c.outcome)
            << c.name;
        const auto errors = logger->messages("error");
        EXPECT_EQ(getCurrentVersion(installed / "Contents/Info.plist"), c.refusal.empty() ? "4.0" : "5.0")
            << c.name;
        if (c.refusal.empty()) {
            EXPECT_EQ(errors.size(), before) << c.name;
            EXPECT_TRUE(admits(stopForUpdate, {100, 4242, 4242})) << c.name;
        } else {
            ASSERT_GT(errors.size(), before) << c.name;
            EXPECT_EQ(errors.back(), c.refusal) << c.name;
            EXPECT_FALSE(admits(stopForUpdate, {100, 4242, 4242})) << c.name;
        }
        EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty()) << c.name;
    }
}

// Any user's program may hand over an update again and again, and each
// refusal was a line of root's log and a report to the server. They count in
// the user's share of the agent's refusal lines, and a summary counts the rest.
TEST_F(ApplicationUpdateTest, AUsersFloodOfRefusedHandOversLeavesHisShareOfLinesAndASummaryOfTheRest) {
    checkInWithUpdatePath("noupdate");
    const fs::path handed = downloaded(signedBundle("6.0"));
    const XPCPeerCredentials alice{100, 501, 501, 6000};
    const XPCPeerCredentials bob{200, 502, 502, 7000};
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(application->updateApplication(handed, alice), ApplicationUpdateOutcome::failed);
    EXPECT_EQ(refusals(), 20u);
    ASSERT_EQ(application->updateApplication(handed, bob), ApplicationUpdateOutcome::failed);
    EXPECT_EQ(refusals(), 21u) << "another user's refusal is logged whatever the first one did";
    EXPECT_EQ(installedVersion(), "installed\n");
    clock->advance(10s);
    EXPECT_TRUE(logger->waitFor("error", "Communication: 80 more refusals from uid 501 in the last 10 s"))
        << testing::PrintToString(logger->messages("error"));
}

// Two users' UI agents may hand over the offered update at the same time:
// neither waits for the other's copy, and their bundles go into place one
// after the other instead of renaming each other's away. A user whose first
// hand-over still runs gets his second refused at once: each may make root
// write a copy as large as the archive bound, and root's own hand-over waited
// behind a user's as long as it took.
TEST_F(ApplicationUpdateTest, AUsersSecondHandOverIsRefusedWhileHisFirstRunsAndNoOtherUserWaitsForIt) {
    const fs::path handed = downloaded(signedBundle("6.0"));
    const XPCPeerCredentials alice{100, 501, 501, 6000};
    const XPCPeerCredentials alicesOther{101, 501, 501, 6100};
    // Alice's first question to the server stays unanswered for a while.
    offerServer.script(R"({"endpoint": "updateCheck", "delayMs": 10000})");
    const auto checks = [&] {
        std::size_t count = 0;
        for (const auto& request : offerServer.requests()) count += request.endpoint == "updateCheck";
        return count;
    };
    std::mutex finishedMutex;
    std::vector<std::string> finished;
    ApplicationUpdateOutcome first{};
    std::thread firstHandOver([&] {
        first = application->updateApplication(handed, alice);
        const std::lock_guard lock(finishedMutex);
        finished.push_back("alice");
    });
    while (checks() == 0) std::this_thread::yield();

    EXPECT_EQ(application->updateApplication(handed, alicesOther), ApplicationUpdateOutcome::failed);
    EXPECT_EQ(logger->messages("error").back(),
              "Agent: Update refused. a hand-over of uid 501 is still running");
    EXPECT_EQ(checks(), 1u) << "refused before the server is asked";

    EXPECT_EQ(application->updateApplication(handed, kRoot), ApplicationUpdateOutcome::installed);
    {
        const std::lock_guard lock(finishedMutex);
        EXPECT_TRUE(finished.empty()) << "root's hand-over waited for alice's";
    }
    firstHandOver.join();
    EXPECT_EQ(first, ApplicationUpdateOutcome::reinstalled);
    EXPECT_EQ(getCurrentVersion(installed / "Contents/Info.plist"), "6.0");
    EXPECT_EQ(checks(), 2u);
    EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty());
    // Alice's hand-over is over: her next one is taken again.
    EXPECT_EQ(application->updateApplication(handed, alicesOther), ApplicationUpdateOutcome::reinstalled);
}

// Two users' UI agents handed over the same new version at once: both were
// staged against the version installed before either was in place, so both
// said another version was installed, and each opened a pause of
// enforcement for it. Only the first to go into place changes the version.
TEST_F(ApplicationUpdateTest, TwoHandOversOfOneVersionAtOnceInstallItOnce) {
    const XPCPeerCredentials alice{100, 501, 501, 6000};
    const XPCPeerCredentials bob{110, 502, 502, 6100};
    for (int round = 1; round <= 3; ++round) {
        const fs::path handed = downloaded(signedBundle("6." + std::to_string(round)));
        // Both questions are answered together, so both copies are staged at once.
        offerServer.script(R"({"endpoint": "updateCheck", "delayMs": 500, "times": 2})");
        ApplicationUpdateOutcome alices{};
        std::thread alicesHandOver([&] { alices = application->updateApplication(handed, alice); });
        const ApplicationUpdateOutcome bobs = application->updateApplication(handed, bob);
        alicesHandOver.join();
        EXPECT_EQ((std::multiset<ApplicationUpdateOutcome>{alices, bobs}),
                  (std::multiset<ApplicationUpdateOutcome>{ApplicationUpdateOutcome::installed,
                                                           ApplicationUpdateOutcome::reinstalled}))
            << "round " << round;
        EXPECT_EQ(getCurrentVersion(installed / "Contents/Info.plist"), "6." + std::to_string(round));
    }
    EXPECT_TRUE(test::UpdateBundleFixture::stagingLeftovers().empty());
}

}  // namespace
}  // namespace qm

// The product's whole life on one machine: the sealed bundle installed under
// a temporary system root, its agent running, and "Quillmark -uninstall" run
// as root against it, after which the root holds only what an uninstall
// keeps and no program of the run is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/UserDefaults.h"
#include "platform/identity/FileAccountDirectory.h"
#include "platform/proc/Subprocess.h"
#include "platform/security/authorization/AuthorizationClient.h"
#include "platform/security/authorization/AuthorizationEngine.h"
#include "platform/security/authorization/AuthorizationServices.h"
#include "platform/security/authorization/testing/AuthorizationDatabaseDriver.h"
#include "platform/security/keychain/Keychain.h"
#include "platform/system-extensions/SystemExtensionRecordBackend.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/InstalledPaths.h"
#include "shared/elevation/KeychainItem.h"
#include "shared/elevation/KeychainManager.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/integration/LifeCycleRun.h"
#include "tests/integration/RecordServiceRun.h"
#include "tests/run/AgentRun.h"
#include "tests/run/UIAgentSession.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/SystemLibrary.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {
namespace lifecycle_run {

namespace fs = std::filesystem;

// The uninstaller's lines of a run that removed everything it removes.
std::vector<std::string> completeUninstallFlow() {
    return {
        "Starting Quillmark Uninstaller",
        "Uninstaller: Waiting for Quillmark.app and Quillmark Agent to close",
        "Uninstaller: Uninstalling plists",
        "Uninstaller: Uninstalling keys",
        "Uninstaller: Uninstalling auth components",
        // The agent's data stays until its process has ended for the uninstall.
        "Uninstaller: Removing Quillmark Agent data",
        "Uninstaller: Removing Quillmark.app...",
        "Uninstaller: Uninstall finished",
    };
}

// The system's part in a deactivation: the extension's process ends and its
// staged copy goes.
void endDeactivatedAgent(AgentRun& run) {
    run.stopAgent();
    fs::remove_all(run.root() / fs::path(installed::agentBundle).relative_path());
}

// A program that asks the authorization engine for a right, at the place the
// policies let it elevate, and the same program where they do not know it.
constexpr const char* kApprovedAuthorizationClient = "/usr/local/bin/qm-authorization-client";
constexpr const char* kUnknownAuthorizationClient = "/usr/local/sbin/qm-authorization-client";
// A standard user of the machine, and the account the security agent host runs as.
constexpr const char* kStandardUser = "sam";
constexpr uid_t kStandardUid = 4343;
constexpr uid_t kSecurityAgentUid = 392;

// Whether the administrator right goes through the plug-in's mechanism.
bool adminRightGoesThroughThePlugin() {
    std::optional<AuthorizationDictionary> definition;
    if (AuthorizationRightGet("system.privilege.admin", &definition) != errAuthorizationSuccess ||
        !definition)
        return false;
    const auto mechanisms = definition->find("mechanisms");
    const auto* list = mechanisms != definition->end()
                           ? std::get_if<AuthorizationArray>(&mechanisms->second.value)
                           : nullptr;
    return list && std::any_of(list->begin(), list->end(), [](const AuthorizationValue& item) {
               const auto* text = std::get_if<std::string>(&item.value);
               return text && text->starts_with("QuillmarkAuthPlugin:");
           });
}

// The first dialog the engine shows, once one is shown. The engine keeps its
// dialogs to itself, so it is asked again every 20 ms.
std::optional<AuthorizationDialog> waitForAuthorizationDialog() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (const auto dialogs = AuthorizationEngineDialogs(); !dialogs.empty()) return dialogs.front();
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A program run as the standard user, its standard output kept.
Subprocess runAsStandardUser(const std::vector<std::string>& command) {
    std::vector<std::string> arguments = {"--reuid=" + std::to_string(kStandardUid), "--regid=20",
                                          "--clear-groups"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    return Subprocess::spawn("/usr/bin/setpriv", arguments, Subprocess::Output::captured);
}

// The rows the application's realtime audit window listed, as its driver wrote them down.
std::vector<std::string> auditRowsIn(const fs::path& record) {
    std::vector<std::string> rows;
    std::istringstream lines(readText(record));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("audit-row ")) rows.push_back(line.substr(10, line.rfind(' ') - 10));
    return rows;
}

// What the root holds after an uninstall, with what the test itself laid
// out for the run besides.
std::set<std::string> keptByUninstall(const std::set<std::string>& laidOutForTheRun = {}) {
    std::set<std::string> kept = {
        // The system's folders and stores; the product's entries in them are gone
        // (the keychain's and the extension record's are checked by the tests).
        "Applications/", "Library/", "Library/Application Support/", "Library/Keychains/",
        "Library/Keychains/GenericPasswords/", "Library/Keychains/GenericPasswords/items.plist",
        "Library/LaunchAgents/", "Library/LaunchDaemons/", "Library/Preferences/",
        "Library/SystemExtensions/", "Library/SystemExtensions/extensions.plist", "var/", "var/db/",
        "var/db/auth.db", "var/run/", "var/run/xpc/",
        // The logs, for whoever asks why the product went.
        "Library/Logs/", "Library/Logs/Quillmark/", "Library/Logs/Quillmark/Quillmark-Agent.log",
        "Library/Logs/Quillmark/Quillmark-Uninstaller.log",
        // The agent's settings, emptied by the removal of its data.
        "Library/Preferences/com.quillmark.app.agent.plist",
        // Runtime state: the run folder is emptied at every start of the machine.
        "var/run/quillmark/", "var/run/quillmark/QuillmarkBaselineDatabase.qmlock",
        "var/run/quillmark-es-feed/",
        // What the run laid out as the system's: its shell, programs and files.
        "bin/", "bin/zsh", "etc/", "etc/pam.d/", "etc/pam.d/sudo", "etc/sudoers", "usr/", "usr/bin/",
        "usr/bin/csrutil", "usr/bin/sudo", "quillmark-samples/", "quillmark-samples/denied-by-path",
        "quillmark-samples/denied-with-request", "quillmark-samples/permitted-by-hash",
        "quillmark-samples/unknown-tool"};
    kept.insert(laidOutForTheRun.begin(), laidOutForTheRun.end());
    return kept;
}

// The user's own files the uninstall command leaves: its log and its emptied settings.
std::set<std::string> commandUsersFiles(const std::string& home) {
    return {home + "/",
            home + "/Library/",
            home + "/Library/Logs/",
            home + "/Library/Logs/Quillmark/",
            home + "/Library/Logs/Quillmark/Quillmark-App.log",
            home + "/Library/Preferences/",
            home + "/Library/Preferences/com.quillmark.app.plist"};
}

// The product's items left in the keychain, by service.
std::vector<std::string> productKeychainItems() {
    const auto keychain = std::make_shared<FileKeychain>(defaultKeychainFolder());
    std::vector<std::string> left;
    for (const auto service : {KeychainManager::kUserDataService, KeychainManager::kAuthKeyService,
                               KeychainManager::kComputerIdService})
        for (const auto& item : KeychainItem::allItems(keychain, std::string(service)))
            left.push_back(std::string(service) + " " + item.account().value_or(""));
    return left;
}

// Root at a terminal, with nobody at the console: the agent stops for root,
// starts the uninstaller, the extension is deactivated (and the system ends
// its process), and the uninstaller removes the rest.
TEST(UninstallCommandRunTest, RootsUninstallCommandEndsOnTheDeactivationReportAndTheUninstallerFinishes) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the agent recognises only a root-owned installation, and stops for the "
                        "uninstall of root alone when the server allows no silent one and no engine runs";
    AgentRun run;
    ASSERT_NO_FATAL_FAILURE(installSealedBundle(run.root()));
    const auto carried = sysext::RecordBackend::bundledExtension(
        (run.root() / "Applications/Quillmark.app").string(), std::string(installed::agentIdentifier));
    ASSERT_TRUE(carried);
    ASSERT_TRUE(sysext::RecordBackend::setActiveExtension(std::string(installed::agentIdentifier), *carried));

    // The record's writer, which deactivates the extension for root.
    TemporaryDirectory runnerFolder;
    SystemDaemonsRun daemons(run.root(), {SystemDaemonsRun::recordDaemon()},
                             runnerFolder.path() / "runner.log");
    daemons.start();

    ScopedEnvironmentVariable home("HOME", "/root");
    ScopedEnvironmentVariable display("QT_QPA_PLATFORM", "offscreen");
    run.startAgent();
    ASSERT_TRUE(run.waitForLogLine("Agent: Application policies finished updating."))
        << ::testing::PrintToString(run.lastErrorLines());

    auto command =
        Subprocess::spawn((run.root() / fs::path(installed::applicationExecutable).relative_path()).string(),
                          {"-uninstall"}, Subprocess::Output::captured);
    // The system ends an extension once it is deactivated.
    const fs::path record = run.root() / fs::path(sysext::RecordBackend::recordPath).relative_path();
    const bool deactivated = run.waitUntil(record.parent_path(), [] {
        return !sysext::RecordBackend::activeExtension(std::string(installed::agentIdentifier));
    });
    const std::string agentLines = ::testing::PrintToString(run.lastErrorLines());
    // The command ends on the deactivation's report; then the system ends the agent.
    const bool commandEnded = waitForEnd(command.pid());
    endDeactivatedAgent(run);
    const std::string output = command.readOutputToEnd();
    const int status = command.waitUntilExit();
    const fs::path uninstallerLog = run.root() / "Library/Logs/Quillmark/Quillmark-Uninstaller.log";
    const bool finished = waitInFolder(uninstallerLog.parent_path(), [&] {
        const auto lines = messagesOf(uninstallerLog);
        return !lines.empty() && lines.back() == "Uninstaller: Uninstall finished";
    });
    daemons.stop();
    const bool ended = waitForRunProcessesToEnd(run.root());
    if (!deactivated || !finished || HasFailure()) run.keepRoot();
    ASSERT_TRUE(deactivated) << agentLines << "\n"
                             << readText(appLogUnder(run.root(), "root")) << readText(daemons.runnerLog());
    ASSERT_TRUE(finished) << readText(uninstallerLog);
    EXPECT_TRUE(commandEnded);
    EXPECT_TRUE(ended) << ::testing::PrintToString(processesOfRun(run.root()));
    EXPECT_EQ(status, 0) << output << readText(appLogUnder(run.root(), "root"));

    EXPECT_EQ(flowOf(messagesOf(uninstallerLog)), completeUninstallFlow());
    EXPECT_EQ(run.countLogLines("Agent: Preparing Uninstall process"), 1u);
    auto laidOut = commandUsersFiles("root");
    // The record daemon as the system has it: its job, its program and the
    // socket it leaves.
    laidOut.insert({"Library/LaunchDaemons/com.quillmark.platform.system-extensions.plist", "usr/libexec/",
                    "usr/libexec/qm-system-extensions",
                    "var/run/xpc/com.quillmark.platform.system-extensions"});
    const auto kept = keptByUninstall(laidOut);
    const auto left = leftoverListing(run.root());
    EXPECT_EQ(left, kept) << run.root() << listingDifference(left, kept);
    // The removal of the agent's data took the registration too.
    EXPECT_EQ(productKeychainItems(), std::vector<std::string>{});
    if (HasFailure()) run.keepRoot();
}

// The computer's default rights as the agent's elevation finds them: the
// administrator rights ask for a password, and the system's rules the
// built-in configuration delegates to are there.
void seedDefaultRights() {
    const auto ruleOf = [](const char* delegate) {
        return AuthorizationDictionary{{"class", "rule"}, {"rule", AuthorizationArray{delegate}}};
    };
    AuthorizationDictionary rights{
        {"authenticate-admin", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}},
        {"is-root", AuthorizationDictionary{{"class", "user"}, {"group", "wheel"}}},
        {"is-admin", AuthorizationDictionary{{"class", "user"}, {"group", "admin"}}},
        {"is-lpadmin", AuthorizationDictionary{{"class", "user"}, {"group", "lpadmin"}}},
        {"entitled", ruleOf("is-root")},
        {"entitled-admin", ruleOf("is-admin")},
        {"entitled-admin-nonshared", ruleOf("is-admin")},
        {"system.sharepoints.", ruleOf("is-admin")},
        {"com.apple.DiskManagement.internal.", ruleOf("is-root")},
        {"system.preferences", ruleOf("is-root")},
        {"system.privilege.taskport", AuthorizationDictionary{{"class", "allow"}}},
    };
    for (const char* name :
         {"system.privilege.admin", "com.apple.ServiceManagement.blesshelper", "com.apple.desktopservices",
          "system.install.software", "system.install.app-store-software.standard-user",
          "system.install.apple-software.standard-user"})
        rights[name] = AuthorizationDictionary{{"class", "evaluate-mechanisms"},
                                               {"mechanisms", AuthorizationArray{"builtin:authenticate"}},
                                               {"shared", false}};
    AuthorizationDatabaseDriver::writeDefaultRights(rights);
}

// A machine's life with the product, as root over a temporary system root:
// the sealed bundle installed; the application, started for the console user
// by the launch runner, registers with the group key the installation left
// and has the agent's extension activated (the test approves it and, as the
// system would, starts the agent); a denied execution is blocked, shown by
// the UI agent and listed in the application's realtime audit, and blocked
// and shown again after the agent was killed and started again; the baseline
// completes; a standard user's programs elevate through the authorization
// plug-in (an approved one with no dialog, another through the plug-in's
// dialog with an administrator's password) and sudo through the module the
// agent installed; the logs are saved; root's "Quillmark -uninstall" removes
// the product. No seeded secret reaches a log line, a process's command line
// or the log archive, and no program of the run is left.
class LifeCycleRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = UIAgentSession::unavailableBecause()) GTEST_SKIP() << "the life cycle: " << *why;
        const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
        groupKey = "group-key-marker-" + tag;
        authKey = "auth-key-marker-" + tag;
        productPassword = "product-password-marker-" + tag;
        keychainMarker = "keychain-marker-" + tag;
        adminPassword = "admin-password-marker-" + tag;
        AgentRun::Options options;
        options.authKey = authKey;
        run.emplace(options);
    }
    void TearDown() override {
        if (!run) return;
        if (HasFailure()) {
            run->keepRoot();
            std::cerr << "kept " << run->root() << "\n";
        }
        session.reset();
        run.reset();
    }

    std::vector<std::string> secrets() const {
        return {groupKey, authKey, productPassword, keychainMarker, adminPassword};
    }

    std::string groupKey, authKey, productPassword, keychainMarker;
    // The console user's, typed into the plug-in's dialog.
    std::string adminPassword;
    std::optional<AgentRun> run;
    std::optional<UIAgentSession> session;
};

TEST_F(LifeCycleRunTest, InstallRegisterEnforceElevateBaselineSaveLogsAndUninstallLeaveNoSecretAndNoProgram) {
    CommandLineSampler sampler(secrets());
    const fs::path root = run->root();

    // The server knows the computer the group key registers, and asks for a baseline.
    auto state = nlohmann::json::parse(AgentRun::sampleStateJson());
    state["authKeys"] = {{AgentRun::kComputerId, authKey}};
    state["registerComputer"] = "ComputerId:" + std::string(AgentRun::kComputerId) + "\r\nAuthKey:" + authKey;
    state["checkin"]["uploadBaseline"] = true;
    // Elevation is one of the products, and sudo may elevate.
    state["checkin"]["products"] = {"appcontrol", "appaudit", "elevation"};
    auto sudoPolicy = state["applicationPolicies"].front();
    sudoPolicy["policyId"] = "sudo-elevates";
    sudoPolicy["policyName"] = "sudo elevates";
    sudoPolicy["applicationId"] = "sudo-app";
    sudoPolicy["applicationName"] = "sudo";
    sudoPolicy["actionId"] = "1";
    sudoPolicy["elevationStatus"] = 1;
    state["applicationPolicies"].push_back(sudoPolicy);
    auto sudoFile = state["applicationFilesForOrg"].front();
    sudoFile["applicationFileId"] = 199;
    sudoFile["fullPath"] = "/usr/bin/sudo";
    sudoFile["hash"] = "";
    sudoFile["applicationId"] = "sudo-app";
    state["applicationFilesForOrg"].push_back(sudoFile);
    // So may the authorization client at its place, through the plug-in.
    auto clientPolicy = sudoPolicy;
    clientPolicy["policyId"] = "client-elevates";
    clientPolicy["policyName"] = "client elevates";
    clientPolicy["applicationId"] = "client-app";
    clientPolicy["applicationName"] = "qm-authorization-client";
    state["applicationPolicies"].push_back(clientPolicy);
    auto clientFile = sudoFile;
    clientFile["applicationFileId"] = 198;
    clientFile["fullPath"] = kApprovedAuthorizationClient;
    clientFile["applicationId"] = "client-app";
    state["applicationFilesForOrg"].push_back(clientFile);
    run->server().loadState(state.dump());

    // Not registered yet; the keychain holds the product account's password
    // and another program's item.
    const auto keychain = std::make_shared<FileKeychain>(defaultKeychainFolder());
    KeychainManager(keychain).deleteRegistrationItems();
    KeychainItem(keychain, std::string(KeychainManager::kUserDataService), "Quillmark")
        .saveValue(productPassword);
    KeychainItem(keychain, "com.example.mail", UIAgentSession::kUser).saveValue(keychainMarker);

    // Install: the sealed bundle, the launch jobs the installation loads for
    // the console user, the group key it leaves, the system's launchctl.
    ASSERT_NO_FATAL_FAILURE(installSealedBundle(root));
    session.emplace(*run);
    // The application's own program with a person at its screen, who opens
    // the realtime audit from the menu and presses Start when the test asks
    // (once the agent has the application's link: the application starts
    // before the agent); what the window lists is written down.
    const fs::path application = root / fs::path(installed::applicationExecutable).relative_path();
    fs::copy_file(QM_APP_RUN_DRIVER, application, fs::copy_options::overwrite_existing);
    fs::permissions(application, fs::perms(0755));
    const fs::path driverRecord = root / "driver-record/record.txt";
    fs::create_directories(driverRecord.parent_path());
    ASSERT_EQ(::chown(driverRecord.parent_path().c_str(), UIAgentSession::kUid, UIAgentSession::kUid), 0);
    // The system's authorization engine, started by the launch runner from
    // its job, its security agent host, and the client programs.
    std::set<std::string> authorizationLaidOut;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {QM_AUTHORIZATION_ENGINE, AuthorizationEngineNames::executable},
             {QM_AUTHORIZATION_ENGINE_JOB, AuthorizationEngineNames::jobFile},
             {QM_SECURITY_AGENT_BUNDLE,
              fs::path(AuthorizationEngineNames::hostExecutable).parent_path().parent_path().parent_path()},
             {QM_AUTHORIZATION_CLIENT, kApprovedAuthorizationClient},
             {QM_AUTHORIZATION_CLIENT, kUnknownAuthorizationClient}}) {
        const auto laid = installAsSystems(from, root, to);
        authorizationLaidOut.insert(laid.begin(), laid.end());
    }
    fs::permissions(root / fs::path(AuthorizationEngineNames::jobFile).relative_path(), fs::perms(0644));
    const fs::path resources = root / fs::path(installed::resources).relative_path();
    fs::copy_file(resources / "com.quillmark.app.plist",
                  root / "Library/LaunchAgents/com.quillmark.app.plist",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(QM_LAUNCHCTL, root / "bin/launchctl");
    // The system's "security" program and its rights database, which the
    // agent's elevation changes.
    fs::copy_file(QM_SECURITY_PROGRAM, root / "usr/bin/security");
    // The system's sudo: pamtester, which runs sudo's PAM stack as sudo does.
    const bool pamTools = fs::exists("/usr/bin/pamtester");
    if (pamTools)
        fs::copy_file("/usr/bin/pamtester", root / "usr/bin/sudo", fs::copy_options::overwrite_existing);
    const char* searchPath = std::getenv("PATH");
    const ScopedEnvironmentVariable path(
        "PATH", (root / "usr/bin").string() + ":" + (searchPath ? searchPath : "/usr/bin:/bin"));
    seedDefaultRights();
    fs::create_directories(fs::path(authorizationDatabasePath()).parent_path());
    const std::string sudoStack = readText(root / "etc/pam.d/sudo");
    const std::string sudoers = readText(root / "etc/sudoers");
    // The console user administers the machine.
    std::ofstream(root / "etc/group")
        << "root:x:0:\nstaff:x:20:\nshadow:x:42:\nadmin:x:80:" << UIAgentSession::kUser << "\n"
        << UIAgentSession::kUser << ":x:" << UIAgentSession::kUid << ":\n";
    // Its password, a standard user's account and the security agent host's.
    {
        FileAccountDirectory accounts;
        accounts.setPassword(accounts.usersNamed(UIAgentSession::kUser).at(0), adminPassword);
        const auto addUser = [&](const std::string& name, uid_t uid, const std::string& group,
                                 const std::string& home) {
            UserAttributes attributes;
            attributes.uniqueID = std::to_string(uid);
            attributes.primaryGroupID = group;
            attributes.fullName = name;
            attributes.homeDirectory = home;
            attributes.userShell = "/bin/sh";
            accounts.createUser(name, attributes);
        };
        addUser(kStandardUser, kStandardUid, "20", std::string("/Users/") + kStandardUser);
        addUser(AuthorizationEngineNames::hostAccount, kSecurityAgentUid, "42", "/var/empty");
    }
    // The host's home its own, so that the plug-in it loads keeps its log
    // where the search for secrets reads it.
    fs::create_directories(root / "var/empty");
    ASSERT_EQ(::chown((root / "var/empty").c_str(), kSecurityAgentUid, 42), 0);
    const fs::path keyFolder = root / "Users/Shared/Quillmark";
    fs::create_directories(keyFolder);
    fs::permissions(root / "Users", fs::perms(0755));
    fs::permissions(root / "Users/Shared", fs::perms(01777));
    std::ofstream(keyFolder / "GroupKey") << groupKey;
    for (const fs::path& owned : {keyFolder, keyFolder / "GroupKey"})
        ASSERT_EQ(::chown(owned.c_str(), UIAgentSession::kUid, UIAgentSession::kUid), 0);
    fs::permissions(keyFolder / "GroupKey", fs::perms(0600));
    // In the console user's home as the accounts give it, laid out with it.
    const fs::path desktop = root / "home" / UIAgentSession::kUser / "Desktop";
    // The console user's programs verify the server with a copy of its authority they can read.
    const fs::path authority = root / "etc/ssl/test-authority.pem";
    fs::create_directories(authority.parent_path());
    fs::copy_file(run->server().caFile(), authority);
    fs::permissions(authority, fs::perms(0644));
    {
        ScopedEnvironmentVariable readable("QUILLMARK_CA_FILE", authority.string());
        ScopedEnvironmentVariable record("QUILLMARK_APP_DRIVER_RECORD", driverRecord.string());
        ScopedEnvironmentVariable script("QUILLMARK_APP_DRIVER_SCRIPT", "audit-on-request");
        session->start();
    }

    // Activation: the application asks for the extension and waits for the
    // user's approval; approved, the system starts the agent.
    const fs::path appLog = session->home() / "Library/Logs/Quillmark/Quillmark-App.log";
    ASSERT_TRUE(waitInFolder(appLog.parent_path(), [&] {
        const auto lines = messagesOf(appLog);
        return std::find(
                   lines.begin(), lines.end(),
                   "System Extension Installer: System Extension com.quillmark.app.agent activation waits "
                   "for approval: com.quillmark.app.agent") != lines.end();
    })) << readText(appLog);
    const auto carried = sysext::RecordBackend::bundledExtension(
        (root / fs::path(installed::applicationBundle).relative_path()).string(),
        std::string(installed::agentIdentifier));
    ASSERT_TRUE(carried);
    ASSERT_TRUE(sysext::RecordBackend::setActiveExtension(std::string(installed::agentIdentifier), *carried));
    run->startAgent();

    // Registration: the agent asks the application, which registered with the group key.
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark Application connection established"))
        << readText(appLog) << ::testing::PrintToString(run->lastErrorLines());
    ASSERT_TRUE(run->waitForLogLine("Agent: Application policies finished updating."))
        << ::testing::PrintToString(run->lastErrorLines());
    int freshFiles = 0;
    ASSERT_TRUE(apprun::waitUntilJudging(*run, freshFiles))
        << ::testing::PrintToString(run->lastErrorLines());
    EXPECT_EQ(KeychainManager(keychain).loadAuthKey(), std::optional<std::string>(authKey));
    EXPECT_FALSE(fs::exists(keyFolder / "GroupKey"));
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established"));
    ASSERT_TRUE(run->waitForLogLine("Agent: Quillmark Health Service connection established"));

    // Enforcement: a denied execution is blocked, shown, and listed in the
    // realtime audit the user started.
    std::ofstream(driverRecord.parent_path() / "start-audit").flush();
    ASSERT_TRUE(run->waitForLogLine("Realtime Unified Audit Reporter: Started."))
        << readText(driverRecord) << ::testing::PrintToString(run->lastErrorLines());
    const auto denied = run->sampleFiles()[3];
    const auto feed = run->feed({denied}, 1);
    EXPECT_EQ(feed.status, 0) << feed.output;
    ASSERT_TRUE(session->waitForBanners(1));
    EXPECT_TRUE(
        session->bannerLines().front().starts_with("Application Blocked\tTo protect you from "
                                                   "cybersecurity threats, " +
                                                   denied.string() + " has been blocked from executing."))
        << session->bannerLines().front();
    const auto listsDenied = [&] {
        const auto rows = auditRowsIn(driverRecord);
        return std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
            return row.find(denied.string()) != std::string::npos;
        });
    };
    EXPECT_TRUE(waitInFolder(driverRecord.parent_path(), listsDenied)) << readText(driverRecord);
    for (const auto& row : auditRowsIn(driverRecord)) {
        if (row.find(denied.string()) == std::string::npos) continue;
        EXPECT_NE(row.find("|Action Type=execute|Policy Action=Deny|Effective Action=Denied|"),
                  std::string::npos)
            << row;
    }

    // The agent killed and started again: its peers come back by themselves.
    // The first start clears its cache only when its client started before
    // its policies came.
    const std::size_t cleared = run->countLogLines("Endpoint Security Events Client: Clearing cache.");
    run->killAgent();
    run->startAgent();
    EXPECT_TRUE(run->waitForLogLine("Agent: Quillmark Application connection established", 2));
    EXPECT_TRUE(run->waitForLogLine("Agent: Quillmark UI Agent connection established", 2));
    EXPECT_TRUE(run->waitForLogLine("Agent: Quillmark Health Service connection established", 2));
    // Its policies come from its stores this time: the version did not change.
    ASSERT_TRUE(run->waitForLogLine("Endpoint Security Events Client: Clearing cache.", cleared + 1));
    EXPECT_TRUE(apprun::waitUntilJudging(*run, freshFiles));
    // The copies asked about are the test's, not what the product leaves.
    for (int fresh = 1; fresh <= freshFiles; ++fresh) fs::remove_all(apprun::freshDenialFolder(*run, fresh));
    const auto again = run->feed({denied}, 1);
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_TRUE(session->waitForBanners(2));

    // The baseline.
    ASSERT_TRUE(run->waitForLogLine("Baseline Scan: Baseline Scan completed", 1, std::chrono::seconds(180)));
    EXPECT_TRUE(run->waitUntil(root / "Library/Preferences", [] {
        return AgentGlobalSettings(std::make_shared<UserDefaults>("com.quillmark.app.agent"))
                   .baselineComplete() == std::optional<bool>(true);
    }));

    // Elevation through sudo with the module the agent installed: sudo's
    // PAM stack (the real PAM library under its wrappers, over the root's
    // accounts) lets the console user through without a password.
    const fs::path module = root / fs::path(installed::authModule).relative_path();
    ASSERT_TRUE(waitInFolder(module.parent_path(), [&] { return fs::exists(module); }))
        << ::testing::PrintToString(run->lastErrorLines());
    const auto pamWrapper = findSystemLibrary("libpam_wrapper.so");
    const auto nssWrapper = findSystemLibrary("libnss_wrapper.so");
    // Banners shown so far; the sudo step below adds one where it can run.
    size_t banners = 2;
    if (!pamWrapperLoads()) {
        std::cout
            << "[  NOTE    ] sudo's elevation left out: the PAM wrapper cannot load PAM under the thread "
               "sanitizer\n";
    } else if (pamTools && pamWrapper && nssWrapper) {
        const TemporaryDirectory pam;
        fs::create_directories(pam.path() / "services");
        std::ofstream(pam.path() / "services/other") << "auth required pam_deny.so\n";
        std::ofstream(pam.path() / "services/sudo")
            << "#%PAM-1.0\nauth sufficient " << module.string()
            << "\nauth required pam_deny.so\naccount required pam_permit.so\n";
        auto sudo = Subprocess::spawn(
            "/usr/bin/env",
            {"PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + (pam.path() / "services").string(),
             "NSS_WRAPPER_PASSWD=" + (root / "etc/passwd").string(),
             "NSS_WRAPPER_GROUP=" + (root / "etc/group").string(),
             "LD_PRELOAD=" + preloadList({*pamWrapper, *nssWrapper}), (root / "usr/bin/sudo").string(),
             "sudo", UIAgentSession::kUser, "authenticate"},
            Subprocess::Output::captured, std::string_view(""));
        const std::string said = sudo.readOutputToEnd();
        EXPECT_EQ(sudo.waitUntilExit(), 0) << said << ::testing::PrintToString(run->lastErrorLines());
        ASSERT_TRUE(session->waitForBanners(++banners));
        EXPECT_EQ(
            session->bannerLines()[banners - 1],
            "Elevation Allowed\tFor your convenience, Quillmark has elevated /usr/bin/sudo to run as a local "
            "administrator.");
    } else {
        ADD_FAILURE()
            << "sudo's elevation needs pamtester, libpam-wrapper and libnss-wrapper (scripts/install-deps "
               "installs them)";
    }

    // Elevation through the authorization plug-in the agent installed: a
    // standard user's program the policies approve is granted the
    // administrator right with no dialog; another, unknown to them, gets
    // the plug-in's dialog, where an administrator's name and password grant it.
    ASSERT_TRUE(run->waitUntil(root / "var/db", adminRightGoesThroughThePlugin))
        << ::testing::PrintToString(run->lastErrorLines());
    {
        auto approved = runAsStandardUser(
            {root.string() + kApprovedAuthorizationClient, "system.privilege.admin",
             std::to_string(kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights)});
        const std::string said = approved.readOutputToEnd();
        EXPECT_EQ(approved.waitUntilExit(), 0);
        EXPECT_EQ(said, "status 0\n") << ::testing::PrintToString(run->lastErrorLines());
        EXPECT_TRUE(AuthorizationEngineDialogs().empty());
        ASSERT_TRUE(session->waitForBanners(++banners));
        EXPECT_EQ(session->bannerLines()[banners - 1],
                  "Elevation Allowed\tFor your convenience, Quillmark has elevated " +
                      std::string(kApprovedAuthorizationClient) + " to run as a local administrator.");
    }
    {
        auto unknown = runAsStandardUser(
            {root.string() + kUnknownAuthorizationClient, "system.privilege.admin",
             std::to_string(kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights)});
        const auto dialog = waitForAuthorizationDialog();
        ASSERT_TRUE(dialog) << ::testing::PrintToString(run->lastErrorLines());
        EXPECT_EQ(dialog->kind, "plugin-view");
        EXPECT_EQ(dialog->servedUid, kStandardUid);
        EXPECT_TRUE(AuthorizationEnginePressButton(dialog->id, authapi::SFButtonTypeOK,
                                                   {UIAgentSession::kUser, adminPassword}));
        const std::string said = unknown.readOutputToEnd();
        EXPECT_EQ(unknown.waitUntilExit(), 0);
        EXPECT_EQ(said, "status 0\n") << ::testing::PrintToString(run->lastErrorLines());
        ASSERT_TRUE(session->waitForBanners(++banners));
        EXPECT_EQ(session->bannerLines()[banners - 1],
                  "Request Quillmark Elevation\t" + std::string(kUnknownAuthorizationClient) +
                      " application requires elevated privileges. Request Quillmark Elevation or enter an "
                      "administrator's username and password.");
    }

    // Saving the logs: the collector the agent runs for the application, as root.
    {
        ScopedEnvironmentVariable console("QUILLMARK_CONSOLE_USER", UIAgentSession::kUser);
        const std::string collector = root.string() + std::string(installed::logCollector);
        EXPECT_EQ(Subprocess::spawn(collector, {}).waitUntilExit(), 0);
    }
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(desktop)) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    const TemporaryDirectory unpacked;
    ASSERT_EQ(
        Subprocess::spawn("/usr/bin/unzip", {"-qq", archives[0].string(), "-d", unpacked.path().string()})
            .waitUntilExit(),
        0);
    const auto archived = filesUnder(unpacked.path());
    EXPECT_FALSE(archived.empty());
    // The product account's password as the agent keeps it now.
    auto kept = secrets();
    if (const auto password = KeychainManager(keychain).loadUserData("Quillmark")) kept.push_back(*password);
    EXPECT_EQ(secretsIn(archived, kept), std::vector<std::string>{});

    // Uninstall, as root at a terminal, while the administrator is at the console.
    const fs::path record = root / fs::path(sysext::RecordBackend::recordPath).relative_path();
    const ScopedEnvironmentVariable home("HOME", "/root");
    auto command = Subprocess::spawn(root.string() + std::string(installed::applicationExecutable),
                                     {"-uninstall"}, Subprocess::Output::captured);
    ASSERT_TRUE(run->waitUntil(record.parent_path(), [] {
        return !sysext::RecordBackend::activeExtension(std::string(installed::agentIdentifier));
    }));
    EXPECT_TRUE(waitForEnd(command.pid()));
    endDeactivatedAgent(*run);
    const std::string output = command.readOutputToEnd();
    EXPECT_EQ(command.waitUntilExit(), 0) << output;
    const fs::path uninstallerLog = root / "Library/Logs/Quillmark/Quillmark-Uninstaller.log";
    ASSERT_TRUE(waitInFolder(uninstallerLog.parent_path(), [&] {
        const auto lines = messagesOf(uninstallerLog);
        return !lines.empty() && lines.back() == "Uninstaller: Uninstall finished";
    })) << readText(uninstallerLog);
    EXPECT_TRUE(waitForRunProcessesToEnd(root / "Applications"))
        << ::testing::PrintToString(processesOfRun(root));
    session.reset();
    EXPECT_TRUE(waitForRunProcessesToEnd(root)) << ::testing::PrintToString(processesOfRun(root));

    // No secret in any log line or command line.
    std::vector<std::pair<std::string, std::string>> logs;
    for (auto& file : filesUnder(root))
        if (file.first.ends_with(".log")) logs.push_back(std::move(file));
    EXPECT_EQ(secretsIn(logs, kept), std::vector<std::string>{});
    EXPECT_GT(sampler.rounds(), 0u);
    EXPECT_EQ(sampler.findings(), std::vector<std::string>{});

    // Nor in anything the uninstall left, but the keychain's store, which
    // keeps another program's item.
    std::vector<std::pair<std::string, std::string>> leftovers;
    for (auto& file : filesUnder(root))
        if (file.first.find("/Library/Keychains/") == std::string::npos && file.first != archives[0].string())
            leftovers.push_back(std::move(file));
    EXPECT_EQ(secretsIn(leftovers, kept), std::vector<std::string>{});
    EXPECT_EQ(productKeychainItems(), std::vector<std::string>{});
    EXPECT_EQ(readText(root / "etc/passwd").find("Quillmark"), std::string::npos);
    // sudo's PAM stack and the sudoers file as they were before the product.
    EXPECT_EQ(readText(root / "etc/pam.d/sudo"), sudoStack);
    EXPECT_EQ(readText(root / "etc/sudoers"), sudoers);

    std::set<std::string> laidOut = {
        // The application's driver's record of what its windows showed.
        "driver-record/", "driver-record/record.txt", "driver-record/start-audit",
        // The launch runner's launchctl, its log, and the banners the UI agent showed.
        "bin/launchctl", "Library/Logs/Quillmark/launch-runner.log", "Library/Logs/Quillmark/Banners/",
        "Library/Logs/Quillmark/Banners/banners.log",
        // The logs of the health service and the scanner.
        "Library/Logs/Quillmark/Quillmark-HealthService.log",
        "Library/Logs/Quillmark/Quillmark-BaselineScanner.log",
        // The system's folder of authorization plug-ins, emptied.
        "Library/Security/", "Library/Security/SecurityAgentPlugins/",
        // The folder the installation left its group key in, emptied by the registration.
        "Users/", "Users/Shared/", "Users/Shared/Quillmark/",
        // The saved logs on the console user's desktop, and the collector's
        // lock in the run folder, emptied at every start of the machine.
        "home/alex/Desktop/", archives[0].lexically_relative(root).string(),
        "var/run/quillmark/QuillmarkLogCollector.qmlock",
        // The accounts (the product's gone), the server's authority, the seat and its sessions.
        "etc/.pwd.lock", "etc/group", "etc/passwd", "etc/shadow", "etc/ssl/", "etc/ssl/test-authority.pem",
        "etc/quillmark-test-authority.pem", "run/", "run/systemd/", "run/systemd/seats/",
        "run/systemd/seats/seat0", "run/systemd/sessions/", "run/systemd/sessions/c1",
        "run/systemd/sessions/c2",
        // The console user's runtime folder the launch runner made for its programs.
        "run/user/", "run/user/" + std::to_string(UIAgentSession::kUid) + "/",
        // Elevation: the system's security program, its rights, PAM's module
        // folder; the module's folder, emptied.
        "usr/bin/security", "System/", "System/Library/", "System/Library/Security/",
        "System/Library/Security/authorization.plist", "usr/lib/", "usr/lib/x86_64-linux-gnu/",
        "usr/lib/x86_64-linux-gnu/security/", "usr/local/", "usr/local/lib/", "usr/local/lib/pam/",
        // Elevation through the plug-in: the plug-in's log in the host's
        // home, the engine's socket it leaves when it ends.
        "var/empty/", "var/empty/Library/", "var/empty/Library/Logs/", "var/empty/Library/Logs/Quillmark/",
        "var/empty/Library/Logs/Quillmark/Quillmark-AuthPlugin.log",
        "var/run/xpc/com.quillmark.platform.authorization-engine",
        // The system's filter configuration daemon beside the launch runner:
        // its job, its program, its folder and the socket it leaves.
        "Library/LaunchDaemons/com.quillmark.platform.ne-configuration.plist",
        "Library/Preferences/NetworkExtension/", "usr/libexec/qm-ne-configuration",
        "var/run/xpc/com.quillmark.platform.ne-configuration",
        // The system extensions' record daemon beside it: its job, its
        // program and the socket it leaves.
        "Library/LaunchDaemons/com.quillmark.platform.system-extensions.plist",
        "usr/libexec/qm-system-extensions", "var/run/xpc/com.quillmark.platform.system-extensions",
        // The notification centre's record of the user's answer.
        "tmp/", "tmp/.config/", "tmp/.config/quillmark/", "tmp/.config/quillmark/notification-authorization"};
    // Every banner's picture; the module's log where sudo's elevation ran.
    for (size_t banner = 1; banner <= banners; ++banner)
        laidOut.insert("Library/Logs/Quillmark/Banners/banner-" + std::to_string(banner) + ".png");
    if (pamWrapperLoads()) laidOut.insert("Library/Logs/Quillmark/Quillmark-AuthModule.log");
    // The console user's application log and settings; the UI agent's log.
    const auto alexFiles = commandUsersFiles("home/alex");
    laidOut.insert(alexFiles.begin(), alexFiles.end());
    laidOut.insert("home/");
    laidOut.insert(authorizationLaidOut.begin(), authorizationLaidOut.end());
    laidOut.insert("home/alex/Library/Logs/Quillmark/Quillmark-UIAgent.log");
    // Root's, from the uninstall command.
    const auto rootFiles = commandUsersFiles("root");
    laidOut.insert(rootFiles.begin(), rootFiles.end());
    const auto keptPaths = keptByUninstall(laidOut);
    const auto left = leftoverListing(root);
    EXPECT_EQ(left, keptPaths) << root << listingDifference(left, keptPaths);
}

}  // namespace lifecycle_run
}  // namespace qm::test

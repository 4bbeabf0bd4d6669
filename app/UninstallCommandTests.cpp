// The "-uninstall" command with fakes for the agent's link, the
// authorization request, the accounts and the console user: who may remove
// the product, what is asked of the agent and in which order, and how each
// end reaches the person (alert, printed line, exit status).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/AgentExtensionActivation.h"
#include "app/SystemExtensionInstallationReactions.h"
#include "app/UninstallCommand.h"
#include "app/Uninstaller.h"
#include "app/testing/FakeUninstallLink.h"
#include "platform/dispatch/Clock.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/network-extension/testing/ScopedConfigurationService.h"
#include "platform/system-extensions/SystemExtensionDriver.h"
#include "shared/base/Logger.h"
#include "shared/base/UnfinishedStopBound.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace uninstall_command_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

using Calls = test::CallLog;
using FakeUninstallLink = test::FakeUninstallLink;

// Decides by its fixed answer which path the command takes: a process id leads to the conversation
// with the agent, none to the removal of the bundle.
class FixedAgentProcessFinder : public AgentProcessFinder {
  public:
    explicit FixedAgentProcessFinder(std::optional<pid_t> pid) : pid_(pid) {}
    std::optional<pid_t> runningAgentPid() const override { return pid_; }

  private:
    std::optional<pid_t> pid_;
};

// The fake link and the environment's callbacks write to one call log, so a test can check the
// order of steps across both.
class UninstallTest : public ::testing::Test {
  protected:
    // Sets up an administrator with a full name, alice, and a standard user, bob, so that cases
    // can tell the two apart by account name or by full name.
    void SetUp() override {
        UserAttributes alice;
        alice.fullName = "Alice Admin";
        directory->addUser("alice", alice);
        directory->addUser("bob", {});
        // Were the login window taken for a person, it would count as one.
        directory->addUser("loginwindow", {});
        directory->setAdminGroup(Strings{"alice", "loginwindow"});
    }

    Uninstaller::Environment environment(const std::string& user, OSStatus status) {
        Uninstaller::Environment environment;
        environment.userName = user;
        // The callbacks copy the pointer to the current log. A test that replaces calls must do so
        // before it builds the environment, or the entries go to the old log. loadUIAgent stays
        // unset here, and tests that need it add it.
        environment.requestAdministratorRight = [calls = calls, status] {
            calls->add("requestAdministratorRight");
            return status;
        };
        environment.unloadUIAgent = [calls = calls] { calls->add("unloadUIAgent"); };
        environment.removeApplicationSettings = [calls = calls] { calls->add("removeApplicationSettings"); };
        return environment;
    }
    // No user means that nobody owns the console. The old provider's scope is ended before the
    // next one begins, so the two do not overlap.
    void atConsole(std::optional<std::string> user) {
        console.reset();
        console.emplace(std::make_shared<FixedConsoleUserProvider>(std::move(user)));
    }
    // Compares only the start of a message, so a test need not know how the line goes on.
    bool logged(const std::string& level, const std::string& prefix) const {
        for (const auto& message : logger->messages(level))
            if (message.starts_with(prefix)) return true;
        return false;
    }

    test::TemporarySystemRoot root;
    // A new recording for each case of a table.
    void freshLogger() {
        // The old scope ends while its recording still exists, and only then are the recording and
        // the scope replaced.
        scopedLogger.reset();
        logger = std::make_shared<test::RecordingLogger>();
        scopedLogger.emplace(logger);
    }

    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    // Optional, so that freshLogger() can end the scope and open another within one test.
    std::optional<Logger::Scoped> scopedLogger{std::in_place, logger};
    std::shared_ptr<InMemoryAccountDirectory> directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory{directory};
    std::shared_ptr<test::RecordingAlertPresenter> alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    // Empty until atConsole() is called. Tests without an agent leave it so, because the command
    // looks up the console user only when an agent runs.
    std::optional<ScopedConsoleUserProvider> console;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    // Declared after the log it writes to, because members are built in this order.
    std::shared_ptr<FakeUninstallLink> link = std::make_shared<FakeUninstallLink>(calls);
};

// A granted right is enough for a standard user. Without it, the name must be exactly root, and
// there must be either no desktop or an administrator at the console. So root with alice at the
// console passes although the dialog was cancelled, while bob with alice at the console does not.
TEST_F(UninstallTest, AuthorizedByTheRightOrAsRootWithoutADesktopOrWithAnAdministratorAtTheConsole) {
    const struct Case {
        const char* name;
        const char* user;
        bool gui;
        std::optional<std::string> consoleUser;
        OSStatus status;
        bool directoryFails;
        bool authorized;
    } cases[] = {
        {"a standard user who got the right", "bob", true, "bob", errAuthorizationSuccess, false, true},
        {"a standard user who cancelled the dialog", "bob", true, "bob", errAuthorizationCanceled, false,
         false},
        {"a standard user without a desktop", "bob", false, std::nullopt, errAuthorizationDenied, false,
         false},
        {"an administrator at the console vouches only for root", "bob", true, "alice",
         errAuthorizationDenied, false, false},
        {"root from a remote shell", "root", false, std::nullopt, errAuthorizationDenied, false, true},
        {"root with an administrator at the console", "root", true, "alice", errAuthorizationCanceled, false,
         true},
        {"root with the administrator's full name at the console", "root", true, "Alice Admin",
         errAuthorizationCanceled, false, true},
        {"root with a standard user at the console", "root", true, "bob", errAuthorizationCanceled, false,
         false},
        {"root while the login window owns the console", "root", true, "loginwindow",
         errAuthorizationCanceled, false, false},
        {"root while the console user cannot be looked up", "root", true, "alice", errAuthorizationCanceled,
         true, false},
        {"a user whose name only ends in root", "notroot", false, std::nullopt, errAuthorizationDenied, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error list is compared as a whole below, so a line left by an earlier case would
        // fail this one.
        freshLogger();
        atConsole(c.consoleUser);
        // Passing none clears the failure again, so it does not carry over into the next case.
        directory->fail(InMemoryAccountDirectory::Operation::allUserIdentities,
                        c.directoryFails ? std::optional<std::string>("no directory") : std::nullopt);
        EXPECT_EQ(Uninstaller::isUserAuthorized(c.gui, environment(c.user, c.status)), c.authorized);
        // A refusal leaves exactly one error line, and an authorized user leaves none.
        EXPECT_EQ(logger->messages("error"),
                  c.authorized ? Strings{}
                               : Strings{"Uninstaller: Cannot uninstall Quillmark. User is not authorized."});
    }
}

TEST_F(UninstallTest, TheAgentIsAskedInOrderAndEachRefusalEndsTheConversation) {
    // The expected calls stop at the step that refused. In the cases that go through, the argument
    // of prepareUninstallProcess equals gui, and unloadUIAgent appears for alice and bob but not
    // for root.
    const struct Case {
        const char* name;
        const char* user;
        bool allowed, silentAllowed, stopped, removeData, gui;
        OSStatus status;
        bool result;
        Strings calls;
        bool refusedStopLine;
    } cases[] = {
        {"the agent does not allow it",
         "bob",
         false,
         true,
         true,
         true,
         true,
         errAuthorizationSuccess,
         false,
         {"isUninstallAllowed"},
         false},
        {"a standard user who cancelled",
         "bob",
         true,
         false,
         true,
         true,
         true,
         errAuthorizationCanceled,
         false,
         {"isUninstallAllowed", "requestAdministratorRight"},
         false},
        {"a silent uninstall asks nobody",
         "bob",
         true,
         true,
         true,
         true,
         true,
         errAuthorizationCanceled,
         true,
         {"isUninstallAllowed", "stopForUninstall true", "unloadUIAgent", "prepareUninstallProcess true"},
         false},
        {"the agent does not stop",
         "bob",
         true,
         false,
         false,
         true,
         true,
         errAuthorizationSuccess,
         false,
         {"isUninstallAllowed", "requestAdministratorRight", "stopForUninstall true"},
         true},
        {"root keeps the UI agent's job alone",
         "root",
         true,
         false,
         true,
         true,
         false,
         errAuthorizationSuccess,
         true,
         {"isUninstallAllowed", "requestAdministratorRight", "stopForUninstall true",
          "prepareUninstallProcess false"},
         false},
        {"data kept",
         "alice",
         true,
         false,
         true,
         false,
         true,
         errAuthorizationSuccess,
         true,
         {"isUninstallAllowed", "requestAdministratorRight", "stopForUninstall false", "unloadUIAgent",
          "prepareUninstallProcess true"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshLogger();
        // Where there is a desktop, the case's own user is the one at the console.
        atConsole(c.gui ? std::optional<std::string>(c.user) : std::nullopt);
        // Replaced before the agent and the environment are made, because both take the pointer to
        // the log they write to.
        calls = std::make_shared<Calls>();
        FakeUninstallLink agent(calls);
        agent.allowed = c.allowed;
        agent.silentAllowed = c.silentAllowed;
        agent.stopped = c.stopped;
        EXPECT_EQ(Uninstaller::uninstall(agent, c.removeData, c.gui, environment(c.user, c.status)),
                  c.result);
        // The whole list is compared in order, so a call made after a refusal fails the test just
        // as a missing one does.
        EXPECT_EQ(calls->calls(), c.calls);
        // This line belongs to an agent that did not stop. The other refusals must not write it,
        // so that the log tells them apart.
        EXPECT_EQ(logged("info", "Uninstaller: Cannot uninstall Quillmark."), c.refusedStopLine);
    }
}

// The command's ends, as the person and the log see them.
class UninstallCommandTest : public UninstallTest {
  protected:
    // An exitStatus of none means that no exit was recorded, as after a started removal of the
    // extension or when the option is missing.
    struct End {
        std::optional<int> exitStatus;
        bool deactivated = false;
        Strings printed;
    };

    // Runs the command and waits for its end: an exit, the extension's
    // removal, or, when it ends at once, the queues drained.
    End run(Strings arguments, const std::string& user, OSStatus status, bool agentRuns) {
        UninstallCommandCollaborators collaborators;
        collaborators.arguments = std::move(arguments);
        collaborators.uninstaller = environment(user, status);
        // The command only looks at whether there is a process id, not at its value.
        collaborators.agentProcessFinder =
            std::make_shared<FixedAgentProcessFinder>(agentRuns ? std::optional<pid_t>(4242) : std::nullopt);
        // Only noted, so no removal takes place. withdrawDeactivation is left unset, and the
        // command therefore starts no timer in these runs.
        collaborators.deactivateExtension = [calls = calls] { calls->add("deactivateExtension"); };
        collaborators.print = [calls = calls](const std::string& line) { calls->add("print " + line); };
        // Records the status and returns, unlike std::exit. Steps that the command wrongly took
        // after an exit would therefore show up in the log.
        collaborators.exit = [calls = calls](int status) { calls->add("exit " + std::to_string(status)); };
        // Queues of the test's own, so the test's thread can block on them without holding up the
        // command.
        collaborators.mainQueue = mainQueue;
        collaborators.workQueue = workQueue;
        runUninstallCommand(link, std::move(collaborators));
        if (agentRuns) {
            // With an agent the outcome arrives through the queues after the call has returned, so
            // the last entry is awaited. Without an agent the command has finished by then.
            EXPECT_TRUE(calls->waitUntil([](const Strings& all) {
                return !all.empty() &&
                       (all.back().starts_with("exit") || all.back() == "deactivateExtension");
            }));
        }
        // The three calls follow the command's own path: the first lets the starting block queue
        // the conversation, the second lets the conversation queue its outcome, and the third
        // waits until the outcome is handled. Anything done after the awaited entry is therefore
        // in the log before it is read.
        mainQueue.sync([] {});
        workQueue.sync([] {});
        mainQueue.sync([] {});
        End end;
        for (const auto& call : calls->calls()) {
            if (call.starts_with("exit ")) {
                // The process can end only once, so a second recorded exit is a failure whatever
                // its status.
                EXPECT_FALSE(end.exitStatus) << "exits twice";
                // The status follows the five characters of the prefix: "exit 1" gives 1.
                end.exitStatus = std::stoi(call.substr(5));
            }
            if (call == "deactivateExtension") end.deactivated = true;
            if (call.starts_with("print ")) end.printed.push_back(call.substr(6));
        }
        return end;
    }
    // Lies under the temporary root, so the command works on the test's own tree.
    fs::path bundle() const { return root.path() / "Applications/Quillmark.app"; }
    // Puts a file below nested folders, so the removal has a tree to go through and a test can see
    // whether its content survived.
    void installBundle() const {
        fs::create_directories(bundle() / "Contents/MacOS");
        std::ofstream(bundle() / "Contents/MacOS/Quillmark") << "program";
    }

    DispatchQueue mainQueue{"com.quillmark.tests.uninstall-main"};
    DispatchQueue workQueue{"com.quillmark.tests.uninstall-work"};
    const std::string program = "/Applications/Quillmark.app/Contents/MacOS/Quillmark";
};

// Each case names the whole visible outcome: the exit status, the printed lines, the alerts and
// the errors. A failure reaches the person either as the alert or as the printed notice, not as
// both.
TEST_F(UninstallCommandTest, EachEndOfTheCommandWithAnAgentRunning) {
    const std::string notice =
        "Quillmark Uninstall failed: User is not root or not authorized, or Quillmark Agent refused to stop.";
    const Alert alert{"Quillmark Uninstall failed",
                      "There was an error uninstalling Quillmark. Cannot obtain admin rights.",
                      AlertStyle::critical};
    // A missing authorization leaves two error lines, the uninstaller's and then the command's. A
    // refusal by the agent leaves only the command's line.
    const struct Case {
        const char* name;
        const char* user;
        std::optional<std::string> consoleUser;
        OSStatus status;
        bool allowed, silentAllowed, stopped;
        std::optional<int> exitStatus;
        bool deactivated;
        Strings printed;
        std::vector<Alert> alerts;
        Strings errors;
    } cases[] = {
        {"everything succeeds",
         "alice",
         "alice",
         errAuthorizationSuccess,
         true,
         false,
         true,
         std::nullopt,
         true,
         {},
         {},
         {}},
        {"a standard user at the desktop cancels the dialog",
         "bob",
         "bob",
         errAuthorizationCanceled,
         true,
         false,
         true,
         1,
         false,
         {},
         {alert},
         {"Uninstaller: Cannot uninstall Quillmark. User is not authorized.",
          "Application: There was an error uninstalling Quillmark. Cannot obtain admin rights. User: bob"}},
        {"a standard user without a desktop",
         "bob",
         std::nullopt,
         errAuthorizationDenied,
         true,
         false,
         true,
         1,
         false,
         {notice},
         {},
         {"Uninstaller: Cannot uninstall Quillmark. User is not authorized.",
          "Application: There was an error uninstalling Quillmark. Cannot obtain admin rights. User: bob"}},
        {"root from a remote shell, the agent refuses to stop",
         "root",
         std::nullopt,
         errAuthorizationDenied,
         true,
         false,
         false,
         1,
         false,
         {notice},
         {},
         {"Application: There was an error uninstalling Quillmark. Cannot obtain admin rights. User: root"}},
        {"root at a desktop, the agent does not allow it",
         "root",
         "alice",
         errAuthorizationSuccess,
         false,
         false,
         true,
         1,
         false,
         {notice},
         {},
         {"Application: There was an error uninstalling Quillmark. Cannot obtain admin rights. User: root"}},
        {"the server allows a silent uninstall",
         "bob",
         "bob",
         errAuthorizationCanceled,
         true,
         true,
         true,
         std::nullopt,
         true,
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A recorder for this case alone, in place until the end of the loop's body, so alerts do
        // not add up from case to case.
        auto caseAlerts = std::make_shared<test::RecordingAlertPresenter>();
        AlertDialogs::Scoped scoped(caseAlerts);
        freshLogger();
        calls = std::make_shared<Calls>();
        // Built after the new log, which it is given, and before the answers below are set on it.
        link = std::make_shared<FakeUninstallLink>(calls);
        link->allowed = c.allowed;
        link->silentAllowed = c.silentAllowed;
        link->stopped = c.stopped;
        atConsole(c.consoleUser);
        const End end = run({program, "-uninstall"}, c.user, c.status, true);
        EXPECT_EQ(end.exitStatus, c.exitStatus);
        EXPECT_EQ(end.deactivated, c.deactivated);
        EXPECT_EQ(end.printed, c.printed);
        EXPECT_EQ(caseAlerts->alerts(), c.alerts);
        EXPECT_EQ(logger->messages("error"), c.errors);
        // The command says that it was called before anything else, so this is the first info line
        // in the failing cases too.
        EXPECT_EQ(logger->messages("info").front(),
                  "Application: Uninstall command received. Uninstalling...");
        // The agent is stopped only for someone allowed to, and prepares the
        // removal only once stopped.
        const auto all = calls->calls();
        const bool askedToStop = std::find(all.begin(), all.end(), "stopForUninstall true") != all.end();
        // Works out from the inputs who counts as authorized in this table. Bob, who cancelled,
        // counts when the uninstall may be silent, and root with a denied right counts because
        // nobody is at the console.
        const bool authorized = c.silentAllowed || c.status == errAuthorizationSuccess ||
                                (std::string(c.user) == "root" && !c.consoleUser);
        // Root whose agent refuses to stop was still asked to, so the call is expected there even
        // though the command fails.
        EXPECT_EQ(askedToStop, c.allowed && authorized);
        // The argument tells whether somebody is at the console. With alice there,
        // "prepareUninstallProcess true" must be in the log exactly when the extension's removal
        // was started.
        EXPECT_EQ(std::find(all.begin(), all.end(),
                            "prepareUninstallProcess " + std::string(c.consoleUser ? "true" : "false")) !=
                      all.end(),
                  c.deactivated);
    }
}

// The removal of the extension failed after an uninstall had stopped the
// agent and unloaded the UI agent's job of the user's session: the session
// went on without its UI agent until the next login. The agent is told
// first, then the job the uninstall took down is loaded again; root's
// uninstall took none down and loads none.
TEST_F(UninstallCommandTest, AFailedRemovalTellsTheAgentAndLoadsTheUIAgentsJobItHadUnloaded) {
    // Alice is at the console in both cases. Root's preparation therefore also says true, yet no
    // job is unloaded or loaded, because that depends on the user who runs the command.
    const struct Case {
        const char* user;
        Strings calls;
    } cases[] = {
        {"alice",
         {"isUninstallAllowed", "requestAdministratorRight", "stopForUninstall true", "unloadUIAgent",
          "prepareUninstallProcess true", "deactivateExtension", "uninstallFailed", "loadUIAgent"}},
        {"root",
         {"isUninstallAllowed", "requestAdministratorRight", "stopForUninstall true",
          "prepareUninstallProcess true", "deactivateExtension", "uninstallFailed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        calls = std::make_shared<Calls>();
        link = std::make_shared<FakeUninstallLink>(calls);
        atConsole("alice");
        auto uninstaller = environment(c.user, errAuthorizationSuccess);
        // Set before recoverFromFailedRemoval() is called, because that function keeps its own
        // copy of the environment.
        uninstaller.loadUIAgent = [calls = calls] { calls->add("loadUIAgent"); };
        const auto recover = recoverFromFailedRemoval(link, uninstaller);
        UninstallCommandCollaborators collaborators;
        collaborators.arguments = {program, "-uninstall"};
        collaborators.uninstaller = uninstaller;
        collaborators.agentProcessFinder = std::make_shared<FixedAgentProcessFinder>(4242);
        // The deactivation's failure, as the installer reports it.
        collaborators.deactivateExtension = [calls = calls, recover] {
            calls->add("deactivateExtension");
            // Runs on the command's main queue within the handling of the outcome, and waits there
            // for the fake agent's answer.
            recover();
        };
        collaborators.exit = [calls = calls](int status) { calls->add("exit " + std::to_string(status)); };
        collaborators.mainQueue = mainQueue;
        collaborators.workQueue = workQueue;
        runUninstallCommand(link, std::move(collaborators));
        const auto last = c.calls.back();
        // Waits for the last expected call of the case, which is loadUIAgent for alice and
        // uninstallFailed for root.
        EXPECT_TRUE(calls->waitUntil([&](const Strings& all) { return !all.empty() && all.back() == last; }));
        // Lets the queues run dry, so that a call too many, such as root loading a job, would be
        // in the log before the comparison.
        mainQueue.sync([] {});
        workQueue.sync([] {});
        mainQueue.sync([] {});
        // No exit is in either list: the command itself does not end the process once the removal
        // was started.
        EXPECT_EQ(calls->calls(), c.calls);
    }
}

// The whole removal as the program wires it, the system played by the test
// on a manual clock that stands still from the agent's start of the
// uninstaller on. A deactivation put off to a restart, or one completing at
// 110 s, after the uninstaller stopped waiting for the agent, ended the agent
// alone (at the restart, or when the approval was answered) and left the
// rest of the product installed with nothing enforcing. Either now leaves the
// extension asked to stay active and the agent told that the uninstall failed
// (it enforces at once), and the command ends with 1; a removal completed
// within the wait still ends it with 0 and takes the application's settings.
TEST_F(UninstallCommandTest, AnUninstallEndsRemovedOrWithTheAgentEnforcingWhateverTheSystemDoesLater) {
    using Kind = OSSystemExtensionRequest::Kind;
    using Result = OSSystemExtensionRequestResult;
    // The time of the system's report is counted from the agent's start of the uninstaller. The
    // expected requests show whether the extension was asked to become active again after its
    // deactivation.
    const struct Case {
        const char* name;
        std::chrono::seconds reportedAt;
        Result result;
        int status;
        std::vector<Kind> requests;
    } cases[] = {
        {"completed at 100 s", 100s, Result::completed, 0, {Kind::deactivation}},
        {"put off to a restart",
         30s,
         Result::willCompleteAfterReboot,
         1,
         {Kind::deactivation, Kind::activation}},
        {"completing at 110 s", 110s, Result::completed, 1, {Kind::deactivation, Kind::activation}},
    };
    // The cases lie on either side of this wait, at 100 s and 110 s. With another value they would
    // no longer test what they are named for.
    ASSERT_EQ(kUninstallerAgentWait, 105s);
    test::ScopedConfigurationService filterConfiguration;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        freshLogger();
        // Installed before the command runs, so the noted preparation time and the timers use the
        // same clock.
        const auto clock = std::make_shared<ManualClock>();
        ScopedClock scopedClock(clock);
        calls = std::make_shared<Calls>();
        link = std::make_shared<FakeUninstallLink>(calls);
        // With nobody at the console, the command treats root as being without a desktop.
        atConsole(std::nullopt);
        const auto driver = std::make_shared<sysext::Driver>();
        const auto uninstaller = environment("root", errAuthorizationSuccess);
        // The command and the extension's reactions share this function, so an exit from either
        // side is counted in the same log.
        const auto exit = [calls = calls](int status) { calls->add("exit " + std::to_string(status)); };
        // The recovery for a failed removal and the cleaning of the settings after a successful
        // one are both handed over here, so the log shows which of the two ran.
        const auto extension = AgentExtensionActivation::create(
            {}, exit,
            {std::make_shared<OSSystemExtensionManager>(driver), std::make_shared<NEFilterManager>(),
             mainQueue, bundle().string()},
            recoverFromFailedRemoval(link, uninstaller), uninstaller.removeApplicationSettings);
        UninstallCommandCollaborators collaborators;
        collaborators.arguments = {program, "-uninstall"};
        collaborators.uninstaller = uninstaller;
        collaborators.agentProcessFinder = std::make_shared<FixedAgentProcessFinder>(4242);
        collaborators.deactivateExtension = [extension] { extension->uninstall(); };
        // Connects the command's timer with the activation object, as a pass through the whole
        // time limit needs both.
        collaborators.withdrawDeactivation = [extension](const std::string& why) {
            extension->withdrawUninstall(why);
        };
        collaborators.exit = exit;
        collaborators.mainQueue = mainQueue;
        collaborators.workQueue = workQueue;
        runUninstallCommand(link, std::move(collaborators));
        ASSERT_TRUE(driver->waitForRequests(1));
        // Kept now, because lastRequest() returns the activation once the removal has been given
        // up.
        const auto deactivation = driver->lastRequest();
        // Looks for the exit anywhere in the log, since other calls may be recorded around it.
        const auto exited = [&](int status) {
            return calls->waitUntil([status](const Strings& all) {
                return std::find(all.begin(), all.end(), "exit " + std::to_string(status)) != all.end();
            });
        };

        // The late report needs the time limit to pass first, so the clock is moved in three
        // steps: to 104.999 s, to 105 s and then by the remaining 5 s to 110 s.
        if (c.reportedAt > kUninstallerAgentWait) {
            clock->advance(kUninstallerAgentWait - 1ms);
            // Lets the command's outcome block finish and runs what is already due, so that the
            // count below is not read too early.
            mainQueue.sync([] {});
            EXPECT_EQ(driver->requests().size(), 1u) << "given up before the uninstaller's wait ended";
            clock->advance(1ms);
            // The exit with 1 has to come from the time limit alone, since the system has not
            // reported anything yet.
            ASSERT_TRUE(exited(1));
            clock->advance(c.reportedAt - kUninstallerAgentWait);
        } else {
            clock->advance(c.reportedAt);
        }
        // In the last case this completion arrives after the removal was given up, and it must not
        // turn the end into a success.
        sysext::Driver::complete(deactivation, c.result);
        if (c.status == 0) {
            // Said once the end is on the clock.
            ASSERT_TRUE(logger->waitFor("info", "Application: Quillmark Agent uninstalled."));
            // A completed removal exits only after this delay, and the clock moves only when the
            // test moves it.
            clock->advance(SystemExtensionInstallationReactions::terminationDelay);
        }
        ASSERT_TRUE(exited(c.status));
        // Whatever the system answers the activation, and once every timer is done.
        if (driver->requests().size() > 1) sysext::Driver::complete(driver->lastRequest());
        // Takes the clock past the time limit in the other cases too. After the removal completed
        // at 100 s, the withdrawal still fires here and must neither ask for an activation nor
        // exit again.
        clock->advance(kUninstallerAgentWait);
        // The second call waits for blocks that were queued while the first round ran.
        mainQueue.sync([] {});
        mainQueue.sync([] {});

        std::vector<Kind> kinds;
        // Collects the kinds in the order of submission, so an activation before the deactivation
        // would fail as well.
        for (const auto& request : driver->requests()) kinds.push_back(request->kind());
        EXPECT_EQ(kinds, c.requests);
        const auto all = calls->calls();
        const auto count = [&](const std::string& call) { return std::count(all.begin(), all.end(), call); };
        EXPECT_EQ(count("exit " + std::to_string(c.status)), 1) << ::testing::PrintToString(all);
        // With only 0 and 1 in use, 1 - status is the opposite end: a removal that exits with 0
        // must not also exit with 1.
        EXPECT_EQ(count("exit " + std::to_string(1 - c.status)), 0) << ::testing::PrintToString(all);
        // The two calls exclude each other: the agent is told of a failure, or the settings are
        // removed after a success.
        EXPECT_EQ(count("uninstallFailed"), c.status == 1 ? 1 : 0);
        EXPECT_EQ(count("removeApplicationSettings"), c.status == 0 ? 1 : 0);
    }
}

TEST_F(UninstallCommandTest, WithoutTheOptionNothingHappens) {
    // The runs below are root's without an agent, the path that deletes the bundle, so a wrongly
    // accepted option would show as a missing bundle.
    installBundle();
    // Near misses in spelling and dashes do not count as the option. The empty list shows that a
    // missing program path does no harm either.
    for (const Strings& arguments :
         {Strings{program}, Strings{program, "-uninstal"}, Strings{program, "uninstall"},
          Strings{program, "--uninstall"}, Strings{}}) {
        const End end = run(arguments, "root", errAuthorizationSuccess, false);
        EXPECT_FALSE(end.exitStatus);
        EXPECT_TRUE(calls->calls().empty());
        // The option is looked for before the first log line is written, so even the info line is
        // missing.
        EXPECT_TRUE(logger->lines().empty());
        EXPECT_TRUE(fs::exists(bundle()));
    }
}

TEST_F(UninstallCommandTest, WithoutAnAgentOnlyRootRemovesTheBundleAndThenExits) {
    installBundle();
    // The hint names the program exactly as it was started.
    End end = run({"./Quillmark", "-customApi", "x", "-uninstall"}, "bob", errAuthorizationSuccess, false);
    EXPECT_EQ(end.exitStatus, 1);
    // The hint holds the program and the option alone; "-customApi x" is left out.
    EXPECT_EQ(end.printed, Strings{"You need to run this as root: 'sudo ./Quillmark -uninstall'"});
    EXPECT_EQ(logger->messages("error"),
              Strings{"Application: Uninstall failed: Uninstallation was launched as bob"});
    // Checks the file deep inside the bundle, so a partly done removal would be noticed.
    EXPECT_TRUE(fs::exists(bundle() / "Contents/MacOS/Quillmark"));

    // Starts the second half with an empty recording and an empty log, because both are compared
    // as whole lists below.
    freshLogger();
    calls = std::make_shared<Calls>();
    end = run({program, "-uninstall"}, "root", errAuthorizationSuccess, false);
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_TRUE(end.printed.empty());
    EXPECT_TRUE(alerts->alerts().empty());
    // Asks about the path itself without following a link, so a link left in the bundle's place
    // would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundle())));
    // The folder that held the bundle stays.
    EXPECT_TRUE(fs::exists(root.path() / "Applications"));
    EXPECT_EQ(logger->messages("debug"), Strings{"Application: Uninstall, no Agent found. Removing bundle"});
    EXPECT_TRUE(logger->messages("error").empty());
    // Neither the agent nor the authorization was asked anything.
    EXPECT_EQ(calls->calls(), Strings{"exit 0"});
}

TEST_F(UninstallCommandTest, TheBundleRemovalNeverFollowsALink) {
    const test::TemporaryDirectory outside;
    // Makes a folder outside the temporary root with one file in it. If that file is still there
    // afterwards, the removal did not go through the link.
    const auto keep = [&](const std::string& name) {
        fs::create_directories(outside.path() / name);
        std::ofstream(outside.path() / name / "keep") << "keep";
        return outside.path() / name;
    };
    const struct Case {
        const char* name;
        // Builds the layout of the case; called after the cleaning, so each case starts without
        // the previous one's links.
        std::function<void()> plant;
        std::optional<int> exitStatus;
    } cases[] = {
        {"the bundle swapped for a link",
         [&] {
             fs::create_directories(root.path() / "Applications");
             // The link takes the place of the bundle itself, so removing the link is a complete
             // removal and ends with 0.
             fs::create_directory_symlink(keep("target"), bundle());
         },
         0},
        {"a link inside the bundle",
         [&] {
             installBundle();
             // Covers a link to a folder here and a link to a file in the next line, both of which
             // must go while their target stays.
             fs::create_directory_symlink(keep("target"), bundle() / "Contents/Resources");
             fs::create_symlink(outside.path() / "target/keep", bundle() / "Contents/file");
         },
         0},
        {"the applications folder swapped for a link",
         [&] {
             const auto elsewhere = keep("elsewhere");
             fs::create_directories(elsewhere / "Quillmark.app");
             std::ofstream(elsewhere / "Quillmark.app/keep") << "keep";
             // Here the link lies on the way to the bundle. Going through it would delete a bundle
             // elsewhere, so the removal has to fail with 1.
             fs::create_directory_symlink(elsewhere, root.path() / "Applications");
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link without following it, so a folder swapped for a link by the
        // previous case is cleaned up the same way.
        fs::remove_all(root.path() / "Applications");
        fs::remove_all(outside.path() / "target");
        fs::remove_all(outside.path() / "elsewhere");
        c.plant();
        freshLogger();
        calls = std::make_shared<Calls>();
        const End end = run({program, "-uninstall"}, "root", errAuthorizationSuccess, false);
        EXPECT_EQ(end.exitStatus, c.exitStatus);
        if (c.exitStatus == 0) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(bundle())));
            // The bundle is gone, yet the content behind the link is untouched.
            EXPECT_TRUE(fs::exists(outside.path() / "target/keep"));
            EXPECT_TRUE(logger->messages("error").empty());
        } else {
            // The bundle behind the swapped folder must have kept its file.
            EXPECT_TRUE(fs::exists(outside.path() / "elsewhere/Quillmark.app/keep"));
            ASSERT_EQ(logger->messages("error").size(), 1u);
            EXPECT_TRUE(logger->messages("error").front().starts_with("Application: Uninstall failed: "));
            // The message must be longer than its fixed beginning, which means that it gives the
            // reason for the failure.
            EXPECT_GT(logger->messages("error").front().size(),
                      std::string("Application: Uninstall failed: ").size());
        }
    }
}

}  // namespace uninstall_command_tests
}  // namespace qm::app

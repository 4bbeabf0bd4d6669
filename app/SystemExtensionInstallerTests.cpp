/*
 * Drives the installer from the main thread against a scripted platform: a driver that holds the
 * submitted requests, a manual clock, a recording logger and a recording alert presenter. A test
 * calls install or uninstall, then answers the request through the driver with a completion, a
 * failure or a replacement offer. The installer's callbacks come back on the main queue, so the
 * test has to run that queue before it looks at their effects. The installer reports outcomes to
 * the reactions object, whose actions the fixture replaces by counters. A request must be answered
 * or withdrawn before the next one is asked for, since the installer holds one at a time.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/SystemExtensionInstallationReactions.h"
#include "app/SystemExtensionInstaller.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/network-extension/testing/ScopedConfigurationService.h"
#include "platform/system-extensions/SystemExtensionDriver.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ui/AlertDialogs.h"
#include "shared/ui/testing/RecordingAlertPresenter.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::app {
namespace {

using Action = OSSystemExtensionReplacementAction;

// The agent's side of the stop question: answers at once, or keeps the
// request for the test to answer (from another thread) or never.
class ScriptedAgentLink final : public AgentUpdateStopping {
  public:
    // With silent the request stays unanswered in requests_, where a test can complete it later
    // from a thread of its choice.
    enum class Mode { yes, no, silent };
    explicit ScriptedAgentLink(Mode mode) : mode(mode) {}

    // Records the question first, so a test can find it in each mode. With yes or no the helper
    // thread is joined before the return, so the request is already answered when the caller gets
    // control back; with silent the caller is left to its timeout.
    void stopForUpdate(std::shared_ptr<StopForUpdateRequest> request) override {
        {
            // The lock covers the push alone. It is released before the waiters are woken and
            // before the reply, so neither has to contend for it.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        asked_.notify_all();
        if (mode == Mode::silent) return;
        // The reply comes on the transport's thread, never the waiting one.
        std::thread([request, yes = mode == Mode::yes] { request->complete(yes); }).join();
    }
    // Returns a copy, since another thread may append to the list while the caller reads it.
    std::vector<std::shared_ptr<StopForUpdateRequest>> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // Waits in real time, not on the manual clock, so it ends even when nobody advances the clock.
    // The predicate is tested before sleeping, so requests that came before the call count too.
    // False means that fewer than count arrived within 20 seconds.
    bool waitForRequests(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return asked_.wait_for(lock, std::chrono::seconds(20), [&] { return requests_.size() >= count; });
    }

    std::atomic<Mode> mode;

  private:
    // Mutable because the const readers lock and wait as well.
    mutable std::mutex mutex_;
    mutable std::condition_variable asked_;
    std::vector<std::shared_ptr<StopForUpdateRequest>> requests_;
};

constexpr const char* agentId = "com.quillmark.app.agent";

class InstallerFixture : public ::testing::Test {
  protected:
    // The installer keeps both as weak pointers, so the fixture's own members must hold them for
    // the whole test. The delegate is set here and not at creation because the reactions object
    // takes the finished installer as an argument.
    InstallerFixture() {
        installer->setAppCommunication(link);
        installer->setInstallationDelegate(reactions);
    }

    // Offers a replacement and runs the main queue until it is answered.
    Action decide(const OSSystemExtensionProperties& existing,
                  const OSSystemExtensionProperties& replacement) {
        // The request slot must be free at this point. While a request is in flight install() is
        // refused, and lastRequest() would then return the earlier request.
        installer->install();
        const auto request = driver->lastRequest();
        auto answer = sysext::Driver::offerReplacement(request, existing, replacement);
        // The decision runs on the main queue, which is this thread, so a plain wait on the future
        // would block the very thread that has to produce the answer. Polling with a zero timeout
        // lets the loop run in between. EXPECT is used because the ASSERT macros cannot return
        // from a function with a value.
        EXPECT_TRUE(runMainLoopUntil(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    }
    std::vector<std::string> lines(const std::string& level) const { return logger->messages(level); }
    // Compares whole messages, not parts of them, and looks through everything the logger returns
    // for the level, so the order of the lines does not matter.
    bool hasLine(const std::string& level, const std::string& message) const {
        for (const auto& line : logger->messages(level))
            if (line == message) return true;
        return false;
    }
    // Runs what the main queue holds now, and what that queues.
    static void settle() { drainMainQueue(); }

    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse. The temporary root comes before the bundle path made from it, and the scoped clock,
    // logger and alerts are in place before the installer exists and stay until it is released.
    test::TemporarySystemRoot root;
    test::ScopedConfigurationService filterConfiguration;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<test::RecordingAlertPresenter> alerts = std::make_shared<test::RecordingAlertPresenter>();
    AlertDialogs::Scoped scopedAlerts{alerts};
    std::shared_ptr<sysext::Driver> driver = std::make_shared<sysext::Driver>();
    std::shared_ptr<NEFilterManager> filter = std::make_shared<NEFilterManager>();
    std::string bundle = (root.path() / "Applications/Quillmark.app").string();
    // Takes the driver, filter and bundle path declared above, so it must stay below them. The
    // empty optional selects the main queue for callbacks, which is why the tests have to run that
    // queue.
    std::shared_ptr<SystemExtensionInstaller> installer = SystemExtensionInstaller::create(
        agentId, {std::make_shared<OSSystemExtensionManager>(driver), filter, std::nullopt, bundle});
    std::shared_ptr<ScriptedAgentLink> link =
        std::make_shared<ScriptedAgentLink>(ScriptedAgentLink::Mode::yes);
    // Shared with the actions, which run on other queues and may outlive a test.
    std::shared_ptr<std::atomic<int>> starts = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);
    // A shorthand for the counter behind the shared pointer. It stays valid because the pointer is
    // never set to another object.
    std::atomic<int>& communicationStarts = *starts;
    std::atomic<int>& terminations = *ends;
    // Holds -1 until the termination action runs, so a status of 0 cannot be mistaken for no
    // termination at all.
    std::shared_ptr<std::atomic<int>> endStatus = std::make_shared<std::atomic<int>>(-1);
    // How many alerts were shown when a failed removal was reported; -1: never reported.
    std::shared_ptr<std::atomic<int>> removalFailedAtAlerts = std::make_shared<std::atomic<int>>(-1);
    // How often the extension was reported removed.
    std::shared_ptr<std::atomic<int>> removals = std::make_shared<std::atomic<int>>(0);
    // The actions capture copies of the shared pointers and not the fixture itself, so a late call
    // still writes to live counters.
    std::shared_ptr<SystemExtensionInstallationReactions> reactions =
        std::make_shared<SystemExtensionInstallationReactions>(
            installer, SystemExtensionInstallationReactions::Actions{
                           [starts = starts] { ++*starts; },
                           [ends = ends, status = endStatus](int code) {
                               *status = code;
                               // Counted after the status is stored, so a test that sees the count
                               // rise reads the status that belongs to it.
                               ++*ends;
                           },
                           [told = removalFailedAtAlerts, alerts = alerts] {
                               *told = static_cast<int>(alerts->alerts().size());
                           },
                           [removed = removals] { ++*removed; }});
};

// The versions count as equal only when build and short version both match; the paths /x and /y
// differ even in the equal case. There is no greater-or-less test: from 120 (4.2) both 120 (4.3)
// and 119 (4.2) are replaced, provided the agent agrees.
TEST_F(InstallerFixture, ReplacementDecisionTable) {
    const OSSystemExtensionProperties active{agentId, "120", "4.2", "/x"};
    // One offer with its expected outcome. A cancelled replacement leaves the state at installed,
    // since the running extension stays. The count of stop requests is 0 for two different
    // reasons: equal versions need no question, and a missing link has nobody to ask.
    struct Case {
        const char* name;
        OSSystemExtensionProperties offered;
        std::optional<ScriptedAgentLink::Mode> agent;  // none: the link is gone
        Action action;
        std::size_t stopRequests;
        SystemExtensionState state;
        std::string level;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"equal versions",
         {agentId, "120", "4.2", "/y"},
         ScriptedAgentLink::Mode::yes,
         Action::cancel,
         0,
         SystemExtensionState::installed,
         "debug",
         "System Extension Installer: Got System Extension upgrade request, versions are equal - cancel "
         "request"},
        {"only the short version differs",
         {agentId, "120", "4.3", "/y"},
         ScriptedAgentLink::Mode::yes,
         Action::replace,
         1,
         SystemExtensionState::updating,
         "info",
         "System Extension Installer: Got System Extension upgrade request, replacing..."},
        {"a downgrade of the build",
         {agentId, "119", "4.2", "/y"},
         ScriptedAgentLink::Mode::yes,
         Action::replace,
         1,
         SystemExtensionState::updating,
         "info",
         "System Extension Installer: Got System Extension upgrade request, replacing..."},
        {"the agent refuses",
         {agentId, "121", "4.2", "/y"},
         ScriptedAgentLink::Mode::no,
         Action::cancel,
         1,
         SystemExtensionState::installed,
         "error",
         "System Extension Installer: Failed to stop Quillmark Agent to update. Canceling..."},
        {"no link",
         {agentId, "121", "4.3", "/y"},
         std::nullopt,
         Action::cancel,
         0,
         SystemExtensionState::installed,
         "error",
         "System Extension Installer: Failed to stop Quillmark Agent to update. App communication is nil. "
         "Canceling..."},
    };
    // The cases share one installer and run in sequence, so each has to leave it ready for the
    // next request.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made even for the case without a link, so that the count of its requests can be checked
        // as 0. The installer holds it weakly, so this local pointer must live until the decision
        // is made.
        auto caseLink = std::make_shared<ScriptedAgentLink>(c.agent.value_or(ScriptedAgentLink::Mode::yes));
        installer->setAppCommunication(c.agent ? std::weak_ptr<AgentUpdateStopping>(caseLink)
                                               : std::weak_ptr<AgentUpdateStopping>());
        EXPECT_EQ(decide(active, c.offered), c.action);
        EXPECT_EQ(caseLink->requests().size(), c.stopRequests);
        // Read before the platform reports on the request, as that report may move the state on
        // from updating.
        EXPECT_EQ(installer->state(), c.state);
        EXPECT_TRUE(hasLine(c.level, c.line)) << c.line;
        // The decision freed the slot, and the platform's report ends the case.
        sysext::Driver::complete(driver->lastRequest());
        settle();
    }
}

// A cancelled replacement is still a successful installation: the platform completes the request
// afterwards, and that completion is what starts communication with the agent.
TEST_F(InstallerFixture, EqualVersionsCompleteAsInstalledAndStartTheLink) {
    EXPECT_EQ(decide({agentId, "1", "1.0", ""}, {agentId, "1", "1.0", ""}), Action::cancel);
    EXPECT_TRUE(link->requests().empty()) << "no stop request reaches the agent";
    sysext::Driver::complete(driver->lastRequest());
    EXPECT_TRUE(runMainLoopUntil([&] { return communicationStarts == 1; }));
    EXPECT_TRUE(hasLine("info", "Application: Quillmark Agent installed successfully."));
    EXPECT_EQ(installer->state(), SystemExtensionState::installed);
}

TEST_F(InstallerFixture, ASilentAgentTimesOutAfterTwentySecondsOnTheBlockedMainThreadAndALateYesIsDropped) {
    link->mode = ScriptedAgentLink::Mode::silent;
    std::promise<void> decided;
    // Written by the clock thread and read by the main thread, hence atomic.
    std::atomic<std::uint64_t> askedAt{0};
    // The main thread blocks inside the decision; time moves from here, a
    // second at a time, until the decision is made.
    std::thread time([&, decidedFuture = decided.get_future()] {
        // Without a question there is no wait to time out, so the clock is left alone.
        if (!link->waitForRequests(1)) return;
        // Taken before the first advance, so the measured span cannot come out shorter than the
        // time the installer really waited.
        askedAt = clock->uptimeNanoseconds();
        // Each step moves the clock by one second and then gives the blocked thread up to 20 ms of
        // real time to react. The limit of 600 steps, ten simulated minutes or about 12 real
        // seconds, ends the thread even if no decision is ever made.
        for (int i = 0; i < 600; ++i) {
            clock->advance(std::chrono::seconds(1));
            if (decidedFuture.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return;
        }
    });
    const Action first = decide({agentId, "1", "1.0", ""}, {agentId, "2", "2.0", ""});
    const std::uint64_t decidedAt = clock->uptimeNanoseconds();
    // Lets the clock thread leave its loop early; the join below would otherwise last until the
    // 600 steps are used up.
    decided.set_value();
    time.join();
    EXPECT_EQ(first, Action::cancel);
    EXPECT_TRUE(hasLine(
        "error",
        "System Extension Installer: Request to Quillmark Agent to stop has timed out. Canceling..."));
    // Only the lower bound, 20,000,000,000 ns, is checked. The clock may advance another step or
    // more before the main thread has read it, so an exact match would depend on scheduling.
    EXPECT_GE(decidedAt - askedAt,
              std::chrono::nanoseconds(SystemExtensionInstaller::stopForUpdateTimeout).count());

    // The agent's yes to the abandoned question arrives now: it must not
    // answer the next one.
    ASSERT_EQ(link->requests().size(), 1u);
    // False shows that the request was closed by the timeout and takes no further answer.
    EXPECT_FALSE(link->requests()[0]->complete(true));
    sysext::Driver::complete(driver->lastRequest());
    settle();

    // The link is still silent and the main thread will be blocked, so the answer has to come from
    // a separate thread. The list still holds the abandoned request, so the new one is the second,
    // at index 1. The clock no longer moves here, so the wait ends by this answer and not by a
    // timeout.
    std::thread agent([&] {
        if (link->waitForRequests(2)) link->requests()[1]->complete(false);
    });
    const Action second = decide({agentId, "1", "1.0", ""}, {agentId, "2", "2.0", ""});
    agent.join();
    // Both decisions are cancel, so the action alone cannot tell a refusal from a timeout. The log
    // line checked next does: the first decision logged the timeout, this one the refusal.
    EXPECT_EQ(second, Action::cancel);
    EXPECT_TRUE(hasLine("error",
                        "System Extension Installer: Failed to stop Quillmark Agent to update. Canceling..."))
        << "the second decision waited for its own answer";
}

// A refused uninstall still calls its completion, and does so before it returns, as no queue is
// run in between. The refusal leaves the pending installation alone: one request at the driver and
// the state still installing. An uninstall is refused with the same line as an install.
TEST_F(InstallerFixture, ASecondRequestWhileOneIsInFlightIsRefused) {
    installer->install();
    installer->install();
    bool uninstallDone = false;
    installer->uninstall(true, [&] { uninstallDone = true; });
    EXPECT_TRUE(uninstallDone);
    EXPECT_EQ(driver->requests().size(), 1u);
    const auto refused =
        "System Extension Installer: Cannot install System Extension com.quillmark.app.agent, "
        "there is request already in progress";
    EXPECT_EQ(lines("error"), (std::vector<std::string>{refused, refused}));
    EXPECT_EQ(installer->state(), SystemExtensionState::installing);
}

TEST_F(InstallerFixture, ApprovalIsLoggedWithTheIdentifierTwiceAndAStrangersRequestIsNamedUnexpected) {
    installer->install();
    sysext::Driver::needUserApproval(driver->lastRequest());
    const auto stranger =
        OSSystemExtensionRequest::activationRequestForExtension("com.example.other", DispatchQueue::main());
    // The installer is made the delegate of a request it never submitted, so it has to tell the
    // two apart by the identifier.
    stranger->setDelegate(installer);
    sysext::Driver::needUserApproval(stranger);
    settle();
    EXPECT_TRUE(hasLine("info",
                        "System Extension Installer: System Extension com.quillmark.app.agent activation "
                        "waits for approval: com.quillmark.app.agent"));
    EXPECT_TRUE(hasLine(
        "error",
        "System Extension Installer: System Extension com.example.other unexpected request activation"));
    // Waiting for approval does not end a request: it can still complete and start the link as
    // usual.
    sysext::Driver::complete(driver->lastRequest());
    EXPECT_TRUE(runMainLoopUntil([&] { return communicationStarts == 1; }));
}

TEST_F(InstallerFixture, ARebootResultAlertsAndLeavesTheLinkAlone) {
    installer->install();
    sysext::Driver::complete(driver->lastRequest(), OSSystemExtensionRequestResult::willCompleteAfterReboot);
    EXPECT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }));
    EXPECT_EQ(alerts->alerts(), (std::vector<Alert>{{"Reboot required",
                                                     "Reboot required to complete installing Quillmark Agent",
                                                     AlertStyle::informational}}));
    EXPECT_TRUE(hasLine(
        "info", "System Extension Installer: System Extension com.quillmark.app.agent activation result: 1"));
    EXPECT_EQ(installer->state(), SystemExtensionState::installed);
    // Runs whatever is still queued first; otherwise a start that had not run yet would also read
    // as 0.
    settle();
    EXPECT_EQ(communicationStarts, 0);
}

TEST_F(InstallerFixture, AFailedUpdateRecoversByDeactivatingAndAFailedRecoveryAsksForAReboot) {
    // The successful recovery goes first because it raises no alert. The failing pass waits for a
    // list that is no longer empty, and an earlier alert would end that wait at once.
    for (const bool recoveryFails : {false, true}) {
        SCOPED_TRACE(recoveryFails);
        const std::size_t before = driver->requests().size();
        ASSERT_EQ(decide({agentId, "1", "1.0", ""}, {agentId, "2", "2.0", ""}), Action::replace);
        sysext::Driver::fail(driver->lastRequest(), "replacement broke");
        // Two more than before: the activation made by decide and the deactivation that follows
        // its failure. In the first pass the count goes from 0 to 1 to 2.
        ASSERT_TRUE(runMainLoopUntil([&] { return driver->requests().size() == before + 2; }))
            << "the recovery deactivation";
        const auto recovery = driver->lastRequest();
        EXPECT_EQ(recovery->kind(), OSSystemExtensionRequest::Kind::deactivation);
        EXPECT_EQ(installer->state(), SystemExtensionState::recoverUninstalling);
        EXPECT_TRUE(hasLine("error", "Application: System extension upgrade failed. replacement broke"));
        if (recoveryFails) {
            sysext::Driver::fail(recovery, "still broken");
            EXPECT_TRUE(runMainLoopUntil([&] { return !alerts->alerts().empty(); }));
            EXPECT_EQ(alerts->alerts().back(),
                      (Alert{"Reboot required", "Reboot required to complete updating Quillmark Agent",
                             AlertStyle::informational}));
            EXPECT_TRUE(hasLine("error",
                                "Application: System Extension recover uninstallation failed. still broken. "
                                "Possible reboot required."));
            EXPECT_EQ(installer->state(), SystemExtensionState::notInstalled);
        } else {
            // Taken before the recovery completes, to count one further start. It hides the
            // fixture's pointer of the same name.
            const int starts = communicationStarts;
            sysext::Driver::complete(recovery);
            EXPECT_TRUE(runMainLoopUntil([&] { return communicationStarts == starts + 1; }));
            EXPECT_EQ(installer->state(), SystemExtensionState::installed);
        }
    }
}

TEST_F(InstallerFixture, FailuresOfOtherRequestsRaiseTheirAlerts) {
    installer->install();
    sysext::Driver::fail(driver->lastRequest(), "denied");
    EXPECT_TRUE(runMainLoopUntil([&] { return alerts->alerts().size() == 1; }));
    EXPECT_EQ(alerts->alerts().back(),
              (Alert{"Error installing Quillmark Agent", "Error: denied", AlertStyle::critical}));
    EXPECT_EQ(installer->state(), SystemExtensionState::notInstalled);
    EXPECT_EQ(terminations, 0) << "a failed installation leaves the application running";

    // One alert is on record at this point. The reaction that reports the failed removal before
    // raising its own alert therefore stores 1; in the reverse order it would store 2.
    installer->uninstall(true);
    // The count includes the earlier installation, so the deactivation is the second request.
    ASSERT_TRUE(driver->waitForRequests(2));
    sysext::Driver::fail(driver->lastRequest(), "busy");
    EXPECT_TRUE(runMainLoopUntil([&] { return alerts->alerts().size() == 2; }));
    EXPECT_EQ(alerts->alerts().back(),
              (Alert{"Error uninstalling Quillmark Agent", "Error: busy", AlertStyle::critical}));
    EXPECT_TRUE(hasLine("error", "Application: System Extension uninstallation failed. busy"));
    // The uninstall command once waited on after its alert, for nothing.
    EXPECT_TRUE(runMainLoopUntil([&] { return terminations == 1; }));
    EXPECT_EQ(*endStatus, 1);
    // The agent that stopped for the removal hears of its failure before the
    // person reads the alert, however long that takes.
    EXPECT_EQ(*removalFailedAtAlerts, 1);
}

TEST_F(InstallerFixture, UninstallRemovesTheFilterDeactivatesAndTerminatesTwoSecondsLater) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the configuration service writes the record only for root: needs root";
    filter->setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    filter->setEnabled(true);
    std::promise<void> saved;
    filter->saveToPreferences([&](const std::optional<NSError>&) { saved.set_value(); });
    // Blocks the main thread without running its queue, so it relies on the save calling back on
    // another thread.
    saved.get_future().wait();
    // Makes sure there is a record to remove; without it, finding none later would prove nothing.
    ASSERT_TRUE(NEFilterManager::storedRecord());

    installer->uninstall(true);
    ASSERT_TRUE(driver->waitForRequests(1));
    EXPECT_FALSE(NEFilterManager::storedRecord()) << "the filter goes before the deactivation";
    EXPECT_EQ(driver->lastRequest()->kind(), OSSystemExtensionRequest::Kind::deactivation);
    EXPECT_TRUE(hasLine(
        "info", "System Extension Installer: Begin uninstalling System Extension com.quillmark.app.agent"));
    EXPECT_TRUE(hasLine("error", "System Extension Installer: Uninstalling Network Extension."));

    sysext::Driver::complete(driver->lastRequest());
    EXPECT_TRUE(
        runMainLoopUntil([&] { return hasLine("info", "Application: Quillmark Agent uninstalled."); }));
    EXPECT_EQ(installer->state(), SystemExtensionState::notInstalled);
    // Stops one millisecond short of the delay. The queue is then drained, so a termination that
    // came too early would be counted, and the last millisecond brings the total to 2000.
    clock->advance(std::chrono::milliseconds(1999));
    settle();
    EXPECT_EQ(terminations, 0);
    clock->advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(runMainLoopUntil([&] { return terminations == 1; }));
    EXPECT_EQ(*endStatus, 0);
}

// Any result of the deactivation counted as the extension removed, one put
// off to the next restart included: the uninstall command ended with 0 while
// the agent ran on without enforcing until the uninstaller gave up. Only a
// completed removal is one, and what the application keeps of its own goes
// only then; one put off is a failed removal the agent hears of at once.
TEST_F(InstallerFixture, OnlyACompletedDeactivationCountsAsTheAgentUninstalled) {
    const struct Case {
        const char* name;
        OSSystemExtensionRequestResult result;
        int status;
        SystemExtensionState state;
    } cases[] = {
        {"put off to the next restart", OSSystemExtensionRequestResult::willCompleteAfterReboot, 1,
         SystemExtensionState::installed},
        {"completed", OSSystemExtensionRequestResult::completed, 0, SystemExtensionState::notInstalled},
    };
    // Counts the requests expected at the shared driver so far. The case put off to the restart
    // uses two, the deactivation and the activation that keeps the extension, so the completed
    // case's deactivation is the third.
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool removed = c.result == OSSystemExtensionRequestResult::completed;
        // The counters keep growing across the cases, so each case compares with its own starting
        // values.
        const int endsBefore = terminations;
        const int removalsBefore = *removals;
        const auto alertsBefore = alerts->alerts().size();
        *removalFailedAtAlerts = -1;
        installer->uninstall(true);
        ASSERT_TRUE(driver->waitForRequests(++requests));
        sysext::Driver::complete(driver->lastRequest(), c.result);
        if (removed) {
            ASSERT_TRUE(runMainLoopUntil(
                [&] { return hasLine("info", "Application: Quillmark Agent uninstalled."); }));
            // Moved on only after the success line, when the delayed termination has been set up.
            // The failed case needs no such step, as it terminates without waiting for the clock.
            clock->advance(SystemExtensionInstallationReactions::terminationDelay);
        }
        EXPECT_TRUE(runMainLoopUntil([&] { return terminations == endsBefore + 1; }));
        EXPECT_EQ(*endStatus, c.status);
        EXPECT_EQ(*removals - removalsBefore, removed ? 1 : 0);
        EXPECT_EQ(alerts->alerts().size() - alertsBefore, removed ? 0u : 1u);
        // A completed removal never reports a failure, so the value stays -1. Otherwise it equals
        // the number of alerts from before this case, which shows that the agent was told ahead of
        // the new alert.
        EXPECT_EQ(*removalFailedAtAlerts, removed ? -1 : static_cast<int>(alertsBefore));
        EXPECT_EQ(installer->state(), c.state);
        if (!removed) {
            // Asked to stay active: the system's answer frees the slot for the next uninstall.
            ASSERT_TRUE(driver->waitForRequests(++requests));
            sysext::Driver::complete(driver->lastRequest());
            settle();
        }
    }
    EXPECT_TRUE(hasLine("error",
                        "Application: System Extension uninstallation failed. The extension is removed only "
                        "once the computer restarts"));
}

// A deactivation put off to the next restart, or still pending when the
// uninstaller stopped waiting, was left with the system: the restart, or an
// approval given later, removed the agent alone and left the rest of the
// product installed with nothing enforcing. The extension is asked to stay
// active, the removal is reported failed (the agent hears of it and the
// command ends with 1), and a late report of the deactivation changes
// nothing: the activation asked for after it starts the agent again.
TEST_F(InstallerFixture, AnUninstallGivenUpKeepsTheExtensionActiveAndALateDeactivationReportsNothing) {
    using Kind = OSSystemExtensionRequest::Kind;
    const struct Case {
        const char* name;
        bool putOff;  // else still pending when the command gives it up
        std::string error;
    } cases[] = {
        {"put off to the next restart", true,
         "Application: System Extension uninstallation failed. The extension is removed only once the "
         "computer restarts"},
        {"pending past the uninstaller's wait, completing later", false,
         "Application: System Extension uninstallation failed. The extension was not removed within 105 "
         "seconds"},
    };
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int endsBefore = terminations;
        const auto alertsBefore = alerts->alerts().size();
        const int startsBefore = communicationStarts;
        *removalFailedAtAlerts = -1;
        installer->uninstall(true);
        ASSERT_TRUE(driver->waitForRequests(++requests));
        // Kept because lastRequest() will return the activation once that is submitted, and the
        // late report has to go to this request.
        const auto deactivation = driver->lastRequest();
        ASSERT_EQ(deactivation->kind(), Kind::deactivation);
        if (c.putOff) {
            sysext::Driver::complete(deactivation, OSSystemExtensionRequestResult::willCompleteAfterReboot);
            ASSERT_TRUE(runMainLoopUntil([&] { return terminations == endsBefore + 1; }));
        } else {
            installer->withdrawUninstall("The extension was not removed within 105 seconds");
            // Checked without running the main queue: the withdrawal reports the failure before it
            // returns.
            EXPECT_EQ(terminations, endsBefore + 1);
        }
        // The activation follows the deactivation as a separate request, so the numbers are 1 and
        // 2 in the first case and 3 and 4 in the second.
        ASSERT_TRUE(driver->waitForRequests(++requests));
        const auto activation = driver->lastRequest();
        EXPECT_EQ(activation->kind(), Kind::activation);
        EXPECT_EQ(activation->identifier(), agentId);
        EXPECT_EQ(*endStatus, 1);
        EXPECT_EQ(*removalFailedAtAlerts, static_cast<int>(alertsBefore));
        EXPECT_EQ(alerts->alerts().size(), alertsBefore + 1);
        EXPECT_TRUE(hasLine("error", c.error));
        EXPECT_EQ(installer->state(), SystemExtensionState::installed);

        // The system's later word on the deactivation, then on the activation.
        if (!c.putOff) {
            sysext::Driver::complete(deactivation);
            settle();
            EXPECT_TRUE(
                hasLine("error",
                        "System Extension Installer: System Extension com.quillmark.app.agent "
                        "deactivation finished after it was withdrawn; its activation was asked for"));
        }
        // A second withdrawal finds nothing left to give up.
        installer->withdrawUninstall("The extension was not removed within 105 seconds");
        sysext::Driver::complete(activation);
        EXPECT_TRUE(runMainLoopUntil([&] { return communicationStarts == startsBefore + 1; }));
        // Gives late effects a chance to show before the checks that nothing more happened: no
        // second termination, no removal reported and no further request.
        settle();
        EXPECT_EQ(terminations, endsBefore + 1);
        EXPECT_EQ(*removals, 0);
        EXPECT_EQ(driver->requests().size(), requests);
        EXPECT_EQ(installer->state(), SystemExtensionState::installed);
    }
}

TEST_F(InstallerFixture, AFilterRemovalErrorNeverStopsTheDeactivation) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the configuration service writes the record only for root: needs root";
    filter->setProviderConfiguration(NEFilterProviderConfiguration{true, false});
    std::promise<void> saved;
    filter->saveToPreferences([&](const std::optional<NSError>&) { saved.set_value(); });
    saved.get_future().wait();
    // Removing the filter can fail at loading, saving or removing. Each is made to fail in turn,
    // and the deactivation must still reach the driver.
    for (const auto operation : {NEFilterManager::Operation::load, NEFilterManager::Operation::save,
                                 NEFilterManager::Operation::remove}) {
        auto failing = std::make_shared<NEFilterManager>();
        failing->failCalls(operation, "no preferences");
        // A driver and installer of their own for each round, so that the wait for one request
        // cannot be met by an earlier round and the slot is free.
        auto localDriver = std::make_shared<sysext::Driver>();
        auto local = SystemExtensionInstaller::create(
            agentId,
            {std::make_shared<OSSystemExtensionManager>(localDriver), failing, std::nullopt, bundle});
        local->uninstall(false);
        EXPECT_TRUE(localDriver->waitForRequests(1));
    }
    // Compares the complete list of debug lines, so there must be exactly one for each failing
    // operation and no others. It is read as soon as the request arrives, so the error has to be
    // logged before the deactivation is submitted.
    EXPECT_EQ(lines("debug"),
              std::vector<std::string>(
                  3, "System Extension Installer: Failed to uninstall Network Extension. no preferences"));
}

class FilterFixture : public InstallerFixture {
  protected:
    // A skip here also skips the test body, so the tests built on this fixture need no check of
    // their own.
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the configuration service writes the record only for root: needs root";
    }
    void writeBundle(const std::string& executable) {
        std::filesystem::create_directories(std::filesystem::path(bundle) / "Contents");
        // The stream is a temporary, closed at the end of the statement, so the property list is
        // complete on disk before the installer reads the executable's name from it.
        std::ofstream(std::filesystem::path(bundle) / "Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            << "<key>CFBundleExecutable</key><string>" << executable << "</string></dict></plist>";
    }
    void enable(const std::shared_ptr<SystemExtensionInstaller>& target) {
        std::promise<void> done;
        // The completion refers to the local promise, which is why the helper waits for it. The
        // main thread is blocked meanwhile, so the completion has to come from another thread; it
        // is also expected when loading or saving fails.
        target->enableNetworkFilter([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
};

TEST_F(FilterFixture, AFreshConfigurationFiltersSocketsNotPacketsAndIsNamedAfterTheExecutable) {
    writeBundle("Quillmark");
    enable(installer);
    const auto record = NEFilterManager::storedRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->providerConfiguration, (NEFilterProviderConfiguration{true, false}));
    EXPECT_EQ(record->localizedDescription, "Quillmark");
    EXPECT_TRUE(record->isEnabled);

    // A second call finds the stored configuration enabled and says so in the log.
    enable(installer);
    EXPECT_TRUE(hasLine("info", "System Extension Installer: Network Extension is already enabled."));
}

TEST_F(FilterFixture, AnExistingConfigurationKeepsItsSettingsAndOnlyBecomesEnabled) {
    writeBundle("Quillmark");
    // A separate manager writes the record, so the installer's own manager has to load it before
    // changing it. Both the packet setting and the description differ from what a fresh
    // configuration would get, so overwriting either would show.
    NEFilterManager earlier;
    earlier.setProviderConfiguration(NEFilterProviderConfiguration{true, true});
    earlier.setLocalizedDescription("Kept description");
    std::promise<void> saved;
    earlier.saveToPreferences([&](const std::optional<NSError>&) { saved.set_value(); });
    saved.get_future().wait();

    enable(installer);
    EXPECT_EQ(NEFilterManager::storedRecord(),
              (NEFilterManager::Record{NEFilterProviderConfiguration{true, true}, "Kept description", true}));
}

TEST_F(FilterFixture, ALoadOrSaveErrorGivesItsDebugLineAndStops) {
    for (const auto operation : {NEFilterManager::Operation::load, NEFilterManager::Operation::save}) {
        auto failing = std::make_shared<NEFilterManager>();
        failing->failCalls(operation, "refused");
        // The temporary installer lives until the end of this statement, and enable returns only
        // after the completion or its time limit, so it outlasts the call.
        enable(SystemExtensionInstaller::create(
            agentId, {std::make_shared<OSSystemExtensionManager>(driver), failing, std::nullopt, bundle}));
        EXPECT_FALSE(NEFilterManager::storedRecord());
    }
    // A failed save is reported with the same words as a failed load, so the two rounds give two
    // identical lines.
    EXPECT_EQ(lines("debug"),
              std::vector<std::string>(
                  2, "System Extension Installer: Cannot load Network Extension configuration. refused"));
}

}  // namespace
}  // namespace qm::app

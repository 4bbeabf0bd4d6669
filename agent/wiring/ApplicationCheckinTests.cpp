/*
 * Runs check-in answers, version changes and service actions through the application and checks
 * the session, the settings, the log and the requests that reached the scripted server. Most work
 * ends asynchronously, so the tests run the main loop until a line, a request or a stored value
 * appears, and assert after that. A policy version lives in two places: the session holds what the
 * running agent works with, the settings hold what a restarted agent reads. While there is no
 * version, the session says -1 and the settings nullopt. Retry delays follow a clock that the
 * tests advance by hand.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <future>
#include <iostream>

#include <nlohmann/json.hpp>

#include "agent/core/AgentCommunication.h"
#include "agent/core/HealthServiceHelper.h"
#include "agent/core/SessionStorage.h"
#include "agent/core/UIAgentCommunication.h"
#include "agent/core/testing/AgentTestPeers.h"
#include "agent/sync/CheckinReporter.h"
#include "agent/sync/testing/PolicyDownloadFixture.h"
#include "agent/wiring/Application.h"
#include "agent/wiring/testing/ApplicationRoleFixture.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/identity/ConsoleUserProvider.h"
#include "platform/proc/ProcessInfoSource.h"
#include "platform/security/keychain/Keychain.h"
#include "shared/base/AgentGlobalSettings.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/elevation/KeychainManager.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/models/testing/QMModelFixtures.h"
#include "shared/server/QMServerFinder.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The name the recorder notes for one save of check-in data, compared as a whole string. Its seven
// arguments before the reply are in the same order as the texts the last test expects.
const std::string kSaveCheckinData =
    "saveCheckinDataWithComputerId:authKey:apiServersJson:customApiServer:updatePath:updateHash:requestEmail:"
    "withReply:";

// Adds the periodic check-in to the role fixture. The helper's ASSERT returns from the helper
// alone, so after a timeout the calling test runs on with the failure recorded.
class ApplicationCheckinTest : public test::ApplicationRoleFixture {
  protected:
    // The check-in's answer naming `versions` (application, storage,
    // network), handled as a periodic check-in is.
    void checkIn(const std::array<int64_t, 3>& versions) {
        // The fields that stay the same in each answer. The three versions are filled in below,
        // and a kind passed as -1 matches a session without a version, so it starts no update.
        Json answer = Json::parse(
            R"({"shouldRestart":false,"policyRefreshIntervalSeconds":30,"organizationId":"own-organization"})");
        answer["policyVersion"] = versions[0];
        answer["storagePolicyVersion"] = versions[1];
        answer["nacPolicyVersion"] = versions[2];
        server.scriptAnswer("checkin", 200, answer.dump());
        // Taken before sending, so that check-ins made earlier in the same test cannot satisfy the
        // wait below.
        const auto before = requestsTo("checkin").size();
        const auto& reporter = application->checkinReporter();
        reporter->setReportingStarted(true);
        reporter->sendCheckin();
        // The request is sent after the mark of a running check-in is set.
        ASSERT_TRUE(runMainLoopUntil(
            [&] { return requestsTo("checkin").size() > before && !reporter->isCheckinInProgress(); }, 30s));
    }
};

// An empty list or a repeat of the last one leaves the server in use alone; a list that differs
// leads to a new choice by cost.
TEST_F(ApplicationCheckinTest, OnlyANewServerListChangesTheApiServerToItsCheapestOnlineServer) {
    // The dearer server comes first, so taking the first entry instead of the cheapest would fail
    // the test.
    const std::vector<QMApiServer> listed{{"https://b.example", 5}, {"https://a.example", 1}};
    struct Case {
        std::vector<QMApiServer> servers;
        std::string expected;
    };
    // The server in use is set aside before each call: an unchanged one shows that nothing was chosen.
    const std::vector<Case> cases{{{}, "https://kept.example"},
                                  {listed, "https://a.example"},
                                  {listed, "https://kept.example"},
                                  {{{"https://c.example", 3}}, "https://c.example"}};
    // The cases share one application and depend on their order: the third gives the same two
    // servers as the second and must therefore change nothing, while the fourth differs and moves
    // to its single server.
    for (const auto& c : cases) {
        session->setApiServer("https://kept.example");
        application->updateApiServers(c.servers);
        EXPECT_EQ(session->apiServer(), c.expected) << c.servers.size();
    }
}

// Tells a full update from an incremental one by the file cursor each of them sends: version 7
// arrives when none is held, version 8 when 7 is.
TEST_F(ApplicationCheckinTest, TheFirstVersionAfterNoneIsAFullUpdateAndTheNextOneIncremental) {
    // The server needs files to hand out, or the second update would have nothing to continue
    // after.
    Json state;
    state["applicationPolicies"] = test::applicationPoliciesFixture(1);
    state["applicationFilesForOrg"] = test::organizationFiles(2, 71);
    server.loadState(state.dump());
    ASSERT_EQ(session->applicationPolicyVersion(), -1);

    application->applicationPolicyVersionUpdated(7);
    // Checked without running the loop: the announcement is written before the call returns, while
    // the finished line has to be waited for.
    EXPECT_TRUE(logged("info",
                       "Agent: Application policy version updated with version 7. Updating application "
                       "policies..."));
    ASSERT_TRUE(waitForLine("info", "Agent: Application policies finished updating."));
    // Without a loaded store the save cannot complete; here it did.
    settings->setApplicationsDatabaseSaveCompleted(true);
    // With the save still marked unfinished, this call would turn into a re-download instead, as
    // the next test shows.
    application->applicationPolicyVersionUpdated(8);
    // Waits for the second such line, since the update to version 7 has already written one.
    ASSERT_TRUE(waitForLine("info", "Agent: Application policies finished updating.", 2));

    EXPECT_EQ(session->applicationPolicyVersion(), 8);
    const auto cursors = fileCursorsSent();
    // One file request per update. An ASSERT, because the lines below index both entries.
    ASSERT_EQ(cursors.size(), 2u);
    // A full update starts from nothing; an incremental one continues after what is held.
    EXPECT_EQ(cursors[0], "0");
    EXPECT_NE(cursors[1], "0");
}

// The save flag is looked at before the kind of update is chosen: when it says unfinished, the
// re-download takes the place of the ordinary update and does not run beside it.
TEST_F(ApplicationCheckinTest, AnUnfinishedFileSaveTurnsAVersionChangeIntoARedownload) {
    settings->setApplicationsDatabaseSaveCompleted(false);
    application->applicationPolicyVersionUpdated(9);

    EXPECT_TRUE(logged("info",
                       "Agent: Looks like Application files storage is corrupted. Redownloading "
                       "application files and versions..."));
    ASSERT_TRUE(waitForLine("info", "Agent: Application files re-download finished."));
    // These absences are checked after the re-download has ended, when an ordinary update would
    // have announced itself.
    EXPECT_FALSE(logged("info",
                        "Agent: Application policy version updated with version 9. Updating application "
                        "policies..."));
    EXPECT_FALSE(logged("info", "Agent: Application policies finished updating."));
    // Here the version moves to 9 with the re-download. In the next test, where the store is
    // loaded and version 1 is held, it has to stay at 1.
    EXPECT_EQ(session->applicationPolicyVersion(), 9);
}

// A version may be stored only once its policies are here. If the files-only re-download stored
// version 2, the next answer naming 2 would look unchanged and its policies would not be asked
// for. So the version stays at 1 through the re-download, and the third check-in runs the ordinary
// update to 2.
TEST_F(ApplicationCheckinTest, AVersionStoredAfterAFilesOnlyRedownloadNeverBroughtItsPolicies) {
    loadPolicyStore();
    Json state;
    state["applicationPolicies"] = test::applicationPoliciesFixture(1);
    state["applicationFilesForOrg"] = test::organizationFiles(2, 71);
    server.loadState(state.dump());
    checkIn({1, -1, -1});
    ASSERT_TRUE(waitForLine("info", "Agent: Application policies finished updating."));
    // The finished line can come before the settings are written, so version 1 has to be on record
    // before the next step begins.
    ASSERT_TRUE(runMainLoopUntil([&] { return settings->applicationPolicyVersion() == 1; }, 30s));

    // Version 2 finds the last save of files unfinished: the re-download
    // brings files only and keeps the policies of version 1.
    settings->setApplicationsDatabaseSaveCompleted(false);
    // The baseline for two checks: the count must be unchanged after the re-download and higher
    // after the ordinary update.
    const auto policyRequests = requestsTo("applicationPolicies").size();
    checkIn({2, -1, -1});
    ASSERT_TRUE(waitForLine("info", "Agent: Application files re-download finished."));
    EXPECT_EQ(requestsTo("applicationPolicies").size(), policyRequests);
    // Lets the pending writes of the store finish first. Without this, the two checks for version
    // 1 could pass merely because a wrong version had not been written yet.
    application->policyDatabase()
        ->applicationFilesStorage()
        ->persistentContainerQueue()
        ->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(session->applicationPolicyVersion(), 1);
    EXPECT_EQ(settings->applicationPolicyVersion(), 1);

    // The next answer naming version 2 brings its policies, then stores it.
    checkIn({2, -1, -1});
    // The test does not set the save flag back itself; the ordinary path is open again because the
    // re-download completed its save.
    EXPECT_TRUE(
        logged("info",
               "Agent: Application policy version updated with version 2. Updating application policies..."));
    ASSERT_TRUE(waitForLine("info", "Agent: Application policies finished updating.", 2));
    EXPECT_GT(requestsTo("applicationPolicies").size(), policyRequests);
    EXPECT_TRUE(runMainLoopUntil([&] { return settings->applicationPolicyVersion() == 2; }, 30s));
    EXPECT_EQ(session->applicationPolicyVersion(), 2);
}

// Repeated service actions are dropped, but the rest of a repeated answer is not: two equal
// answers give two saves of check-in data and one request to check for updates.
TEST_F(ApplicationCheckinTest, TheSameCheckForUpdatesInTwoAnswersAsksTheUIAgentOnceAndEveryAnswerIsSaved) {
    // Linked before the first check-in, so that both saves and the request have a receiver.
    const auto ui = connectUIAgent();
    Json answer = Json::parse(
        R"({"shouldRestart":false,"policyRefreshIntervalSeconds":30,"policyVersion":-1,"storagePolicyVersion":-1,)"
        R"("nacPolicyVersion":-1,"organizationId":"org-1","serviceActionObjects":[{"type":10}]})");
    // The last argument is the number of requests that get this answer, here both check-ins.
    server.scriptAnswer("checkin", 200, answer.dump(), 2);
    const auto& reporter = application->checkinReporter();
    ASSERT_TRUE(reporter->sendInitialCheckin());
    ASSERT_TRUE(reporter->sendInitialCheckin());

    const auto saves = [&] {
        const auto events = ui->recorder->events();
        return std::count(events.begin(), events.end(), kSaveCheckinData);
    };
    // Waits for the second save before counting requests; an earlier count of one could just mean
    // that the second answer was not handled yet.
    ASSERT_TRUE(runMainLoopUntil([&] { return saves() == 2; }, 30s));
    const auto events = ui->recorder->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "checkForUpdateWithReply:"), 1);
    // Counting the agent's own line as well shows that the repeat is dropped in the agent and not
    // lost on the link.
    const auto info = logger->messages("info");
    EXPECT_EQ(std::count(info.begin(), info.end(), "Agent: Requesting UIAgent to check for updates..."), 1);
}

// Actions are handled in order and a restart ends the list. The exit is recorded by the fixture
// instead of ending the test process, so what was and was not done can still be examined.
TEST_F(ApplicationCheckinTest, RebuildTagsThenRestartStartsTheRebuildAndEndsTheProcessWithZero) {
    // The stop waits for the main queue, which this thread runs.
    auto handled = std::async(std::launch::async, [&] {
        // The update check stands after the restart on purpose: its missing log line below shows
        // that nothing is handled past the restart.
        application->handleServiceActions(
            {QMServiceAction(QMServiceActionType::rebuildTags, std::nullopt),
             QMServiceAction(QMServiceActionType::restart, std::nullopt),
             QMServiceAction(QMServiceActionType::checkForUpdates, std::nullopt)});
    });
    // Polls with a zero wait, because blocking on the future would stop the main queue that the
    // handler is waiting for, and neither would finish.
    ASSERT_TRUE(runMainLoopUntil([&] { return handled.wait_for(0s) == std::future_status::ready; }, 30s));
    EXPECT_EQ(exits.events(), std::vector<std::string>{"0"});
    const auto info = logger->messages("info");
    const auto rebuild = std::find(info.begin(), info.end(), "Agent: Rebuilding network tags database...");
    const auto restart = std::find(info.begin(), info.end(), "Agent: Restarting Agent by service action...");
    // A line that is missing gives end(), so this also fails when either line was not written, not
    // just when the order is wrong.
    EXPECT_TRUE(rebuild < restart && restart != info.end());
    EXPECT_FALSE(logged("info", "Agent: Requesting UIAgent to check for updates..."));
    // The rebuild is started before the exit but sends its request later, so the loop has to run
    // until it arrives.
    EXPECT_TRUE(runMainLoopUntil([&] { return !requestsTo("serviceTags").empty(); }, 30s));
    EXPECT_EQ(requestsTo("serviceTags").at(0).header("TagItemId"), "0");
}

// The server that failed is marked offline and the log names the one used from then on. In the
// first case a.example goes offline, so b.example at cost 2 is chosen. In the second the custom
// server takes the mark and is still the one named, while c.example stays the choice among the
// listed ones.
TEST_F(ApplicationCheckinTest, AFailedCheckinMarksTheServerInUseOfflineAndNamesTheServerNowInUse) {
    struct Case {
        std::string cheapest;
        std::string next;
        std::optional<std::string> custom;
        std::string line;
        std::string chosenAfter;
    };
    // A custom server is the one marked: the listed servers stay in favour.
    const std::vector<Case> cases{
        {"https://a.example", "https://b.example", std::nullopt,
         "Agent: Checkin failed, updated server: https://b.example", "https://b.example"},
        {"https://c.example", "https://d.example", "https://custom.example",
         "Agent: Checkin failed, updated server: https://custom.example", "https://c.example"}};
    // The custom server is not removed again after a case, so the case that sets one has to come
    // last.
    for (const auto& c : cases) {
        // Each case brings its own names, so a server marked offline by the case before cannot
        // affect the choice.
        session->serverFinder()->updateApiServers({{c.cheapest, 1}, {c.next, 2}});
        session->setApiServer(c.cheapest);
        if (c.custom) session->setCustomApiServer(*c.custom);
        application->checkinFailed();
        EXPECT_TRUE(logged("info", c.line)) << c.line;
        EXPECT_EQ(session->apiServer(), c.chosenAfter) << c.line;
    }
}

// Follows one update through two failures. The first request fails at once, the second goes out 15
// seconds later and fails too, and the third follows after another 25 seconds and succeeds, since
// two failures are scripted.
TEST_F(ApplicationCheckinTest, AFailingNetworkPolicyDownloadIsRetriedAfter15ThenAfter25Seconds) {
    // Empty sets are enough: the test is about when the requests go out and when the version is
    // kept, not about what the sets contain.
    Json state;
    state["networkAccessPolicies"] = Json::array();
    state["serviceTags"] = Json::array();
    server.loadState(state.dump());
    server.scriptAnswer("networkAccessPolicies", 500, "down", 2);

    application->networkPolicyVersionUpdated(4);
    // Announced, but kept only once its set is.
    EXPECT_EQ(session->announcedPolicyVersion(SessionStorage::PolicyKind::network), 4);
    EXPECT_EQ(session->nacPolicyVersion(), -1);
    ASSERT_TRUE(waitForLine("error", "Agent: Failed to update network policies. Restarting in 15.0..."));
    clock->advance(14s);
    // Gives a retry that fired too early the chance to run; without it, the count of one would
    // prove nothing.
    drainMainQueue();
    EXPECT_EQ(requestsTo("networkAccessPolicies").size(), 1u);
    // Brings the total to exactly 15 seconds, the moment the first retry is due.
    clock->advance(1s);
    ASSERT_TRUE(waitForLine("error", "Agent: Failed to update network policies. Restarting in 25.0..."));
    EXPECT_EQ(requestsTo("networkAccessPolicies").size(), 2u);
    clock->advance(25s);
    ASSERT_TRUE(waitForLine("info", "Agent: Network policies finished updating."));
    EXPECT_EQ(requestsTo("networkAccessPolicies").size(), 3u);
    // The version moves from -1 to 4 after the set has arrived, and not at the announcement or at
    // either failure.
    EXPECT_EQ(session->nacPolicyVersion(), 4);
}

// Runs the same course for application, storage and network policies: the first download fails,
// the version stays unset in both places, a repeated answer starts nothing, and the retry brings
// the set and then stores the version. Storing it earlier would let an agent killed in between
// restart with a version whose policies it does not have.
TEST_F(ApplicationCheckinTest, AVersionStoredBeforeItsSetWasLostWhenTheUpdateDidNotEnd) {
    loadPolicyStore();
    Json state;
    state["applicationPolicies"] = test::applicationPoliciesFixture(1);
    state["applicationFilesForOrg"] = test::organizationFiles(2, 71);
    state["storagePolicies"] = Json::array();
    state["networkAccessPolicies"] = Json::array();
    state["serviceTags"] = Json::array();
    server.loadState(state.dump());
    // One policy kind with its place in the answer, its endpoint and its log lines. The versions
    // are read through functions because they are looked at several times while they change.
    struct Case {
        size_t answered;  // the answer's version it names
        std::string endpoint;
        std::string announcedLine;
        std::string restartLine;
        std::string finishedLine;
        std::function<int64_t()> held;
        std::function<std::optional<int64_t>()> kept;  // what a restarted agent reads
    };
    const std::vector<Case> cases{
        {0, "applicationPolicies",
         "Agent: Application policy version updated with version 3. Updating application policies...",
         "Agent: Failed to update application policies. Restarting in 15.0...",
         "Agent: Application policies finished updating.",
         [&] { return session->applicationPolicyVersion(); },
         [&] { return settings->applicationPolicyVersion(); }},
        {1, "storagePolicies",
         "Agent: Storage policy version updated with version 3. Updating storage policies...",
         "Agent: Failed to update storage policies. Restarting in 15.0...",
         "Agent: Storage policies finished updating.", [&] { return session->storagePolicyVersion(); },
         [&] { return settings->storagePolicyVersion(); }},
        {2, "networkAccessPolicies",
         "Agent: Network policy version updated with version 3. Updating NAC policies...",
         "Agent: Failed to update network policies. Restarting in 15.0...",
         "Agent: Network policies finished updating.", [&] { return session->nacPolicyVersion(); },
         [&] { return settings->networkPolicyVersion(); }}};
    // Carried from case to case: the answers name 3,-1,-1, then 3,3,-1, then 3,3,3. Kinds already
    // finished keep naming the version they hold and so stay quiet.
    std::array<int64_t, 3> versions{-1, -1, -1};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Fails one request, so the first retry is the one that succeeds.
        server.scriptAnswer(c.endpoint, 500, "down", 1);
        versions[c.answered] = 3;
        checkIn(versions);
        ASSERT_TRUE(waitForLine("error", c.restartLine));
        // A kill now must leave the old version for the restart.
        EXPECT_EQ(c.held(), -1);
        EXPECT_EQ(c.kept(), std::nullopt);

        // While the retry is due, the same version starts no second update.
        checkIn(versions);
        // The second check-in has been handled by now, so a second update would have left a second
        // announcement.
        const auto info = logger->messages("info");
        EXPECT_EQ(std::count(info.begin(), info.end(), c.announcedLine), 1);

        // Each kind starts with its own delay of 15 seconds, even after another kind has failed
        // before it.
        clock->advance(15s);
        ASSERT_TRUE(waitForLine("info", c.finishedLine));
        // The version follows its set's writes through the store's queue;
        // the settings are written last.
        EXPECT_TRUE(runMainLoopUntil([&] { return c.kept() == 3; }, 30s));
        EXPECT_EQ(c.held(), 3);
    }
}

// An update that is skipped because the downloader is busy must not leave its version behind. The
// gate keeps the running download in place while the check-in names version 5, which makes the
// overlap certain instead of a matter of timing.
TEST_F(ApplicationCheckinTest,
       AVersionStoredBeforeItsSetWasNeverDownloadedWhenTheUpdateFoundADownloadRunning) {
    loadPolicyStore();
    Json state;
    state["applicationPolicies"] = test::applicationPoliciesFixture(1);
    state["applicationFilesForOrg"] = test::organizationFiles(2, 71);
    server.loadState(state.dump());
    const std::string announced =
        "Agent: Application policy version updated with version 5. Updating application policies...";
    // The timer's download of files and versions holds the downloader.
    gate.holdAt("Application Policy Downloader: Getting Application Files by App Id for Built-in apps...");
    application->updateApplicationFilesAndVersions();
    // The download has to be held before the check-in goes out, or it could be over already and
    // the update would simply run.
    ASSERT_TRUE(runMainLoopUntil([&] { return gate.held(); }, 30s));
    checkIn({5, -1, -1});
    ASSERT_TRUE(
        waitForLine("debug", "Application Policy Downloader: Policy update is running. Skip this one..."));
    gate.release();
    // When the fixture's pointer is the last one, no running work holds the application any more,
    // and a missing version is then a result and not just an early look.
    ASSERT_TRUE(runMainLoopUntil([&] { return application.use_count() == 1; }, 30s));
    EXPECT_EQ(session->applicationPolicyVersion(), -1);
    EXPECT_EQ(settings->applicationPolicyVersion(), std::nullopt);
    // The files the timer's download brought are on disk: no re-download is due.
    ASSERT_TRUE(runMainLoopUntil([&] { return settings->applicationsDatabaseSaveCompleted() == true; }, 30s));

    // The update cut short is started again by the next answer naming the version.
    checkIn({5, -1, -1});
    // Two announcements are right here, unlike during a retry delay: a skipped update is not
    // pending, so the same version may start it again.
    const auto info = logger->messages("info");
    EXPECT_EQ(std::count(info.begin(), info.end(), announced), 2);
    ASSERT_TRUE(waitForLine("info", "Agent: Application policies finished updating."));
    EXPECT_TRUE(runMainLoopUntil([&] { return settings->applicationPolicyVersion() == 5; }, 30s));
    EXPECT_EQ(session->applicationPolicyVersion(), 5);
}

// The UI agent learnt the computer's identifiers, key and update path only
// from the check-in data sent after a check-in: one that linked after the
// last check-in made its requests with none of them until the next one.
TEST_F(ApplicationCheckinTest, AUIAgentLinkingAfterACheckinIsSentItsDataAtOnceAndOneLinkingBeforeWaitsForIt) {
    // Set before the first link, so that the data sent later carries an identifier and key the
    // test knows.
    session->setComputerRegisterInfo(ComputerRegisterInfo{"computer-1", "key-1"});
    // The links come from this process: its user's e-mail is sent, another user's never.
    settings->setRequestEmail(::geteuid(), "user@example.com");
    settings->setRequestEmail(::geteuid() + 1, "other@example.com");
    // Messages of one link arrive in order: once this one is in, nothing sent
    // before it is still under way.
    const auto settled = [&](const test::Peer& ui) {
        const auto count = [&] {
            const auto events = ui.recorder->events();
            return std::count(events.begin(), events.end(), "checkForUpdateWithReply:");
        };
        // Counted first, because the same peer is settled more than once and an old marker must
        // not end the wait.
        const auto before = count();
        application->communication()->uiAgentCommunication->checkForUpdate();
        return runMainLoopUntil([&] { return count() > before; }, 30s);
    };
    // Collects the arguments of each save. Events and texts are parallel lists, so entry i of one
    // belongs to entry i of the other.
    const auto saves = [](const test::Peer& ui) {
        std::vector<std::vector<std::string>> found;
        const auto events = ui.recorder->events();
        const auto texts = ui.recorder->texts();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i] == kSaveCheckinData) found.push_back(texts[i]);
        return found;
    };

    // Linked before any answer: the first answer brings the data.
    const auto early = connectUIAgent();
    ASSERT_TRUE(settled(*early));
    EXPECT_TRUE(saves(*early).empty());
    Json answer = Json::parse(
        R"({"shouldRestart":false,"policyRefreshIntervalSeconds":30,"policyVersion":-1,"storagePolicyVersion":-1,)"
        R"("nacPolicyVersion":-1,"organizationId":"org-1","updatePath":"https://updates.example/path"})");
    // Lists the test server itself, so choosing from this list keeps the requests on it.
    answer["apiServers"] = Json::array({{{"name", server.httpBaseUrl()}, {"cost", 1}}});
    server.scriptAnswer("checkin", 200, answer.dump());
    ASSERT_TRUE(application->checkinReporter()->sendInitialCheckin());
    ASSERT_TRUE(settled(*early));
    // In the order of the selector's arguments. The two empty texts are the custom server and the
    // update hash, which neither the session nor the answer was given.
    const std::vector<std::string> expected{"computer-1",
                                            "key-1",
                                            R"([{"name":")" + server.httpBaseUrl() + R"(","cost":1}])",
                                            "",
                                            "https://updates.example/path",
                                            "",
                                            "user@example.com"};
    // Compares the whole list, so a second save would fail this as well as a wrong text.
    EXPECT_EQ(saves(*early), std::vector<std::vector<std::string>>{expected});

    // Linked after it: the data it holds, at once, with the registration as it is now.
    session->setComputerRegisterInfo(ComputerRegisterInfo{"computer-2", "key-2"});
    const auto late = connectUIAgent();
    // The link was up already: the agent's line tells when the new one is.
    ASSERT_TRUE(runMainLoopUntil(
        [&] {
            // The first line belongs to the early link, so the second one tells that the late link
            // is up.
            const auto info = logger->messages("info");
            return std::count(info.begin(), info.end(), "Agent: Quillmark UI Agent connection established") ==
                   2;
        },
        30s));
    ASSERT_TRUE(settled(*late));
    // Everything but the identifier and the key stays as the earlier answer gave it: the stored
    // answer is joined with the registration at the time of the link.
    auto now = expected;
    now[0] = "computer-2";
    now[1] = "key-2";
    // One save, although no check-in was made since this agent linked.
    EXPECT_EQ(saves(*late), std::vector<std::vector<std::string>>{now});
}

}  // namespace
}  // namespace qm

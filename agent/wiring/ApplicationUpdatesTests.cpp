/*
 * Drives the agent's update calls against a scripted management server and checks what they log,
 * request, store and leave running. A typical test prepares the server's answers, starts an
 * update, waits for a log line, then waits until the background tasks have let go of the agent.
 * The main queue is drained before timers are examined, because work left there can still change
 * them. Time is the fixture's manual clock, so a retry minutes away falls due when a test advances
 * it. Log lines are compared whole, which makes their exact wording part of what is tested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/application-control/PolicyManager.h"
#include "agent/elevation/ElevationControlManager.h"
#include "agent/sync/PolicyAndSettingsTimers.h"
#include "agent/wiring/Application.h"
#include "agent/wiring/testing/ApplicationRoleFixture.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "shared/elevation/ElevationConfigurationDatabase.h"
#include "shared/elevation/ElevationConfigurationManager.h"
#include "shared/elevation/ElevationUtils.h"
#include "shared/elevation/testing/ElevationConfigurationPrinting.h"
#include "shared/models/QMTransactionType.h"
#include "shared/models/testing/QMModelFixtures.h"
#include "shared/stores/QMStoreLocations.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

class ApplicationUpdatesTest : public test::ApplicationRoleFixture {
  protected:
    // The update tasks hold the agent until they have ended.
    bool waitForTasks() {
        // A count of one means that the fixture's own pointer is the last owner. A test that keeps
        // another shared_ptr to the agent would make this run into its 30 s limit and return
        // false.
        return runMainLoopUntil([&] { return application.use_count() == 1; }, 30s);
    }
};

// Follows one retry across the time limit: the attempt given 895.0 fails and schedules another 895
// s later, and that one, carrying 905.0, fails too but gives up instead of scheduling a third.
TEST_F(ApplicationUpdatesTest, TheAttemptCarrying905GivesUpWithTheUpdatesOwnLine) {
    Json state;
    state["networkAccessPolicies"] = Json::array();
    state["serviceTags"] = Json::array();
    server.loadState(state.dump());
    struct Case {
        std::string endpoint;
        std::function<void(Application&, double)> update;
        std::string restartLine;
        std::string giveUpLine;
    };
    // waitForLine and logged compare for equality, so these strings must match the agent's output
    // character for character. The restart line is a prefix that the delay and three dots
    // complete, as in "895.0...".
    const std::vector<Case> cases{
        {"applicationPolicies",
         [](Application& a, double delay) { a.updateApplicationPolicies(false, delay); },
         "Agent: Failed to update application policies. Restarting in ",
         "Agent: Failed to update application policies. Max timeout reached."},
        {"storagePolicies", [](Application& a, double delay) { a.updateStoragePolicies(delay); },
         "Agent: Failed to update storage policies. Restarting in ",
         "Agent: Failed to update storage policies. Max timeout reached."},
        {"networkAccessPolicies", [](Application& a, double delay) { a.updateNetworkPolicies(delay); },
         "Agent: Failed to update network policies. Restarting in ",
         "Agent: Fialed to update network policies. Max timeout reached."}};
    for (const auto& c : cases) {
        // Two failures are scripted: one for the first attempt, one for its retry.
        server.scriptAnswer(c.endpoint, 500, "down", 2);
        c.update(*application, 895.0);
        ASSERT_TRUE(waitForLine("error", c.restartLine + "895.0...")) << c.endpoint;
        // The refresh timers restarted by the attempt would fire first and
        // could hold a download of their own when the retry falls due.
        ASSERT_TRUE(waitForTasks()) << c.endpoint;
        // Timer restarts reach the main queue as blocks. Stopping the timers before those blocks
        // have run would let a queued start bring one back.
        drainMainQueue();
        application->applicationTimers()->stopAllTimers();
        // Advancing by exactly the logged delay makes the retry due. Stopping the timers has not
        // cancelled it, since its closing line is awaited next.
        clock->advance(895s);
        ASSERT_TRUE(waitForLine("error", c.giveUpLine)) << c.endpoint;
        ASSERT_TRUE(waitForTasks()) << c.endpoint;
        // These checks come after the tasks have ended, so a late restart line or a third request
        // could not slip past them.
        EXPECT_FALSE(logged("error", c.restartLine + "905.0...")) << c.endpoint;
        EXPECT_EQ(requestsTo(c.endpoint).size(), 2u) << c.endpoint;
    }
}

// Shows that the cached answer is dropped by making it stale first: the tag that justified it is
// removed, so true afterwards can come only from the cache and false only from a new evaluation.
TEST_F(ApplicationUpdatesTest, AnApplicationPolicyChangeEmptiesTheConfinementCache) {
    const auto storage = application->policyManager()->networkPolicyHandler().networkPolicyInternalStorage();
    PolicyDecision decision;
    decision.policyActionId = QMPolicyActionId::permit;
    decision.policyId = "t";
    storage->setPolicies({}, {QMServiceTagItem(1, "t", QMServiceTagItemValue("a.example"),
                                               QMTransactionType::add, 0, "apps")});
    // This call also fills the cache, so it has to come before the tags are removed.
    ASSERT_TRUE(storage->isPinfoldedConnectionAllowed(decision, "", 443, "a.example"));
    // What the cached answer came from changes without a network policy change.
    storage->serviceTagsQueue().syncBarrier([&] { storage->replaceServiceTags({}); });

    Json state;
    state["applicationPolicies"] = test::applicationPoliciesFixture(1);
    server.loadState(state.dump());
    application->updateApplicationPolicies(false, 25.0);
    ASSERT_TRUE(waitForLine("info", "Agent: Application policies finished updating."));
    ASSERT_TRUE(waitForTasks());
    EXPECT_FALSE(storage->isPinfoldedConnectionAllowed(decision, "", 443, "a.example"));
}

// Checks the order of stop and start as well as the thread: the fixture records a line in
// mainThreadLines only when it is logged on the main thread, so a start made elsewhere would be
// missing from the list.
TEST_F(ApplicationUpdatesTest, TheElevationConfigurationTimerIsStartedAgainOnTheMainQueueAfterItsStop) {
    const std::string stopping = "Application Timers: Stopping Elevation Configuration update timer";
    const std::string starting = "Application Timers: Staring Elevation Configuration update timer";
    application->updateElevationConfiguration();
    ASSERT_TRUE(waitForLine("debug", starting));
    ASSERT_TRUE(waitForTasks());
    drainMainQueue();

    // A start from the task could run before the stop queued ahead of it and
    // leave the timer stopped for good.
    std::vector<std::string> timerLines;
    for (const auto& line : mainThreadLines.events())
        if (line.starts_with("Application Timers: ")) timerLines.push_back(line);
    // Comparing the whole list also rules out a second start or a line about another timer.
    EXPECT_EQ(timerLines, (std::vector<std::string>{stopping, starting}));
    const auto& timer = application->applicationTimers()->elevationConfigurationUpdateTimer().timer();
    ASSERT_TRUE(timer.has_value());
    EXPECT_TRUE(timer->isValid());
}

TEST_F(ApplicationUpdatesTest, TheElevationConfigurationUpdateAppliesAndSavesWhatTheServerSends) {
    fs::create_directories(storeFolderPath());
    const auto database = std::make_shared<ElevationConfigurationDatabase>(elevationConfigurationStoreURL());
    // The stored JSON version, 4, is what the first request must send in its Version header.
    database->write(makeDefaultElevationConfiguration(), 4);
    application->elevationConfigurationManager()->setElevationConfigurationDatabase(database);
    auto configuration = makeDefaultElevationConfiguration();
    // Two numbers are in play: 6 is the configuration's own version, while 9, sent as
    // ElevationRuleId, becomes the stored JSON version and goes out with the next request.
    configuration.version = 6;
    configuration.skippedApplications.clear();
    // The answer is JSON nested in strings: elevationRules holds a serialized object whose JSON
    // member is itself a serialized configuration, hence the three dump calls.
    server.loadState(
        Json{{"elevationRules", Json{{"ElevationRuleId", 9}, {"JSON", configuration.toJSON().dump()}}.dump()}}
            .dump());

    application->updateElevationConfiguration();
    ASSERT_TRUE(waitForLine("info", "Agent: Elevation Configuration finished updating."));
    ASSERT_TRUE(waitForTasks());
    const auto requests = requestsTo("elevationRules");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Version"), "4");
    EXPECT_EQ(requests[0].header("ComputerId"), "computer-1");
    EXPECT_EQ(requests[0].header("AuthKey"), "key-1");
    EXPECT_EQ(database->read(), configuration);
    EXPECT_EQ(database->getJsonVersion(), 9);
    // The new configuration must reach the running managers as well as the database.
    EXPECT_EQ(application->elevationControlManager()->elevationConfiguration(), configuration);
    EXPECT_EQ(application->elevationControlManager()->authManager().elevationConfiguration(), configuration);
    std::vector<std::string> info;
    for (const auto& line : logger->messages("info"))
        if (line.find("Elevation Configuration") != std::string::npos) info.push_back(line);
    // The order matters here: the save is logged before the update reports that it has finished.
    EXPECT_EQ(info, (std::vector<std::string>{
                        "Agent: Current Elevation Configuration version - 6. Json version - 9",
                        "Elevation Configuration Manager: Configuration saved into database. Version - 6",
                        "Agent: Elevation Configuration finished updating."}));

    // No newer configuration: nothing is applied and the stored one stays.
    server.loadState(R"({"elevationRules": ""})");
    application->updateElevationConfiguration();
    // An empty answer gives no finishing line to wait for, so the end of the tasks is the signal.
    ASSERT_TRUE(waitForTasks());
    ASSERT_EQ(requestsTo("elevationRules").size(), 2u);
    EXPECT_EQ(requestsTo("elevationRules")[1].header("Version"), "9");
    const auto infoAfter = logger->messages("info");
    // The count of one belongs to the first update; a second line would mean that the empty answer
    // was applied.
    EXPECT_EQ(
        std::count(infoAfter.begin(), infoAfter.end(), "Agent: Elevation Configuration finished updating."),
        1);
    EXPECT_EQ(database->read(), configuration);
}

TEST_F(ApplicationUpdatesTest, AConfigurationsUpdateEnforcesTheAdminUsersOrSaysItFailed) {
    const auto directory = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedDirectory(directory);
    directory->addUser("root", {});
    directory->addUser("alice", {});
    directory->setAdminGroup(std::vector<std::string>{"alice"});

    server.scriptAnswer("configurations", 200, R"([{"configurationType": 2, "configurationSettings": []}])");
    application->updateConfigurations();
    ASSERT_TRUE(waitForLine("info", "Agent: Configurations finished updating."));
    ASSERT_TRUE(waitForTasks());
    // With an empty settings list, alice loses her membership and root becomes the sole member.
    EXPECT_EQ(directory->adminGroup()->members, std::vector<std::string>{"root"});

    server.scriptAnswer("configurations", 500, "down");
    application->updateConfigurations();
    ASSERT_TRUE(waitForLine("error", "Agent: Failed to update configurations. Will attempt on next update."));
    ASSERT_TRUE(waitForTasks());
    drainMainQueue();
    // The logged error promises another attempt at the next update, which needs this timer to be
    // present.
    EXPECT_TRUE(application->applicationTimers()->configurationsUpdateTimer().timer().has_value());
}

// Parks an update at its last log line, runs the whole stop meanwhile, then lets the update go on
// to the point where it would restart its timer.
TEST_F(ApplicationUpdatesTest, AnUpdateEndingAfterTheStopLeavesItsTimerStopped) {
    Json state;
    state["serviceTags"] = Json::array();
    server.loadState(state.dump());
    // The gate must be set before the update starts, or the line could pass unheld. The empty tag
    // list is what yields "Is updated false".
    gate.holdAt("Agent: Service Tags finished updating. Is updated false");
    application->updateServiceTags();
    ASSERT_TRUE(runMainLoopUntil([&] { return gate.held(); }, 30s));

    ASSERT_TRUE(stopTheAgent());
    gate.release();
    ASSERT_TRUE(waitForTasks());
    drainMainQueue();

    EXPECT_FALSE(application->applicationTimers()->serviceTagsUpdateTimer().timer().has_value());
    // The missing timer alone would not reveal one that was started and then stopped again; the
    // log would.
    EXPECT_FALSE(logged("debug", "Application Timers: Staring Service Tags update timer for 300.0 seconds"));
}

TEST_F(ApplicationUpdatesTest, RetriesFallingDueAfterTheStopStartNoUpdate) {
    ASSERT_TRUE(stopTheAgent());
    // Counted after the stop, so that the lines of the stop itself are left out.
    const auto linesBefore = logger->lines().size();
    // A retry calls its update again; so may a check-in answer handled while the stop runs.
    const std::vector<std::pair<std::string, std::function<void(Application&)>>> updates{
        {"application policies", [](Application& a) { a.updateApplicationPolicies(false, 25.0); }},
        {"application files re-download", [](Application& a) { a.redownloadApplicationFiles(); }},
        {"application files and versions", [](Application& a) { a.updateApplicationFilesAndVersions(); }},
        {"storage policies", [](Application& a) { a.updateStoragePolicies(25.0); }},
        {"network policies", [](Application& a) { a.updateNetworkPolicies(25.0); }},
        {"service tags rebuild", [](Application& a) { a.rebuildServiceTags(); }},
        {"service tags", [](Application& a) { a.updateServiceTags(); }},
        {"configurations", [](Application& a) { a.updateConfigurations(); }},
        {"elevation configuration", [](Application& a) { a.updateElevationConfiguration(); }}};
    for (const auto& [name, update] : updates) {
        update(*application);
        // No task was started: none holds the agent.
        EXPECT_EQ(application.use_count(), 1) << name;
    }
    // Runs whatever the calls may have queued, so that a late line would still show in the count.
    drainMainQueue();
    EXPECT_EQ(logger->lines().size(), linesBefore);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qm

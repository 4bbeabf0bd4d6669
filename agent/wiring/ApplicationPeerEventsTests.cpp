/*
 * Drives the agent's handlers for peer links and elevation outcomes, and checks what reaches the
 * peers, the session, the blocked list and the log. Peers come from the fixture and record the
 * calls they receive. Handlers hand work to other queues, so a test first waits for the expected
 * number of recorded calls, then for the agent's tasks to end, and only then compares. Counts are
 * exact where a repeated or missing message would be the failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "agent/core/SessionStorage.h"
#include "agent/reporting/BlockedStorage.h"
#include "agent/stores/DoNotShowPersistentStorage.h"
#include "agent/stores/PolicyDatabase.h"
#include "agent/wiring/Application.h"
#include "agent/wiring/testing/ApplicationRoleFixture.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

class ApplicationPeerEventsTest : public test::ApplicationRoleFixture {
  protected:
    // The connection handler's tasks hold the agent until they have ended.
    bool waitForTasks() {
        // The tasks capture shared_from_this(), so a use count of 1 means that the fixture's own
        // pointer is the last one left. The main loop has to run meanwhile for work queued there.
        // After 30 seconds without that the result is false.
        return runMainLoopUntil([&] { return application.use_count() == 1; }, 30s);
    }
    // Compares whole strings, so an event recorded with an argument must be given with it, as in
    // "showDebugOptions:withReply: false".
    static std::size_t countOf(const std::vector<std::string>& events, const std::string& event) {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
};

// Only the path varies. User, shell, action id and event type are the values the do-not-show
// entries are added with, so a lookup differs by path or by what the entry itself changes.
NotificationFileInfo elevation(const std::string& path) {
    return NotificationFileInfo("app-1", "policy-1", "Policy", "Tool", "/bin/zsh", path, "alice",
                                "2026-01-01 10:00:00", "SERIAL", "", MD5Hash{}, SHA256Hash{}, std::nullopt,
                                {}, true, true, false, false, QMPolicyActionId::deny,
                                QMEventActionType::elevate);
}

TEST_F(ApplicationPeerEventsTest,
       TheMainApplicationIsAskedForTheGroupKeyOnlyWhileTheComputerIsNotRegistered) {
    for (const bool registered : {false, true}) {
        // An empty computer id beside a present key is enough to count as not registered.
        session->setComputerRegisterInfo(registered ? ComputerRegisterInfo{"computer-1", "key-1"}
                                                    : ComputerRegisterInfo{"", "key-1"});
        // A link brings two calls in either case, the debug options and the custom server
        // question; the group key request is the third, made only when unregistered.
        const auto app = connectApp();
        // Sent is not yet arrived: the count of calls expected is waited for.
        ASSERT_TRUE(app->recorder->waitFor(registered ? 2 : 3));
        ASSERT_TRUE(waitForTasks());
        const auto events = app->recorder->events();
        EXPECT_EQ(countOf(events, "groupKeyRequiredWithReply:"), registered ? 0u : 1u) << registered;
        EXPECT_EQ(countOf(events, "showDebugOptions:withReply: false"), 1u) << registered;
        EXPECT_EQ(countOf(events, "getCustomApiServerWithReply:"), 1u) << registered;
    }
    // The totals cover both rounds: two links were logged, but only the unregistered one logged
    // the group key line.
    EXPECT_EQ(countOf(logger->messages("info"), "Agent: Quillmark Application connection established"), 2u);
    EXPECT_EQ(countOf(logger->messages("info"),
                      "Agent: Computer has not been registered yet. Retrieving group key."),
              1u);
}

TEST_F(ApplicationPeerEventsTest, OnlyACustomServerTheMainApplicationNamesIsStoredAndPassedToTheUIAgent) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the device's server is taken only from root's application, and this test's own "
                        "process is the application";
    const auto ui = connectUIAgent();
    // A server stored beforehand lets the first case tell a session left alone from one that was
    // cleared.
    session->setCustomApiServer("https://stored.example");
    struct Case {
        std::vector<XPCValue> answer;
        std::string stored;
        std::size_t toldUIAgent;
    };
    // The UI agent's recorder spans both rounds, so the expected numbers are running totals. The
    // empty answer names no server and must come first: it expects 0 saves, and the named server
    // then brings the total to 1.
    const std::vector<Case> cases{{{}, "https://stored.example", 0},
                                  {{std::string("https://custom.example")}, "https://custom.example", 1}};
    for (const auto& c : cases) {
        const auto app = connectApp(c.answer);
        ASSERT_TRUE(app->recorder->waitFor(2));
        ASSERT_TRUE(waitForTasks());
        EXPECT_EQ(session->customApiServer(), c.stored);
        // With no save expected there is no call to wait for; the handler's tasks have already
        // ended by then.
        if (c.toldUIAgent > 0) {
            ASSERT_TRUE(ui->recorder->waitFor(c.toldUIAgent));
        }
        EXPECT_EQ(countOf(ui->recorder->events(), "saveCustomApiServer:withReply:"), c.toldUIAgent);
    }
}

TEST_F(ApplicationPeerEventsTest, ADeniedElevationOnTheDoNotShowListIsListedButNotShown) {
    // The lists used below come from the policy store, so it has to be loaded before they are
    // dereferenced.
    loadPolicyStore();
    const auto ui = connectUIAgent();
    const auto& database = *application->policyDatabase();
    database.doNotShowStorage()->add("/usr/local/bin/hidden", "alice", QMPolicyActionId::deny,
                                     QMEventActionType::elevate, "/bin/zsh");
    // The same path hidden for executions only: its elevation is still shown.
    database.doNotShowStorage()->add("/usr/local/bin/shown", "alice", QMPolicyActionId::deny,
                                     QMEventActionType::execute, "/bin/zsh");

    // The first is hidden but listed, the second shown and listed. The third goes through
    // notifyApplicationElevated, which consults no list and adds to none, so it is shown but not
    // listed.
    application->requestElevation(elevation("/usr/local/bin/hidden"));
    application->requestElevation(elevation("/usr/local/bin/shown"));
    application->notifyApplicationElevated(elevation("/usr/local/bin/allowed"));

    // Three requests give two messages; the comparison after it also fails if the hidden one was
    // sent.
    ASSERT_TRUE(ui->recorder->waitFor(2));
    EXPECT_EQ(ui->recorder->events(),
              (std::vector<std::string>{"showRequestElevationNotificationWithBlockedData:withReply:",
                                        "showApplicationElevatedNotificationWithAllowedData:withReply:"}));
    std::vector<std::string> listed;
    for (const auto& info : database.blockedStorage()->getBlockedFiles()) listed.push_back(info.fullPath());
    // Sorted so that the order in which the storage returns its items does not matter.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"/usr/local/bin/hidden", "/usr/local/bin/shown"}));
    EXPECT_TRUE(logged("debug",
                       "Agent: Elevation blocked for /usr/local/bin/hidden. Application is in do not "
                       "show list - true"));
}

// Whichever peer came, went or was interrupted, the log says so once.
TEST_F(ApplicationPeerEventsTest, EveryLinkEventOfEveryPeerIsLoggedOnceAtItsLevel) {
    using Event = void (AgentConnectionDelegate::*)();
    // Each row pairs a handler with its exact line and level. The handlers are called through the
    // delegate interface, so no peer has to connect or hang up for them to run.
    const struct {
        Event event;
        const char* level;
        const char* line;
    } cases[] = {
        {&AgentConnectionDelegate::appConnectionEstablished, "info",
         "Agent: Quillmark Application connection established"},
        {&AgentConnectionDelegate::appConnectionLost, "info", "Agent: Quillmark Application connection lost"},
        {&AgentConnectionDelegate::appConnectionInterrupted, "debug",
         "Agent: Quillmark Application connection interrupted"},
        {&AgentConnectionDelegate::uiAgentConnectionEstablished, "info",
         "Agent: Quillmark UI Agent connection established"},
        {&AgentConnectionDelegate::uiAgentConnectionLost, "info",
         "Agent: Quillmark UI Agent connection lost"},
        {&AgentConnectionDelegate::uiAgentConnectionInterrupted, "debug",
         "Agent: Quillmark UI Agent connection interrupted"},
        {&AgentConnectionDelegate::baselineScannerConnectionEstablished, "info",
         "Agent: Quillmark Baseline Scanner connection established"},
        {&AgentConnectionDelegate::baselineScannerConnectionLost, "info",
         "Agent: Quillmark Baseline Scanner connection lost"},
        {&AgentConnectionDelegate::baselineScannerConnectionInterrupted, "debug",
         "Agent: Quillmark Baseline Scanner connection interrupted"},
        {&AgentConnectionDelegate::healthServiceConnectionEstablished, "info",
         "Agent: Quillmark Health Service connection established"},
        {&AgentConnectionDelegate::healthServiceConnectionLost, "info",
         "Agent: Quillmark Health Service connection lost"},
        {&AgentConnectionDelegate::healthServiceConnectionInterrupted, "debug",
         "Agent: Quillmark Health Service connection interrupted"},
    };
    AgentConnectionDelegate& links = *application;
    for (const auto& c : cases) (links.*c.event)();
    ASSERT_TRUE(waitForTasks());
    // The application's loss queues a main-queue block that holds the audit reporter, not the
    // agent, so waitForTasks() does not account for it.
    drainMainQueue();
    std::size_t linkLines = 0;
    // Counts link lines at all levels, leaving out others such as the group key line. The total
    // catches an extra line that the per-row check would miss, such as one repeated at another
    // level.
    for (const auto& line : logger->lines())
        if (line.message.starts_with("Agent: Quillmark ") &&
            line.message.find(" connection ") != std::string::npos)
            ++linkLines;
    EXPECT_EQ(linkLines, std::size(cases));
    for (const auto& c : cases) EXPECT_EQ(countOf(logger->messages(c.level), c.line), 1u) << c.line;
}

// The agent told the application that Endpoint Security started only when it
// created the client: an agent started at boot, before any user's application
// linked, told nobody, and the network filter stayed off for that whole start.
TEST_F(ApplicationPeerEventsTest, AnApplicationLinkingAfterEndpointSecurityStartedIsToldOncePerLink) {
    session->setComputerRegisterInfo(ComputerRegisterInfo{"computer-1", "key-1"});
    const std::string notice = "endpointSecurityInitializedWithReply:";
    // Messages of one link arrive in order: once this one is in, nothing sent
    // before it is still under way.
    const auto settled = [&](const test::Peer& app) {
        // The value true sets the marker apart from the false that the link's own applyOptions
        // sends. Comparing with the count taken before lets the same link be settled twice: the
        // second call waits for a second marker.
        const std::string marker = "showDebugOptions:withReply: true";
        const auto before = countOf(app.recorder->events(), marker);
        application->communication()->appCommunication->showDebugOptions(true);
        return runMainLoopUntil([&] { return countOf(app.recorder->events(), marker) > before; }, 30s);
    };
    // The repeated started case is a new link, which must be told again although the previous one
    // was.
    const struct {
        bool started;
        std::size_t notices;
    } cases[] = {{false, 0}, {true, 1}, {true, 1}};
    for (const auto& c : cases) {
        // Set before linking, because the connection handler reads the flag as it runs.
        application->applicationStatus().esInitialized->store(c.started);
        const auto app = connectApp();
        // Two is the minimum a registered link receives; a notice would be a third call, and
        // settled() makes sure it has arrived before counting.
        ASSERT_TRUE(app->recorder->waitFor(2));
        ASSERT_TRUE(waitForTasks());
        ASSERT_TRUE(settled(*app));
        EXPECT_EQ(countOf(app->recorder->events(), notice), c.notices) << c.started;
        // The client's creation telling a link that its start told already.
        if (!c.started) continue;
        // The expected count does not rise: a link told once at its start still shows 1 after this
        // second call, so the repeat is not delivered.
        application->communication()->appCommunication->endpointSecurityInitialized();
        ASSERT_TRUE(settled(*app));
        EXPECT_EQ(countOf(app->recorder->events(), notice), c.notices) << c.started;
    }
}

}  // namespace
}  // namespace qm

// The application's link against the agent's own side of it, the test
// agent, run as a separate program. The agent is recognised from the
// kernel's record of its process, so these tests install it as root's file
// at the agent's path and run only as root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "app/AppCommunication.h"
#include "app/AppDelegateCommunication.h"
#include "app/testing/AppTestRecords.h"
#include "app/testing/RecordingAppLink.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

namespace qm::app {
namespace applink_agent_tests {

using namespace std::chrono_literals;
using qm::test::TestAgentProcess;

// Waits for the single result a call hands its completion.
template <typename T>
class Outcome {
  public:
    // The lambda shares ownership of the promise, so a completion that arrives after get() has
    // timed out and the Outcome is gone still writes to a live object. It may run only once: a
    // second set_value throws.
    std::function<void(T)> completion() {
        return [promise = promise_](T value) { promise->set_value(std::move(value)); };
    }
    // Returns nullopt when nothing arrives within 20 seconds, which keeps a lost answer from
    // hanging the test. Call it once per Outcome, because future_.get() uses the future up. When T
    // is itself an optional, the outer level says whether an answer came and the inner one is the
    // answer.
    std::optional<T> get() {
        if (future_.wait_for(20s) != std::future_status::ready) return std::nullopt;
        return future_.get();
    }

  private:
    // Must stay declared before future_, whose initialiser calls through it.
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
    std::future<T> future_ = promise_->get_future();
};

// Joins a real AppCommunication to recorders for the log, the menu and the agent's calls back,
// with a clock that moves only when a test advances it. Members are destroyed in reverse order, so
// the link, message and queue go while the recording logger and the temporary root are still in
// place.
class AppLinkWithTestAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp at once, so link stays null and the test body does not run.
        // TearDown still does, which is why it checks link.
        if (geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
        AppCommunication::Collaborators collaborators;
        collaborators.clock = clock;
        // AppMessage locks its delegate for each call and does not keep it alive between calls;
        // the fixture's own reverse member does that.
        message->setDelegate(reverse);
        link = AppCommunication::create(message, collaborators);
        application->setCommunication(link);
    }
    void TearDown() override {
        if (link) link->stop();
    }
    static TestAgentProcess::Options installedAgent() { return TestAgentProcess::installedFor("app"); }
    // Connects, then blocks until the link reports that the reverse endpoint was sent, since the
    // agent needs that endpoint to call back. The promise is shared so that a completion later
    // than the timeout still has somewhere to write. A failed ASSERT ends only this helper, not
    // the test that called it.
    void linkUp() {
        link->connectToAgent();
        auto sent = std::make_shared<std::promise<void>>();
        auto future = sent->get_future();
        link->sendReverseEndpoint([sent] { sent->set_value(); });
        ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    }
    // The agent connects back on its first call, and is accepted then.
    static void agentCallsBack(TestAgentProcess& agent) {
        // Counted before the command goes out, so that only lines printed after it can satisfy the
        // wait.
        const std::size_t from = agent.lines().size();
        agent.command("send app endpointSecurityInitializedWithReply: []");
        ASSERT_TRUE(agent.waitForLine("reply endpointSecurityInitializedWithReply: []", from));
    }
    // Polls because the line may be logged on another thread after the agent has already seen its
    // result. The menu is not expected to reach 1000 calls, so waitFor serves as a 10 ms pause;
    // 2000 rounds of it come to about 20 seconds, the limit used elsewhere here.
    bool hasLine(const std::string& level, const std::string& line) const {
        for (int round = 0; round < 2000; ++round) {
            const auto messages = logger->messages(level);
            if (std::find(messages.begin(), messages.end(), line) != messages.end()) return true;
            menu->waitFor(1000, 10ms);
        }
        return false;
    }

    qm::test::TemporarySystemRoot root;
    std::shared_ptr<qm::test::RecordingLogger> logger = std::make_shared<qm::test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Plays the main queue for the application object, which lets a test drain it with sync.
    DispatchQueue mainQueue{"com.quillmark.tests.app-agent-main"};
    std::shared_ptr<qm::test::RecordingStatusMenu> menu = std::make_shared<qm::test::RecordingStatusMenu>();
    std::shared_ptr<qm::test::RecordingAppMessageDelegate> reverse =
        std::make_shared<qm::test::RecordingAppMessageDelegate>();
    std::shared_ptr<AppMessage> message = std::make_shared<AppMessage>();
    std::shared_ptr<AppDelegateCommunication> application =
        std::make_shared<AppDelegateCommunication>(menu, mainQueue);
    std::shared_ptr<AppCommunication> link;
};

// Makes each call once and checks it from both ends: the answer that comes back here and the event
// line the agent prints. Calls without a completion can be checked only by that line.
TEST_F(AppLinkWithTestAgentTest, EachCallReachesTheAgentAndBringsItsAnswer) {
    TestAgentProcess agent(installedAgent());
    linkUp();
    ASSERT_TRUE(agent.waitForLine("event appConnectionEstablished"));
    agentCallsBack(agent);
    EXPECT_EQ(link->agentPid(), agent.pid());

    Outcome<bool> installed;
    link->installComponents(installed.completion());
    EXPECT_EQ(installed.get(), true);
    // Waiting for the acknowledgement makes sure the new answer is in force before the next call.
    // A fresh Outcome is needed because each takes a single value.
    ASSERT_TRUE(agent.commandAcknowledged("answer installComponents false"));
    Outcome<bool> notInstalled;
    link->installComponents(notInstalled.completion());
    EXPECT_EQ(notInstalled.get(), false);

    Outcome<std::variant<bool, AppCommunicationError>> saved;
    link->saveSystemLogs(saved.completion());
    EXPECT_EQ(saved.get(), (std::variant<bool, AppCommunicationError>(true)));

    Outcome<std::optional<XPCData>> settings;
    link->loadSettings(settings.completion());
    // The agent's settings before any are saved are the two bytes "{}".
    EXPECT_EQ(settings.get(), (std::optional<XPCData>(XPCData{'{', '}'})));

    link->saveSettings(XPCData{'{', '"', 'k', '"', ':', '1', '}'});
    EXPECT_TRUE(agent.waitForLine(R"(event saveApplicationSettings {"k":1})"));
    link->setComputerInfo("computer-7", "key-7");
    EXPECT_TRUE(agent.waitForLine("event setComputerRegisterInfo computer-7 key-7"));
    link->rapidCheckin();
    EXPECT_TRUE(agent.waitForLine("event rapidCheckin"));
    link->resetBlockedItemsHistory();
    EXPECT_TRUE(agent.waitForLine("event resetBlockedItemsHistory"));
    // Goes through the application object, which reaches the same link by the setCommunication
    // call in SetUp.
    EXPECT_TRUE(application->startRealtimeUnifiedAudit());
    EXPECT_TRUE(agent.waitForLine("event startRealtimeUnifiedAudit"));
    application->stopRealtimeUnifiedAudit();
    EXPECT_TRUE(agent.waitForLine("event stopRealtimeUnifiedAudit"));
    application->requestAccess(qm::test::blockedItemRecord("2026-02-02"));

    // The refusal first: an agent that agreed to stop may drop the link at
    // once, and any link error reads as an old agent's yes.
    ASSERT_TRUE(agent.commandAcknowledged("answer stopForUpdate false"));
    auto refused = std::make_shared<StopForUpdateRequest>();
    link->stopForUpdate(refused);
    EXPECT_EQ(refused->wait(20s), false);
    // The request carries this process's id, which the agent prints back.
    EXPECT_TRUE(agent.waitForLine("event stopForUpdate " + std::to_string(getpid())));
    ASSERT_TRUE(agent.commandAcknowledged("answer stopForUpdate true"));
    auto stopped = std::make_shared<StopForUpdateRequest>();
    link->stopForUpdate(stopped);
    EXPECT_EQ(stopped->wait(20s), true);

    // The whole list is compared, so it also proves that the other calls, such as rapidCheckin and
    // installComponents, log nothing at info level.
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{"Saving application settings in Quillmark Agent...",
                                        "Sending computer register info to Quillmark Agent...",
                                        "Application: Starting Realtime Unified Audit...",
                                        "Application: Stopping Realtime Unified Audit..."}));
    // The registration identity crosses the link and no line carries it.
    for (const auto& level : {"debug", "info", "error"})
        for (const auto& line : logger->messages(level)) {
            EXPECT_EQ(line.find("computer-7"), std::string::npos) << line;
            EXPECT_EQ(line.find("key-7"), std::string::npos) << line;
        }
    EXPECT_EQ(logger->messages("error"), std::vector<std::string>{});
}

// One undecodable item costs only itself: the records on either side of it are kept, in order.
TEST_F(AppLinkWithTestAgentTest, ThreeBlockedItemsWithABadMiddleOneGiveTwoRecordsAndOneLine) {
    TestAgentProcess agent(installedAgent());
    linkUp();
    const auto first = qm::test::blockedItemRecord("2026-01-01");
    const auto third = qm::test::blockedItemRecord("2026-01-03");
    // Each element is a string that holds JSON text, so the list itself is valid JSON and only the
    // content of the middle string fails to parse.
    const nlohmann::json list = {first.toJSON().dump(), "{not json", third.toJSON().dump()};
    ASSERT_TRUE(agent.commandAcknowledged("answer blockedFiles " + list.dump()));
    Outcome<std::optional<std::vector<NotificationFileInfo>>> loaded;
    application->loadBlockedItems(loaded.completion());
    const auto items = loaded.get();
    ASSERT_TRUE(items.has_value());
    // items is the outer optional, already known to be filled; *items is the optional list that
    // the application handed over.
    EXPECT_EQ(*items, (std::optional<std::vector<NotificationFileInfo>>(std::vector{first, third})));
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Communication: Cannot convert blocked item: ")) << errors[0];
}

// Drives AppMessage over a real connection: the agent sends a selector with arguments, and the
// reply line it prints shows what came back.
TEST_F(AppLinkWithTestAgentTest, TheAgentsCallsBackReachTheDelegateAndAreAnswered) {
    TestAgentProcess agent(installedAgent());
    linkUp();
    ASSERT_TRUE(agent.waitForLine("event appConnectionEstablished"));
    // Takes the line count before sending, because the same selector is asked more than once and
    // an earlier identical reply must not count.
    const auto ask = [&](const std::string& call, const std::string& reply) {
        const std::size_t from = agent.lines().size();
        agent.command("send app " + call);
        EXPECT_TRUE(agent.waitForLine(reply, from)) << call << ::testing::PrintToString(agent.lines());
    };
    // With no server set on the delegate the reply holds one empty value, printed as [null]; after
    // the setter the same call returns the string.
    ask("getCustomApiServerWithReply: []", "reply getCustomApiServerWithReply: [null]");
    reverse->setCustomApiServer("https://custom.example.com");
    ask("getCustomApiServerWithReply: []",
        R"(reply getCustomApiServerWithReply: ["https://custom.example.com"])");
    ask("showDebugOptions:withReply: [true]", "reply showDebugOptions:withReply: []");
    ask("systemInfoLogsSaved:withReply: [false]", "reply systemInfoLogsSaved:withReply: []");
    ask("fullDiskAccessRequiredWithReply: []", "reply fullDiskAccessRequiredWithReply: []");
    const nlohmann::json batch =
        nlohmann::json::array({qm::test::auditEventRecord("2026-01-01", "/bin/a").toJSON(),
                               qm::test::auditEventRecord("2026-01-02", "/bin/b").toJSON()});
    // The batch is dumped to text first and then wrapped as the single argument, so it is encoded
    // twice: the receiver gets JSON text, not a JSON array.
    ask("realtimeUnifiedAuditReceived:withReply: " + nlohmann::json::array({batch.dump()}).dump(),
        "reply realtimeUnifiedAuditReceived:withReply: []");
    // A batch that does not decode is dropped whole, and still answered.
    ask(R"(realtimeUnifiedAuditReceived:withReply: ["[{\"fullPath\":1}]"])",
        "reply realtimeUnifiedAuditReceived:withReply: []");

    // Seven calls were sent and six are recorded; the missing one is the undecodable batch, which
    // shows up as the single error below.
    EXPECT_EQ(reverse->calls(),
              (std::vector<std::string>{"getCustomApiServer", "getCustomApiServer", "showDebugOptions true",
                                        "systemInfoLogsSaved false", "fullDiskAccessRequired",
                                        "realtimeUnifiedAuditReceived /bin/a /bin/b"}));
    const auto errors = logger->messages("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(
        errors[0].starts_with("Application Communication: Realtime Unified Audit message decoding error. "))
        << errors[0];
}

// The name alone must not be enough. The application's connection out to this program still works,
// so the refusal concerns only its calls back.
TEST_F(AppLinkWithTestAgentTest, AnotherExecutableNamedLikeTheAgentIsRefused) {
    TestAgentProcess::Options options = installedAgent();
    // Root's file, with the agent's name, outside the system extensions.
    options.installedAt = "/Applications/Quillmark.app/Contents/MacOS/com.quillmark.app.agent";
    TestAgentProcess agent(options);
    linkUp();
    ASSERT_TRUE(agent.waitForLine("event appConnectionEstablished"));
    agent.command("send app showDebugOptions:withReply: [true]");
    // A refused call may surface to the caller either as an error on the call or as the connection
    // going down, so both lines are accepted.
    EXPECT_TRUE(agent.waitForLine([](const std::string& line) {
        return line.starts_with("error showDebugOptions") || line.starts_with("down showDebugOptions");
    })) << ::testing::PrintToString(agent.lines());
    EXPECT_TRUE(
        hasLine("error", "Communication: Unknown app with bundle id nil tried to connect to application"));
    // Checked after the log line has appeared, when the refusal is known to have happened; an
    // empty list then shows that the call never got to the delegate.
    EXPECT_EQ(reverse->calls(), std::vector<std::string>{});
    EXPECT_EQ(link->agentPid(), -1);
}

// Kills one agent and starts another, then expects the link to recover with no new connectToAgent
// call from the test.
TEST_F(AppLinkWithTestAgentTest, ARestartedAgentGetsTheEndpointAgainAndTheMenuComesBack) {
    auto first = std::make_unique<TestAgentProcess>(installedAgent());
    linkUp();
    ASSERT_TRUE(first->waitForLine("event appConnectionEstablished"));
    agentCallsBack(*first);
    ASSERT_EQ(link->agentPid(), first->pid());
    first->kill();
    TestAgentProcess second(installedAgent());
    // The poll looks every two seconds of the clock until it sees the new agent.
    for (int round = 0; round < 100 && menu->calls().size() < 3; ++round) {
        clock->advance(AppCommunication::interruptionPollPeriod);
        menu->waitFor(3, 1s);
    }
    // An empty block run in sync waits for menu work queued before it.
    mainQueue.sync([] {});
    // The first two entries come from losing the first agent, "items on" from finding the second.
    EXPECT_EQ(menu->calls(), (std::vector<std::string>{"saveLogs off", "items off", "items on"}));
    EXPECT_TRUE(second.waitForLine("event appConnectionEstablished"));
    // Expected already before the test has the second agent make a call.
    EXPECT_EQ(link->agentPid(), second.pid());
    agentCallsBack(second);
    // One entry from each agent: the same delegate serves both connections.
    EXPECT_EQ(reverse->calls(),
              (std::vector<std::string>{"endpointSecurityInitialized", "endpointSecurityInitialized"}));
}

}  // namespace applink_agent_tests
}  // namespace qm::app

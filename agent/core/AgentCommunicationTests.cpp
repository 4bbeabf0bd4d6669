#include "agent/core/AgentCommunication.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "agent/core/testing/RecordingAgentDelegates.h"
#include "platform/identity/InMemoryAccountDirectory.h"
#include "platform/proc/Subprocess.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/models/MaintenanceMode.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Every peer is taken for the kind a test chose.
class FixedIdentity : public PeerIdentityResolver {
  public:
    explicit FixedIdentity(std::string path, std::optional<std::string> identifier)
        : path_(std::move(path)), identifier_(std::move(identifier)) {}
    PeerIdentity resolve(const XPCConnection& connection) const override {
        PeerIdentity identity;
        identity.pid = connection.processIdentifier();
        identity.uid = connection.effectiveUserIdentifier();
        identity.executablePath = path_;
        identity.bundleRoot = "/Applications/Quillmark.app";
        identity.bundleIdentifier = identifier_;
        identity.executableIsRootOnly = true;
        return identity;
    }

  private:
    std::string path_;
    std::optional<std::string> identifier_;
};

std::string text(const XPCData& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A peer's reverse object: records each call as its selector and values, and
// answers with the values a test set.
class ReverseRecorder : public XPCExportedObject, public test::EventLog {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        std::string line = method.selector;
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const auto& value = arguments[i].storage();
            if (const auto* s = std::get_if<std::string>(&value)) line += " " + *s;
            if (const auto* d = std::get_if<XPCData>(&value)) line += " " + text(*d);
            if (const auto* b = std::get_if<bool>(&value)) line += *b ? " true" : " false";
            if (const auto* n = std::get_if<std::int32_t>(&value)) line += " " + std::to_string(*n);
        }
        std::vector<XPCValue> values;
        {
            // The test sets the next answer on its own thread.
            std::lock_guard lock(mutex_);
            values = answer_;
        }
        add(line);
        reply(values);
    }
    void setAnswer(std::vector<XPCValue> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

  private:
    std::mutex mutex_;
    std::vector<XPCValue> answer_;
};

// One peer program as the tests play it: a private listener exporting its
// reverse protocol, and a connection to the agent's service.
class Peer : public XPCListenerDelegate, public std::enable_shared_from_this<Peer> {
  public:
    Peer(const XPCInterface& agentProtocol, const XPCInterface& reverseProtocol) : reverse_(reverseProtocol) {
        connection->setRemoteObjectInterface(agentProtocol);
        connection->activate();
    }
    ~Peer() override {
        connection->invalidate();
        listener->invalidate();
    }
    void listen() {
        listener->setDelegate(shared_from_this());
        listener->activate();
    }
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& back) override {
        back->setExportedInterface(reverse_);
        back->setExportedObject(recorder);
        back->setInvalidationHandler([closed = closed] { closed->add("closed"); });
        back->activate();
        std::lock_guard lock(mutex_);
        accepted_.push_back(back);
        return true;
    }
    // Sends the endpoint; the promise turns true once the service replied.
    void sendEndpoint(std::shared_ptr<std::promise<bool>> replied) {
        connection
            ->remoteObjectProxyWithErrorHandler([replied](const XPCError&) { replied->set_value(false); })
            .send("reverseEndpointWithEndpoint:withReply:", {listener->endpoint()},
                  [replied](const XPCArguments&) { replied->set_value(true); });
    }
    std::future<bool> sendEndpoint() {
        auto replied = std::make_shared<std::promise<bool>>();
        auto future = replied->get_future();
        sendEndpoint(replied);
        return future;
    }
    std::vector<std::shared_ptr<XPCConnection>> accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }

    std::shared_ptr<ReverseRecorder> recorder = std::make_shared<ReverseRecorder>();
    // The agent's connections to this peer that have ended.
    std::shared_ptr<test::EventLog> closed = std::make_shared<test::EventLog>();
    std::shared_ptr<XPCListener> listener = XPCListener::anonymous();
    std::shared_ptr<XPCConnection> connection = XPCConnection::toMachService(AgentCommunication::serviceName);

  private:
    XPCInterface reverse_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

std::shared_ptr<Peer> makePeer(const XPCInterface& agentProtocol, const XPCInterface& reverseProtocol) {
    auto peer = std::make_shared<Peer>(agentProtocol, reverseProtocol);
    peer->listen();
    return peer;
}

class AgentCommunicationTest : public ::testing::Test {
  protected:
    void start(std::string path, std::optional<std::string> identifier,
               std::optional<std::string> consoleUser = "alice") {
        service = AgentCommunication::create(
            std::make_shared<FixedIdentity>(std::move(path), std::move(identifier)),
            std::make_shared<FixedConsoleUserProvider>(std::move(consoleUser)));
        service->setConnectionDelegate(events);
        service->setCommunicationDelegate(application);
        service->startListening();
    }
    void TearDown() override {
        if (service) {
            service->stop();
            service->healthServiceCommunication->stop();
        }
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<test::RecordingConnectionDelegate> events =
        std::make_shared<test::RecordingConnectionDelegate>();
    std::shared_ptr<test::RecordingCommunicationDelegate> application =
        std::make_shared<test::RecordingCommunicationDelegate>();
    std::shared_ptr<AgentCommunication> service;
};

// Holds the established event until the peer has its reply: had the service
// brought the link up before replying, the reply would never come in time.
class WaitsForTheReply : public test::RecordingConnectionDelegate {
  public:
    std::shared_future<bool> replied;
    std::atomic<bool> repliedFirst{false};
    void uiAgentConnectionEstablished() override {
        repliedFirst = replied.wait_for(20s) == std::future_status::ready && replied.get();
        RecordingConnectionDelegate::uiAgentConnectionEstablished();
    }
};

TEST_F(AgentCommunicationTest, ReverseEndpointIsAnsweredBeforeTheLinkComesUp) {
    start(
        "/Applications/Quillmark.app/Contents/Resources/Quillmark UIAgent.app/Contents/MacOS/Quillmark "
        "UIAgent",
        "com.quillmark.app.UIAgent");
    auto waiting = std::make_shared<WaitsForTheReply>();
    service->setConnectionDelegate(waiting);
    auto peer = makePeer(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
    auto replied = std::make_shared<std::promise<bool>>();
    waiting->replied = replied->get_future().share();
    peer->sendEndpoint(replied);
    ASSERT_TRUE(waiting->waitFor(1));
    EXPECT_TRUE(waiting->repliedFirst);
    EXPECT_EQ(waiting->events(), (std::vector<std::string>{"uiAgentConnectionEstablished"}));
    EXPECT_TRUE(service->uiAgentCommunication->isRunning());

    service->uiAgentCommunication->checkForUpdate();
    ASSERT_TRUE(peer->recorder->waitFor(1));
    EXPECT_EQ(peer->recorder->events(), (std::vector<std::string>{"checkForUpdateWithReply:"}));
}

// Every user at the seat runs the main application and the UI agent: another
// user's program used to take the console user's link, with his registration
// prompt and his live audit, or his notices and every user's blocked
// executions with their paths. Root's, and the console user's own, take it.
TEST_F(AgentCommunicationTest, ASecondUsersApplicationNeverDisplacesTheConsoleUsersLink) {
    const auto accounts = std::make_shared<InMemoryAccountDirectory>();
    ScopedAccountDirectory scopedAccounts(accounts);
    UserAttributes attributes;
    attributes.uniqueID = "501";
    accounts->addUser("alice", attributes);
    attributes.uniqueID = "502";
    accounts->addUser("bob", attributes);
    start("/Applications/Quillmark.app/Contents/MacOS/Quillmark", "com.quillmark.app", "alice");

    struct Kind {
        std::string name;
        std::function<std::shared_ptr<Peer>()> make;
        std::function<void(XPCListenerEndpoint, const XPCPeerCredentials&)> connect;
        // One call of the agent over the link.
        std::function<void()> call;
        std::function<std::optional<XPCPeerCredentials>()> holder;
    };
    const Kind kinds[] = {
        {"application",
         [] { return makePeer(AgentMessageProtocols::appV2(), AgentMessageProtocols::appReverse()); },
         [&](XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) {
             service->connectApp(std::move(endpoint), peer);
         },
         [&] { service->appCommunication->groupKeyRequired(); }, [&] { return service->appLinkPeer(); }},
        {"UI agent",
         [] { return makePeer(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse()); },
         [&](XPCListenerEndpoint endpoint, const XPCPeerCredentials& peer) {
             service->connectUIAgent(std::move(endpoint), peer);
         },
         [&] { service->uiAgentCommunication->checkForUpdate(); },
         [&] { return service->uiAgentLinkPeer(); }},
    };
    struct Step {
        const char* name;
        XPCPeerCredentials peer;
        bool takesTheLink;
    };
    std::size_t established = 0;
    pid_t pid = 1000;
    for (const auto& kind : kinds) {
        const Step steps[] = {
            {"a user's program while no link runs", {++pid, 502, 502}, true},
            {"the console user's", {++pid, 501, 501}, true},
            {"another user's", {++pid, 502, 502}, false},
            {"the console user's again", {++pid, 501, 501}, true},
            {"root's", {++pid, 0, 0}, true},
        };
        std::shared_ptr<Peer> holder;
        pid_t holderPid = -1;
        for (const auto& step : steps) {
            SCOPED_TRACE(kind.name + ": " + step.name);
            auto peer = kind.make();
            kind.connect(peer->listener->endpoint(), step.peer);
            if (step.takesTheLink) {
                ASSERT_TRUE(events->waitFor(++established));
                holder = peer;
                holderPid = step.peer.pid;
            } else {
                ASSERT_TRUE(logger->waitFor("error", "Communication: Kept the console user's " + kind.name +
                                                         " link: PID " + std::to_string(step.peer.pid) +
                                                         " (user " + std::to_string(step.peer.uid) +
                                                         ") is another user's " + kind.name));
            }
            const auto before = holder->recorder->events().size();
            kind.call();
            ASSERT_TRUE(holder->recorder->waitFor(before + 1));
            EXPECT_EQ(kind.holder()->pid, holderPid);
            if (!step.takesTheLink) {
                EXPECT_TRUE(peer->accepted().empty());
            }
        }
    }
}

TEST_F(AgentCommunicationTest, LatestEndpointWinsAndTheReplacedLinksLossIsIgnored) {
    start(
        "/Applications/Quillmark.app/Contents/Resources/Quillmark UIAgent.app/Contents/MacOS/Quillmark "
        "UIAgent",
        "com.quillmark.app.UIAgent");
    auto first = makePeer(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
    ASSERT_TRUE(first->sendEndpoint().get());
    ASSERT_TRUE(events->waitFor(1));
    auto second = makePeer(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
    ASSERT_TRUE(second->sendEndpoint().get());
    ASSERT_TRUE(events->waitFor(2));

    // The first UI agent's connection is retired and its loss reported nothing.
    ASSERT_TRUE(first->closed->waitFor(1));
    service->uiAgentCommunication->checkForUpdate();
    ASSERT_TRUE(second->recorder->waitFor(1));
    EXPECT_TRUE(first->recorder->events().empty());
    EXPECT_TRUE(service->uiAgentCommunication->isRunning());
    EXPECT_EQ(events->events(),
              (std::vector<std::string>{"uiAgentConnectionEstablished", "uiAgentConnectionEstablished"}));
}

TEST_F(AgentCommunicationTest, PeerExitRaisesOneLostEvent) {
    start("/Applications/Quillmark.app/Contents/MacOS/Quillmark", "com.quillmark.app");
    auto peer = Subprocess::spawn(QM_AGENT_TEST_PEER, {"link-app"}, Subprocess::Output::captured);
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_EQ(events->events(), (std::vector<std::string>{"appConnectionEstablished"}));
    // The call makes the peer quit.
    service->appCommunication->groupKeyRequired();
    EXPECT_EQ(peer.readOutputToEnd(), "ready\n");
    EXPECT_EQ(peer.waitUntilExit(), 0);
    ASSERT_TRUE(events->waitFor(2));
    EXPECT_FALSE(service->appCommunication->isRunning());
    EXPECT_EQ(service->appCommunication->xpcConnection(), nullptr);
    // Down now: the next call is dropped with its line.
    service->appCommunication->groupKeyRequired();
    EXPECT_EQ(events->events(), (std::vector<std::string>{"appConnectionEstablished", "appConnectionLost"}));
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{
                  "App Communication: Cannot send group key required request. Service is not initialized"}));
}

TEST_F(AgentCommunicationTest, LinksCarryThePayloadsAndUseTheReplies) {
    start("/Applications/Quillmark.app/Contents/MacOS/Quillmark", "com.quillmark.app");
    auto app = makePeer(AgentMessageProtocols::appV2(), AgentMessageProtocols::appReverse());
    app->recorder->setAnswer({"https://custom"});
    ASSERT_TRUE(app->sendEndpoint().get());
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_EQ(service->appCommunication->getCustomApiServer(), "https://custom");
    service->appCommunication->showDebugOptions(true);
    ASSERT_TRUE(app->recorder->waitFor(2));
    EXPECT_EQ(app->recorder->events(),
              (std::vector<std::string>{"getCustomApiServerWithReply:", "showDebugOptions:withReply: true"}));

    service->stop();  // the application's link goes down with the service
    EXPECT_EQ(service->appCommunication->getCustomApiServer(), std::nullopt);
}

TEST_F(AgentCommunicationTest, UIAgentLinkEncodesItsRecords) {
    start(
        "/Applications/Quillmark.app/Contents/Resources/Quillmark UIAgent.app/Contents/MacOS/Quillmark "
        "UIAgent",
        "com.quillmark.app.UIAgent");
    auto ui = makePeer(AgentMessageProtocols::uiAgentV2(), AgentMessageProtocols::uiAgentReverse());
    ASSERT_TRUE(ui->sendEndpoint().get());
    ASSERT_TRUE(events->waitFor(1));
    const auto link = service->uiAgentCommunication;
    link->saveCheckinData("C", "K", {QMApiServer("https://a", 1)}, "custom", "/u", "H", "e@x");
    // A server list that cannot be encoded still sends the other values.
    link->saveCheckinData("C", "K", {QMApiServer("\xff", 1)}, "custom", "/u", "H", "e@x");
    MaintenanceMode mode;
    mode.maintenanceId = "M1";
    link->showMaintenanceModes({mode});
    MaintenanceMode broken;
    broken.maintenanceId = "\xff";
    link->showMaintenanceModes({broken});
    link->stopMaintenanceMode("M1");
    ASSERT_TRUE(ui->recorder->waitFor(4));
    const auto received = ui->recorder->events();
    const std::string checkin =
        "saveCheckinDataWithComputerId:authKey:apiServersJson:customApiServer:updatePath:updateHash:"
        "requestEmail:"
        "withReply: C K ";
    EXPECT_EQ(received.at(0), checkin + R"([{"name":"https://a","cost":1}] custom /u H e@x)");
    EXPECT_EQ(received.at(1), checkin + " custom /u H e@x");
    EXPECT_EQ(received.at(2),
              "showMaintenanceModesWithMaintenanceModesJson:withReply: [" + mode.toJSON().dump() + "]");
    EXPECT_EQ(received.at(3), "stopMaintenanceModeWithMaintenanceModeId:withReply: M1");
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{"UI Agent Communication: Cannot encode maintenance modes"}));
}

TEST_F(AgentCommunicationTest, HealthHandshakeAnswersTrueUnlessTheServiceSaysFalse) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the agent takes the health service's link only from root: needs root";
    start("/Applications/Quillmark.app/Contents/Resources/Quillmark Health Service", "com.quillmark.app");
    const auto link = service->healthServiceCommunication;
    EXPECT_TRUE(link->handshake(getpid()));
    EXPECT_EQ(
        logger->messages("error"),
        (std::vector<std::string>{
            "Health Service Communication: Cannot send handshake message. Service is not initialized."}));

    auto health =
        makePeer(AgentMessageProtocols::healthService(), AgentMessageProtocols::healthServiceReverse());
    health->recorder->setAnswer({false});
    ASSERT_TRUE(health->sendEndpoint().get());
    ASSERT_TRUE(events->waitFor(1));
    EXPECT_FALSE(link->handshake(1234));
    EXPECT_EQ(health->recorder->events(),
              (std::vector<std::string>{"handshakeWithAgentPid:withReply: 1234"}));
    // A reply of the wrong shape is a failed message: the agent goes on.
    health->recorder->setAnswer({});
    EXPECT_TRUE(link->handshake(1234));

    // The service's stop leaves the health service's link running.
    service->stop();
    EXPECT_TRUE(link->isRunning());
}

// A user's refusals left out of the log are counted in a summary when his
// window ends; an agent that stops first writes the count as it stops.
TEST_F(AgentCommunicationTest, AStopWritesTheCountOfRefusalsLeftOutOfAWindowNotYetEnded) {
    start("/Applications/Quillmark.app/Contents/MacOS/Quillmark", "com.quillmark.app");
    for (int i = 0; i < 30; ++i)
        service->refusals()->error(5555, "Communication: Refused " + std::to_string(i));
    service->stop();
    const auto errors = logger->messages("error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Communication: 10 more refusals from uid 5555 in the last 10 s");
}

TEST_F(AgentCommunicationTest, LinkThatIsDownLogsOnlyForAConsoleUser) {
    struct Case {
        std::optional<std::string> consoleUser;
        bool logs;
    };
    const Case cases[] = {{std::nullopt, false}, {"loginwindow", false}, {"alice", true}};
    const std::string checkForUpdate =
        "UI Agent Communication: Cannot send check for updates message. Service is not initialized.";
    const std::string fatal =
        "UI Agent Communication: Cannot send show fatal error Agent message. Service is not initialized.";
    for (const auto& c : cases) {
        auto caseLogger = std::make_shared<test::RecordingLogger>();
        Logger::Scoped scoped(caseLogger);
        start("/x", std::nullopt, c.consoleUser);
        service->uiAgentCommunication->checkForUpdate();
        service->uiAgentCommunication->showFatalErrorAgentMessage();
        service->baselineScannerCommunication->applicationPolicyUpdated();
        service->baselineScannerCommunication->apiServersUpdated({QMApiServer("https://a", 1)});
        EXPECT_EQ(service->appCommunication->getCustomApiServer(), std::nullopt);
        std::vector<std::string> expected;
        if (c.logs) expected.push_back(checkForUpdate);
        expected.push_back(fatal);
        if (c.logs)
            expected.push_back(
                "App Communication: Cannot send get custom api server. Service is not initialized");
        EXPECT_EQ(caseLogger->messages("error"), expected) << c.consoleUser.value_or("nobody");
        service->stop();
    }
}

}  // namespace
}  // namespace qm

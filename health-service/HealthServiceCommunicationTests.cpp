/*
 * Runs the real link against a fake agent service over XPC connections, with peer identities,
 * process list and sleeps supplied by the fixture. A typical case connects, offers the endpoint,
 * takes it back from the fake agent and plays the agent's call-back on it with handshakeOver.
 * Dropping the fake's connections plays an interruption, and invalidating the service plays a
 * missing agent. Callbacks arrive on other threads, so the helpers guard their records with
 * mutexes and the tests wait on counters before they look.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "health-service/HealthServiceCommunication.h"
#include "health-service/HealthServiceReverseMessage.h"
#include "platform/dispatch/testing/Counter.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentRecognition.h"
#include "tests/support/TemporarySystemRoot.h"

using namespace std::chrono_literals;

namespace qm::healthservice {
namespace link_tests {

// The part up to .systemextension is the bundleRoot that agentIdentity gives; the two have to
// change together.
constexpr const char* kAgentPath =
    "/Library/SystemExtensions/0A1B2C3D/com.quillmark.app.agent.systemextension/Contents/MacOS/"
    "com.quillmark.app.agent";

// The agent's message service as the link sees it: it takes every
// connection and keeps the endpoints offered to it, replying or not.
class FakeAgentService : public XPCListenerDelegate, public XPCExportedObject {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        connection->setExportedInterface(AgentMessageProtocols::healthService());
        // The aliasing constructor makes a pointer to this object that shares ownership with
        // shared_from_this_, so no second owner with a deleter of its own comes into being.
        connection->setExportedObject(std::shared_ptr<XPCExportedObject>(shared_from_this_, this));
        {
            // Kept before it can take a message, so a drop after a reply reaches it.
            std::lock_guard lock(mutex_);
            accepted_.push_back(connection);
        }
        connection->activate();
        return true;
    }
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        if (method.selector != "reverseEndpointWithEndpoint:withReply:") return;
        {
            std::lock_guard lock(mutex_);
            endpoints_.push_back(arguments.endpoint(0));
        }
        // Counted after the endpoint is stored and before the reply, so a test that has seen the
        // count or the reply can call lastEndpoint.
        offers.add();
        // Without the call the reply is destroyed unused, which the link sees as a failed message
        // and not as endless silence.
        if (replies) reply();
    }

    // Needs at least one offer taken before, as back() has no meaning on an empty list.
    XPCListenerEndpoint lastEndpoint() const {
        std::lock_guard lock(mutex_);
        return endpoints_.back();
    }
    // Ends every connection it took, as the agent's end does when it exits.
    void dropConnections() {
        std::vector<std::shared_ptr<XPCConnection>> accepted;
        {
            std::lock_guard lock(mutex_);
            // Swapped out under the lock and ended outside it, so the mutex is free if a
            // connection comes in meanwhile. The list is left empty, so a second drop ends just
            // those accepted since.
            accepted.swap(accepted_);
        }
        for (const auto& connection : accepted) connection->invalidate();
    }

    std::shared_ptr<void> shared_from_this_;  // keeps this alive for its exports
    bool replies = true;
    test::Counter offers;

  private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
    std::vector<XPCListenerEndpoint> endpoints_;
};

// Answers every call-back connection with the identity the case gives.
class TableIdentity : public PeerIdentityResolver {
  public:
    PeerIdentity resolve(const XPCConnection&) const override {
        // Tests replace the identity from their own thread while the listener may be resolving a
        // peer on another.
        std::lock_guard lock(mutex_);
        return identity;
    }
    void set(PeerIdentity value) {
        std::lock_guard lock(mutex_);
        identity = std::move(value);
    }

  private:
    mutable std::mutex mutex_;
    PeerIdentity identity;
};

// Gives one fixed answer to each handshake and keeps the pids it was asked about, which shows
// whether a call-back got as far as the delegate.
class FixedVerdict : public HealthServiceReverseMessageDelegate {
  public:
    explicit FixedVerdict(bool verdict) : verdict_(verdict) {}
    bool handshake(std::int32_t agentPid) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(agentPid);
        return verdict_;
    }
    std::vector<std::int32_t> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::int32_t> asked_;
    bool verdict_;
};

// Counts the link's reports, so that a test can wait for one that is due and check that another
// did not come.
class RecordingLinkDelegate : public HealthServiceCommunicationDelegate {
  public:
    void healthServiceCommunicationFailed() override { failed.add(); }
    void agentRestarted() override { restarted.add(); }
    test::Counter failed;
    test::Counter restarted;
};

// An identity that passes both the identifier check and peerIsAgent. The refused cases start from
// a copy of it and change what should make them fail.
PeerIdentity agentIdentity() {
    PeerIdentity identity;
    identity.pid = 4242;
    identity.uid = 0;
    identity.executablePath = kAgentPath;
    identity.bundleRoot = "/Library/SystemExtensions/0A1B2C3D/com.quillmark.app.agent.systemextension";
    identity.bundleIdentifier = "com.quillmark.app.agent";
    identity.executableIsRootOnly = true;
    return identity;
}

// The outcome of one handshake sent over a call-back connection: the
// verdict, or none when the connection failed first.
std::optional<bool> handshakeOver(const XPCListenerEndpoint& endpoint, std::int32_t pid) {
    auto connection = XPCConnection::toEndpoint(endpoint);
    connection->setRemoteObjectInterface(AgentMessageProtocols::healthServiceReverse());
    connection->activate();
    // Shared by both handlers, so one that runs after the wait below has given up still finds the
    // promise alive.
    auto outcome = std::make_shared<std::promise<std::optional<bool>>>();
    auto result = outcome->get_future();
    connection
        ->remoteObjectProxyWithErrorHandler([outcome](const XPCError&) { outcome->set_value(std::nullopt); })
        .send("handshakeWithAgentPid:withReply:", {pid},
              [outcome](const XPCArguments& reply) { outcome->set_value(reply.boolean(0)); });
    // The bound turns a handshake that never ends into an empty result, so the test fails instead
    // of hanging.
    if (result.wait_for(20s) != std::future_status::ready) return std::nullopt;
    const auto value = result.get();
    connection->invalidate();
    return value;
}

class HealthServiceCommunicationTest : public ::testing::Test {
  protected:
    HealthServiceCommunicationTest() {
        // The deleter does nothing, so this pointer owns nothing: the fixture's agent member is
        // what keeps the service alive. An owning pointer stored inside the object itself would
        // form a cycle and never free it.
        agent->shared_from_this_ = std::shared_ptr<void>(agent.get(), [](void*) {});
        service->setDelegate(agent);
        // The service listens before the link exists, so a test's first connect finds it unless
        // the test has invalidated it.
        service->activate();
        message->setDelegate(verdict);
        HealthServiceCommunication::Collaborators collaborators;
        collaborators.identityResolver = identities;
        // The real recognition is used here, so the identity cases test its rules together with
        // the listener's own check.
        collaborators.isAgent = [](const PeerIdentity& identity) { return peerIsAgent(identity); };
        collaborators.runningAgentPids = [this] {
            std::lock_guard lock(mutex);
            if (runningPids.empty()) return std::vector<pid_t>{};
            auto pids = runningPids.front();
            // Steps through the script but keeps its last entry, which then answers all further
            // looks. {{}, {}, {17, 4243}} gives nothing twice and then 4243 as the last pid for
            // good. An empty script means no agent runs.
            if (runningPids.size() > 1) runningPids.erase(runningPids.begin());
            return pids;
        };
        collaborators.sleep = [this](std::chrono::nanoseconds duration) {
            {
                std::lock_guard lock(mutex);
                sleeps.push_back(duration);
            }
            // The sleep returns at once, so the link's waits cost no time. It is counted after it
            // is recorded, so a test that has seen the count finds the duration in the list.
            sleepCount.add();
        };
        link = HealthServiceCommunication::create(message, collaborators);
        link->setDelegate(linkDelegate);
        identities->set(agentIdentity());
    }
    ~HealthServiceCommunicationTest() override {
        // The link stops first. Were it still running when the connections drop, an interruption
        // with an empty runningPids would look for an agent without end, since isRunning is what
        // breaks that loop.
        link->stop();
        service->invalidate();
        agent->dropConnections();
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> log = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{log};
    std::shared_ptr<FakeAgentService> agent = std::make_shared<FakeAgentService>();
    // The collaborators above leave agentServiceName unset, so the link has to reach this service
    // under their default name.
    std::shared_ptr<XPCListener> service =
        XPCListener::machService(HealthServiceCommunication::agentServiceName);
    std::shared_ptr<TableIdentity> identities = std::make_shared<TableIdentity>();
    std::shared_ptr<HealthServiceReverseMessage> message = std::make_shared<HealthServiceReverseMessage>();
    // False on purpose: a handshake that finds no delegate is answered with true, so a false can
    // only have come from this object.
    std::shared_ptr<FixedVerdict> verdict = std::make_shared<FixedVerdict>(false);
    std::shared_ptr<RecordingLinkDelegate> linkDelegate = std::make_shared<RecordingLinkDelegate>();
    std::mutex mutex;
    std::vector<std::vector<pid_t>> runningPids;
    std::vector<std::chrono::nanoseconds> sleeps;
    test::Counter sleepCount;
    std::shared_ptr<HealthServiceCommunication> link;
};

TEST_F(HealthServiceCommunicationTest, AgentTakesTheEndpointAndItsHandshakeGetsTheVerdict) {
    link->connectToAgent();
    EXPECT_TRUE(link->isRunning());
    // Connecting alone lets nobody in; the pid is noted when a call-back is accepted.
    EXPECT_EQ(link->agentPid(), -1);
    EXPECT_TRUE(link->sendReverseEndpoint());
    EXPECT_EQ(handshakeOver(agent->lastEndpoint(), 4242), false);
    EXPECT_EQ(verdict->asked(), std::vector<std::int32_t>{4242});
    // This pid comes from the resolved identity of the peer, not from the handshake's argument,
    // which merely has the same value here.
    EXPECT_EQ(link->agentPid(), 4242);

    // A new connect brings a new listener: the old endpoint leads nowhere.
    const auto first = agent->lastEndpoint();
    // Connects again without a stop in between, as the application does after a loss.
    link->connectToAgent();
    EXPECT_TRUE(link->sendReverseEndpoint());
    EXPECT_EQ(handshakeOver(first, 1), std::nullopt);
    EXPECT_EQ(handshakeOver(agent->lastEndpoint(), 4242), false);
    EXPECT_TRUE(log->messages("error").empty());
}

TEST_F(HealthServiceCommunicationTest, HandshakeWithoutTheApplicationIsAllowed) {
    link->connectToAgent();
    ASSERT_TRUE(link->sendReverseEndpoint());
    verdict.reset();  // the delegate is held weakly: gone now
    EXPECT_EQ(handshakeOver(agent->lastEndpoint(), 4242), true);
}

TEST_F(HealthServiceCommunicationTest, OnlyTheInstalledAgentIsLetIn) {
    struct Case {
        const char* name;
        PeerIdentity identity;
        std::optional<std::string> line;  // none: refused without a line; "": accepted
    };
    // Keeps the agent's identifier, so the refusal has to come from the recognition and not from
    // the identifier check.
    PeerIdentity usersCopy = agentIdentity();
    usersCopy.uid = 501;
    usersCopy.executablePath = "/Users/mallory/Library/SystemExtensions/x/com.quillmark.app.agent";
    usersCopy.executableIsRootOnly = false;
    PeerIdentity longer = agentIdentity();
    longer.bundleIdentifier = "com.quillmark.app.agent.helper";
    // Differs in one capital letter, as the identifier is compared exactly.
    PeerIdentity otherCase = agentIdentity();
    otherCase.bundleIdentifier = "com.Quillmark.app.agent";
    PeerIdentity noBundle = agentIdentity();
    noBundle.executablePath = "/usr/local/bin/agent";
    noBundle.bundleRoot = "/usr/local/bin/agent";
    noBundle.bundleIdentifier.reset();
    noBundle.executableIsRootOnly = true;
    // Still carries the agent's identifier, but a missing path is refused before the identifier is
    // looked at, hence no line.
    PeerIdentity unreadable = agentIdentity();
    unreadable.executablePath.reset();
    // The file is the genuine one and writable by root alone; the uid by itself has to lead to the
    // refusal.
    PeerIdentity userRunningTheAgent = agentIdentity();
    userRunningTheAgent.uid = 501;

    const std::vector<Case> cases = {
        {"the agent as root", agentIdentity(), ""},
        {"a user's copy", usersCopy, "Communication: Unknown app with bundle id com.quillmark.app.agent"},
        {"the agent's file run by a user", userRunningTheAgent,
         "Communication: Unknown app with bundle id com.quillmark.app.agent"},
        {"a longer identifier", longer,
         "Communication: Unknown app with bundle id com.quillmark.app.agent.helper"},
        {"another case", otherCase, "Communication: Unknown app with bundle id com.Quillmark.app.agent"},
        {"no bundle", noBundle, "Communication: Unknown app with bundle id nil"},
        {"an unreadable path", unreadable, std::nullopt},
    };
    // Says yes, so an accepted case yields true and cannot be mixed up with the fixture's false.
    auto allowAll = std::make_shared<FixedVerdict>(true);
    message->setDelegate(allowAll);
    link->connectToAgent();
    // One offer serves all cases: each handshake opens a new connection to the same endpoint, and
    // the listener judges it anew.
    ASSERT_TRUE(link->sendReverseEndpoint());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log grows over the cases, so each one is measured against the count before it.
        const auto errorsBefore = log->messages("error").size();
        identities->set(c.identity);
        const auto outcome = handshakeOver(agent->lastEndpoint(), c.identity.pid);
        const auto errors = log->messages("error");
        if (c.line && c.line->empty()) {
            EXPECT_EQ(outcome, true);
            EXPECT_EQ(errors.size(), errorsBefore);
        } else {
            // A refused peer never gets a verdict; its connection fails instead.
            EXPECT_EQ(outcome, std::nullopt);
            if (c.line) {
                ASSERT_EQ(errors.size(), errorsBefore + 1);
                EXPECT_EQ(errors.back(), *c.line);
            } else {
                EXPECT_EQ(errors.size(), errorsBefore);
            }
        }
    }
    // One entry although each case sends 4242: the refused handshakes did not reach the delegate.
    EXPECT_EQ(allowAll->asked(), std::vector<std::int32_t>{4242});
}

// Without a connect there is no connection, so the offer stops at the first check: one line, and
// nothing reaches the agent.
TEST_F(HealthServiceCommunicationTest, OfferFailsWithItsLineWhenThereIsNothingToOffer) {
    EXPECT_FALSE(link->sendReverseEndpoint());
    EXPECT_EQ(
        log->messages("error"),
        std::vector<std::string>{"Communication: Communication is not initialized. Cannot communicate."});
    EXPECT_EQ(agent->offers.value(), 0);
}

TEST_F(HealthServiceCommunicationTest, OfferTheAgentNeverAnswersFailsAndTheLinkStays) {
    agent->replies = false;
    link->connectToAgent();
    EXPECT_FALSE(link->sendReverseEndpoint());
    // The second offer reaches the agent as well, which shows that the first failure left the
    // connection usable.
    EXPECT_FALSE(link->sendReverseEndpoint());
    EXPECT_EQ(agent->offers.value(), 2);
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(linkDelegate->failed.value(), 0);
}

TEST_F(HealthServiceCommunicationTest, MissingAgentServiceInvalidatesAndDropsTheListener) {
    // Gone before the connect, so the connection is invalidated, not interrupted, and failed is
    // the report to expect.
    service->invalidate();
    link->connectToAgent();
    ASSERT_TRUE(linkDelegate->failed.waitFor(1));
    EXPECT_FALSE(link->isRunning());
    EXPECT_FALSE(link->sendReverseEndpoint());
    // The offer that failed above adds no report of its own; only the invalidation counts.
    EXPECT_EQ(linkDelegate->failed.value(), 1);
    EXPECT_EQ(linkDelegate->restarted.value(), 0);
}

TEST_F(HealthServiceCommunicationTest, InterruptionWaitsForAnAgentAndReportsOnlyANewOne) {
    link->connectToAgent();
    ASSERT_TRUE(link->sendReverseEndpoint());
    ASSERT_EQ(handshakeOver(agent->lastEndpoint(), 4242), false);
    {
        std::lock_guard lock(mutex);
        // No agent for two looks, then two, of which the last listed counts.
        runningPids = {{}, {}, {17, 4243}};
    }
    // The service still listens, so losing the connection is an interruption: the link keeps
    // running and looks for the agent.
    agent->dropConnections();
    ASSERT_TRUE(linkDelegate->restarted.waitFor(1));
    link->xpcConnection()->queue().sync([] {});  // the pid is stored after the report
    EXPECT_EQ(link->agentPid(), 4243);
    {
        std::lock_guard lock(mutex);
        // One sleep before each look: two looks find nothing and the third finds 4243.
        EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
    }
    // The same agent after the next interruption: nothing to report. The
    // handler holds the connection's queue until it is done.
    ASSERT_TRUE(link->sendReverseEndpoint());
    // The offer just made gave the agent a connection again, as the earlier drop had emptied its
    // list.
    agent->dropConnections();
    // Three sleeps belong to the first interruption; the fourth is the single one of this round,
    // whose first look finds 4243 from the script's kept last entry.
    ASSERT_TRUE(sleepCount.waitFor(4));
    link->xpcConnection()->queue().sync([] {});
    EXPECT_EQ(linkDelegate->restarted.value(), 1);
    EXPECT_EQ(link->agentPid(), 4243);
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(linkDelegate->failed.value(), 0);
}

}  // namespace link_tests
}  // namespace qm::healthservice

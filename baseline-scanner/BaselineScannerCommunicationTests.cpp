/*
 * Exercises the scanner's link to the agent over XPC in both directions: the scanner connects and
 * offers an endpoint, and the agent's side calls back through it. The fixture tests run against a
 * separate test agent process; the later ones put a listener in this process in the agent's place
 * and replace the pid lookup, the sleep or the identity resolver through Collaborators. Recording
 * delegates turn callbacks into strings, and a recording logger keeps the lines the refusal cases
 * compare. Where a test needs callbacks, it calls connectToAgent, then sendReverseEndpoint, and
 * only then sends messages back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "baseline-scanner/BaselineReverseMessage.h"
#include "baseline-scanner/BaselineScannerCommunication.h"
#include "platform/dispatch/testing/Counter.h"
#include "platform/xpc/XPCListener.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"
#include "shared/ipc/AgentMessageProtocols.h"
#include "shared/ipc/AgentRecognition.h"
#include "tests/support/TemporarySystemRoot.h"
#include "tests/support/TestAgentProcess.h"

namespace qm::scanner {
namespace link_tests {

using namespace std::chrono_literals;
using test::TestAgentProcess;

// Writes each policy call as one string, with the JSON appended for API servers, so a test checks
// calls, arguments and order with a single vector comparison.
class RecordingReverseDelegate : public BaselineReverseMessageDelegate {
  public:
    void applicationPolicyUpdated() override { add("applicationPolicyUpdated"); }
    void maintenanceModeUpdated() override { add("maintenanceModeUpdated"); }
    void apiServersUpdated(const std::string& json) override { add("apiServersUpdated " + json); }
    void add(const std::string& call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(call);
        }
        // Notifies after the lock is released, so a woken waiter does not run straight into a
        // mutex that is still held.
        changed.notify_all();
    }
    // Returns a copy of everything recorded, whether the count was reached or 20 seconds ran out.
    // A timeout therefore shows as a shorter vector in the caller's comparison: waitFor(3) with
    // two calls made returns those two.
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // The predicate is tested before the first wait too, so calls that came earlier count, and
        // a spurious wakeup does not end the wait.
        changed.wait_for(lock, 20s, [&] { return calls.size() >= count; });
        return calls;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

// Has no condition variable, unlike the reverse delegate: the test that reads it does so after
// connectionInterrupted has returned.
class RecordingLinkDelegate : public BaselineScannerCommunicationDelegate {
  public:
    void baselineScannerCommunicationFailed() override { add("failed"); }
    void agentRestarted() override { add("agentRestarted"); }
    void add(const std::string& call) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
    }
    // Hands out a copy made under the lock, so the caller can compare it while further calls are
    // being added.
    std::vector<std::string> callsSoFar() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

// The scanner's link against the agent's own side of it (the test agent),
// recognised as the installed agent is.
class BaselineScannerLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip returns from SetUp here, so the test body does not run and link stays null.
        if (geteuid() != 0) GTEST_SKIP() << "the agent is root's program at a root-owned path: needs root";
        // Both delegates are in place before a test connects, so no callback can come before there
        // is something to record it.
        message->setDelegate(reverse);
        link = BaselineScannerCommunication::create(message);
        link->setDelegate(linkDelegate);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when there is no link to stop.
        if (link) link->stop();
    }
    static TestAgentProcess::Options installedAgent() {
        return TestAgentProcess::installedFor("baselineScanner");
    }
    // The link logs in this process while the agent sees the refusal in its own, so the line may
    // not be there yet when the agent has reported. This looks up to 200 times for an exact match
    // and gives false after the last round.
    bool loggedError(const std::string& line, TestAgentProcess& agent) const {
        for (int round = 0; round < 200; ++round) {
            for (const auto& message : logger->messages("error"))
                if (message == line) return true;
            agent.waitForLine("never", 0, 0s);
        }
        return false;
    }

    // Order matters here: members are destroyed in reverse, so the link goes first, then the
    // delegates, then the scoped logger, and the temporary root last. The scoped logger also needs
    // the logger declared above it.
    test::TemporarySystemRoot root;
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<BaselineReverseMessage> message = std::make_shared<BaselineReverseMessage>();
    std::shared_ptr<RecordingReverseDelegate> reverse = std::make_shared<RecordingReverseDelegate>();
    std::shared_ptr<RecordingLinkDelegate> linkDelegate = std::make_shared<RecordingLinkDelegate>();
    std::shared_ptr<BaselineScannerCommunication> link;
};

TEST_F(BaselineScannerLinkTest, TheAgentIsAcceptedAndBothDirectionsCarryTheirMessages) {
    TestAgentProcess agent(installedAgent());
    link->connectToAgent();
    link->sendReverseEndpoint();
    // The commands below travel over the offered endpoint, so the test must not send them before
    // the agent has reported the connection.
    ASSERT_TRUE(agent.waitForLine("event baselineScannerConnectionEstablished"));

    // Each command's reply is awaited before the next command goes out, which fixes the order the
    // recorded calls are compared in.
    agent.command("send baselineScanner applicationPolicyUpdatedWithReply: []");
    EXPECT_TRUE(agent.waitForLine("reply applicationPolicyUpdatedWithReply: []"));
    agent.command("send baselineScanner maintenanceModeUpdatedWithReply: []");
    EXPECT_TRUE(agent.waitForLine("reply maintenanceModeUpdatedWithReply: []"));
    // The argument list holds one JSON string whose text is [], so the delegate records
    // "apiServersUpdated []".
    agent.command(R"(send baselineScanner apiServersUpdatedWithApiServersJson:withReply: ["[]"])");
    EXPECT_TRUE(agent.waitForLine("reply apiServersUpdatedWithApiServersJson:withReply: []"));
    EXPECT_EQ(reverse->waitFor(3),
              (std::vector<std::string>{"applicationPolicyUpdated", "maintenanceModeUpdated",
                                        "apiServersUpdated []"}));
    // An accepted callback makes the caller's pid available from the link; the refusal tests
    // expect -1 in its place.
    EXPECT_EQ(link->agentPid(), agent.pid());

    // Returns once the agent replied.
    link->sendScanCompleted();
    EXPECT_TRUE(agent.waitForLine("event scanCompleted"));
}

// A bundle identifier is what the caller's own files say: root's program
// named like the agent but outside the system extensions is not the agent.
TEST_F(BaselineScannerLinkTest, AnotherExecutableNamedLikeTheAgentIsRefused) {
    TestAgentProcess::Options options = installedAgent();
    // Just the install path differs from the accepted case above, and the file name is still the
    // agent's, so the refusal comes from the location.
    options.installedAt = "/Applications/Quillmark.app/Contents/MacOS/com.quillmark.app.agent";
    TestAgentProcess agent(options);
    link->connectToAgent();
    link->sendReverseEndpoint();
    // The scanner's own outgoing connection works here as well; what gets refused is the call in
    // the other direction.
    ASSERT_TRUE(agent.waitForLine("event baselineScannerConnectionEstablished"));

    agent.command("send baselineScanner applicationPolicyUpdatedWithReply: []");
    // A refused call can end on the agent's side as an error or as a connection that went down, so
    // either prefix passes. The agent's lines are printed when neither appears.
    EXPECT_TRUE(agent.waitForLine([](const std::string& line) {
        return line.starts_with("error applicationPolicyUpdated") ||
               line.starts_with("down applicationPolicyUpdated");
    })) << ::testing::PrintToString(agent.lines());
    // The identifier reads nil although the executable's file name looks like one.
    EXPECT_TRUE(loggedError(
        "Communication: Unknown app with bundle id nil tried to connect to Baseline Scanner", agent));
    EXPECT_TRUE(reverse->calls.empty());
    EXPECT_EQ(link->agentPid(), -1);
}

TEST(BaselineScannerLinkWithoutAgent, MessagesWithoutAConnectionAreLoggedAndReturn) {
    test::TemporarySystemRoot root;
    const auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    const auto link = BaselineScannerCommunication::create(std::make_shared<BaselineReverseMessage>());
    // connectToAgent was not called, so neither message has a connection to go over. Both calls
    // must still return, which is why this test needs neither an agent nor root.
    link->sendReverseEndpoint();
    link->sendScanCompleted();
    // Comparing the whole vector fixes the wording, the order and the number of errors: one per
    // call.
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{
                  "Communication: Reverse comminication is not initialized. Cannot communicate.",
                  "Communication: ES Service is not initialized to send scan complete message"}));
}

// The agent's message service as the scanner's link sees it: it takes the
// link's connection and keeps the endpoints offered to it.
class EndpointKeepingService : public XPCListenerDelegate, public XPCExportedObject {
  public:
    // Interface and object are set before activate, so the first message that arrives already
    // finds something to handle it.
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        connection->setExportedInterface(AgentMessageProtocols::baselineScanner());
        // The aliasing constructor shares ownership with self but points at this object, so the
        // export's lifetime counts on self's control block. self must be set before the first
        // connection is accepted.
        connection->setExportedObject(std::shared_ptr<XPCExportedObject>(self, this));
        {
            std::lock_guard lock(mutex_);
            accepted_.push_back(connection);
        }
        connection->activate();
        return true;
    }
    // Answers every selector, because a sender may be waiting for the reply, but stores an
    // endpoint for just one of them. The reply is sent after the lock is released.
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        if (method.selector == "reverseEndpointWithEndpoint:withReply:") {
            std::lock_guard lock(mutex_);
            endpoints_.push_back(arguments.endpoint(0));
        }
        reply();
    }
    // At least one endpoint must have been offered before this is called, since back() on an empty
    // vector is undefined. After several offers the latest one counts.
    XPCListenerEndpoint lastEndpoint() const {
        std::lock_guard lock(mutex_);
        return endpoints_.back();
    }
    // Takes the list out under the lock and invalidates outside it, so a handler that runs during
    // invalidation can take the mutex without a deadlock. A second call finds an empty list.
    void dropConnections() {
        std::vector<std::shared_ptr<XPCConnection>> accepted;
        {
            std::lock_guard lock(mutex_);
            accepted.swap(accepted_);
        }
        for (const auto& connection : accepted) connection->invalidate();
    }

    std::shared_ptr<void> self;  // keeps this alive for its exports

  private:
    // Guards both vectors; mutable so that the const lastEndpoint can lock it.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
    std::vector<XPCListenerEndpoint> endpoints_;
};

// Every call-back connection is the process the case names.
class CaseIdentity : public PeerIdentityResolver {
  public:
    // Ignores the connection and returns a copy of the current identity. The lock lets the test
    // change the identity while the link resolves a caller on another thread.
    PeerIdentity resolve(const XPCConnection&) const override {
        std::lock_guard lock(mutex_);
        return identity_;
    }
    void set(PeerIdentity identity) {
        std::lock_guard lock(mutex_);
        identity_ = std::move(identity);
    }

  private:
    mutable std::mutex mutex_;
    PeerIdentity identity_;
};

// The one identity the listener test expects to be accepted. The refusal cases start from a copy
// and change some of its fields, so what differs is what gets them refused.
PeerIdentity installedAgentIdentity() {
    PeerIdentity identity;
    identity.pid = 4242;
    identity.uid = 0;
    identity.executablePath =
        "/Library/SystemExtensions/0A1B2C3D/com.quillmark.app.agent.systemextension/Contents/MacOS/"
        "com.quillmark.app.agent";
    identity.bundleRoot = "/Library/SystemExtensions/0A1B2C3D/com.quillmark.app.agent.systemextension";
    identity.bundleIdentifier = "com.quillmark.app.agent";
    identity.executableIsRootOnly = true;
    return identity;
}

// A policy message over a call-back connection to the endpoint: whether the
// scanner answered it (none: the connection was refused).
std::optional<bool> policyMessageOver(const XPCListenerEndpoint& endpoint) {
    // A new connection for each call makes the scanner judge the caller afresh, with the identity
    // set at that time.
    auto connection = XPCConnection::toEndpoint(endpoint);
    connection->setRemoteObjectInterface(AgentMessageProtocols::baselineScannerReverse());
    connection->activate();
    // The promise is shared with both handlers because one of them may still run after this
    // function has given up waiting and returned.
    auto outcome = std::make_shared<std::promise<std::optional<bool>>>();
    auto result = outcome->get_future();
    connection
        ->remoteObjectProxyWithErrorHandler([outcome](const XPCError&) { outcome->set_value(std::nullopt); })
        .send("applicationPolicyUpdatedWithReply:", {},
              [outcome](const XPCArguments&) { outcome->set_value(true); });
    // A timeout gives none, just as a refusal does. get() is reached only when the result is
    // ready, so it cannot block.
    const bool answered = result.wait_for(20s) == std::future_status::ready;
    connection->invalidate();
    return answered ? result.get() : std::nullopt;
}

// An interruption polls every two seconds until an agent runs, and offers
// the endpoint again only to a different agent process. The link's connection
// is to a service that takes it: one that nobody listens on fails by itself,
// on the connection's queue, and a link stopped by that failure rightly stops
// polling after its first sleep.
TEST(BaselineScannerLinkInterruption, OnlyAnAgentUnderANewPidIsToldAgain) {
    test::TemporarySystemRoot root;
    const auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    const auto service = std::make_shared<EndpointKeepingService>();
    // The deleter does nothing, so self owns nothing; a copy of service here would make the object
    // hold itself alive. The local service pointer has to outlast the connections, which are
    // dropped at the end of the test.
    service->self = std::shared_ptr<void>(service.get(), [](void*) {});
    const auto listener = XPCListener::machService("com.quillmark.test.scanner-interruption");
    listener->setDelegate(service);
    listener->activate();
    // What successive polls see: no agent, no agent, then pid 77. The last entry is never erased,
    // so later polls keep getting 77.
    std::vector<std::vector<pid_t>> answers = {{}, {}, {77}};
    std::vector<std::chrono::nanoseconds> sleeps;
    BaselineScannerCommunication::Collaborators collaborators =
        BaselineScannerCommunication::Collaborators::system();
    collaborators.runningAgentPids = [&] {
        auto next = answers.front();
        if (answers.size() > 1) answers.erase(answers.begin());
        return next;
    };
    // Records the duration instead of waiting, so the test does not spend the six seconds. Both
    // lambdas capture locals by reference; the link is declared after those locals and is
    // therefore destroyed before them.
    collaborators.sleep = [&](std::chrono::nanoseconds duration) { sleeps.push_back(duration); };
    collaborators.agentServiceName = "com.quillmark.test.scanner-interruption";
    const auto link =
        BaselineScannerCommunication::create(std::make_shared<BaselineReverseMessage>(), collaborators);
    const auto delegate = std::make_shared<RecordingLinkDelegate>();
    link->setDelegate(delegate);
    link->connectToAgent();

    // Called directly, and the checks follow at once: the polling is over when it returns. Each
    // poll comes after a sleep, so the answers none, none and 77 take three sleeps of two seconds.
    link->connectionInterrupted();
    EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{2s, 2s, 2s}));
    EXPECT_EQ(delegate->callsSoFar(), std::vector<std::string>{"agentRestarted"});
    EXPECT_EQ(link->agentPid(), 77);

    // The same agent again: nothing to do.
    link->connectionInterrupted();
    // Pid 77 is already the known agent, so the list still holds the single entry from the first
    // interruption.
    EXPECT_EQ(delegate->callsSoFar(), std::vector<std::string>{"agentRestarted"});
    // The link is stopped before the service side drops the connection under it.
    link->stop();
    listener->invalidate();
    service->dropConnections();
}

// Who may call the scanner back: the agent as every companion recognises it
// (root running root's agent executable); what a caller's Info.plist says
// lets nobody in. Each refusal with the line the agent's side reads.
TEST(BaselineScannerListener, OnlyTheInstalledAgentGetsInAndEveryOtherCallerIsRefusedWithItsLine) {
    test::TemporarySystemRoot root;
    const auto logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    const auto service = std::make_shared<EndpointKeepingService>();
    service->self = std::shared_ptr<void>(service.get(), [](void*) {});
    // Listens under the link's own default service name, because this test leaves the name in the
    // collaborators unchanged.
    const auto listener = XPCListener::machService(BaselineScannerCommunication::agentServiceName);
    listener->setDelegate(service);
    listener->activate();
    const auto identities = std::make_shared<CaseIdentity>();
    auto collaborators = BaselineScannerCommunication::Collaborators::system();
    collaborators.identityResolver = identities;
    // Only the identity is made up; the decision is left to peerIsAgent.
    collaborators.isAgent = [](const PeerIdentity& identity) { return peerIsAgent(identity); };
    const auto message = std::make_shared<BaselineReverseMessage>();
    const auto reverse = std::make_shared<RecordingReverseDelegate>();
    message->setDelegate(reverse);
    const auto link = BaselineScannerCommunication::create(message, collaborators);
    link->connectToAgent();
    // Offered once: all the cases below connect to this same endpoint.
    link->sendReverseEndpoint();

    struct Case {
        const char* name;
        PeerIdentity identity;
        std::optional<std::string> line;  // "": accepted; none: refused with no error line
    };
    // Still root with a root-only executable, so this case shows that those two alone do not let a
    // caller in.
    PeerIdentity mainApplication = installedAgentIdentity();
    mainApplication.pid = 300;
    mainApplication.executablePath = "/Applications/Quillmark.app/Contents/MacOS/Quillmark";
    mainApplication.bundleRoot = "/Applications/Quillmark.app";
    mainApplication.bundleIdentifier = "com.quillmark.app";
    // Bundle identifier and file name match the agent's, while the user, the location and the
    // file's protection do not.
    PeerIdentity usersCopy = installedAgentIdentity();
    usersCopy.pid = 301;
    usersCopy.uid = 501;
    usersCopy.executablePath = "/Users/mallory/agent.systemextension/Contents/MacOS/com.quillmark.app.agent";
    usersCopy.bundleRoot = "/Users/mallory/agent.systemextension";
    usersCopy.executableIsRootOnly = false;
    // Apart from the pid, only the user differs from the accepted identity, so this case tests the
    // uid alone.
    PeerIdentity agentRunByAUser = installedAgentIdentity();
    agentRunByAUser.pid = 302;
    agentRunByAUser.uid = 501;
    // Here the one difference besides the pid is that others than root can change the file.
    PeerIdentity writableAgentFile = installedAgentIdentity();
    writableAgentFile.pid = 303;
    writableAgentFile.executableIsRootOnly = false;
    PeerIdentity rootsOtherProgram = installedAgentIdentity();
    rootsOtherProgram.pid = 304;
    rootsOtherProgram.executablePath = "/usr/local/bin/com.quillmark.app.agent";
    rootsOtherProgram.bundleRoot = "/usr/local/bin/com.quillmark.app.agent";
    // Without an identifier the refusal line says nil.
    rootsOtherProgram.bundleIdentifier.reset();
    PeerIdentity exited = installedAgentIdentity();
    exited.pid = 305;
    // With no executable path there is nothing to judge: the caller is still refused, but a debug
    // line naming pid 305 takes the place of the error.
    exited.executablePath.reset();

    // The accepted agent stands last, because each refusal expects agentPid to be -1 and an
    // accepted caller sets it to its own pid.
    const std::vector<Case> cases = {
        {"the main application", mainApplication,
         "Communication: Unknown app with bundle id com.quillmark.app tried to connect to Baseline Scanner"},
        {"a user's copy of the agent", usersCopy,
         "Communication: Unknown app with bundle id com.quillmark.app.agent tried to connect to Baseline "
         "Scanner"},
        {"the agent's file run by a user", agentRunByAUser,
         "Communication: Unknown app with bundle id com.quillmark.app.agent tried to connect to Baseline "
         "Scanner"},
        {"an agent file others can change", writableAgentFile,
         "Communication: Unknown app with bundle id com.quillmark.app.agent tried to connect to Baseline "
         "Scanner"},
        {"root's program named like the agent, in no bundle", rootsOtherProgram,
         "Communication: Unknown app with bundle id nil tried to connect to Baseline Scanner"},
        {"a process that has exited", exited, std::nullopt},
        {"the agent", installedAgentIdentity(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counted anew for each case, so the lines of earlier refusals do not matter: a refusal
        // with a line must add exactly one error, the other cases none.
        const auto errorsBefore = logger->messages("error").size();
        // Must come before the connection is opened, as the resolver answers with whatever
        // identity is set at that time.
        identities->set(c.identity);
        const auto answered = policyMessageOver(service->lastEndpoint());
        const auto errors = logger->messages("error");
        if (c.line && c.line->empty()) {
            EXPECT_EQ(answered, true);
            EXPECT_EQ(errors.size(), errorsBefore);
            EXPECT_EQ(link->agentPid(), c.identity.pid);
            continue;
        }
        EXPECT_EQ(answered, std::nullopt);
        EXPECT_EQ(link->agentPid(), -1);
        if (c.line) {
            // An ASSERT, since back() below needs at least one line.
            ASSERT_EQ(errors.size(), errorsBefore + 1);
            EXPECT_EQ(errors.back(), *c.line);
        } else {
            EXPECT_EQ(errors.size(), errorsBefore);
            const auto debug = logger->messages("debug");
            EXPECT_NE(std::find(debug.begin(), debug.end(),
                                "Communication: Cannot get application data for PID: " +
                                    std::to_string(c.identity.pid)),
                      debug.end());
        }
    }
    // Only the agent's message reached the application.
    EXPECT_EQ(reverse->waitFor(1), std::vector<std::string>{"applicationPolicyUpdated"});
    link->stop();
    listener->invalidate();
    service->dropConnections();
}

}  // namespace link_tests
}  // namespace qm::scanner

/*
 * Runs real links against an in-process listener and checks which hooks fire, and in what order,
 * when a connection is stopped, lost, interrupted, replaced or refused. Each test sets a
 * connection on the recording link, starts it and pings to prove that the peer answers. It then
 * ends one side and compares the recorded events. Connection events arrive asynchronously, so the
 * tests wait for an event count or drain the connection's queue before they compare.
 */
#include "shared/ipc/QMXPCCommunication.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "shared/ipc/QMXPCCommunicationListener.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

const XPCInterface pingInterface("PingProtocol", {{"pingWithReply:", {}, {}}});

class Pong : public XPCExportedObject {
  public:
    void invoke(const XPCMethod&, const XPCArguments&, XPCReply reply) override { reply(); }
};

// Accepts everyone and keeps the accepted connections, so a test can end
// them as a peer would.
class Peer : public QMXPCCommunicationListener {
  public:
    // The exported interface and object are set before activation so that the first message finds
    // them. The connection is recorded only after it is activated, so a test has to go through
    // waitForConnection rather than read the vector directly.
    bool shouldAccept(const std::shared_ptr<XPCConnection>& connection) override {
        connection->setExportedInterface(pingInterface);
        connection->setExportedObject(std::make_shared<Pong>());
        connection->activate();
        std::lock_guard lock(mutex);
        accepted.push_back(connection);
        changed.notify_all();
        return true;
    }
    // Index 0 is the first connection accepted. The wait ends after 20 seconds, and the result is
    // null if too few connections came.
    std::shared_ptr<XPCConnection> waitForConnection(std::size_t index) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return accepted.size() > index; });
        return accepted.size() > index ? accepted[index] : nullptr;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<XPCConnection>> accepted;
};

// Records the hooks in the order they ran.
class RecordingLink : public QMXPCCommunication {
  public:
    // Recorded before the base class runs, so "stop" comes ahead of anything the invalidation
    // causes.
    void stop() override {
        record("stop");
        QMXPCCommunication::stop();
    }
    void connectionInvalidated() override { record("invalidated"); }
    void connectionInterrupted() override { record("interrupted"); }

    // True only when the reply arrives. A link that is down, an error from the connection and a
    // timeout of 20 seconds all give false.
    bool ping() {
        // The promise is shared with both handlers, so a reply that comes after the timeout still
        // finds it alive.
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        if (!send(
                "PingProtocol", "pingWithReply:", {}, [done](const XPCArguments&) { done->set_value(true); },
                [done](const XPCError&) { done->set_value(false); }))
            return false;
        // get is reached only once the result is ready, because on a pending future it would block
        // without limit.
        return result.wait_for(20s) == std::future_status::ready && result.get();
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits for at least this many events, so callers compare the whole list afterwards to catch
    // extra ones.
    bool waitForEvents(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return events_.size() >= count; });
    }

  private:
    void record(const char* event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

class QMXPCCommunicationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener->setDelegate(peer);
        listener->activate();
    }
    void TearDown() override { listener->invalidate(); }

    // The connection is returned inactive, as start installs the handlers first and then activates
    // it.
    std::shared_ptr<XPCConnection> endpointConnection() const {
        auto connection = XPCConnection::toEndpoint(listener->endpoint());
        connection->setRemoteObjectInterface(pingInterface);
        return connection;
    }
    // Waits until every handler the connection queued so far has run.
    static void drain(const std::shared_ptr<XPCConnection>& connection) {
        connection->queue().sync([] {});
    }

    std::shared_ptr<Peer> peer = std::make_shared<Peer>();
    std::shared_ptr<XPCListener> listener = XPCListener::anonymous();
    std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
};

TEST_F(QMXPCCommunicationTest, RequestedStopReportsNoLoss) {
    // Stopping a link that never ran, or twice, changes nothing.
    link->QMXPCCommunication::stop();
    EXPECT_FALSE(link->isRunning());

    const auto connection = endpointConnection();
    link->setXpcConnection(connection);
    link->start();
    ASSERT_TRUE(link->ping());
    link->stop();
    link->stop();
    // Without the drain, a loss reported late could arrive after the events were compared and go
    // unnoticed.
    drain(connection);
    EXPECT_TRUE(connection->isInvalidated());
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(link->xpcConnection(), nullptr);
    // The first stop named the base class and so bypassed the recording override, which leaves the
    // two later calls. No "invalidated" follows, because stop had cleared the running flag.
    EXPECT_EQ(link->events(), (std::vector<std::string>{"stop", "stop"}));
}

TEST_F(QMXPCCommunicationTest, UnrequestedInvalidationStopsThenReportsTheLoss) {
    link->setXpcConnection(endpointConnection());
    link->start();
    ASSERT_TRUE(link->ping());
    // Ending the peer's side is a loss the link did not ask for. Its handler calls the virtual
    // stop and then the hook, which gives the two events awaited here.
    peer->waitForConnection(0)->invalidate();
    ASSERT_TRUE(link->waitForEvents(2));
    EXPECT_EQ(link->events(), (std::vector<std::string>{"stop", "invalidated"}));
    EXPECT_FALSE(link->isRunning());
    EXPECT_EQ(link->xpcConnection(), nullptr);
    // The loss also dropped the connection, so send returns false at once and no reply is awaited.
    EXPECT_FALSE(link->ping());
}

TEST_F(QMXPCCommunicationTest, InterruptionKeepsTheConnection) {
    test::TemporarySystemRoot root;
    auto service = XPCListener::machService("com.quillmark.test.link");
    auto servicePeer = std::make_shared<Peer>();
    service->setDelegate(servicePeer);
    service->activate();
    // This connection names its service instead of an endpoint, so losing the peer interrupts it
    // and it can reach the service again.
    auto connection = XPCConnection::toMachService("com.quillmark.test.link");
    connection->setRemoteObjectInterface(pingInterface);
    link->setXpcConnection(connection);
    link->start();
    ASSERT_TRUE(link->ping());

    servicePeer->waitForConnection(0)->invalidate();
    ASSERT_TRUE(link->waitForEvents(1));
    EXPECT_EQ(link->events(), (std::vector<std::string>{"interrupted"}));
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(link->xpcConnection(), connection);
    // The same connection object carries this ping, with no new start.
    EXPECT_TRUE(link->ping());

    // After a stop, an interruption reaches nothing.
    link->stop();
    drain(connection);
    EXPECT_EQ(link->events(), (std::vector<std::string>{"interrupted", "stop"}));
    service->invalidate();
}

TEST_F(QMXPCCommunicationTest, ReplacedConnectionsLateLossLeavesTheNewOneRunning) {
    const auto first = endpointConnection();
    link->setXpcConnection(first);
    link->start();
    ASSERT_TRUE(link->ping());

    const auto second = endpointConnection();
    // Replacing the connection invalidates the first one while the link is still running, so the
    // running flag alone would not hide that loss. The check against the current connection does.
    link->setXpcConnection(second);
    link->start();
    // The replaced connection was retired, and its loss came after the new
    // one took its place.
    drain(first);
    EXPECT_TRUE(first->isInvalidated());
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(link->xpcConnection(), second);
    EXPECT_TRUE(link->ping());
    // Neither "stop" nor "invalidated" may appear, since either would mean the old connection's
    // loss was taken for the new one's.
    EXPECT_TRUE(link->events().empty());
    link->stop();
}

TEST_F(QMXPCCommunicationTest, StartWithoutConnectionRunsButCannotSend) {
    link->start();
    // The running flag tells that start was called, not that a peer can be reached.
    EXPECT_TRUE(link->isRunning());
    EXPECT_FALSE(link->ping());
}

TEST_F(QMXPCCommunicationTest, BareListenerRefusesEveryone) {
    auto bare = std::make_shared<QMXPCCommunicationListener>();
    auto refusing = XPCListener::anonymous();
    refusing->setDelegate(bare);
    refusing->activate();
    auto connection = XPCConnection::toEndpoint(refusing->endpoint());
    connection->setRemoteObjectInterface(pingInterface);
    link->setXpcConnection(connection);
    link->start();
    // The refusal shows up as a failed ping, and the link then handles it as an ordinary loss with
    // the same two events.
    EXPECT_FALSE(link->ping());
    ASSERT_TRUE(link->waitForEvents(2));
    EXPECT_EQ(link->events(), (std::vector<std::string>{"stop", "invalidated"}));
    refusing->invalidate();
}

}  // namespace
}  // namespace qm

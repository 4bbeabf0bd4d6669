#include "platform/xpc/XPCConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include "platform/proc/ProcessInfoSource.h"
#include "platform/xpc/XPCListener.h"
#include "platform/xpc/XPCWire.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Every type once, echoed back by the test service.
const XPCInterface echoInterface(
    "EchoProtocol", {
                        {"echoText:withReply:", {XPCType::string}, {XPCType::string}},
                        {"echoAll:b:i:l:d:x:xa:n:withReply:",
                         {XPCType::nullableString, XPCType::boolean, XPCType::int32, XPCType::int64,
                          XPCType::floatingPoint, XPCType::data, XPCType::dataArray, XPCType::nullableData},
                         {XPCType::nullableString, XPCType::boolean, XPCType::int32, XPCType::int64,
                          XPCType::floatingPoint, XPCType::data, XPCType::dataArray, XPCType::nullableData}},
                        {"dropReplyWithReply:", {}, {}},
                        {"replyTwiceWithReply:", {}, {XPCType::int32}},
                        {"wrongReplyWithReply:", {}, {XPCType::boolean}},
                        {"callBackWithEndpoint:withReply:", {XPCType::endpoint}, {XPCType::string}},
                        {"whoAmIWithReply:", {}, {XPCType::int32, XPCType::int64}},
                    });

// What the caller learns of one message: its values or its error.
struct Outcome {
    std::optional<XPCArguments> reply;
    std::optional<XPCError::Code> error;
};

// Sends one message; its outcome comes later.
std::future<Outcome> send(const std::shared_ptr<XPCConnection>& connection, const std::string& selector,
                          std::vector<XPCValue> arguments = {}) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    auto proxy = connection->remoteObjectProxyWithErrorHandler([promise](const XPCError& error) {
        promise->set_value({std::nullopt, error.code()});
    });
    proxy.send(selector, std::move(arguments), [promise](const XPCArguments& reply) {
        promise->set_value({reply, std::nullopt});
    });
    return future;
}

// Sends one message and waits for its outcome, with a generous bound.
Outcome call(const std::shared_ptr<XPCConnection>& connection, const std::string& selector,
             std::vector<XPCValue> arguments = {}) {
    auto future = send(connection, selector, std::move(arguments));
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready) << selector;
    return future.get();
}

class EchoService : public XPCExportedObject {
  public:
    void invoke(const XPCMethod& method, const XPCArguments& arguments, XPCReply reply) override {
        const auto& selector = method.selector;
        if (selector == "echoText:withReply:") {
            reply({arguments[0]});
        } else if (selector == "echoAll:b:i:l:d:x:xa:n:withReply:") {
            std::vector<XPCValue> values;
            for (std::size_t i = 0; i < arguments.size(); ++i) values.push_back(arguments[i]);
            reply(std::move(values));
        } else if (selector == "dropReplyWithReply:") {
            // The reply block goes unanswered.
        } else if (selector == "replyTwiceWithReply:") {
            reply({std::int32_t{1}});
            reply({std::int32_t{2}});
        } else if (selector == "wrongReplyWithReply:") {
            reply({"not a Boolean"});
        } else if (selector == "callBackWithEndpoint:withReply:") {
            auto back = XPCConnection::toEndpoint(arguments.endpoint(0));
            back->setRemoteObjectInterface(echoInterface);
            back->activate();
            back->remoteObjectProxyWithErrorHandler([reply](const XPCError&) { reply({"error"}); })
                .send("echoText:withReply:", {"from the service"}, [reply, back](const XPCArguments& answer) {
                    reply({answer.string(0)});
                    back->invalidate();
                });
        }
    }
};

// Accepts every connection, exports the echo service on it and remembers it.
class AcceptingDelegate : public XPCListenerDelegate {
  public:
    bool listenerShouldAcceptNewConnection(const std::shared_ptr<XPCConnection>& connection) override {
        if (refuse) return false;
        connection->setExportedInterface(echoInterface);
        connection->setExportedObject(std::make_shared<EchoService>());
        connection->activate();
        std::lock_guard lock(mutex);
        accepted.push_back(connection);
        changed.notify_all();
        return true;
    }
    std::shared_ptr<XPCConnection> waitForConnection(std::size_t index) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return accepted.size() > index; });
        return accepted.size() > index ? accepted[index] : nullptr;
    }

    void listenerDroppedPeer(const XPCPeerCredentials&, const std::string& why) override {
        std::lock_guard lock(mutex);
        drops.push_back(why);
        changed.notify_all();
    }
    // Waits for the count of drops the layer reported, with a generous bound.
    std::vector<std::string> waitForDrops(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 20s, [&] { return drops.size() >= count; });
        return drops;
    }
    std::atomic<bool> refuse{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    std::vector<std::string> drops;
};

// Counts a handler's runs and lets a test wait for them.
struct HandlerCount {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    std::function<void()> handler() {
        return [this] {
            std::lock_guard lock(mutex);
            ++count;
            changed.notify_all();
        };
    }
    bool waitFor(int atLeast) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return count >= atLeast; });
    }
    int value() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// Waits until every block queued on the connection's queue so far has run.
void drain(const std::shared_ptr<XPCConnection>& connection) {
    connection->queue().sync([] {});
}

class XPCConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        listener = XPCListener::machService("com.quillmark.test.echo");
        listener->setDelegate(delegate);
        listener->activate();
    }
    void TearDown() override { listener->invalidate(); }

    std::shared_ptr<XPCConnection> connectToService() {
        auto connection = XPCConnection::toMachService("com.quillmark.test.echo");
        connection->setRemoteObjectInterface(echoInterface);
        return connection;
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<AcceptingDelegate> delegate = std::make_shared<AcceptingDelegate>();
    std::shared_ptr<XPCListener> listener;
};

TEST_F(XPCConnectionTest, EveryArgumentTypeCrossesUnchanged) {
    auto connection = connectToService();
    connection->activate();
    struct Case {
        std::vector<XPCValue> values;
    };
    const XPCData bytes{0, 1, 2, 0xff};
    const Case cases[] = {
        {{"text é", true, std::int32_t{-5}, std::int64_t{1} << 40, 2.5, bytes,
          std::vector<XPCData>{bytes, {}}, XPCValue()}},
        {{XPCValue(), false, std::numeric_limits<std::int32_t>::min(),
          std::numeric_limits<std::int64_t>::max(), -0.125, XPCData{}, std::vector<XPCData>{}, bytes}},
    };
    for (const auto& c : cases) {
        const auto outcome = call(connection, "echoAll:b:i:l:d:x:xa:n:withReply:", c.values);
        ASSERT_TRUE(outcome.reply);
        const auto& reply = *outcome.reply;
        EXPECT_EQ(reply.nullableString(0), XPCArguments(c.values).nullableString(0));
        EXPECT_EQ(reply.boolean(1), XPCArguments(c.values).boolean(1));
        EXPECT_EQ(reply.int32(2), XPCArguments(c.values).int32(2));
        EXPECT_EQ(reply.int64(3), XPCArguments(c.values).int64(3));
        EXPECT_EQ(reply.floatingPoint(4), XPCArguments(c.values).floatingPoint(4));
        EXPECT_EQ(reply.data(5), XPCArguments(c.values).data(5));
        EXPECT_EQ(reply.dataArray(6), XPCArguments(c.values).dataArray(6));
        EXPECT_EQ(reply.nullableData(7), XPCArguments(c.values).nullableData(7));
    }
    connection->invalidate();
}

TEST_F(XPCConnectionTest, EveryMessageGetsExactlyOneAnswer) {
    auto connection = connectToService();
    connection->activate();
    struct Case {
        std::string selector;
        std::vector<XPCValue> arguments;
        std::optional<XPCError::Code> error;
    };
    const Case cases[] = {
        {"echoText:withReply:", {"hello"}, std::nullopt},
        {"dropReplyWithReply:", {}, XPCError::Code::replyDropped},
        {"wrongReplyWithReply:", {}, XPCError::Code::invalidMessage},
        // Refused before sending: not in the protocol, or of the wrong types.
        {"noSuchSelector:", {}, XPCError::Code::invalidMessage},
        {"echoText:withReply:", {std::int32_t{1}}, XPCError::Code::invalidMessage},
        {"echoText:withReply:", {}, XPCError::Code::invalidMessage},
    };
    for (const auto& c : cases) {
        const auto outcome = call(connection, c.selector, c.arguments);
        EXPECT_EQ(outcome.error, c.error) << c.selector;
        EXPECT_EQ(outcome.reply.has_value(), !c.error.has_value()) << c.selector;
    }
    // A second reply of the receiver never reaches the caller.
    HandlerCount replies;
    connection->remoteObjectProxyWithErrorHandler({}).send("replyTwiceWithReply:", {},
                                                           [&](const XPCArguments& reply) {
                                                               EXPECT_EQ(reply.int32(0), 1);
                                                               replies.handler()();
                                                           });
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(call(connection, "echoText:withReply:", {"after"}).reply->string(0), "after");
    EXPECT_EQ(replies.value(), 1);
    connection->invalidate();
}

TEST_F(XPCConnectionTest, ReceiverChecksMessagesAgainstItsOwnInterface) {
    // A caller that believes in another protocol still gets an error, not a call.
    auto connection = XPCConnection::toMachService("com.quillmark.test.echo");
    connection->setRemoteObjectInterface(XPCInterface(
        "Other",
        {{"echoText:withReply:", {XPCType::int64}, {XPCType::string}}, {"other:withReply:", {}, {}}}));
    connection->activate();
    EXPECT_EQ(call(connection, "echoText:withReply:", {std::int64_t{4}}).error,
              XPCError::Code::invalidMessage);
    EXPECT_EQ(call(connection, "other:withReply:").error, XPCError::Code::invalidMessage);
    connection->invalidate();
}

TEST_F(XPCConnectionTest, AcceptedConnectionCarriesTheKernelsRecordOfItsPeer) {
    auto connection = connectToService();
    connection->activate();
    ASSERT_TRUE(call(connection, "echoText:withReply:", {"x"}).reply);
    const auto accepted = delegate->waitForConnection(0);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->processIdentifier(), getpid());
    EXPECT_EQ(accepted->effectiveUserIdentifier(), geteuid());
    // The process, not only its pid: what it earns is kept by this.
    const auto self = ProcProcessInfoSource().identity(getpid());
    ASSERT_TRUE(self);
    EXPECT_TRUE(accepted->peerCredentials().process().sameProcess(*self));
    ASSERT_TRUE(accepted->peerExecutable());
    EXPECT_EQ(accepted->peerExecutable()->path, std::filesystem::read_symlink("/proc/self/exe").string());
    connection->invalidate();
}

TEST_F(XPCConnectionTest, EndpointTravelsAsAnArgumentAndIsConnectedBack) {
    // The caller's private listener, reached only through its endpoint.
    auto privateDelegate = std::make_shared<AcceptingDelegate>();
    auto privateListener = XPCListener::anonymous();
    privateListener->setDelegate(privateDelegate);
    privateListener->activate();

    auto connection = connectToService();
    connection->activate();
    const auto outcome = call(connection, "callBackWithEndpoint:withReply:", {privateListener->endpoint()});
    ASSERT_TRUE(outcome.reply);
    EXPECT_EQ(outcome.reply->string(0), "from the service");
    // The passed end carries the credentials of the process that connected.
    const auto back = privateDelegate->waitForConnection(0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->processIdentifier(), getpid());
    connection->invalidate();
    privateListener->invalidate();
}

TEST_F(XPCConnectionTest, NamedConnectionIsInterruptedAndConnectsAgain) {
    auto connection = connectToService();
    HandlerCount interruptions, invalidations;
    connection->setInterruptionHandler(interruptions.handler());
    connection->setInvalidationHandler(invalidations.handler());
    connection->activate();
    ASSERT_TRUE(call(connection, "echoText:withReply:", {"one"}).reply);

    delegate->waitForConnection(0)->invalidate();
    ASSERT_TRUE(interruptions.waitFor(1));
    // The next message opens a new connection to the service.
    EXPECT_EQ(call(connection, "echoText:withReply:", {"two"}).reply->string(0), "two");
    EXPECT_EQ(invalidations.value(), 0);

    connection->invalidate();
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(call(connection, "echoText:withReply:", {"three"}).error, XPCError::Code::invalidated);
    drain(connection);
    EXPECT_EQ(interruptions.value(), 1);
    EXPECT_EQ(invalidations.value(), 1);
}

// The service's program ended and is starting again: messages sent before it
// accepts wait for it, in order, rather than failing while it starts; they
// fail when the connection is invalidated, or once the wait is over.
TEST_F(XPCConnectionTest, MessagesSentWhileTheServiceStartsAgainWaitForIt) {
    std::size_t served = 0;
    const auto serviceEnds = [&](HandlerCount& interruptions) {
        const int before = interruptions.value();
        listener->invalidate();
        delegate->waitForConnection(served++)->invalidate();
        return interruptions.waitFor(before + 1);
    };
    auto connection = connectToService();
    HandlerCount interruptions;
    connection->setInterruptionHandler(interruptions.handler());
    connection->activate();
    ASSERT_TRUE(call(connection, "echoText:withReply:", {"one"}).reply);

    ASSERT_TRUE(serviceEnds(interruptions));
    auto two = send(connection, "echoText:withReply:", {"two"});
    auto three = send(connection, "echoText:withReply:", {"three"});
    EXPECT_EQ(two.wait_for(3 * XPCConnection::serviceRetryPeriod), std::future_status::timeout);
    SetUp();
    ASSERT_EQ(two.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(three.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(two.get().reply->string(0), "two");
    EXPECT_EQ(three.get().reply->string(0), "three");

    ASSERT_TRUE(serviceEnds(interruptions));
    auto invalidated = send(connection, "echoText:withReply:", {"four"});
    connection->invalidate();
    ASSERT_EQ(invalidated.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(invalidated.get().error, XPCError::Code::invalidated);

    SetUp();
    auto another = connectToService();
    HandlerCount anotherInterruptions;
    another->setInterruptionHandler(anotherInterruptions.handler());
    another->activate();
    ASSERT_TRUE(call(another, "echoText:withReply:", {"one"}).reply);
    ASSERT_TRUE(serviceEnds(anotherInterruptions));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(call(another, "echoText:withReply:", {"never"}).error, XPCError::Code::interrupted);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, XPCConnection::serviceStartBound);
    SetUp();
    another->invalidate();
}

TEST_F(XPCConnectionTest, EndpointConnectionIsInvalidatedOnceWhenItsPeerGoes) {
    auto privateDelegate = std::make_shared<AcceptingDelegate>();
    auto privateListener = XPCListener::anonymous();
    privateListener->setDelegate(privateDelegate);
    privateListener->activate();

    auto connection = XPCConnection::toEndpoint(privateListener->endpoint());
    connection->setRemoteObjectInterface(echoInterface);
    HandlerCount interruptions, invalidations;
    connection->setInterruptionHandler(interruptions.handler());
    connection->setInvalidationHandler(invalidations.handler());
    connection->activate();
    ASSERT_TRUE(call(connection, "echoText:withReply:", {"one"}).reply);

    privateDelegate->waitForConnection(0)->invalidate();
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(call(connection, "echoText:withReply:", {"two"}).error, XPCError::Code::invalidated);
    connection->invalidate();
    drain(connection);
    EXPECT_EQ(invalidations.value(), 1);
    EXPECT_EQ(interruptions.value(), 0);
    privateListener->invalidate();
}

TEST_F(XPCConnectionTest, PendingMessagesFailWhenTheConnectionEnds) {
    auto connection = connectToService();
    connection->activate();
    // The service never answers, so the message is still pending when the
    // caller ends the connection.
    auto promise = std::make_shared<std::promise<XPCError::Code>>();
    auto future = promise->get_future();
    connection
        ->remoteObjectProxyWithErrorHandler([promise](const XPCError& e) { promise->set_value(e.code()); })
        .send("echoText:withReply:", {"x"}, [promise](const XPCArguments&) {
            promise->set_exception(std::make_exception_ptr(std::runtime_error("replied")));
        });
    connection->invalidate();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    // The reply may have come first; either way exactly one handler ran.
    try {
        EXPECT_EQ(future.get(), XPCError::Code::invalidated);
    } catch (const std::runtime_error&) {
    }
}

TEST_F(XPCConnectionTest, RefusedConnectionIsInvalidated) {
    delegate->refuse = true;
    auto connection = connectToService();
    HandlerCount invalidations, interruptions;
    connection->setInvalidationHandler(invalidations.handler());
    connection->setInterruptionHandler(interruptions.handler());
    connection->activate();
    EXPECT_EQ(call(connection, "echoText:withReply:", {"x"}).error, XPCError::Code::invalidated);
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(interruptions.value(), 0);
}

TEST_F(XPCConnectionTest, ListenerWithoutDelegateRefusesEveryone) {
    listener->setDelegate({});
    auto connection = connectToService();
    connection->activate();
    EXPECT_EQ(call(connection, "echoText:withReply:", {"x"}).error, XPCError::Code::invalidated);
}

TEST_F(XPCConnectionTest, ServiceSocketLetsInTheUsersItServes) {
    struct stat folder {
    }, socket{};
    ASSERT_EQ(stat(xpcServicesFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    ASSERT_EQ(stat(xpcServiceSocketPath("com.quillmark.test.echo")->c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);

    auto open = XPCListener::machService("com.quillmark.test.open", XPCServiceUsers::everyLocalUser);
    open->activate();
    ASSERT_EQ(stat(xpcServiceSocketPath("com.quillmark.test.open")->c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0666u);
    open->invalidate();
    EXPECT_FALSE(std::filesystem::exists(*xpcServiceSocketPath("com.quillmark.test.open")));
}

TEST_F(XPCConnectionTest, ServiceNamesThatAreNotPlainFileNamesAreRefused) {
    for (const std::string name : {"", ".", "..", "a/b", "../escape"})
        EXPECT_FALSE(xpcServiceSocketPath(name)) << name;
    EXPECT_THROW(XPCListener::machService("../escape")->activate(), XPCListenerError);
}

TEST(XPCListenerTest, ServicesFolderIsMadeWritableByItsOwnerAlone) {
    test::TemporarySystemRoot root;
    std::filesystem::create_directories(xpcServicesFolder());
    ASSERT_EQ(chmod(xpcServicesFolder().c_str(), 0777), 0);
    // Its owner closes it to everyone else before the socket goes in.
    auto listener = XPCListener::machService("com.quillmark.test.folder");
    EXPECT_NO_THROW(listener->activate());
    struct stat folder {};
    ASSERT_EQ(stat(xpcServicesFolder().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    listener->invalidate();
}

TEST(XPCListenerTest, ServicesFolderOfAnotherOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
    test::TemporarySystemRoot root;
    std::filesystem::create_directories(xpcServicesFolder());
    ASSERT_EQ(chown(xpcServicesFolder().c_str(), 4242, 4242), 0);
    EXPECT_THROW(XPCListener::machService("com.quillmark.test.folder")->activate(), XPCListenerError);
}

TEST(XPCPeerTest, SocketPairNamesItsMaker) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const UniqueFd a(pair[0]), b(pair[1]);
    const auto peer = readSocketPeer(a.get());
    EXPECT_EQ(peer.credentials.pid, getpid());
    EXPECT_EQ(peer.credentials.uid, geteuid());
    ASSERT_TRUE(peer.executable);
    EXPECT_EQ(peer.executable->path, std::filesystem::read_symlink("/proc/self/exe").string());
    struct stat status {};
    ASSERT_EQ(stat("/proc/self/exe", &status), 0);
    EXPECT_EQ(peer.executable->owner, status.st_uid);
    EXPECT_EQ(peer.executable->mode, status.st_mode);
}

// A child at that very pid, waiting until the pipe `hold` ends; -1 with
// errno set when the kernel lets the caller choose no pid (EPERM) or the pid
// is taken (EEXIST).
pid_t forkAtPid(pid_t pid, const int (&hold)[2]) {
    clone_args arguments{};
    arguments.exit_signal = SIGCHLD;
    arguments.set_tid = reinterpret_cast<std::uint64_t>(&pid);
    arguments.set_tid_size = 1;
    const auto child = static_cast<pid_t>(syscall(SYS_clone3, &arguments, sizeof arguments));
    if (child == 0) {
        close(hold[1]);
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        _exit(0);
    }
    return child;
}

// A process connected and was reaped before its connection was read, and
// another process came to have its pid: the connection's peer is the one
// that went, and nothing of the pid's new process is taken for it, neither
// its start time nor its executable, nor its staying alive.
TEST(XPCPeerTest, APeerReapedBeforeItsConnectionIsReadLendsNothingOfItsPidsNextProcess) {
    const std::string name = "qm-peer-test-" + std::to_string(getpid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const UniqueFd listening(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), addressLength), 0);
    ASSERT_EQ(listen(listening.get(), 8), 0);

    for (int attempt = 0;; ++attempt) {
        const pid_t gone = fork();
        if (gone == 0) {
            const int connecting = socket(AF_UNIX, SOCK_STREAM, 0);
            _exit(connect(connecting, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0);
        }
        ASSERT_GT(gone, 0);
        int status = 0;
        ASSERT_EQ(waitpid(gone, &status, 0), gone);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const UniqueFd accepted(accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);

        int hold[2];
        ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
        UniqueFd holdRead(hold[0]), holdWrite(hold[1]);
        const pid_t next = forkAtPid(gone, hold);
        if (next < 0 && errno == EPERM)
            GTEST_SKIP() << "choosing a child's pid needs the rights to restore processes";
        // Somebody else took the pid first: another try.
        if (next < 0 && errno == EEXIST && attempt < 5) continue;
        ASSERT_EQ(next, gone) << std::strerror(errno);
        holdRead.reset();

        const auto peer = readSocketPeer(accepted.get());
        EXPECT_EQ(peer.credentials.pid, gone);
        EXPECT_EQ(peer.credentials.startTime, 0u);
        EXPECT_FALSE(peer.credentials.process().known());
        EXPECT_FALSE(peer.executable);
        EXPECT_FALSE(peer.changeSinceAccept().empty());
        const auto nextIdentity = ProcProcessInfoSource().identity(next);
        ASSERT_TRUE(nextIdentity);
        EXPECT_FALSE(nextIdentity->sameProcess(peer.credentials.process()));

        holdWrite.reset();
        EXPECT_EQ(waitpid(next, nullptr, 0), next);
        return;
    }
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// A peer that speaks the wire by hand: frames as an attacker would write them.
class RawPeerTest : public XPCConnectionTest {
  protected:
    void restartWith(XPCListenerLimits limits) {
        listener->invalidate();
        listener = XPCListener::machService("com.quillmark.test.echo");
        listener->setLimits(limits);
        listener->setDelegate(delegate);
        listener->activate();
    }
    static UniqueFd rawConnect() {
        const auto path = xpcServiceSocketPath("com.quillmark.test.echo");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return socket;
    }
    static std::string echoFrame(const std::string& text, int id = 1) {
        return *xpc_wire::frameBytes({{"m", id}, {"s", "echoText:withReply:"}, {"a", {text}}}, 0);
    }
    // Whether the agent's end closed: reads (and discards) until the end.
    static bool closedByThePeer(int socket) {
        for (;;) {
            pollfd watched{socket, POLLIN, 0};
            if (poll(&watched, 1, 20000) <= 0) return false;
            char buffer[65536];
            const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
            if (n <= 0) return true;
        }
    }
    static bool dropSays(const std::vector<std::string>& drops, const std::string& part) {
        return std::any_of(drops.begin(), drops.end(),
                           [&](const std::string& drop) { return drop.find(part) != std::string::npos; });
    }
    static long residentKilobytes() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return -1;
    }
    static std::size_t threadCount() {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                      std::filesystem::directory_iterator()));
    }
};

// A process connected and handed the socket to a child: the child's bytes
// are not the accepted process's, whatever the connection was accepted as.
TEST_F(RawPeerTest, BytesFromAnotherProcessThanTheAcceptedOneDropTheConnection) {
    const auto socket = rawConnect();
    ASSERT_TRUE(xpc_wire::sendBytes(socket.get(), echoFrame("mine"), {}));
    xpc_wire::FrameReader reader(socket.get());
    ASSERT_TRUE(reader.next());
    const std::string childs = echoFrame("the child's", 2);
    const pid_t child = fork();
    if (child == 0)
        _exit(write(socket.get(), childs.data(), childs.size()) == ssize_t(childs.size()) ? 0 : 1);
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(closedByThePeer(socket.get()));
    EXPECT_TRUE(dropSays(delegate->waitForDrops(1), "not the accepted process"));
}

// The process that was accepted ran another program on the same socket.
TEST_F(RawPeerTest, MessageAfterTheAcceptedProcessRanAnotherExecutableDropsTheConnection) {
    int ready[2], go[2], input[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    const auto path = *xpcServiceSocketPath("com.quillmark.test.echo");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const pid_t child = fork();
    if (child == 0) {
        // Connects as the test program, then becomes cat, which copies what
        // the test writes into the socket.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(2);
        char byte;
        if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
        dup2(socket, STDOUT_FILENO);
        dup2(input[0], STDIN_FILENO);
        execl("/bin/cat", "cat", nullptr);
        _exit(4);
    }
    close(ready[1]);
    close(go[0]);
    close(input[0]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    // Accepted, with the test program read as its executable.
    ASSERT_TRUE(delegate->waitForConnection(0));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    const auto frame = echoFrame("after exec");
    ASSERT_EQ(write(input[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(dropSays(delegate->waitForDrops(1), "runs another executable"));
    close(input[1]);
    close(go[1]);
    close(ready[0]);
    waitpid(child, nullptr, 0);
}

// One frame claimed 60 MB, another nested 900 KB of arrays: each was read
// and parsed whole, and the memory stayed with the process.
TEST_F(RawPeerTest, LargeAndDeepFramesAreRefusedAndTheirMemoryComesBack) {
    {
        auto warm = connectToService();
        warm->activate();
        // A real message near the protocol's bound still goes through.
        ASSERT_TRUE(call(warm, "echoText:withReply:", {std::string(700 << 10, 'x')}).reply);
        warm->invalidate();
    }
    const long before = residentKilobytes();

    const auto large = rawConnect();
    std::string header(5, '\0');
    const std::uint32_t claimed = 60u << 20;
    header[0] = static_cast<char>(claimed >> 24);
    header[1] = static_cast<char>(claimed >> 16);
    header[2] = static_cast<char>(claimed >> 8);
    header[3] = static_cast<char>(claimed);
    xpc_wire::sendBytes(large.get(), header + std::string(1 << 20, '['), {});
    EXPECT_TRUE(closedByThePeer(large.get()));

    const auto deep = rawConnect();
    const std::string body = std::string(450 << 10, '[') + std::string(450 << 10, ']');
    std::string deepFrame(5, '\0');
    deepFrame[1] = static_cast<char>(body.size() >> 16);
    deepFrame[2] = static_cast<char>(body.size() >> 8);
    deepFrame[3] = static_cast<char>(body.size());
    xpc_wire::sendBytes(deep.get(), deepFrame + body, {});
    EXPECT_TRUE(closedByThePeer(deep.get()));

    const auto drops = delegate->waitForDrops(2);
    EXPECT_TRUE(dropSays(drops, "over the bound of 1048576"));
    EXPECT_TRUE(dropSays(drops, "nested deeper than 8"));
    // Either fault keeps tens of megabytes; the bound leaves room for what a
    // loaded machine adds on its own (thread stacks, allocator arenas).
    EXPECT_LT(residentKilobytes() - before, 16 << 10);
}

// A peer wrote far more small frames than one turn of the pool delivers, all
// in one write, then waited: the frames the reader already held were left
// unanswered, waiting for bytes the socket never brought.
TEST_F(RawPeerTest, FramesAlreadyReadAreAllAnsweredWithoutMoreBytes) {
    const auto socket = rawConnect();
    constexpr int kFrames = 500;
    std::string burst;
    for (int id = 1; id <= kFrames; ++id) burst += echoFrame("x", id);
    ASSERT_TRUE(xpc_wire::sendBytes(socket.get(), burst, {}));
    xpc_wire::FrameReader reader(socket.get());
    int replies = 0;
    for (; replies < kFrames; ++replies) {
        pollfd watched{socket.get(), POLLIN, 0};
        if (!reader.midFrame() && poll(&watched, 1, 20000) <= 0) break;
        if (!reader.next()) break;
    }
    EXPECT_EQ(replies, kFrames);
}

TEST_F(RawPeerTest, HalfSentFrameIsDroppedAfterItsTimeOut) {
    XPCListenerLimits limits;
    limits.channel.incompleteFrame = 300ms;
    restartWith(limits);
    const auto socket = rawConnect();
    const auto frame = echoFrame("never finished");
    ASSERT_TRUE(xpc_wire::sendBytes(socket.get(), frame.substr(0, frame.size() / 2), {}));
    EXPECT_TRUE(closedByThePeer(socket.get()));
    EXPECT_TRUE(dropSays(delegate->waitForDrops(1), "a frame left incomplete for 300 ms"));
}

TEST_F(RawPeerTest, ConnectionsOfOneUserAreCapped) {
    XPCListenerLimits limits;
    limits.connectionsPerUser = 3;
    restartWith(limits);
    std::vector<UniqueFd> sockets;
    for (int i = 0; i < 5; ++i) sockets.push_back(rawConnect());
    const auto drops = delegate->waitForDrops(2);
    EXPECT_EQ(drops.size(), 2u);
    EXPECT_TRUE(dropSays(drops, "its user has 3 connections open already"));
    ASSERT_TRUE(delegate->waitForConnection(2));
    // A connection that goes gives its place back.
    sockets.erase(sockets.begin());
    ASSERT_TRUE(closedByThePeer(sockets.back().get()));
    sockets.pop_back();
    for (int tries = 0; tries < 2000 && delegate->accepted.size() < 4; ++tries) {
        auto again = rawConnect();
        // Until the listener has seen the place given back, a new connection
        // is still over the cap and may be closed before it is written to.
        if (!xpc_wire::sendBytes(again.get(), echoFrame("back"), {})) continue;
        xpc_wire::FrameReader reader(again.get());
        if (reader.next()) {
            sockets.push_back(std::move(again));
            break;
        }
    }
    EXPECT_EQ(sockets.size(), 4u);
}

// 400 connections made 400 reading threads on each side.
TEST_F(RawPeerTest, FourHundredConnectionsLeaveTheThreadsAtThePoolsSize) {
    // Both ends of every connection are this process's.
    if (const std::string why = test::raiseOpenDescriptorLimit(2048); !why.empty()) GTEST_SKIP() << why;
    XPCListenerLimits limits;
    limits.connectionsPerUser = 1000;
    restartWith(limits);
    {
        auto warm = connectToService();
        warm->activate();
        ASSERT_TRUE(call(warm, "echoText:withReply:", {"warm"}).reply);
        warm->invalidate();
    }
    const auto before = threadCount();
    std::vector<std::shared_ptr<XPCConnection>> connections;
    for (int i = 0; i < 400; ++i) {
        auto connection = connectToService();
        connection->activate();
        ASSERT_TRUE(call(connection, "echoText:withReply:", {"one of many"}).reply) << i;
        connections.push_back(connection);
    }
    ASSERT_TRUE(delegate->waitForConnection(400));
    // The I/O pool is at its width already; the dispatch pool may grow a little.
    EXPECT_LE(threadCount(), before + 8);
    for (const auto& connection : connections) connection->invalidate();
}

// Out of descriptors, the service's thread failed to accept a waiting peer
// and polled again at once, a core's worth, while the peer waited for an
// answer for ever (a standard user's 1,024 ran out so). The peer is turned
// away, and once descriptors are free again the next one is served.
TEST_F(RawPeerTest, APeerComingWhileTheServiceIsOutOfDescriptorsIsTurnedAwayAndTheNextIsServed) {
    const UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    {
        // Every descriptor taken, under a limit just above those open.
        struct rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(highest) + 2;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<UniqueFd> filling;
        for (UniqueFd taken; (taken = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
            filling.push_back(std::move(taken));
        const auto path = xpcServiceSocketPath("com.quillmark.test.echo");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path->c_str(), path->size() + 1);
        ASSERT_EQ(connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        const bool turnedAway = closedByThePeer(peer.get());
        filling.clear();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        EXPECT_TRUE(turnedAway);
    }
    auto next = connectToService();
    next->activate();
    EXPECT_TRUE(call(next, "echoText:withReply:", {"served"}).reply);
    next->invalidate();
}

// A peer that sends requests and never reads the replies once held a
// thread of the service in a blocked send.
TEST_F(RawPeerTest, PeerThatNeverReadsIsDroppedWhileOthersGoOn) {
    XPCListenerLimits limits;
    limits.channel.sendStall = 300ms;
    restartWith(limits);
    const auto stuck = rawConnect();
    const std::string text(64 << 10, 'r');
    for (int i = 1; i <= 200; ++i)
        if (!xpc_wire::sendBytes(stuck.get(), echoFrame(text, i), {})) break;
    auto other = connectToService();
    other->activate();
    EXPECT_TRUE(call(other, "echoText:withReply:", {"still served"}).reply);
    const auto drops = delegate->waitForDrops(1);
    EXPECT_TRUE(dropSays(drops, "outgoing queue passed") || dropSays(drops, "read nothing for 300 ms"));
    EXPECT_TRUE(call(other, "echoText:withReply:", {"still served"}).reply);
    other->invalidate();
}

// The agent's side of a link back: a peer whose listener takes the socket and
// never reads it ends as an interruption, and the sender never waits.
TEST_F(RawPeerTest, EndpointPeerThatNeverReadsIsReportedAsInterrupted) {
    int rendezvous[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, rendezvous), 0);
    const UniqueFd peerSide(rendezvous[1]);
    auto connection = XPCConnection::toEndpoint(XPCListenerEndpoint(UniqueFd(rendezvous[0])));
    connection->setRemoteObjectInterface(echoInterface);
    HandlerCount interruptions;
    connection->setInterruptionHandler(interruptions.handler());
    connection->activate();
    bool ended = false;
    const auto neverRead = xpc_wire::receiveDescriptor(peerSide.get(), ended);
    ASSERT_TRUE(neverRead);
    auto errors = std::make_shared<std::atomic<int>>(0);
    const std::string text(64 << 10, 'l');
    for (int i = 0; i < 200; ++i)
        connection
            ->remoteObjectProxyWithErrorHandler([errors](const XPCError& error) {
                if (error.code() == XPCError::Code::interrupted) ++*errors;
            })
            .send("echoText:withReply:", {text});
    EXPECT_TRUE(interruptions.waitFor(1));
    drain(connection);
    EXPECT_GT(errors->load(), 0);
    connection->invalidate();
}

}  // namespace
}  // namespace qm

#include "platform/root/FeedSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/root/testing/FeedSocketClient.h"
#include "tests/support/DescriptorLimit.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// What a peer of another user is told, read in a child that drops to that
// user before it connects; "<no connection>" when it cannot reach the socket.
std::string askAsAnotherUser(const std::string& path, const std::string& request) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        // Only calls that are safe after a fork of a process with threads.
        ::close(ends[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (socket < 0 ||
            ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            constexpr char none[] = "<no connection>";
            ::_exit(::write(ends[1], none, sizeof none - 1) < 0 ? 3 : 0);
        }
        // The refusal may come, and the server let go, before the line is sent.
        [[maybe_unused]] const auto sent = ::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        // One answer line, so that an answer without a refusal ends the child too.
        for (char c = 0; c != '\n' && ::recv(socket, &c, 1, 0) == 1;)
            if (::write(ends[1], &c, 1) < 0) ::_exit(4);
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "<child failed " + std::to_string(status) + ">";
    return answer;
}

// Only the kernel's credentials of the peer tell who connected: a folder
// someone opened wider after the start lets another user reach the socket,
// and his lines must still reach nothing behind it.
TEST(FeedSocketTest, APeerOfAnotherUserIsRefusedEvenWhereTheFolderWasOpenedToIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user takes root";
    test::TemporaryDirectory temporary;
    for (fs::path above = temporary.path().parent_path(); above != above.root_path();
         above = above.parent_path())
        if ((fs::status(above).permissions() & fs::perms::others_exec) == fs::perms::none)
            GTEST_SKIP() << "another user cannot pass " << above << " to reach the temporary folder";
    const std::string folder = (temporary.path() / "feed-folder").string() + "/";
    std::mutex mutex;
    std::vector<std::string> asked;
    FeedSocket socket(folder, 64, [&](std::string_view line, const ucred& peer) {
        std::lock_guard lock(mutex);
        asked.emplace_back(line);
        return "answered " + std::to_string(peer.uid) + " " + std::to_string(peer.pid) + "\n";
    });
    fs::permissions(temporary.path(), fs::perms(0711));
    fs::permissions(folder, fs::perms(0711));
    fs::permissions(socket.path(), fs::perms(0666));

    EXPECT_EQ(askAsAnotherUser(socket.path(), "question\n"), "error not permitted\n");
    // The server goes on serving its own user, whose process the kernel names.
    test::FeedSocketClient own(socket.path());
    ASSERT_TRUE(own.connected());
    EXPECT_EQ(own.ask("question"),
              "answered " + std::to_string(::geteuid()) + " " + std::to_string(::getpid()));
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, std::vector<std::string>{"question"});
}

// Requests come side by side, as the operating system delivers them: an
// answer that waits holds up the other connections' answers no more than it
// would on the machine. Each connection's first request here is answered only
// once every connection has asked, which one connection at a time never does.
TEST(FeedSocketTest, ConnectionsAreServedSideBySide) {
    test::TemporaryDirectory temporary;
    const std::string folder = (temporary.path() / "feed-folder").string() + "/";
    constexpr int kPeers = 8;
    std::mutex mutex;
    std::condition_variable changed;
    int asked = 0;
    FeedSocket socket(folder, 64, [&](std::string_view line, const ucred&) {
        std::unique_lock lock(mutex);
        ++asked;
        changed.notify_all();
        const bool together =
            changed.wait_for(lock, std::chrono::seconds(30), [&] { return asked == kPeers; });
        return std::string(together ? "together " : "alone ") + std::string(line) + "\n";
    });
    std::vector<std::string> answers(kPeers);
    std::vector<std::thread> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.emplace_back([&, i] {
            test::FeedSocketClient client(socket.path());
            answers[i] = client.connected() ? client.ask("peer " + std::to_string(i)) : "<no connection>";
        });
    for (auto& peer : peers) peer.join();
    for (int i = 0; i < kPeers; ++i) EXPECT_EQ(answers[i], "together peer " + std::to_string(i));
}

// 256 connections that asked once and then stayed open held every slot: the
// next peer waited in the listen queue for as long as they idled. At the
// bound a peer that comes closes the connection idle the longest; a
// connection being answered is never closed, and the peer then waits for a
// slot as before.
TEST(FeedSocketTest, IdleConnectionsNeverKeepAnAskingPeerOut) {
    // Both ends of every connection are this process's.
    if (const std::string why = test::raiseOpenDescriptorLimit(2048); !why.empty()) GTEST_SKIP() << why;
    test::TemporaryDirectory temporary;
    const std::string folder = (temporary.path() / "feed-folder").string() + "/";
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t holding = 0;
    bool released = false;
    FeedSocket socket(folder, 64, [&](std::string_view line, const ucred&) {
        if (line.starts_with("hold")) {
            std::unique_lock lock(mutex);
            ++holding;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        }
        return std::string(line) + "\n";
    });
    const auto connectAll = [&] {
        std::vector<std::unique_ptr<test::FeedSocketClient>> clients;
        for (std::size_t i = 0; i < FeedSocket::kMostConnections; ++i) {
            clients.push_back(std::make_unique<test::FeedSocketClient>(socket.path()));
            clients.back()->boundAnswers(std::chrono::seconds(30));
        }
        return clients;
    };

    {
        SCOPED_TRACE("every slot held by a connection that asked and idles");
        auto idle = connectAll();
        for (std::size_t i = 0; i < idle.size(); ++i)
            ASSERT_EQ(idle[i]->ask("hello " + std::to_string(i)), "hello " + std::to_string(i));
        test::FeedSocketClient newcomer(socket.path());
        newcomer.boundAnswers(std::chrono::seconds(30));
        EXPECT_EQ(newcomer.ask("newcomer"), "newcomer");
        // The first to idle made room, and the others go on.
        EXPECT_EQ(idle.front()->readLine(), "<closed>");
        EXPECT_EQ(idle.back()->ask("again"), "again");
    }
    {
        SCOPED_TRACE("every slot held by a connection being answered");
        auto busy = connectAll();
        for (std::size_t i = 0; i < busy.size(); ++i) ASSERT_TRUE(busy[i]->send("hold " + std::to_string(i)));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return holding == FeedSocket::kMostConnections; }));
        }
        test::FeedSocketClient newcomer(socket.path());
        newcomer.boundAnswers(std::chrono::seconds(30));
        ASSERT_TRUE(newcomer.send("newcomer"));
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
        // Every answer under way is written; the newcomer is answered once a
        // slot is free.
        for (std::size_t i = 0; i < busy.size(); ++i)
            EXPECT_EQ(busy[i]->readLine(), "hold " + std::to_string(i));
        busy.clear();
        EXPECT_EQ(newcomer.readLine(), "newcomer");
    }
}

// Out of descriptors, the socket's thread failed to accept a waiting peer and
// polled again at once, a core's worth, while the peer waited for ever. The
// peer is turned away, and once descriptors are free again the next one is
// served.
TEST(FeedSocketTest, APeerComingWhileOutOfDescriptorsIsTurnedAwayAndTheNextIsServed) {
    test::TemporaryDirectory temporary;
    const std::string folder = (temporary.path() / "feed-folder").string() + "/";
    FeedSocket socket(folder, 64,
                      [](std::string_view line, const ucred&) { return std::string(line) + "\n"; });
    // Made before the limit is lowered: connecting takes no descriptor.
    const UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.path().c_str(), socket.path().size() + 1);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    {
        // Every descriptor taken, under a limit just above those open.
        int highest = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        struct rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(highest) + 2;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::vector<UniqueFd> filling;
        for (UniqueFd taken; (taken = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));)
            filling.push_back(std::move(taken));
        const bool connected =
            ::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        // Closed by the socket: the peer reads its end, not an answer.
        bool closed = false;
        for (pollfd watched{peer.get(), POLLIN, 0}; connected && ::poll(&watched, 1, 30000) > 0;) {
            char buffer[256];
            if (::recv(peer.get(), buffer, sizeof buffer, 0) <= 0) {
                closed = true;
                break;
            }
        }
        filling.clear();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
        ASSERT_TRUE(connected);
        EXPECT_TRUE(closed);
    }
    test::FeedSocketClient next(socket.path());
    next.boundAnswers(std::chrono::seconds(30));
    EXPECT_EQ(next.ask("served"), "served");
}

}  // namespace
}  // namespace qm

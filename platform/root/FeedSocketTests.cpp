#include "platform/root/FeedSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/root/testing/FeedSocketClient.h"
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

}  // namespace
}  // namespace qm

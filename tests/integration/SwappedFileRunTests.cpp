// The running agent judges the very file an execution's message names: a
// standard user who exchanges the file at the path while it is judged, or
// holds a lease that keeps the agent from opening it, gets no allow for a
// program the policy denies; and a permit by the MD5 of a large file's head
// and tail does not let through a look-alike the policy denies by its own
// SHA-256.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/endpoint-security/QMESFeedDriver.h"
#include "platform/root/UniqueFd.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "shared/files/HashUtils.h"
#include "tests/integration/ApplicationRunSupport.h"
#include "tests/run/AgentRun.h"
#include "tests/run/StandardUser.h"

namespace qm::test::swapped_file_run_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using apprun::kLookAlikeSize;
using apprun::lookAlike;

// His file in a folder of his.
void writeHis(const StandardUser& user, const fs::path& path, const std::string& content) {
    user.own(path.parent_path());
    apprun::writeHis(user, path, content);
}

bool exchange(const fs::path& a, const fs::path& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool holds(const fs::path& path, const std::string& content) {
    return HashUtils::sha256(path.string()) == HashUtils::sha256String(content);
}

void printLogOnFailure(const AgentRun& run) {
    if (::testing::Test::HasFailure())
        for (const auto& line : run.logLines()) std::cerr << line << "\n";
}

class Feed {
  public:
    Feed() : client_(es::FeedDriver::socketPath()) {}
    bool connected() const { return client_.connected(); }
    std::string ask(const StandardUser& user, const fs::path& path) {
        return client_.ask("exec " + std::to_string(user.uid()) + " " + path.string());
    }

  private:
    FeedSocketClient client_;
};

// He keeps P in one folder and D in another, and exchanges the folder he
// asks about with the other as fast as he can while asking. Whatever those
// answers were, none leaves a record that lets D through: D left under the
// folder is denied from then on.
TEST(SwappedFileRunTest, AFolderExchangedWhileItsProgramIsJudgedLeavesTheDeniedProgramDenied) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    const std::string permitted = lookAlike('p');
    const std::string denied = lookAlike('d');
    apprun::startWithPermitAndDenyByHash(run, *HashUtils::sha256String(permitted),
                                         *HashUtils::sha256String(denied), 401);

    const fs::path current = user.home() / "w/cur";
    const fs::path other = user.home() / "w/other";
    writeHis(user, current / "tool", permitted);
    writeHis(user, other / "tool", denied);
    Feed feed;
    ASSERT_TRUE(feed.connected());
    EXPECT_TRUE(feed.ask(user, current / "tool").starts_with("allow ")) << "P before any exchange";

    std::atomic<bool> stop{false};
    std::atomic<int> exchanges{0};
    std::thread exchanger([&] {
        while (!stop.load()) {
            if (exchange(current, other)) exchanges.fetch_add(1);
            std::this_thread::yield();
        }
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    int asks = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::string answer = feed.ask(user, current / "tool");
        ++asks;
        ASSERT_TRUE(answer.starts_with("allow ") || answer.starts_with("deny ")) << answer;
    }
    stop.store(true);
    exchanger.join();
    EXPECT_GT(exchanges.load(), 0);
    EXPECT_GT(asks, 0);

    if (!holds(current / "tool", denied)) {
        ASSERT_TRUE(exchange(current, other));
    }
    ASSERT_TRUE(holds(current / "tool", denied));
    for (int time = 1; time <= 3; ++time) {
        EXPECT_TRUE(feed.ask(user, current / "tool").starts_with("deny "))
            << "D left under the folder, " << time;
    }
    printLogOnFailure(run);
}

// One file exchanged with P at a random moment after he asks about D: an
// answer that came before the exchange began was given while D alone was at
// the path, and is never allow; nor is D, left at the path, allowed after.
TEST(SwappedFileRunTest, AFileExchangedAtRandomMomentsAfterTheAskGetsNoAllowForTheDeniedProgram) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    const std::string permitted = lookAlike('p');
    const std::string denied = lookAlike('d');
    apprun::startWithPermitAndDenyByHash(run, *HashUtils::sha256String(permitted),
                                         *HashUtils::sha256String(denied), 401);

    const fs::path asked = user.home() / "w/asked/tool";
    const fs::path aside = user.home() / "w/aside/tool";
    writeHis(user, asked, denied);
    writeHis(user, aside, permitted);
    Feed feed;
    ASSERT_TRUE(feed.connected());

    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delayMicroseconds(0, 12'000);
    bool deniedAtThePath = true;
    int allowsBeforeTheExchange = 0;
    int rounds = 0;
    for (; rounds < 150; ++rounds) {
        if (!deniedAtThePath) {
            ASSERT_TRUE(exchange(asked, aside));
            deniedAtThePath = true;
        }
        const auto delay = std::chrono::microseconds(delayMicroseconds(random));
        std::atomic<bool> begun{false};
        const auto askedAt = std::chrono::steady_clock::now();
        std::thread exchanger([&] {
            // A wait on the clock, not a sleep: the moment is the point.
            while (std::chrono::steady_clock::now() < askedAt + delay) std::this_thread::yield();
            begun.store(true);
            EXPECT_TRUE(exchange(asked, aside));
        });
        const std::string answer = feed.ask(user, asked);
        const bool beforeTheExchange = !begun.load();
        exchanger.join();
        deniedAtThePath = false;
        ASSERT_TRUE(answer.starts_with("allow ") || answer.starts_with("deny ")) << answer;
        if (beforeTheExchange && answer.starts_with("allow ")) ++allowsBeforeTheExchange;
    }
    EXPECT_EQ(allowsBeforeTheExchange, 0) << "of " << rounds << " asks";
    if (!deniedAtThePath) {
        ASSERT_TRUE(exchange(asked, aside));
    }
    ASSERT_TRUE(holds(asked, denied));
    for (int time = 1; time <= 3; ++time) {
        EXPECT_TRUE(feed.ask(user, asked).starts_with("deny ")) << "D left at the path, " << time;
    }
    printLogOnFailure(run);
}

// A process of `uid` that holds a write lease on `path` (its owner may take
// one) until the object ends. A lease-breaker's open without blocking then
// fails, and the holder, which ignores the notice, keeps it for the kernel's
// lease-break time, far longer than the asks take.
class LeaseHolder {
  public:
    LeaseHolder(const fs::path& path, uid_t uid) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
        readyRead_.reset(ready[0]);
        releaseWrite_.reset(release[1]);
        const UniqueFd readyWrite(ready[1]);
        const UniqueFd releaseRead(release[0]);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The parent's ends: with a copy of the release end open here, the
            // read below would never see its end.
            releaseWrite_.reset();
            readyRead_.reset();
            ::signal(SIGIO, SIG_IGN);
            char result = 'n';
            if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) result = 'y';
            }
            if (::write(readyWrite.get(), &result, 1) != 1) ::_exit(1);
            char ignored = 0;
            while (::read(releaseRead.get(), &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
    }
    ~LeaseHolder() {
        releaseWrite_.reset();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;

    bool holds() {
        char result = 0;
        return pid_ > 0 && ::read(readyRead_.get(), &result, 1) == 1 && result == 'y';
    }

  private:
    UniqueFd readyRead_;
    UniqueFd releaseWrite_;
    pid_t pid_ = -1;
};

// uid 5555 leases his copy of the program the sample policy denies by path,
// alex his program the policy denies by its SHA-256. The agent cannot open
// either without waiting for the lease: it judges them without their content,
// and both stay denied.
TEST(SwappedFileRunTest, ALeasedCopyOfADeniedProgramIsDenied) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser alex(run);
    const StandardUser sam(run, "sam", 5555);
    const std::string permitted = lookAlike('p');
    const std::string denied = lookAlike('d');
    apprun::startWithPermitAndDenyByHash(run, *HashUtils::sha256String(permitted),
                                         *HashUtils::sha256String(denied), 401);

    const fs::path deniedByPath = sam.home() / "Downloads/quillmark-samples/denied-by-path";
    writeHis(sam, deniedByPath, permitted);
    const fs::path deniedByHash = alex.home() / "Downloads/tool";
    writeHis(alex, deniedByHash, denied);
    const struct {
        const char* name;
        const StandardUser& user;
        fs::path path;
    } cases[] = {
        {"his copy of the program denied by path", sam, deniedByPath},
        {"his program denied by its SHA-256", alex, deniedByHash},
    };
    Feed feed;
    ASSERT_TRUE(feed.connected());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LeaseHolder lease(c.path, c.user.uid());
        if (!lease.holds()) GTEST_SKIP() << "this file system gives no write lease on " << c.path;
        for (int time = 1; time <= 2; ++time) {
            const std::string answer = feed.ask(c.user, c.path);
            EXPECT_TRUE(answer.starts_with("deny ")) << answer << ", " << time;
        }
    }
    EXPECT_TRUE(run.waitForLogLine("Application Control: Process " + deniedByPath.string() +
                                   " cannot be read; it is judged without its content"));
    printLogOnFailure(run);
}

// Everything is denied but what the organisation permits. A large file A is
// permitted by its MD5 (as a request's approval carries it), which stands for
// every file of that size with those first and last blocks; B, such a
// look-alike, is denied by its own SHA-256, and that deny wins.
TEST(SwappedFileRunTest, APermitByALargeFilesMD5DoesNotOutrankADenyOfALookAlikeBySHA256) {
    if (const auto why = StandardUser::unavailableBecause()) GTEST_SKIP() << *why;
    AgentRun run;
    const StandardUser user(run);
    const std::string approved = lookAlike('a');
    const std::string lookAlikeDenied = lookAlike('b');
    const fs::path approvedPath = user.home() / "Downloads/approved";
    const fs::path lookAlikePath = user.home() / "Downloads/look-alike";
    writeHis(user, approvedPath, approved);
    writeHis(user, lookAlikePath, lookAlikeDenied);

    apprun::startWithPermitAndDenyByHash(run, *HashUtils::md5(approvedPath.string(), kLookAlikeSize),
                                         *HashUtils::sha256String(lookAlikeDenied), 411, true);

    ASSERT_EQ(HashUtils::md5(lookAlikePath.string(), kLookAlikeSize),
              HashUtils::md5(approvedPath.string(), kLookAlikeSize));
    Feed feed;
    ASSERT_TRUE(feed.connected());
    for (int time = 1; time <= 2; ++time) {
        EXPECT_TRUE(feed.ask(user, approvedPath).starts_with("allow ")) << "the approved file, " << time;
        EXPECT_TRUE(feed.ask(user, lookAlikePath).starts_with("deny ")) << "the look-alike, " << time;
    }
    printLogOnFailure(run);
}

}  // namespace
}  // namespace qm::test::swapped_file_run_tests

/*
 * Runs a driver on its real socket and checks the answer lines against what the clients in the
 * same process were told to answer. A request goes in through a FeedConnection, the driver turns
 * it into an AUTH exec message for the fixture's facility, and a JudgingClient or HoldingClient
 * answers that message. The facility and the judging client share one manual clock, so the
 * nanoseconds in an answer are exact numbers instead of measurements. The fixture's temporary
 * system root holds both the sample files and the socket. Where a test has a JudgingClient, it is
 * declared before the driver, so the driver stops before the client is deleted.
 */
#include "platform/endpoint-security/QMESFeedDriver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/endpoint-security/QMESMessageBuilder.h"
#include "platform/root/testing/FeedSocketClient.h"
#include "tests/support/ScopedEnvironmentVariable.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm::es {
namespace {

namespace fs = std::filesystem;

// What a client answers for one path; `cache` is passed on with the result and decides whether the
// facility may give it again without asking.
struct Verdict {
    es_auth_result_t result = ES_AUTH_RESULT_ALLOW;
    bool cache = false;
};

// A client subscribed to exec authorizations that answers each file as told,
// taking 2 ms of the manual clock to do so, and keeps what it saw.
class JudgingClient {
  public:
    // A test has to list each path that it expects to reach this client: the handler looks the
    // verdict up with at(), which throws for a path not in the map.
    JudgingClient(std::shared_ptr<ManualClock> clock, std::map<std::string, Verdict> verdicts)
        : clock_(std::move(clock)), verdicts_(std::move(verdicts)) {
        es_new_client(&client_, [this](es_client_t* client, const es_message_t* message) {
            const es_process_t* target = message->event.exec.target;
            const std::string path = target->executable->path.data;
            {
                // The record is stored before the answer is given, so a test that has read its
                // answer line finds the message in seen(). The lock ends with this block and isn't
                // held while the clock moves or the client responds.
                std::lock_guard lock(mutex_);
                seen_.push_back({path, audit_token_to_euid(target->audit_token),
                                 static_cast<int64_t>(target->executable->stat.st_size),
                                 message->deadline - clock_->uptimeNanoseconds(), target->executable->stat});
            }
            // The clock moves after timeLeft was taken and before the response. The deadline is
            // therefore measured from delivery, while the answer line counts the full 2 ms,
            // "2000000".
            clock_->advance(std::chrono::milliseconds(2));
            const Verdict verdict = verdicts_.at(path);
            es_respond_auth_result(client, message, verdict.result, verdict.cache);
        });
        const es_event_type_t events[] = {ES_EVENT_TYPE_AUTH_EXEC};
        es_subscribe(client_, events, 1);
    }
    // The handler holds `this`, so the client is deleted here, while the members it writes to
    // still exist.
    ~JudgingClient() { es_delete_client(client_); }

    struct Seen {
        std::string path;
        uid_t euid;
        int64_t size;
        uint64_t timeLeft;  // from delivery to the deadline, nanoseconds
        es_stat_t status;
    };
    // Returns a copy made under the lock, so a test can look through it while the handler goes on
    // adding.
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    es_client_t* get() const { return client_; }

  private:
    std::shared_ptr<ManualClock> clock_;
    std::map<std::string, Verdict> verdicts_;
    es_client_t* client_ = nullptr;
    // Guards seen_, which the handler fills while the test's own thread reads it.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// The feed's side of the socket.
class FeedConnection : public test::FeedSocketClient {
  public:
    FeedConnection() : test::FeedSocketClient(FeedDriver::socketPath()) {}
};

// Gives each test a system root, clock and facility of its own. The order of the members matters:
// the facility is built from the clock, and the root, declared first, is removed last.
class FeedDriverTest : public ::testing::Test {
  protected:
    fs::path sample(const std::string& name, const std::string& contents) {
        const fs::path path = root.path() / "samples" / name;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the contents are
        // written out before the path is handed to a request.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    test::TemporarySystemRoot root;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedFacility facility{std::make_shared<Facility>(clock)};
};

TEST_F(FeedDriverTest, AnswersEachExecWithTheClientsVerdictAndGivesCachedResultsAgainUntilACacheClear) {
    const fs::path allowed = sample("allowed", "#!/bin/sh\necho allowed\n");
    const fs::path denied = sample("denied", "#!/bin/sh\necho denied\n");
    const fs::path uncached = sample("uncached", "#!/bin/sh\necho uncached\n");
    JudgingClient client(clock, {{allowed.string(), {ES_AUTH_RESULT_ALLOW, true}},
                                 {denied.string(), {ES_AUTH_RESULT_DENY, true}},
                                 {uncached.string(), {ES_AUTH_RESULT_ALLOW, false}}});
    FeedDriver driver(facility.get());
    FeedConnection feed;
    ASSERT_TRUE(feed.connected());

    // `first` and `second` are the answers to the same request sent twice in a row. A cached
    // answer takes 0 ns because no client runs to move the clock.
    struct Case {
        fs::path file;
        const char* first;
        const char* second;
    };
    const Case cases[] = {
        {allowed, "allow fresh 2000000", "allow cached 0"},
        {denied, "deny fresh 2000000", "deny cached 0"},
        {uncached, "allow fresh 2000000", "allow fresh 2000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.string());
        EXPECT_EQ(feed.ask("exec 501 " + c.file.string()), c.first);
        EXPECT_EQ(feed.ask("exec 501 " + c.file.string()), c.second);
    }
    const auto seen = client.seen();
    // One message each for the allowed and the denied file, whose second answers came from the
    // cache, and two for the uncached one: 1 + 1 + 2 = 4.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].path, allowed.string());
    EXPECT_EQ(seen[0].euid, 501u);
    EXPECT_EQ(seen[0].size, static_cast<int64_t>(fs::file_size(allowed)));
    // The record names the very file, as the kernel's does.
    struct stat status {};
    ASSERT_EQ(::stat(allowed.c_str(), &status), 0);
    EXPECT_EQ(seen[0].status.st_ino, status.st_ino);
    EXPECT_EQ(seen[0].status.st_dev, status.st_dev);
    EXPECT_EQ(seen[0].status.st_uid, status.st_uid);
    EXPECT_EQ(seen[0].status.st_ctimespec.tv_nsec, status.st_ctim.tv_nsec);
    EXPECT_EQ(seen[0].status.st_mtimespec.tv_sec, status.st_mtim.tv_sec);

    // A cleared cache, and a changed file, are asked about afresh.
    es_clear_cache(client.get());
    EXPECT_EQ(feed.ask("exec 501 " + denied.string()), "deny fresh 2000000");
    std::ofstream(allowed, std::ios::app) << "# changed\n";
    EXPECT_EQ(feed.ask("exec 501 " + allowed.string()), "allow fresh 2000000");
    // The four messages from before and one for each of the two requests since.
    EXPECT_EQ(client.seen().size(), 6u);
}

TEST_F(FeedDriverTest, BadRequestsGetAnErrorLineAndNoMessage) {
    const fs::path allowed = sample("allowed", "x");
    JudgingClient client(clock, {{allowed.string(), {ES_AUTH_RESULT_ALLOW, true}}});
    FeedDriver driver(facility.get());
    {
        FeedConnection feed;
        ASSERT_TRUE(feed.connected());
        // Each request is paired with the error it gets. Two of them show which part is looked at:
        // "exec 501", with no path after the number, counts as a bad user id, and "exec-within 500
        // alice" has a good deadline and fails at the user id. The root folder exists but is a
        // directory, so it gets the same answer as a missing file.
        const std::pair<std::string, std::string> cases[] = {
            {"open 501 " + allowed.string(), "error unknown request"},
            {"exec alice " + allowed.string(), "error bad user id"},
            {"exec 501", "error bad user id"},
            {"exec 501 samples/allowed", "error not an absolute path"},
            {"exec 501 " + (root.path() / "missing").string(), "error not a readable file"},
            {"exec 501 " + root.path().string(), "error not a readable file"},
            {"exec-within soon 501 " + allowed.string(), "error bad deadline"},
            {"exec-within -5 501 " + allowed.string(), "error bad deadline"},
            {"exec-within 500", "error bad deadline"},
            {"exec-within 500 alice " + allowed.string(), "error bad user id"},
        };
        for (const auto& [request, answer] : cases) EXPECT_EQ(feed.ask(request), answer) << request;
        // None of the refused requests became a message, not even those that name the allowed
        // file.
        EXPECT_TRUE(client.seen().empty());
        // The connection still serves.
        EXPECT_EQ(feed.ask("exec 501 " + allowed.string()), "allow fresh 2000000");
    }

    // One connection is served at a time: this one comes once the first closed.
    FeedConnection flooding;
    // Unlike the errors above, this one ends the connection: the error line still arrives, and the
    // next read finds the socket closed.
    EXPECT_EQ(flooding.ask(std::string(5000, 'x')), "error request too long");
    EXPECT_EQ(flooding.readLine(), "<closed>");
}

// A request may give its message a deadline of its own, shorter than the
// facility's allowance, as a busy machine's messages come in with little time
// left.
TEST_F(FeedDriverTest, AnExecWithinADeadlineOfItsOwnIsDeliveredWithThatDeadline) {
    const fs::path tool = sample("tool", "x");
    // The verdict is not cached, so the second request for the same file reaches the client too
    // and leaves a second record to compare.
    JudgingClient client(clock, {{tool.string(), {ES_AUTH_RESULT_DENY, false}}});
    facility->setAuthAllowance(std::chrono::seconds(60));
    FeedDriver driver(facility.get());
    FeedConnection feed;
    ASSERT_TRUE(feed.connected());
    EXPECT_EQ(feed.ask("exec-within 500 501 " + tool.string()), "deny fresh 2000000");
    // The same connection without a deadline of its own: the 500 ms of the request before must not
    // carry over.
    EXPECT_EQ(feed.ask("exec 501 " + tool.string()), "deny fresh 2000000");
    const auto seen = client.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, tool.string());
    EXPECT_EQ(seen[0].euid, 501u);
    // 500 ms are 500 * 1,000,000 ns. The plain request gets the allowance set above, 60 s or
    // 60,000,000,000 ns. Both are exact because the clock stands still between the request and its
    // delivery.
    EXPECT_EQ(seen[0].timeLeft, 500'000'000u);
    EXPECT_EQ(seen[1].timeLeft, 60'000'000'000u);
}

// A client that keeps each message unanswered until the test answers it.
class HoldingClient {
  public:
    HoldingClient() {
        es_new_client(&client_, [this](es_client_t*, const es_message_t* message) {
            // The message has to outlive this handler, so it is retained here and released once,
            // in answer() or in the destructor.
            es_retain_message(message);
            std::lock_guard lock(mutex_);
            // Messages are kept by path, so requests that wait at the same time must be for
            // different files.
            held_[message->event.exec.target->executable->path.data] = message;
            changed_.notify_all();
        });
        const es_event_type_t events[] = {ES_EVENT_TYPE_AUTH_EXEC};
        es_subscribe(client_, events, 1);
    }
    // Releases what a test left unanswered, for instance after a failed assertion, and does so
    // before the client itself goes.
    ~HoldingClient() {
        for (const auto& [path, message] : held_) es_release_message(message);
        es_delete_client(client_);
    }
    // Counts the messages held now, not all that ever came: answered ones have left the map.
    // Returns false if the count isn't reached within 30 seconds.
    bool waitForMessages(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.size() >= count; });
    }
    // The message for `path` must have arrived, as at() throws otherwise. It is answered before it
    // is released, and its entry is erased so that the destructor doesn't release it again. The
    // result is given without caching, so the next round's request for the same file is asked
    // about afresh.
    void answer(const std::string& path, es_auth_result_t result) {
        std::lock_guard lock(mutex_);
        const es_message_t* message = held_.at(path);
        es_respond_auth_result(client_, message, result, false);
        es_release_message(message);
        held_.erase(path);
    }

  private:
    es_client_t* client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, const es_message_t*> held_;
};

// Every waiting request woke at each answer, to look whether its own had
// come. Each request now waits for its own answers alone: answered in any
// order, each connection is answered as soon as its message is, with its own
// verdict, while the others still wait.
TEST_F(FeedDriverTest, EachAnswerReachesTheRequestItIsForAsSoonAsItComes) {
    constexpr std::size_t kRequests = 4;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < kRequests; ++i)
        paths.push_back(sample("tool-" + std::to_string(i), "x").string());
    // Odd requests are denied and even ones allowed, so 0 to 3 get allow, deny, allow, deny. An
    // answer that went to a neighbouring request would show as the wrong word.
    const auto verdictOf = [](std::size_t i) {
        return i % 2 == 1 ? ES_AUTH_RESULT_DENY : ES_AUTH_RESULT_ALLOW;
    };
    const std::vector<std::size_t> orders[] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    FeedDriver driver(facility.get());
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        // Each round has a new client and new connections, while the driver and the files stay the
        // same.
        HoldingClient client;
        std::vector<std::unique_ptr<FeedConnection>> feeds;
        for (const std::string& path : paths) {
            feeds.push_back(std::make_unique<FeedConnection>());
            feeds.back()->boundAnswers(std::chrono::seconds(30));
            ASSERT_TRUE(feeds.back()->send("exec 501 " + path));
        }
        // All four messages must be held before the first answer. This shows that the connections
        // wait side by side, and answer() needs its message to be there.
        ASSERT_TRUE(client.waitForMessages(kRequests));
        for (const std::size_t i : order) {
            client.answer(paths[i], verdictOf(i));
            // The line is read before the next message is answered, so a request that waited for
            // the others as well would get no line here. Nothing moves the clock in this test,
            // hence 0 ns.
            EXPECT_EQ(feeds[i]->readLine(),
                      verdictOf(i) == ES_AUTH_RESULT_DENY ? "deny fresh 0" : "allow fresh 0")
                << paths[i];
        }
    }
}

TEST_F(FeedDriverTest, WithoutAClientOfExecutionsTheRequestIsAnError) {
    const fs::path file = sample("tool", "x");
    FeedDriver driver(facility.get());
    FeedConnection feed;
    // The file exists and the request is well formed, so the missing client is the one thing left
    // to complain about.
    EXPECT_EQ(feed.ask("exec 0 " + file.string()), "error no client judges executions");
}

TEST_F(FeedDriverTest, TheSocketLivesInAFolderOfTheUserAloneAndGoesWithTheDriver) {
    {
        FeedDriver driver(facility.get());
        struct stat folder {};
        ASSERT_EQ(::lstat(FeedDriver::feedFolder().c_str(), &folder), 0);
        // The mask 07777 takes in the set-id and sticky bits beside the permissions, so the mode
        // must be 0700 exactly.
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        EXPECT_EQ(folder.st_uid, ::geteuid());
        EXPECT_EQ(FeedDriver::socketPath(), (root.path() / "var/run/quillmark-es-feed/feed").string());
        EXPECT_TRUE(fs::is_socket(FeedDriver::socketPath()));
    }
    // The socket goes with the driver but the folder stays, and the next step widens that same
    // folder.
    EXPECT_FALSE(fs::exists(FeedDriver::socketPath()));

    // A folder someone made wider open is not used.
    fs::permissions(FeedDriver::feedFolder(), fs::perms(0755));
    EXPECT_THROW(FeedDriver driver(facility.get()), FeedDriverError);
}

TEST_F(FeedDriverTest, OnlyTheSettingOnStartsIt) {
    // nullopt stands for no setting at all. "yes" is here to show that nothing but the exact word
    // "on" counts.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"off", false}, {"yes", false}, {"on", true}};
    for (const auto& [value, started] : cases) {
        test::ScopedEnvironmentVariable setting(FeedDriver::kSettingName, value);
        // The returned driver is a temporary and is gone by the end of this statement, so the
        // socket must be absent on the next line even in the "on" case.
        EXPECT_EQ(FeedDriver::startIfEnabled(facility.get()) != nullptr, started) << value.value_or("none");
        EXPECT_FALSE(fs::exists(FeedDriver::socketPath()));
    }
}

}  // namespace
}  // namespace qm::es

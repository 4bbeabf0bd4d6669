#include "shared/foundation/QMUsernameCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMPasswordDatabase.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A password database that a test edits, counting its full reads.
class FakePasswordDatabase : public QMPasswordDatabase {
  public:
    explicit FakePasswordDatabase(std::vector<QMPasswordEntry> entries) : entries_(std::move(entries)) {}

    std::vector<QMPasswordEntry> allEntries() const override {
        reads.fetch_add(1);
        const std::lock_guard guard(lock_);
        return entries_;
    }
    std::optional<QMPasswordEntry> entryForUid(std::uint32_t uid) const override {
        const std::lock_guard guard(lock_);
        for (const auto& entry : entries_)
            if (entry.uid == uid) return entry;
        return std::nullopt;
    }
    void add(QMPasswordEntry entry) {
        const std::lock_guard guard(lock_);
        entries_.push_back(std::move(entry));
    }
    void rename(std::uint32_t uid, const std::string& name) {
        const std::lock_guard guard(lock_);
        for (auto& entry : entries_)
            if (entry.uid == uid) entry.name = name;
    }

    mutable std::atomic<int> reads{0};

  private:
    mutable std::mutex lock_;
    std::vector<QMPasswordEntry> entries_;
};

class UsernameCacheTest : public ::testing::Test {
  protected:
    std::shared_ptr<FakePasswordDatabase> database =
        std::make_shared<FakePasswordDatabase>(std::vector<QMPasswordEntry>{{0, "root", "/root"},
                                                                            {501, "ann", "/home/ann"},
                                                                            {502, "", "/home/nameless"},
                                                                            {503, "first", "/home/first"},
                                                                            {503, "second", "/home/second"}});
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST_F(UsernameCacheTest, NamesFromThePasswordDatabaseFilledOnCreation) {
    QMUsernameCache cache(database, clock);
    EXPECT_EQ(database->reads, 1);
    EXPECT_EQ(cache.getUsername(0), "root");
    EXPECT_EQ(cache.getUsername(501), "ann");
    EXPECT_EQ(cache.getUsername(503), "second");      // a later entry of the same id wins
    EXPECT_EQ(database->reads, 1);                    // hits cost no read
    EXPECT_EQ(cache.getUsername(502), std::nullopt);  // an entry without a name is skipped
}

TEST_F(UsernameCacheTest, AnAccountAddedLaterIsFoundOnItsFirstLookup) {
    QMUsernameCache cache(database, clock);
    database->add({777, "late", "/home/late"});
    EXPECT_EQ(cache.getUsername(777), "late");
    EXPECT_EQ(database->reads, 2);
    EXPECT_EQ(cache.getUsername(777), "late");
    EXPECT_EQ(database->reads, 2);
}

TEST_F(UsernameCacheTest, AStormOfUnknownIdsReadsTheDatabaseOncePerInterval) {
    QMUsernameCache cache(database, clock, {.missRereadInterval = 1s, .maximumUnknownIds = 64});
    for (std::uint32_t uid = 10'000; uid < 20'000; ++uid) EXPECT_EQ(cache.getUsername(uid), std::nullopt);
    EXPECT_EQ(database->reads, 2);  // the fill and one re-read for the first unknown id

    // Inside the interval a new account is not seen yet…
    database->add({15'000, "arrived", "/home/arrived"});
    clock->advance(999ms);
    EXPECT_EQ(cache.getUsername(15'000), std::nullopt);
    EXPECT_EQ(database->reads, 2);

    // …and once it has passed, the next miss reads again and finds it.
    clock->advance(1ms);
    EXPECT_EQ(cache.getUsername(15'000), "arrived");
    EXPECT_EQ(database->reads, 3);
    EXPECT_EQ(cache.getUsername(15'001), std::nullopt);
    EXPECT_EQ(database->reads, 3);
    EXPECT_EQ(cache.getUsername(501), "ann");
}

// A thread's kept answer is getUsername's for as long as the cache has not
// read the database again, whichever cache the thread asked in between; an
// unknown id is asked of the cache every time.
TEST_F(UsernameCacheTest, AThreadsKeptNameIsTheCachesAnswerUntilTheCacheReadsAgain) {
    QMUsernameCache cache(database, clock, {.missRereadInterval = 1s, .maximumUnknownIds = 64});
    QMUsernameCache other(
        std::make_shared<FakePasswordDatabase>(std::vector<QMPasswordEntry>{{501, "bo", ""}}), clock);
    const struct {
        const char* name;
        std::function<void()> meanwhile;
        std::uint32_t uid;
        std::string expected;
    } steps[] = {
        {"a known id", [] {}, 501, "ann"},
        {"asked again", [] {}, 501, "ann"},
        {"another cache's answer in between", [&] { EXPECT_EQ(other.usernameOnThisThread(501), "bo"); }, 501,
         "ann"},
        {"an unknown id", [] {}, 777, ""},
        // Renamed in the database: the cache still holds the old name, and so
        // does the kept answer…
        {"renamed, not read yet", [&] { database->rename(501, "anna"); }, 501, "ann"},
        // …until a miss makes the cache read the database again.
        {"read again for a new account",
         [&] {
             database->add({778, "late", ""});
             clock->advance(1s);
             EXPECT_EQ(cache.getUsername(778), "late");
         },
         501, "anna"},
        {"an account added after a miss",
         [&] {
             database->add({777, "later", ""});
             clock->advance(1s);
         },
         777, "later"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.meanwhile();
        EXPECT_EQ(cache.usernameOnThisThread(step.uid), step.expected);
        EXPECT_EQ(cache.usernameOnThisThread(step.uid), cache.getUsername(step.uid).value_or(""));
    }
}

TEST_F(UsernameCacheTest, UsersListIsAFreshReadThatLeavesTheCacheAlone) {
    QMUsernameCache cache(database, clock);
    database->add({900, "listed", "/home/listed"});
    const auto users = cache.getUsersList();
    EXPECT_EQ(users.size(), 4u);
    EXPECT_EQ(users.at(900), "listed");
    EXPECT_EQ(users.at(503), "second");
    EXPECT_EQ(database->reads, 2);
    EXPECT_EQ(cache.getUsername(900), "listed");  // still a miss for the cache: it reads again
    EXPECT_EQ(database->reads, 3);
}

TEST_F(UsernameCacheTest, SharedInstanceCanBeReplacedForATest) {
    // The process-wide instance itself is never made here: it would read
    // this machine's accounts. An outer replacement stands in for it.
    auto outer = std::make_shared<QMUsernameCache>(database, clock);
    const ScopedUsernameCache scopedOuter(outer);
    auto cache = std::make_shared<QMUsernameCache>(database, clock);
    {
        const ScopedUsernameCache scoped(cache);
        EXPECT_EQ(QMUsernameCache::current(), cache);
        EXPECT_EQ(QMUsernameCache::current()->getUsername(501), "ann");
    }
    EXPECT_NE(QMUsernameCache::current(), cache);
    EXPECT_EQ(QMUsernameCache::current(), outer);
}

TEST_F(UsernameCacheTest, ConcurrentReadersMissesAndRereads) {
    QMUsernameCache cache(database, clock, {.missRereadInterval = 1ms, .maximumUnknownIds = 16});
    std::atomic<bool> wrong{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < 2'000; ++i) {
                if (cache.getUsername(501) != "ann") wrong = true;
                if (cache.getUsername(100'000 + t * 10'000 + i % 50).has_value()) wrong = true;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) clock->advance(1ms);
    });
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(wrong);
    EXPECT_LE(database->reads, 1 + 201);  // at most one re-read per interval
}

}  // namespace
}  // namespace qm

/*
 * Records are changed under a temporary root while a ConsoleUserWatch runs, and its callback feeds
 * a queue that the test thread waits on. Each expected report is taken from the queue before the
 * next change is made, since changes made close together could merge into one. A queue that is
 * empty at the end shows that nothing extra had arrived by then.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/identity/ConsoleUserWatch.h"
#include "tests/support/TemporarySystemRoot.h"

namespace qm {
namespace console_user_watch_tests {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using User = std::optional<std::string>;

// The changes a watch reported, waited for one at a time.
class Reported {
  public:
    void add(const User& user) {
        std::lock_guard lock(mutex_);
        users_.push_back(user);
        arrived_.notify_all();
    }
    // The next change; "(none reported)" when none came within the bound.
    User next() {
        std::unique_lock lock(mutex_);
        // The predicate also covers a report that was queued before the wait began. The text
        // returned on timeout differs from every expected user, none included, so a missing report
        // fails the comparison instead of hanging the test.
        if (!arrived_.wait_for(lock, 20s, [&] { return !users_.empty(); })) return "(none reported)";
        User user = users_.front();
        users_.pop_front();
        return user;
    }
    bool empty() {
        std::lock_guard lock(mutex_);
        return users_.empty();
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<User> users_;
};

class ConsoleUserWatchTest : public ::testing::Test {
  protected:
    void SetUp() override { ::unsetenv("QUILLMARK_CONSOLE_USER"); }

    // The login manager replaces its records whole, by a rename.
    void record(const std::string& relative, const std::string& contents) {
        const fs::path path = root.path() / "run/systemd" / relative;
        fs::create_directories(path.parent_path());
        // The new file is made beside the old one, so the rename stays within one file system and
        // a reader finds either the old record or the new one, not half of one.
        const fs::path making = path.string() + ".new";
        std::ofstream(making) << contents;
        fs::rename(making, path);
    }
    void seat(const std::string& active) { record("seats/seat0", "SESSIONS=c1 c2\nACTIVE=" + active + "\n"); }

    test::TemporarySystemRoot root;
    Reported reported;
};

// The steps build on each other: each starts from the user the step before it left in front.
TEST_F(ConsoleUserWatchTest, EverySwitchOfTheSeatIsReportedOnceAndARewriteThatKeepsTheUserIsNot) {
    record("sessions/c1", "USER=ann\nTYPE=x11\n");
    record("sessions/c2", "USER=bob\nTYPE=wayland\n");
    seat("c1");
    ConsoleUserWatch watch([&](const User& user) { reported.add(user); });
    EXPECT_EQ(watch.consoleUser(), "ann");

    // Each step: what changes, and what the watch then reports.
    const struct {
        const char* step;
        std::function<void()> change;
        User expected;
    } steps[] = {
        {"switch to bob's session", [&] { seat("c2"); }, "bob"},
        {"nobody in front", [&] { record("seats/seat0", "SESSIONS=c1 c2\n"); }, std::nullopt},
        {"back to ann", [&] { seat("c1"); }, "ann"},
        // The active session's record now names somebody else: that user owns the console.
        {"ann's active session record names carol",
         [&] {
             // The seat is on c1 at this point, so a read after this line still gives ann. Only
             // the next line changes the answer, and a single report of carol is expected for
             // both.
             record("sessions/c2", "USER=bob\nTYPE=x11\n");  // not the active one: nothing to report
             record("sessions/c1", "USER=carol\nTYPE=x11\n");
         },
         "carol"},
        {"the active session leaves the seat", [&] { seat("../sessions/c1"); }, std::nullopt},
    };
    for (const auto& step : steps) {
        step.change();
        EXPECT_EQ(reported.next(), step.expected) << step.step;
        // The watch stores the user before it calls back, so once the report has arrived the
        // getter must agree with it.
        EXPECT_EQ(watch.consoleUser(), step.expected) << step.step;
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(ConsoleUserWatchTest, RecordsThatAppearOnlyAfterTheWatchStartedAreFollowed) {
    ConsoleUserWatch watch([&](const User& user) { reported.add(user); });
    EXPECT_EQ(watch.consoleUser(), std::nullopt);
    // The session record comes before the seat that names it. A read between the two still finds
    // nobody, so ann is the first change reported.
    record("sessions/c1", "USER=ann\nTYPE=x11\n");
    seat("c1");
    EXPECT_EQ(reported.next(), "ann");
    seat("c2");
    EXPECT_EQ(reported.next(), std::nullopt) << "c2 has no record";
    record("sessions/c2", "USER=bob\n");
    EXPECT_EQ(reported.next(), "bob");
}

// The records change again after the first watch is destroyed, and a second watch shares the same
// queue. Its "later: " prefix tells whose report was taken.
TEST_F(ConsoleUserWatchTest, NothingIsReportedOnceTheWatchIsGone) {
    record("sessions/c1", "USER=ann\n");
    record("sessions/c2", "USER=bob\n");
    seat("c1");
    {
        ConsoleUserWatch watch([&](const User& user) { reported.add(user); });
        seat("c2");
        EXPECT_EQ(reported.next(), "bob");
    }
    // Puts ann in front again before the second watch starts, so that the switch to c2 below is a
    // change for it.
    seat("c1");
    // A later watch sees this change; the ended one must not have.
    ConsoleUserWatch later([&](const User& user) { reported.add("later: " + user.value_or("-")); });
    seat("c2");
    // The queue keeps the order of arrival, so an earlier report from the ended watch would come
    // out here first, without the prefix.
    EXPECT_EQ(reported.next(), "later: bob");
    EXPECT_TRUE(reported.empty());
}

}  // namespace console_user_watch_tests
}  // namespace qm

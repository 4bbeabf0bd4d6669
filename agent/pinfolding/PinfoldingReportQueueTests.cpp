/*
 * Exercises the report queue through a small owner that notes each report and each pass end, so
 * that the order of the notes shows how reports were grouped into passes. Latches hold a pass open
 * while more reports are added, which makes the grouping predictable. The last test drops its
 * reference to the owner while reports wait and watches when the owner ends.
 */
#include "agent/pinfolding/PinfoldingReportQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// What a monitor is to its queue: the owner its running block keeps alive.
// Reports and pass ends note what they did; only the reports' thread writes
// the notes, and a test reads them once the reports ran.
struct Owner : std::enable_shared_from_this<Owner> {
    // Set in the constructor, so that it is in place before anyone can add a report.
    Owner() {
        queue.setPassEnd([this] { notes.push_back("end"); });
    }
    // Needs an owner held by a shared_ptr, because the queue calls shared_from_this when it has to
    // start a pass.
    void add(std::string note) {
        queue.add(*this, [this, note = std::move(note)] { notes.push_back(note); });
    }

    PinfoldingReportQueue queue{"com.quillmark.test.pinfolding-reports"};
    std::vector<std::string> notes;
};

// Opened once; a report that waits on it holds its pass.
class Latch {
  public:
    // The flag changes under the lock, so a waiter cannot check it, miss the notification and then
    // sleep on.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Returns at once if already open, and false after 20 seconds, so a broken queue fails the
    // test instead of hanging it.
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(PinfoldingReportQueueTest, ReportsFromManyCallersRunOnceEachInTheOrderEachCallerAddedThem) {
    constexpr int kCallers = 8, kReports = 300;
    const auto owner = std::make_shared<Owner>();
    // Sized before the threads start; each inner vector is then changed only by the reports'
    // thread.
    std::vector<std::vector<int>> seen(kCallers);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller) {
        callers.emplace_back([&, caller] {
            for (int n = 0; n < kReports; ++n)
                owner->queue.add(*owner, [&seen, caller, n] { seen[caller].push_back(n); });
        });
    }
    // All 2400 reports have to be added before the wait, which covers only those queued before it.
    for (auto& caller : callers) caller.join();
    owner->queue.waitForReports();
    std::vector<int> expected(kReports);
    for (int n = 0; n < kReports; ++n) expected[n] = n;
    // Comparing with 0 to 299 finds lost, doubled and swapped reports alike. How the callers
    // interleave is left open.
    for (int caller = 0; caller < kCallers; ++caller) EXPECT_EQ(seen[caller], expected) << caller;
}

TEST(PinfoldingReportQueueTest, ReportsAddedWhileAPassRunsRunTogetherInTheNextPass) {
    const auto owner = std::make_shared<Owner>();
    Latch held, release;
    owner->queue.add(*owner, [&] {
        owner->notes.push_back("first");
        held.open();
        release.wait();
    });
    // The first pass has taken its list by now; a note added earlier could have joined that pass.
    ASSERT_TRUE(held.wait());
    for (const char* note : {"a", "b", "c"}) owner->add(note);
    release.open();
    owner->queue.waitForReports();
    // One "end" after the three notes shows that they shared a pass.
    EXPECT_EQ(owner->notes, (std::vector<std::string>{"first", "end", "a", "b", "c", "end"}));
}

// The running pass has already taken its list, so "inner" waits in the new one and an "end" falls
// between the two.
TEST(PinfoldingReportQueueTest, AReportAddedByAReportRunsAfterItInTheNextPass) {
    const auto owner = std::make_shared<Owner>();
    owner->queue.add(*owner, [&] {
        owner->notes.push_back("outer");
        owner->add("inner");
    });
    owner->queue.waitForReports();
    EXPECT_EQ(owner->notes, (std::vector<std::string>{"outer", "end", "inner", "end"}));
}

TEST(PinfoldingReportQueueTest, TheOwnerLivesUntilItsWaitingReportsRan) {
    auto owner = std::make_shared<Owner>();
    const std::weak_ptr<Owner> watched = owner;
    Latch held, release;
    enum Seen { notRun, ranWithTheOwner, ranWithoutIt };
    auto seen = std::make_shared<std::atomic<Seen>>(notRun);
    owner->queue.add(*owner, [&] {
        held.open();
        release.wait();
    });
    ASSERT_TRUE(held.wait());
    // Holds the owner weakly, so this report does not itself keep alive what it checks.
    owner->queue.add(*owner, [seen, watched] { *seen = watched.expired() ? ranWithoutIt : ranWithTheOwner; });
    // From here the queue's running block is what keeps the owner alive.
    owner.reset();
    EXPECT_FALSE(watched.expired());
    release.open();
    // The owner ends on the reports' thread once its reports ran.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(seen->load(), ranWithTheOwner);
}

}  // namespace
}  // namespace qm

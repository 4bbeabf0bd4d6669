/*
 * Drives the session watch with a hand-moved clock and a console whose owner the test sets, then
 * checks which callbacks ran and on which queue. Each step sets an owner, advances one period and
 * waits until the look and its callback are through, so steps cannot overlap.
 */
#include "app/program/ConsoleSessionWatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/testing/RecordingAppLink.h"

namespace qm::app {
namespace sessionwatch_tests {

class SwitchableConsole : public ConsoleUserProvider {
  public:
    // Counting and reading the owner share one lock, so a look counted after set() has returned
    // also sees the owner set there.
    std::optional<std::string> consoleUser() const override {
        std::lock_guard lock(mutex_);
        ++looks_;
        looked_.notify_all();
        return user_;
    }
    int looks() const {
        std::lock_guard lock(mutex_);
        return looks_;
    }
    // Waits in real time, not on the manual clock; false means the count was not reached within 20
    // seconds.
    bool waitForLooks(int count) const {
        std::unique_lock lock(mutex_);
        return looked_.wait_for(lock, std::chrono::seconds(20), [&] { return looks_ >= count; });
    }
    void set(std::optional<std::string> user) {
        std::lock_guard lock(mutex_);
        user_ = std::move(user);
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable looked_;
    mutable int looks_ = 0;
    std::optional<std::string> user_ = "ann";
};

TEST(ConsoleSessionWatch, EachSwitchAwayAndBackIsToldOnceOnTheMainQueue) {
    const auto clock = std::make_shared<ManualClock>();
    const auto console = std::make_shared<SwitchableConsole>();
    DispatchQueue main("com.quillmark.tests.session-watch-main");
    qm::test::CallLog log;
    DispatchQueue lookQueue("com.quillmark.tests.session-watch-looks");
    const auto watch = std::make_shared<ConsoleSessionWatch>("ann", console, main, clock,
                                                             ConsoleSessionWatch::defaultPeriod, lookQueue);
    watch->start([&] { log.add(std::string("inactive ") + (main.isCurrent() ? "main" : "elsewhere")); },
                 [&] { log.add(std::string("active ") + (main.isCurrent() ? "main" : "elsewhere")); });

    // Each step: who owns the console, then one period passes.
    const std::optional<std::string> owners[] = {"ann", "bob", "bob", std::nullopt, "ann", "ann"};
    for (const auto& owner : owners) {
        console->set(owner);
        // Taken before the clock moves, so the look this advance causes is the one waited for.
        const int looks = console->looks();
        clock->advance(ConsoleSessionWatch::defaultPeriod);
        // Returns once the console was asked, perhaps before the look has acted on the answer;
        // hence the queues are emptied afterwards, the look queue first because it feeds the main
        // one.
        ASSERT_TRUE(console->waitForLooks(looks + 1));
        // The look hands a change to the main queue before the next advance.
        lookQueue.sync([] {});
        main.sync([] {});
    }
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"inactive main", "active main"}));
}

}  // namespace sessionwatch_tests
}  // namespace qm::app

#include "agent/endpoint-security/QMUserWorkLanes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace user_work_lanes_tests {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kSecond = 1'000'000'000;
// What a slot reads in a second until the lanes have measured otherwise.
constexpr auto kSecondOfWork = static_cast<uint64_t>(QMUserWorkLanes::kAssumedBytesPerSecond);
constexpr uid_t kFlooder = 5555;
constexpr uid_t kOther = 5556;

std::string refusalLine(uint64_t count, uid_t uid) {
    return std::to_string(count) + " decisions of uid " + std::to_string(uid) +
           " judged without their hash: too much work in flight";
}

class UserWorkLanesTest : public ::testing::Test {
  protected:
    uint64_t now() const { return clock->uptimeNanoseconds(); }
    // Waits, with a generous bound, until that much of the user's work waits.
    bool waitUntilWaiting(uid_t uid, std::size_t count) const {
        for (const auto bound = std::chrono::steady_clock::now() + 20s;
             std::chrono::steady_clock::now() < bound;) {
            if (lanes->waitingCount(uid) == count) return true;
            std::this_thread::yield();
        }
        return false;
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    ScopedClock scopedClock{clock};
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{logger};
    std::shared_ptr<QMUserWorkLanes> lanes = QMUserWorkLanes::create(clock);
};

// Work is started only when it ends by half the time its decision has left;
// small work never needs a place on a lane.
TEST_F(UserWorkLanesTest, HeavyWorkStartsOnlyWhenItEndsWellWithinItsDecisionsTime) {
    const struct {
        const char* name;
        uint64_t bytes;
        uint64_t timeLeft;
        bool started;
    } cases[] = {
        {"small work, even past its time", QMUserWorkLanes::kHeavyBytes, 0, true},
        {"a second of work with ten left", kSecondOfWork, 10 * kSecond, true},
        {"five seconds of work with ten left", 5 * kSecondOfWork, 10 * kSecond, true},
        {"six seconds of work with ten left", 6 * kSecondOfWork, 10 * kSecond, false},
        {"heavy work with no time left", 32 * kMiB, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto slot = lanes->enter(kFlooder, c.bytes, now() + c.timeLeft);
        EXPECT_EQ(slot.has_value(), c.started);
    }
}

// One user's lane full, with more of his work waiting, leaves another user's
// work to start at once; his waiting work takes the first slot he frees.
TEST_F(UserWorkLanesTest, OneUsersFullLaneDelaysOnlyHisOwnWork) {
    const uint64_t answerBy = now() + 60 * kSecond;
    auto first = lanes->enter(kFlooder, kSecondOfWork, answerBy);
    auto second = lanes->enter(kFlooder, kSecondOfWork, answerBy);
    ASSERT_TRUE(first && second);
    auto third =
        std::async(std::launch::async, [&] { return lanes->enter(kFlooder, kSecondOfWork, answerBy); });
    ASSERT_TRUE(waitUntilWaiting(kFlooder, 1));

    EXPECT_TRUE(lanes->enter(kOther, kSecondOfWork, answerBy).has_value());
    first.reset();
    ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(third.get().has_value());
    EXPECT_TRUE(logger->lines().empty());
}

// Work that waits is given up at the latest time it could still start, and
// work beyond what may wait in one line is refused at once: the decision
// goes on without its digest rather than reach its deadline.
TEST_F(UserWorkLanesTest, WaitingWorkIsGivenUpWhenItCouldNoLongerEndInTime) {
    const uint64_t answerBy = now() + 10 * kSecond;
    auto first = lanes->enter(kFlooder, kSecondOfWork, answerBy);
    auto second = lanes->enter(kFlooder, kSecondOfWork, answerBy);
    ASSERT_TRUE(first && second);
    // Two seconds ahead of it on two slots, and its own one, in the five
    // seconds it has: it waits until the fourth second at the latest.
    auto waiting =
        std::async(std::launch::async, [&] { return lanes->enter(kFlooder, kSecondOfWork, answerBy); });
    ASSERT_TRUE(waitUntilWaiting(kFlooder, 1));
    clock->advance(3999ms);
    EXPECT_EQ(lanes->waitingCount(kFlooder), 1u);
    clock->advance(1ms);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(waiting.get().has_value());

    // A line at its longest refuses the next at once, whatever time it has.
    std::vector<std::future<std::optional<QMUserWorkLanes::Slot>>> line;
    const uint64_t farAway = now() + 3600 * kSecond;
    for (std::size_t i = 0; i < QMUserWorkLanes::kMostWaitingPerUser; ++i) {
        line.push_back(
            std::async(std::launch::async, [&] { return lanes->enter(kFlooder, 17 * kMiB, farAway); }));
        ASSERT_TRUE(waitUntilWaiting(kFlooder, i + 1));
    }
    EXPECT_FALSE(lanes->enter(kFlooder, 17 * kMiB, farAway).has_value());
    first.reset();
    second.reset();
    for (auto& each : line) {
        ASSERT_EQ(each.wait_for(20s), std::future_status::ready);
        EXPECT_TRUE(each.get().has_value());
    }
}

// A flood of refusals writes one line a window for each user, with the count
// of what the window held, not one line each.
TEST_F(UserWorkLanesTest, RefusalsAreLoggedOncePerWindowWithTheirCount) {
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(lanes->enter(kFlooder, 32 * kMiB, now()).has_value());
    EXPECT_FALSE(lanes->enter(kOther, 32 * kMiB, now()).has_value());
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{refusalLine(1, kFlooder), refusalLine(1, kOther)}));

    clock->advance(QMUserWorkLanes::kLogWindow);
    ASSERT_TRUE(logger->waitFor("info", refusalLine(2, kFlooder)));
    EXPECT_EQ(logger->messages("info").size(), 3u);
}

}  // namespace
}  // namespace user_work_lanes_tests
}  // namespace qm

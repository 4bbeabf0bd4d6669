#include "agent/endpoint-security/QMUserWorkLanes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/security/codesign/QMSignedCodeReadGate.h"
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

std::string denialLine(uint64_t count, uid_t uid) {
    return std::to_string(count) + " decisions of uid " + std::to_string(uid) +
           " denied: a rule by content could deny what there was no time to read";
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

// Each user's rate is his own, measured over what his work read: one user's
// slow reads shorten no one else's time, and his own recover once he has
// read nothing for a while.
TEST_F(UserWorkLanesTest, EachUsersRateIsHisOwnAndRecoversWhenHeIsIdle) {
    {
        auto slow = lanes->enter(kFlooder, kSecondOfWork, now() + 60 * kSecond);
        ASSERT_TRUE(slow);
        clock->advance(4s);
    }
    EXPECT_DOUBLE_EQ(lanes->bytesPerSecond(kFlooder), QMUserWorkLanes::kAssumedBytesPerSecond / 4);
    EXPECT_DOUBLE_EQ(lanes->bytesPerSecond(kOther), QMUserWorkLanes::kAssumedBytesPerSecond);
    // Six seconds of his work at his rate, with ten left: refused; five of
    // the other's at the assumed rate: started.
    EXPECT_FALSE(lanes->enter(kFlooder, 6 * kSecondOfWork / 4, now() + 10 * kSecond).has_value());
    EXPECT_TRUE(lanes->enter(kOther, 5 * kSecondOfWork, now() + 10 * kSecond).has_value());

    // Work that read less than it asked for (a file without a signature) is
    // measured by what it read: next to nothing measures nothing.
    {
        auto unread = lanes->enter(kOther, kSecondOfWork, now() + 60 * kSecond);
        ASSERT_TRUE(unread);
        unread->setBytesRead(0);
        clock->advance(10s);
    }
    EXPECT_DOUBLE_EQ(lanes->bytesPerSecond(kOther), QMUserWorkLanes::kAssumedBytesPerSecond);
    clock->advance(QMUserWorkLanes::kRateRecovery);
    EXPECT_DOUBLE_EQ(lanes->bytesPerSecond(kFlooder), QMUserWorkLanes::kAssumedBytesPerSecond);
}

// Small work starts at once, whatever the user's lane holds, and counts
// among his work in flight while it runs.
TEST_F(UserWorkLanesTest, SmallWorkStartsAtOnceAndCountsAmongHisWorkInFlight) {
    const uint64_t answerBy = now() + 60 * kSecond;
    auto first = lanes->enter(kFlooder, kSecondOfWork, answerBy);
    auto second = lanes->enter(kFlooder, kSecondOfWork, answerBy);
    ASSERT_TRUE(first && second);
    {
        auto small = lanes->enter(kFlooder, QMUserWorkLanes::kHeavyBytes, now());
        ASSERT_TRUE(small);
        EXPECT_EQ(lanes->bytesInFlight(kFlooder), 2 * kSecondOfWork + QMUserWorkLanes::kHeavyBytes);
    }
    EXPECT_EQ(lanes->bytesInFlight(kFlooder), 2 * kSecondOfWork);
    first.reset();
    second.reset();
    EXPECT_EQ(lanes->bytesInFlight(kFlooder), 0u);
}

// A decision is its thread's signature gate: a check of a large program
// takes a place on the user's lane and holds its memory in the budget every
// read of users' files shares until it ends; a check with no time or no room
// left is refused, and the decision is then judged on a shortage.
TEST_F(UserWorkLanesTest, ASignatureCheckReadsOnItsUsersLaneWithinTheSharedMemory) {
    constexpr uint64_t kLargeProgram = uint64_t{1900} << 20;
    auto& shared = propertylist::SharedReadBudget::usersLists();
    const std::size_t heldBefore = shared.held();
    {
        QMUserWorkLanes::Decision decision(*lanes, kFlooder, now() + 60 * kSecond);
        ASSERT_EQ(QMSignedCodeReadGate::current(), &decision);
        auto pass = decision.admit(kLargeProgram);
        ASSERT_TRUE(pass);
        EXPECT_GE(shared.held(), heldBefore + QMUserWorkLanes::signatureCheckBytes(kLargeProgram));
        EXPECT_EQ(lanes->bytesInFlight(kFlooder), kLargeProgram);
        pass.reset();
        EXPECT_EQ(shared.held(), heldBefore);
        EXPECT_FALSE(decision.isJudgedOnAShortage());
    }
    EXPECT_EQ(QMSignedCodeReadGate::current(), nullptr);

    const struct {
        const char* name;
        uint64_t timeLeft;
        bool budgetFull;
    } refusals[] = {
        {"no time left", 0, false},
        {"no room left", 60 * kSecond, true},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        // Other users' reads, each within his share, together taking all
        // but the reserve.
        std::vector<std::unique_ptr<propertylist::SharedReadHold>> others;
        if (c.budgetFull) {
            std::size_t left = shared.capacity() - propertylist::kSmallReadReserveBytes - shared.held();
            for (uid_t other = 7001; left > 0; ++other) {
                const std::size_t part = std::min(left, propertylist::kUserReadShareBytes);
                others.push_back(std::make_unique<propertylist::SharedReadHold>(shared, other));
                ASSERT_TRUE(others.back()->cover(part));
                left -= part;
            }
        }
        QMUserWorkLanes::Decision decision(*lanes, kFlooder, now() + c.timeLeft);
        EXPECT_EQ(decision.admit(kLargeProgram), nullptr);
        EXPECT_TRUE(decision.judgedWithoutSignature());
        EXPECT_TRUE(decision.isJudgedOnAShortage());
        EXPECT_EQ(lanes->bytesInFlight(kFlooder), 0u);
    }
}

// Denials for want of time are logged as refusals are, a line a window with
// their count, beside the refusals' own line.
TEST_F(UserWorkLanesTest, DenialsOnAShortageAreLoggedOncePerWindowWithTheirCount) {
    EXPECT_FALSE(lanes->enter(kFlooder, 32 * kMiB, now()).has_value());
    {
        QMUserWorkLanes::Decision decision(*lanes, kFlooder, now());
        for (int i = 0; i < 3; ++i) decision.noteDeniedOnAShortage();
    }
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{refusalLine(1, kFlooder), denialLine(1, kFlooder)}));
    clock->advance(QMUserWorkLanes::kLogWindow);
    ASSERT_TRUE(logger->waitFor("info", denialLine(2, kFlooder)));
    EXPECT_EQ(logger->messages("info").size(), 3u);
}

}  // namespace
}  // namespace user_work_lanes_tests
}  // namespace qm

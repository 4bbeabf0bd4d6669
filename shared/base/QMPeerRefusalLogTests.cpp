#include "shared/base/QMPeerRefusalLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// A manual clock for the windows and a logger that keeps every line, as the
// process's.
class QMPeerRefusalLogTest : public ::testing::Test {
  protected:
    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    const ScopedClock scopedClock{clock};
    const std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    const Logger::Scoped scopedLogger{logger};
};

TEST_F(QMPeerRefusalLogTest, AFloodOfOneUserIsSummedUpByTheTimerWhenItsWindowEndsThoughTheUserStopped) {
    const auto refusals = QMPeerRefusalLog::make("Communication: ", clock, PeerLogLimiter::Bounds{2, 10s});

    for (int i = 0; i < 50; ++i) refusals->error(5555, "Communication: Refused PID " + std::to_string(i));
    refusals->error(0, "Communication: Refused PID root");
    EXPECT_EQ(logger->messages("error"),
              (std::vector<std::string>{"Communication: Refused PID 0", "Communication: Refused PID 1",
                                        "Communication: Refused PID root"}));

    clock->advance(10s);
    EXPECT_TRUE(logger->waitFor("error", "Communication: 48 more refusals from uid 5555 in the last 10 s"));
    // Lines after the window count in a new one.
    refusals->error(5555, "Communication: Refused PID again");
    EXPECT_EQ(logger->messages("error").back(), "Communication: Refused PID again");
    EXPECT_EQ(logger->messages("error").size(), 5u);
}

// Whatever a thread logs while it serves a user's request is his, at its own
// level, in a share apart from his refusals; root's requests are not held.
TEST_F(QMPeerRefusalLogTest, TheLinesOfARequestBeingServedGoThroughTheUsersShareOfOrdinaryLines) {
    const auto refusals = QMPeerRefusalLog::make("Agent: ", clock, PeerLogLimiter::Bounds{2, 10s});

    for (int i = 0; i < 5; ++i) refusals->error(5555, "Agent: Refused " + std::to_string(i));
    for (const uid_t uid : {5555u, 0u}) {
        const QMPeerRefusalLog::ServingPeer serving(refusals, uid);
        for (int i = 0; i < 5; ++i) {
            Logger::shared()->info("info of " + std::to_string(uid));
            Logger::shared()->warning("warning of " + std::to_string(uid));
            // Work handed to another thread logs in the same share.
            std::thread(Logger::carryingThreadLogger([&] {
                Logger::shared()->error("error of " + std::to_string(uid));
            })).join();
        }
        refusals->error(uid, "Agent: Refused in the request of " + std::to_string(uid));
    }
    Logger::shared()->info("the agent's own");
    EXPECT_EQ(logger->messages("info"),
              (std::vector<std::string>{"info of 5555", "info of 0", "info of 0", "info of 0", "info of 0",
                                        "info of 0", "the agent's own"}));
    EXPECT_EQ(logger->messages("warning"),
              (std::vector<std::string>{"warning of 5555", "warning of 0", "warning of 0", "warning of 0",
                                        "warning of 0", "warning of 0"}));
    const auto errors = logger->messages("error");
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "error of 0"), 5);
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "error of 5555"), 0);

    clock->advance(10s);
    EXPECT_TRUE(logger->waitFor("error", "Agent: 4 more refusals from uid 5555 in the last 10 s"));
    EXPECT_TRUE(logger->waitFor("error", "Agent: 13 more lines from uid 5555 in the last 10 s"));
}

// A scope opened inside another (a link's loss while a request is served)
// charges its lines to its own peer alone: wrapping the outer peer's bound
// would charge both users and take the same limiter's lock twice.
TEST_F(QMPeerRefusalLogTest, ANestedServingPeerChargesItsLinesToItsOwnPeerAlone) {
    const auto requests = QMPeerRefusalLog::make("Agent: ", clock, PeerLogLimiter::Bounds{1, 10s});
    const auto links = QMPeerRefusalLog::make("Communication: ", clock, PeerLogLimiter::Bounds{1, 10s});

    {
        const QMPeerRefusalLog::ServingPeer outer(requests, 5555);
        {
            const QMPeerRefusalLog::ServingPeer inner(links, 6666);
            Logger::shared()->info("of 6666");
        }
        Logger::shared()->info("of 5555");
    }
    EXPECT_EQ(logger->messages("info"), (std::vector<std::string>{"of 6666", "of 5555"}));
}

}  // namespace
}  // namespace qm

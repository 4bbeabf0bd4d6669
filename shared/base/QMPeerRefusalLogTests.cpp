#include "shared/base/QMPeerRefusalLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(QMPeerRefusalLogTest, AFloodOfOneUserIsSummedUpByTheTimerWhenItsWindowEndsThoughTheUserStopped) {
    const auto clock = std::make_shared<ManualClock>();
    const ScopedClock scopedClock(clock);
    const auto logger = std::make_shared<test::RecordingLogger>();
    const Logger::Scoped scopedLogger(logger);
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

}  // namespace
}  // namespace qm

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "health-service/AgentStartupManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/Logger.h"
#include "shared/base/testing/RecordingLogger.h"

using namespace std::chrono_literals;

namespace qm::healthservice {
namespace {

constexpr const char* kJustStarted =
    "Agent Health Manager: It appears Quillmark Agent just started. No critical problems detected.";
constexpr const char* kReconnection = "Agent Health Manager: Quillmark Agent reconnection detected.";
constexpr const char* kWillRepair =
    "Agent Health Manager: Quillmark Agent keeps restarting. Will try to repair.";
constexpr const char* kStopping =
    "Agent Health Manager: Quillmark Agent keeps restarting. Stopping Agent to prevent system from being in "
    "unstable state. Reach to your Tandrel for support.";

// The guard's timer runs on a serial queue of the test: once a block sent
// there after an advance has run, every run that advance caused is over.
class AgentStartupManagerTest : public ::testing::Test {
  protected:
    void advance(std::chrono::seconds by) {
        clock->advance(by);
        timerQueue.sync([] {});
    }
    test::RecordingLogger::Line lastLine() const {
        const auto lines = log->lines();
        return lines.empty() ? test::RecordingLogger::Line{} : lines.back();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DispatchQueue timerQueue{"com.quillmark.test.startup-guard"};
    std::shared_ptr<test::RecordingLogger> log = std::make_shared<test::RecordingLogger>();
    Logger::Scoped scopedLogger{log};
    std::shared_ptr<AgentStartupManager> guard = AgentStartupManager::create(clock, timerQueue);
};

TEST_F(AgentStartupManagerTest, FiveDistinctStartsAreAllowedAndTheSixthRefused) {
    struct Row {
        std::int32_t pid;
        bool reply;
        std::int64_t countAfter;
        std::int32_t pidAfter;
        const char* level;
        const char* line;
    };
    const Row rows[] = {
        {100, true, 1, 100, "info", kJustStarted},    // A
        {100, true, 1, 100, "info", kReconnection},   // A again
        {200, true, 2, 200, "info", kJustStarted},    // B
        {300, true, 3, 300, "warning", kWillRepair},  // C
        {400, true, 4, 400, "warning", kWillRepair},  // D
        {500, true, 5, 500, "warning", kWillRepair},  // E
        {600, false, 1, -1, "warning", kStopping},    // F
        {700, true, 2, 700, "info", kJustStarted},    // G
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pid);
        EXPECT_EQ(guard->checkAgentStart(row.pid), row.reply);
        EXPECT_EQ(guard->agentStartCount(), row.countAfter);
        EXPECT_EQ(guard->lastKnownAgentPid(), row.pidAfter);
        EXPECT_EQ(lastLine(), (test::RecordingLogger::Line{row.level, row.line, true}));
        advance(10s);  // well inside the quiet period
    }
    EXPECT_EQ(log->lines().size(), std::size(rows));
}

// The refused process asks again: its pid was forgotten, so it is a new
// start and is let through with the count the refusal left (1) plus one.
TEST_F(AgentStartupManagerTest, RefusedProcessAskingAgainIsCountedAsNew) {
    for (std::int32_t pid = 1; pid <= 5; ++pid) ASSERT_TRUE(guard->checkAgentStart(pid));
    EXPECT_FALSE(guard->checkAgentStart(6));
    EXPECT_TRUE(guard->checkAgentStart(6));
    EXPECT_EQ(guard->agentStartCount(), 2);
    EXPECT_EQ(lastLine().message, kJustStarted);
    // After a refusal four more starts pass and the fifth is refused.
    for (std::int32_t pid = 7; pid <= 9; ++pid) EXPECT_TRUE(guard->checkAgentStart(pid));
    EXPECT_FALSE(guard->checkAgentStart(10));
}

TEST_F(AgentStartupManagerTest, QuietPeriodBringsTheCountBackToOneWithoutALine) {
    for (std::int32_t pid = 1; pid <= 4; ++pid) guard->checkAgentStart(pid);
    advance(299s);
    EXPECT_EQ(guard->agentStartCount(), 4);
    const auto linesBefore = log->lines().size();
    advance(1s);
    EXPECT_EQ(guard->agentStartCount(), 1);
    EXPECT_EQ(guard->lastKnownAgentPid(), 4);
    EXPECT_EQ(log->lines().size(), linesBefore);
    // One-shot: nothing more happens without a new counted start.
    advance(900s);
    EXPECT_EQ(guard->agentStartCount(), 1);

    EXPECT_TRUE(guard->checkAgentStart(5));
    EXPECT_EQ(guard->agentStartCount(), 2);
    EXPECT_EQ(lastLine(), (test::RecordingLogger::Line{"info", kJustStarted, true}));
}

TEST_F(AgentStartupManagerTest, EveryCountedStartRearmsTheQuietPeriod) {
    guard->checkAgentStart(1);
    advance(200s);
    guard->checkAgentStart(2);
    advance(200s);  // 400 s after the first start, 200 s after the second
    EXPECT_EQ(guard->agentStartCount(), 2);
    advance(100s);
    EXPECT_EQ(guard->agentStartCount(), 1);
}

// The same process reconnecting keeps its count but does not push the
// quiet period out: the count can fall back while it keeps reconnecting.
TEST_F(AgentStartupManagerTest, ReconnectionDoesNotRearmTheQuietPeriod) {
    guard->checkAgentStart(1);
    guard->checkAgentStart(2);
    advance(250s);
    EXPECT_TRUE(guard->checkAgentStart(2));
    EXPECT_EQ(lastLine().message, kReconnection);
    advance(50s);
    EXPECT_EQ(guard->agentStartCount(), 1);
    EXPECT_TRUE(guard->checkAgentStart(2));
    EXPECT_EQ(guard->agentStartCount(), 1);
}

// A refusal stops the quiet period: the count the refusal set is not
// touched by a timer that was pending before it.
TEST_F(AgentStartupManagerTest, RefusalStopsThePendingQuietPeriod) {
    for (std::int32_t pid = 1; pid <= 5; ++pid) guard->checkAgentStart(pid);
    EXPECT_FALSE(guard->checkAgentStart(6));
    EXPECT_TRUE(guard->checkAgentStart(7));  // count 2, re-armed now
    advance(299s);
    EXPECT_EQ(guard->agentStartCount(), 2);
    advance(1s);
    EXPECT_EQ(guard->agentStartCount(), 1);
}

// Handshakes from several connections and the timer's runs share the count;
// run under QM_SANITIZE=thread this is the race the one lock must prevent.
TEST_F(AgentStartupManagerTest, HandshakesAndTimerRunsRaceWithoutTearingTheCount) {
    std::atomic<bool> done{false};
    std::vector<std::thread> askers;
    std::atomic<int> refusals{0};
    for (int t = 0; t < 4; ++t)
        askers.emplace_back([&, t] {
            for (std::int32_t i = 0; i < 400; ++i) {
                if (!guard->checkAgentStart(t * 1000 + i)) ++refusals;
                const auto count = guard->agentStartCount();
                EXPECT_GE(count, 1);
                EXPECT_LE(count, 5);
            }
        });
    std::thread ticker([&] {
        while (!done.load()) advance(150s);
    });
    for (auto& asker : askers) asker.join();
    done = true;
    ticker.join();
    const auto count = guard->agentStartCount();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 5);
}

}  // namespace
}  // namespace qm::healthservice

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMFileMonitor.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Every wait below ends by an event or by the manual clock; the real-time
// bounds only stop a broken build from hanging.
constexpr auto generousBound = 20s;

class FileMonitorTest : public ::testing::Test {
  protected:
    // The wait runs on a thread of its own that shares the monitor, so a
    // wait that never ends is left behind at the bound and fails its test
    // instead of holding the program until ctest gives up on it (a future of
    // std::async would wait for it on destruction).
    std::future<bool> startWait(const std::string& path, double timeout) {
        std::promise<bool> ended;
        auto result = ended.get_future();
        std::thread([monitor = monitor, path, timeout, ended = std::move(ended)]() mutable {
            const bool found = monitor->waitFileCreation(path, timeout);
            monitor.reset();  // the test's own reference is the last one once it sees the answer
            ended.set_value(found);
        }).detach();
        return result;
    }

    // Advances the clock past the time-out until the wait has ended (the wait
    // may not have started when the first advance happens).
    std::optional<bool> advanceUntilDone(std::future<bool>& wait) {
        const auto giveUp = std::chrono::steady_clock::now() + generousBound;
        while (wait.wait_for(5ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "the wait did not end";
                return std::nullopt;
            }
            clock->advance(10s);
        }
        return wait.get();
    }

    test::TemporaryDirectory folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<QMFileMonitor> monitor = std::make_shared<QMFileMonitor>(clock);
};

TEST_F(FileMonitorTest, MissingFolderFailsAtOnce) {
    // No clock advance: an answer that came from a time-out would never arrive.
    EXPECT_FALSE(monitor->waitFileCreation(folder / "absent/file", 2.0));
}

TEST_F(FileMonitorTest, FileCreatedDuringTheWait) {
    const std::string awaited = folder / "awaited";
    auto wait = startWait(awaited, 2.0);
    std::ofstream(awaited) << "x";
    // Had the file appeared before the watch began, a later change in the
    // folder finds it; the clock never moves, so a true can only come from an
    // event.
    const auto giveUp = std::chrono::steady_clock::now() + generousBound;
    for (int other = 0; wait.wait_for(20ms) != std::future_status::ready; ++other) {
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the creation was never noticed";
        std::ofstream(folder / ("other" + std::to_string(other))) << "y";
    }
    EXPECT_TRUE(wait.get());
}

TEST_F(FileMonitorTest, ChangesThatDoNotCreateTheFileKeepWaiting) {
    const std::string awaited = folder / "awaited";
    auto wait = startWait(awaited, 2.0);
    std::ofstream(folder / "unrelated") << "y";
    EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(advanceUntilDone(wait), false);
}

TEST_F(FileMonitorTest, FileThatExistedBeforeIsReportedAtTheTimeOut) {
    const std::string awaited = folder / "present";
    std::ofstream(awaited) << "x";
    auto wait = startWait(awaited, 2.0);
    EXPECT_EQ(advanceUntilDone(wait), true);
}

TEST_F(FileMonitorTest, MonitorServesOneWaitAfterAnother) {
    auto first = startWait(folder / "never", 1.0);
    ASSERT_EQ(advanceUntilDone(first), false);  // a wait still running would share the monitor
    const std::string awaited = folder / "later";
    auto second = startWait(awaited, 1.0);
    std::filesystem::create_directory(awaited);  // a folder counts too
    EXPECT_EQ(advanceUntilDone(second), true);
}

TEST(FileMonitorRealClock, TimeOutEndsTheWait) {
    test::TemporaryDirectory folder;
    QMFileMonitor monitor(std::make_shared<SystemClock>());
    EXPECT_FALSE(monitor.waitFileCreation(folder / "never", 0.05));
}

}  // namespace
}  // namespace qm

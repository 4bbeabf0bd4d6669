#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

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
    std::future<bool> startWait(const std::string& path, double timeout) {
        return std::async(std::launch::async,
                          [this, path, timeout] { return monitor.waitFileCreation(path, timeout); });
    }

    // Advances the clock past the time-out until the wait has ended (the wait
    // may not have started when the first advance happens).
    bool advanceUntilDone(std::future<bool>& wait) {
        const auto giveUp = std::chrono::steady_clock::now() + generousBound;
        while (wait.wait_for(5ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > giveUp) ADD_FAILURE() << "the wait did not end";
            clock->advance(10s);
        }
        return wait.get();
    }

    test::TemporaryDirectory folder;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    QMFileMonitor monitor{clock};
};

TEST_F(FileMonitorTest, MissingFolderFailsAtOnce) {
    // No clock advance: an answer that came from a time-out would never arrive.
    EXPECT_FALSE(monitor.waitFileCreation(folder / "absent/file", 2.0));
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
    EXPECT_FALSE(advanceUntilDone(wait));
}

TEST_F(FileMonitorTest, FileThatExistedBeforeIsReportedAtTheTimeOut) {
    const std::string awaited = folder / "present";
    std::ofstream(awaited) << "x";
    auto wait = startWait(awaited, 2.0);
    EXPECT_TRUE(advanceUntilDone(wait));
}

TEST_F(FileMonitorTest, MonitorServesOneWaitAfterAnother) {
    auto first = startWait(folder / "never", 1.0);
    EXPECT_FALSE(advanceUntilDone(first));
    const std::string awaited = folder / "later";
    auto second = startWait(awaited, 1.0);
    std::filesystem::create_directory(awaited);  // a folder counts too
    EXPECT_TRUE(advanceUntilDone(second));
}

TEST(FileMonitorRealClock, TimeOutEndsTheWait) {
    test::TemporaryDirectory folder;
    QMFileMonitor monitor(std::make_shared<SystemClock>());
    EXPECT_FALSE(monitor.waitFileCreation(folder / "never", 0.05));
}

}  // namespace
}  // namespace qm

/*
 * Pins down when repeated file writes are handed back and which occurrence of them comes back. A
 * clock set by hand drives everything, so crossing midnight is an assignment rather than a wait.
 * The first test feeds zones and instants to the calendar calculation; the fixture tests then stay
 * in UTC, add writes, move the clock past the report moment and look at what is returned. The
 * writes come from one helper whose fixed arguments keep their identity down to path and program.
 */
#include "agent/reporting/DeferredWriteManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "shared/foundation/QMTimeFormatter.h"

using namespace std::chrono_literals;

namespace qm {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Text that cannot be parsed fails the test but does not stop it: the epoch is returned and the
// comparisons after it run on.
TimePoint utc(const std::string& text) {
    const auto date = QMTimeFormatter().serverDateFromStringUTC(text);
    EXPECT_TRUE(date) << text;
    return date.value_or(TimePoint());
}

// Two of these writes are the same to the manager when path and program match. Time and size stay
// outside that identity, so they show which occurrence was kept.
QMFileEvent write(const std::string& path, const std::string& processPath, const std::string& timeStarted,
                  int64_t fileSize = 1) {
    return QMFileEvent("", false, QMPolicyActionId::permit, QMEventActionType::write, "policy", "access",
                       path, fileSize, timeStarted, "user", processPath, 100, std::nullopt, std::nullopt,
                       QMEncryptionStatus::notEncrypted, false);
}

// Sorted because the manager collects from an unordered map, whose order no test may rely on.
std::vector<std::string> timesOf(const std::vector<QMFileEvent>& events) {
    std::vector<std::string> times;
    for (const auto& event : events) times.push_back(event.timeStarted());
    std::sort(times.begin(), times.end());
    return times;
}

TEST(DeferredWriteManagerTest, TheReportMomentIsTheStartOfTomorrowInTheZoneAcrossDaylightSavingChanges) {
    struct Case {
        const char* zone;
        const char* now;       // UTC
        const char* expected;  // UTC
    };
    // Worked for the skipped midnight: 16:00 UTC on 9 March is 11:00 in Havana at UTC-5. The next
    // day begins at 01:00, already at UTC-4, which is 05:00 UTC. In November the first midnight is
    // still at UTC-4, so 04:00 UTC; the second would be 05:00.
    const Case cases[] = {
        {"UTC", "2024-05-10T23:59:59", "2024-05-11T00:00:00"},
        {"Europe/Berlin", "2024-05-10T12:00:00", "2024-05-10T22:00:00"},
        // Tomorrow has 23 hours: the clocks spring forward at 02:00.
        {"Europe/Berlin", "2024-03-30T22:30:00", "2024-03-30T23:00:00"},
        {"Europe/Berlin", "2024-03-30T12:00:00", "2024-03-30T23:00:00"},
        // Today has 25 hours: the clocks fall back at 03:00.
        {"Europe/Berlin", "2024-10-27T00:30:00", "2024-10-27T23:00:00"},
        {"Europe/Berlin", "2024-10-26T21:30:00", "2024-10-26T22:00:00"},
        // Midnight does not exist: the day starts at 01:00.
        {"America/Havana", "2024-03-09T16:00:00", "2024-03-10T05:00:00"},
        // Midnight comes twice: the day starts at the first one.
        {"America/Havana", "2024-11-02T16:00:00", "2024-11-03T04:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.now);
        auto clock = std::make_shared<ManualClock>();
        // Must precede the manager, whose constructor reads the clock to fix its first report
        // moment.
        clock->setNow(utc(c.now));
        DeferredWriteManager manager(clock, c.zone);
        EXPECT_EQ(manager.getNextReportDate(), utc(c.expected));
        EXPECT_EQ(manager.reportDate(), utc(c.expected));
    }
}

class DeferredWriteManagerCountingTest : public ::testing::Test {
  protected:
    std::shared_ptr<ManualClock> clock = [] {
        auto clock = std::make_shared<ManualClock>();
        clock->setNow(utc("2024-05-10T10:00:00"));
        return clock;
    }();
    // Declared after the clock because members are built in order and this one reads the time at
    // once, giving a first report moment of 2024-05-11T00:00:00.
    DeferredWriteManager manager{clock, "UTC"};
};

TEST_F(DeferredWriteManagerCountingTest, ARepeatedWriteComesBackOnceAfterMidnightAsItsLatestOccurrence) {
    EXPECT_TRUE(manager.addEvent(write("/a", "/bin/app", "1", 10)));
    EXPECT_FALSE(manager.addEvent(write("/a", "/bin/app", "2", 20)));
    EXPECT_FALSE(manager.addEvent(write("/a", "/bin/app", "3", 30)));
    EXPECT_TRUE(manager.addEvent(write("/once", "/bin/app", "4")));
    EXPECT_EQ(manager.getEventsToReport(), std::nullopt);  // before midnight the counts stay

    // Exactly the report moment: events are withheld only while that moment is later than now, so
    // equality is already due.
    clock->setNow(utc("2024-05-11T00:00:00"));
    const auto due = manager.getEventsToReport();
    ASSERT_TRUE(due);
    ASSERT_EQ(due->size(), 1u);
    EXPECT_EQ(due->front().timeStarted(), "3");
    EXPECT_EQ(due->front().fileSize(), 30);
    // Collecting moved the moment on by a day, which is why asking again at the same instant gives
    // nothing.
    EXPECT_EQ(manager.reportDate(), utc("2024-05-12T00:00:00"));
    EXPECT_EQ(manager.getEventsToReport(), std::nullopt);

    // A new day: both writes are new again, and a write seen once is never handed back.
    EXPECT_TRUE(manager.addEvent(write("/a", "/bin/app", "5")));
    EXPECT_TRUE(manager.addEvent(write("/once", "/bin/app", "6")));
    // Both counts stand at 1, so the answer is an empty list, distinct from the absent value given
    // before midnight.
    clock->setNow(utc("2024-05-12T00:00:01"));
    EXPECT_EQ(manager.getEventsToReport(), std::vector<QMFileEvent>{});
}

TEST_F(DeferredWriteManagerCountingTest, IncreaseCountRaisesEveryHeldWriteToThePathAndNeverCreatesOne) {
    manager.addEvent(write("/shared", "/bin/one", "1"));
    manager.addEvent(write("/shared", "/bin/two", "2"));
    manager.addEvent(write("/other", "/bin/one", "3"));
    // Takes both programs' writes from 1 to 2, the least count that is reported, while "/other"
    // stays at 1.
    manager.increaseCount("/shared");
    manager.increaseCount("/never-written");
    manager.increaseCount("/SHARED");  // exact text only

    clock->advance(24h);
    const auto due = manager.getEventsToReport();
    ASSERT_TRUE(due);
    EXPECT_EQ(timesOf(*due), (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace qm

/*
 * Checks the count-down text and the progress value against fixed instants, so no result depends
 * on the real clock. The text tests pin the time zone first, because days are counted in local
 * time. The progress test needs no zone, as it only compares time differences.
 */
#include "ui-agent/MaintenanceModeCounter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "tests/support/ScopedEnvironmentVariable.h"

namespace qm::uiagent {
namespace maintenance_counter_tests {

using namespace std::chrono_literals;
using Date = MaintenanceModeCounter::Date;

// The zone the count-down is read in, for one test; the zone database is
// read again on the way in and out.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const std::string& zone) : variable_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedTimeZone() {
        // Must come before tzset: left to the member's own destruction, the variable would go only
        // after the zone had been read again.
        variable_.reset();
        tzset();
    }

  private:
    std::optional<qm::test::ScopedEnvironmentVariable> variable_;
};

Date at(std::int64_t secondsSinceEpoch) {
    return Date(std::chrono::seconds(secondsSinceEpoch));
}

TEST(MaintenanceModeCounter, CountsDownInDaysHoursMinutesAndSeconds) {
    // UTC has no clock changes, so 72 hours are exactly three days here.
    ScopedTimeZone utc("UTC");
    struct Case {
        const char* name;
        std::chrono::milliseconds left;
        const char* expected;
    };
    const Case cases[] = {
        {"ten minutes left", 10min, "00:10:00"},
        {"a second later", 10min - 1s, "00:09:59"},
        {"half a second short of ten minutes: whole seconds only", 10min - 500ms, "00:09:59"},
        {"59 minutes and 1 second", 59min + 1s, "00:59:01"},
        {"three days: four fields", 72h, "03:00:00:00"},
        {"2 days, 3 hours, 4 minutes and 5 seconds", 51h + 4min + 5s, "02:03:04:05"},
        {"the end itself", 0ms, "00:00:00"},
        {"a second past the end", -1s, "00:00:-1"},
    };
    const Date now = at(1'750'000'000);
    for (const auto& c : cases) {
        // The start an hour back is arbitrary, since the text depends only on the end and the
        // present time.
        MaintenanceModeCounter counter(now - 1h, now + c.left, now);
        EXPECT_EQ(counter.countDownText(), c.expected) << c.name;
    }
}

TEST(MaintenanceModeCounter, ADayAcrossAClockChangeIsStillOneDay) {
    ScopedTimeZone berlin("Europe/Berlin");
    // 28 March 2026 12:00 CET to 29 March 2026 12:00 CEST: 23 hours apart.
    const Date from = at(1'774'695'600);
    const Date to = from + 23h;
    MaintenanceModeCounter counter(from, to, from);
    EXPECT_EQ(counter.countDownText(), "01:00:00:00");
    // One calendar day on from 13:00 would be 13:00 on the 29th, past the noon end, so no day is
    // counted and the 22 real hours show in three fields.
    counter.currentTime = from + 1h;
    EXPECT_EQ(counter.countDownText(), "22:00:00");
}

TEST(MaintenanceModeCounter, ProgressGrowsFromNothingAtTheStartToFullAtTheEnd) {
    const Date start = at(1'750'000'000);
    struct Case {
        std::chrono::seconds length;
        std::chrono::seconds elapsed;
        double expected;
    };
    // The last case has no length and must give 1 rather than a division by zero; the second gives
    // 1 - 300 / 600 = 0.5.
    const Case cases[] = {{10min, 0s, 0.0}, {10min, 5min, 0.5}, {10min, 10min, 1.0}, {0s, 0s, 1.0}};
    for (const auto& c : cases) {
        MaintenanceModeCounter counter(start, start + c.length, start + c.elapsed);
        EXPECT_DOUBLE_EQ(counter.progress(), c.expected) << c.length.count() << " " << c.elapsed.count();
        EXPECT_DOUBLE_EQ(counter.duration, static_cast<double>(c.length.count()));
    }
}

}  // namespace maintenance_counter_tests
}  // namespace qm::uiagent

#include "shared/foundation/QMTimeFormatter.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <cstdlib>
#include <limits>

#include "shared/foundation/QMTimeHelpers.h"

namespace qm {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

// Sets the process's time zone for one test and restores it afterwards.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    std::optional<std::string> previous_;
};

TimePoint at(int64_t secondsSinceEpoch, int64_t nanoseconds = 0) {
    return TimePoint(duration_cast<system_clock::duration>(seconds(secondsSinceEpoch) + nanoseconds * 1ns));
}

// 2024-05-06 07:08:09 UTC.
constexpr int64_t kMay6 = 1714979289;

TEST(TimeFormatter, ServerTimesAreReadAsUTCWithTheLetterT) {
    const ScopedTimeZone zone("Asia/Tokyo");
    const QMTimeFormatter formatter;
    EXPECT_EQ(formatter.strToDate(std::nullopt), std::nullopt);
    EXPECT_EQ(formatter.strToDate(std::string()), std::nullopt);
    EXPECT_EQ(formatter.strToDate(std::string("2024-05-06T07:08:09")), at(kMay6));
    EXPECT_EQ(formatter.serverDateFromStringUTC("2024-05-06T07:08:09"), at(kMay6));
    for (const char* bad : {"2024-05-06 07:08:09", "2024-05-06T07:08:09Z", "2024-05-06T07:08",
                            "2024-13-06T07:08:09", "yesterday", "2024-05-06T07:08:09.5"}) {
        EXPECT_EQ(formatter.serverDateFromStringUTC(bad), std::nullopt) << bad;
    }
}

// The system clock holds 2^63 nanoseconds either side of 1970:
// 1677-09-21 00:12:43.145224192 to 2262-04-11 23:47:16.854775807 UTC.
TEST(TimeFormatter, ServerDatesBeyondTheClockClampInsteadOfWrapping) {
    const QMTimeFormatter formatter;
    const struct {
        const char* text;
        TimePoint expected;
    } cases[] = {
        {"9999-12-31T23:59:59", TimePoint::max()},  // "never expires" must not read as 1677
        {"2262-04-11T23:47:17", TimePoint::max()},   {"2262-04-11T23:47:16", at(9'223'372'036)},
        {"1677-09-21T00:12:44", at(-9'223'372'036)}, {"1677-09-21T00:12:43", TimePoint::min()},
        {"0001-01-01T00:00:00", TimePoint::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(formatter.serverDateFromStringUTC(c.text), c.expected) << c.text;
    EXPECT_EQ(formatter.getTimestampDateFrom("9999-12-31 23:59:59"), TimePoint::max());
}

TEST(TimeFormatter, UTCAndLocalFormatsFollowTheirZones) {
    const ScopedTimeZone zone("Etc/GMT-2");  // two hours ahead of UTC
    const auto clock = std::make_shared<ManualClock>(1'000, at(kMay6));
    const QMTimeFormatter formatter(clock);
    EXPECT_EQ(formatter.getUTCTimeString(at(0)), "1970-01-01 00:00:00");
    EXPECT_EQ(formatter.getUTCNowTime(), "2024-05-06 07:08:09");
    EXPECT_EQ(formatter.getCurrentTimestamp(), "2024-05-06 09:08:09");
    EXPECT_EQ(formatter.getCurrentTimestampForFile(), "2024-05-06_09-08-09");
    EXPECT_EQ(formatter.utcToLocalTime("2024-05-06 07:08:09"), "2024-05-06 09:08:09");
    EXPECT_EQ(formatter.utcToLocalTime("no date"), "no date");
    EXPECT_EQ(formatter.getTimestampDateFrom("2024-05-06 09:08:09"), at(kMay6));
    EXPECT_EQ(formatter.getTimestampDateFrom("2024-05-06_09-08-09"), std::nullopt);
}

TEST(TimeFormatter, MachineLocaleDoesNotChangeTheFormats) {
    const ScopedTimeZone zone("UTC");
    // A locale with its own digits and calendar must not reach the server.
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("ar_SA@calendar=islamic-umalqura;numbers=arab"), status);
    const QMTimeFormatter formatter;
    EXPECT_EQ(formatter.getUTCTimeString(at(kMay6)), "2024-05-06 07:08:09");
    EXPECT_EQ(formatter.serverDateFromStringUTC("2024-05-06T07:08:09"), at(kMay6));
    icu::Locale::setDefault(previous, status);
}

TEST(TimeFormatter, PrecisionTimeAppendsThePlainNanoseconds) {
    const auto clock = std::make_shared<ManualClock>();
    const QMTimeFormatter formatter(clock);
    clock->setNow(at(1'700'000'000, 5'000'000));
    EXPECT_EQ(formatter.getPrecisionNowTime(), "2023-11-14 22:13:20.5000000");
    clock->setNow(at(1'700'000'000, 123));
    EXPECT_EQ(formatter.getPrecisionNowTime(), "2023-11-14 22:13:20.123");
    clock->setNow(at(1'700'000'001));
    EXPECT_EQ(formatter.getPrecisionNowTime(), "2023-11-14 22:13:21.0");
}

TEST(TimeFormatter, ConversionsBetweenSecondsNanosecondsAndMachTime) {
    EXPECT_EQ(QMTimeFormatter::toNanoseconds(2), 2'000'000'000u);
    EXPECT_EQ(QMTimeFormatter::toNanoseconds(int64_t{18'446'744'073}), 18'446'744'073'000'000'000u);
    EXPECT_EQ(QMTimeFormatter::toNanoseconds(0.25), 250'000'000u);
    EXPECT_EQ(QMTimeFormatter::toNanoseconds(1.9999999999), 1'999'999'999u);
    EXPECT_EQ(QMTimeFormatter::toNanosecondsFromMachAbsoluteTime(12345), 12345u);
    EXPECT_EQ(QMTimeFormatter::toMachAbsoluteTime(12345), 12345u);
    {
        const ScopedMachTimebase timebase(std::make_shared<const MachTimebase>(MachTimebaseInfo{125, 3}));
        EXPECT_EQ(QMTimeFormatter::toNanosecondsFromMachAbsoluteTime(3), 125u);
        EXPECT_EQ(QMTimeFormatter::toNanosecondsFromMachAbsoluteTime(4), 166u);  // 500 / 3, truncated
        EXPECT_EQ(QMTimeFormatter::toMachAbsoluteTime(125), 3u);
        EXPECT_EQ(QMTimeFormatter::toMachAbsoluteTime(100), 2u);  // 300 / 125, truncated
    }
    EXPECT_EQ(QMTimeFormatter::toNanosecondsFromMachAbsoluteTime(3), 3u);
    EXPECT_EQ(MachTimebase::current()->timebase.numer, 1u);
    EXPECT_EQ(MachTimebase::current()->timebase.denom, 1u);
}

TEST(TimeHelpers, TimespecTextsAndArithmetic) {
    EXPECT_EQ(str(timespec{12, 5}), "12.5");
    EXPECT_EQ(str24Time(timespec{3723, 42}), "1:2:3.42");
    EXPECT_EQ(str24Time(timespec{86400 + 3600 + 60 + 1, 7}), "1:1:1.7");
    EXPECT_EQ(str24Time(timespec{0, 0}), "0:0:0.0");
    const timespec difference = timespec{5, 100} - timespec{3, 200};
    EXPECT_EQ(difference.tv_sec, 1);
    EXPECT_EQ(difference.tv_nsec, 999'999'900);
    const timespec plain = timespec{5, 300} - timespec{3, 200};
    EXPECT_EQ(plain.tv_sec, 2);
    EXPECT_EQ(plain.tv_nsec, 100);
    EXPECT_EQ(getDate(timespec{kMay6, 500}), at(kMay6, 500));
}

TEST(TimeHelpers, WideTimesClampToTheClockRangeInsteadOfWrapping) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    const struct {
        double milliseconds;
        TimePoint expected;
    } fromMilliseconds[] = {
        {1'714'979'289'000.0, at(kMay6)},
        {1.5, at(0, 1'500'000)},
        {-1.5, at(0, -1'500'000)},
        {9'223'372'036'854.0, at(9'223'372'036, 854'000'000)},
        {9'223'372'036'855.0, TimePoint::max()},
        {-9'223'372'036'854.0, at(-9'223'372'036, -854'000'000)},
        {-9'223'372'036'855.0, TimePoint::min()},
        {1e300, TimePoint::max()},
        {-1e300, TimePoint::min()},
        {std::numeric_limits<double>::infinity(), TimePoint::max()},
        {-std::numeric_limits<double>::infinity(), TimePoint::min()},
        {std::numeric_limits<double>::quiet_NaN(), TimePoint()},
    };
    for (const auto& c : fromMilliseconds) {
        EXPECT_EQ(systemTimeFromMilliseconds(c.milliseconds), c.expected) << c.milliseconds;
    }

    const struct {
        int64_t seconds;
        int64_t nanoseconds;
        TimePoint expected;
    } fromSeconds[] = {
        {kMay6, 500, at(kMay6, 500)},
        {9'223'372'036, 854'775'807, TimePoint::max()},
        {9'223'372'036, 854'775'808, TimePoint::max()},  // only the nanoseconds overflow
        {9'223'372'037, 0, TimePoint::max()},
        {kMax, 999'999'999, TimePoint::max()},
        {-9'223'372'036, -854'775'808, TimePoint::min()},
        {-9'223'372'036, -854'775'809, TimePoint::min()},
        {kMin, 0, TimePoint::min()},
    };
    for (const auto& c : fromSeconds) {
        EXPECT_EQ(systemTimeFromSeconds(c.seconds, c.nanoseconds), c.expected)
            << c.seconds << " s " << c.nanoseconds;
    }
    EXPECT_EQ(getDate(timespec{kMax, 0}), TimePoint::max());
    EXPECT_EQ(getDate(timespec{kMin, 0}), TimePoint::min());
}

TEST(TimeHelpers, NowComesFromTheProcessClock) {
    const auto clock = std::make_shared<ManualClock>(1'000, at(kMay6, 42));
    const ScopedClock scoped(clock);
    const timespec now = getNowUTC();
    EXPECT_EQ(now.tv_sec, kMay6);
    EXPECT_EQ(now.tv_nsec, 42);
}

TEST(TimeHelpers, DayBeforeIsOneCalendarDay) {
    {
        const ScopedTimeZone zone("UTC");
        EXPECT_EQ(dayBefore(at(kMay6, 7)), at(kMay6 - 86400, 7));
    }
    {
        // The spring-forward day in Berlin has 23 hours: one calendar day
        // before 2024-04-01 00:30 local is 2024-03-31 00:30 local.
        const ScopedTimeZone zone("Europe/Berlin");
        const int64_t april1 = 1711924200;  // 2024-03-31 22:30 UTC
        EXPECT_EQ(dayBefore(at(april1)), at(april1 - 23 * 3600));
    }
}

}  // namespace
}  // namespace qm

#include "shared/foundation/QMTimeHelpers.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <limits>
#include <ratio>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMHostTimeZone.h"

namespace qm {

namespace {

using SystemTime = std::chrono::system_clock::time_point;
using SystemDuration = std::chrono::system_clock::duration;
using Ticks = SystemDuration::rep;

static_assert(std::numeric_limits<Ticks>::is_integer && std::numeric_limits<Ticks>::is_signed);
static_assert(
    std::ratio_greater_equal_v<SystemDuration::period, std::nano>,
    "sub-second parts are converted from nanoseconds without overflow only into a coarser or equal tick");

// whole * ticksPerWhole + extra clock ticks, clamped to the clock's range.
SystemTime clampedTime(int64_t whole, Ticks ticksPerWhole, Ticks extra) {
    Ticks product = 0;
    Ticks sum = 0;
    if (__builtin_mul_overflow(whole, ticksPerWhole, &product))
        return whole < 0 ? SystemTime::min() : SystemTime::max();
    if (__builtin_add_overflow(product, extra, &sum))
        return extra < 0 ? SystemTime::min() : SystemTime::max();
    return SystemTime(SystemDuration(sum));
}

}  // namespace

SystemTime systemTimeFromMilliseconds(double milliseconds) {
    if (std::isnan(milliseconds)) return SystemTime();
    const double whole = std::floor(milliseconds);
    // Beyond 2^62 ms the integer conversion below would itself overflow, and
    // the clock ends long before that anyway.
    constexpr double kFarBeyondTheClock = 0x1p62;
    if (whole >= kFarBeyondTheClock) return SystemTime::max();
    if (whole <= -kFarBeyondTheClock) return SystemTime::min();
    constexpr Ticks ticksPerMillisecond =
        std::chrono::duration_cast<SystemDuration>(std::chrono::milliseconds(1)).count();
    // Whole milliseconds, which is what the calendar yields, convert exactly;
    // only a fraction goes through floating point.
    const auto fraction = static_cast<Ticks>(std::llround((milliseconds - whole) * ticksPerMillisecond));
    return clampedTime(static_cast<int64_t>(whole), ticksPerMillisecond, fraction);
}

SystemTime systemTimeFromSeconds(int64_t seconds, int64_t nanoseconds) {
    constexpr Ticks ticksPerSecond =
        std::chrono::duration_cast<SystemDuration>(std::chrono::seconds(1)).count();
    return clampedTime(
        seconds, ticksPerSecond,
        std::chrono::duration_cast<SystemDuration>(std::chrono::nanoseconds(nanoseconds)).count());
}

std::optional<std::chrono::system_clock::time_point> dayBefore(std::chrono::system_clock::time_point date) {
    using namespace std::chrono;
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(hostTimeZone().release(), status);
    if (U_FAILURE(status)) return std::nullopt;
    // The calendar counts whole milliseconds; the rest is carried over as is.
    const auto wholeMilliseconds = floor<milliseconds>(date.time_since_epoch());
    const auto rest = date.time_since_epoch() - wholeMilliseconds;
    calendar.setTime(static_cast<UDate>(wholeMilliseconds.count()), status);
    calendar.add(UCAL_DATE, -1, status);
    const UDate result = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    // A day before an instant the clock holds stays well below its last
    // instant, and the rest (under a millisecond, never negative) cannot carry
    // its first instant out of range.
    return systemTimeFromMilliseconds(result) + rest;
}

timespec getNowUTC() {
    const auto sinceEpoch = currentClock()->now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    timespec time{};
    time.tv_sec = static_cast<time_t>(seconds.count());
    time.tv_nsec =
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    return time;
}

std::chrono::system_clock::time_point getDate(const timespec& time) {
    return systemTimeFromSeconds(time.tv_sec, time.tv_nsec);
}

std::string str(const timespec& time) {
    return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec);
}

std::string str24Time(const timespec& time) {
    const auto secondsOfDay = static_cast<int64_t>(time.tv_sec) % 86400;
    return std::to_string(secondsOfDay / 3600) + ":" + std::to_string(secondsOfDay % 3600 / 60) + ":" +
           std::to_string(secondsOfDay % 60) + "." + std::to_string(time.tv_nsec);
}

timespec operator-(const timespec& lhs, const timespec& rhs) {
    timespec result{};
    result.tv_sec = lhs.tv_sec - rhs.tv_sec;
    result.tv_nsec = lhs.tv_nsec - rhs.tv_nsec;
    if (result.tv_nsec < 0) {
        result.tv_sec -= 1;
        result.tv_nsec += 1'000'000'000;
    }
    return result;
}

}  // namespace qm

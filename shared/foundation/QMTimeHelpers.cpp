#include "shared/foundation/QMTimeHelpers.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "platform/dispatch/Clock.h"
#include "shared/foundation/QMHostTimeZone.h"

namespace qm {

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
    return system_clock::time_point(
        duration_cast<system_clock::duration>(milliseconds(static_cast<int64_t>(result))) + rest);
}

timespec getNowUTC() {
    const auto sinceEpoch = currentClock()->now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    timespec time{};
    time.tv_sec = static_cast<time_t>(seconds.count());
    time.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds).count());
    return time;
}

std::chrono::system_clock::time_point getDate(const timespec& time) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(time.tv_sec) +
                                                                        std::chrono::nanoseconds(time.tv_nsec)));
}

std::string str(const timespec& time) { return std::to_string(time.tv_sec) + "." + std::to_string(time.tv_nsec); }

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

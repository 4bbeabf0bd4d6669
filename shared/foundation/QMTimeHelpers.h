#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace qm {

// The instant one calendar day earlier (Gregorian, in the process's time
// zone), or none when the calendar cannot compute it.
std::optional<std::chrono::system_clock::time_point> dayBefore(std::chrono::system_clock::time_point date);

// Times from outside (server dates read by the calendar library, file stamps,
// event stamps) reach much further than the system clock, which holds only
// about 292 years either side of 1970. These conversions clamp such a time to
// the clock's first or last instant instead of letting it wrap round to the
// other end of the range.
//
// The instant `milliseconds` after 1970-01-01 00:00 UTC, as the calendar
// library counts dates (UDate); not-a-number reads as 1970 itself.
std::chrono::system_clock::time_point systemTimeFromMilliseconds(double milliseconds);
// The instant seconds + nanoseconds / 1e9 seconds after 1970-01-01 00:00 UTC.
std::chrono::system_clock::time_point systemTimeFromSeconds(int64_t seconds, int64_t nanoseconds);

// The real-time clock now (the process's clock, see platform/dispatch), as
// seconds and nanoseconds since 1970-01-01 00:00 UTC.
timespec getNowUTC();

// The instant tv_sec + tv_nsec / 1e9 seconds after 1970-01-01 00:00 UTC.
std::chrono::system_clock::time_point getDate(const timespec& time);

// tv_sec "." tv_nsec as plain decimal integers: 12 s and 5 ns give "12.5".
std::string str(const timespec& time);

// The UTC time of day of tv_sec as hours:minutes:seconds.nanoseconds, every
// part a plain decimal integer: 3723 s and 42 ns give "1:2:3.42".
std::string str24Time(const timespec& time);

// Field by field, borrowing one second when the nanoseconds go negative.
timespec operator-(const timespec& lhs, const timespec& rhs);

}  // namespace qm

#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/Clock.h"
#include "platform/root/ProcessWide.h"

namespace qm {

// The machine's mach timebase: nanoseconds = ticks * numer / denom. Mach time
// here is the monotonic clock in nanoseconds, so the timebase is 1/1.
struct MachTimebaseInfo {
    uint32_t numer = 1;
    uint32_t denom = 1;
};

class MachTimebase {
  public:
    explicit MachTimebase(MachTimebaseInfo info) : timebase(info) {}

    const MachTimebaseInfo timebase;

    // The timebase the conversions use: the machine's, read from the system on
    // first use, unless a test installed another.
    static std::shared_ptr<const MachTimebase> current();
};

// Test seam: the conversions use the given timebase while it lives.
class ScopedMachTimebase : public ProcessWide<const MachTimebase>::Scoped {
  public:
    explicit ScopedMachTimebase(std::shared_ptr<const MachTimebase> timebase);
};

// The date formats of the system, each built once and reused:
//   logs      "yyyy-MM-dd HH:mm:ss"    local time
//   files     "yyyy-MM-dd_HH-mm-ss"    local time
//   UTC       "yyyy-MM-dd HH:mm:ss"    UTC
//   local     "yyyy-MM-dd HH:mm:ss"    the zone current when the object is made
//   server    "yyyy-MM-dd'T'HH:mm:ss"  UTC, no zone designator
// Every format uses the POSIX locale and the Gregorian calendar whatever the
// machine's locale, so that times sent to the server and written to logs never
// follow a locale's calendar or digits. Local time is the process's zone (TZ)
// at the time the object is made. Safe to share between threads.
class QMTimeFormatter {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    explicit QMTimeFormatter(std::shared_ptr<Clock> clock = currentClock());
    virtual ~QMTimeFormatter();
    QMTimeFormatter(const QMTimeFormatter&) = delete;
    QMTimeFormatter& operator=(const QMTimeFormatter&) = delete;

    // Now as a log stamp, such as 2024-05-06 07:08:09 (local time).
    virtual std::string getCurrentTimestamp() const;
    // A log stamp read back; none when the text does not match.
    virtual std::optional<TimePoint> getTimestampDateFrom(std::string_view string) const;
    // Now in UTC with the clock's nanoseconds appended as a plain integer
    // (5 ms past a second gives ".5000000", 123 ns ".123").
    virtual std::string getPrecisionNowTime() const;
    // Now as a file-name stamp, such as 2024-05-06_07-08-09 (local time).
    virtual std::string getCurrentTimestampForFile() const;
    // Now in UTC, in the log format.
    virtual std::string getUTCNowTime() const;
    virtual std::string getUTCTimeString(TimePoint date) const;
    // A UTC time in the log format rewritten in local time; the text
    // unchanged when it does not parse.
    virtual std::string utcToLocalTime(std::string_view utcTime) const;
    // A server time ("yyyy-MM-dd'T'HH:mm:ss", UTC); none when it does not parse.
    virtual std::optional<TimePoint> serverDateFromStringUTC(std::string_view date) const;
    // As serverDateFromStringUTC; none for an absent or empty text.
    virtual std::optional<TimePoint> strToDate(const std::optional<std::string>& date) const;

    // Conversions between seconds, nanoseconds and mach time. Inputs are
    // within range: seconds 0 to 18,446,744,073; products that fit 64 bits.
    template <std::integral Seconds>
    static uint64_t toNanoseconds(Seconds seconds) {
        return static_cast<uint64_t>(seconds) * 1'000'000'000ull;
    }
    static uint64_t toNanoseconds(double seconds);  // truncated toward zero
    static uint64_t toNanosecondsFromMachAbsoluteTime(uint64_t machAbsoluteTime);
    static uint64_t toMachAbsoluteTime(uint64_t nanoseconds);

  private:
    struct Formatters;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<Formatters> formatters_;
};

}  // namespace qm

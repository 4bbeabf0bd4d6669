#include "shared/foundation/QMTimeFormatter.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <mutex>

#include "shared/foundation/QMHostTimeZone.h"
#include "shared/foundation/QMTimeHelpers.h"

namespace qm {

// MachTimebase ----------------------------------------------------------------

namespace {

// Mach time is the monotonic clock in nanoseconds here: one tick is one
// nanosecond.
constinit ProcessWide<const MachTimebase> installedTimebase([]() -> std::shared_ptr<const MachTimebase> {
    return std::make_shared<const MachTimebase>(MachTimebaseInfo{1, 1});
});

}  // namespace

std::shared_ptr<const MachTimebase> MachTimebase::current() {
    return installedTimebase.get();
}

ScopedMachTimebase::ScopedMachTimebase(std::shared_ptr<const MachTimebase> timebase)
    : Scoped(installedTimebase, std::move(timebase)) {}

// QMTimeFormatter -------------------------------------------------------------

namespace {

// One fixed-pattern formatter. The platform library's formatters keep
// mutable state while they work, so each is used under its own lock.
class FixedFormat {
  public:
    FixedFormat(const char* pattern, std::unique_ptr<icu::TimeZone> zone, bool isoWeeks) {
        const icu::Locale posix("en_US_POSIX");
        UErrorCode status = U_ZERO_ERROR;
        format_ =
            std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(pattern, -1, US_INV), posix, status);
        auto calendar = std::make_unique<icu::GregorianCalendar>(zone.release(), posix, status);
        if (isoWeeks) {
            calendar->setFirstDayOfWeek(UCAL_MONDAY);
            calendar->setMinimalDaysInFirstWeek(4);
        }
        format_->adoptCalendar(calendar.release());
        format_->setLenient(false);
        valid_ = U_SUCCESS(status);
    }

    std::string format(QMTimeFormatter::TimePoint date) const {
        const UDate milliseconds = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
        icu::UnicodeString text;
        {
            const std::lock_guard lock(mutex_);
            if (!valid_) return {};
            format_->format(milliseconds, text);
        }
        std::string result;
        text.toUTF8String(result);
        return result;
    }

    // The whole text must match the pattern.
    std::optional<QMTimeFormatter::TimePoint> parse(std::string_view text) const {
        const icu::UnicodeString input =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        icu::ParsePosition position(0);
        UDate milliseconds = 0;
        {
            const std::lock_guard lock(mutex_);
            if (!valid_) return std::nullopt;
            milliseconds = format_->parse(input, position);
        }
        if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
        return systemTimeFromMilliseconds(milliseconds);
    }

  private:
    mutable std::mutex mutex_;
    std::unique_ptr<icu::SimpleDateFormat> format_;
    bool valid_ = false;
};

std::unique_ptr<icu::TimeZone> utcZone() {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString("UTC", -1, US_INV)));
    if (*zone == icu::TimeZone::getUnknown()) return hostTimeZone();
    return zone;
}

constexpr const char* kLogPattern = "yyyy-MM-dd HH:mm:ss";

}  // namespace

struct QMTimeFormatter::Formatters {
    FixedFormat logsDateFormatter{kLogPattern, hostTimeZone(), false};
    FixedFormat fileDateFormatter{"yyyy-MM-dd_HH-mm-ss", hostTimeZone(), false};
    FixedFormat utcDateFormatter{kLogPattern, utcZone(), false};
    FixedFormat localDateFormatter{kLogPattern, hostTimeZone(), false};
    FixedFormat serverDateFormatter{"yyyy-MM-dd'T'HH:mm:ss", utcZone(), true};
};

QMTimeFormatter::QMTimeFormatter(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), formatters_(std::make_unique<Formatters>()) {}

QMTimeFormatter::~QMTimeFormatter() = default;

std::string QMTimeFormatter::getCurrentTimestamp() const {
    return formatters_->logsDateFormatter.format(clock_->now());
}

std::optional<QMTimeFormatter::TimePoint> QMTimeFormatter::getTimestampDateFrom(
    std::string_view string) const {
    return formatters_->logsDateFormatter.parse(string);
}

std::string QMTimeFormatter::getPrecisionNowTime() const {
    const auto sinceEpoch = clock_->now().time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
    return formatters_->utcDateFormatter.format(
               TimePoint(std::chrono::duration_cast<TimePoint::duration>(sinceEpoch))) +
           "." + std::to_string(nanoseconds.count());
}

std::string QMTimeFormatter::getCurrentTimestampForFile() const {
    return formatters_->fileDateFormatter.format(clock_->now());
}

std::string QMTimeFormatter::getUTCNowTime() const {
    return formatters_->utcDateFormatter.format(clock_->now());
}

std::string QMTimeFormatter::getUTCTimeString(TimePoint date) const {
    return formatters_->utcDateFormatter.format(date);
}

std::string QMTimeFormatter::utcToLocalTime(std::string_view utcTime) const {
    const auto date = formatters_->utcDateFormatter.parse(utcTime);
    if (!date) return std::string(utcTime);
    return formatters_->localDateFormatter.format(*date);
}

std::optional<QMTimeFormatter::TimePoint> QMTimeFormatter::serverDateFromStringUTC(
    std::string_view date) const {
    return formatters_->serverDateFormatter.parse(date);
}

std::optional<QMTimeFormatter::TimePoint> QMTimeFormatter::strToDate(
    const std::optional<std::string>& date) const {
    if (!date || date->empty()) return std::nullopt;
    return serverDateFromStringUTC(*date);
}

uint64_t QMTimeFormatter::toNanoseconds(double seconds) {
    return static_cast<uint64_t>(seconds * 1e9);
}

namespace {

// Asked for every authorization message's deadline: read in place.
MachTimebaseInfo currentTimebase() {
    return installedTimebase.read([](const MachTimebase& timebase) { return timebase.timebase; });
}

}  // namespace

uint64_t QMTimeFormatter::toNanosecondsFromMachAbsoluteTime(uint64_t machAbsoluteTime) {
    const MachTimebaseInfo timebase = currentTimebase();
    return machAbsoluteTime * timebase.numer / timebase.denom;
}

uint64_t QMTimeFormatter::toMachAbsoluteTime(uint64_t nanoseconds) {
    const MachTimebaseInfo timebase = currentTimebase();
    return nanoseconds * timebase.denom / timebase.numer;
}

}  // namespace qm

/*
 * Splits the time left into local calendar days plus a remainder of hours, minutes and seconds,
 * and works out how much of the window has passed. Both results depend on the public currentTime,
 * which the owner moves forward between reads.
 */
#include "ui-agent/MaintenanceModeCounter.h"

#include <cstdio>
#include <ctime>

namespace qm::uiagent {

namespace {

using Date = MaintenanceModeCounter::Date;

// The same wall-clock time `days` calendar days later in the local time zone.
Date addLocalDays(Date from, long days) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(from);
    auto fraction = from - seconds;
    std::time_t time = std::chrono::system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    // The day may run past the month's end; mktime carries it over.
    local.tm_mday += static_cast<int>(days);
    // Makes mktime work out daylight saving for the new date instead of keeping the old date's
    // offset.
    local.tm_isdst = -1;
    std::time_t moved = std::mktime(&local);
    return std::chrono::system_clock::from_time_t(moved) + fraction;
}

struct Components {
    long days, hours, minutes, seconds;
};

// From `from` to a later `to`.
Components forwardComponents(Date from, Date to) {
    // Only an estimate from 24-hour days, corrected by the loops: 23 hours over a spring clock
    // change gives 0 and is raised to 1.
    long days = static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(to - from).count() / 24);
    while (days > 0 && addLocalDays(from, days) > to) --days;
    while (addLocalDays(from, days + 1) <= to) ++days;
    auto rest = std::chrono::duration_cast<std::chrono::seconds>(to - addLocalDays(from, days)).count();
    return {days, static_cast<long>(rest / 3600), static_cast<long>(rest % 3600 / 60),
            static_cast<long>(rest % 60)};
}

}  // namespace

MaintenanceModeCounter::MaintenanceModeCounter(Date startDate, Date endDate, Date currentTime)
    : startDate(startDate),
      endDate(endDate),
      duration(std::chrono::duration<double>(endDate - startDate).count()),
      currentTime(currentTime) {}

std::string MaintenanceModeCounter::countDownText() const {
    Components c{};
    if (endDate >= currentTime) {
        c = forwardComponents(currentTime, endDate);
    } else {
        Components back = forwardComponents(endDate, currentTime);
        // Past the end each field carries its own minus sign, so one second over reads 00:00:-1.
        c = {-back.days, -back.hours, -back.minutes, -back.seconds};
    }
    char text[64];
    if (c.days != 0)
        std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld:%02ld", c.days, c.hours, c.minutes, c.seconds);
    else
        std::snprintf(text, sizeof text, "%02ld:%02ld:%02ld", c.hours, c.minutes, c.seconds);
    return text;
}

double MaintenanceModeCounter::progress() const {
    // Also keeps the division below from dividing by zero.
    if (duration <= 0) return 1;
    return 1 - std::chrono::duration<double>(endDate - currentTime).count() / duration;
}

}  // namespace qm::uiagent

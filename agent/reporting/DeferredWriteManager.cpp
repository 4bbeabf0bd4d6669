#include "agent/reporting/DeferredWriteManager.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "shared/foundation/QMHostTimeZone.h"
#include "shared/foundation/QMTimeHelpers.h"

namespace qm {

DeferredWriteManager::DeferredWriteManager(std::shared_ptr<Clock> clock,
                                           std::optional<std::string> timeZoneId, LogSink log)
    : clock_(std::move(clock)), timeZoneId_(std::move(timeZoneId)), log_(std::move(log)) {
    reportDate_.setWrappedValue(nextReportDateOrNow());
}

std::optional<DeferredWriteManager::TimePoint> DeferredWriteManager::getNextReportDate() const {
    using namespace std::chrono;
    std::unique_ptr<icu::TimeZone> zone =
        timeZoneId_
            ? std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                  icu::StringPiece(timeZoneId_->data(), static_cast<int32_t>(timeZoneId_->size())))))
            : hostTimeZone();
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(zone.release(), status);
    if (U_SUCCESS(status)) {
        // Midnight is not every day's first instant: where a zone springs
        // forward at midnight the day starts at the first valid time after
        // it, and where midnight repeats the day starts at the earlier one.
        calendar.setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
        calendar.setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
        const auto now = floor<milliseconds>(clock_->now().time_since_epoch());
        calendar.setTime(static_cast<UDate>(now.count()), status);
        calendar.add(UCAL_DATE, 1, status);
        calendar.set(UCAL_HOUR_OF_DAY, 0);
        calendar.set(UCAL_MINUTE, 0);
        calendar.set(UCAL_SECOND, 0);
        calendar.set(UCAL_MILLISECOND, 0);
        const UDate midnight = calendar.getTime(status);
        if (U_SUCCESS(status)) return systemTimeFromMilliseconds(midnight);
    }
    log_(OSLogType::error, "Deferred Write Reporter: Cannot calculate next day");
    return std::nullopt;
}

DeferredWriteManager::TimePoint DeferredWriteManager::nextReportDateOrNow() const {
    return getNextReportDate().value_or(clock_->now());
}

std::optional<std::vector<QMFileEvent>> DeferredWriteManager::getEventsToReport() {
    if (reportDate_.wrappedValue() > clock_->now()) return std::nullopt;
    return eventsQueue_.syncBarrier([this] {
        std::vector<QMFileEvent> repeated;
        for (const auto& [event, count] : events_) {
            if (count >= 2) repeated.push_back(event);
        }
        // A write seen once was reported when it happened.
        events_.clear();
        reportDate_.setWrappedValue(nextReportDateOrNow());
        return repeated;
    });
}

bool DeferredWriteManager::addEvent(const QMFileEvent& event) {
    return eventsQueue_.syncBarrier([&] {
        const auto held = events_.find(event);
        if (held == events_.end()) {
            events_.emplace(event, 1);
            return true;
        }
        // The key itself is replaced so that the held write is the latest
        // occurrence: its time, size, policy and maintenance id.
        const int64_t count = held->second + 1;
        events_.erase(held);
        events_.emplace(event, count);
        return false;
    });
}

void DeferredWriteManager::increaseCount(const std::string& path) {
    eventsQueue_.syncBarrier([&] {
        for (auto& [event, count] : events_) {
            if (event.path() == path) ++count;
        }
    });
}

}  // namespace qm

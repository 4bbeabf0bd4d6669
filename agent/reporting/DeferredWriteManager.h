#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/models/QMFileEvent.h"

namespace qm {

// Counts the day's file writes so that a program writing the same file over
// and over costs one upload record when the write is first seen and one more
// after local midnight, instead of one per write. Writes are told apart by
// the file event's own equality (file, program, user, outcome, device). The
// counts live in memory only: a restart forgets them.
class DeferredWriteManager {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    // The report moments are local midnights of the time zone named (an ICU
    // zone id), or of the machine's zone when none is given, on the clock's
    // wall time.
    explicit DeferredWriteManager(std::shared_ptr<Clock> clock = currentClock(),
                                  std::optional<std::string> timeZoneId = std::nullopt,
                                  LogSink log = systemLogSink());
    DeferredWriteManager(const DeferredWriteManager&) = delete;
    DeferredWriteManager& operator=(const DeferredWriteManager&) = delete;

    // None before the report moment. From it on, the latest occurrence of
    // every write counted at least twice (in no particular order, possibly
    // none), after which counting starts afresh until the next midnight.
    std::optional<std::vector<QMFileEvent>> getEventsToReport();
    // Counts one occurrence and keeps this one as the latest; true when the
    // write had not been seen since the last report moment.
    bool addEvent(const QMFileEvent& event);
    // Counts one more occurrence of every held write to exactly this path;
    // a path no held write has changes nothing.
    void increaseCount(const std::string& path);

    // Local midnight at the start of tomorrow; none when the calendar cannot
    // compute it. A midnight the zone skips gives the day's first instant.
    std::optional<TimePoint> getNextReportDate() const;
    TimePoint reportDate() const { return reportDate_.wrappedValue(); }

    // Every change of the counts runs as a barrier block on it.
    const DispatchQueue& eventsQueue() const { return eventsQueue_; }

  private:
    TimePoint nextReportDateOrNow() const;

    const std::shared_ptr<Clock> clock_;
    const std::optional<std::string> timeZoneId_;
    LogSink log_;
    DispatchQueue eventsQueue_{"com.quillmark.agent.deferred-write-manager", DispatchQueue::Kind::concurrent};
    std::unordered_map<QMFileEvent, int64_t> events_;  // only inside barriers of eventsQueue_
    RWLockValue<TimePoint> reportDate_;
};

}  // namespace qm

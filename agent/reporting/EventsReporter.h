#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "agent/core/SessionStorage.h"
#include "agent/reporting/DeferredWriteManager.h"
#include "agent/reporting/ReportEventType.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/ManagedAtomicValue.h"
#include "shared/foundation/RWLockValue.h"
#include "shared/foundation/SyncOrderedSet.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

// One collected event of any of the three kinds. Events of different kinds
// are never equal; events of one kind are equal by that kind's equality.
using ReportedEvent = std::variant<QMProcessEvent, QMFileEvent, QMNetworkConnectionEvent>;

// The audit channel towards the management server. Monitors hand it the
// events whose decisions are to be audited; it keeps them oldest first
// without duplicates and uploads them every 20 seconds, 2000 at most per
// upload, together with the repeated file writes of the past day when they
// fall due. Made with std::make_shared: the timer holds it weakly.
class EventsReporter : public std::enable_shared_from_this<EventsReporter> {
  public:
    static constexpr int64_t kBatchSize = 2000;
    // With the server out of reach a busy machine would collect without
    // end; beyond this many waiting events the oldest go.
    static constexpr int64_t kMaximumWaitingEvents = 100'000;

    // Without a deferred write manager the reporter makes its own on the
    // clock and the machine's time zone.
    explicit EventsReporter(std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>(),
                            std::shared_ptr<SessionStorage> session = SessionStorage::shared(),
                            std::shared_ptr<Clock> clock = currentClock(),
                            std::shared_ptr<DeferredWriteManager> deferredWritesManager = nullptr,
                            LogSink log = systemLogSink());
    ~EventsReporter();
    EventsReporter(const EventsReporter&) = delete;
    EventsReporter& operator=(const EventsReporter&) = delete;

    // Schedules the 20-second upload timer on the main run loop (main
    // thread). A timer still valid from an earlier start is invalidated.
    void start();
    // Invalidates the timer; collected events stay. Belongs on the main thread.
    void stop();
    // Replaces the switches whole; a kind missing from them is off.
    void setEnabledEventTypes(const std::map<ReportEventType, bool>& enabledEventTypes);

    // The timer's action: starts an upload task unless one runs.
    void sendProcessReport();
    // One upload attempt, on the calling thread. After a failure the batch
    // is back at the front of the collected events and the call returns
    // only after a pause of 2 seconds of the clock.
    void sendStatusReport();

    // Collects the event when its kind is switched on (on the caller's thread).
    void add(const QMEventInfo& event);
    // Collects a file event; a write already seen since the last report
    // moment is only counted by the deferred write manager.
    void addFileEvent(const QMFileEvent& event);

    // Whether events of the kind are collected now.
    bool isEnabled(ReportEventType type) const;

    SyncOrderedSet<ReportedEvent>& eventsToReport() { return eventsToReport_; }
    DeferredWriteManager& deferredWritesManager() { return *deferredWritesManager_; }
    bool isSendingInProgress() const { return isSendingInProgress_.load(); }
    // The queue on which upload tasks are started.
    const DispatchQueue& sendingSyncQueue() const { return sendingSyncQueue_; }

  private:
    void collect(ReportedEvent event);
    // Drops the oldest events beyond kMaximumWaitingEvents.
    void dropOldestBeyondLimit();
    void runUploadTask();
    void pause(std::chrono::nanoseconds duration, DispatchTime from) const;

    DispatchQueue sendingSyncQueue_{"com.quillmark.agent.process-reporter-sync-queue"};
    std::atomic<bool> isSendingInProgress_{false};
    // The switches by kind, a missing kind stored as off: read on every
    // event, so reading copies four flags rather than a dictionary.
    using Switches = std::array<bool, 4>;
    RWLockValue<Switches> enabledEventTypes_;
    std::mutex timerMutex_;
    std::optional<RunLoopTimer> timer_;
    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    SyncOrderedSet<ReportedEvent> eventsToReport_;
    const std::shared_ptr<DeferredWriteManager> deferredWritesManager_;
    const std::shared_ptr<SessionStorage> session_;
    const std::shared_ptr<Clock> clock_;
    LogSink log_;
    // Serialises every removal from the front with the count it is based on.
    std::mutex boundMutex_;
    std::atomic<int64_t> droppedEvents_{0};
};

}  // namespace qm

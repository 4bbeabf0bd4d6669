/*
 * Filters audit events by kind, keeps them in an ordered set and uploads them in batches. Callers
 * enter through add, which ends in collect; the run loop timer enters through sendProcessReport,
 * which passes through sendingSyncQueue_ to a global queue, where runUploadTask repeats
 * sendStatusReport. Both sides share the set, so boundMutex_ guards removals from its front, while
 * isSendingInProgress_ admits one timer-started task at a time. A batch that fails to upload
 * returns to the front, and the task waits before it goes on.
 */
#include "agent/reporting/EventsReporter.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

#include "agent/reporting/QualifiedTypeName.h"
#include "platform/dispatch/DispatchSemaphore.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "shared/foundation/OSHelper.h"
#include "shared/models/QMEvent.h"

namespace qm {

namespace {

constexpr double kTimerInterval = 20.0;
constexpr double kTimerTolerance = 2.0;
// Without this wait, a task with more than one batch waiting would repeat a failing upload at
// once, since the batch put back keeps the count above the loop's limit.
constexpr auto kFailurePause = std::chrono::seconds(2);

}  // namespace

// Members are initialised in the order of their declaration, not of this list.
// deferredWritesManager_ is declared before clock_ and log_, so it copies both arguments before
// they are moved from; declared after them, it would receive emptied ones.
EventsReporter::EventsReporter(std::shared_ptr<QMNetworkRequest> network,
                               std::shared_ptr<SessionStorage> session, std::shared_ptr<Clock> clock,
                               std::shared_ptr<DeferredWriteManager> deferredWritesManager, LogSink log)
    // Until the product modules are known, network connections alone.
    : enabledEventTypes_(Switches{false, false, true, false}),
      qmNetworkRequest_(std::move(network)),
      deferredWritesManager_(deferredWritesManager
                                 ? std::move(deferredWritesManager)
                                 : std::make_shared<DeferredWriteManager>(clock, std::nullopt, log)),
      session_(std::move(session)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

EventsReporter::~EventsReporter() {
    std::lock_guard lock(timerMutex_);
    if (timer_) timer_->invalidate();
}

void EventsReporter::start() {
    log_(OSLogType::debug, "Events Reporter: Scheduling process reporter timer for 20.0 seconds");
    std::lock_guard lock(timerMutex_);
    if (timer_ && timer_->isValid()) {
        log_(OSLogType::error, "Events Reporter: Internal error. Timer is still valid before starting.");
        // Left running, the old timer would tick beside the new one for good.
        timer_->invalidate();
    }
    // A strong capture would form a cycle, the reporter owning the timer and the timer the
    // reporter. The lock in the handler keeps the reporter alive for the length of one tick.
    RunLoopTimer timer(
        kTimerInterval, true,
        [weakSelf = weak_from_this()](const RunLoopTimer&) {
            if (const auto self = weakSelf.lock()) self->sendProcessReport();
        },
        clock_);
    timer.setTolerance(kTimerTolerance);
    timer.addToMainRunLoop();
    timer_ = timer;
}

// On another thread it logs the error and still invalidates. An upload task already under way runs
// on to its end.
void EventsReporter::stop() {
    if (!isMainThread())
        log_(OSLogType::error,
             "Events Reporter: Internal error. Stop should be called only from main thread.");
    std::lock_guard lock(timerMutex_);
    if (timer_) timer_->invalidate();
}

void EventsReporter::setEnabledEventTypes(const std::map<ReportEventType, bool>& enabledEventTypes) {
    for (const auto& [type, enabled] : enabledEventTypes) {
        log_(OSLogType::info, "Events Reporter: Audit Report for " + std::string(name(type)) + " is " +
                                  (enabled ? "enabled" : "disabled"));
    }
    // Starts with every switch off and is published in one step, so a reader sees either the old
    // set or the new one, never a mixture.
    Switches switches{};
    for (const auto& [type, enabled] : enabledEventTypes) switches[static_cast<size_t>(type)] = enabled;
    enabledEventTypes_.setWrappedValue(switches);
}

bool EventsReporter::isEnabled(ReportEventType type) const {
    return enabledEventTypes_.wrappedValue()[static_cast<size_t>(type)];
}

void EventsReporter::add(const QMEventInfo& event) {
    if (const auto* file = dynamic_cast<const QMFileEvent*>(&event)) {
        if (isEnabled(ReportEventType::storage)) addFileEvent(*file);
    } else if (const auto* process = dynamic_cast<const QMProcessEvent*>(&event)) {
        // Elevations are audited with elevation auditing on even while
        // application auditing is off.
        if (isEnabled(ReportEventType::application) ||
            (process->eventType() == QMEventActionType::elevate && isEnabled(ReportEventType::elevation)))
            collect(*process);
    } else if (const auto* connection = dynamic_cast<const QMNetworkConnectionEvent*>(&event)) {
        if (isEnabled(ReportEventType::network)) collect(*connection);
    } else {
        log_(OSLogType::debug,
             "Events Reporter: Unknown event added of type: " + qualifiedTypeName(typeid(event)));
    }
}

void EventsReporter::addFileEvent(const QMFileEvent& event) {
    // Only writes reach the deferred write manager. When it answers false the write is not
    // collected here; other file events are collected directly.
    if (event.eventType() == QMEventActionType::write && !deferredWritesManager_->addEvent(event)) return;
    collect(event);
}

void EventsReporter::collect(ReportedEvent event) {
    const auto appended = eventsToReport_.append(std::move(event));
    // Index 100,000 is the 100,001st place, the first beyond the limit. Below it the lock is not
    // taken, and a duplicate adds nothing to trim.
    if (appended.inserted && appended.index >= kMaximumWaitingEvents) dropOldestBeyondLimit();
}

void EventsReporter::dropOldestBeyondLimit() {
    std::lock_guard lock(boundMutex_);
    // Counted again under the lock, because another thread may have trimmed the set since the
    // caller looked.
    const int64_t excess = eventsToReport_.count() - kMaximumWaitingEvents;
    if (excess <= 0) return;
    droppedEvents_ += static_cast<int64_t>(eventsToReport_.prefixAndRemove(excess).size());
}

void EventsReporter::sendProcessReport() {
    if (isSendingInProgress_.load()) {
        log_(OSLogType::debug, "Events Reporter: Process report in progress. Skipping...");
        return;
    }
    sendingSyncQueue_.async([self = shared_from_this()] {
        // Two ticks queued before the first task began start one task.
        if (self->isSendingInProgress_.exchange(true)) return;
        DispatchQueue::global().async([self] { self->runUploadTask(); });
    });
}

// The first pass is unconditional, so deferred writes are asked for even when nothing is
// collected. With 4500 waiting, two passes leave 500 for the next tick; exactly 2000 left also
// wait.
void EventsReporter::runUploadTask() {
    do {
        sendStatusReport();
    } while (eventsToReport_.count() > kBatchSize);
    isSendingInProgress_.exchange(false);
}

void EventsReporter::sendStatusReport() {
    // Reading and clearing in one step tells each drop once; a drop during the upload is told by
    // the next attempt.
    if (const int64_t dropped = droppedEvents_.exchange(0); dropped > 0) {
        log_(OSLogType::defaultLevel,  // a warning
             "Events Reporter: More than " + std::to_string(kMaximumWaitingEvents) +
                 " Quillmark Events were waiting. Dropped the oldest " + std::to_string(dropped));
    }
    const std::optional<std::vector<QMFileEvent>> deferredWrites =
        deferredWritesManager_->getEventsToReport();
    std::vector<ReportedEvent> batch;
    {
        std::lock_guard lock(boundMutex_);
        batch = eventsToReport_.prefixAndRemove(kBatchSize);
    }
    // Deferred writes come on top of the 2000. As part of the batch they also return to the set if
    // the upload fails.
    if (deferredWrites) batch.insert(batch.end(), deferredWrites->begin(), deferredWrites->end());
    if (batch.empty()) return;

    std::vector<QMEvent> qmEvents;
    qmEvents.reserve(batch.size());
    for (const auto& element : batch) {
        std::visit(
            [&](const auto& event) {
                qmEvents.emplace_back(event, event.maintenanceId(), OSHelper::getComputerHostname());
            },
            element);
    }
    log_(OSLogType::debug, "Events Reporter: Sending Status Report to server with " +
                               std::to_string(qmEvents.size()) + " items");

    const auto registration = session_->computerRegisterInfo();
    try {
        qmNetworkRequest_->sendQMEventInfoRequest(session_->customApiServer().value_or(session_->apiServer()),
                                                  registration.computerId, OSHelper::getComputerHostname(),
                                                  registration.authKey, qmEvents);
    } catch (const std::exception& error) {
        // The pause is measured from the failure, so that whoever sees the
        // error line and moves the clock on is never early.
        const DispatchTime failedAt = DispatchTime::now(*clock_);
        log_(OSLogType::error,
             std::string("Events Reporter: Error sending Quillmark Events. ") + error.what());
        {
            std::lock_guard lock(boundMutex_);
            eventsToReport_.insert(batch, 0);
        }
        // Called after the lock is released, since it takes the same non-recursive mutex. If
        // 98,000 events were left and 2000 arrived during the upload, putting 2000 back makes
        // 102,000, and the oldest 2000 go again.
        dropOldestBeyondLimit();
        pause(kFailurePause, failedAt);
    }
}

// Blocks the calling thread until the timer on clock_ signals, so a manually advanced clock
// decides when the pause ends.
void EventsReporter::pause(std::chrono::nanoseconds duration, DispatchTime from) const {
    DispatchSemaphore elapsed;
    DispatchSourceTimer timer(DispatchQueue::global(), clock_);
    timer.setEventHandler([elapsed] { elapsed.signal(); });
    timer.schedule(from + duration);
    timer.resume();
    elapsed.wait();
    timer.cancel();
}

}  // namespace qm

/*
 * Funnels the sink calls into one list guarded by a mutex, so monitors can report from their own
 * threads while a test waits. Each sink builds a Call with the path, the action id and whatever
 * record it has, and record appends it and wakes the waiters. A test usually waits for a number of
 * calls and then reads a copy of the list. The two collecting flags are atomics outside that lock.
 */
#pragma once

// A monitor delegate for tests: every sink call is kept, in order, with the
// record it was given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/application-control/EventsMonitorDelegate.h"
#include "shared/models/NotificationFileInfo.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMProcessEvent.h"

namespace qm::test {

class RecordingEventsMonitorDelegate final : public EventsMonitorDelegate {
  public:
    enum class Sink { audit, report, blockedList, notification, blockedFile, fileAccessRequest };

    // Both optionals stay empty for blockedFile and fileAccessRequest, which keep just the path
    // and action id.
    struct Call {
        Sink sink;
        std::string path;
        QMPolicyActionId actionId = QMPolicyActionId::none;
        // The process event handed over (audit, report, notification).
        std::optional<QMProcessEvent> processEvent;
        // The blocked-list record (blockedList).
        std::optional<NotificationFileInfo> info;
    };

    // What it says it keeps: everything unless a test says otherwise. Calls
    // are kept whatever it says.
    void setCollecting(bool audit, bool executionReports) {
        collectsAudit_.store(audit);
        collectsReports_.store(executionReports);
    }
    bool isRealtimeAuditCollecting() const override { return collectsAudit_.load(); }
    bool isReportingExecutions() const override { return collectsReports_.load(); }

    void addRealtimeAuditEvent(const QMEventInfo& event) override { add(Sink::audit, event); }
    void reportEvent(const QMEventInfo& event) override { add(Sink::report, event); }
    void addBlockedItem(NotificationFileInfo info) override {
        // Path and action id are taken out first because info itself is moved into the record.
        std::string path = info.fullPath();
        const QMPolicyActionId actionId = info.actionId();
        record({Sink::blockedList, std::move(path), actionId, std::nullopt, std::move(info)});
    }
    void showBlockedProcessNotification(const QMProcessEvent& processEvent,
                                        QMPolicyActionId policyActionId) override {
        record({Sink::notification, processEvent.path(), policyActionId, processEvent, std::nullopt});
    }
    void appendBlockedFile(const QMFileEvent& fileEvent) override {
        record({Sink::blockedFile, fileEvent.path(), fileEvent.actionId(), std::nullopt, std::nullopt});
    }
    void requestFileAccess(const QMFileEvent& fileEvent) override {
        record({Sink::fileAccessRequest, fileEvent.path(), fileEvent.actionId(), std::nullopt, std::nullopt});
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The sinks reached, in order.
    std::vector<Sink> sinks() const {
        std::vector<Sink> result;
        // Loops over the copy that calls() returns. The lock must not be held here, since calls()
        // takes it and the mutex is not recursive.
        for (const auto& call : calls()) result.push_back(call.sink);
        return result;
    }
    // Waits until at least `count` calls were made.
    bool waitFor(size_t count, std::chrono::seconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        // The condition is checked before waiting, so calls already made count and a late waiter
        // returns at once. The count starts again after clear(): waitFor(1) then needs a new call.
        // False means the timeout passed first.
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void add(Sink sink, const QMEventInfo& event) {
        std::optional<QMProcessEvent> processEvent;
        // Audit and report events arrive as the base type. A process event is copied whole; for
        // another kind processEvent stays empty and only path and action id are kept.
        if (const auto* process = dynamic_cast<const QMProcessEvent*>(&event)) processEvent = *process;
        record({sink, event.path(), event.actionId(), std::move(processEvent), std::nullopt});
    }
    void record(Call call) {
        {
            // The inner block releases the lock before the notification, so a woken waiter can
            // take it straight away.
            std::lock_guard lock(mutex_);
            calls_.push_back(std::move(call));
        }
        changed_.notify_all();
    }

    std::atomic<bool> collectsAudit_{true};
    std::atomic<bool> collectsReports_{true};
    // Mutable, like the condition variable, because the const readers lock and wait on them.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
};

}  // namespace qm::test

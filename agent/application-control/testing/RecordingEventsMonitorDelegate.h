#pragma once

// A monitor delegate for tests: every sink call is kept, in order, with the
// record it was given.

#include <mutex>
#include <string>
#include <vector>

#include "agent/application-control/EventsMonitorDelegate.h"
#include "agent/reporting/NotificationFileInfo.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMProcessEvent.h"

namespace qm::test {

class RecordingEventsMonitorDelegate final : public EventsMonitorDelegate {
  public:
    enum class Sink { audit, report, blockedList, notification, blockedFile, fileAccessRequest };

    struct Call {
        Sink sink;
        std::string path;
        QMPolicyActionId actionId = QMPolicyActionId::none;
        // The process event handed over (audit, report, notification).
        std::optional<QMProcessEvent> processEvent;
        // The blocked-list record (blockedList).
        std::optional<NotificationFileInfo> info;
    };

    void addRealtimeAuditEvent(const QMEventInfo& event) override { add(Sink::audit, event); }
    void reportEvent(const QMEventInfo& event) override { add(Sink::report, event); }
    void addBlockedItem(NotificationFileInfo info) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(
            {Sink::blockedList, info.fullPath(), info.actionId(), std::nullopt, std::move(info)});
    }
    void showBlockedProcessNotification(const QMProcessEvent& processEvent,
                                        QMPolicyActionId policyActionId) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(
            {Sink::notification, processEvent.path(), policyActionId, processEvent, std::nullopt});
    }
    void appendBlockedFile(const QMFileEvent& fileEvent) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(
            {Sink::blockedFile, fileEvent.path(), fileEvent.actionId(), std::nullopt, std::nullopt});
    }
    void requestFileAccess(const QMFileEvent& fileEvent) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(
            {Sink::fileAccessRequest, fileEvent.path(), fileEvent.actionId(), std::nullopt, std::nullopt});
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The sinks reached, in order.
    std::vector<Sink> sinks() const {
        std::vector<Sink> result;
        for (const auto& call : calls()) result.push_back(call.sink);
        return result;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void add(Sink sink, const QMEventInfo& event) {
        std::optional<QMProcessEvent> processEvent;
        if (const auto* process = dynamic_cast<const QMProcessEvent*>(&event)) processEvent = *process;
        std::lock_guard lock(mutex_);
        calls_.push_back({sink, event.path(), event.actionId(), std::move(processEvent), std::nullopt});
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace qm::test

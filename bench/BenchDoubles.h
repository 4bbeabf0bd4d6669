#pragma once

#include <string>

#include "agent/application-control/EventsMonitorDelegate.h"
#include "shared/base/Logger.h"
#include "shared/models/NotificationFileInfo.h"

namespace qm::benchmarks {

// Keeps the log out of what a benchmark measures.
class DiscardingLogger final : public LoggerProtocol {
  public:
    void debug(const std::string&, bool) override {}
    void error(const std::string&, bool) override {}
    void warning(const std::string&, bool) override {}
    void info(const std::string&, bool) override {}
};

// The application's sinks, as cheap as an idle live audit.
class IdleDelegate final : public EventsMonitorDelegate {
  public:
    void addRealtimeAuditEvent(const QMEventInfo&) override {}
    void reportEvent(const QMEventInfo&) override {}
    void addBlockedItem(NotificationFileInfo) override {}
    void showBlockedProcessNotification(const QMProcessEvent&, QMPolicyActionId) override {}
    void appendBlockedFile(const QMFileEvent&) override {}
    void requestFileAccess(const QMFileEvent&) override {}
};

}  // namespace qm::benchmarks

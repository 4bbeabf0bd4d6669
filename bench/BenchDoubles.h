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

// The application's sinks, as cheap as an idle live audit. By default they
// say, as the application's do while the live audit is closed and the
// server takes no reports of executions, that they keep nothing; a
// collecting one is handed every record and keeps none.
class IdleDelegate final : public EventsMonitorDelegate {
  public:
    explicit IdleDelegate(bool collecting = false) : collecting_(collecting) {}

    bool isRealtimeAuditCollecting() const override { return collecting_; }
    bool isReportingExecutions() const override { return collecting_; }
    void addRealtimeAuditEvent(const QMEventInfo&) override {}
    void reportEvent(const QMEventInfo&) override {}
    void addBlockedItem(NotificationFileInfo) override {}
    void showBlockedProcessNotification(const QMProcessEvent&, QMPolicyActionId) override {}
    void appendBlockedFile(const QMFileEvent&) override {}
    void requestFileAccess(const QMFileEvent&) override {}

  private:
    const bool collecting_;
};

}  // namespace qm::benchmarks

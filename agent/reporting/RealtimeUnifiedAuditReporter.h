#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/SyncOrderedSet.h"
#include "shared/models/QMEventInfo.h"
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

namespace qm {

// Whose records the application at the link may see.
struct RealtimeAuditAudience {
    // Every user's (root, an administrator).
    bool everyUser = true;
    // Otherwise only the records of this user name; none: no record at all.
    std::optional<std::string> user;
};

// The agent's link to the main application, as far as the live audit needs
// it: hands one batch (a JSON array of RealtimeUnifiedAuditEventInfo) to the
// main application, and says who is there to see it.
class RealtimeUnifiedAuditLink {
  public:
    virtual ~RealtimeUnifiedAuditLink() = default;
    virtual void realtimeUnifiedAuditReceived(const std::string& data) = 0;
    // Asked for every batch: the application at the link may change.
    virtual RealtimeAuditAudience audience() { return {}; }
};

// While the main application's live audit is open, turns every decision the
// monitors report into a display record and sends the records of each second
// that the link's audience may see as one JSON array, an empty one when
// nothing happened. Made with
// std::make_shared: the timer holds it weakly. Monitors pay an atomic read
// while the audit is off; building and sending run on the reporter's queue.
class RealtimeUnifiedAuditReporter : public std::enable_shared_from_this<RealtimeUnifiedAuditReporter> {
  public:
    explicit RealtimeUnifiedAuditReporter(std::weak_ptr<RealtimeUnifiedAuditLink> communication,
                                          std::shared_ptr<Clock> clock = currentClock(),
                                          LogSink log = systemLogSink());
    ~RealtimeUnifiedAuditReporter();
    RealtimeUnifiedAuditReporter(const RealtimeUnifiedAuditReporter&) = delete;
    RealtimeUnifiedAuditReporter& operator=(const RealtimeUnifiedAuditReporter&) = delete;

    // On any thread; a start while running changes nothing.
    void start();
    // Belongs on the main thread; drops the records not yet sent.
    void stop();
    // On the monitor's thread; ignored while the audit is off.
    void add(const QMEventInfo& event);
    // The timer's action: queues the send of everything collected.
    void sendEvents();

    bool isRunning() const { return isRunning_.load(); }
    // The queue that builds and sends the records.
    const DispatchQueue& sendingSyncQueue() const { return sendingSyncQueue_; }

  private:
    DispatchQueue sendingSyncQueue_{"com.quillmark.agent.realtime-unified-audit-queue"};
    const std::weak_ptr<RealtimeUnifiedAuditLink> communication_;
    // Read alone on the monitors' threads; start and stop change it only together with the timer,
    // under stateMutex_.
    std::atomic<bool> isRunning_{false};
    std::mutex stateMutex_;
    std::optional<RunLoopTimer> timer_;
    SyncOrderedSet<RealtimeUnifiedAuditEventInfo> eventsToReport_;
    const std::shared_ptr<Clock> clock_;
    LogSink log_;
};

}  // namespace qm

#pragma once

#include <memory>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "shared/base/LogSink.h"
#include "shared/foundation/QMTimer.h"

namespace qm {

// The owner's handlers of the four refresh timers. Each handler stops its
// timer, runs the update and starts the timer again once the update is over,
// so a period runs from the end of one update to the start of the next.
class PolicyAndSettingsTimersDelegate {
  public:
    virtual ~PolicyAndSettingsTimersDelegate() = default;
    virtual void applicationFilesAndVersionsUpdateTimerFired() = 0;
    virtual void serviceTagsUpdateTimerFired() = 0;
    virtual void configurationsUpdateTimerFired() = 0;
    virtual void elevationConfigurationUpdateTimerFired() = 0;
};

// One one-shot main-run-loop timer per piece of server data that is refreshed
// whatever the check-in says. Made with std::make_shared: a firing timer
// holds this object weakly and does nothing once it or its delegate is gone.
// The start operations may run on any thread; stopAllTimers belongs on the
// main queue.
class PolicyAndSettingsTimers : public std::enable_shared_from_this<PolicyAndSettingsTimers> {
  public:
    explicit PolicyAndSettingsTimers(std::shared_ptr<Clock> clock = currentClock(),
                                     LogSink log = systemLogSink());
    PolicyAndSettingsTimers(const PolicyAndSettingsTimers&) = delete;
    PolicyAndSettingsTimers& operator=(const PolicyAndSettingsTimers&) = delete;

    void setDelegate(std::weak_ptr<PolicyAndSettingsTimersDelegate> delegate);

    void startApplicationFilesAndVersionsUpdateTimer();
    void startServiceTagsUpdateTimer();
    void startConfigurationsUpdateTimer();
    void startElevationConfigurationUpdateTimer();
    void stopAllTimers();

    QMTimer& applicationFilesAndVersionsUpdateTimer() { return applicationFilesAndVersionsUpdateTimer_; }
    QMTimer& serviceTagsUpdateTimer() { return serviceTagsUpdateTimer_; }
    QMTimer& configurationsUpdateTimer() { return configurationsUpdateTimer_; }
    QMTimer& elevationConfigurationUpdateTimer() { return elevationConfigurationUpdateTimer_; }

  private:
    using Handler = void (PolicyAndSettingsTimersDelegate::*)();
    void start(QMTimer& timer, Handler handler, const char* startText);
    std::shared_ptr<PolicyAndSettingsTimersDelegate> delegate() const;

    QMTimer applicationFilesAndVersionsUpdateTimer_;
    QMTimer serviceTagsUpdateTimer_;
    QMTimer configurationsUpdateTimer_;
    QMTimer elevationConfigurationUpdateTimer_;
    mutable std::mutex delegateMutex_;
    std::weak_ptr<PolicyAndSettingsTimersDelegate> delegate_;
    LogSink log_;
};

}  // namespace qm

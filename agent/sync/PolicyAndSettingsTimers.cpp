/*
 * Runs four repeating update timers and forwards each firing to the matching method of one
 * delegate. The start methods share a helper that logs, installs the fire handler and then starts
 * the timer. The handler holds only a weak reference to this object and looks the delegate up at
 * each firing, so a delegate set later receives the firings that follow.
 */
#include "agent/sync/PolicyAndSettingsTimers.h"

namespace qm {

// Each pair is an interval and a tolerance in seconds: 300 is five minutes, 3600 an hour and 86400
// a day, the last with an hour of tolerance.
PolicyAndSettingsTimers::PolicyAndSettingsTimers(std::shared_ptr<Clock> clock, LogSink log)
    : applicationFilesAndVersionsUpdateTimer_(300.0, 30.0, clock),
      serviceTagsUpdateTimer_(300.0, 30.0, clock),
      configurationsUpdateTimer_(3600.0, 60.0, clock),
      elevationConfigurationUpdateTimer_(86400.0, 3600.0, clock),
      log_(std::move(log)) {}

void PolicyAndSettingsTimers::setDelegate(std::weak_ptr<PolicyAndSettingsTimersDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<PolicyAndSettingsTimersDelegate> PolicyAndSettingsTimers::delegate() const {
    std::lock_guard lock(delegateMutex_);
    // The lock is released on return, so a handler may itself call setDelegate, while the returned
    // pointer keeps the delegate alive during the call.
    return delegate_.lock();
}

void PolicyAndSettingsTimers::start(QMTimer& timer, Handler handler, const char* startText) {
    log_(OSLogType::debug, startText);
    // The object must already be owned by a shared_ptr here; otherwise the weak reference is empty
    // and firings do nothing. A strong capture would form a cycle, since this object owns the
    // timer that holds the handler.
    timer.setTimerFire([weakSelf = weak_from_this(), handler] {
        const auto self = weakSelf.lock();
        if (!self) return;
        if (const auto delegate = self->delegate()) (delegate.get()->*handler)();
    });
    // Zero selects the interval and tolerance the timer was made with.
    timer.start(0, 0, false);
}

// The numbers in the start texts are part of the texts, not read from the timers.
void PolicyAndSettingsTimers::startApplicationFilesAndVersionsUpdateTimer() {
    start(applicationFilesAndVersionsUpdateTimer_,
          &PolicyAndSettingsTimersDelegate::applicationFilesAndVersionsUpdateTimerFired,
          "Application Timers: Staring Application Files and Version update timer for 300.0 seconds");
}

void PolicyAndSettingsTimers::startServiceTagsUpdateTimer() {
    start(serviceTagsUpdateTimer_, &PolicyAndSettingsTimersDelegate::serviceTagsUpdateTimerFired,
          "Application Timers: Staring Service Tags update timer for 300.0 seconds");
}

void PolicyAndSettingsTimers::startConfigurationsUpdateTimer() {
    start(configurationsUpdateTimer_, &PolicyAndSettingsTimersDelegate::configurationsUpdateTimerFired,
          "Application Timers: Staring Configuration update timer for 3600.0 seconds");
}

void PolicyAndSettingsTimers::startElevationConfigurationUpdateTimer() {
    start(elevationConfigurationUpdateTimer_,
          &PolicyAndSettingsTimersDelegate::elevationConfigurationUpdateTimerFired,
          "Application Timers: Staring Elevation Configuration update timer");
}

// The delegate stays set, so timers started again later report to it if it still exists.
void PolicyAndSettingsTimers::stopAllTimers() {
    log_(OSLogType::debug, "Application Timers: Stopping Application Files and Version update timer");
    applicationFilesAndVersionsUpdateTimer_.stop();
    log_(OSLogType::debug, "Application Timers: Stopping Service Tags update timer");
    serviceTagsUpdateTimer_.stop();
    log_(OSLogType::debug, "Application Timers: Stopping Configurations update timer");
    configurationsUpdateTimer_.stop();
    log_(OSLogType::debug, "Application Timers: Stopping Elevation Configuration update timer");
    elevationConfigurationUpdateTimer_.stop();
}

}  // namespace qm

#pragma once

#include <memory>
#include <mutex>

#include "platform/dispatch/BackgroundActivityScheduler.h"
#include "platform/dispatch/Clock.h"

namespace qm {

class QMBackgroundTimerDelegate {
  public:
    virtual ~QMBackgroundTimerDelegate() = default;
    // Called on a background queue on every run of the activity.
    virtual void backgroundTimerFired() = 0;
};

// A periodic background activity that calls a delegate. Hold it in a
// std::shared_ptr: while scheduled, the activity keeps the timer alive,
// until stop.
class QMBackgroundTimer : public std::enable_shared_from_this<QMBackgroundTimer> {
  public:
    static constexpr const char* identifier = "com.quillmark.utils.background-timer";

    // The delegate is called on `queue`.
    explicit QMBackgroundTimer(std::shared_ptr<Clock> clock = currentClock(),
                               DispatchQueue queue = DispatchQueue::global());
    virtual ~QMBackgroundTimer();  // invalidates the scheduler
    QMBackgroundTimer(const QMBackgroundTimer&) = delete;
    QMBackgroundTimer& operator=(const QMBackgroundTimer&) = delete;

    // Held weakly: the timer never keeps its delegate alive.
    virtual std::shared_ptr<QMBackgroundTimerDelegate> delegate() const;
    virtual void setDelegate(std::weak_ptr<QMBackgroundTimerDelegate> delegate);

    // Each start replaces the schedule in force, also after a stop: a stopped
    // scheduler never runs again, so every start makes a new one.
    virtual void start(double interval, double tolerance, bool repeats);
    virtual void stop();

  private:
    const std::shared_ptr<Clock> clock_;
    const DispatchQueue queue_;
    mutable std::mutex mutex_;
    std::unique_ptr<BackgroundActivityScheduler> backgroundScheduler_;
    std::weak_ptr<QMBackgroundTimerDelegate> delegate_;
};

}  // namespace qm

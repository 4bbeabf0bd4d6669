/*
 * Polls the console user on a timer and reports on the main queue when the watched user's session
 * leaves or regains the console. A tick compares the current owner with the last state, kept under
 * the mutex, and stays silent when nothing changed.
 */
#include "app/program/ConsoleSessionWatch.h"

#include "platform/dispatch/DispatchTime.h"

namespace qm::app {

ConsoleSessionWatch::ConsoleSessionWatch(std::string userName, std::shared_ptr<ConsoleUserProvider> provider,
                                         DispatchQueue mainQueue, std::shared_ptr<Clock> clock,
                                         std::chrono::nanoseconds period, DispatchQueue lookQueue)
    : userName_(std::move(userName)),
      provider_(std::move(provider)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      period_(period),
      lookQueue_(std::move(lookQueue)) {}

ConsoleSessionWatch::~ConsoleSessionWatch() {
    if (timer_) timer_->cancel();
}

void ConsoleSessionWatch::start(std::function<void()> becameInactive, std::function<void()> becameActive) {
    std::lock_guard lock(mutex_);
    becameInactive_ = std::move(becameInactive);
    becameActive_ = std::move(becameActive);
    // The application starts in its user's session: the first change to
    // tell is that session going away.
    active_ = true;
    // A repeated start swaps the callbacks and keeps the running timer.
    if (timer_) return;
    DispatchSourceTimer timer(lookQueue_, clock_);
    // The weak reference keeps the timer from prolonging the watch's life; without a shared_ptr
    // owner it is empty and no look runs.
    timer.setEventHandler([weakSelf = weak_from_this()] {
        if (const auto self = weakSelf.lock()) self->look();
    });
    timer.schedule(DispatchTime::now(*clock_) + period_, period_);
    timer.resume();
    timer_ = timer;
}

void ConsoleSessionWatch::look() {
    const auto owner = provider_->consoleUser();
    // Nobody at the console counts as inactive.
    const bool active = owner && *owner == userName_;
    std::function<void()> tell;
    {
        std::lock_guard lock(mutex_);
        if (active == active_) return;
        active_ = active;
        tell = active ? becameActive_ : becameInactive_;
    }
    if (tell) mainQueue_.async(tell);
}

}  // namespace qm::app

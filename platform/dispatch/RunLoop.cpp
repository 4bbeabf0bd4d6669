/*
 * Runs the main queue's blocks on the main thread and builds run-loop timers on top of that queue.
 * The loop functions check the calling thread first, then differ in how long they let runMainOnce
 * wait: an hour at a time, at most a millisecond, or not at all. A timer's handles and its
 * source's handler share one State. Adding the timer creates a source on the main queue, its
 * events go through fire, and invalidate cancels the source and ends the timer for good.
 */
#include "platform/dispatch/RunLoop.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/dispatch/DispatchInternal.h"
#include "platform/dispatch/DispatchSourceTimer.h"

namespace qm {

using dispatch_detail::mainQueueCore;

// Not cached: after fork the forking thread is the child's main thread.
bool isMainThread() {
    // On Linux only the first thread's id equals the process id.
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

namespace {

void requireMainThread(const char* what) {
    if (!isMainThread()) dispatch_detail::fatal(what);
}

}  // namespace

void runMainLoop() {
    requireMainThread("the main loop runs on the main thread only");
    for (;;) mainQueueCore()->runMainOnce(std::chrono::hours(1));
}

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeBound) {
    requireMainThread("the main loop runs on the main thread only");
    const auto giveUp = std::chrono::steady_clock::now() + realTimeBound;
    // `done` may turn true on another thread without a main-queue block, so
    // the loop looks at it again at least every millisecond.
    while (!done()) {
        // `done` is looked at before the time, so a condition that already holds gives true even
        // with a zero bound.
        const auto now = std::chrono::steady_clock::now();
        if (now >= giveUp) return false;
        mainQueueCore()->runMainOnce(
            std::min<std::chrono::nanoseconds>(giveUp - now, std::chrono::milliseconds(1)));
    }
    return true;
}

size_t drainMainQueue() {
    requireMainThread("the main queue is drained on the main thread only");
    // The zero wait ends the count once nothing is queued, so a block that queues itself again
    // each time would keep this from returning.
    size_t ran = 0;
    while (mainQueueCore()->runMainOnce(std::chrono::nanoseconds::zero())) ++ran;
    return ran;
}

void setMainQueueWakeUp(std::function<void()> wakeUp) {
    dispatch_detail::setForeignMainLoopWakeUp(std::move(wakeUp));
}

struct RunLoopTimer::State : std::enable_shared_from_this<State> {
    State(double interval, bool repeats, Action action, std::shared_ptr<Clock> clock)
        : interval(interval), repeats(repeats), action(std::move(action)), clock(std::move(clock)) {}

    void fire() {
        if (!valid) return;
        // Called without the mutex, so the action may itself invalidate the timer; a one-shot is
        // still valid while its action runs.
        action(RunLoopTimer(shared_from_this()));
        if (!repeats) invalidate();
    }

    void invalidate() {
        std::optional<DispatchSourceTimer> source;
        {
            // Clearing `valid` and taking the source under one lock leaves addToMainRunLoop no
            // gap: it either sees the timer invalid or has already stored the source to cancel
            // here.
            std::lock_guard lock(mutex);
            valid = false;
            source.swap(this->source);
        }
        if (source) source->cancel();
    }

    const double interval;
    const bool repeats;
    const Action action;
    const std::shared_ptr<Clock> clock;
    std::atomic<bool> valid{true};
    std::atomic<double> tolerance{0};
    std::mutex mutex;
    bool added = false;
    std::optional<DispatchSourceTimer> source;
};

RunLoopTimer::RunLoopTimer(double intervalSeconds, bool repeats, Action action, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(intervalSeconds, repeats, std::move(action), std::move(clock))) {}

double RunLoopTimer::timeInterval() const {
    return state_->interval;
}
bool RunLoopTimer::repeats() const {
    return state_->repeats;
}
double RunLoopTimer::tolerance() const {
    return state_->tolerance;
}
void RunLoopTimer::setTolerance(double seconds) const {
    // The comparison is false for not-a-number too, so that becomes zero like a negative value.
    state_->tolerance = seconds > 0 ? seconds : 0;
}
bool RunLoopTimer::isValid() const {
    return state_->valid;
}
void RunLoopTimer::invalidate() const {
    state_->invalidate();
}

void RunLoopTimer::addToMainRunLoop() const {
    std::lock_guard lock(state_->mutex);
    if (!state_->valid || state_->added) return;
    state_->added = true;
    // A zero or negative interval means the shortest one, a tenth of a millisecond.
    const auto interval = std::max(dispatchSeconds(state_->interval), std::chrono::nanoseconds(100'000));
    DispatchSourceTimer source(DispatchQueue::main(), state_->clock);
    // The handler keeps the timer alive until it is invalidated.
    source.setEventHandler([state = state_] { state->fire(); });
    source.schedule(DispatchTime::now(*state_->clock) + interval,
                    state_->repeats ? interval : std::chrono::nanoseconds::zero());
    source.resume();
    state_->source = source;
}

}  // namespace qm

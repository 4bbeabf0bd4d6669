/*
 * Fires blocks on dispatch queues at clock deadlines, as a repeating or one-shot timer and as a
 * single delayed block. Timer handles forward to a shared core, which arms itself with the
 * scheduler of its clock. The scheduler calls back timerFired, which records an owed firing and
 * queues a block; that block then runs the handler on the target queue. One mutex guards the
 * core's changing state and is released while the handler runs.
 */
#include "platform/dispatch/DispatchSourceTimer.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/DispatchInternal.h"

namespace qm {

namespace dispatch_detail {

// A firing moves from pending_ to queued_ to running_. The last two are never set together, so
// handler runs do not overlap even on a concurrent queue. Arming uses shared_from_this, so the
// core must be owned by a shared_ptr.
class TimerSourceCore final : public TimerTarget, public std::enable_shared_from_this<TimerSourceCore> {
  public:
    TimerSourceCore(DispatchQueue queue, std::shared_ptr<Clock> clock)
        : queue_(std::move(queue)), clock_(std::move(clock)), scheduler_(TimerScheduler::forClock(clock_)) {}

    void setEventHandler(DispatchBlock handler) {
        auto shared = handler ? std::make_shared<const DispatchBlock>(std::move(handler)) : nullptr;
        std::unique_lock lock(mutex_);
        if (cancelled_) return;
        std::swap(handler_, shared);
        lock.unlock();  // the old handler's captures are released unlocked
    }

    void schedule(DispatchTime deadline, std::chrono::nanoseconds repeating) {
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            deadline_ = deadline;
            interval_ = repeating.count() > 0 ? static_cast<uint64_t>(repeating.count()) : 0;
            pending_ = false;
            // The lock ends before fireDue because timerFired takes the same non-recursive mutex.
            due = scheduler_->arm(shared_from_this(), deadline, *clock_);
        }
        if (due) scheduler_->fireDue();
    }

    void resume() {
        std::lock_guard lock(mutex_);
        if (suspendCount_ == 0) fatal("timer source resumed more often than suspended");
        --suspendCount_;
        deliverIfOwedLocked();
    }

    void suspend() {
        std::lock_guard lock(mutex_);
        // The schedule stays armed; a deadline passing now leaves pending_ set for the last
        // resume.
        ++suspendCount_;
    }

    void cancel() {
        std::shared_ptr<const DispatchBlock> released;
        std::unique_lock lock(mutex_);
        if (!cancelled_) {
            cancelled_ = true;
            pending_ = false;
            scheduler_->disarm(*this);
        }
        // A handler running elsewhere finishes before cancel returns; from
        // inside the handler itself there is nothing to wait for.
        if (running_ && runner_ != std::this_thread::get_id()) {
            BlockingRegion blocking;
            // Waiting releases mutex_, which deliver needs to clear running_.
            idle_.wait(lock, [this] { return !running_; });
        }
        // Dropping the handler also breaks the cycle formed when it captures its own timer. Its
        // captures are released after the unlock, as their destructors may call back here.
        released = std::move(handler_);
        lock.unlock();
    }

    bool isCancelled() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    void timerFired() override {
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            if (interval_ > 0) {
                // The next deadline after now; missed periods fold into one firing.
                const uint64_t now = clock_->uptimeNanoseconds();
                uint64_t next = deadline_.uptimeNanoseconds;
                // Stays on the original grid: with next 90, now 155 and interval 30, 65 / 30 + 1 =
                // 3 periods give 180. A deadline equal to now moves one full period. The test also
                // keeps the unsigned subtraction from wrapping.
                if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
                deadline_ = DispatchTime{next};
                due = scheduler_->arm(shared_from_this(), deadline_, *clock_);
            }
            // A flag, not a count: firings that arrive while one is still owed merge into it.
            pending_ = true;
            deliverIfOwedLocked();
        }
        if (due) scheduler_->fireDue();
    }

  private:
    // Call with mutex_ held, whenever a reason to hold a firing back may have ended: a resume, a
    // new firing or the end of a handler run.
    void deliverIfOwedLocked() {
        if (cancelled_ || suspendCount_ > 0 || !pending_ || queued_ || running_) return;
        pending_ = false;
        queued_ = true;
        queue_.async([self = shared_from_this()] { self->deliver(); });
    }

    void deliver() {
        std::unique_lock lock(mutex_);
        queued_ = false;
        if (cancelled_) return;
        // Suspended after the block was queued: the firing is owed again, and the last resume
        // queues a new block.
        if (suspendCount_ > 0) {
            pending_ = true;
            return;
        }
        // This copy keeps the closure alive if the handler replaces itself or cancels the timer
        // while running.
        const auto handler = handler_;
        if (!handler) return;
        running_ = true;
        runner_ = std::this_thread::get_id();
        lock.unlock();
        (*handler)();
        lock.lock();
        running_ = false;
        runner_ = {};
        idle_.notify_all();
        // Delivers a firing that came due during the run through a new block, so other work on the
        // queue gets a turn.
        deliverIfOwedLocked();
    }

    const DispatchQueue queue_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<TimerScheduler> scheduler_;

    std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<const DispatchBlock> handler_;
    DispatchTime deadline_;
    uint64_t interval_ = 0;
    int64_t suspendCount_ = 1;  // sources start suspended
    bool pending_ = false;      // a firing is owed to the handler
    bool queued_ = false;       // a delivery block is on the queue
    bool running_ = false;
    bool cancelled_ = false;
    // Meaningful while running_ is set; lets cancel recognise a call from inside the handler.
    std::thread::id runner_;
};

namespace {

// One block submitted at a deadline.
class AfterTarget final : public TimerTarget {
  public:
    AfterTarget(DispatchQueue queue, DispatchBlock block)
        : queue_(std::move(queue)), block_(std::move(block)) {}
    // Moves the block out, so a target is good for one firing.
    void timerFired() override { queue_.async(std::move(block_)); }

  private:
    const DispatchQueue queue_;
    DispatchBlock block_;
};

}  // namespace

}  // namespace dispatch_detail

using dispatch_detail::TimerSourceCore;

DispatchSourceTimer::DispatchSourceTimer(DispatchQueue queue, std::shared_ptr<Clock> clock)
    : core_(std::make_shared<TimerSourceCore>(std::move(queue), std::move(clock))) {}

void DispatchSourceTimer::setEventHandler(DispatchBlock handler) const {
    core_->setEventHandler(std::move(handler));
}

void DispatchSourceTimer::schedule(DispatchTime deadline, std::chrono::nanoseconds repeating,
                                   std::chrono::nanoseconds) const {
    core_->schedule(deadline, repeating);
}

void DispatchSourceTimer::resume() const {
    core_->resume();
}
void DispatchSourceTimer::suspend() const {
    core_->suspend();
}
void DispatchSourceTimer::cancel() const {
    core_->cancel();
}
bool DispatchSourceTimer::isCancelled() const {
    return core_->isCancelled();
}

void DispatchQueue::asyncAfter(DispatchTime deadline, DispatchBlock block) const {
    // Read once, so the scheduler and the arm call use the same clock.
    const auto clock = currentClock();
    const auto scheduler = dispatch_detail::TimerScheduler::forClock(clock);
    const auto target = std::make_shared<dispatch_detail::AfterTarget>(*this, std::move(block));
    if (scheduler->arm(target, deadline, *clock)) scheduler->fireDue();
}

}  // namespace qm

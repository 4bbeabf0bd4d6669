#include "agent/endpoint-security/QMESDeadlineTimer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qm {

struct QMESDeadlineTimer::Entry {
    uint64_t deadline = 0;
    std::function<void()> handler;
    // Guarded by the scheduler's mutex.
    bool scheduled = false;
    bool fired = false;
    bool cancelled = false;
    bool running = false;
    std::thread::id runningOn;
    std::multimap<uint64_t, std::shared_ptr<Entry>>::iterator position;
};

// One timer thread per clock, shared by every timer on that clock: arming
// and cancelling are a map insertion and erasure.
class QMESDeadlineTimer::Scheduler {
public:
    // A clock's scheduler lives as long as the process: timers come and go
    // by the thousand, and their thread should not.
    static std::shared_ptr<Scheduler> forClock(const std::shared_ptr<Clock>& clock) {
        static std::mutex registryMutex;
        static std::map<std::shared_ptr<Clock>, std::shared_ptr<Scheduler>> registry;
        std::lock_guard lock(registryMutex);
        auto& slot = registry[clock];
        if (!slot) slot = std::shared_ptr<Scheduler>(new Scheduler(clock));
        return slot;
    }

    ~Scheduler() {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    void schedule(const std::shared_ptr<Entry>& entry) {
        {
            std::lock_guard lock(state_->mutex);
            if (entry->scheduled || entry->fired || entry->cancelled) return;
            entry->scheduled = true;
            entry->position = state_->queue.emplace(entry->deadline, entry);
        }
        state_->wake.notify_all();
    }

    void unschedule(const std::shared_ptr<Entry>& entry) {
        std::lock_guard lock(state_->mutex);
        if (!entry->scheduled) return;
        state_->queue.erase(entry->position);
        entry->scheduled = false;
    }

    // After this returns the handler never starts, and a run on another
    // thread has finished.
    void cancel(const std::shared_ptr<Entry>& entry) {
        std::unique_lock lock(state_->mutex);
        entry->cancelled = true;
        if (entry->scheduled) {
            state_->queue.erase(entry->position);
            entry->scheduled = false;
        }
        if (entry->runningOn != std::this_thread::get_id())
            state_->finished.wait(lock, [&] { return !entry->running; });
    }

private:
    struct State {
        std::shared_ptr<Clock> clock;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable finished;
        std::multimap<uint64_t, std::shared_ptr<Entry>> queue;
        bool stopping = false;
    };

    explicit Scheduler(std::shared_ptr<Clock> clock) : state_(std::make_shared<State>()) {
        state_->clock = std::move(clock);
        std::weak_ptr<State> weak = state_;
        advanceToken_ = state_->clock->addAdvanceObserver([weak] {
            if (auto state = weak.lock()) {
                { std::lock_guard lock(state->mutex); }
                state->wake.notify_all();
            }
        });
        thread_ = std::thread([state = state_] { run(*state); });
    }

    static void run(State& state) {
        std::unique_lock lock(state.mutex);
        while (!state.stopping) {
            if (state.queue.empty()) {
                state.wake.wait(lock);
                continue;
            }
            const uint64_t now = state.clock->uptimeNanoseconds();
            auto first = state.queue.begin();
            if (first->first > now) {
                if (state.clock->isManual()) {
                    state.wake.wait(lock);
                } else {
                    // The system clock is the monotonic clock steady_clock reads.
                    const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(first->first));
                    state.wake.wait_until(lock, due);
                }
                continue;
            }
            std::shared_ptr<Entry> entry = first->second;
            state.queue.erase(first);
            entry->scheduled = false;
            entry->fired = true;
            entry->running = true;
            entry->runningOn = std::this_thread::get_id();
            lock.unlock();
            entry->handler();
            lock.lock();
            entry->running = false;
            entry->runningOn = {};
            state.finished.notify_all();
        }
    }

    std::shared_ptr<State> state_;
    Clock::ObserverToken advanceToken_;
    std::thread thread_;
};

QMESDeadlineTimer::QMESDeadlineTimer(uint64_t machTimeDeadlineNanoseconds,
                                     std::function<void()> deadlineReachedHandler, std::shared_ptr<Clock> clock)
    : scheduler_(Scheduler::forClock(clock)), entry_(std::make_shared<Entry>()) {
    entry_->deadline = machTimeDeadlineNanoseconds;
    entry_->handler = std::move(deadlineReachedHandler);
}

QMESDeadlineTimer::~QMESDeadlineTimer() { scheduler_->cancel(entry_); }

void QMESDeadlineTimer::start() {
    if (suspendCount_ == 0) return;
    if (--suspendCount_ == 0) scheduler_->schedule(entry_);
}

void QMESDeadlineTimer::stop() {
    if (suspendCount_++ == 0) scheduler_->unschedule(entry_);
}

}  // namespace qm

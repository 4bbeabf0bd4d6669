#pragma once

// The machinery behind the dispatch types: worker pool, queue cores and the
// timer schedulers. Only this folder includes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace qm::dispatch_detail {

[[noreturn]] void fatal(const char* message);

struct QueueCore;

// One block of one queue, claimed by the queue and handed to a worker.
struct Job {
    std::shared_ptr<QueueCore> queue;
    DispatchBlock block;
    bool exclusive = false;
};

// Worker threads shared by every queue. A worker blocked inside a dispatch
// wait (sync, group, semaphore) does not count against the target width, so
// a block that waits for another block never starves the pool. Blocks may
// also wait in ways the pool cannot see (a plain mutex, a socket): when work
// is waiting and no worker has taken any for a while, a monitor adds one.
class WorkerPool {
  public:
    static WorkerPool& shared();
    void submit(Job job);
    void enterBlocking();
    void leaveBlocking();

  private:
    WorkerPool();
    void spawnLocked();
    void workerMain();
    void monitorMain();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable monitorWake_;
    std::deque<Job> jobs_;
    int workers_ = 0;
    int idle_ = 0;
    int blocked_ = 0;
    uint64_t taken_ = 0;
    bool monitorStarted_ = false;
    bool monitorWaiting_ = false;
    const int width_;
};

// Marks the calling worker thread as blocked for its lifetime.
class BlockingRegion {
  public:
    BlockingRegion();
    ~BlockingRegion();
    BlockingRegion(const BlockingRegion&) = delete;
    BlockingRegion& operator=(const BlockingRegion&) = delete;

  private:
    bool counted_;
};

struct QueueCore : std::enable_shared_from_this<QueueCore> {
    enum class Role { plain, global, main };

    QueueCore(std::string label, bool concurrent, QualityOfService qos, Role role);

    void submit(DispatchBlock block, bool barrier);
    void sync(void (*invoke)(void*), void* work, bool barrier);
    // Runs a claimed job on a worker, then keeps draining a serial queue for
    // a while so that a busy serial queue does not bounce between threads.
    static void run(Job job);
    // The main run loop: runs one main-queue block if one is ready, waiting
    // up to `wait` for it; returns whether one ran.
    bool runMainOnce(std::chrono::nanoseconds wait);
    bool isCurrent() const;

    const std::string label;
    const bool concurrent;
    const QualityOfService qos;
    const Role role;

  private:
    struct Item {
        DispatchBlock block;
        bool barrier = false;
        std::atomic<bool>* granted = nullptr;  // a waiting sync caller, when set
    };

    bool isExclusive(const Item& item) const { return !concurrent || (item.barrier && role != Role::global); }
    bool canStart(const Item& item) const;
    void pumpLocked();
    void finish(bool exclusive);

    std::mutex mutex_;
    std::condition_variable granted_;  // sync callers and the main loop wait here
    std::deque<Item> items_;
    int running_ = 0;
    bool exclusiveRunning_ = false;
};

std::shared_ptr<QueueCore>& mainQueueCore();

// Runs a block with `queue` marked as current for isCurrent.
class CurrentQueueScope {
  public:
    explicit CurrentQueueScope(const QueueCore* queue);
    ~CurrentQueueScope();
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

  private:
    const QueueCore* previous_;
};

class TimerScheduler;

// Something a TimerScheduler fires. The scheduler keeps it alive while armed
// and calls timerFired outside its own lock.
class TimerTarget {
  public:
    virtual ~TimerTarget() = default;
    virtual void timerFired() = 0;

  private:
    friend class TimerScheduler;
    std::multimap<uint64_t, std::shared_ptr<TimerTarget>>::iterator slot_;
    bool armed_ = false;  // guarded by the scheduler's lock
};

// Every deadline of one time base in one ordered map, so arming and
// cancelling are O(log n). Real clocks share one scheduler with one thread
// that sleeps until the earliest deadline; a manual clock gets a scheduler of
// its own that fires from the clock's advance (on the advancing thread) and
// needs no thread.
class TimerScheduler : public std::enable_shared_from_this<TimerScheduler> {
  public:
    static std::shared_ptr<TimerScheduler> forClock(const std::shared_ptr<Clock>& clock);

    // Arms (or re-arms) the target at the deadline of `clock`, which must be
    // the clock this scheduler was obtained for. Returns true when a manual
    // clock is already past the deadline: the caller then calls fireDue once
    // it holds no lock the target takes.
    [[nodiscard]] bool arm(const std::shared_ptr<TimerTarget>& target, DispatchTime deadline,
                           const Clock& clock);
    void disarm(TimerTarget& target);
    void fireDue();

    explicit TimerScheduler(std::weak_ptr<Clock> manualClock);
    TimerScheduler();

  private:
    uint64_t manualNow() const;
    void threadMain();

    const bool manual_;
    std::weak_ptr<Clock> manualClock_;
    Clock::ObserverToken advanceToken_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<uint64_t, std::shared_ptr<TimerTarget>> deadlines_;
    // The deadline the real-time thread sleeps until; 0 while it is awake.
    uint64_t sleepingUntil_ = 0;
};

// State that threads wait on, with a deadline of the current clock.
struct Waitable {
    std::mutex mutex;
    std::condition_variable condition;
};

// Waits (holding `lock` on waitable's mutex) until `ready` holds or the
// deadline of currentClock() passes; returns whether `ready` holds. A manual
// clock wakes the wait when it advances.
bool waitUntil(const std::shared_ptr<Waitable>& waitable, std::unique_lock<std::mutex>& lock,
               const std::function<bool()>& ready, DispatchTime deadline);

}  // namespace qm::dispatch_detail

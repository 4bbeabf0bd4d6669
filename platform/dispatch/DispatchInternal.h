#pragma once

// The machinery behind the dispatch types: worker pool, queue cores and the
// timer schedulers. Only this folder includes it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/InlineBlock.h"
#include "platform/root/BriefSpin.h"
#include "platform/root/SpinLock.h"

namespace qm::dispatch_detail {

[[noreturn]] void fatal(const char* message);

struct QueueCore;

// One block of one queue: waiting on the queue, then on the pool, then
// running. Nodes are recycled (see WorkNode::make), so neither a queue nor
// the pool allocates per block.
struct WorkNode {
    WorkNode* next = nullptr;
    QueueCore* queue = nullptr;
    std::atomic<bool>* granted = nullptr;  // a waiting sync caller, when set
    bool barrier = false;
    bool exclusive = false;  // claimed to run alone on its queue
    InlineBlock block;

    // A node from the calling thread's cache of released nodes.
    // The block is moved once, into the node: each move of a block is a
    // call through its operations, paid for every block submitted.
    static WorkNode* make(QueueCore* queue, InlineBlock&& block, bool barrier);
    // Back to the cache; the block must already be reset.
    static void release(WorkNode* node);
};
static_assert(sizeof(WorkNode) <= 128, "a queued node should stay within two cache lines");

// A first-in first-out chain of nodes linked through `next`.
struct NodeList {
    WorkNode* head = nullptr;
    WorkNode* tail = nullptr;

    bool empty() const { return head == nullptr; }
    void push(WorkNode* node) {
        node->next = nullptr;
        if (tail)
            tail->next = node;
        else
            head = node;
        tail = node;
    }
    WorkNode* pop() {
        WorkNode* node = head;
        head = node->next;
        if (!head) tail = nullptr;
        node->next = nullptr;
        return node;
    }
};

// Where a parked worker sleeps: a futex word of its own, so that a waker
// picks the very worker it wakes and can count it in as searching before it
// has even woken up. Parkers are never freed (a waker may still touch one
// after its worker left); an exiting worker leaves its parker for the next.
struct Parker {
    std::atomic<uint32_t> woken{0};  // the futex word; set under the pool's idle lock
    Parker* next = nullptr;          // the next parked worker, or the next spare parker
    bool listed = false;             // on the pool's parked stack; guarded by its idle lock
};

// Every kFairnessTick-th take a worker looks at another shard before its
// own, the next one round each time. Only the shard beside its own would not
// do: a shard whose neighbour is fed without pause, and whose own worker is
// busy for long, blocked or gone, would then wait for as long as the load
// lasts. Returns the shard a worker at home shard `home` looks at first for
// its take number `take`.
constexpr unsigned kFairnessTick = 61;
inline size_t firstShardForTake(size_t home, uint64_t take, size_t shardCount) {
    if (shardCount < 2 || take % kFairnessTick != 0) return home % shardCount;
    return (home + 1 + (take / kFairnessTick) % (shardCount - 1)) % shardCount;
}

// Worker threads shared by every queue. A worker blocked inside a dispatch
// wait (sync, group, semaphore) does not count against the target width, so
// a block that waits for another block never starves the pool. Blocks may
// also wait in ways the pool cannot see (a plain mutex, a socket): when work
// is waiting and no worker has taken any for a while, a monitor adds one.
//
// Jobs wait in one shard per worker, each with its own lock: a worker takes
// from its own shard first and from the others when its own is empty, and a
// thread outside the pool spreads its jobs over the shards, so a submitter
// and the workers rarely meet at one lock. A worker out of work searches
// (spins) a little before it parks. A submitter wakes a parked worker only
// when nobody searches; the last searcher to find a job wakes the next one
// before it runs its job, so that under a steady stream of blocks somebody
// is nearly always searching when a block comes, and the wake-up system call
// is paid by a worker rather than by the thread that submitted.
class WorkerPool {
  public:
    static WorkerPool& shared();
    // Hands over `count` claimed nodes chained from `jobs.head`.
    void submit(NodeList jobs, size_t count);
    void enterBlocking();
    void leaveBlocking();
    // Workers looking for jobs or woken to, and workers parked: what a pool
    // at rest is doing, for its tests.
    int searchingWorkers() const { return searching_.load(std::memory_order_acquire); }
    int parkedWorkers() const { return parked_.load(std::memory_order_acquire); }
    // The shards jobs are spread over, for benchmarks of bursts spread over them.
    size_t shardCount() const { return shardCount_; }

  private:
    struct alignas(64) Shard {
        // Held to link or unlink a job: a submitter and the workers meet
        // here for every block.
        SpinLock lock;
        NodeList jobs;
        std::atomic<size_t> size{0};
        std::atomic<uint64_t> taken{0};
    };

    WorkerPool();
    // Returns false when no thread could be started.
    bool spawnLocked();
    void workerMain(size_t home);
    void monitorMain();
    // Sets `backlog` when the shard it took from holds more jobs.
    WorkNode* tryTake(size_t first, bool& backlog);
    // Looks for a job for `length`; the caller counts in searching_.
    WorkNode* search(size_t first, std::chrono::nanoseconds length, bool& backlog);
    bool anyWork() const;
    uint64_t takenSoFar() const;
    // Wakes a parked worker, or starts one while the pool is below its width.
    void wakeOne();
    // Wakes the worker parked last, counted in searching_ on its behalf;
    // returns false when none is parked.
    bool wakeParked();
    // A worker that took a job from a shard with more waiting behind it
    // wakes one more while few search: a burst widens the pool in a few
    // rounds of wake-ups rather than one worker at a time, and the wake-ups
    // are paid by busy workers, not by the submitter.
    void widen();
    // Parks the calling worker, not counted as searching, until a waker picks
    // it (true: it now counts in searching_) or until `timeout` passes with
    // nobody picking it (false: it is off the parked stack again).
    bool park(Parker& parker, std::chrono::nanoseconds timeout);
    // Takes a parker that is on the stack off it; false when a waker took it.
    bool unlist(Parker& parker);
    Parker& takeParker();
    void giveBackParker(Parker& parker);

    const int width_;
    const int maxSpinning_;
    const size_t shardCount_;
    std::unique_ptr<Shard[]> shards_;
    alignas(64) std::atomic<int> searching_{0};
    alignas(64) std::atomic<int> parked_{0};  // workers on parkedStack_
    std::mutex idle_;                         // the parked stack and the spare parkers
    Parker* parkedStack_ = nullptr;           // the worker parked last first
    Parker* spareParkers_ = nullptr;
    alignas(64) std::atomic<int> workers_{0};
    std::atomic<int> blocked_{0};
    std::atomic<bool> monitorParked_{false};
    std::mutex control_;  // starting and ending workers, the monitor
    std::condition_variable monitorWake_;
    size_t nextHome_ = 0;
    bool monitorStarted_ = false;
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
    enum class Role { plain, global, main, ownThread };

    QueueCore(std::string label, bool concurrent, QualityOfService qos, Role role);
    ~QueueCore();
    QueueCore(const QueueCore&) = delete;
    QueueCore& operator=(const QueueCore&) = delete;

    void submit(InlineBlock&& block, bool barrier);
    void sync(void (*invoke)(void*), void* work, bool barrier);
    // Runs a claimed node on a worker, then keeps draining a serial queue for
    // a while so that a busy serial queue does not bounce between threads.
    static void run(WorkNode* node);
    // The main run loop (or the own thread of a queue that has one): runs
    // one of the queue's blocks if one is ready, waiting up to `wait` for
    // it; returns whether one ran.
    bool runMainOnce(std::chrono::nanoseconds wait);
    bool isCurrent() const;
    // The deleter of a plain queue's handles: the queue goes now, or with the
    // last of its blocks still running.
    static void handlesGone(QueueCore* queue);

    const std::string label;
    const bool concurrent;
    const QualityOfService qos;
    const Role role;

  private:
    // Blocks run only by the queue's own loop (the main loop, or the queue's
    // own thread), never handed to the pool.
    bool runsOwnLoop() const { return role == Role::main || role == Role::ownThread; }
    bool isExclusive(bool barrier) const { return !concurrent || (barrier && role != Role::global); }
    bool canStart(bool barrier) const;
    void markStartedLocked(bool exclusive);
    size_t sharedRunning() const { return shared_.load(std::memory_order_acquire) & kSharedCount; }
    // Counts in a block that runs beside others, unless the queue is gated.
    bool tryStartShared();
    void finishShared();
    void finishSharedLocked();
    void pumpLocked();
    // Called with the lock held after a block finished: when nothing runs or
    // waits any more, hands back the queue's hold on itself, to be dropped
    // once the lock is released.
    std::shared_ptr<QueueCore> releaseIfIdleLocked();
    void finish(bool exclusive);

    // Blocks of a concurrent queue that run beside others start and finish
    // without the queue's lock while nothing waits on it and no block runs
    // alone: `shared_` counts them, and carries a gate that closes (under
    // the lock) while something waits or runs alone, sending every start to
    // the lock. The last such block to finish behind a closed gate takes the
    // lock to start what waits. Their queue is kept alive by this count, not
    // by keepAlive_: once every handle is gone (kOrphaned) the last of them
    // deletes it.
    static constexpr uint64_t kSharedCount = 0xffff'ffffull;
    static constexpr uint64_t kGated = 1ull << 32;
    static constexpr uint64_t kOrphaned = 1ull << 33;
    alignas(64) std::atomic<uint64_t> shared_{0};

    alignas(64) std::mutex mutex_;
    std::condition_variable granted_;  // sync callers and the main loop wait here
    NodeList items_;
    // Blocks running alone, and for a serial queue every running block.
    int running_ = 0;
    bool exclusiveRunning_ = false;
    // Held while blocks wait or run, so a queue whose handles are all gone
    // still runs what was submitted to it.
    std::shared_ptr<QueueCore> keepAlive_;
};

std::shared_ptr<QueueCore>& mainQueueCore();

// The hook of a foreign loop that serves the main queue (see
// setMainQueueWakeUp); called after every block queued there.
void wakeForeignMainLoop();
void setForeignMainLoopWakeUp(std::function<void()> wakeUp);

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

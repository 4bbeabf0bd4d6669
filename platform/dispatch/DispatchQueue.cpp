#include "platform/dispatch/DispatchQueue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchInternal.h"
#include "platform/dispatch/RunLoop.h"

namespace qm {

namespace dispatch_detail {

void fatal(const char* message) {
    std::fprintf(stderr, "dispatch: %s\n", message);
    std::abort();
}

namespace {

thread_local bool tlsIsWorker = false;
thread_local const QueueCore* tlsCurrentQueue = nullptr;

// A serial queue keeps its worker for this many blocks in a row before it
// lets other queues' work go first.
constexpr int kSerialBatch = 32;
// Beyond this many threads the pool stops growing, blocked or not.
constexpr int kMaxThreads = 512;
// An idle worker beyond the first few leaves after this long without work.
constexpr auto kIdleExit = std::chrono::seconds(10);
constexpr int kKeptWorkers = 2;
// Waiting work that no worker took for this long gets one more worker.
constexpr auto kStalled = std::chrono::milliseconds(50);
constexpr int kSyncSpins = 400;
// A worker out of work spins this long before it parks: long enough to
// catch the next block of a steady stream, short enough not to burn a core
// for nothing. At most half the workers spin at a time. A worker whose searches
// after a job keep finding the next one is in a steady stream, and a wake-up
// costs a stream more than a spin: it searches longer, up to the longest
// search, until a search finds nothing.
constexpr auto kWorkerSpin = std::chrono::microseconds(20);
constexpr auto kLongestSpin = std::chrono::microseconds(160);

// Released nodes are cached per thread. A thread that mostly releases (a
// worker running what others submit) passes full batches to a shared stock,
// where a thread that mostly makes nodes (a delivery thread) takes them.
constexpr int kNodeBatch = 64;
constexpr size_t kStockedBatches = 64;  // beyond this, released nodes are freed

struct NodeStock {
    std::mutex mutex;
    std::vector<WorkNode*> batches;  // each the head of a chain of kNodeBatch nodes
};

// Never destroyed: threads may release nodes while statics are destroyed.
NodeStock& nodeStock() {
    static NodeStock& stock = *new NodeStock();
    return stock;
}

void freeChain(WorkNode* node) {
    while (node) delete std::exchange(node, node->next);
}

// Trivially destructible, so it can still be read after the flusher below
// has run at thread exit.
struct NodeCache {
    WorkNode* head = nullptr;
    int count = 0;
    bool registered = false;  // the flusher of this thread exists
    bool gone = false;        // the thread is exiting: free nodes directly
};
constinit thread_local NodeCache tlsNodes;

struct NodeCacheFlusher {
    ~NodeCacheFlusher() {
        tlsNodes.gone = true;
        freeChain(std::exchange(tlsNodes.head, nullptr));
        tlsNodes.count = 0;
    }
};
thread_local NodeCacheFlusher tlsNodeFlusher;

NodeCache& nodeCache() {
    NodeCache& cache = tlsNodes;
    if (!cache.registered) {
        cache.registered = true;
        static_cast<void>(&tlsNodeFlusher);  // constructs it, so it runs at thread exit
    }
    return cache;
}

}  // namespace

WorkNode* WorkNode::make(QueueCore* queue, InlineBlock&& block, bool barrier) {
    NodeCache& cache = nodeCache();
    if (!cache.head && !cache.gone) {
        NodeStock& stock = nodeStock();
        std::lock_guard lock(stock.mutex);
        if (!stock.batches.empty()) {
            cache.head = stock.batches.back();
            stock.batches.pop_back();
            cache.count = kNodeBatch;
        }
    }
    WorkNode* node = cache.head;
    if (node) {
        cache.head = node->next;
        --cache.count;
    } else {
        node = new WorkNode;
    }
    node->next = nullptr;
    node->queue = queue;
    node->granted = nullptr;
    node->barrier = barrier;
    node->exclusive = false;
    node->block = std::move(block);
    return node;
}

void WorkNode::release(WorkNode* node) {
    NodeCache& cache = nodeCache();
    if (cache.gone) {
        delete node;
        return;
    }
    node->queue = nullptr;
    node->next = cache.head;
    cache.head = node;
    if (++cache.count < 2 * kNodeBatch) return;
    // Keep one batch, pass the other on.
    WorkNode* last = cache.head;
    for (int i = 1; i < kNodeBatch; ++i) last = last->next;
    WorkNode* batch = cache.head;
    cache.head = last->next;
    last->next = nullptr;
    cache.count -= kNodeBatch;
    {
        NodeStock& stock = nodeStock();
        std::lock_guard lock(stock.mutex);
        if (stock.batches.size() < kStockedBatches) {
            stock.batches.push_back(batch);
            return;
        }
    }
    freeChain(batch);
}

namespace {

// The shard a thread outside the pool puts its next job in. Each such
// thread starts at a shard of its own: threads started together and
// submitting at one rate would otherwise walk the shards in step and meet
// at every shard's lock.
constexpr size_t kNotStarted = SIZE_MAX;
constinit thread_local size_t tlsNextShard = kNotStarted;
std::atomic<size_t> nextSubmitterStart{0};
// A worker's own shard.
thread_local size_t tlsHomeShard = 0;

size_t nextSubmitterShard() {
    if (tlsNextShard == kNotStarted)
        tlsNextShard = nextSubmitterStart.fetch_add(1, std::memory_order_relaxed);
    return tlsNextShard++;
}

}  // namespace

// Workers are detached and may still wait on the pool while static objects
// are destroyed at exit, so the pool itself is never destroyed.
WorkerPool& WorkerPool::shared() {
    static WorkerPool& pool = *new WorkerPool();
    return pool;
}

WorkerPool::WorkerPool()
    : width_(std::max(4, static_cast<int>(std::thread::hardware_concurrency()))),
      // Up to half the pool may be looking for work at once: a burst then
      // finds enough workers awake to take it side by side, where a quarter
      // left its later blocks waiting for one wake-up after another.
      maxSpinning_(std::max(1, width_ / 2)),
      shardCount_(static_cast<size_t>(width_)),
      shards_(std::make_unique<Shard[]>(shardCount_)) {}

void WorkerPool::submit(NodeList jobs, size_t count) {
    const size_t index = tlsIsWorker ? tlsHomeShard : nextSubmitterShard() % shardCount_;
    {
        // Any shard will do: a taken lock's holder may have been preempted,
        // so the next free shard takes the jobs, and only when every lock is
        // taken does this wait for the first.
        std::unique_lock<SpinLock> lock;
        Shard* taken = nullptr;
        for (size_t i = 0; i < shardCount_ && !taken; ++i) {
            Shard& candidate = shards_[(index + i) % shardCount_];
            lock = std::unique_lock(candidate.lock, std::try_to_lock);
            if (lock) taken = &candidate;
        }
        if (!taken) {
            taken = &shards_[index];
            lock = std::unique_lock(taken->lock);
        }
        Shard& shard = *taken;
        if (shard.jobs.empty())
            shard.jobs.head = jobs.head;
        else
            shard.jobs.tail->next = jobs.head;
        shard.jobs.tail = jobs.tail;
        shard.size.store(shard.size.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    }
    // Pairs with the fences of a worker that stops searching or parks: either
    // it sees the job, or this sees it searching or parked.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (searching_.load(std::memory_order_seq_cst) == 0) wakeOne();
    if (monitorParked_.load(std::memory_order_seq_cst)) {
        std::lock_guard lock(control_);
        monitorParked_.store(false, std::memory_order_relaxed);
        monitorWake_.notify_one();
    }
}

void WorkerPool::wakeOne() {
    if (wakeParked()) return;
    // Read after the fence in wakeParked, which pairs with the one in the
    // anyWork of a worker counted out at its idle exit.
    if (workers_.load(std::memory_order_relaxed) - blocked_.load(std::memory_order_relaxed) >= width_) return;
    std::lock_guard lock(control_);
    if (workers_.load(std::memory_order_relaxed) - blocked_.load(std::memory_order_relaxed) < width_ &&
        workers_.load(std::memory_order_relaxed) < kMaxThreads)
        spawnLocked();
}

bool WorkerPool::wakeParked() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_seq_cst) == 0) return false;
    Parker* parker;
    {
        auto lock = lockBriefly(idle_);
        parker = parkedStack_;
        if (!parker) return false;
        parkedStack_ = parker->next;
        parker->listed = false;
        parked_.fetch_sub(1, std::memory_order_relaxed);
        // Counted before it wakes, so that submitters meanwhile do not wake
        // another worker for the same block.
        searching_.fetch_add(1, std::memory_order_seq_cst);
        // Set under the lock: a worker that finds itself off the stack then
        // also finds this set, and clears it only when it lists itself again.
        parker->woken.store(1, std::memory_order_release);
    }
    // The worker may be up and running by now: a late wake-up of its word
    // is one more spurious wake-up for it, which its wait tolerates.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&parker->woken), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
    return true;
}

void WorkerPool::widen() {
    if (parked_.load(std::memory_order_relaxed) != 0 &&
        searching_.load(std::memory_order_relaxed) < maxSpinning_)
        wakeParked();
}

bool WorkerPool::park(Parker& parker, std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (parker.woken.load(std::memory_order_acquire) == 0) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::nanoseconds::zero()) return !unlist(parker);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        timespec relative{};
        relative.tv_sec = static_cast<time_t>(seconds.count());
        relative.tv_nsec = static_cast<long>((left - seconds).count());
        // Returns at once when the word is no longer 0.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&parker.woken), FUTEX_WAIT_PRIVATE, 0, &relative,
                nullptr, 0);
    }
    return true;
}

bool WorkerPool::unlist(Parker& parker) {
    std::lock_guard lock(idle_);
    if (!parker.listed) return false;
    Parker** link = &parkedStack_;
    while (*link != &parker) link = &(*link)->next;
    *link = parker.next;
    parker.listed = false;
    parked_.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

Parker& WorkerPool::takeParker() {
    std::lock_guard lock(idle_);
    if (!spareParkers_) return *new Parker;
    Parker& parker = *std::exchange(spareParkers_, spareParkers_->next);
    parker.next = nullptr;
    return parker;
}

void WorkerPool::giveBackParker(Parker& parker) {
    std::lock_guard lock(idle_);
    parker.next = std::exchange(spareParkers_, &parker);
}

void WorkerPool::enterBlocking() {
    blocked_.fetch_add(1, std::memory_order_seq_cst);
    // The blocked worker's place may go to the work that waits.
    if (anyWork() && searching_.load(std::memory_order_seq_cst) == 0) wakeOne();
}

void WorkerPool::leaveBlocking() {
    blocked_.fetch_sub(1, std::memory_order_relaxed);
}

bool WorkerPool::spawnLocked() {
    try {
        if (!monitorStarted_) {
            std::thread([this] { monitorMain(); }).detach();
            monitorStarted_ = true;
        }
        // A new worker starts out searching.
        searching_.fetch_add(1, std::memory_order_seq_cst);
        const size_t home = nextHome_++ % shardCount_;
        try {
            std::thread([this, home] { workerMain(home); }).detach();
        } catch (...) {
            searching_.fetch_sub(1, std::memory_order_seq_cst);
            throw;
        }
        workers_.fetch_add(1, std::memory_order_relaxed);
        return true;
    } catch (const std::system_error&) {
        if (workers_.load(std::memory_order_relaxed) == 0) fatal("cannot start a worker thread");
        return false;
    }
}

bool WorkerPool::anyWork() const {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (size_t i = 0; i < shardCount_; ++i)
        if (shards_[i].size.load(std::memory_order_relaxed) != 0) return true;
    return false;
}

uint64_t WorkerPool::takenSoFar() const {
    uint64_t taken = 0;
    for (size_t i = 0; i < shardCount_; ++i) taken += shards_[i].taken.load(std::memory_order_relaxed);
    return taken;
}

WorkNode* WorkerPool::tryTake(size_t first, bool& backlog) {
    for (size_t i = 0; i < shardCount_; ++i) {
        Shard& shard = shards_[(first + i) % shardCount_];
        if (shard.size.load(std::memory_order_relaxed) == 0) continue;
        // A worker never waits for a shard's lock: it looks at the next one.
        // A shard passed over while taken is still seen by anyWork, which
        // sends the worker back to search before it can park.
        std::unique_lock lock(shard.lock, std::try_to_lock);
        if (!lock || shard.jobs.empty()) continue;
        WorkNode* job = shard.jobs.pop();
        backlog = !shard.jobs.empty();
        shard.size.store(shard.size.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        shard.taken.store(shard.taken.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return job;
    }
    return nullptr;
}

WorkNode* WorkerPool::search(size_t first, std::chrono::nanoseconds length, bool& backlog) {
    const auto until = std::chrono::steady_clock::now() + length;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (WorkNode* job = tryTake(first, backlog)) return job;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) return nullptr;
    }
}

void WorkerPool::workerMain(size_t home) {
    tlsIsWorker = true;
    tlsHomeShard = home;
    Parker& parker = takeParker();
    uint64_t take = 0;
    bool searching = true;  // counted in searching_ on the worker's behalf
    bool afterJob = false;  // the search to come follows a job, not a wake-up
    std::chrono::nanoseconds searchLength = kWorkerSpin;
    for (;;) {
        if (!searching) {
            const size_t first = firstShardForTake(home, ++take, shardCount_);
            bool backlog = false;
            if (WorkNode* job = tryTake(first, backlog)) {
                if (backlog) widen();
                QueueCore::run(job);
                continue;
            }
            if (searching_.load(std::memory_order_relaxed) < maxSpinning_) {
                searching_.fetch_add(1, std::memory_order_seq_cst);
                searching = true;
                afterJob = true;
            }
        }
        if (searching) {
            bool backlog = false;
            WorkNode* job = search(home, searchLength, backlog);
            searching = false;
            if (!job)
                searchLength = kWorkerSpin;
            else if (afterJob)
                searchLength = std::min<std::chrono::nanoseconds>(2 * searchLength, kLongestSpin);
            afterJob = false;
            const int searchers = searching_.fetch_sub(1, std::memory_order_seq_cst);
            if (job) {
                // The last searcher to get busy hands the search on before it
                // runs its job: to what it did not take, or else to the next
                // block of a stream, which then finds someone searching and
                // leaves its submitter without a wake-up to make. The chain
                // ends with a searcher that finds nothing and parks.
                if (searchers == 1) {
                    if (backlog || anyWork())
                        wakeOne();
                    else
                        wakeParked();
                } else if (backlog) {
                    widen();
                }
                QueueCore::run(job);
                continue;
            }
            // Out of work: the check after listing below picks up what came
            // in while it still counted as searching.
        }
        {
            std::lock_guard lock(idle_);
            parker.woken.store(0, std::memory_order_relaxed);
            parker.next = std::exchange(parkedStack_, &parker);
            parker.listed = true;
            parked_.fetch_add(1, std::memory_order_seq_cst);
        }
        // No job is left with nobody on the way to it. A submitter stores
        // its job, then reads searching_ and then parked_, each behind a
        // sequentially consistent fence; this worker counted itself out of
        // searching_ and into parked_, then looks for jobs behind one. So
        // either this sees the job, or the submitter sees this worker out
        // of searching_ and on the stack. Then, when the submitter sees
        // nobody searching, it wakes a parked worker. When it sees someone
        // searching it leaves the job to them: a searcher that finds nothing
        // looks again behind a fence here, and the last searcher to find a
        // job looks behind one before it runs it (one that is not the last
        // leaves that to those still counted), so the last of them to count
        // itself out sees the job, and comes back for it or wakes another
        // for it (with none parked and the pool at its width, the busy
        // workers look again before they park). A worker taken off the
        // stack is counted in as searching under the idle lock before it
        // wakes, so it is one of those searchers, however late it runs.
        if (anyWork()) {
            if (unlist(parker)) searching_.fetch_add(1, std::memory_order_seq_cst);
            searching = true;
            continue;
        }
        if (park(parker, kIdleExit)) {
            searching = true;
            continue;
        }
        if (anyWork()) {
            searching_.fetch_add(1, std::memory_order_seq_cst);
            searching = true;
            continue;
        }
        std::lock_guard lock(control_);
        if (workers_.load(std::memory_order_relaxed) > kKeptWorkers) {
            // A job submitted since the check above may have found nobody
            // parked and the pool at its width with this worker still in it.
            // Counted out first, then looking once more: either this sees
            // the job, or its submitter sees room for a new worker.
            workers_.fetch_sub(1, std::memory_order_seq_cst);
            if (!anyWork()) {
                giveBackParker(parker);
                return;
            }
            workers_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void WorkerPool::monitorMain() {
    std::unique_lock lock(control_);
    uint64_t takesByNewWorker = 0;  // the worker added last time takes one job at once
    for (;;) {
        monitorParked_.store(true, std::memory_order_seq_cst);
        monitorWake_.wait(lock,
                          [this] { return !monitorParked_.load(std::memory_order_relaxed) || anyWork(); });
        monitorParked_.store(false, std::memory_order_relaxed);
        const uint64_t takenBefore = takenSoFar();
        monitorWake_.wait_until(lock, std::chrono::steady_clock::now() + kStalled, [] { return false; });
        const bool stalled = anyWork() && searching_.load(std::memory_order_seq_cst) == 0 &&
                             takenSoFar() - takenBefore <= takesByNewWorker;
        takesByNewWorker = 0;
        if (stalled && workers_.load(std::memory_order_relaxed) < kMaxThreads) {
            spawnLocked();
            takesByNewWorker = 1;
        }
    }
}

BlockingRegion::BlockingRegion() : counted_(tlsIsWorker) {
    if (counted_) WorkerPool::shared().enterBlocking();
}

BlockingRegion::~BlockingRegion() {
    if (counted_) WorkerPool::shared().leaveBlocking();
}

CurrentQueueScope::CurrentQueueScope(const QueueCore* queue) : previous_(tlsCurrentQueue) {
    tlsCurrentQueue = queue;
}

CurrentQueueScope::~CurrentQueueScope() {
    tlsCurrentQueue = previous_;
}

QueueCore::QueueCore(std::string label, bool concurrent, QualityOfService qos, Role role)
    : label(std::move(label)), concurrent(concurrent), qos(qos), role(role) {}

QueueCore::~QueueCore() {
    // Only the main queue can go with blocks still waiting (at exit, with
    // the main loop no longer running); a sync caller's node is its own.
    while (!items_.empty()) {
        WorkNode* item = items_.pop();
        if (!item->granted) delete item;
    }
}

void QueueCore::handlesGone(QueueCore* queue) {
    const uint64_t before = queue->shared_.fetch_or(kOrphaned, std::memory_order_acq_rel);
    if ((before & kSharedCount) == 0) delete queue;
}

bool QueueCore::isCurrent() const {
    return tlsCurrentQueue == this;
}

// A block that runs alone is counted under the lock; one that runs beside
// others (only a concurrent queue has those) in the shared word.
void QueueCore::markStartedLocked(bool exclusive) {
    if (exclusive) {
        ++running_;
        exclusiveRunning_ = true;
    } else {
        shared_.fetch_add(1, std::memory_order_acq_rel);
    }
}

bool QueueCore::canStart(bool barrier) const {
    if (exclusiveRunning_) return false;
    if (!isExclusive(barrier)) return true;
    return running_ == 0 && sharedRunning() == 0;
}

bool QueueCore::tryStartShared() {
    uint64_t state = shared_.load(std::memory_order_relaxed);
    while (!(state & kGated)) {
        if (shared_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
            return true;
    }
    return false;
}

void QueueCore::finishShared() {
    uint64_t state = shared_.load(std::memory_order_relaxed);
    for (;;) {
        if ((state & kSharedCount) == 1 && (state & kGated)) {
            // The last one out behind a closed gate starts what waits.
            finishSharedLocked();
            return;
        }
        if (shared_.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel,
                                          std::memory_order_relaxed))
            break;
    }
    if ((state & kSharedCount) == 1 && (state & kOrphaned)) delete this;
}

void QueueCore::finishSharedLocked() {
    // This block's count keeps the queue alive up to the decrement below.
    bool last = false;
    {
        std::shared_ptr<QueueCore> released;  // dropped after the lock
        auto lock = lockBriefly(mutex_);
        const uint64_t before = shared_.fetch_sub(1, std::memory_order_acq_rel);
        pumpLocked();
        released = releaseIfIdleLocked();
        last = (before & kSharedCount) == 1 && (before & kOrphaned);
    }
    if (last) delete this;
}

void QueueCore::pumpLocked() {
    if (runsOwnLoop()) {
        // Only the queue's own loop takes blocks off it.
        if (!items_.empty()) granted_.notify_all();
        return;
    }
    // Closed before the count is read, so that no block starts unseen beside
    // one that must run alone.
    if (concurrent && !items_.empty()) shared_.fetch_or(kGated, std::memory_order_acq_rel);
    NodeList claimed;
    size_t count = 0;
    while (!items_.empty() && canStart(items_.head->barrier)) {
        WorkNode* item = items_.pop();
        const bool exclusive = isExclusive(item->barrier);
        markStartedLocked(exclusive);
        if (item->granted) {
            // The node lives on the sync caller's stack: untouched once granted.
            item->granted->store(true, std::memory_order_release);
            granted_.notify_all();
        } else {
            item->exclusive = exclusive;
            claimed.push(item);
            ++count;
        }
    }
    if (concurrent) {
        // Open while nothing waits and nothing runs alone; every change of
        // either passes through here under the lock.
        if (items_.empty() && !exclusiveRunning_)
            shared_.fetch_and(~kGated, std::memory_order_acq_rel);
        else
            shared_.fetch_or(kGated, std::memory_order_acq_rel);
    }
    if (count != 0) WorkerPool::shared().submit(claimed, count);
}

std::shared_ptr<QueueCore> QueueCore::releaseIfIdleLocked() {
    // Blocks running beside others keep the queue through shared_ instead.
    if (running_ != 0 || !items_.empty()) return nullptr;
    return std::move(keepAlive_);
}

void QueueCore::finish(bool exclusive) {
    if (concurrent && !exclusive) {
        finishShared();
        return;
    }
    std::shared_ptr<QueueCore> released;
    auto lock = lockBriefly(mutex_);
    --running_;
    if (exclusive) exclusiveRunning_ = false;
    pumpLocked();
    released = releaseIfIdleLocked();
}

void QueueCore::submit(InlineBlock&& block, bool barrier) {
    if (concurrent && !isExclusive(barrier) && tryStartShared()) {
        WorkNode* node = WorkNode::make(this, std::move(block), barrier);
        NodeList job;
        job.push(node);
        WorkerPool::shared().submit(job, 1);
        return;
    }
    WorkNode* node = WorkNode::make(this, std::move(block), barrier);
    {
        std::shared_ptr<QueueCore> released;  // dropped after the lock; never the last reference
        auto lock = lockBriefly(mutex_);
        // The main queue and the queues with threads of their own live as
        // long as the process.
        if (!keepAlive_ && !runsOwnLoop()) keepAlive_ = shared_from_this();
        items_.push(node);
        pumpLocked();
        // A block that found the gate closed may find the queue idle by now and
        // start at once beside others. Its count keeps the queue, and it finishes
        // without the lock: a hold kept here would never be handed back, and the
        // queue would hold itself after its last handle went.
        released = releaseIfIdleLocked();
    }
    // Outside the queue's lock: the foreign loop's hook may take locks of its own.
    if (role == Role::main) wakeForeignMainLoop();
}

void QueueCore::run(WorkNode* node) {
    QueueCore* const queue = node->queue;
    for (int ran = 1;; ++ran) {
        {
            CurrentQueueScope scope(queue);
            node->block();
        }
        node->block.reset();  // the block's captures go before the queue moves on
        const bool exclusive = node->exclusive;
        if (queue->concurrent && !exclusive) {
            WorkNode::release(node);
            queue->finishShared();
            return;
        }
        std::shared_ptr<QueueCore> released;  // dropped after the lock, last of all
        auto lock = lockBriefly(queue->mutex_);
        --queue->running_;
        if (exclusive) queue->exclusiveRunning_ = false;
        if (exclusive && ran < kSerialBatch && !queue->items_.empty()) {
            const WorkNode& next = *queue->items_.head;
            if (!next.granted && queue->isExclusive(next.barrier) && queue->canStart(next.barrier)) {
                WorkNode* claimed = queue->items_.pop();
                claimed->exclusive = true;
                ++queue->running_;
                queue->exclusiveRunning_ = true;
                lock.unlock();
                WorkNode::release(node);
                node = claimed;
                continue;
            }
        }
        queue->pumpLocked();
        released = queue->releaseIfIdleLocked();
        lock.unlock();
        WorkNode::release(node);
        return;
    }
}

void QueueCore::sync(void (*invoke)(void*), void* work, bool barrier) {
    if (runsOwnLoop()) {
        if (role == Role::main && isMainThread())
            fatal("sync on the main queue from the main thread would wait forever");
        if (role == Role::ownThread && isCurrent())
            fatal("sync on the queue that runs the caller would wait forever");
        std::mutex doneMutex;
        std::condition_variable doneCondition;
        bool done = false;
        submit(InlineBlock([&] {
                   invoke(work);
                   std::lock_guard lock(doneMutex);
                   done = true;
                   doneCondition.notify_all();
               }),
               false);
        BlockingRegion blocking;
        std::unique_lock lock(doneMutex);
        doneCondition.wait(lock, [&] { return done; });
        return;
    }

    const bool exclusive = isExclusive(barrier);
    // An open gate means no block runs alone, so the caller's own block
    // cannot be one that this would wait for.
    if (!(concurrent && !exclusive && tryStartShared())) {
        std::unique_lock lock(mutex_);
        // When the caller runs a block of this queue, an exclusive sync waits
        // for that block, and so does any sync while that block runs alone
        // (only the caller's own block can be the exclusive one running).
        if (isCurrent() && (exclusive || exclusiveRunning_))
            fatal("sync on the queue that runs the caller would wait forever");
        if (concurrent && exclusive) shared_.fetch_or(kGated, std::memory_order_acq_rel);
        if (items_.empty() && canStart(barrier)) {
            markStartedLocked(exclusive);
        } else {
            std::atomic<bool> granted{false};
            WorkNode waiting;
            waiting.queue = this;
            waiting.barrier = barrier;
            waiting.granted = &granted;
            items_.push(&waiting);
            pumpLocked();
            if (!granted.load(std::memory_order_relaxed)) {
                // What holds the queue up is usually a block of a few hundred
                // nanoseconds: spin briefly before paying for a sleep and a wake-up.
                lock.unlock();
                for (int spin = 0; spin < kSyncSpins && !granted.load(std::memory_order_acquire); ++spin)
                    cpuRelax();
                if (!granted.load(std::memory_order_acquire)) {
                    BlockingRegion blocking;
                    lock.lock();
                    granted_.wait(lock, [&] { return granted.load(std::memory_order_relaxed); });
                }
            }
        }
    }
    struct Finish {
        QueueCore* queue;
        bool exclusive;
        ~Finish() { queue->finish(exclusive); }
    } finish{this, exclusive};
    CurrentQueueScope scope(this);
    invoke(work);
}

bool QueueCore::runMainOnce(std::chrono::nanoseconds wait) {
    WorkNode* item = nullptr;
    {
        std::unique_lock lock(mutex_);
        // Only the main thread runs main-queue blocks, so one that runs while
        // another is on the stack runs inside it: a modal loop started by a
        // block keeps serving the main queue, in order.
        const auto ready = [this] { return !items_.empty(); };
        if (!ready()) {
            if (wait <= std::chrono::nanoseconds::zero()) return false;
            if (!granted_.wait_for(lock, wait, ready)) return false;
        }
        item = items_.pop();
        ++running_;
        exclusiveRunning_ = true;
    }
    {
        CurrentQueueScope scope(this);
        item->block();
    }
    item->block.reset();
    WorkNode::release(item);
    std::shared_ptr<QueueCore> released;
    std::lock_guard lock(mutex_);
    exclusiveRunning_ = --running_ != 0;
    released = releaseIfIdleLocked();
    return true;
}

namespace {

struct ForeignMainLoop {
    std::mutex mutex;
    std::function<void()> wakeUp;
};

ForeignMainLoop& foreignMainLoop() {
    // Never destroyed: a pool worker may still queue a main block while the
    // process runs its static destructors.
    static auto* loop = new ForeignMainLoop;
    return *loop;
}

}  // namespace

void wakeForeignMainLoop() {
    auto& loop = foreignMainLoop();
    // Held while calling, so that once the hook is replaced the old one is
    // never called again.
    std::lock_guard lock(loop.mutex);
    if (loop.wakeUp) loop.wakeUp();
}

void setForeignMainLoopWakeUp(std::function<void()> wakeUp) {
    auto& loop = foreignMainLoop();
    std::lock_guard lock(loop.mutex);
    loop.wakeUp = std::move(wakeUp);
}

std::shared_ptr<QueueCore>& mainQueueCore() {
    // Never destroyed, like the global queue: a pool worker may still submit
    // to the main queue while the process runs its static destructors.
    static auto* core = new std::shared_ptr<QueueCore>(std::make_shared<QueueCore>(
        "com.quillmark.main-thread", false, QualityOfService::userInteractive, QueueCore::Role::main));
    return *core;
}

}  // namespace dispatch_detail

using dispatch_detail::QueueCore;

DispatchTime DispatchTime::now() {
    return now(*currentClock());
}
DispatchTime DispatchTime::now(const Clock& clock) {
    return DispatchTime{clock.uptimeNanoseconds()};
}

std::chrono::nanoseconds dispatchSeconds(double seconds) {
    if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
    const double nanoseconds = seconds * 1e9;
    if (nanoseconds >= 9.2e18) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(nanoseconds)));
}

DispatchQueue::DispatchQueue(std::string label, Kind kind, QualityOfService qos)
    : core_(new QueueCore(std::move(label), kind == Kind::concurrent, qos, QueueCore::Role::plain),
            &QueueCore::handlesGone) {}

DispatchQueue DispatchQueue::withOwnThread(std::string label, QualityOfService qos) {
    // Never destroyed: its thread serves it until the process ends.
    auto* core = new std::shared_ptr<QueueCore>(
        std::make_shared<QueueCore>(std::move(label), false, qos, QueueCore::Role::ownThread));
    std::thread([core = *core] {
        for (;;) core->runMainOnce(std::chrono::hours(1));
    }).detach();
    return DispatchQueue(*core);
}

DispatchQueue DispatchQueue::main() {
    return DispatchQueue(dispatch_detail::mainQueueCore());
}

DispatchQueue DispatchQueue::global(QualityOfService) {
    // Never destroyed: its blocks hold no reference to it and may still be
    // finishing on workers while statics are destroyed at exit.
    static const auto& core = *new std::shared_ptr<QueueCore>(std::make_shared<QueueCore>(
        "com.quillmark.global", true, QualityOfService::defaultClass, QueueCore::Role::global));
    return DispatchQueue(core);
}

const std::string& DispatchQueue::label() const {
    return core_->label;
}
QualityOfService DispatchQueue::qualityOfService() const {
    return core_->qos;
}
bool DispatchQueue::isConcurrent() const {
    return core_->concurrent;
}
bool DispatchQueue::isCurrent() const {
    return core_->isCurrent();
}

void DispatchQueue::async(DispatchBlock block) const {
    core_->submit(dispatch_detail::InlineBlock(std::move(block)), false);
}
void DispatchQueue::asyncBarrier(DispatchBlock block) const {
    core_->submit(dispatch_detail::InlineBlock(std::move(block)), true);
}
void DispatchQueue::submit(dispatch_detail::InlineBlock block, bool barrier) const {
    core_->submit(std::move(block), barrier);
}

void DispatchQueue::syncRaw(void (*invoke)(void*), void* work, bool barrier) const {
    core_->sync(invoke, work, barrier);
}

}  // namespace qm

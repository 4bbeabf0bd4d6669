#include "platform/dispatch/DispatchQueue.h"

#include <unistd.h>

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
// for nothing. Only a few workers spin at a time.
constexpr auto kWorkerSpin = std::chrono::microseconds(20);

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

WorkNode* WorkNode::make(QueueCore* queue, InlineBlock block, bool barrier) {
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

// Workers are detached and may still wait on the pool while static objects
// are destroyed at exit, so the pool itself is never destroyed.
WorkerPool& WorkerPool::shared() {
    static WorkerPool& pool = *new WorkerPool();
    return pool;
}

WorkerPool::WorkerPool()
    : width_(std::max(4, static_cast<int>(std::thread::hardware_concurrency()))),
      maxSpinning_(std::max(1, width_ / 4)) {}

void WorkerPool::submit(NodeList jobs, size_t count) {
    int wakeWorkers = 0;
    bool wakeMonitor = false;
    {
        auto lock = lockBriefly(mutex_);
        if (jobs_.empty())
            jobs_.head = jobs.head;
        else
            jobs_.tail->next = jobs.head;
        jobs_.tail = jobs.tail;
        wakeMonitor = monitorWaiting_ && queued_ == 0;
        queued_ += count;
        queuedHint_.store(queued_, std::memory_order_relaxed);
        // Wake parked workers, or start new ones, only for the jobs that the
        // workers already looking will not take.
        while (static_cast<size_t>(looking_) < queued_) {
            if (sleeping_ > 0) {
                --sleeping_;
                ++wakeups_;
                ++looking_;
                ++wakeWorkers;
            } else if (workers_ - blocked_ >= width_ || workers_ >= kMaxThreads || !spawnLocked()) {
                break;
            }
        }
    }
    // Woken outside the lock, so the worker does not wake into a held mutex.
    for (; wakeWorkers > 0; --wakeWorkers) wake_.notify_one();
    if (wakeMonitor) monitorWake_.notify_one();
}

void WorkerPool::enterBlocking() {
    std::lock_guard lock(mutex_);
    ++blocked_;
    if (static_cast<size_t>(looking_ + sleeping_) < queued_ && workers_ - blocked_ < width_ &&
        workers_ < kMaxThreads)
        spawnLocked();
}

void WorkerPool::leaveBlocking() {
    std::lock_guard lock(mutex_);
    --blocked_;
}

bool WorkerPool::spawnLocked() {
    try {
        if (!monitorStarted_) {
            std::thread([this] { monitorMain(); }).detach();
            monitorStarted_ = true;
        }
        std::thread([this] { workerMain(); }).detach();
        ++workers_;
        ++looking_;  // a new worker looks before it parks
        return true;
    } catch (const std::system_error&) {
        if (workers_ == 0) fatal("cannot start a worker thread");
        return false;
    }
}

bool WorkerPool::spinForWork() const {
    const auto until = std::chrono::steady_clock::now() + kWorkerSpin;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (queuedHint_.load(std::memory_order_relaxed) != 0) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

void WorkerPool::workerMain() {
    tlsIsWorker = true;
    auto lock = lockBriefly(mutex_);
    // Here the worker is counted in looking_ whenever it holds the lock.
    for (;;) {
        if (!jobs_.empty()) {
            WorkNode* job = jobs_.pop();
            queuedHint_.store(--queued_, std::memory_order_relaxed);
            --looking_;
            ++taken_;
            lock.unlock();
            QueueCore::run(job);
            lockBriefly(lock);
            ++looking_;
            continue;
        }
        if (spinning_ < maxSpinning_) {
            ++spinning_;
            lock.unlock();
            spinForWork();
            lockBriefly(lock);
            --spinning_;
            if (!jobs_.empty()) continue;
        }
        --looking_;
        ++sleeping_;
        if (wake_.wait_for(lock, kIdleExit, [this] { return wakeups_ > 0; })) {
            --wakeups_;  // the waker counted this worker as looking again
            continue;
        }
        --sleeping_;
        if (workers_ > kKeptWorkers) {
            --workers_;
            return;
        }
        ++looking_;
    }
}

void WorkerPool::monitorMain() {
    std::unique_lock lock(mutex_);
    uint64_t takesByNewWorker = 0;  // the worker added last time takes one job at once
    for (;;) {
        monitorWaiting_ = true;
        monitorWake_.wait(lock, [this] { return queued_ != 0; });
        monitorWaiting_ = false;
        const uint64_t takenBefore = taken_;
        monitorWake_.wait_until(lock, std::chrono::steady_clock::now() + kStalled, [] { return false; });
        const bool stalled =
            queued_ != 0 && looking_ == 0 && sleeping_ == 0 && taken_ - takenBefore <= takesByNewWorker;
        takesByNewWorker = 0;
        if (stalled && workers_ < kMaxThreads) {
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

bool QueueCore::isCurrent() const {
    return tlsCurrentQueue == this;
}

bool QueueCore::canStart(bool barrier) const {
    if (exclusiveRunning_) return false;
    return isExclusive(barrier) ? running_ == 0 : true;
}

void QueueCore::pumpLocked() {
    if (role == Role::main) {
        // Only the main run loop takes blocks off the main queue.
        if (!items_.empty() && running_ == 0) granted_.notify_all();
        return;
    }
    NodeList claimed;
    size_t count = 0;
    while (!items_.empty() && canStart(items_.head->barrier)) {
        WorkNode* item = items_.pop();
        const bool exclusive = isExclusive(item->barrier);
        ++running_;
        if (exclusive) exclusiveRunning_ = true;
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
    if (count != 0) WorkerPool::shared().submit(claimed, count);
}

std::shared_ptr<QueueCore> QueueCore::releaseIfIdleLocked() {
    if (running_ != 0 || !items_.empty()) return nullptr;
    return std::move(keepAlive_);
}

void QueueCore::finish(bool exclusive) {
    std::shared_ptr<QueueCore> released;
    auto lock = lockBriefly(mutex_);
    --running_;
    if (exclusive) exclusiveRunning_ = false;
    pumpLocked();
    released = releaseIfIdleLocked();
}

void QueueCore::submit(InlineBlock block, bool barrier) {
    WorkNode* node = WorkNode::make(this, std::move(block), barrier);
    auto lock = lockBriefly(mutex_);
    // The main queue lives as long as the process.
    if (!keepAlive_ && role != Role::main) keepAlive_ = shared_from_this();
    items_.push(node);
    pumpLocked();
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
    if (role == Role::main) {
        if (isMainThread()) fatal("sync on the main queue from the main thread would wait forever");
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
    {
        std::unique_lock lock(mutex_);
        // When the caller runs a block of this queue, an exclusive sync waits
        // for that block, and so does any sync while that block runs alone
        // (only the caller's own block can be the exclusive one running).
        if (isCurrent() && (exclusive || exclusiveRunning_))
            fatal("sync on the queue that runs the caller would wait forever");
        if (items_.empty() && canStart(barrier)) {
            ++running_;
            if (exclusive) exclusiveRunning_ = true;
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
        const auto ready = [this] { return !items_.empty() && running_ == 0; };
        if (!ready()) {
            if (wait <= std::chrono::nanoseconds::zero()) return false;
            if (!granted_.wait_for(lock, wait, ready)) return false;
        }
        item = items_.pop();
        running_ = 1;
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
    running_ = 0;
    exclusiveRunning_ = false;
    released = releaseIfIdleLocked();
    return true;
}

std::shared_ptr<QueueCore>& mainQueueCore() {
    static auto core = std::make_shared<QueueCore>("com.quillmark.main-thread", false,
                                                   QualityOfService::userInteractive, QueueCore::Role::main);
    return core;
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
    : core_(std::make_shared<QueueCore>(std::move(label), kind == Kind::concurrent, qos,
                                        QueueCore::Role::plain)) {}

DispatchQueue DispatchQueue::main() {
    return DispatchQueue(dispatch_detail::mainQueueCore());
}

DispatchQueue DispatchQueue::global(QualityOfService) {
    static const auto core = std::make_shared<QueueCore>(
        "com.quillmark.global", true, QualityOfService::defaultClass, QueueCore::Role::global);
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

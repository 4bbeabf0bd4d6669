#include "platform/dispatch/DispatchQueue.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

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

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

}  // namespace

// Workers are detached and may still wait on the pool while static objects
// are destroyed at exit, so the pool itself is never destroyed.
WorkerPool& WorkerPool::shared() {
    static WorkerPool& pool = *new WorkerPool();
    return pool;
}

WorkerPool::WorkerPool() : width_(std::max(4, static_cast<int>(std::thread::hardware_concurrency()))) {}

void WorkerPool::submit(Job job) {
    bool wakeWorker = false;
    bool wakeMonitor = false;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        wakeMonitor = monitorWaiting_ && jobs_.size() == 1;
        // An idle worker counts as idle until it has woken, so a burst of
        // jobs sees the same idle workers again and again: grow the pool
        // while the waiting jobs outnumber them.
        wakeWorker = idle_ > 0;
        if (static_cast<size_t>(idle_) < jobs_.size() && workers_ - blocked_ < width_ &&
            workers_ < kMaxThreads)
            spawnLocked();
    }
    // Woken outside the lock, so the worker does not wake into a held mutex.
    if (wakeWorker) wake_.notify_one();
    if (wakeMonitor) monitorWake_.notify_one();
}

void WorkerPool::enterBlocking() {
    std::lock_guard lock(mutex_);
    ++blocked_;
    if (static_cast<size_t>(idle_) < jobs_.size() && workers_ - blocked_ < width_ && workers_ < kMaxThreads)
        spawnLocked();
}

void WorkerPool::leaveBlocking() {
    std::lock_guard lock(mutex_);
    --blocked_;
}

void WorkerPool::spawnLocked() {
    try {
        if (!monitorStarted_) {
            std::thread([this] { monitorMain(); }).detach();
            monitorStarted_ = true;
        }
        std::thread([this] { workerMain(); }).detach();
        ++workers_;
    } catch (const std::system_error&) {
        if (workers_ == 0) fatal("cannot start a worker thread");
    }
}

void WorkerPool::workerMain() {
    tlsIsWorker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            const bool woken = wake_.wait_for(lock, kIdleExit, [this] { return !jobs_.empty(); });
            --idle_;
            if (!woken && workers_ > kKeptWorkers) {
                --workers_;
                return;
            }
            continue;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++taken_;
        lock.unlock();
        QueueCore::run(std::move(job));
        lock.lock();
    }
}

void WorkerPool::monitorMain() {
    std::unique_lock lock(mutex_);
    uint64_t takesByNewWorker = 0;  // the worker added last time takes one job at once
    for (;;) {
        monitorWaiting_ = true;
        monitorWake_.wait(lock, [this] { return !jobs_.empty(); });
        monitorWaiting_ = false;
        const uint64_t takenBefore = taken_;
        monitorWake_.wait_until(lock, std::chrono::steady_clock::now() + kStalled, [] { return false; });
        const bool stalled = !jobs_.empty() && idle_ == 0 && taken_ - takenBefore <= takesByNewWorker;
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

bool QueueCore::isCurrent() const {
    return tlsCurrentQueue == this;
}

bool QueueCore::canStart(const Item& item) const {
    if (exclusiveRunning_) return false;
    return isExclusive(item) ? running_ == 0 : true;
}

void QueueCore::pumpLocked() {
    if (role == Role::main) {
        // Only the main run loop takes blocks off the main queue.
        if (!items_.empty() && running_ == 0) granted_.notify_all();
        return;
    }
    while (!items_.empty() && canStart(items_.front())) {
        Item item = std::move(items_.front());
        items_.pop_front();
        const bool exclusive = isExclusive(item);
        ++running_;
        if (exclusive) exclusiveRunning_ = true;
        if (item.granted) {
            item.granted->store(true, std::memory_order_release);
            granted_.notify_all();
        } else {
            WorkerPool::shared().submit(Job{shared_from_this(), std::move(item.block), exclusive});
        }
    }
}

void QueueCore::finish(bool exclusive) {
    std::lock_guard lock(mutex_);
    --running_;
    if (exclusive) exclusiveRunning_ = false;
    pumpLocked();
}

void QueueCore::submit(DispatchBlock block, bool barrier) {
    std::lock_guard lock(mutex_);
    items_.push_back(Item{std::move(block), barrier, nullptr});
    pumpLocked();
}

void QueueCore::run(Job job) {
    const std::shared_ptr<QueueCore> queue = std::move(job.queue);
    for (int ran = 1;; ++ran) {
        {
            CurrentQueueScope scope(queue.get());
            job.block();
        }
        job.block = nullptr;  // the block's captures go before the queue moves on
        std::lock_guard lock(queue->mutex_);
        --queue->running_;
        if (job.exclusive) queue->exclusiveRunning_ = false;
        if (job.exclusive && ran < kSerialBatch && !queue->items_.empty()) {
            Item& next = queue->items_.front();
            if (!next.granted && queue->isExclusive(next) && queue->canStart(next)) {
                job.block = std::move(next.block);
                queue->items_.pop_front();
                ++queue->running_;
                queue->exclusiveRunning_ = true;
                continue;
            }
        }
        queue->pumpLocked();
        return;
    }
}

void QueueCore::sync(void (*invoke)(void*), void* work, bool barrier) {
    if (role == Role::main) {
        if (isMainThread()) fatal("sync on the main queue from the main thread would wait forever");
        std::mutex doneMutex;
        std::condition_variable doneCondition;
        bool done = false;
        submit(
            [&] {
                invoke(work);
                std::lock_guard lock(doneMutex);
                done = true;
                doneCondition.notify_all();
            },
            false);
        BlockingRegion blocking;
        std::unique_lock lock(doneMutex);
        doneCondition.wait(lock, [&] { return done; });
        return;
    }

    const bool exclusive = isExclusive(Item{nullptr, barrier, nullptr});
    {
        std::unique_lock lock(mutex_);
        // When the caller runs a block of this queue, an exclusive sync waits
        // for that block, and so does any sync while that block runs alone
        // (only the caller's own block can be the exclusive one running).
        if (isCurrent() && (exclusive || exclusiveRunning_))
            fatal("sync on the queue that runs the caller would wait forever");
        if (items_.empty() && canStart(Item{nullptr, barrier, nullptr})) {
            ++running_;
            if (exclusive) exclusiveRunning_ = true;
        } else {
            std::atomic<bool> granted{false};
            items_.push_back(Item{nullptr, barrier, &granted});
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
    Item item;
    {
        std::unique_lock lock(mutex_);
        const auto ready = [this] { return !items_.empty() && running_ == 0; };
        if (!ready()) {
            if (wait <= std::chrono::nanoseconds::zero()) return false;
            if (!granted_.wait_for(lock, wait, ready)) return false;
        }
        item = std::move(items_.front());
        items_.pop_front();
        running_ = 1;
        exclusiveRunning_ = true;
    }
    {
        CurrentQueueScope scope(this);
        item.block();
    }
    item.block = nullptr;
    std::lock_guard lock(mutex_);
    running_ = 0;
    exclusiveRunning_ = false;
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
    core_->submit(std::move(block), false);
}
void DispatchQueue::asyncBarrier(DispatchBlock block) const {
    core_->submit(std::move(block), true);
}

void DispatchQueue::syncRaw(void (*invoke)(void*), void* work, bool barrier) const {
    core_->sync(invoke, work, barrier);
}

}  // namespace qm

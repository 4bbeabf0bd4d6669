#include "agent/endpoint-security/QMESDeadlineGuard.h"

#include <algorithm>
#include <utility>

#include "agent/endpoint-security/QMESMessage.h"

namespace qm {
namespace {

constexpr size_t kNotWatched = QMESAuthMessage::kNotGuarded;

}  // namespace

DispatchQueue QMESDeadlineGuard::answeringQueue() {
    static const DispatchQueue queue =
        DispatchQueue::withOwnThread("com.quillmark.agent.endpoint-security.deadline-guards");
    return queue;
}

std::shared_ptr<QMESDeadlineGuard> QMESDeadlineGuard::create(std::shared_ptr<Clock> clock,
                                                             DispatchQueue queue) {
    std::shared_ptr<QMESDeadlineGuard> guard(new QMESDeadlineGuard(std::move(clock), std::move(queue)));
    guard->timer_.setEventHandler([weak = std::weak_ptr<QMESDeadlineGuard>(guard)] {
        if (auto alive = weak.lock()) alive->timerFired();
    });
    guard->timer_.resume();
    return guard;
}

QMESDeadlineGuard::QMESDeadlineGuard(std::shared_ptr<Clock> clock, DispatchQueue queue)
    : clock_(std::move(clock)), timer_(std::move(queue), clock_) {}

QMESDeadlineGuard::~QMESDeadlineGuard() {
    // Every message holds its guard, so none is watched any more.
    timer_.cancel();
}

size_t QMESDeadlineGuard::watchedCount() const {
    size_t count = 0;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.lock);
        count += shard.heap.size();
    }
    return count;
}

void QMESDeadlineGuard::arm(QMESAuthMessage& message, uint64_t guardTime) {
    if (message.guardIndex_ != kNotWatched) disarm(message);
    // A message that comes in with its guard time already past is answered
    // here, before any decider sees it: its decider then learns at once that
    // its verdict cannot be the answer, rather than racing a timer it would
    // lose on most runs and win on a few.
    if (guardTime <= clock_->uptimeNanoseconds()) {
        message.deadlineReached();
        return;
    }
    // An arming thread (in the agent, the client's one delivery thread)
    // spreads its messages round the heaps by a count of its own rather than
    // one shared with other threads.
    thread_local size_t nextShard = 0;
    const size_t index = nextShard++ % kShards;
    {
        Shard& shard = shards_[index];
        const std::lock_guard lock(shard.lock);
        message.guardShard_ = index;
        message.guarded_.store(true, std::memory_order_relaxed);
        auto& heap = shard.heap;
        heap.push_back({guardTime, &message});
        const size_t last = heap.size() - 1;
        message.guardIndex_ = last;
        // Deadlines come in nearly rising order: a message whose parent is
        // due no later stays where it was put, without a heap step.
        if (last != 0 && heap[(last - 1) / 2].guardTime > guardTime) siftUpLocked(shard, last);
    }
    // Read after the message is in its heap: a timer that fires meanwhile
    // marks itself unset before it looks through the heaps, so either it
    // finds this message or this sees it unset and sets it again.
    if (guardTime < scheduledFor_.load(std::memory_order_seq_cst)) scheduleNoLaterThan(guardTime);
}

void QMESDeadlineGuard::disarm(QMESAuthMessage& message) {
    // The shard was set when the message was armed, before any other thread
    // could reach it.
    Shard& shard = shards_[message.guardShard_];
    const std::lock_guard lock(shard.lock);
    // The timer stays where it is: at worst it fires once early and moves on.
    if (message.guardIndex_ != kNotWatched) removeAtLocked(shard, message.guardIndex_);
}

void QMESDeadlineGuard::scheduleNoLaterThan(uint64_t at) {
    std::lock_guard lock(timerMutex_);
    if (at >= scheduledFor_.load(std::memory_order_relaxed)) return;
    scheduledFor_.store(at, std::memory_order_seq_cst);
    timer_.schedule(DispatchTime{at});
}

void QMESDeadlineGuard::timerFired() {
    {
        std::lock_guard lock(timerMutex_);
        scheduledFor_.store(UINT64_MAX, std::memory_order_seq_cst);
    }
    std::vector<std::shared_ptr<QMESAuthMessage>> due;
    uint64_t earliest = UINT64_MAX;
    const uint64_t now = clock_->uptimeNanoseconds();
    for (Shard& shard : shards_) {
        std::lock_guard lock(shard.lock);
        auto& heap = shard.heap;
        while (!heap.empty() && heap.front().guardTime <= now) {
            // A message whose last holder is letting go answers on its way
            // out. Its holder is taken before the message leaves the heap:
            // until then its destructor waits for this lock.
            auto alive = heap.front().message->self_.lock();
            removeAtLocked(shard, 0);
            if (alive) due.push_back(std::move(alive));
        }
        if (!heap.empty()) earliest = std::min(earliest, heap.front().guardTime);
    }
    if (earliest != UINT64_MAX) scheduleNoLaterThan(earliest);
    for (const auto& message : due) message->deadlineReached();
}

void QMESDeadlineGuard::placeLocked(Shard& shard, size_t index, Entry entry) {
    shard.heap[index] = entry;
    entry.message->guardIndex_ = index;
}

size_t QMESDeadlineGuard::siftUpLocked(Shard& shard, size_t index) {
    auto& heap = shard.heap;
    const Entry moving = heap[index];
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (heap[parent].guardTime <= moving.guardTime) break;
        placeLocked(shard, index, heap[parent]);
        index = parent;
    }
    placeLocked(shard, index, moving);
    return index;
}

void QMESDeadlineGuard::siftDownLocked(Shard& shard, size_t index) {
    auto& heap = shard.heap;
    const Entry moving = heap[index];
    const size_t size = heap.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && heap[child + 1].guardTime < heap[child].guardTime) ++child;
        if (moving.guardTime <= heap[child].guardTime) break;
        placeLocked(shard, index, heap[child]);
        index = child;
    }
    placeLocked(shard, index, moving);
}

void QMESDeadlineGuard::removeAtLocked(Shard& shard, size_t index) {
    auto& heap = shard.heap;
    heap[index].message->guardIndex_ = kNotWatched;
    heap[index].message->guarded_.store(false, std::memory_order_release);
    const Entry last = heap.back();
    heap.pop_back();
    if (index == heap.size()) return;
    placeLocked(shard, index, last);
    siftDownLocked(shard, siftUpLocked(shard, index));
}

}  // namespace qm

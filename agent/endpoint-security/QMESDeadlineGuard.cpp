#include "agent/endpoint-security/QMESDeadlineGuard.h"

#include <utility>

#include "agent/endpoint-security/QMESMessage.h"

namespace qm {
namespace {

constexpr size_t kNotWatched = QMESAuthMessage::kNotGuarded;

// The delivery thread arms and the routing threads disarm, each holding the
// lock for a heap step: a thread that finds it taken spins a moment rather
// than sleeping and being woken for every message.
std::unique_lock<std::mutex> lockBriefly(std::mutex& mutex) {
    std::unique_lock lock(mutex, std::try_to_lock);
    for (int spin = 0; spin < 64 && !lock.owns_lock(); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        lock.try_lock();
    }
    if (!lock.owns_lock()) lock.lock();
    return lock;
}

}  // namespace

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
    std::lock_guard lock(mutex_);
    return heap_.size();
}

void QMESDeadlineGuard::arm(QMESAuthMessage& message, uint64_t guardTime) {
    const auto lock = lockBriefly(mutex_);
    if (message.guardIndex_ != kNotWatched) removeAtLocked(message.guardIndex_);
    message.guardTime_ = guardTime;
    message.guarded_.store(true, std::memory_order_relaxed);
    heap_.push_back(&message);
    message.guardIndex_ = heap_.size() - 1;
    siftUpLocked(heap_.size() - 1);
    if (guardTime < scheduledFor_) scheduleLocked(guardTime);
}

void QMESDeadlineGuard::disarm(QMESAuthMessage& message) {
    const auto lock = lockBriefly(mutex_);
    // The timer stays where it is: at worst it fires once early and moves on.
    if (message.guardIndex_ != kNotWatched) removeAtLocked(message.guardIndex_);
}

void QMESDeadlineGuard::scheduleLocked(uint64_t at) {
    scheduledFor_ = at;
    timer_.schedule(DispatchTime{at});
}

void QMESDeadlineGuard::timerFired() {
    std::vector<std::shared_ptr<QMESAuthMessage>> due;
    {
        std::lock_guard lock(mutex_);
        const uint64_t now = clock_->uptimeNanoseconds();
        while (!heap_.empty() && heap_.front()->guardTime_ <= now) {
            // A message whose last holder is letting go answers on its way
            // out. Its holder is taken before the message leaves the heap:
            // until then its destructor waits for this lock.
            auto alive = heap_.front()->self_.lock();
            removeAtLocked(0);
            if (alive) due.push_back(std::move(alive));
        }
        if (heap_.empty())
            scheduledFor_ = UINT64_MAX;
        else
            scheduleLocked(heap_.front()->guardTime_);
    }
    for (const auto& message : due) message->deadlineReached();
}

void QMESDeadlineGuard::placeLocked(size_t index, QMESAuthMessage* message) {
    heap_[index] = message;
    message->guardIndex_ = index;
}

void QMESDeadlineGuard::siftUpLocked(size_t index) {
    QMESAuthMessage* moving = heap_[index];
    while (index > 0) {
        const size_t parent = (index - 1) / 2;
        if (heap_[parent]->guardTime_ <= moving->guardTime_) break;
        placeLocked(index, heap_[parent]);
        index = parent;
    }
    placeLocked(index, moving);
}

void QMESDeadlineGuard::siftDownLocked(size_t index) {
    QMESAuthMessage* moving = heap_[index];
    const size_t size = heap_.size();
    for (;;) {
        size_t child = 2 * index + 1;
        if (child >= size) break;
        if (child + 1 < size && heap_[child + 1]->guardTime_ < heap_[child]->guardTime_) ++child;
        if (moving->guardTime_ <= heap_[child]->guardTime_) break;
        placeLocked(index, heap_[child]);
        index = child;
    }
    placeLocked(index, moving);
}

void QMESDeadlineGuard::removeAtLocked(size_t index) {
    heap_[index]->guardIndex_ = kNotWatched;
    heap_[index]->guarded_.store(false, std::memory_order_release);
    QMESAuthMessage* last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) return;
    placeLocked(index, last);
    siftUpLocked(index);
    siftDownLocked(last->guardIndex_);
}

}  // namespace qm

#include "agent/endpoint-security/QMUserWorkLanes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/Logger.h"

namespace qm {

namespace {

constexpr uint64_t kLaneNanosecondsPerSecond = 1'000'000'000;
constexpr uint64_t kLaneLogWindowNanoseconds =
    std::chrono::duration_cast<std::chrono::nanoseconds>(QMUserWorkLanes::kLogWindow).count();
// A measurement of work shorter than this says more about the scheduler
// than about the rate.
constexpr uint64_t kLaneShortestMeasured = 1'000'000;

thread_local QMUserWorkLanes::Decision* tlsLaneDecision = nullptr;

uint64_t laneNanosecondsFor(uint64_t bytes, double bytesPerSecond) {
    return static_cast<uint64_t>(static_cast<double>(bytes) / bytesPerSecond *
                                 static_cast<double>(kLaneNanosecondsPerSecond));
}

void logLaneRefusals(uid_t uid, uint64_t count) {
    Logger::shared()->info(std::to_string(count) + " decisions of uid " + std::to_string(uid) +
                           " judged without their hash: too much work in flight");
}

}  // namespace

std::shared_ptr<QMUserWorkLanes> QMUserWorkLanes::create(std::shared_ptr<Clock> clock) {
    std::shared_ptr<QMUserWorkLanes> lanes(new QMUserWorkLanes(std::move(clock)));
    lanes->flushTimer_.setEventHandler([weak = std::weak_ptr<QMUserWorkLanes>(lanes)] {
        if (const auto alive = weak.lock()) alive->flushLogs();
    });
    lanes->flushTimer_.resume();
    return lanes;
}

QMUserWorkLanes::QMUserWorkLanes(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      logQueue_("com.quillmark.agent.endpoint-security.user-work-lanes.log", DispatchQueue::Kind::serial,
                QualityOfService::utility),
      flushTimer_(logQueue_, clock_) {}

QMUserWorkLanes::~QMUserWorkLanes() {
    flushTimer_.cancel();
    // What was counted and never written is written now.
    for (const auto& [uid, lane] : lanes_)
        if (lane.unlogged != 0) logLaneRefusals(uid, lane.unlogged);
}

double QMUserWorkLanes::bytesPerSecond() const {
    std::lock_guard lock(mutex_);
    return bytesPerSecond_;
}

std::size_t QMUserWorkLanes::waitingCount(uid_t uid) const {
    std::lock_guard lock(mutex_);
    const auto it = lanes_.find(uid);
    return it == lanes_.end() ? 0 : it->second.waiting.size();
}

std::optional<QMUserWorkLanes::Slot> QMUserWorkLanes::enter(uid_t uid, uint64_t bytes, uint64_t answerBy) {
    if (bytes <= kHeavyBytes) return Slot(nullptr, uid, bytes, 0);
    std::unique_lock lock(mutex_);
    const uint64_t now = clock_->uptimeNanoseconds();
    Lane& lane = lanes_[uid];
    // Done well within the deadline: by half the time left.
    const uint64_t doneBy = answerBy > now ? now + (answerBy - now) / 2 : now;
    const uint64_t takes = laneNanosecondsFor(bytes, bytesPerSecond_);
    const bool startsNow = lane.running < kSlotsPerUser && lane.waiting.empty();
    // What is ahead in his line is shared out over his slots.
    const uint64_t ahead = startsNow ? 0
                                     : laneNanosecondsFor(lane.runningBytes + lane.waitingBytes,
                                                          bytesPerSecond_ * kSlotsPerUser);
    if (answerBy <= now || now + ahead + takes > doneBy || lane.waiting.size() >= kMostWaitingPerUser) {
        refusedLocked(uid, lane, now);
        return std::nullopt;
    }
    if (startsNow) {
        ++lane.running;
        lane.runningBytes += bytes;
        return Slot(this, uid, bytes, now);
    }

    Waiter waiter;
    waiter.bytes = bytes;
    const auto place = lane.waiting.insert(lane.waiting.end(), &waiter);
    lane.waitingBytes += bytes;
    lock.unlock();
    // The latest start that still ends in time; the semaphore's wait lets the
    // pool give another worker the blocks that wait meanwhile.
    waiter.granted.wait(DispatchTime{doneBy - takes});
    lock.lock();
    const uint64_t startedAt = clock_->uptimeNanoseconds();
    Lane& still = lanes_[uid];
    if (waiter.isGranted) return Slot(this, uid, bytes, startedAt);
    still.waiting.erase(place);
    still.waitingBytes -= bytes;
    refusedLocked(uid, still, startedAt);
    return std::nullopt;
}

void QMUserWorkLanes::leave(uid_t uid, uint64_t bytes, uint64_t startedAt) {
    std::lock_guard lock(mutex_);
    const uint64_t now = clock_->uptimeNanoseconds();
    if (now > startedAt + kLaneShortestMeasured) {
        const double measured = static_cast<double>(bytes) * static_cast<double>(kLaneNanosecondsPerSecond) /
                                static_cast<double>(now - startedAt);
        // A slower machine is believed at once, a faster one gradually: an
        // estimate too high starts work that ends after its deadline.
        bytesPerSecond_ = measured < bytesPerSecond_ ? measured : 0.75 * bytesPerSecond_ + 0.25 * measured;
    }
    Lane& lane = lanes_[uid];
    --lane.running;
    lane.runningBytes -= bytes;
    if (!lane.waiting.empty()) {
        // The slot goes straight to the first in line, counted as running
        // before it wakes.
        Waiter* next = lane.waiting.front();
        lane.waiting.pop_front();
        lane.waitingBytes -= next->bytes;
        ++lane.running;
        lane.runningBytes += next->bytes;
        next->isGranted = true;
        next->granted.signal();
        return;
    }
    forgetIfIdleLocked(uid, now);
}

void QMUserWorkLanes::refusedLocked(uid_t uid, Lane& lane, uint64_t now) {
    ++lane.unlogged;
    if (now >= lane.quietUntil) {
        logLaneRefusals(uid, std::exchange(lane.unlogged, 0));
        lane.quietUntil = now + kLaneLogWindowNanoseconds;
        return;
    }
    scheduleFlushLocked(lane.quietUntil);
}

void QMUserWorkLanes::scheduleFlushLocked(uint64_t at) {
    if (at >= flushAt_) return;
    flushAt_ = at;
    flushTimer_.schedule(DispatchTime{at});
}

void QMUserWorkLanes::flushLogs() {
    std::vector<std::pair<uid_t, uint64_t>> due;
    {
        std::lock_guard lock(mutex_);
        const uint64_t now = clock_->uptimeNanoseconds();
        flushAt_ = UINT64_MAX;
        std::vector<uid_t> idle;
        for (auto& [uid, lane] : lanes_) {
            if (lane.unlogged == 0) {
                idle.push_back(uid);
                continue;
            }
            if (now < lane.quietUntil) {
                scheduleFlushLocked(lane.quietUntil);
                continue;
            }
            due.emplace_back(uid, std::exchange(lane.unlogged, 0));
            lane.quietUntil = now + kLaneLogWindowNanoseconds;
        }
        for (const uid_t uid : idle) forgetIfIdleLocked(uid, now);
    }
    for (const auto& [uid, count] : due) logLaneRefusals(uid, count);
}

void QMUserWorkLanes::forgetIfIdleLocked(uid_t uid, uint64_t now) {
    const auto it = lanes_.find(uid);
    if (it == lanes_.end()) return;
    const Lane& lane = it->second;
    if (lane.running == 0 && lane.waiting.empty() && lane.unlogged == 0 && now >= lane.quietUntil)
        lanes_.erase(it);
}

QMUserWorkLanes::Slot::Slot(Slot&& other) noexcept
    : lanes_(std::exchange(other.lanes_, nullptr)),
      uid_(other.uid_),
      bytes_(other.bytes_),
      startedAt_(other.startedAt_) {}

QMUserWorkLanes::Slot::~Slot() {
    if (lanes_) lanes_->leave(uid_, bytes_, startedAt_);
}

QMUserWorkLanes::Decision::Decision(QMUserWorkLanes& lanes, uid_t uid, uint64_t answerBy)
    : lanes_(lanes), uid_(uid), answerBy_(answerBy), outer_(tlsLaneDecision) {
    tlsLaneDecision = this;
}

QMUserWorkLanes::Decision::~Decision() {
    tlsLaneDecision = outer_;
}

QMUserWorkLanes::Decision* QMUserWorkLanes::Decision::current() {
    return tlsLaneDecision;
}

std::optional<QMUserWorkLanes::Slot> QMUserWorkLanes::Decision::enterHeavyWork(uint64_t bytes) {
    auto slot = lanes_.enter(uid_, bytes, answerBy_);
    if (!slot) judgedWithoutHash_ = true;
    return slot;
}

}  // namespace qm

#include "agent/endpoint-security/QMUserWorkLanes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/defaults/QMPropertyListReader.h"
#include "platform/security/codesign/QMSignatureVerification.h"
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

constexpr uint64_t kLaneRateRecoveryNanoseconds =
    std::chrono::duration_cast<std::chrono::nanoseconds>(QMUserWorkLanes::kRateRecovery).count();

void logLaneCount(uid_t uid, bool denials, uint64_t count) {
    if (count == 0) return;
    Logger::shared()->info(std::to_string(count) + " decisions of uid " + std::to_string(uid) +
                           (denials ? " denied: a rule by content could deny what there was no time to read"
                                    : " judged without their hash: too much work in flight"));
}

// A signature check's pass: its place on the user's lane and its hold on the
// memory every read of users' files shares, for as long as it reads.
class LaneSignaturePass : public QMSignedCodeReadGate::Pass {
  public:
    // Held on the share of the user whose decision it is, whoever owns the file.
    LaneSignaturePass(QMUserWorkLanes::Slot slot, uid_t uid) : slot_(std::move(slot)), hold_(uid) {
        // Measured by the pages it hashes, when it comes to that: a file
        // without a signature reads next to nothing.
        slot_.setBytesRead(0);
    }
    bool hold(uint64_t bytes) { return hold_.cover(static_cast<std::size_t>(bytes)); }
    void readingPages(uint64_t bytes) override { slot_.setBytesRead(bytes); }

  private:
    QMUserWorkLanes::Slot slot_;
    propertylist::SharedReadHold hold_;
};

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
        for (std::size_t kind = 0; kind < lane.counts.size(); ++kind)
            logLaneCount(uid, kind == 1, lane.counts[kind].unlogged);
}

double QMUserWorkLanes::bytesPerSecond(uid_t uid) const {
    std::lock_guard lock(mutex_);
    return bytesPerSecondLocked(uid, clock_->uptimeNanoseconds());
}

double QMUserWorkLanes::bytesPerSecondLocked(uid_t uid, uint64_t now) const {
    const auto it = rates_.find(uid);
    if (it == rates_.end() || now >= it->second.measuredAt + kLaneRateRecoveryNanoseconds)
        return kAssumedBytesPerSecond;
    return it->second.bytesPerSecond;
}

uint64_t QMUserWorkLanes::bytesInFlight(uid_t uid) const {
    std::lock_guard lock(mutex_);
    const auto it = lanes_.find(uid);
    return it == lanes_.end() ? 0 : it->second.runningBytes;
}

uint64_t QMUserWorkLanes::signatureCheckBytes(uint64_t fileSize) {
    const uint64_t code = std::min(fileSize, kMaximumSignedCodeBytes);
    return kSignatureFloorBytes +
           (code + kSignaturePageBytes - 1) / kSignaturePageBytes * kSignatureBytesPerPage;
}

std::size_t QMUserWorkLanes::waitingCount(uid_t uid) const {
    std::lock_guard lock(mutex_);
    const auto it = lanes_.find(uid);
    return it == lanes_.end() ? 0 : it->second.waiting.size();
}

std::optional<QMUserWorkLanes::Slot> QMUserWorkLanes::enter(uid_t uid, uint64_t bytes, uint64_t answerBy) {
    if (bytes == 0) return Slot(nullptr, uid, 0, 0, false);
    std::unique_lock lock(mutex_);
    const uint64_t now = clock_->uptimeNanoseconds();
    Lane& lane = lanes_[uid];
    if (bytes <= kHeavyBytes) {
        lane.runningBytes += bytes;
        return Slot(this, uid, bytes, now, false);
    }
    // Done well within the deadline: by half the time left.
    const uint64_t doneBy = answerBy > now ? now + (answerBy - now) / 2 : now;
    const double rate = bytesPerSecondLocked(uid, now);
    const uint64_t takes = laneNanosecondsFor(bytes, rate);
    const bool startsNow = lane.running < kSlotsPerUser && lane.waiting.empty();
    // What is ahead in his line is shared out over his slots.
    const uint64_t ahead =
        startsNow ? 0 : laneNanosecondsFor(lane.runningBytes + lane.waitingBytes, rate * kSlotsPerUser);
    if (answerBy <= now || now + ahead + takes > doneBy || lane.waiting.size() >= kMostWaitingPerUser) {
        countLocked(uid, lane, now, false);
        return std::nullopt;
    }
    if (startsNow) {
        ++lane.running;
        lane.runningBytes += bytes;
        return Slot(this, uid, bytes, now, true);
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
    if (waiter.isGranted) return Slot(this, uid, bytes, startedAt, true);
    still.waiting.erase(place);
    still.waitingBytes -= bytes;
    countLocked(uid, still, startedAt, false);
    return std::nullopt;
}

void QMUserWorkLanes::leave(const Slot& slot) {
    const uid_t uid = slot.uid_;
    std::lock_guard lock(mutex_);
    const uint64_t now = clock_->uptimeNanoseconds();
    Lane& lane = lanes_[uid];
    lane.runningBytes -= slot.bytes_;
    if (!slot.onALane_) {
        forgetIfIdleLocked(uid, now);
        return;
    }
    // Measured over the read alone, and for this user alone: another's slow
    // disk or costly files never shorten his time.
    if (slot.bytesRead_ > kHeavyBytes && now > slot.startedAt_ + kLaneShortestMeasured) {
        const double measured = static_cast<double>(slot.bytesRead_) *
                                static_cast<double>(kLaneNanosecondsPerSecond) /
                                static_cast<double>(now - slot.startedAt_);
        const double known = bytesPerSecondLocked(uid, now);
        // A slower rate is believed at once, a faster one gradually: an
        // estimate too high starts work that ends after its deadline.
        rates_[uid] = Rate{measured < known ? measured : 0.75 * known + 0.25 * measured, now};
    }
    // The rates of users idle long enough are back to the assumed one.
    std::erase_if(rates_, [&](const auto& entry) {
        return now >= entry.second.measuredAt + kLaneRateRecoveryNanoseconds;
    });
    --lane.running;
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

void QMUserWorkLanes::countLocked(uid_t uid, Lane& lane, uint64_t now, bool denial) {
    Lane::Count& count = lane.counts[denial ? 1 : 0];
    ++count.unlogged;
    if (now >= count.quietUntil) {
        logLaneCount(uid, denial, std::exchange(count.unlogged, 0));
        count.quietUntil = now + kLaneLogWindowNanoseconds;
        return;
    }
    scheduleFlushLocked(count.quietUntil);
}

void QMUserWorkLanes::noteDenied(uid_t uid) {
    std::lock_guard lock(mutex_);
    countLocked(uid, lanes_[uid], clock_->uptimeNanoseconds(), true);
}

void QMUserWorkLanes::scheduleFlushLocked(uint64_t at) {
    if (at >= flushAt_) return;
    flushAt_ = at;
    flushTimer_.schedule(DispatchTime{at});
}

void QMUserWorkLanes::flushLogs() {
    std::vector<Unlogged> due;
    {
        std::lock_guard lock(mutex_);
        const uint64_t now = clock_->uptimeNanoseconds();
        flushAt_ = UINT64_MAX;
        std::vector<uid_t> idle;
        for (auto& [uid, lane] : lanes_) {
            bool waits = false;
            for (std::size_t kind = 0; kind < lane.counts.size(); ++kind) {
                Lane::Count& count = lane.counts[kind];
                if (count.unlogged == 0) continue;
                if (now < count.quietUntil) {
                    scheduleFlushLocked(count.quietUntil);
                    waits = true;
                    continue;
                }
                due.push_back({uid, kind == 1, std::exchange(count.unlogged, 0)});
                count.quietUntil = now + kLaneLogWindowNanoseconds;
            }
            if (!waits) idle.push_back(uid);
        }
        for (const uid_t uid : idle) forgetIfIdleLocked(uid, now);
    }
    for (const Unlogged& each : due) logLaneCount(each.uid, each.denials, each.count);
}

void QMUserWorkLanes::forgetIfIdleLocked(uid_t uid, uint64_t now) {
    const auto it = lanes_.find(uid);
    if (it == lanes_.end()) return;
    const Lane& lane = it->second;
    const auto quiet = [now](const Lane::Count& count) {
        return count.unlogged == 0 && now >= count.quietUntil;
    };
    if (lane.running == 0 && lane.runningBytes == 0 && lane.waiting.empty() &&
        std::ranges::all_of(lane.counts, quiet))
        lanes_.erase(it);
}

QMUserWorkLanes::Slot::Slot(Slot&& other) noexcept
    : lanes_(std::exchange(other.lanes_, nullptr)),
      uid_(other.uid_),
      bytes_(other.bytes_),
      bytesRead_(other.bytesRead_),
      startedAt_(other.startedAt_),
      onALane_(other.onALane_) {}

QMUserWorkLanes::Slot::~Slot() {
    leave();
}

void QMUserWorkLanes::Slot::leave() {
    if (QMUserWorkLanes* lanes = std::exchange(lanes_, nullptr)) lanes->leave(*this);
}

QMUserWorkLanes::Decision::Decision(QMUserWorkLanes& lanes, uid_t uid, uint64_t answerBy)
    : lanes_(lanes), uid_(uid), answerBy_(answerBy), outer_(tlsLaneDecision), gate_(*this) {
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

std::unique_ptr<QMSignedCodeReadGate::Pass> QMUserWorkLanes::Decision::admit(uint64_t fileSize) {
    // Its place on his lane first: what waits there holds no memory.
    auto slot = lanes_.enter(uid_, std::min(fileSize, kMaximumSignedCodeBytes), answerBy_);
    if (!slot) {
        judgedWithoutSignature_ = true;
        return nullptr;
    }
    auto pass = std::make_unique<LaneSignaturePass>(std::move(*slot), uid_);
    if (!pass->hold(signatureCheckBytes(fileSize))) {
        judgedWithoutSignature_ = true;
        return nullptr;
    }
    return pass;
}

void QMUserWorkLanes::Decision::noteDeniedOnAShortage() {
    lanes_.noteDenied(uid_);
}

}  // namespace qm

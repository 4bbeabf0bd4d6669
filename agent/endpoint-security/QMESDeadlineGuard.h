#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"
#include "platform/root/SpinLock.h"

namespace qm {

class QMESAuthMessage;

// Answers for every authorization message of one client whose guard time
// comes before anyone else answered it. One timer serves all the client's
// messages, set to the earliest guard time waiting. The messages wait in a
// few heaps by guard time, each under its own short lock: the delivery thread
// arms each message in the next heap round, and the threads that answer
// messages side by side drop them mostly from different heaps, so neither
// side queues at one lock per message. Messages arrive with deadlines in
// nearly rising order, so the timer is rarely moved.
//
// The guard answers on a queue no decision runs on: decisions fill the
// shared pool under a flood, and an answer queued behind them would come
// after the deadline it is there to meet.
class QMESDeadlineGuard : public std::enable_shared_from_this<QMESDeadlineGuard> {
  public:
    // The queue guards answer on by default: a thread of its own, shared by
    // every guard of the process.
    static DispatchQueue answeringQueue();
    static std::shared_ptr<QMESDeadlineGuard> create(std::shared_ptr<Clock> clock = currentClock(),
                                                     DispatchQueue queue = answeringQueue());
    ~QMESDeadlineGuard();
    QMESDeadlineGuard(const QMESDeadlineGuard&) = delete;
    QMESDeadlineGuard& operator=(const QMESDeadlineGuard&) = delete;

    // Watches `message` until its guard time (mach time, nanoseconds); a
    // message already due is answered at once, on the calling thread.
    void arm(QMESAuthMessage& message, uint64_t guardTime);
    // Stops watching `message`; nothing when it is not watched.
    void disarm(QMESAuthMessage& message);

    size_t watchedCount() const;

  private:
    // A heap entry carries its message's guard time, so that ordering the
    // heap reads only the heap: the messages it points at are being built
    // or answered on other threads, and reading their memory would pull it
    // away from them.
    struct Entry {
        uint64_t guardTime;
        QMESAuthMessage* message;
    };
    struct alignas(64) Shard {
        // Held for a heap step: the delivery thread arms and the answering
        // threads disarm, each for every message.
        mutable SpinLock lock;
        std::vector<Entry> heap;  // min-heap by guard time
    };
    static constexpr size_t kShards = 8;

    QMESDeadlineGuard(std::shared_ptr<Clock> clock, DispatchQueue queue);
    void timerFired();
    // Moves the timer to `at` when it is set later than that.
    void scheduleNoLaterThan(uint64_t at);
    static void placeLocked(Shard& shard, size_t index, Entry entry);
    // Returns where the entry came to rest.
    static size_t siftUpLocked(Shard& shard, size_t index);
    static void siftDownLocked(Shard& shard, size_t index);
    static void removeAtLocked(Shard& shard, size_t index);

    const std::shared_ptr<Clock> clock_;
    DispatchSourceTimer timer_;
    std::array<Shard, kShards> shards_;
    std::mutex timerMutex_;
    // The timer's time; no earlier guard time is waiting. Written under
    // timerMutex_, read without it by arm.
    std::atomic<uint64_t> scheduledFor_{UINT64_MAX};
};

}  // namespace qm

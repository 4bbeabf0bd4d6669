#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchSourceTimer.h"

namespace qm {

class QMESAuthMessage;

// Answers for every authorization message of one client whose guard time
// comes before anyone else answered it. One timer serves all the client's
// messages, set to the earliest guard time waiting: arming and dropping a
// message cost a heap step under one short lock, not a timer each. Messages
// arrive with deadlines in nearly rising order, so the timer is rarely moved.
class QMESDeadlineGuard : public std::enable_shared_from_this<QMESDeadlineGuard> {
  public:
    static std::shared_ptr<QMESDeadlineGuard> create(std::shared_ptr<Clock> clock = currentClock(),
                                                     DispatchQueue queue = DispatchQueue::global());
    ~QMESDeadlineGuard();
    QMESDeadlineGuard(const QMESDeadlineGuard&) = delete;
    QMESDeadlineGuard& operator=(const QMESDeadlineGuard&) = delete;

    // Watches `message` until its guard time (mach time, nanoseconds).
    void arm(QMESAuthMessage& message, uint64_t guardTime);
    // Stops watching `message`; nothing when it is not watched.
    void disarm(QMESAuthMessage& message);

    size_t watchedCount() const;

  private:
    QMESDeadlineGuard(std::shared_ptr<Clock> clock, DispatchQueue queue);
    void timerFired();
    void scheduleLocked(uint64_t at);
    void placeLocked(size_t index, QMESAuthMessage* message);
    void siftUpLocked(size_t index);
    void siftDownLocked(size_t index);
    void removeAtLocked(size_t index);

    const std::shared_ptr<Clock> clock_;
    DispatchSourceTimer timer_;
    mutable std::mutex mutex_;
    std::vector<QMESAuthMessage*> heap_;  // min-heap by guard time
    uint64_t scheduledFor_ = UINT64_MAX;  // the timer's time; no earlier guard time is waiting
};

}  // namespace qm

#pragma once

#include "platform/dispatch/DispatchSemaphore.h"

namespace qm {

// Waits for one answer: a signal given before the wait is kept, so the wait
// then returns success at once.
class QMSemaphore {
  public:
    QMSemaphore() = default;
    virtual ~QMSemaphore() = default;
    QMSemaphore(const QMSemaphore&) = delete;
    QMSemaphore& operator=(const QMSemaphore&) = delete;

    virtual void signalMessageReceived();
    // Success when a signal was taken before the deadline, else timedOut.
    virtual DispatchTimeoutResult waitMessageForCompletion(DispatchTime timeout);

  private:
    DispatchSemaphore semaphore_{0};
};

}  // namespace qm

/*
 * Turns a stop request into an exception inside the running body and sorts failures into
 * cancellations and others. A task's own checks raise TaskCancellationError, while an aborted
 * request raises a transport error of kind cancelled, so isCancellation accepts either.
 */
#include "agent/sync/CancellableTask.h"

#include <condition_variable>
#include <mutex>

#include "shared/server/QMHttpTransport.h"

namespace qm {

TaskCancellationError::TaskCancellationError() : Error("The task was cancelled.") {}

int errorCode(const std::exception& error) {
    const auto* transport = dynamic_cast<const QMTransportError*>(&error);
    return transport && transport->kind() == QMTransportError::Kind::cancelled ? kCancelledRequestErrorCode
                                                                               : 0;
}

bool isCancellation(const std::exception& error) {
    return dynamic_cast<const TaskCancellationError*>(&error) != nullptr ||
           errorCode(error) == kCancelledRequestErrorCode;
}

void TaskContext::checkCancellation() const {
    if (isCancelled()) throw TaskCancellationError();
}

void TaskContext::sleep(std::chrono::nanoseconds duration) const {
    std::mutex mutex;
    std::condition_variable_any wakeUp;
    std::unique_lock lock(mutex);
    // The predicate stays false, so a spurious wake-up goes back to waiting; only the stop request
    // or the full duration ends the wait, and the check below tells the two apart.
    wakeUp.wait_for(lock, stop_, duration, [] { return false; });
    checkCancellation();
}

}  // namespace qm

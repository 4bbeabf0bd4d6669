/*
 * Passes signals and waits straight to one counting semaphore that starts at zero.
 */
#include "shared/foundation/QMSemaphore.h"

namespace qm {

void QMSemaphore::signalMessageReceived() {
    semaphore_.signal();
}

DispatchTimeoutResult QMSemaphore::waitMessageForCompletion(DispatchTime timeout) {
    return semaphore_.wait(timeout);
}

}  // namespace qm

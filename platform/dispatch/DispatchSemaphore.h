#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatch/DispatchTime.h"

namespace qm {

// A counting semaphore. A signal given before anyone waits is kept, so the
// next wait returns at once. Copies share the same semaphore.
class DispatchSemaphore {
  public:
    explicit DispatchSemaphore(int64_t value = 0);

    // Wakes one waiter; returns true when it woke one.
    bool signal() const;
    // Takes one signal, waiting until one arrives or the deadline (on
    // currentClock()) passes.
    DispatchTimeoutResult wait(DispatchTime deadline = DispatchTime::distantFuture()) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qm

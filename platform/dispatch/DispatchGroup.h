#pragma once

#include <memory>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/DispatchTime.h"

namespace qm {

// Counts outstanding work: enter before, leave after. Waiters and notify
// blocks run once the count is back to zero. Leaving more often than entering
// is a programming error and aborts. Copies share the same group.
class DispatchGroup {
  public:
    DispatchGroup();

    void enter() const;
    void leave() const;
    // Runs the block on the queue inside the group.
    void async(const DispatchQueue& queue, DispatchBlock block) const;
    // Waits until the group is empty or the deadline (on currentClock()) passes.
    DispatchTimeoutResult wait(DispatchTime deadline = DispatchTime::distantFuture()) const;
    // Submits the block to the queue once the group is empty (at once if it is).
    void notify(const DispatchQueue& queue, DispatchBlock block) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qm

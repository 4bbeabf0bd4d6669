#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>

#include "platform/dispatch/DispatchQueue.h"

namespace qm {

// Threads of their own for the decisions root's processes wait on: the
// system's own work is never queued behind a user's flood, however many of
// his decisions fill the shared pool. Each thread serves one queue in order;
// work goes to the one with the least in hand, so a root decision that waits
// on its own lane holds up only what is queued after it there.
class QMRootDecisionThreads {
  public:
    static constexpr std::size_t kThreads = 4;

    // The process's one set: its threads serve until the process ends.
    static QMRootDecisionThreads& shared();

    void async(std::function<void()> work);
    // Work handed in and not yet done, on every thread.
    std::size_t inHand() const;

  private:
    QMRootDecisionThreads();

    std::array<DispatchQueue, kThreads> queues_;
    std::array<std::atomic<std::size_t>, kThreads> inHand_{};
};

}  // namespace qm

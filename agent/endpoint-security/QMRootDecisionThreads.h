#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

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

    // Taken as it comes and wrapped once, by the queue: a wrapper of its
    // own around it would cost every root decision an allocation more on
    // the delivery thread.
    template <class Work>
    void async(Work&& work) {
        const std::size_t chosen = leastInHand();
        inHand_[chosen].fetch_add(1, std::memory_order_relaxed);
        queues_[chosen].async([this, chosen, work = std::forward<Work>(work)]() mutable {
            work();
            inHand_[chosen].fetch_sub(1, std::memory_order_relaxed);
        });
    }
    // Work handed in and not yet done, on every thread.
    std::size_t inHand() const;

  private:
    QMRootDecisionThreads();
    std::size_t leastInHand() const;

    std::array<DispatchQueue, kThreads> queues_;
    std::array<std::atomic<std::size_t>, kThreads> inHand_{};
};

}  // namespace qm

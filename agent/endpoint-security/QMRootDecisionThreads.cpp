/*
 * Runs work on four queues, each with its own thread, and gives new work to the queue with the
 * fewest pieces in hand. The header's async raises the chosen count before queueing and lowers it
 * after the work has run, so waiting and running work both count.
 */
#include "agent/endpoint-security/QMRootDecisionThreads.h"

#include <string>
#include <utility>

namespace qm {

namespace {

DispatchQueue rootDecisionQueue(std::size_t index) {
    return DispatchQueue::withOwnThread(
        "com.quillmark.agent.endpoint-security.root-decisions." + std::to_string(index),
        QualityOfService::userInteractive);
}

}  // namespace

QMRootDecisionThreads& QMRootDecisionThreads::shared() {
    // Never destroyed: its threads may still be finishing work at exit.
    static auto* const threads = new QMRootDecisionThreads();
    return *threads;
}

QMRootDecisionThreads::QMRootDecisionThreads()
    : queues_{rootDecisionQueue(0), rootDecisionQueue(1), rootDecisionQueue(2), rootDecisionQueue(3)} {
    static_assert(kThreads == 4, "one queue is made above for each thread");
}

// The strict comparison keeps the lowest index on a tie: counts of 2, 1, 1, 3 choose index 1. The
// counts are read one by one without a lock, so two callers at once may choose the same queue,
// which costs waiting but loses no work.
std::size_t QMRootDecisionThreads::leastInHand() const {
    std::size_t chosen = 0;
    for (std::size_t index = 1; index < kThreads; ++index)
        if (inHand_[index].load(std::memory_order_relaxed) < inHand_[chosen].load(std::memory_order_relaxed))
            chosen = index;
    return chosen;
}

std::size_t QMRootDecisionThreads::inHand() const {
    std::size_t total = 0;
    for (const auto& count : inHand_) total += count.load(std::memory_order_relaxed);
    return total;
}

}  // namespace qm

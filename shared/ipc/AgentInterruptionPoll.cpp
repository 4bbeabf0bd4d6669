/*
 * Runs a repeating timer that asks the finder for a running agent until one is seen, then passes
 * its pid to the callback given to interrupted(). That method starts the timer, look() is its
 * handler and end() retires it. The three share the timer, the callback, the round and the
 * interruption count under mutex_, while the finder and the callback run with the lock released.
 */
#include "shared/ipc/AgentInterruptionPoll.h"

#include <utility>

namespace qm {

// The poll must be owned by a shared_ptr, or weak_from_this() in interrupted() would yield an
// empty pointer.
std::shared_ptr<AgentInterruptionPoll> AgentInterruptionPoll::create(
    std::shared_ptr<const AgentProcessFinder> finder, std::shared_ptr<Clock> clock, DispatchQueue queue,
    std::chrono::nanoseconds period) {
    return std::shared_ptr<AgentInterruptionPoll>(
        new AgentInterruptionPoll(std::move(finder), std::move(clock), std::move(queue), period));
}

AgentInterruptionPoll::AgentInterruptionPoll(std::shared_ptr<const AgentProcessFinder> finder,
                                             std::shared_ptr<Clock> clock, DispatchQueue queue,
                                             std::chrono::nanoseconds period)
    : finder_(std::move(finder)), clock_(std::move(clock)), queue_(std::move(queue)), period_(period) {}

AgentInterruptionPoll::~AgentInterruptionPoll() {
    if (timer_) timer_->cancel();
}

void AgentInterruptionPoll::interrupted(AgentRuns agentRuns) {
    std::lock_guard lock(mutex_);
    ++interruptions_;
    if (timer_) return;
    agentRuns_ = std::move(agentRuns);
    const std::uint64_t round = round_;
    DispatchSourceTimer timer(queue_, clock_);
    // Held weakly, so that the timer the poll owns does not keep the poll alive in turn.
    timer.setEventHandler([weakSelf = weak_from_this(), round] {
        if (const auto self = weakSelf.lock()) self->look(round);
    });
    timer.schedule(DispatchTime::now(*clock_) + period_, period_);
    timer.resume();
    timer_ = timer;
}

std::optional<DispatchSourceTimer> AgentInterruptionPoll::end() {
    std::lock_guard lock(mutex_);
    ++round_;
    agentRuns_ = nullptr;
    return std::exchange(timer_, std::nullopt);
}

void AgentInterruptionPoll::look(std::uint64_t round) {
    std::uint64_t interruptionsSeen = 0;
    {
        std::lock_guard lock(mutex_);
        if (round != round_) return;
        interruptionsSeen = interruptions_;
    }
    // Only the agent as every companion recognises it counts: a program that
    // a user named after the agent does not.
    const auto running = finder_->runningAgentPid();
    if (!running) return;
    AgentRuns agentRuns;
    {
        std::lock_guard lock(mutex_);
        if (round != round_) return;
        // A count of 1 at the start and 2 now leaves the timer in place, and a later tick looks
        // again.
        if (interruptions_ != interruptionsSeen) return;
        // Cancelled from its own handler, which returns at once.
        if (timer_) std::exchange(timer_, std::nullopt)->cancel();
        agentRuns = std::exchange(agentRuns_, nullptr);
    }
    // Called without mutex_, which is not recursive, so the callback may itself call interrupted()
    // or end().
    if (agentRuns) agentRuns(*running);
}

}  // namespace qm

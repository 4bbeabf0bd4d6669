#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/dispatch/Clock.h"
#include "shared/ipc/AgentProcessFinder.h"

namespace qm::test {

// The agent's processes as a link's interruption poll sees them: the test
// says which agent runs, each look is counted, and one look can be held open
// to play what happens while the poll looks.
class ScriptedAgentProcessFinder : public AgentProcessFinder {
  public:
    // `period` is the poll's.
    explicit ScriptedAgentProcessFinder(std::chrono::nanoseconds period) : period_(period) {}

    std::optional<pid_t> runningAgentPid() const override {
        std::unique_lock lock(mutex_);
        ++looks_;
        changed_.notify_all();
        const auto seen = running_;
        if (std::exchange(holdNext_, false)) {
            held_ = true;
            changed_.wait(lock, [&] { return !held_; });
        }
        return seen;
    }
    void setRunning(std::optional<pid_t> pid) {
        std::lock_guard lock(mutex_);
        running_ = pid;
    }
    int looks() const {
        std::lock_guard lock(mutex_);
        return looks_;
    }
    // The next look takes what runs then, and returns it only once released.
    void holdNextLook() {
        std::lock_guard lock(mutex_);
        holdNext_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Advances the clock by one poll period at a time until the poll looked
    // more than `count` times in all.
    bool advanceUntilLooked(ManualClock& clock, int count, int rounds = 200) const {
        for (int round = 0; round < rounds; ++round) {
            clock.advance(period_);
            std::unique_lock lock(mutex_);
            if (changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return looks_ > count; }))
                return true;
        }
        return false;
    }

  private:
    const std::chrono::nanoseconds period_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<pid_t> running_;
    mutable int looks_ = 0;
    mutable bool holdNext_ = false;
    mutable bool held_ = false;
};

}  // namespace qm::test

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/dispatch/DispatchSemaphore.h"

namespace qm::app {

// One question to the agent whether it stopped for an update, shared by the
// link that answers it and the installer that waits for the answer with a
// time limit. The first answer counts; an answer that comes after the waiter
// gave up is dropped, so it can never be taken for the answer to a later
// question.
class StopForUpdateRequest {
  public:
    // From the link: false when the answer was already given or abandoned.
    bool complete(bool stopped) {
        {
            std::lock_guard lock(mutex_);
            if (answer_ || abandoned_) return false;
            answer_ = stopped;
        }
        changed_.notify_all();
        answered_.signal();
        return true;
    }
    // From the waiter: the answer, or none when the bound passed first; the
    // request is then over and a late answer is dropped.
    std::optional<bool> wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return answer_.has_value(); })) abandoned_ = true;
        return answer_;
    }

    // The same against a deadline of the dispatch clock, so a test moves it
    // with its manual clock.
    std::optional<bool> wait(DispatchTime deadline) {
        answered_.wait(deadline);
        std::lock_guard lock(mutex_);
        if (!answer_) abandoned_ = true;
        return answer_;
    }

  private:
    DispatchSemaphore answered_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> answer_;
    bool abandoned_ = false;
};

}  // namespace qm::app

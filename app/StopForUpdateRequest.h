#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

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
        return true;
    }
    // From the waiter: the answer, or none when the bound passed first; the
    // request is then over and a late answer is dropped.
    std::optional<bool> wait(std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [&] { return answer_.has_value(); })) abandoned_ = true;
        return answer_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<bool> answer_;
    bool abandoned_ = false;
};

}  // namespace qm::app

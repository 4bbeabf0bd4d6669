#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

// Calls a fake received, in order, as lines a test waits for with a generous
// bound.
class CallLog {
  public:
    // Told under the lock: a waiter that saw the call may end, and the log
    // with it, as soon as the lock is free.
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return calls_.size() >= count; });
    }
    // Waits until the calls so far satisfy `done`.
    template <class Done>
    bool waitUntil(Done&& done, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return done(std::as_const(calls_)); });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> calls_;
};

}  // namespace qm::test

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace qm::test {

// A count that tests wait on in real time, with a generous bound, instead of
// sleeping.
class Counter {
  public:
    void add(int by = 1) {
        std::lock_guard lock(mutex_);
        value_ += by;
        changed_.notify_all();
    }
    int value() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    bool waitFor(int atLeast, std::chrono::seconds bound = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return value_ >= atLeast; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int value_ = 0;
};

}  // namespace qm::test

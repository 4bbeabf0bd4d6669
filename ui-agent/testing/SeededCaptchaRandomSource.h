#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <random>

#include "ui-agent/CaptchaRandomSource.h"

namespace qm::uiagent::windowtest {

// A repeatable source: the same seed gives the same codes and images. Draws
// may be scripted ahead of the seeded ones to steer one reduction.
class SeededCaptchaRandomSource : public CaptchaRandomSource {
  public:
    explicit SeededCaptchaRandomSource(std::uint64_t seed = 1) : engine_(seed) {}

    std::uint64_t next64() override {
        std::lock_guard lock(mutex_);
        ++draws64_;
        if (!scripted_.empty()) {
            std::uint64_t value = scripted_.front();
            scripted_.pop_front();
            return value;
        }
        return engine_();
    }
    std::uint32_t next32() override {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint32_t>(engine_() >> 32);
    }

    void script(std::uint64_t value) {
        std::lock_guard lock(mutex_);
        scripted_.push_back(value);
    }
    std::uint64_t draws64() const {
        std::lock_guard lock(mutex_);
        return draws64_;
    }

  private:
    mutable std::mutex mutex_;
    std::mt19937_64 engine_;
    std::deque<std::uint64_t> scripted_;
    std::uint64_t draws64_ = 0;
};

}  // namespace qm::uiagent::windowtest

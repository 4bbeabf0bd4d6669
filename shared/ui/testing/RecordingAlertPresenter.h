#pragma once

#include <mutex>
#include <vector>

#include "shared/ui/AlertDialogs.h"

namespace qm::test {

// Keeps every alert presented through it, in order, and returns at once as
// if the user had pressed "OK".
class RecordingAlertPresenter : public AlertPresenter {
  public:
    void present(const Alert& alert) override {
        std::lock_guard lock(mutex_);
        alerts_.push_back(alert);
    }

    std::vector<Alert> alerts() const {
        std::lock_guard lock(mutex_);
        return alerts_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Alert> alerts_;
};

}  // namespace qm::test

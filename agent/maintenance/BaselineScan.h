#pragma once

#include <atomic>

namespace qm {

enum class BaselineStatus { stopped, completed, running, waitingForPolicies };

// Supervision of the baseline scanner program. Until the scanner is built no
// scan ever runs: the status stays stopped and starting or stopping a scan
// changes nothing.
class BaselineScan {
  public:
    virtual ~BaselineScan() = default;

    BaselineStatus status() const { return status_.load(); }
    virtual void start() {}
    virtual void stop() {}
    virtual void scanCompleted() {}

  private:
    std::atomic<BaselineStatus> status_{BaselineStatus::stopped};
};

}  // namespace qm

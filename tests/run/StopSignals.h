#pragma once

#include <signal.h>

#include "platform/root/UniqueFd.h"

namespace qm::test {

// Takes SIGINT, SIGTERM and SIGHUP for as long as it lives: each only makes
// fd() readable. The signals stay unblocked, and a handler does not outlive
// an exec, so the programs a run starts get them as usual: a blocked mask
// would be inherited and leave the agent deaf to the stop it is sent.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return event_.get(); }

  private:
    UniqueFd event_;
    struct sigaction previous_[3] = {};
};

}  // namespace qm::test

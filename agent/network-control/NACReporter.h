#pragma once

namespace qm {

// Network access control reporting. Until network control is built it
// reports nothing: starting and stopping it change nothing and log nothing.
class NACReporter {
  public:
    virtual ~NACReporter() = default;

    // Fetches the authorization hosts and schedules reporting.
    virtual void updateAuthorizationHosts() {}
    // Ends reporting.
    virtual void stop() {}
};

}  // namespace qm

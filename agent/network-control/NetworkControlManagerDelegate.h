#pragma once

namespace qm {

// The agent's side of network control. The manager only holds it (weakly),
// for network confinement's reports.
class NetworkControlManagerDelegate {
  public:
    virtual ~NetworkControlManagerDelegate() = default;
};

}  // namespace qm

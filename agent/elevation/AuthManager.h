#pragma once

namespace qm {

// The authorization plug-in, the PAM module and the sudoers entries. Until
// elevation is built none of them is installed, so there is nothing to undo.
class AuthManager {
  public:
    virtual ~AuthManager() = default;

    virtual void disableAllElevationComponents() {}
};

}  // namespace qm

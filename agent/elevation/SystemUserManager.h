#pragma once

#include <string>

namespace qm {

// Local user accounts. Until elevation is built the agent creates no account
// of its own, so removing one changes nothing.
class SystemUserManager {
  public:
    virtual ~SystemUserManager() = default;

    virtual void deleteUser(const std::string& /*name*/) {}
};

}  // namespace qm

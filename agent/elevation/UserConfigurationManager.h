#pragma once

#include <memory>

#include "agent/stores/ConfigurationDB.h"

namespace qm {

// User configurations from the server and the admin-users rule. Until
// elevation is built nothing is downloaded and no account is changed; the
// manager only holds the configuration store the start-up loads.
class UserConfigurationManager {
  public:
    explicit UserConfigurationManager(
        std::shared_ptr<ConfigurationDB> configurationDB = std::make_shared<ConfigurationDB>())
        : configurationDB_(std::move(configurationDB)) {}
    virtual ~UserConfigurationManager() = default;

    const std::shared_ptr<ConfigurationDB>& configurationDB() const { return configurationDB_; }
    virtual void applyAdminUsersConfiguration() {}

  private:
    const std::shared_ptr<ConfigurationDB> configurationDB_;
};

}  // namespace qm

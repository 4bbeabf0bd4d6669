#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/core/SessionStorage.h"
#include "agent/stores/ConfigurationDB.h"
#include "agent/sync/CancellableTask.h"
#include "shared/base/LogSink.h"
#include "shared/models/QMConfiguration.h"
#include "shared/policy/PolicyUpdateResult.h"
#include "shared/server/QMNetworkRequest.h"

namespace qm {

// The server's configurations and the admin-users rule: while the server
// holds local admin settings, only the administrators it names, "root" and
// the product's own account stay in the admin group.
class UserConfigurationManager {
  public:
    explicit UserConfigurationManager(
        std::shared_ptr<ConfigurationDB> configurationDB = std::make_shared<ConfigurationDB>(),
        std::shared_ptr<QMNetworkRequest> network = std::make_shared<QMNetworkRequest>(),
        std::shared_ptr<SessionStorage> session = SessionStorage::shared(), LogSink log = systemLogSink());
    virtual ~UserConfigurationManager();
    UserConfigurationManager(const UserConfigurationManager&) = delete;
    UserConfigurationManager& operator=(const UserConfigurationManager&) = delete;

    const std::shared_ptr<ConfigurationDB>& configurationDB() const { return configurationDB_; }

    // Fetches and stores the configurations; blocks until done, never throws.
    // A newer call cancels the download before it. Canceled only when
    // `caller` was stopped; any other failure is failed, with its line.
    PolicyUpdateResult downloadConfigurations(std::stop_token caller = {});

    // Takes the admin-users setting out of the configurations: memory first,
    // then the store when it is loaded.
    void updateAdminUsers(const std::vector<QMConfiguration>& configurations);

    // Enforces the setting in force on the admin group. Keeps no state of its
    // own, so it may run on several threads at once.
    void applyAdminUsersConfiguration();

  private:
    // None when the configurations were stored, else the failure's text: the
    // error stays on the task's thread, and only its text crosses over.
    using Task = CancellableTask<std::optional<std::string>>;

    const std::shared_ptr<ConfigurationDB> configurationDB_;
    const std::shared_ptr<QMNetworkRequest> qmNetworkRequest_;
    const std::shared_ptr<SessionStorage> session_;
    const LogSink log_;
    std::mutex taskMutex_;
    std::shared_ptr<Task> userConfigurationRequestTask_;  // guarded by taskMutex_
};

}  // namespace qm

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "shared/stores/CoreDataBaseStorage.h"

namespace qm {

// The admin-users exclusion setting of the configuration store: one
// "AdminUsersItem" with the flag and the user names joined with ",".
class ConfigurationStorage : public CoreDataBaseStorage {
  public:
    using CoreDataBaseStorage::CoreDataBaseStorage;

    // The stored flag and names; (false, no names) when nothing is stored.
    // Empty stored text is no names. Raises QMStoreError.
    virtual std::pair<bool, std::vector<std::string>> fetchAdminUsers() const;
    // Replaces the stored setting and returns when done, in one transaction:
    // a failure is logged and keeps the previous record.
    virtual void saveAdminUsers(bool isEnabled, const std::vector<std::string>& usernames) const;
};

}  // namespace qm

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/identity/AccountDirectory.h"

namespace qm {

// The agent's one writer of local accounts: the product's own hidden
// administrator and the members of the admin group. Every operation is
// static, works on the process's account directory, never throws and logs
// its failures; no password ever reaches a log line.
class SystemUserManager {
  public:
    // User records with exactly that name; none on a directory error.
    static std::optional<std::vector<UserRecord>> getUsers(const std::string& name);
    static std::optional<GroupRecord> getAdminGroup();
    static bool userExists(const std::string& name);
    // The lowest free user identifier from 501 upward, as decimal text.
    static std::optional<std::string> findAvailableUID();
    // A picture of the first visible folder of the picture library.
    static std::optional<std::string> getRandomUserPicture();

    // The record, its password and its admin membership. A password that
    // cannot be set takes the new record away again: an administrator whose
    // password nobody knows must not stay behind.
    static bool createUser(const std::string& name, const std::string& password, bool isHidden);
    static bool changePassword(const std::string& name, const std::string& oldPassword,
                               const std::string& newPassword);
    static bool deleteUser(const std::string& name);
    static bool addUserToAdminGroup(const std::string& name);
    static bool removeUserFromAdminGroup(const std::string& name);
};

}  // namespace qm

#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/Error.h"

namespace qm {

// An identity query failed; what() is the case's description.
class UserInfoError : public Error {
  public:
    enum class Case { internalError, unknownError, queryResultError, adminUserGroupNotFound };

    // internalError carries its own message; the others have fixed texts.
    explicit UserInfoError(Case errorCase, const std::string& message = {});
    Case errorCase() const { return case_; }

  private:
    Case case_;
};

// Read-only questions about local users and the admin group. Static, no
// state; errors are thrown to the caller and never logged here.
class UserInfoHelper {
  public:
    // Every local user, hidden ones included, in the directory's order.
    static std::vector<UserIdentity> getAllUsers();
    static std::optional<GroupIdentity> getAdminGroup();
    static bool isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group);
    // Whether a member of the admin group has `username` as its POSIX name
    // or, failing that, its full name; both exactly, letter case included.
    static bool isAdmin(const std::string& username);
    // The names of the admin group's members in the order of the user list:
    // each one's POSIX name and, when asked, then its full name (a member
    // without one of them gives only the other). Throws
    // adminUserGroupNotFound without an admin group.
    static std::vector<std::string> getAdminUsernames(bool includeFullNames);

    // Whether the one account named `name` has user id `uid`: two records of
    // one name leave it unclear who the account is. Never throws.
    static bool isUserWithId(const std::string& name, uid_t uid,
                             const AccountDirectory& directory = *accountDirectory());
    // Whether the one account of user id `uid` is a member of the admin
    // group, by its POSIX name: a full name could be anyone's. Never throws.
    static bool isAdminUserId(uid_t uid);
    // The name of the one account of user id `uid`; none when no account, or
    // more than one, has it. Never throws.
    static std::optional<std::string> nameOfUserId(uid_t uid);
};

}  // namespace qm

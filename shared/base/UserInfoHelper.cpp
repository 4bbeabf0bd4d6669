/*
 * Answers questions about users and the admin group by querying the current account directory on
 * every call; nothing is cached. The functions fall into two groups by how they fail. Listing
 * users, finding the admin group and the checks by name turn an IdentityQueryError into a
 * UserInfoError for the caller. The lookups by user id catch every standard exception and answer
 * false or no name, so a caller cannot tell a failed query from a negative answer.
 */
#include "shared/base/UserInfoHelper.h"

#include <algorithm>

namespace qm {

namespace {

std::string descriptionOf(UserInfoError::Case errorCase, const std::string& message) {
    switch (errorCase) {
        case UserInfoError::Case::internalError:
            return message;
        case UserInfoError::Case::unknownError:
            return "Unknown error occured";
        case UserInfoError::Case::queryResultError:
            return "Query returned wrong type";
        case UserInfoError::Case::adminUserGroupNotFound:
            return "Admin user group not found";
    }
    // Reached only by a value outside the enumeration; the switch has no default.
    return message;
}

// A wrong result keeps a case of its own and every other kind becomes unknownError. The text of
// the directory's error is not carried over.
UserInfoError errorOf(const IdentityQueryError& error) {
    return UserInfoError(error.kind() == IdentityQueryError::Kind::wrongResult
                             ? UserInfoError::Case::queryResultError
                             : UserInfoError::Case::unknownError);
}

}  // namespace

UserInfoError::UserInfoError(Case errorCase, const std::string& message)
    : Error(descriptionOf(errorCase, message)), case_(errorCase) {}

std::vector<UserIdentity> UserInfoHelper::getAllUsers() {
    try {
        return accountDirectory()->allUserIdentities();
    } catch (const IdentityQueryError& error) {
        throw errorOf(error);
    }
}

std::optional<GroupIdentity> UserInfoHelper::getAdminGroup() {
    try {
        return accountDirectory()->adminGroupIdentity();
    } catch (const IdentityQueryError& error) {
        throw errorOf(error);
    }
}

bool UserInfoHelper::isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group) {
    // Nothing is translated here: an exception from the membership query reaches the caller as it
    // is.
    return accountDirectory()->isMemberOfGroup(user, group);
}

bool UserInfoHelper::isAdmin(const std::string& username) {
    // One directory is held for the whole question, so the users, the group and the memberships
    // come from the same source.
    const auto directory = accountDirectory();
    std::vector<UserIdentity> users;
    std::optional<GroupIdentity> group;
    try {
        users = directory->allUserIdentities();
        group = directory->adminGroupIdentity();
    } catch (const IdentityQueryError& error) {
        throw errorOf(error);
    }
    // Without an admin group nobody is an administrator; getAdminUsernames() throws in the same
    // situation.
    if (!group) return false;
    // The name is compared before membership is asked: the answer is the
    // same, and most users are passed over by a comparison alone.
    return std::any_of(users.begin(), users.end(), [&](const UserIdentity& user) {
        // An absent name equals no string, not even an empty one, so a user without a full name is
        // not matched by "".
        return (user.posixName == username || user.fullName == username) &&
               directory->isMemberOfGroup(user, *group);
    });
}

std::vector<std::string> UserInfoHelper::getAdminUsernames(bool includeFullNames) {
    // The users are asked for first, so when both queries would fail, the error of this one is
    // thrown.
    const auto users = getAllUsers();
    const auto group = getAdminGroup();
    if (!group) throw UserInfoError(UserInfoError::Case::adminUserGroupNotFound);
    std::vector<std::string> names;
    for (const auto& user : users) {
        if (!isMemberOfGroup(user, *group)) continue;
        if (user.posixName) names.push_back(*user.posixName);
        if (includeFullNames && user.fullName) names.push_back(*user.fullName);
    }
    return names;
}

bool UserInfoHelper::isUserWithId(const std::string& name, uid_t uid, const AccountDirectory& directory) {
    try {
        const auto records = directory.usersNamed(name);
        // The ids are compared as decimal text: 601 matches "601" but not "0601".
        return records.size() == 1 && records[0].attributes.uniqueID == std::to_string(uid);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> UserInfoHelper::nameOfUserId(uid_t uid) {
    try {
        const auto records = accountDirectory()->usersWithUniqueID(std::to_string(uid));
        // A single record with an empty name counts as no name.
        if (records.size() == 1 && !records[0].name.empty()) return records[0].name;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

bool UserInfoHelper::isAdminUserId(uid_t uid) {
    try {
        const auto directory = accountDirectory();
        const auto records = directory->usersWithUniqueID(std::to_string(uid));
        // An id shared by two accounts is refused before membership is looked at, even if one of
        // them is an administrator.
        if (records.size() != 1) return false;
        const auto group = directory->adminGroupIdentity();
        if (!group) return false;
        // Membership is asked of a UserIdentity, so the record has to be found again in the user
        // list. Name and record id must both agree, which keeps another record of the same name
        // from standing in for it. The first match decides.
        for (const auto& user : directory->allUserIdentities())
            if (user.posixName == records[0].name && user.recordId == records[0].recordId)
                return directory->isMemberOfGroup(user, *group);
    } catch (const std::exception&) {
    }
    // Also the answer when the account is not in the user list or a query threw.
    return false;
}

}  // namespace qm

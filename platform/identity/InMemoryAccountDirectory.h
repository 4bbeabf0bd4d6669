#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/identity/AccountDirectory.h"
#include "platform/root/SystemPath.h"

namespace qm {

// Accounts kept in memory, for unit tests. Each operation can be made to fail
// with a description.
class InMemoryAccountDirectory final : public AccountDirectory {
  public:
    enum class Operation {
        usersNamed,
        usersWithUniqueID,
        adminGroup,
        createUser,
        deleteUser,
        setPassword,
        changePassword,
        addAdminMember,
        removeAdminMember,
        allUserIdentities,
        adminGroupIdentity,
    };

    // The group file the admin-group watch looks at; nothing writes it here.
    static constexpr std::string_view kGroupsFolder = "/var/db/dslocal/nodes/Default/groups";

    // Starts with an empty admin group and no users.
    InMemoryAccountDirectory();

    // Makes every later call of `operation` throw with `description` (an
    // identity query throws `kind`), until cleared with none.
    void fail(Operation operation, std::optional<std::string> description,
              IdentityQueryError::Kind kind = IdentityQueryError::Kind::queryFailed);

    // Adds a record as it is, even one whose name is taken.
    UserRecord addUser(const std::string& name, UserAttributes attributes, const std::string& password = {});
    // Replaces the admin group; none removes it.
    void setAdminGroup(std::optional<std::vector<std::string>> members);

    std::vector<UserRecord> users() const;
    bool passwordMatches(const std::string& name, const std::string& password) const;

    std::vector<UserRecord> usersNamed(const std::string& name) const override;
    std::vector<UserRecord> usersWithUniqueID(const std::string& uniqueID) const override;
    std::optional<GroupRecord> adminGroup() const override;
    void createUser(const std::string& name, const UserAttributes& attributes) override;
    void deleteUser(const UserRecord& record) override;
    void setPassword(const UserRecord& record, const std::string& password) override;
    void changePassword(const UserRecord& record, const std::string& oldPassword,
                        const std::string& newPassword) override;
    void addAdminMember(const UserRecord& record) override;
    void removeAdminMember(const UserRecord& record) override;
    bool verifyPassword(const std::string& name, const std::string& password) const override;
    std::vector<UserIdentity> allUserIdentities() const override;
    std::optional<GroupIdentity> adminGroupIdentity() const override;
    bool isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group) const override;
    std::string groupsFolder() const override;
    std::string adminGroupFile() const override;

  private:
    struct StoredUser {
        UserRecord record;
        std::string password;
    };
    struct Failure {
        std::string description;
        IdentityQueryError::Kind kind;
    };

    // Called with mutex_ held.
    void throwIfFailing(Operation operation) const;
    StoredUser* find(const UserRecord& record);
    const StoredUser* find(const UserRecord& record) const;

    mutable std::mutex mutex_;
    std::vector<StoredUser> users_;
    std::optional<std::vector<std::string>> adminMembers_;
    std::map<Operation, Failure> failures_;
    std::uint64_t nextRecordId_ = 1;
};

}  // namespace qm

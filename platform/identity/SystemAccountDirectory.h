#pragma once

#include <memory>
#include <string>

#include "platform/identity/AccountCommandRunner.h"
#include "platform/identity/AccountDirectory.h"

namespace qm {

// Whether the password's hash (crypt(3)) is the one the shadow database under
// the system root holds for the one user of that name. False for an unknown
// user, two entries of the name, a locked or empty entry, or an unreadable
// file. Throws AccountError only when `throwWhenUnreadable` and the file
// cannot be read.
bool shadowPasswordMatches(const std::string& name, const std::string& password,
                           bool throwWhenUnreadable = false);

// The computer's own accounts: read from the password and group databases
// (through the system root), written with the system's account tools. The
// group called "admin" here is a configured group of the system ("sudo"
// unless told otherwise). Hidden flags, pictures and hints are not kept:
// records read back have them empty.
class SystemAccountDirectory final : public AccountDirectory {
  public:
    static constexpr const char* kUserAdd = "/usr/sbin/useradd";
    static constexpr const char* kUserDel = "/usr/sbin/userdel";
    static constexpr const char* kChpasswd = "/usr/sbin/chpasswd";
    static constexpr const char* kGpasswd = "/usr/bin/gpasswd";

    explicit SystemAccountDirectory(
        std::shared_ptr<AccountCommandRunner> runner = std::make_shared<SpawnAccountCommandRunner>(),
        std::string adminGroupName = "sudo");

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
    struct AdminGroupEntry;
    std::optional<AdminGroupEntry> readAdminGroup() const;
    void runTool(const char* program, const std::vector<std::string>& arguments,
                 const std::string& standardInput = {}) const;

    std::shared_ptr<AccountCommandRunner> runner_;
    std::string adminGroupName_;
};

}  // namespace qm

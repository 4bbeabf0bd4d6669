#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/identity/AccountDirectory.h"
#include "platform/identity/SystemAccountDirectory.h"

namespace qm {

// The accounts of a system root other than "/": its "etc/passwd",
// "etc/group" and "etc/shadow", read as the computer's own are and written
// here directly (never with the computer's account tools, which would change
// the computer's accounts). Every program run under one root sees the same
// accounts: the product account the agent makes is the one an authorization
// engine under that root checks passwords against. Passwords are kept only
// as crypt(3) hashes, in a shadow file readable by the group "shadow". A root without a group file is a fresh
// computer: its admin group ("admin") is empty and is written with the first member.
class FileAccountDirectory final : public AccountDirectory {
  public:
    static constexpr const char* kAdminGroupName = "admin";
    static constexpr const char* kAdminGroupID = "80";

    FileAccountDirectory();

    std::vector<UserRecord> usersNamed(const std::string& name) const override;
    std::vector<UserRecord> usersWithUniqueID(const std::string& uniqueID) const override;
    std::optional<GroupRecord> adminGroup() const override;
    // Names and values that would end a line or a field of the files are
    // refused, so that no value can add an entry of its own.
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
    // Rewrites one file under the root's account lock: `edit` gets its lines
    // (none when it is missing) and changes them; the file is replaced whole.
    void rewrite(const char* file, mode_t mode, const std::function<void(std::vector<std::string>&)>& edit);

    SystemAccountDirectory reader_;
    std::mutex mutex_;
};

}  // namespace qm

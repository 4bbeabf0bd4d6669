#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/root/Error.h"
#include "platform/root/ProcessWide.h"

namespace qm {

// A directory operation failed; what() is its localized description. Never
// carries a password.
class AccountError : public Error {
  public:
    using Error::Error;
};

// An identity query could not run, or answered with something that is not
// a list of identities.
class IdentityQueryError : public Error {
  public:
    enum class Kind { queryFailed, wrongResult };
    IdentityQueryError(Kind kind, const std::string& description) : Error(description), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

// The attributes a local account is created with, each as text.
struct UserAttributes {
    std::string fullName;
    std::string homeDirectory;
    std::string userShell;
    std::string uniqueID;
    std::string primaryGroupID;
    std::string authenticationHint;
    std::string isHidden;  // "1" or "0"
    std::string picture;

    bool operator==(const UserAttributes&) const = default;
};

// One user record. Two records may share a name; recordId tells them apart.
struct UserRecord {
    std::string name;
    UserAttributes attributes;
    std::uint64_t recordId = 0;

    bool operator==(const UserRecord&) const = default;
};

// The group the product calls "admin", with its members' names.
struct GroupRecord {
    std::string name;
    std::vector<std::string> members;

    bool operator==(const GroupRecord&) const = default;
};

// A user as the identity queries see it, hidden ones included.
struct UserIdentity {
    std::optional<std::string> posixName;
    // None rather than empty: an empty full name would match an empty name
    // asked about.
    std::optional<std::string> fullName;
    std::uint64_t recordId = 0;
    std::string primaryGroupID;
};

// The full name an identity carries for a record's full-name text.
inline std::optional<std::string> fullNameOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// A group as the identity queries saw it when it was asked for: membership
// questions answer from this snapshot.
struct GroupIdentity {
    std::string name;
    std::string groupID;
    std::vector<std::string> members;
};

// The computer's local accounts: the directory that creates, re-passwords and
// deletes accounts and changes the admin group's members, and the read-only
// identity queries. Directory operations throw AccountError; identity
// queries throw IdentityQueryError. Every operation may run on any thread.
class AccountDirectory {
  public:
    virtual ~AccountDirectory() = default;

    // User records whose record name is exactly `name`; empty when none.
    virtual std::vector<UserRecord> usersNamed(const std::string& name) const = 0;
    // User records whose unique identifier is exactly `uniqueID`.
    virtual std::vector<UserRecord> usersWithUniqueID(const std::string& uniqueID) const = 0;
    // The admin group, or none when the directory has no such group.
    virtual std::optional<GroupRecord> adminGroup() const = 0;

    virtual void createUser(const std::string& name, const UserAttributes& attributes) = 0;
    virtual void deleteUser(const UserRecord& record) = 0;
    // Sets a password without knowing the old one.
    virtual void setPassword(const UserRecord& record, const std::string& password) = 0;
    // Changes a password, proving the old one first.
    virtual void changePassword(const UserRecord& record, const std::string& oldPassword,
                                const std::string& newPassword) = 0;
    virtual void addAdminMember(const UserRecord& record) = 0;
    virtual void removeAdminMember(const UserRecord& record) = 0;
    // Whether `password` is the password of the one user named `name`. An
    // unknown name, two records of that name, an account without a usable
    // password or a directory that cannot tell all answer false. Never throws.
    virtual bool verifyPassword(const std::string& /*name*/, const std::string& /*password*/) const {
        return false;
    }

    virtual std::vector<UserIdentity> allUserIdentities() const = 0;
    // The group identity named "admin" (or what stands for it), or none.
    virtual std::optional<GroupIdentity> adminGroupIdentity() const = 0;
    virtual bool isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group) const = 0;

    // The folder whose entries change when the admin group is rewritten, and
    // the file that holds the admin group.
    virtual std::string groupsFolder() const = 0;
    virtual std::string adminGroupFile() const = 0;
};

// The process's directory: the one a test installed; else, under the system
// root "/", the computer's own accounts; under any other root that holds an
// "etc/passwd", the account files of that root (FileAccountDirectory), which
// every program run under it shares; under a bare root a process-wide
// in-memory directory. A demo never touches the computer's accounts.
std::shared_ptr<AccountDirectory> accountDirectory();

// Test seam: installs a directory for the lifetime of the object, then
// restores the previous one.
class ScopedAccountDirectory : public ProcessWide<AccountDirectory>::Scoped {
  public:
    explicit ScopedAccountDirectory(std::shared_ptr<AccountDirectory> directory);
};

}  // namespace qm

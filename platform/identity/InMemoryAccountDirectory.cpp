/*
 * Answers account queries and changes from a list of users, their passwords and the admin group's
 * member names, all guarded by one mutex. The operations that can be made to fail take the lock,
 * then consult the failure table, and only then touch the data, so an injected failure leaves the
 * accounts as they were. Users are told apart by record id, since several may share a name, while
 * admin membership goes by name alone. Deleting a user therefore does not take the name out of the
 * admin group.
 */
#include "platform/identity/InMemoryAccountDirectory.h"

#include <algorithm>

namespace qm {

namespace {

// Picks the exception type in throwIfFailing: these two operations throw IdentityQueryError with
// its kind, the others a plain AccountError.
bool isIdentityQuery(InMemoryAccountDirectory::Operation operation) {
    return operation == InMemoryAccountDirectory::Operation::allUserIdentities ||
           operation == InMemoryAccountDirectory::Operation::adminGroupIdentity;
}

}  // namespace

// An empty list and no list differ: here the group exists without members. A default-constructed
// optional would mean that there is no group, and addAdminMember would throw.
InMemoryAccountDirectory::InMemoryAccountDirectory() : adminMembers_(std::vector<std::string>{}) {}

// A second call for the same operation replaces the earlier description and kind. The kind is
// stored for every operation, but throwIfFailing uses it for identity queries only.
void InMemoryAccountDirectory::fail(Operation operation, std::optional<std::string> description,
                                    IdentityQueryError::Kind kind) {
    std::lock_guard lock(mutex_);
    if (description)
        failures_[operation] = {std::move(*description), kind};
    else
        failures_.erase(operation);
}

// Takes no lock itself: std::mutex is not recursive, so locking again under a caller that already
// holds it must not happen.
void InMemoryAccountDirectory::throwIfFailing(Operation operation) const {
    const auto found = failures_.find(operation);
    if (found == failures_.end()) return;
    if (isIdentityQuery(operation)) throw IdentityQueryError(found->second.kind, found->second.description);
    throw AccountError(found->second.description);
}

// Does not consult the failure table, so users can be set up even while createUser is made to
// fail. Ids come from a counter that only goes up: after adding two users and deleting id 1, the
// next one gets 3, so an old record cannot come to mean a new user.
UserRecord InMemoryAccountDirectory::addUser(const std::string& name, UserAttributes attributes,
                                             const std::string& password) {
    std::lock_guard lock(mutex_);
    UserRecord record{name, std::move(attributes), nextRecordId_++};
    users_.push_back({record, password});
    return record;
}

// The names are taken as given: they need not belong to stored users, and duplicates stay.
void InMemoryAccountDirectory::setAdminGroup(std::optional<std::vector<std::string>> members) {
    std::lock_guard lock(mutex_);
    adminMembers_ = std::move(members);
}

std::vector<UserRecord> InMemoryAccountDirectory::users() const {
    std::lock_guard lock(mutex_);
    std::vector<UserRecord> result;
    for (const auto& user : users_) result.push_back(user.record);
    return result;
}

// One match is enough: if two users share the name, the password of either is accepted, whereas
// verifyPassword refuses a shared name. An empty password matches an account that has none set.
bool InMemoryAccountDirectory::passwordMatches(const std::string& name, const std::string& password) const {
    std::lock_guard lock(mutex_);
    return std::any_of(users_.begin(), users_.end(), [&](const StoredUser& user) {
        return user.record.name == name && user.password == password;
    });
}

// Compares the record id alone, so a record whose other fields are out of date still finds its
// user. The pointer leads into users_ and is valid only until that vector grows or shrinks, so use
// it under the same lock.
InMemoryAccountDirectory::StoredUser* InMemoryAccountDirectory::find(const UserRecord& record) {
    const auto found = std::find_if(users_.begin(), users_.end(), [&](const StoredUser& user) {
        return user.record.recordId == record.recordId;
    });
    return found == users_.end() ? nullptr : &*found;
}

// Shares the search with the overload above. The cast is sound because that overload changes
// nothing, and the result is const again.
const InMemoryAccountDirectory::StoredUser* InMemoryAccountDirectory::find(const UserRecord& record) const {
    return const_cast<InMemoryAccountDirectory*>(this)->find(record);
}

// Gives the matches in the order they were added; a name nobody has yields an empty list, not an
// error.
std::vector<UserRecord> InMemoryAccountDirectory::usersNamed(const std::string& name) const {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::usersNamed);
    std::vector<UserRecord> result;
    for (const auto& user : users_)
        if (user.record.name == name) result.push_back(user.record);
    return result;
}

// The ids are compared as text, so "0501" does not find a user stored with "501".
std::vector<UserRecord> InMemoryAccountDirectory::usersWithUniqueID(const std::string& uniqueID) const {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::usersWithUniqueID);
    std::vector<UserRecord> result;
    for (const auto& user : users_)
        if (user.record.attributes.uniqueID == uniqueID) result.push_back(user.record);
    return result;
}

std::optional<GroupRecord> InMemoryAccountDirectory::adminGroup() const {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::adminGroup);
    if (!adminMembers_) return std::nullopt;
    return GroupRecord{"admin", *adminMembers_};
}

// Does not check whether the name or unique id is taken. The password starts empty, so
// verifyPassword refuses the account until setPassword gives it one.
void InMemoryAccountDirectory::createUser(const std::string& name, const UserAttributes& attributes) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::createUser);
    users_.push_back({UserRecord{name, attributes, nextRecordId_++}, {}});
}

void InMemoryAccountDirectory::deleteUser(const UserRecord& record) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::deleteUser);
    // Ids are unique, so this removes one user or none; zero means that the record was deleted
    // before.
    const auto removed = std::erase_if(
        users_, [&](const StoredUser& user) { return user.record.recordId == record.recordId; });
    if (removed == 0) throw AccountError("The record no longer exists");
}

void InMemoryAccountDirectory::setPassword(const UserRecord& record, const std::string& password) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::setPassword);
    auto* user = find(record);
    if (!user) throw AccountError("The record no longer exists");
    user->password = password;
}

void InMemoryAccountDirectory::changePassword(const UserRecord& record, const std::string& oldPassword,
                                              const std::string& newPassword) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::changePassword);
    auto* user = find(record);
    if (!user) throw AccountError("The record no longer exists");
    // Checked before the assignment, so a wrong old password leaves the stored one unchanged.
    if (user->password != oldPassword) throw AccountError("The old password is not correct");
    user->password = newPassword;
}

// Adds the name without checking that the record is still stored. Adding a member again changes
// nothing and is no error.
void InMemoryAccountDirectory::addAdminMember(const UserRecord& record) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::addAdminMember);
    if (!adminMembers_) throw AccountError("The group no longer exists");
    if (std::find(adminMembers_->begin(), adminMembers_->end(), record.name) == adminMembers_->end())
        adminMembers_->push_back(record.name);
}

void InMemoryAccountDirectory::removeAdminMember(const UserRecord& record) {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::removeAdminMember);
    if (!adminMembers_) throw AccountError("The group no longer exists");
    // Removes every occurrence, including duplicates that setAdminGroup let in; a name that is not
    // listed is no error.
    std::erase(*adminMembers_, record.name);
}

bool InMemoryAccountDirectory::verifyPassword(const std::string& name, const std::string& password) const {
    std::lock_guard lock(mutex_);
    const StoredUser* named = nullptr;
    for (const auto& user : users_) {
        if (user.record.name != name) continue;
        // A second user of the name makes it ambiguous, so the answer is no, whichever password
        // was given.
        if (named) return false;
        named = &user;
    }
    // An account whose password was never set takes none.
    return named && !named->password.empty() && named->password == password;
}

std::vector<UserIdentity> InMemoryAccountDirectory::allUserIdentities() const {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::allUserIdentities);
    std::vector<UserIdentity> result;
    result.reserve(users_.size());
    for (const auto& user : users_)
        result.push_back({user.record.name, fullNameOf(user.record.attributes.fullName), user.record.recordId,
                          user.record.attributes.primaryGroupID});
    return result;
}

// The group id is left empty, so membership here rests on the list of names alone.
std::optional<GroupIdentity> InMemoryAccountDirectory::adminGroupIdentity() const {
    std::lock_guard lock(mutex_);
    throwIfFailing(Operation::adminGroupIdentity);
    if (!adminMembers_) return std::nullopt;
    return GroupIdentity{"admin", {}, *adminMembers_};
}

// Works on its arguments only and so needs no lock. A user without a POSIX name is a member of
// nothing, and the primary group is not considered.
bool InMemoryAccountDirectory::isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group) const {
    return user.posixName &&
           std::find(group.members.begin(), group.members.end(), *user.posixName) != group.members.end();
}

std::string InMemoryAccountDirectory::groupsFolder() const {
    return systemPath(kGroupsFolder);
}

std::string InMemoryAccountDirectory::adminGroupFile() const {
    return systemPath(std::string(kGroupsFolder) + "/admin.plist");
}

}  // namespace qm

/*
 * Answers account queries by parsing the passwd, group and shadow files under the system root, and
 * makes changes by running the system's account tools through the command runner. Nothing is
 * cached: each query reads its file again and so sees what the tools have just written. Account
 * operations report trouble as AccountError, while the identity queries turn an unreadable file
 * into IdentityQueryError.
 */
#include "platform/identity/SystemAccountDirectory.h"

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/root/SystemPath.h"

namespace qm {

namespace {

// Keeps empty fields, so "a::b" gives three parts and an empty line gives one empty part. The
// parts are views into the line and must not outlive it.
std::vector<std::string_view> fields(std::string_view line, char separator) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    for (;;) {
        const auto end = line.find(separator, start);
        result.push_back(
            line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return result;
        start = end + 1;
    }
}

// One entry of the password database, in file order.
struct PasswordEntry {
    std::string name;
    std::string uid;
    std::string gid;
    std::string fullName;  // the comment up to its first comma
    std::string home;
    std::string shell;
    // Counted from 1, with blank and comment lines included. It serves as the record id, so the id
    // of an entry shifts when a line above it is added or removed.
    std::uint64_t line = 0;
};

// Each well-formed line of the file; false when the file cannot be read.
bool readLines(const std::string& path, const std::function<void(std::string_view, std::uint64_t)>& each) {
    std::ifstream stream(path);
    if (!stream) return false;
    std::string line;
    std::uint64_t number = 0;
    while (std::getline(stream, line)) {
        ++number;
        if (line.empty() || line.front() == '#') continue;
        // The view is valid only during this call, as the next getline reuses the string;
        // callbacks must copy what they keep.
        each(line, number);
    }
    // Reaching the end of the file sets the fail bit as well, so only the bad bit tells a real
    // read error.
    return !stream.bad();
}

// None means that the file could not be read, an empty list that it holds no usable entry. Callers
// choose the exception type for the first case.
std::optional<std::vector<PasswordEntry>> readPasswordEntries() {
    std::vector<PasswordEntry> entries;
    const bool read = readLines(systemPath("/etc/passwd"), [&](std::string_view line, std::uint64_t number) {
        const auto parts = fields(line, ':');
        // Lines without exactly seven fields are skipped, but they still count in the line
        // numbers.
        if (parts.size() != 7) return;
        const auto comment = parts[4];
        // A comment of "Ann Lee,Room 4" gives the full name "Ann Lee"; without a comma, find
        // returns npos and the whole comment is taken.
        entries.push_back({std::string(parts[0]), std::string(parts[2]), std::string(parts[3]),
                           std::string(comment.substr(0, comment.find(','))), std::string(parts[5]),
                           std::string(parts[6]), number});
    });
    if (!read) return std::nullopt;
    return entries;
}

std::vector<PasswordEntry> passwordEntriesOrThrow() {
    auto entries = readPasswordEntries();
    if (!entries) throw AccountError("The password database cannot be read");
    return std::move(*entries);
}

UserRecord recordOf(const PasswordEntry& entry) {
    UserRecord record;
    record.name = entry.name;
    record.recordId = entry.line;
    record.attributes.fullName = entry.fullName;
    record.attributes.homeDirectory = entry.home;
    record.attributes.userShell = entry.shell;
    record.attributes.uniqueID = entry.uid;
    record.attributes.primaryGroupID = entry.gid;
    record.attributes.isHidden = "0";
    return record;
}

// A value that would end the one line chpasswd reads, or split it early.
bool fitsOnOneLine(std::string_view value) {
    // The zero byte needs a search of its own, because a C string literal given to find_first_of
    // ends at it.
    return value.find_first_of("\n\r") == std::string_view::npos &&
           value.find('\0') == std::string_view::npos;
}

}  // namespace

bool shadowPasswordMatches(const std::string& name, const std::string& password, bool throwWhenUnreadable) {
    std::string hash;
    int entries = 0;
    const bool read = readLines(systemPath("/etc/shadow"), [&](std::string_view line, std::uint64_t) {
        const auto parts = fields(line, ':');
        if (parts.size() < 2 || parts[0] != name) return;
        // Goes on counting after the first match, so that a second entry of the name is noticed
        // and refused below.
        ++entries;
        hash = std::string(parts[1]);
    });
    if (!read) {
        if (throwWhenUnreadable) throw AccountError("The shadow password database cannot be read");
        return false;
    }
    // A hash crypt(3) cannot have made ("*", "!…", empty) never matches, nor
    // does a name whose entries disagree on who it is.
    if (entries != 1 || hash.empty() || hash[0] == '*' || hash[0] == '!') return false;
    // crypt_data is large, so it goes on the heap, and make_unique zeroes it as crypt_r requires
    // before first use. A buffer per call also keeps concurrent checks apart.
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: it carries the method and salt, so the right
    // password reproduces the same string.
    const char* computed = ::crypt_r(password.c_str(), hash.c_str(), data.get());
    // crypt_r reports failure by null or by a string starting with "*". The result may point into
    // the buffer, so it is compared before the buffer is wiped.
    const bool matches = computed && computed[0] != '*' && std::strcmp(computed, hash.c_str()) == 0;
    ::explicit_bzero(data.get(), sizeof *data);
    return matches;
}

struct SystemAccountDirectory::AdminGroupEntry {
    std::string gid;
    std::vector<std::string> members;
};

SystemAccountDirectory::SystemAccountDirectory(std::shared_ptr<AccountCommandRunner> runner,
                                               std::string adminGroupName)
    : runner_(std::move(runner)), adminGroupName_(std::move(adminGroupName)) {}

// The first well-formed line with the configured name wins. A missing group gives none, while an
// unreadable file throws.
std::optional<SystemAccountDirectory::AdminGroupEntry> SystemAccountDirectory::readAdminGroup() const {
    std::optional<AdminGroupEntry> found;
    const bool read = readLines(systemPath("/etc/group"), [&](std::string_view line, std::uint64_t) {
        if (found) return;
        const auto parts = fields(line, ':');
        if (parts.size() != 4 || parts[0] != adminGroupName_) return;
        AdminGroupEntry entry{std::string(parts[2]), {}};
        // Splitting an empty field gives one empty part, which would otherwise become a member
        // without a name.
        if (!parts[3].empty())
            for (const auto member : fields(parts[3], ',')) entry.members.emplace_back(member);
        found = std::move(entry);
    });
    if (!read) throw AccountError("The group database cannot be read");
    return found;
}

// Any status but zero becomes an AccountError. Its message holds the program and the status only,
// so a password passed on standard input does not end up in it.
void SystemAccountDirectory::runTool(const char* program, const std::vector<std::string>& arguments,
                                     const std::string& standardInput) const {
    const int status = runner_->run(program, arguments, standardInput);
    if (status != 0)
        throw AccountError(std::string(program) + " ended with status " + std::to_string(status));
}

std::vector<UserRecord> SystemAccountDirectory::usersNamed(const std::string& name) const {
    std::vector<UserRecord> result;
    for (const auto& entry : passwordEntriesOrThrow())
        if (entry.name == name) result.push_back(recordOf(entry));
    return result;
}

std::vector<UserRecord> SystemAccountDirectory::usersWithUniqueID(const std::string& uniqueID) const {
    std::vector<UserRecord> result;
    for (const auto& entry : passwordEntriesOrThrow())
        if (entry.uid == uniqueID) result.push_back(recordOf(entry));
    return result;
}

// The record carries the configured group name, "sudo" by default, not the literal "admin".
std::optional<GroupRecord> SystemAccountDirectory::adminGroup() const {
    auto entry = readAdminGroup();
    if (!entry) return std::nullopt;
    return GroupRecord{adminGroupName_, std::move(entry->members)};
}

// The "--" ends the options, so a name starting with a dash is not read as one.
void SystemAccountDirectory::createUser(const std::string& name, const UserAttributes& attributes) {
    // The record only: no home folder is made, and no group of its own.
    runTool(kUserAdd,
            {"-M", "-N", "-u", attributes.uniqueID, "-g", attributes.primaryGroupID, "-c",
             attributes.fullName, "-d", attributes.homeDirectory, "-s", attributes.userShell, "--", name});
}

// Goes by name and ignores the record id. Without -r, userdel leaves the home folder in place.
void SystemAccountDirectory::deleteUser(const UserRecord& record) {
    runTool(kUserDel, {"--", record.name});
}

// chpasswd splits its line at the first colon: the name "a:b" with the password "c" would set the
// password "b:c" for the user a. A colon in the password itself does no harm. Standard input keeps
// the password out of the argument list, which other processes can read.
void SystemAccountDirectory::setPassword(const UserRecord& record, const std::string& password) {
    if (!fitsOnOneLine(record.name) || record.name.find(':') != std::string::npos || !fitsOnOneLine(password))
        throw AccountError("The password cannot be set: the name or the password holds a line break");
    runTool(kChpasswd, {}, record.name + ":" + password + "\n");
}

void SystemAccountDirectory::changePassword(const UserRecord& record, const std::string& oldPassword,
                                            const std::string& newPassword) {
    // chpasswd does not ask for the old password, so it is checked here first. Passing true makes
    // an unreadable shadow file show up as its own error instead of as a wrong password.
    if (!shadowPasswordMatches(record.name, oldPassword, true))
        throw AccountError("The old password is not correct");
    setPassword(record, newPassword);
}

// The name must have exactly one entry in the password file and one in the shadow file. Failures
// to read either count as a refusal, so callers get false and no exception.
bool SystemAccountDirectory::verifyPassword(const std::string& name, const std::string& password) const {
    try {
        return usersNamed(name).size() == 1 && shadowPasswordMatches(name, password);
    } catch (const std::exception&) {
        return false;
    }
}

void SystemAccountDirectory::addAdminMember(const UserRecord& record) {
    runTool(kGpasswd, {"-a", record.name, adminGroupName_});
}

void SystemAccountDirectory::removeAdminMember(const UserRecord& record) {
    runTool(kGpasswd, {"-d", record.name, adminGroupName_});
}

std::vector<UserIdentity> SystemAccountDirectory::allUserIdentities() const {
    // Uses the variant that returns none, because an identity query must throw IdentityQueryError
    // rather than AccountError.
    const auto entries = readPasswordEntries();
    if (!entries)
        throw IdentityQueryError(IdentityQueryError::Kind::queryFailed,
                                 "The password database cannot be read");
    std::vector<UserIdentity> result;
    result.reserve(entries->size());
    for (const auto& entry : *entries)
        result.push_back({entry.name, fullNameOf(entry.fullName), entry.line, entry.gid});
    return result;
}

std::optional<GroupIdentity> SystemAccountDirectory::adminGroupIdentity() const {
    std::optional<AdminGroupEntry> entry;
    try {
        entry = readAdminGroup();
    } catch (const AccountError& error) {
        throw IdentityQueryError(IdentityQueryError::Kind::queryFailed, error.what());
    }
    if (!entry) return std::nullopt;
    // The group id goes along so that isMemberOfGroup can recognise users by their primary group.
    return GroupIdentity{adminGroupName_, std::move(entry->gid), std::move(entry->members)};
}

// The group file need not list users who have the group as their primary one: with group id "27"
// and no listed members, a user whose primary group is "27" still belongs. An empty group id is
// ruled out first, as it would equal an empty primary group.
bool SystemAccountDirectory::isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group) const {
    if (!user.posixName) return false;
    if (std::find(group.members.begin(), group.members.end(), *user.posixName) != group.members.end())
        return true;
    // A user whose primary group it is belongs to it too.
    return !group.groupID.empty() && user.primaryGroupID == group.groupID;
}

// The folder that holds adminGroupFile(). Watching it still works when the file is replaced by a
// rename, where an inotify watch on the file would stay with the old one.
std::string SystemAccountDirectory::groupsFolder() const {
    return systemPath("/etc");
}

std::string SystemAccountDirectory::adminGroupFile() const {
    return systemPath("/etc/group");
}

}  // namespace qm

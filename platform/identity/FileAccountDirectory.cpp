/*
 * Keeps accounts in the passwd, group and shadow files under the system root. Lookups of users and
 * of the admin group go to a SystemAccountDirectory when the file they need exists, and are
 * answered here when it does not. Each change is an edit of a file's lines handed to rewrite(),
 * which locks, reads, edits and replaces the file. A change that touches several files calls
 * rewrite() once for each and takes the lock anew each time. Passwords pass through hashPassword()
 * before they reach the shadow file.
 */
#include "platform/identity/FileAccountDirectory.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/root/SystemPath.h"
#include "platform/root/UniqueFd.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

// A colon would end the field and a line break the entry. The zero byte is searched for separately
// because the separator string passed to find_first_of ends at its own terminating zero.
bool fitsInField(std::string_view value) {
    return value.find_first_of(":\n\r") == std::string_view::npos &&
           value.find('\0') == std::string_view::npos;
}

// Stricter than fitsInField(): members of a group are separated by commas, so "root,mallory" would
// be read back as two names.
bool fitsInList(std::string_view value) {
    return fitsInField(value) && value.find(',') == std::string_view::npos;
}

// Empty fields are kept, also at the end, so the count tells whether a line is whole:
// "admin:x:80:" gives four parts, the last one empty. The views point into `line` and must not
// outlive it.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    for (;;) {
        const auto end = line.find(':', start);
        result.push_back(
            line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return result;
        start = end + 1;
    }
}

// A line without a colon is returned whole, since substr clips the length to what is there.
std::string_view nameOf(std::string_view line) {
    return line.substr(0, line.find(':'));
}

bool passwordFileExists() {
    return fs::exists(systemPath("/etc/passwd"));
}

bool groupFileExists() {
    return fs::exists(systemPath("/etc/group"));
}

std::string hashPassword(const std::string& password) {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // With a null prefix the library picks its preferred hashing method, and with null random
    // bytes it takes them from the operating system, so equal passwords get different hashes.
    if (!::crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt))
        throw AccountError("The password cannot be hashed");
    // crypt_data is tens of kilobytes, so it is kept off the stack.
    auto data = std::make_unique<crypt_data>();
    const char* hashed = ::crypt_r(password.c_str(), salt, data.get());
    // A failed crypt_r returns null or a string that starts with '*'. The result points into
    // `data`, so it has to be copied before the buffer is wiped.
    std::string hash = hashed && hashed[0] != '*' ? std::string(hashed) : std::string();
    ::explicit_bzero(data.get(), sizeof *data);
    if (hash.empty()) throw AccountError("The password cannot be hashed");
    return hash;
}

// The members of a group line, and the line rebuilt with other members.
std::vector<std::string> membersOf(std::string_view line) {
    const auto parts = splitFields(line);
    std::vector<std::string> members;
    // The empty field is handled here because the loop below would turn it into one member with an
    // empty name.
    if (parts.size() != 4 || parts[3].empty()) return members;
    std::size_t start = 0;
    const auto list = parts[3];
    for (;;) {
        const auto end = list.find(',', start);
        members.emplace_back(
            list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return members;
        start = end + 1;
    }
}

// The first three fields are kept as they are: "admin:x:80:root" with the members root and alice
// becomes "admin:x:80:root,alice".
std::string withMembers(std::string_view line, const std::vector<std::string>& members) {
    const auto parts = splitFields(line);
    std::string rebuilt =
        std::string(parts[0]) + ":" + std::string(parts[1]) + ":" + std::string(parts[2]) + ":";
    for (std::size_t i = 0; i < members.size(); ++i) rebuilt += (i ? "," : "") + members[i];
    return rebuilt;
}

// The first whole line named "shadow" decides: "shadow:x:42:" gives 42. An id that is not a number
// makes stoul throw and counts as no such group, so the shadow file keeps the group it was created
// with.
std::optional<gid_t> shadowGroupID() {
    std::ifstream groups(systemPath("/etc/group"));
    std::string line;
    while (std::getline(groups, line)) {
        const auto parts = splitFields(line);
        if (parts.size() == 4 && parts[0] == "shadow") {
            try {
                return static_cast<gid_t>(std::stoul(std::string(parts[2])));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

FileAccountDirectory::FileAccountDirectory()
    : reader_(std::make_shared<SpawnAccountCommandRunner>(), kAdminGroupName) {}

// Until the final rename the old file stays untouched, so an exception from the edit or from
// writing leaves the accounts as they were. An edit must not call rewrite() itself, because the
// mutex is not recursive.
void FileAccountDirectory::rewrite(const char* file, mode_t mode,
                                   const std::function<void(std::vector<std::string>&)>& edit) {
    std::lock_guard guard(mutex_);
    const fs::path path = systemPath(file);
    std::error_code ignored;
    // On a fresh root this also makes the folder for the lock file, so it comes before the open.
    // Its error can be ignored because the open then fails and reports it.
    fs::create_directories(path.parent_path(), ignored);
    // One writer at a time across the programs run under this root.
    const UniqueFd lock(::open(systemPath("/etc/.pwd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    // The lock is held on a file of its own because the account files are replaced by renames: a
    // lock on the old passwd file would not stop a writer that opens the new one.
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) throw AccountError("The account files cannot be locked");
    std::vector<std::string> lines;
    {
        // A missing file leaves `lines` empty, and the edit then writes the first entries.
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    edit(lines);
    const fs::path temporary = path.string() + ".new";
    {
        // The umask can narrow the mode given here, and a leftover temporary file keeps its old
        // one, which is why the mode is set again below.
        const UniqueFd out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
        if (!out) throw AccountError(std::string("The account file cannot be written: ") + file);
        ::fchmod(out.get(), mode);
        std::string text;
        // getline removed the line ends, so each is put back; a last line that had none gains one,
        // and later appends start on a line of their own.
        for (const auto& line : lines) text += line + "\n";
        // A short write counts as a failure. The data is synced before the rename, so that after a
        // crash the name does not lead to a file whose contents never reached the disk.
        if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(out.get()) != 0)
            throw AccountError(std::string("The account file cannot be written: ") + file);
    }
    // The shadow file is readable by the group "shadow" when the root has
    // one, whose members check passwords without being root (the security
    // agent host among them).
    if (std::string_view(file) == "/etc/shadow")
        if (const auto group = shadowGroupID())
            if (::chown(temporary.c_str(), static_cast<uid_t>(-1), *group) != 0)
                throw AccountError("The shadow file cannot be given to its group");
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        throw AccountError(std::string("The account file cannot be replaced: ") + file);
}

std::vector<UserRecord> FileAccountDirectory::usersNamed(const std::string& name) const {
    // Without the file the root simply has no accounts, and the reader is not asked.
    if (!passwordFileExists()) return {};
    return reader_.usersNamed(name);
}

std::vector<UserRecord> FileAccountDirectory::usersWithUniqueID(const std::string& uniqueID) const {
    if (!passwordFileExists()) return {};
    return reader_.usersWithUniqueID(uniqueID);
}

std::optional<GroupRecord> FileAccountDirectory::adminGroup() const {
    // The group is reported as present but empty, so callers need no special case before its first
    // member is added.
    if (!groupFileExists()) return GroupRecord{kAdminGroupName, {}};
    return reader_.adminGroup();
}

void FileAccountDirectory::createUser(const std::string& name, const UserAttributes& attributes) {
    for (const auto* value : {&name, &attributes.fullName, &attributes.homeDirectory, &attributes.userShell,
                              &attributes.uniqueID, &attributes.primaryGroupID})
        if (!fitsInField(*value))
            throw AccountError("The account cannot be created: a value holds a separator");
    if (name.empty() || attributes.uniqueID.empty()) throw AccountError("The account needs a name and an id");
    if (!usersNamed(name).empty()) throw AccountError("The account exists already");
    rewrite("/etc/passwd", 0644, [&](std::vector<std::string>& lines) {
        lines.push_back(name + ":x:" + attributes.uniqueID + ":" + attributes.primaryGroupID + ":" +
                        attributes.fullName + ":" + attributes.homeDirectory + ":" + attributes.userShell);
    });
    // An entry left over from an earlier account of this name is dropped, so the new account
    // cannot start with the old password.
    rewrite("/etc/shadow", 0640, [&](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& line) { return nameOf(line) == name; });
        // No password hashes to "!", so nothing verifies for this account until setPassword()
        // replaces the line.
        lines.push_back(name + ":!::0:99999:7:::");
    });
}

void FileAccountDirectory::deleteUser(const UserRecord& record) {
    if (usersNamed(record.name).empty()) throw AccountError("The record no longer exists");
    const auto named = [&](const std::string& line) { return nameOf(line) == record.name; };
    rewrite("/etc/passwd", 0644, [&](std::vector<std::string>& lines) { std::erase_if(lines, named); });
    rewrite("/etc/shadow", 0640, [&](std::vector<std::string>& lines) { std::erase_if(lines, named); });
    // rewrite() would create the group file if it were missing, so a root without one is left
    // without one.
    if (groupFileExists())
        rewrite("/etc/group", 0644, [&](std::vector<std::string>& lines) {
            for (auto& line : lines) {
                auto members = membersOf(line);
                // The name is taken out of each group, not just the admin group, so a later
                // account of the same name inherits no membership. Lines that do not list it are
                // kept exactly as they were.
                if (std::erase(members, record.name) > 0) line = withMembers(line, members);
            }
        });
}

void FileAccountDirectory::setPassword(const UserRecord& record, const std::string& password) {
    if (usersNamed(record.name).empty()) throw AccountError("The record no longer exists");
    // Hashed before the lock is taken: hashing is slow on purpose, and if it fails nothing has
    // been written.
    const std::string hash = hashPassword(password);
    // The old entry is removed and a new one appended, so this also works for an account that has
    // no shadow entry yet.
    rewrite("/etc/shadow", 0640, [&](std::vector<std::string>& lines) {
        std::erase_if(lines, [&](const std::string& line) { return nameOf(line) == record.name; });
        lines.push_back(record.name + ":" + hash + "::0:99999:7:::");
    });
}

void FileAccountDirectory::changePassword(const UserRecord& record, const std::string& oldPassword,
                                          const std::string& newPassword) {
    // Checked first, so a wrong old password throws before anything is written.
    if (!shadowPasswordMatches(record.name, oldPassword, true))
        throw AccountError("The old password is not correct");
    setPassword(record, newPassword);
}

void FileAccountDirectory::addAdminMember(const UserRecord& record) {
    if (!fitsInList(record.name)) throw AccountError("The name cannot be a member");
    rewrite("/etc/group", 0644, [&](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            if (nameOf(line) != kAdminGroupName) continue;
            auto members = membersOf(line);
            // Adding a member twice leaves one entry.
            if (std::find(members.begin(), members.end(), record.name) == members.end())
                members.push_back(record.name);
            line = withMembers(line, members);
            // Ends the edit at the first admin line, so the append below is reached only when the
            // file has none.
            return;
        }
        // On a root without a group file, adding Quillmark writes "admin:x:80:Quillmark" as its
        // first line.
        lines.push_back(std::string(kAdminGroupName) + ":x:" + kAdminGroupID + ":" + record.name);
    });
}

void FileAccountDirectory::removeAdminMember(const UserRecord& record) {
    if (!groupFileExists()) return;
    rewrite("/etc/group", 0644, [&](std::vector<std::string>& lines) {
        for (auto& line : lines) {
            if (nameOf(line) != kAdminGroupName) continue;
            auto members = membersOf(line);
            // A name that is not listed removes nothing, and the line is rebuilt with the same
            // members.
            std::erase(members, record.name);
            line = withMembers(line, members);
        }
    });
}

// The name must belong to exactly one account: with two records of one name it would be unclear
// who was verified. An error while reading counts as a password that does not match, so callers
// get an answer and no exception.
bool FileAccountDirectory::verifyPassword(const std::string& name, const std::string& password) const {
    try {
        return usersNamed(name).size() == 1 && shadowPasswordMatches(name, password);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<UserIdentity> FileAccountDirectory::allUserIdentities() const {
    if (!passwordFileExists()) return {};
    return reader_.allUserIdentities();
}

std::optional<GroupIdentity> FileAccountDirectory::adminGroupIdentity() const {
    // Gives the id that addAdminMember() writes when it creates the group, so the identity stays
    // the same before and after the first member.
    if (!groupFileExists()) return GroupIdentity{kAdminGroupName, kAdminGroupID, {}};
    return reader_.adminGroupIdentity();
}

bool FileAccountDirectory::isMemberOfGroup(const UserIdentity& user, const GroupIdentity& group) const {
    return reader_.isMemberOfGroup(user, group);
}

std::string FileAccountDirectory::groupsFolder() const {
    return systemPath("/etc");
}

std::string FileAccountDirectory::adminGroupFile() const {
    return systemPath("/etc/group");
}

}  // namespace qm

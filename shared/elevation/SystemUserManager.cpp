/*
 * Creates, changes and deletes local accounts through the process's account directory and turns
 * its exceptions into log lines and false or none. Creation runs in a fixed order: picture, free
 * identifier, record, password, admin membership; the last two work on the record read back after
 * it was made. Deletion notes the home folder, removes the record, then the folder, then handles
 * group membership by name. No state is kept between calls, so a lookup reflects the directory at
 * that moment and may differ from the one before.
 */
#include "shared/elevation/SystemUserManager.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/root/SystemPath.h"
#include "shared/base/LogSink.h"

namespace qm {

namespace {

namespace fs = std::filesystem;

void log(OSLogType level, const std::string& message) {
    systemLogSink()(level, message);
}

// An index below `count` from the system's secure random source, every
// index equally likely: draws from the top of the range that would favour
// the low indexes are thrown back.
std::optional<std::size_t> secureIndexBelow(std::size_t count) {
    const std::uint64_t bound = count;
    // The limit is a multiple of the count, so the accepted draws split evenly over the indexes.
    // For a count of 10 the maximum ends in 5, which is also its remainder: the six highest
    // values, ending in 0 to 5, are drawn again. The count must not be zero, as it is the divisor.
    const std::uint64_t limit =
        std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
    for (;;) {
        std::uint64_t word = 0;
        const ssize_t got = ::getrandom(&word, sizeof word, 0);
        // A signal may interrupt the call before it delivers bytes; that is no failure, so it asks
        // again. Another error or a short read gives none rather than an index from a partly
        // filled word.
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof word)) return std::nullopt;
        if (word < limit) return static_cast<std::size_t>(word % bound);
    }
}

bool isHiddenEntry(const fs::directory_entry& entry) {
    const auto name = entry.path().filename().string();
    return !name.empty() && name.front() == '.';
}

// The visible entries of a folder that pass `keep`, in name order; none when
// the folder cannot be listed.
template <class Keep>
std::optional<std::vector<fs::path>> visibleEntries(const fs::path& folder, Keep keep) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    std::vector<fs::path> result;
    for (const auto end = fs::directory_iterator(); it != end; it.increment(error)) {
        if (error) return std::nullopt;
        if (isHiddenEntry(*it)) continue;
        // A type that cannot be determined, say for an entry that has just vanished, makes the
        // test false, so that entry is left out without failing the listing.
        std::error_code typeError;
        if (keep(*it, typeError)) result.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator and so leaves the loop; without
    // this check a partial listing would pass for a complete one.
    if (error) return std::nullopt;
    // The system lists entries in no set order; sorting makes the first folder the same one on
    // each call while the contents stay unchanged.
    std::sort(result.begin(), result.end());
    return result;
}

// The home folder a deletion may remove: none for a path that is relative
// or names the root itself, which would take far more than the account's.
std::string removableHome(const std::string& home) {
    const fs::path path(home);
    // Normalizing catches a root written another way: /Users/.. becomes / and has an empty
    // relative part, so it is refused, while /Users/Quillmark passes. The path is returned as it
    // was given, not normalized.
    if (!path.is_absolute() || path.lexically_normal().relative_path().empty()) return {};
    return home;
}

}  // namespace

std::optional<std::vector<UserRecord>> SystemUserManager::getUsers(const std::string& name) {
    // None means the lookup failed, while an empty list means the directory answered and knows no
    // such name.
    try {
        return accountDirectory()->usersNamed(name);
    } catch (const std::exception& error) {
        log(OSLogType::error, "UserManager: Cannot get user with name " + name + ". " + error.what());
        return std::nullopt;
    }
}

std::optional<GroupRecord> SystemUserManager::getAdminGroup() {
    try {
        return accountDirectory()->adminGroup();
    } catch (const std::exception& error) {
        log(OSLogType::error, std::string("UserManager: Admin group not found. ") + error.what());
        return std::nullopt;
    }
}

bool SystemUserManager::userExists(const std::string& name) {
    // False also covers a failed lookup, which shows only in the log, so false is no proof that
    // the name is free.
    const auto users = getUsers(name);
    if (!users) {
        log(OSLogType::error, "UserManager: Cannot check if user with name " + name + " exists");
        return false;
    }
    return !users->empty();
}

std::optional<std::string> SystemUserManager::findAvailableUID() {
    // One question per candidate, as the directory may change meanwhile.
    for (std::uint64_t candidate = 501;; ++candidate) {
        const auto text = std::to_string(candidate);
        try {
            if (accountDirectory()->usersWithUniqueID(text).empty()) {
                log(OSLogType::debug, "UserManager: Found available uid for QM user " + text);
                return text;
            }
        } catch (const std::exception& error) {
            log(OSLogType::error,
                std::string("UserManager: Cannot determine available UID for Quillmark user. ") +
                    error.what());
            return std::nullopt;
        }
    }
}

std::optional<std::string> SystemUserManager::getRandomUserPicture() {
    const auto folders = visibleEntries(
        systemPath("/Library/User Pictures"),
        [](const fs::directory_entry& entry, std::error_code& error) { return entry.is_directory(error); });
    std::optional<std::vector<fs::path>> pictures;
    if (folders && !folders->empty())
        pictures =
            visibleEntries(folders->front(), [](const fs::directory_entry& entry, std::error_code& error) {
                return entry.is_regular_file(error);
            });
    // The emptiness test keeps zero from reaching secureIndexBelow. A missing folder, an empty one
    // and a failed random draw then share one outcome and one log line.
    const auto index = pictures && !pictures->empty() ? secureIndexBelow(pictures->size()) : std::nullopt;
    if (!index) {
        log(OSLogType::error, "UserManager: Cannot find path with User Pictures");
        return std::nullopt;
    }
    return (*pictures)[*index].string();
}

bool SystemUserManager::createUser(const std::string& name, const std::string& password, bool isHidden) {
    log(OSLogType::debug, "UserManager: Creating user " + name + "...");
    // Only a computer whose picture library holds a picture has one to
    // give; the account works the same without one, and without the
    // account elevation control cannot start at all.
    auto picture = getRandomUserPicture();
    if (!picture || picture->empty()) {
        log(OSLogType::info, "UserManager: Creating Quillmark user without a picture");
        picture = std::string();
    }
    const auto uid = findAvailableUID();
    if (!uid) {
        log(OSLogType::error, "UserManager: Cannot create Quillmark user. No UID available");
        return false;
    }
    const auto directory = accountDirectory();
    // The fields are filled by position, so a change in the order of UserAttributes must be
    // followed here. For the name Quillmark the first two are Quillmark Admin and
    // /Users/Quillmark.
    const UserAttributes attributes{name + " Admin",      "/Users/" + name, "/bin/zsh", *uid, "20", "",
                                    isHidden ? "1" : "0", *picture};
    std::optional<UserRecord> created;
    try {
        directory->createUser(name, attributes);
        // The record is read back by name and then matched by the identifier just assigned, so
        // that another record of the same name is not given the password and the admin rights
        // below.
        for (auto& record : directory->usersNamed(name))
            if (record.attributes.uniqueID == *uid) created = std::move(record);
        // Thrown into the handler just below, so a missing record ends like a failed creation: one
        // error line and false.
        if (!created) throw AccountError("The new record cannot be found");
    } catch (const std::exception& error) {
        log(OSLogType::error, std::string("UserManager: Cannot create Quillmark user. ") + error.what());
        return false;
    }
    try {
        directory->setPassword(*created, password);
    } catch (const std::exception& error) {
        log(OSLogType::error, "UserManager: Cannot set password for " + name + " user. " + error.what());
        // Nobody would know this administrator's password, while the caller
        // keeps the one it meant to set: the record goes again.
        try {
            directory->deleteUser(*created);
        } catch (const std::exception& deleteError) {
            log(OSLogType::error, "UserManager: Cannot delete user " + name + ". " + deleteError.what());
        }
        return false;
    }
    const auto group = getAdminGroup();
    if (!group) {
        log(OSLogType::error, "UserManager: Cannot set " + name + " user as Admin. Admin group not found");
        return false;
    }
    try {
        directory->addAdminMember(*created);
    } catch (const std::exception& error) {
        log(OSLogType::error, "UserManager: Cannot set " + name + " user as Admin. " + error.what());
        return false;
    }
    log(OSLogType::info, "UserManager: Successfully created Quillmark user");
    return true;
}

bool SystemUserManager::changePassword(const std::string& name, const std::string& oldPassword,
                                       const std::string& newPassword) {
    log(OSLogType::debug, "UserManager: Changing user " + name + " password...");
    const auto directory = accountDirectory();
    // Declared outside the try so that the second block can use it. An empty result is thrown as
    // an AccountError to share the handler with a failed lookup; of several matches the first is
    // used.
    UserRecord record;
    try {
        auto records = directory->usersNamed(name);
        if (records.empty()) throw AccountError("No user record named " + name);
        record = std::move(records.front());
    } catch (const std::exception& error) {
        log(OSLogType::error,
            std::string("UserManager: Cannot change password for Quillmark user. ") + error.what());
        return false;
    }
    try {
        directory->changePassword(record, oldPassword, newPassword);
    } catch (const std::exception& error) {
        log(OSLogType::error, "UserManager: Cannot change password for " + name + " user. " + error.what());
        return false;
    }
    log(OSLogType::info, "UserManager: Successfully changed Quillmark user.");
    return true;
}

bool SystemUserManager::deleteUser(const std::string& name) {
    log(OSLogType::debug, "UserManager: Starting to delete " + name + "...");
    const auto users = getUsers(name);
    if (!users || users->empty()) {
        log(OSLogType::info, "UserManager: User " + name + " is not found. Skipping deletion...");
        return true;
    }
    // A deletion cannot be taken back, so with several matches it refuses to pick one and leaves
    // them untouched.
    if (users->size() > 1) {
        log(OSLogType::error, "UserManager: Multiple users found for name " + name +
                                  ". Cannot determine which one should be deleted...");
        return false;
    }
    const auto& record = users->front();
    // Worked out before the record goes, since the path comes from it. An empty result still lets
    // the record be deleted, but no folder is touched.
    const auto home = removableHome(record.attributes.homeDirectory);
    log(OSLogType::debug, "UserManager: Deleting user " + name + "...");
    try {
        accountDirectory()->deleteUser(record);
    } catch (const std::exception& error) {
        log(OSLogType::error, "UserManager: Cannot delete user " + name + ". " + error.what());
        return false;
    }
    std::error_code error;
    const auto homePath = home.empty() ? std::string() : systemPath(home);
    // symlink_status looks at the path itself and follows no final link, so a home that is a
    // dangling link still counts as present; remove_all then removes the link and not its target.
    if (!home.empty() && fs::symlink_status(homePath, error).type() != fs::file_type::not_found && !error) {
        fs::remove_all(homePath, error);
        if (error) {
            log(OSLogType::error,
                "UserManager: Cannot delete user " + name + " home folder. " + error.message());
            return false;
        }
    } else {
        log(OSLogType::debug, "UserManager: No home path found for " + name);
    }
    if (!removeUserFromAdminGroup(name)) return false;
    log(OSLogType::info, "UserManager: User " + name + " successfully deleted");
    return true;
}

bool SystemUserManager::addUserToAdminGroup(const std::string& name) {
    log(OSLogType::debug, "UserManager: Starting adding " + name + " to admin group...");
    const auto users = getUsers(name);
    if (!users || users->empty()) {
        log(OSLogType::info,
            "UserManager: User " + name + " is not found. Skipping adding " + name + " to admin group...");
        return true;
    }
    if (!getAdminGroup()) {
        log(OSLogType::error, "UserManager: Cannot add " + name + " to Admin group. Admin group not found");
        return false;
    }
    const auto directory = accountDirectory();
    for (const auto& record : *users) {
        try {
            directory->addAdminMember(record);
        } catch (const std::exception& error) {
            log(OSLogType::error, "UserManager: Cannot add " + name + " to Admin group. " + error.what());
            return false;
        }
        log(OSLogType::info, "UserManager: User " + name + " added to Admin group");
    }
    return true;
}

bool SystemUserManager::removeUserFromAdminGroup(const std::string& name) {
    log(OSLogType::debug, "UserManager: Starting to delete " + name + " from admin group...");
    const auto users = getUsers(name);
    if (!users || users->empty()) {
        log(OSLogType::info, "UserManager: User " + name + " is not found. Skipping deletion " + name +
                                 " from admin group...");
        return true;
    }
    if (!getAdminGroup()) {
        log(OSLogType::error,
            "UserManager: Cannot remove " + name + " from Admin group. Admin group not found");
        return false;
    }
    const auto directory = accountDirectory();
    // Unlike adding, removal goes on after a failure, and one success is enough. With two records
    // where the first fails and the second is removed, the log gets one error and one info line
    // and the result is true.
    bool removedAny = false;
    for (const auto& record : *users) {
        try {
            directory->removeAdminMember(record);
        } catch (const std::exception& error) {
            log(OSLogType::error,
                "UserManager: Cannot remove " + name + " from Admin group. " + error.what());
            continue;
        }
        log(OSLogType::info, "UserManager: User " + name + " removed from Admin group");
        removedAny = true;
    }
    return removedAny;
}

}  // namespace qm

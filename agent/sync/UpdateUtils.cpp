#include "agent/sync/UpdateUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>

#include "platform/root/SystemPath.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr int kNewItemPermissions = 0755;

// One account file ("name:password:id:…" lines), searched in file order as
// the system's own lookups do: the first line that matches wins.
class AccountFile {
  public:
    explicit AccountFile(const std::string& absolutePath) : path_(systemPath(absolutePath)) {}

    std::optional<std::string> nameForId(unsigned id) const {
        std::optional<std::string> found;
        forEachEntry([&](std::string_view name, unsigned entryId) {
            if (entryId != id) return false;
            found = std::string(name);
            return true;
        });
        return found;
    }

    std::optional<unsigned> idForName(std::string_view wanted) const {
        std::optional<unsigned> found;
        forEachEntry([&](std::string_view name, unsigned entryId) {
            if (name != wanted) return false;
            found = entryId;
            return true;
        });
        return found;
    }

  private:
    // Calls `visit` with each well-formed entry until it returns true.
    void forEachEntry(const std::function<bool(std::string_view, unsigned)>& visit) const {
        std::ifstream stream(path_);
        std::string line;
        while (std::getline(stream, line)) {
            const std::string_view text(line);
            const auto nameEnd = text.find(':');
            if (nameEnd == 0 || nameEnd == std::string_view::npos) continue;
            const auto passwordEnd = text.find(':', nameEnd + 1);
            if (passwordEnd == std::string_view::npos) continue;
            const auto idEnd = text.find(':', passwordEnd + 1);
            const std::string_view idText =
                text.substr(passwordEnd + 1, idEnd == std::string_view::npos ? std::string_view::npos
                                                                             : idEnd - passwordEnd - 1);
            unsigned id = 0;
            const auto [end, error] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
            if (error != std::errc() || end != idText.data() + idText.size() || idText.empty()) continue;
            if (visit(text.substr(0, nameEnd), id)) return;
        }
    }

    std::string path_;
};

// Read again on every call: the system root may change between calls (it
// does between tests), and the files are small.
AccountFile users() {
    return AccountFile("/etc/passwd");
}

AccountFile groups() {
    return AccountFile("/etc/group");
}

struct Ownership {
    uid_t uid;
    gid_t gid;
};

std::optional<Ownership> resolveOwnership(const std::string& owner, const std::string& group) {
    const auto uid = users().idForName(owner);
    const auto gid = groups().idForName(group);
    if (!uid || !gid) return std::nullopt;
    return Ownership{static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)};
}

// Owner first: a change of owner clears set-id bits, which the mode then
// puts back. A link keeps its own mode (there is none to set) and its
// target is never touched; should the item turn into a link after it was
// looked at, the no-follow mode change refuses it.
bool applyOwnershipAndMode(const std::string& path, Ownership ownership, int permissions) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    if (::lchown(path.c_str(), ownership.uid, ownership.gid) != 0) return false;
    if (S_ISLNK(status.st_mode)) return true;
    return ::fchmodat(AT_FDCWD, path.c_str(), static_cast<mode_t>(permissions) & 07777,
                      AT_SYMLINK_NOFOLLOW) == 0;
}

// A walk that never leaves the tree: the root must be a folder itself, not a
// link to one, and linked folders inside are listed but not entered.
std::optional<fs::recursive_directory_iterator> walk(const std::string& root) {
    struct stat status {};
    if (::lstat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    std::error_code error;
    fs::recursive_directory_iterator iterator(root, fs::directory_options::skip_permission_denied, error);
    if (error) return std::nullopt;
    return iterator;
}

// The entry's path with the root path removed, matched exactly at the start.
std::optional<std::string> relativePath(const std::string& root, const std::string& entry) {
    if (!entry.starts_with(root)) return std::nullopt;
    return entry.substr(root.size());
}

}  // namespace

std::optional<FileAttrs> UpdateUtils::getFileAttrs(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    auto owner = users().nameForId(status.st_uid);
    auto group = groups().nameForId(status.st_gid);
    if (!owner || !group) return std::nullopt;
    return FileAttrs{std::move(*owner), std::move(*group), static_cast<int>(status.st_mode & 07777)};
}

std::optional<FilePermissionsByRelativePath> UpdateUtils::getFileAttrsRecursively(const std::string& path) {
    auto iterator = walk(path);
    if (!iterator) return std::nullopt;
    FilePermissionsByRelativePath permissions;
    std::error_code error;
    for (auto& it = *iterator; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string entry = it->path().string();
        struct stat status {};
        if (::lstat(entry.c_str(), &status) != 0) continue;
        if (auto relative = relativePath(path, entry)) {
            permissions[std::move(*relative)] = static_cast<int>(status.st_mode & 07777);
        }
    }
    return permissions;
}

bool UpdateUtils::setFileAttrs(const FileAttrs& attrs, const std::string& path) {
    const auto ownership = resolveOwnership(attrs.ownerAccountName, attrs.groupOwnerAccountName);
    return ownership && applyOwnershipAndMode(path, *ownership, attrs.posixPermissions);
}

bool UpdateUtils::setFileAttrsRecursively(const std::string& path, const std::string& ownerAccountName,
                                          const std::string& groupOwnerAccountName,
                                          const FilePermissionsByRelativePath& permissions) {
    auto iterator = walk(path);
    if (!iterator) return false;
    // Names that do not resolve fail every item alike; the walk itself started.
    const auto ownership = resolveOwnership(ownerAccountName, groupOwnerAccountName);
    if (!ownership) return true;
    std::error_code error;
    for (auto& it = *iterator; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string entry = it->path().string();
        const auto relative = relativePath(path, entry);
        if (!relative) continue;
        const auto stored = permissions.find(*relative);
        applyOwnershipAndMode(entry, *ownership,
                              stored != permissions.end() ? stored->second : kNewItemPermissions);
    }
    return true;
}

}  // namespace qm

#include "log-collector/ArchiveDestination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "shared/foundation/QMFileError.h"
#include "shared/foundation/QMPathComponents.h"

namespace qm::logcollector {
namespace {

// As many links as the kernel itself follows in one lookup.
constexpr int kMostLinksFollowed = 40;

std::deque<std::string> pathComponents(const std::string& path) {
    std::deque<std::string> components;
    for (const auto component : pathcomponents::components(path))
        if (component != ".") components.emplace_back(component);
    return components;
}

UniqueFd openFileSystemRoot() {
    UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) throw QMFileError(errno);
    return root;
}

struct stat folderStatus(int folder) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) throw QMFileError(errno);
    return info;
}

// Only root could have put a link into such a folder.
bool onlyRootWritesIn(const struct stat& folder) {
    return folder.st_uid == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What root keeps in such a folder stays where root put it: anyone else who
// may write in it is held by the sticky bit to his own entries.
bool keepsRootsEntriesInPlace(const struct stat& folder) {
    return folder.st_uid == 0 &&
           ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0);
}

std::string linkTarget(int folder, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length < 0) throw QMFileError(errno);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

}  // namespace

ArchiveDestination openArchiveDestination(const std::string& path) {
    if (path.empty() || path.front() != '/') throw QMFileError(EINVAL, "Not an absolute path: " + path);
    std::deque<std::string> pending = pathComponents(path);
    // The components opened so far, each a folder reached without a link:
    // the way back for "..", and the base of a relative link's target.
    std::vector<std::string> opened;
    UniqueFd folder = openFileSystemRoot();
    struct stat info = folderStatus(folder.get());
    // Whether every folder opened so far keeps root's entries in place: a
    // folder of root's inside a user's folder, with root's link in it, may
    // have been moved there by that user from anywhere he can write in.
    bool rootsWay = keepsRootsEntriesInPlace(info);
    const auto startOver = [&](std::deque<std::string> ahead) {
        pending = std::move(ahead);
        opened.clear();
        folder = openFileSystemRoot();
        info = folderStatus(folder.get());
        rootsWay = keepsRootsEntriesInPlace(info);
    };
    int linksFollowed = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == "..") {
            std::deque<std::string> ahead(opened.begin(), opened.end());
            if (!ahead.empty()) ahead.pop_back();
            ahead.insert(ahead.end(), pending.begin(), pending.end());
            startOver(std::move(ahead));
            continue;
        }
        UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next) {
            folder = std::move(next);
            opened.push_back(name);
            info = folderStatus(folder.get());
            rootsWay = rootsWay && keepsRootsEntriesInPlace(info);
            continue;
        }
        const int code = errno;
        struct stat item {};
        const bool isLink = (code == ELOOP || code == ENOTDIR) &&
                            ::fstatat(folder.get(), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISLNK(item.st_mode);
        if (!isLink) throw QMFileError(code);
        if (pending.empty() || !rootsWay || !onlyRootWritesIn(info) || ++linksFollowed > kMostLinksFollowed)
            throw QMFileError(ELOOP, "A symbolic link on the way to the destination: " + path);
        const std::string target = linkTarget(folder.get(), name);
        std::deque<std::string> ahead;
        if (target.empty() || target.front() != '/') ahead.assign(opened.begin(), opened.end());
        for (auto& component : pathComponents(target)) ahead.push_back(std::move(component));
        ahead.insert(ahead.end(), pending.begin(), pending.end());
        startOver(std::move(ahead));
    }
    return ArchiveDestination{std::move(folder), info.st_uid, info.st_gid};
}

}  // namespace qm::logcollector

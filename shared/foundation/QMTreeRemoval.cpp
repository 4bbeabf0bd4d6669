/*
 * Deletes a file, a link or a whole folder tree, taking each step relative to a folder that is
 * already open rather than to a path resolved anew. The entry point checks the path, opens one
 * folder after another down to the one that holds the item, and records where the item lives.
 * removeEntry then recurses from there and compares each folder it meets with that record before
 * going in. A failure does not end the walk over the remaining entries: one error_code is passed
 * down through the recursion and keeps the first.
 */
#include "shared/foundation/QMTreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/root/UniqueFd.h"

namespace qm {
namespace {

// Where an item lives: a bind mount of the same file system has the same
// device but another mount.
struct Placement {
    dev_t device = 0;
    std::uint64_t mount = 0;
    mode_t mode = 0;
    ino_t inode = 0;
};

bool placementAt(int folder, const char* name, int flags, Placement& placement) {
    struct statx status {};
    if (::statx(folder, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_MNT_ID, &status) !=
        0)
        return false;
    placement.device = ::makedev(status.stx_dev_major, status.stx_dev_minor);
    // Where the kernel reports no mount id this is 0, and sameMount then tells file systems apart
    // by device alone.
    placement.mount = (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0;
    placement.mode = status.stx_mode;
    placement.inode = status.stx_ino;
    return true;
}

bool sameMount(const Placement& a, const Placement& b) {
    return a.device == b.device && a.mount == b.mount;
}

// Later errors are often mere consequences: a mount inside the tree gives EXDEV, then the folder
// around it fails as not empty, and the caller still gets EXDEV.
void note(std::error_code& first, int error) {
    if (!first) first = std::error_code(error, std::generic_category());
}

std::vector<std::string> entryNames(int folder, std::error_code& first) {
    std::vector<std::string> names;
    // closedir also closes the descriptor under the listing, so it gets a duplicate and the
    // caller's stays open.
    const int copy = ::dup(folder);
    if (copy < 0) {
        note(first, errno);
        return names;
    }
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        note(first, errno);
        ::close(copy);
        return names;
    }
    // readdir returns null both at the end and on failure; only an errno cleared before each call
    // tells the two apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    if (errno != 0) note(first, errno);
    ::closedir(listing);
    return names;
}

void removeEntry(int parent, const std::string& name, const Placement& tree, std::error_code& first) {
    Placement item;
    if (!placementAt(parent, name.c_str(), 0, item)) {
        note(first, errno);
        return;
    }
    if (!S_ISDIR(item.mode)) {
        // Links end up here too, since placementAt reports a link's own mode.
        if (::unlinkat(parent, name.c_str(), 0) != 0) note(first, errno);
        return;
    }
    if (!sameMount(item, tree)) {
        note(first, EXDEV);
        return;
    }
    const UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Placement opened;
    if (!folder) {
        note(first, errno);
        return;
    }
    // Swapped for another folder between the look and the open: not this tree's.
    if (!placementAt(folder.get(), "", AT_EMPTY_PATH, opened) || opened.inode != item.inode ||
        !sameMount(opened, tree)) {
        note(first, EXDEV);
        return;
    }
    // The names are gathered before the first removal, so the listing is not read while this walk
    // changes the folder.
    for (const auto& entry : entryNames(folder.get(), first)) removeEntry(folder.get(), entry, tree, first);
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) note(first, errno);
}

}  // namespace

std::error_code removeTreeWithoutFollowing(const std::string& root, std::string_view relative) {
    const std::filesystem::path path = std::filesystem::path(relative).relative_path();
    if (path.empty() || !path.has_filename()) return std::make_error_code(std::errc::invalid_argument);
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return {errno, std::generic_category()};
    for (const auto& component : path.parent_path()) {
        const std::string name = component.string();
        if (name == "..") return std::make_error_code(std::errc::invalid_argument);
        const int next =
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return {errno, std::generic_category()};
        folder.reset(next);
    }
    const std::string name = path.filename().string();
    if (name == "..") return std::make_error_code(std::errc::invalid_argument);
    Placement tree;
    if (!placementAt(folder.get(), name.c_str(), 0, tree)) return {errno, std::generic_category()};
    // Another file system mounted on the item itself is not the item's:
    // the tree stays on the file system of the folder that holds it.
    Placement holder;
    if (!placementAt(folder.get(), "", AT_EMPTY_PATH, holder)) return {errno, std::generic_category()};
    // This has to be checked here: removeEntry compares the top item with its own placement, which
    // would match even on a mount point.
    if (S_ISDIR(tree.mode) && !sameMount(tree, holder))
        return std::make_error_code(std::errc::cross_device_link);
    std::error_code first;
    removeEntry(folder.get(), name, tree, first);
    return first;
}

}  // namespace qm

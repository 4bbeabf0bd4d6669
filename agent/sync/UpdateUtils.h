#pragma once

#include <map>
#include <optional>
#include <string>

namespace qm {

// The owner, group and permission bits of one item, carried from the
// installed bundle onto its replacement.
struct FileAttrs {
    std::string ownerAccountName;
    std::string groupOwnerAccountName;
    int posixPermissions = 0;

    bool operator==(const FileAttrs&) const = default;
};

// Per-item permission bits, keyed by the item's path relative to the bundle.
using FilePermissionsByRelativePath = std::map<std::string, int>;

// Carries ownership and permissions across a bundle replacement. Runs as
// root over a tree that a replacement put in place, so links are never
// followed: a link's own owner changes, its target's owner and mode never do,
// and a linked folder is not walked into. Account and group names resolve
// through the account files under the system root ("/etc/passwd",
// "/etc/group"). Nothing here throws or logs.
class UpdateUtils {
  public:
    // None when the item cannot be read or its owner or group has no name.
    static std::optional<FileAttrs> getFileAttrs(const std::string& path);

    // The permission bits of every item under the path (the path itself
    // left out), keyed by its path with the root path removed: with a root
    // written without a trailing "/" every key begins with "/". None when the
    // tree cannot be walked.
    static std::optional<FilePermissionsByRelativePath> getFileAttrsRecursively(const std::string& path);

    // Sets the owner, group and permissions of the item; false on any error.
    static bool setFileAttrs(const FileAttrs& attrs, const std::string& path);

    // Gives every item under the path the owner and group, and the
    // permissions stored for its relative path, or 0755 for an item that has
    // none. An item that cannot be changed is passed over; false only when
    // the walk cannot start.
    static bool setFileAttrsRecursively(const std::string& path, const std::string& ownerAccountName,
                                        const std::string& groupOwnerAccountName,
                                        const FilePermissionsByRelativePath& permissions);
};

}  // namespace qm

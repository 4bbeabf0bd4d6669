#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace qm {

// Removes the item at `relative` below the folder `root` (a file, a link or
// a folder with everything in it) as root may safely do in folders others
// can write to: the folders on the way are opened one by one without
// following a link, a link met anywhere is removed as a link and never
// followed, and a file system mounted inside the tree is not entered (its
// mount point stays, and the removal reports EXDEV). What can be removed is
// removed; the result is the first failure, or none. `root` itself is opened
// as it is named (it is the system root the program runs under).
std::error_code removeTreeWithoutFollowing(const std::string& root, std::string_view relative);

}  // namespace qm

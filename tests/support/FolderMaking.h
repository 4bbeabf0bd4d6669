#pragma once

#include <filesystem>

namespace qm::test {

// Makes the folders of `folder` that are missing, each with `mode` whatever
// the process's umask: a run started under umask 0 lays out no folder that
// other users may write (the product refuses those). Folders already there
// keep their mode. Throws std::filesystem::filesystem_error as
// create_directories does.
void makeFolders(const std::filesystem::path& folder,
                 std::filesystem::perms mode = std::filesystem::perms(0755));

}  // namespace qm::test

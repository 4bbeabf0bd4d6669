/*
 * Walks a path from its top, making one missing folder at a time.
 */
#include "tests/support/FolderMaking.h"

namespace qm::test {

namespace fs = std::filesystem;

void makeFolders(const fs::path& folder, fs::perms mode) {
    fs::path at;
    for (const fs::path& part : folder.lexically_normal()) {
        at /= part;
        // A trailing slash yields an empty last part.
        if (part.empty() || fs::is_directory(at)) continue;
        if (fs::create_directory(at)) fs::permissions(at, mode);
    }
}

}  // namespace qm::test

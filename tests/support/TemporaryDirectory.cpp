#include "tests/support/TemporaryDirectory.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace qm::test {

TemporaryDirectory::TemporaryDirectory() : path_(makeTemporaryFolder("quillmark-test")) {}

TemporaryDirectory::~TemporaryDirectory() {
    removeTemporaryFolder(path_);
}

std::filesystem::path makeTemporaryFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    return pattern;
}

void removeTemporaryFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             folder, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    // Work a test started may still remove its own files in the folder (a
    // socket, a file written aside and renamed): the library's walk then
    // stops at the first entry gone under it and leaves the rest, the folder
    // included, in the temporary folder. What is left goes at the next walk.
    for (int walk = 0; walk < 16; ++walk) {
        ignored.clear();
        std::filesystem::remove_all(folder, ignored);
        std::error_code unread;
        if (!ignored || !std::filesystem::exists(std::filesystem::symlink_status(folder, unread))) return;
    }
}

}  // namespace qm::test

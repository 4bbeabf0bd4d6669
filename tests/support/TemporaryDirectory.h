#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::test {

// A fresh folder for one test, removed with everything in it on destruction.
class TemporaryDirectory {
  public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / relative, as text.
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

  private:
    std::filesystem::path path_;
};

// A fresh folder "<prefix>-XXXXXX" in the temporary folder (TMPDIR, else
// /tmp), only its owner's; throws when none can be made.
std::filesystem::path makeTemporaryFolder(std::string_view prefix);

// Removes the folder and everything in it, also what a test left read-only.
void removeTemporaryFolder(const std::filesystem::path& folder);

}  // namespace qm::test

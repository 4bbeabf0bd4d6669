#pragma once

#include <filesystem>
#include <string>

#include "platform/root/SystemPath.h"
#include "tests/support/TemporaryDirectory.h"

namespace qm::test {

// Makes a fresh temporary system root the one in force (for this process and
// for children it starts, through QUILLMARK_ROOT) for the lifetime of the
// object, then restores the previous root and removes the folder.
class TemporarySystemRoot {
  public:
    TemporarySystemRoot();
    ~TemporarySystemRoot();
    TemporarySystemRoot(const TemporarySystemRoot&) = delete;
    TemporarySystemRoot& operator=(const TemporarySystemRoot&) = delete;

    const std::filesystem::path& path() const { return directory_.path(); }

  private:
    TemporaryDirectory directory_;
    ScopedSystemRootSettings settings_;
    std::string previousEnvironment_;
    bool hadEnvironment_ = false;
};

}  // namespace qm::test

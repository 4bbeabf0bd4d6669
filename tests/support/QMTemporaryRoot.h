#pragma once

#include <filesystem>
#include <string>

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
    std::string previousEnvironment_;
    bool hadEnvironment_ = false;
};

}  // namespace qm::test

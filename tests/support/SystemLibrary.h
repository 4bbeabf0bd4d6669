#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::test {

// Where the system keeps a shared library (PAM and NSS wrappers, PAM
// modules), looked up in the multiarch folders first; none when absent.
inline std::optional<std::string> findSystemLibrary(const std::string& name) {
    namespace fs = std::filesystem;
    for (const char* folder :
         {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib"})
        if (fs::exists(fs::path(folder) / name)) return (fs::path(folder) / name).string();
    return std::nullopt;
}

}  // namespace qm::test

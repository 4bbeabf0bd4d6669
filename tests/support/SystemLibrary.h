#pragma once

#include <link.h>

#include <filesystem>
#include <initializer_list>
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

// The address or thread sanitizer's runtime this program runs with, empty in
// a plain build. A program of the system (pamtester) that loads one of our
// modules built with a sanitizer must load that runtime before anything else,
// or the runtime refuses to start.
inline std::string sanitizerRuntime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            const std::string file = std::filesystem::path(name).filename().string();
            if (file.starts_with("libasan.so") || file.starts_with("libtsan.so")) {
                *static_cast<std::string*>(data) = name;
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

// Whether a program of the system can load PAM through the PAM wrapper here.
// The wrapper as packaged opens the real PAM library with deep binding, which
// a sanitizer's runtime refuses; it leaves deep binding out only when the
// address sanitizer's runtime is preloaded, so under the thread sanitizer no
// such program can start PAM at all.
inline bool pamWrapperLoads() {
    return sanitizerRuntime().find("libtsan.so") == std::string::npos;
}

// LD_PRELOAD's value for a program of the system loading `libraries`: the
// sanitizer's runtime, when there is one, comes first.
inline std::string preloadList(std::initializer_list<std::string> libraries) {
    std::string list = sanitizerRuntime();
    for (const auto& library : libraries) list += (list.empty() ? "" : " ") + library;
    return list;
}

}  // namespace qm::test

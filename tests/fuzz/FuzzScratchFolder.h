#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qm::fuzz {

// A fresh folder for one fuzzing run, in memory when the machine has such a
// folder: a target that writes and reads files for every input spends most
// of its time on disk otherwise. The caller removes it.
inline std::filesystem::path makeScratchFolder() {
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "quillmark-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

}  // namespace qm::fuzz

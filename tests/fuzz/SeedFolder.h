#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>

namespace qm::test {

// The folder a seed writer was asked to fill, made if missing; none, after a
// usage line, when it was not given exactly one argument.
inline std::optional<std::filesystem::path> seedFolder(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
        return std::nullopt;
    }
    std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace qm::test

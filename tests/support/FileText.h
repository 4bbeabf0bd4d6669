#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::test {

// The whole of a file a test reads back (a log, an account file, an
// answer); empty when it cannot be read.
inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qm::test

#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// One file access as storage control judges and reports it: who touched the
// file, when, and on which volume it lies.
struct BasicFileInfo {
    // The file's path, or for a file on a network share its URL form.
    std::string filePath;
    int32_t pid = 0;
    // 0 when not taken.
    int32_t responsiblePid = 0;
    // Empty when the user has no name.
    std::string username;
    std::string processPath;
    std::string timeStarted;
    // None when no volume is known.
    std::optional<std::string> volumePath;
    // The volume's device kind, or "UNC" for a file on a network share.
    std::optional<std::string> driveType;
    std::optional<std::string> driveSerialNumber;
    bool isEncrypted = false;
    bool isNetwork = false;
    bool isDir = false;

    bool operator==(const BasicFileInfo&) const = default;
};

}  // namespace qm

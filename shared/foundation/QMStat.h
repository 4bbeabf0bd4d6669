#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// One status record of a path, taken without following a final symbolic link.
class QMStat {
  public:
    // None when the status call fails (missing file, no permission).
    static std::optional<QMStat> make(const std::string& path);

    // All zero until filled.
    QMStat() = default;
    explicit QMStat(const struct stat& info) : statInfo(info) {}

    // File kind and permission bits.
    uint16_t mode() const { return static_cast<uint16_t>(statInfo.st_mode); }
    int64_t size() const { return static_cast<int64_t>(statInfo.st_size); }

    struct stat statInfo {};
};

}  // namespace qm

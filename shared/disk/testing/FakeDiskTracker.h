#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/disk/DiskTracker.h"

namespace qm::test {

// A disk tracker with the volumes a test gives it. A path belongs to the
// volume of the longest volume path that is a whole-component prefix of it.
class FakeDiskTracker final : public DiskTracker {
  public:
    explicit FakeDiskTracker(std::vector<DiskInfo> volumes) : volumes_(std::move(volumes)) {}

    void start() override {}

    std::optional<DiskInfo> getDiskInfo(const std::string& filePath) const override {
        const DiskInfo* best = nullptr;
        for (const DiskInfo& volume : volumes_) {
            if (!holds(volume.volumePath, filePath)) continue;
            if (!best || volume.volumePath.size() > best->volumePath.size()) best = &volume;
        }
        if (!best) return std::nullopt;
        return *best;
    }

  private:
    static bool holds(const std::string& volumePath, const std::string& filePath) {
        if (volumePath == "/") return filePath.starts_with("/");
        return filePath.starts_with(volumePath) &&
               (filePath.size() == volumePath.size() || filePath[volumePath.size()] == '/');
    }

    std::vector<DiskInfo> volumes_;
};

}  // namespace qm::test

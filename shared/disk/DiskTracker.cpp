#include "shared/disk/DiskTracker.h"

namespace qm {

namespace {

constinit ProcessWide<DiskTracker> installedTracker([]() -> std::shared_ptr<DiskTracker> {
    return std::make_shared<NoVolumeDiskTracker>();
});

}  // namespace

std::shared_ptr<DiskTracker> DiskTracker::shared() {
    return installedTracker.get();
}

void DiskTracker::setShared(std::shared_ptr<DiskTracker> tracker) {
    installedTracker.exchange(std::move(tracker));
}

ScopedDiskTracker::ScopedDiskTracker(std::shared_ptr<DiskTracker> tracker)
    : ProcessWide<DiskTracker>::Scoped(installedTracker, std::move(tracker)) {}

}  // namespace qm

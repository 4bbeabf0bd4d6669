#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk/DiskArbitration.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/root/Error.h"
#include "shared/disk/DiskTracker.h"
#include "shared/foundation/RWLockValue.h"

namespace qm {

// The disk session could not be created.
class DiskInfoError : public Error {
  public:
    enum class Case { sessionError };
    explicit DiskInfoError(Case kind);
    Case kind() const { return kind_; }

  private:
    Case kind_;
};

// The description text of a volume record, for log lines.
std::string description(const DiskInfo& diskInfo);

// Builds the record of a disk from its description; none when the
// description cannot be read.
std::optional<DiskInfo> makeDiskInfo(const DADiskRef& disk);

// The mounted volumes with their devices: learnt once at start, then
// followed through the disk session's notifications on the main run loop.
// Lookups come from every Endpoint Security queue and run side by side;
// changes run alone. The process's tracker is DiskTracker::shared().
class DisksManager final : public DiskTracker {
  public:
    DisksManager();
    // Unregisters every callback first, so a dropped tracker is never called
    // for a volume change that was already on its way.
    ~DisksManager() override;
    DisksManager(const DisksManager&) = delete;
    DisksManager& operator=(const DisksManager&) = delete;

    // Throws DiskInfoError when no session can be had.
    void start() override;
    std::optional<DiskInfo> getDiskInfo(const std::string& filePath) const override;
    bool isPathOnMountedVolume(const std::string& filePath) const override;

    void updateDisks();
    void subscribeToDiskEvents();
    std::optional<DiskInfo> findDiskInfo(std::string_view filePath) const;

    // Called after every change of the volume list, outside the list's lock:
    // answers that depend on the volumes are stale from then on.
    void setVolumesChangedHandler(std::function<void()> handler);

    // The volume records in the order they were learnt.
    std::vector<DiskInfo> disksInfo() const;

    static const std::vector<std::string>& whitelist();

  private:
    void appendOrUpdateDiskInfo(DiskInfo diskInfo);
    void removeDiskInfo(const DiskInfo& diskInfo);
    void volumesChanged() const;

    static void diskAppeared(const DADiskRef& disk, void* context);
    static void diskDisappeared(const DADiskRef& disk, void* context);
    static void diskPathChanged(const DADiskRef& disk, const std::vector<std::string>& keys, void* context);
    static void diskNameChanged(const DADiskRef& disk, const std::vector<std::string>& keys, void* context);
    // What the four callbacks share once they have a record.
    void handleDiskEvent(const DiskInfo& diskInfo, bool disappeared);

    RWLockValue<DASessionRef> daSession_;
    std::vector<DiskInfo> disksInfo_;
    const DispatchQueue disksInfoEventQueue_;
    RWLockValue<std::function<void()>> volumesChangedHandler_;
};

}  // namespace qm

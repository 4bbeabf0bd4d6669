#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/root/ProcessWide.h"

namespace qm {

// The server share behind a network volume.
struct NetworkDiskInfo {
    // The share's URL scheme ("smb", …) or the platform's volume kind name.
    std::string volumeKind;
    std::string serverHostname;

    bool operator==(const NetworkDiskInfo&) const = default;
};

// One mounted volume as the disk tracker knows it.
struct DiskInfo {
    // "/" for the start-up volume, "/Volumes/<name>" for the others.
    std::string volumePath;
    // The volume UUID as text.
    std::optional<std::string> volumeIdentifier;
    bool isEncrypted = false;
    std::optional<std::string> serialNumber;
    // "USB", "SDXC" or the bus protocol's name.
    std::optional<std::string> deviceProtocol;
    bool isNetwork = false;
    std::optional<NetworkDiskInfo> networkDiskInfo;

    bool operator==(const DiskInfo&) const = default;
};

// What the builders of process and file information ask of the disk tracker:
// which volume holds a path. The tracker itself belongs to storage control,
// which sits above the Endpoint Security layer, so the question is declared
// here and storage control answers it. Lookups come from many Endpoint
// Security queues at once: an implementation guards its own state.
class DiskTracker {
  public:
    virtual ~DiskTracker() = default;

    // Learns the mounted volumes and follows them from then on; throws when
    // the platform's disk session cannot be had.
    virtual void start() = 0;

    // The volume holding the path, or none.
    virtual std::optional<DiskInfo> getDiskInfo(const std::string& filePath) const = 0;

    // Whether the path lies inside (not at) a tracked volume under
    // "/Volumes/"; a tracker that knows no volume says no.
    virtual bool isPathOnMountedVolume(const std::string& /*filePath*/) const { return false; }

    // The process-wide tracker: one that knows no volume unless another was
    // installed.
    static std::shared_ptr<DiskTracker> shared();
    // Installs the process's tracker (the agent's entry does, before the
    // agent is built).
    static void setShared(std::shared_ptr<DiskTracker> tracker);
};

// Knows no volume: every file reads as on no known disk (not encrypted, no
// serial number or device kind, not on the network). It stays silent about
// the misses a real tracker would log, since every lookup here is one.
class NoVolumeDiskTracker final : public DiskTracker {
  public:
    void start() override {}
    std::optional<DiskInfo> getDiskInfo(const std::string&) const override { return std::nullopt; }
};

// Test seam: installs a tracker for the lifetime of the object, then restores
// the previous one.
class ScopedDiskTracker : public ProcessWide<DiskTracker>::Scoped {
  public:
    explicit ScopedDiskTracker(std::shared_ptr<DiskTracker> tracker);
};

}  // namespace qm

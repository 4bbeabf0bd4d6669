#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/disk/DiskArbitration.h"
#include "platform/root/ProcessWide.h"

namespace qm {

// One volume as the backend holds it.
struct DiskVolume {
    // "/" or "/Volumes/<name>"; written into the description's volume path
    // and name on mount and rename.
    std::string path;
    bool hidden = false;
    DiskDescription description;
    // The property tables of the media object first, then of its parents.
    std::vector<DiskDictionary> registry;
    std::optional<DiskURL> remountingURL;
    // The raw mount source, up to 1,024 bytes (not necessarily UTF-8).
    std::string mountSource;
    bool failsDescription = false;
    bool failsStatistics = false;
};

// The backend of the disk facility and its driver. The programs' backend
// knows the start-up volume "/" only (local, no serial number or device
// kind). Tests install their own, mount, unmount and rename volumes on it
// and make the session, a description or the statistics fail; callbacks
// reach the scheduled sessions on the main run loop, as on the platform.
class DiskFacility : public std::enable_shared_from_this<DiskFacility> {
  public:
    DiskFacility() = default;
    explicit DiskFacility(std::vector<DiskVolume> volumes);
    DiskFacility(const DiskFacility&) = delete;
    DiskFacility& operator=(const DiskFacility&) = delete;

    static std::shared_ptr<DiskFacility> startupVolumeOnly();

    // ---- Driver ----
    // Adds the volume (replacing one at the same path) and announces it.
    void mount(DiskVolume volume);
    // Removes the volume and announces it; false when none is there.
    bool unmount(const std::string& path);
    // Gives the volume a new name and path "/Volumes/<name>" and announces
    // the path and name changes; false when none is there.
    bool rename(const std::string& path, const std::string& newName);
    void setFailsSession(bool fails);
    void setFailsDescription(const std::string& path, bool fails);
    void setFailsStatistics(const std::string& path, bool fails);
    void setFailsMountedVolumes(bool fails);
    // The callbacks announced so far that have not yet run.
    size_t pendingCallbacks() const;

    // ---- Backend of DiskArbitration.h ----
    struct Registration;
    DASessionRef createSession();
    void schedule(DASession& session);
    void add(DASession& session, Registration registration);
    using Callback = std::variant<DADiskAppearedCallback, DADiskDescriptionChangedCallback>;
    void remove(DASession& session, Callback callback, void* context);
    void removeAll(DASession& session);
    DADiskRef diskAt(const std::string& volumePath) const;
    std::optional<std::vector<DiskURL>> mountedVolumes(bool skipHidden) const;
    std::optional<DiskURL> remountingURL(const std::string& volumePath) const;
    std::optional<std::string> mountSource(const std::string& volumePath) const;

    struct Registration {
        enum class Kind : uint8_t { appeared, disappeared, descriptionChanged };
        Kind kind;
        DADiskMatch match;
        DADiskWatchKeys watch;
        Callback callback;
        void* context;
        uint64_t id = 0;
    };

  private:
    struct Event {
        Registration::Kind kind;
        DADiskRef disk;
        std::vector<std::string> changedKeys;
    };
    void announce(std::unique_lock<std::mutex>& lock, const Event& event);
    void deliver(uint64_t registrationId, const Event& event);
    DADiskRef snapshot(const DiskVolume& volume) const;
    DiskVolume* find(const std::string& path);
    const DiskVolume* find(const std::string& path) const;

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<DiskVolume> volumes_;
    struct SessionEntry {
        DASession* session;
        bool scheduled = false;
        std::vector<Registration> registrations;
    };
    std::vector<SessionEntry> sessions_;
    uint64_t nextRegistrationId_ = 1;
    size_t pending_ = 0;
    // Callbacks running now, by registration, with their thread.
    std::vector<std::pair<uint64_t, std::thread::id>> running_;
    bool failsSession_ = false;
    bool failsMountedVolumes_ = false;
};

std::shared_ptr<DiskFacility> currentDiskFacility();

// Test seam: installs a backend for the lifetime of the object.
class ScopedDiskFacility : public ProcessWide<DiskFacility>::Scoped {
  public:
    explicit ScopedDiskFacility(std::shared_ptr<DiskFacility> facility);
};

}  // namespace qm

#pragma once

// The disk facility as the disk tracker sees it: a session whose callbacks
// follow mountable volumes, the description of a disk, the registry search
// from a disk's media object through its parents, the mounted volumes with
// the remounting address of a volume, and the file-system statistics that
// carry a network volume's mount source. The backend behind it is the
// process's DiskFacility (DiskFacility.h).

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

// A URL as the facility hands it out: a file URL ("file", no host, a path)
// for a volume, a share's address ("smb", a host, a path) for remounting.
struct DiskURL {
    std::string scheme;
    std::string host;
    std::string path;

    bool operator==(const DiskURL&) const = default;
};

using DiskUUID = std::array<uint8_t, 16>;

// The platform's UUID-to-string function: upper-case hex digits in the
// 8-4-4-4-12 grouping.
std::string DiskUUIDCreateString(const DiskUUID& uuid);

struct DiskValue;
// A dictionary value keeps its entries in the order the facility gives them.
using DiskDictionary = std::vector<std::pair<std::string, DiskValue>>;

// A description or registry value: text, number, Boolean, URL, UUID or
// dictionary.
struct DiskValue {
    using Variant = std::variant<std::string, int64_t, bool, DiskURL, DiskUUID, DiskDictionary>;
    Variant value;

    // The special members are defined once the type is complete: a
    // dictionary holds values of this very type, and some compilers check
    // that its entries can be destroyed while this class is still open.
    DiskValue();
    template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, DiskValue> && std::constructible_from<Variant, T&&>)
        DiskValue(T&& v)
        : value(std::forward<T>(v)) {}
    DiskValue(const DiskValue&);
    DiskValue(DiskValue&&) noexcept;
    DiskValue& operator=(const DiskValue&);
    DiskValue& operator=(DiskValue&&) noexcept;
    ~DiskValue();

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
};

using DiskDescription = std::map<std::string, DiskValue, std::less<>>;

// Description keys.
inline constexpr std::string_view kDADiskDescriptionVolumePathKey = "VolumePath";
inline constexpr std::string_view kDADiskDescriptionVolumeNameKey = "VolumeName";
inline constexpr std::string_view kDADiskDescriptionVolumeUUIDKey = "VolumeUUID";
inline constexpr std::string_view kDADiskDescriptionVolumeKindKey = "VolumeKind";
inline constexpr std::string_view kDADiskDescriptionVolumeNetworkKey = "VolumeNetwork";
inline constexpr std::string_view kDADiskDescriptionVolumeMountableKey = "VolumeMountable";
inline constexpr std::string_view kDADiskDescriptionMediaEncryptedKey = "MediaEncrypted";
inline constexpr std::string_view kDADiskDescriptionDeviceProtocolKey = "DeviceProtocol";
inline constexpr std::string_view kDADiskDescriptionDevicePathKey = "DevicePath";

// What a registration selects. Only mountable volumes are ever asked for.
enum class DADiskMatch : uint8_t { any, volumeMountable };
inline constexpr DADiskMatch kDADiskDescriptionMatchVolumeMountable = DADiskMatch::volumeMountable;

// The keys a description-changed registration watches.
using DADiskWatchKeys = std::vector<std::string>;
inline const DADiskWatchKeys kDADiskDescriptionWatchVolumePath{std::string(kDADiskDescriptionVolumePathKey)};
inline const DADiskWatchKeys kDADiskDescriptionWatchVolumeName{std::string(kDADiskDescriptionVolumeNameKey)};

class DADisk;
class DASession;
using DADiskRef = std::shared_ptr<const DADisk>;
using DASessionRef = std::shared_ptr<DASession>;

using DADiskAppearedCallback = void (*)(const DADiskRef& disk, void* context);
using DADiskDisappearedCallback = void (*)(const DADiskRef& disk, void* context);
using DADiskDescriptionChangedCallback = void (*)(const DADiskRef& disk, const std::vector<std::string>& keys,
                                                  void* context);

// None when the facility refuses a session.
DASessionRef DASessionCreate();
// From then on the session's callbacks run on the main run loop.
void DASessionScheduleWithRunLoop(const DASessionRef& session);

void DARegisterDiskAppearedCallback(const DASessionRef& session, DADiskMatch match,
                                    DADiskAppearedCallback callback, void* context);
void DARegisterDiskDisappearedCallback(const DASessionRef& session, DADiskMatch match,
                                       DADiskDisappearedCallback callback, void* context);
void DARegisterDiskDescriptionChangedCallback(const DASessionRef& session, DADiskMatch match,
                                              const DADiskWatchKeys& watch,
                                              DADiskDescriptionChangedCallback callback, void* context);
// Removes every registration of the callback with this context. Once it
// returns, no call of it runs or starts (unless it is called from inside
// that very callback).
void DAUnregisterCallback(const DASessionRef& session, DADiskAppearedCallback callback, void* context);
void DAUnregisterCallback(const DASessionRef& session, DADiskDescriptionChangedCallback callback,
                          void* context);

// The disk mounted at the volume path, or none.
DADiskRef DADiskCreateFromVolumePath(const DASessionRef& session, const std::string& volumePath);
// None when the description cannot be read.
std::optional<DiskDescription> DADiskCopyDescription(const DADiskRef& disk);

// A registry entry: a disk's media object, released with its handle.
class IORegistryEntry;
using IORegistryEntryRef = std::shared_ptr<const IORegistryEntry>;
IORegistryEntryRef DADiskCopyIOMedia(const DADiskRef& disk);

inline constexpr std::string_view kIOServicePlane = "IOService";
inline constexpr uint32_t kIORegistryIterateRecursively = 0x1;
inline constexpr uint32_t kIORegistryIterateParents = 0x2;

// The value under the key on the entry or, with the recursive and parents
// options, on the first of its ancestors that has one.
std::optional<DiskValue> IORegistryEntrySearchCFProperty(const IORegistryEntry& entry, std::string_view plane,
                                                         std::string_view key, uint32_t options);

// The file manager's mounted volumes; none when it cannot list them.
enum class VolumeEnumerationOptions : uint8_t { none, skipHiddenVolumes };
std::optional<std::vector<DiskURL>> mountedVolumeURLs(VolumeEnumerationOptions options);
// The address a network volume can be mounted again from; none when the
// volume has none or the value cannot be read.
std::optional<DiskURL> volumeURLForRemounting(const DiskURL& volume);

// The file-system statistics of a volume: only the mount source is kept.
struct DiskStatFS {
    char f_mntfromname[1024];
};
// 0, or -1 when the statistics cannot be read.
int statfs(const std::string& path, DiskStatFS* statistics);

}  // namespace qm

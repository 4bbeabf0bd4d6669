/*
 * Passes disk calls on to a disk facility and turns a null session or disk into a no-op or an
 * empty result. Creating a session, listing volumes, and looking up a remounting address or mount
 * source ask the facility in force at that moment. Calls that take a session use the facility the
 * session holds, so they stay with the one that made it. Disk handles carry their own description
 * and registry data, so reading them asks no facility.
 */
#include "platform/disk/DiskArbitration.h"

#include <algorithm>
#include <cstring>

#include "platform/disk/DiskInternal.h"

namespace qm {

std::string DiskUUIDCreateString(const DiskUUID& uuid) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    // The dashes go in before bytes 4, 6, 8 and 10, which splits the 16 bytes as 4-2-2-2-6. With
    // 32 digits and 4 dashes that makes the 36 characters reserved above. The high half of a byte
    // comes first: 0x1F is written "1F".
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[uuid[i] >> 4];
        text += digits[uuid[i] & 0xF];
    }
    return text;
}

DASessionRef DASessionCreate() {
    return currentDiskFacility()->createSession();
}

void DASessionScheduleWithRunLoop(const DASessionRef& session) {
    if (session) session->facility->schedule(*session);
}

void DARegisterDiskAppearedCallback(const DASessionRef& session, DADiskMatch match,
                                    DADiskAppearedCallback callback, void* context) {
    if (!session) return;
    // The watch list stays empty here because only description-changed events are checked against
    // it.
    session->facility->add(*session,
                           {DiskFacility::Registration::Kind::appeared, match, {}, callback, context});
}

void DARegisterDiskDisappearedCallback(const DASessionRef& session, DADiskMatch match,
                                       DADiskDisappearedCallback callback, void* context) {
    if (!session) return;
    session->facility->add(*session,
                           {DiskFacility::Registration::Kind::disappeared, match, {}, callback, context});
}

void DARegisterDiskDescriptionChangedCallback(const DASessionRef& session, DADiskMatch match,
                                              const DADiskWatchKeys& watch,
                                              DADiskDescriptionChangedCallback callback, void* context) {
    if (!session) return;
    session->facility->add(
        *session, {DiskFacility::Registration::Kind::descriptionChanged, match, watch, callback, context});
}

// Appeared and disappeared callbacks are the same function pointer type, so this overload removes
// registrations of either kind.
void DAUnregisterCallback(const DASessionRef& session, DADiskAppearedCallback callback, void* context) {
    if (session) session->facility->remove(*session, callback, context);
}

void DAUnregisterCallback(const DASessionRef& session, DADiskDescriptionChangedCallback callback,
                          void* context) {
    if (session) session->facility->remove(*session, callback, context);
}

DADiskRef DADiskCreateFromVolumePath(const DASessionRef& session, const std::string& volumePath) {
    if (!session) return nullptr;
    return session->facility->diskAt(volumePath);
}

std::optional<DiskDescription> DADiskCopyDescription(const DADiskRef& disk) {
    if (!disk || disk->failsDescription) return std::nullopt;
    return disk->description;
}

IORegistryEntryRef DADiskCopyIOMedia(const DADiskRef& disk) {
    if (!disk) return nullptr;
    // The registry data is copied into a handle of its own, so the entry stays valid after the
    // disk is released.
    return std::make_shared<const IORegistryEntry>(disk->registry);
}

DiskValue::DiskValue() = default;
DiskValue::DiskValue(const DiskValue&) = default;
DiskValue::DiskValue(DiskValue&&) noexcept = default;
DiskValue& DiskValue::operator=(const DiskValue&) = default;
DiskValue& DiskValue::operator=(DiskValue&&) noexcept = default;
DiskValue::~DiskValue() = default;

std::optional<DiskValue> IORegistryEntrySearchCFProperty(const IORegistryEntry& entry, std::string_view plane,
                                                         std::string_view key, uint32_t options) {
    if (plane != kIOServicePlane) return std::nullopt;
    // Both options are needed to go past the first element of the chain: 0x1 or 0x2 alone looks at
    // the entry itself, 0x3 at its ancestors too.
    const bool throughParents =
        (options & kIORegistryIterateRecursively) != 0 && (options & kIORegistryIterateParents) != 0;
    for (const auto& properties : entry.chain) {
        const auto found = std::ranges::find(properties, key,
                                             [](const auto& pair) -> std::string_view { return pair.first; });
        if (found != properties.end()) return found->second;
        if (!throughParents) break;
    }
    return std::nullopt;
}

std::optional<std::vector<DiskURL>> mountedVolumeURLs(VolumeEnumerationOptions options) {
    return currentDiskFacility()->mountedVolumes(options == VolumeEnumerationOptions::skipHiddenVolumes);
}

std::optional<DiskURL> volumeURLForRemounting(const DiskURL& volume) {
    return currentDiskFacility()->remountingURL(volume.path);
}

int statfs(const std::string& path, DiskStatFS* statistics) {
    const auto source = currentDiskFacility()->mountSource(path);
    // On failure the caller's buffer is left as it was.
    if (!source || !statistics) return -1;
    std::memset(statistics->f_mntfromname, 0, sizeof statistics->f_mntfromname);
    std::memcpy(statistics->f_mntfromname, source->data(),
                std::min(source->size(), sizeof statistics->f_mntfromname));
    return 0;
}

}  // namespace qm

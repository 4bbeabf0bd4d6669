#include "shared/disk/DisksManager.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string_view>

#include "shared/base/Logger.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/foundation/QMUTF8.h"

namespace qm {

namespace {

constexpr std::string_view kVolumes = "Volumes";

// The serial number keys, in the order they are tried; a dictionary value
// is searched for the first four only.
constexpr std::array<std::string_view, 5> kSerialNumberKeys{"USB Serial Number", "Serial Number",
                                                            "kUSBSerialNumberString", "USBSerialNumber",
                                                            "Card Characteristics"};

// The path's components without the root: "/Volumes/USB/a" gives Volumes,
// USB, a.
template <class F>
void forEachComponent(std::string_view path, F&& visit) {
    size_t start = 0;
    while (start < path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start && !visit(path.substr(start, end - start))) return;
        start = end + 1;
    }
}

struct VolumeComponents {
    size_t count = 0;
    std::string_view first;
    std::string_view second;
};

VolumeComponents volumeComponents(std::string_view path) {
    VolumeComponents components;
    forEachComponent(path, [&](std::string_view component) {
        if (components.count == 0) components.first = component;
        if (components.count == 1) components.second = component;
        // Only whether there is a third matters.
        return ++components.count < 3;
    });
    return components;
}

// The components of the skipped volume paths, split once.
const std::vector<std::vector<std::string_view>>& whitelistComponents() {
    static const auto components = [] {
        std::vector<std::vector<std::string_view>> all;
        for (const auto& path : DisksManager::whitelist()) {
            std::vector<std::string_view> parts;
            forEachComponent(path, [&](std::string_view component) {
                parts.push_back(component);
                return true;
            });
            all.push_back(std::move(parts));
        }
        return all;
    }();
    return components;
}

// Whether the components begin `path`, component by component.
bool hasComponentPrefix(std::string_view path, const std::vector<std::string_view>& wanted) {
    size_t matched = 0;
    forEachComponent(path, [&](std::string_view component) {
        if (matched == wanted.size() || component != wanted[matched]) return false;
        ++matched;
        return true;
    });
    return matched == wanted.size();
}

std::string mountPoint(std::string_view filePath) {
    const VolumeComponents components = volumeComponents(filePath);
    if (components.count >= 2 && components.first == kVolumes) {
        std::string point = "/Volumes/";
        point += components.second;
        return point;
    }
    return "/";
}

std::string hexText(int64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    auto bits = static_cast<uint64_t>(value);
    std::string reversed;
    do {
        reversed += digits[bits & 0xF];
        bits >>= 4;
    } while (bits != 0);
    return "0x" + std::string(reversed.rbegin(), reversed.rend());
}

std::optional<std::string> serialText(const DiskValue& value) {
    if (const auto* text = value.as<std::string>()) return *text;
    if (const auto* number = value.as<int64_t>()) return hexText(*number);
    return std::nullopt;
}

std::optional<std::string> serialNumber(const DADiskRef& disk) {
    // The handle releases the media object whichever way this returns.
    const IORegistryEntryRef media = DADiskCopyIOMedia(disk);
    if (!media) return std::nullopt;
    for (const std::string_view key : kSerialNumberKeys) {
        const auto value = IORegistryEntrySearchCFProperty(
            *media, kIOServicePlane, key, kIORegistryIterateRecursively | kIORegistryIterateParents);
        if (!value) continue;
        if (auto serial = serialText(*value)) return serial;
        const auto* dictionary = value->as<DiskDictionary>();
        if (!dictionary) continue;
        for (const auto& [entryKey, entryValue] : *dictionary) {
            if (std::find(kSerialNumberKeys.begin(), kSerialNumberKeys.begin() + 4, entryKey) ==
                kSerialNumberKeys.begin() + 4)
                continue;
            if (auto serial = serialText(entryValue)) return serial;
        }
    }
    return std::nullopt;
}

template <class T>
const T* valueOf(const DiskDescription& description, std::string_view key) {
    const auto found = description.find(key);
    return found == description.end() ? nullptr : found->second.as<T>();
}

std::optional<std::string> deviceProtocol(const DiskDescription& description) {
    const auto* protocol = valueOf<std::string>(description, kDADiskDescriptionDeviceProtocolKey);
    if (protocol && *protocol == "USB") return "USB";
    const auto* devicePath = valueOf<std::string>(description, kDADiskDescriptionDevicePathKey);
    if (devicePath && ((protocol && *protocol == "Secure Digital") ||
                       std::string_view(*devicePath).ends_with("AppleSDXCBlockStorageDevice")))
        return "SDXC";
    if (protocol) return *protocol;
    return std::nullopt;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// None for a malformed escape or when the decoded bytes are not UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    if (!isValidUTF8(decoded)) return std::nullopt;
    return decoded;
}

std::optional<NetworkDiskInfo> networkDiskInfo(const DiskURL& volume, const DiskDescription& description) {
    if (const auto remounting = volumeURLForRemounting(volume);
        remounting && !remounting->scheme.empty() && !remounting->host.empty())
        return NetworkDiskInfo{remounting->scheme, remounting->host};
    const auto* kind = valueOf<std::string>(description, kDADiskDescriptionVolumeKindKey);
    if (!kind || volume.path.empty()) return std::nullopt;
    DiskStatFS statistics;
    if (statfs(volume.path, &statistics) != 0) return std::nullopt;
    const std::string_view field(statistics.f_mntfromname, sizeof statistics.f_mntfromname);
    const std::string_view source = field.substr(0, field.find('\0'));
    if (!isValidUTF8(source)) return std::nullopt;
    auto decoded = removingPercentEncoding(source);
    if (!decoded) return std::nullopt;
    return NetworkDiskInfo{*kind, std::move(*decoded)};
}

// A held record stands for the same volume: by identifier when both have
// one, else by path.
bool sameVolume(const DiskInfo& held, const DiskInfo& other) {
    if (held.volumeIdentifier && other.volumeIdentifier)
        return *held.volumeIdentifier == *other.volumeIdentifier;
    return held.volumePath == other.volumePath;
}

std::string optionalText(const std::optional<std::string>& value) {
    return value ? *value : "nil";
}

}  // namespace

DiskInfoError::DiskInfoError(Case kind) : Error("DisksManager: Cannot create disk session"), kind_(kind) {}

std::string description(const DiskInfo& diskInfo) {
    const auto& network = diskInfo.networkDiskInfo;
    return "Volume: path " + diskInfo.volumePath + ", identifier, " +
           optionalText(diskInfo.volumeIdentifier) + ", kind " +
           optionalText(network ? std::optional(network->volumeKind) : std::nullopt) + ", serial number " +
           optionalText(diskInfo.serialNumber) + ", device protocol " +
           optionalText(diskInfo.deviceProtocol) + ", is network disk " +
           (diskInfo.isNetwork ? "true" : "false") + ", is encrypted " +
           (diskInfo.isEncrypted ? "true" : "false") + ", network filesystem name " +
           optionalText(network ? std::optional(network->serverHostname) : std::nullopt);
}

std::optional<DiskInfo> makeDiskInfo(const DADiskRef& disk) {
    const auto description = DADiskCopyDescription(disk);
    if (!description) {
        Logger::shared()->error("DisksManager: Cannot get disk description");
        return std::nullopt;
    }
    DiskInfo info;
    const auto* volumeURL = valueOf<DiskURL>(*description, kDADiskDescriptionVolumePathKey);
    if (volumeURL) info.volumePath = volumeURL->path;
    if (const auto* uuid = valueOf<DiskUUID>(*description, kDADiskDescriptionVolumeUUIDKey))
        info.volumeIdentifier = DiskUUIDCreateString(*uuid);
    info.serialNumber = serialNumber(disk);
    info.deviceProtocol = deviceProtocol(*description);
    if (const auto* encrypted = valueOf<bool>(*description, kDADiskDescriptionMediaEncryptedKey))
        info.isEncrypted = *encrypted;
    if (const auto* network = valueOf<bool>(*description, kDADiskDescriptionVolumeNetworkKey))
        info.isNetwork = *network;
    if (info.isNetwork && volumeURL) info.networkDiskInfo = networkDiskInfo(*volumeURL, *description);
    return info;
}

DisksManager::DisksManager()
    : disksInfoEventQueue_("com.quillmark.agent.disks-info.event-queue", DispatchQueue::Kind::concurrent,
                           QualityOfService::userInitiated) {}

DisksManager::~DisksManager() {
    if (const DASessionRef session = daSession_.wrappedValue()) {
        DAUnregisterCallback(session, &DisksManager::diskAppeared, this);
        DAUnregisterCallback(session, &DisksManager::diskDisappeared, this);
        DAUnregisterCallback(session, &DisksManager::diskPathChanged, this);
        DAUnregisterCallback(session, &DisksManager::diskNameChanged, this);
    }
}

const std::vector<std::string>& DisksManager::whitelist() {
    static const std::vector<std::string> paths{"/Volumes/com.apple.TimeMachine.localsnapshots/",
                                                "/Volumes/.timemachine/", "/Volumes/Recovery/"};
    return paths;
}

void DisksManager::start() {
    Logger::shared()->debug("DisksManager: Starting...");
    if (!daSession_.wrappedValue()) {
        DASessionRef session = DASessionCreate();
        if (!session) {
            Logger::shared()->error("DisksManager: Cannot create disk session");
            throw DiskInfoError(DiskInfoError::Case::sessionError);
        }
        daSession_.setWrappedValue(std::move(session));
    }
    updateDisks();
    subscribeToDiskEvents();
}

void DisksManager::updateDisks() {
    const auto logger = Logger::shared();
    logger->debug("DisksManager: Updating disks...");
    const DASessionRef session = daSession_.wrappedValue();
    if (!session) {
        logger->error("DisksManager: Cannot create session for disk initial update");
        return;
    }
    const auto volumes = mountedVolumeURLs(VolumeEnumerationOptions::skipHiddenVolumes);
    if (!volumes) {
        logger->error("DisksManager: Cannot get mounted volumes");
        return;
    }
    for (const DiskURL& volume : *volumes) {
        const DADiskRef disk = DADiskCreateFromVolumePath(session, volume.path);
        if (!disk) {
            logger->error("DisksManager: Error creating disk instance for " + volume.path);
            continue;
        }
        if (auto info = makeDiskInfo(disk)) appendOrUpdateDiskInfo(std::move(*info));
    }
}

void DisksManager::subscribeToDiskEvents() {
    const DASessionRef session = daSession_.wrappedValue();
    if (!session) {
        Logger::shared()->error("DisksManager: Cannot subscribe to disk events. Session is not created.");
        return;
    }
    void* const context = this;
    const DADiskMatch match = kDADiskDescriptionMatchVolumeMountable;
    DARegisterDiskAppearedCallback(session, match, &DisksManager::diskAppeared, context);
    DARegisterDiskDisappearedCallback(session, match, &DisksManager::diskDisappeared, context);
    DARegisterDiskDescriptionChangedCallback(session, match, kDADiskDescriptionWatchVolumePath,
                                             &DisksManager::diskPathChanged, context);
    DARegisterDiskDescriptionChangedCallback(session, match, kDADiskDescriptionWatchVolumeName,
                                             &DisksManager::diskNameChanged, context);
    DASessionScheduleWithRunLoop(session);
}

// ---- Callbacks -------------------------------------------------------------------

void DisksManager::diskAppeared(const DADiskRef& disk, void* context) {
    if (!context) {
        Logger::shared()->error("DisksManager: Cannot get context for appeared disk");
        return;
    }
    const auto info = makeDiskInfo(disk);
    if (!info) {
        Logger::shared()->error("DisksManager: Cannot get disk description for appeared disk");
        return;
    }
    static_cast<DisksManager*>(context)->handleDiskEvent(*info, false);
}

void DisksManager::diskDisappeared(const DADiskRef& disk, void* context) {
    if (!context) {
        Logger::shared()->error("DisksManager: Cannot get context for disappeared disk");
        return;
    }
    const auto info = makeDiskInfo(disk);
    if (!info) {
        Logger::shared()->error("DisksManager: Cannot get disk description for disappeared disk");
        return;
    }
    static_cast<DisksManager*>(context)->handleDiskEvent(*info, true);
}

void DisksManager::diskPathChanged(const DADiskRef& disk, const std::vector<std::string>& /*keys*/,
                                   void* context) {
    if (!context) {
        Logger::shared()->error("DisksManager: Cannot get context for desctiption path disk");
        return;
    }
    if (const auto info = makeDiskInfo(disk))
        static_cast<DisksManager*>(context)->handleDiskEvent(*info, false);
}

void DisksManager::diskNameChanged(const DADiskRef& disk, const std::vector<std::string>& /*keys*/,
                                   void* context) {
    if (!context) {
        Logger::shared()->error("DisksManager: Cannot get context for desctiption name disk");
        return;
    }
    if (const auto info = makeDiskInfo(disk))
        static_cast<DisksManager*>(context)->handleDiskEvent(*info, false);
}

void DisksManager::handleDiskEvent(const DiskInfo& diskInfo, bool disappeared) {
    // System volumes, and local volumes without an identifier (snapshots,
    // helper partitions), hold no user data to control.
    if (diskInfo.volumePath.starts_with("/System/Volumes/")) return;
    if (!diskInfo.volumeIdentifier && !diskInfo.isNetwork) return;
    if (disappeared)
        removeDiskInfo(diskInfo);
    else
        appendOrUpdateDiskInfo(diskInfo);
}

// ---- The list ----------------------------------------------------------------------

void DisksManager::appendOrUpdateDiskInfo(DiskInfo diskInfo) {
    disksInfoEventQueue_.syncBarrier([&] {
        const auto held = std::ranges::find_if(
            disksInfo_, [&](const DiskInfo& existing) { return sameVolume(existing, diskInfo); });
        if (held != disksInfo_.end()) {
            Logger::shared()->debug("DisksManager: updating disk info: " + description(diskInfo));
            *held = std::move(diskInfo);
        } else {
            Logger::shared()->debug("DisksManager: appending disk info: " + description(diskInfo));
            disksInfo_.push_back(std::move(diskInfo));
        }
    });
    volumesChanged();
}

void DisksManager::removeDiskInfo(const DiskInfo& diskInfo) {
    const bool removed = disksInfoEventQueue_.syncBarrier([&] {
        const auto held = std::ranges::find_if(
            disksInfo_, [&](const DiskInfo& existing) { return sameVolume(existing, diskInfo); });
        if (held == disksInfo_.end()) return false;
        Logger::shared()->debug("DisksManager: removing disk info: " + description(diskInfo));
        disksInfo_.erase(held);
        return true;
    });
    if (removed) volumesChanged();
}

void DisksManager::setVolumesChangedHandler(std::function<void()> handler) {
    volumesChangedHandler_.setWrappedValue(std::move(handler));
}

void DisksManager::volumesChanged() const {
    if (const auto handler = volumesChangedHandler_.wrappedValue()) handler();
}

std::vector<DiskInfo> DisksManager::disksInfo() const {
    return disksInfoEventQueue_.sync([&] { return disksInfo_; });
}

// ---- Lookups -----------------------------------------------------------------------

std::optional<DiskInfo> DisksManager::getDiskInfo(const std::string& filePath) const {
    for (const auto& skipped : whitelistComponents())
        if (hasComponentPrefix(filePath, skipped)) return std::nullopt;
    if (auto found = findDiskInfo(filePath)) return found;
    try {
        if (const auto resolved = QMFileHelper::resolveAlias(filePath))
            if (auto found = findDiskInfo(*resolved)) return found;
    } catch (const std::exception&) {
        // An alias that cannot be resolved is no volume of its own.
    }
    Logger::shared()->warning("DisksManager: Cannot find disk info for file path: " + filePath);
    return std::nullopt;
}

std::optional<DiskInfo> DisksManager::findDiskInfo(std::string_view filePath) const {
    const std::string point = mountPoint(filePath);
    return disksInfoEventQueue_.sync([&]() -> std::optional<DiskInfo> {
        for (const auto& info : disksInfo_)
            if (info.volumePath == point) return info;
        return std::nullopt;
    });
}

bool DisksManager::isPathOnMountedVolume(const std::string& filePath) const {
    const VolumeComponents components = volumeComponents(filePath);
    if (components.count < 3 || components.first != kVolumes) return false;
    std::string point = "/Volumes/";
    point += components.second;
    return disksInfoEventQueue_.sync([&] {
        return std::ranges::any_of(disksInfo_,
                                   [&](const DiskInfo& info) { return info.volumePath == point; });
    });
}

}  // namespace qm

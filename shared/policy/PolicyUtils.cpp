#include "shared/policy/PolicyUtils.h"

#include <unicode/gregocal.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "platform/dispatch/Clock.h"
#include "shared/base/Logger.h"
#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMHostTimeZone.h"
#include "shared/foundation/QMTextHelpers.h"
#include "shared/foundation/QMTimeHelpers.h"
#include "shared/stores/ApplicationFilesPersistentStorage.h"
#include "shared/stores/FilePersistentStorage.h"
#include "shared/stores/NetworkPolicyPersistentStorage.h"

namespace qm {

namespace {

using SystemTime = std::chrono::system_clock::time_point;

// The instant `minutes` after `from` by the calendar, or none when the
// calendar cannot form it.
std::optional<UDate> addingMinutes(icu::Calendar& calendar, UDate from, std::int64_t minutes) {
    if (minutes < std::numeric_limits<int32_t>::min() || minutes > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(from, status);
    calendar.add(UCAL_MINUTE, static_cast<int32_t>(minutes), status);
    const UDate result = calendar.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return result;
}

bool isASCII(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

// The text from its first "/" that is a character of its own on, as
// removeFirstToCharacter finds it. A "/" between ASCII characters always is
// one, which spares the character analysis for the paths seen nearly always.
std::optional<std::string> fromFirstSlash(std::string_view text) {
    const std::size_t at = text.find('/');
    if (at == std::string_view::npos) return std::nullopt;
    const bool asciiBefore = at == 0 || isASCII(text[at - 1]);
    const bool asciiAfter = at + 1 == text.size() || isASCII(text[at + 1]);
    if (asciiBefore && asciiAfter) return std::string(text.substr(at));
    return removeFirstToCharacter(text, "/");
}

// A file's path as the volume-aware match tries it: in full, and for a file
// under "/Volumes/" also as the path inside its volume.
struct VolumePaths {
    std::string full;
    std::optional<std::string> insideVolume;

    VolumePaths(std::string_view path, bool isDirectory)
        : full(isDirectory ? appendingLastTrailingSlash(path) : std::string(path)) {
        constexpr std::string_view kVolumes = "/Volumes/";
        if (!full.starts_with(kVolumes)) return;
        insideVolume = fromFirstSlash(std::string_view(full).substr(kVolumes.size()));
        if (insideVolume == full) insideVolume.reset();
    }

    bool isMatching(std::span<const QMSearchPath> paths) const {
        if (insideVolume && PolicyUtils::isPathMatching(*insideVolume, paths)) return true;
        return PolicyUtils::isPathMatching(full, paths);
    }
};

// What a confinement file rule says about an access: true refused, false
// allowed. A permitted read rule confines writes; a denied write rule leaves
// reads alone; an unknown part allows everything.
bool isRestrictedBy(const QMPinfoldingFilePolicy& rule, bool isWrite) {
    using Action = QMPinfoldingAction;
    using Permission = QMPinfoldingFilePermission;
    switch (rule.action()) {
        case Action::permit:
            return rule.permission() == Permission::read && isWrite;
        case Action::deny:
            switch (rule.permission()) {
                case Permission::read:
                    return true;
                case Permission::write:
                    return isWrite;
                case Permission::unknown:
                    return false;
            }
            return false;
        case Action::unknown:
            return false;
    }
    return false;
}

// Every occurrence of target, left to right and without overlap, replaced once.
std::string replacingAll(std::string_view text, std::string_view target, std::string_view with) {
    std::string result;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(target, at);
        result.append(text.substr(at, found == std::string_view::npos ? std::string_view::npos : found - at));
        if (found == std::string_view::npos) return result;
        result.append(with);
        at = found + target.size();
    }
}

}  // namespace

std::optional<QMApplicationPolicy> PolicyUtils::applicationPolicy(const ApplicationPolicyItem& item) {
    return ApplicationFilesPersistentStorage::applicationPolicy(item);
}

std::optional<QMApplicationFile> PolicyUtils::applicationFile(const ApplicationFileItem& item) {
    return ApplicationFilesPersistentStorage::applicationFile(item);
}

std::optional<QMStoragePolicy> PolicyUtils::storagePolicy(const StoragePolicyItem& item) {
    return FilePersistentStorage::storagePolicy(item);
}

std::optional<QMNetworkAccessPolicy> PolicyUtils::networkAccessPolicy(const NetworkAccessPolicyItem& item) {
    return NetworkPolicyPersistentStorage::networkAccessPolicy(item);
}

bool PolicyUtils::isInSchedule(std::span<const QMApplicationPolicySchedule> schedule, const Clock& clock) {
    if (schedule.empty()) return false;
    using namespace std::chrono;
    const SystemTime now = clock.now();
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(hostTimeZone().release(), status);
    calendar.setTime(static_cast<UDate>(floor<milliseconds>(now.time_since_epoch()).count()), status);
    const int32_t weekday = calendar.get(UCAL_DAY_OF_WEEK, status);
    // Where a day begins after a clock change, the skipped midnight resolves to
    // the day's first instant.
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate startOfDay = calendar.getTime(status);
    if (U_FAILURE(status)) return false;

    for (const auto& entry : schedule) {
        if (entry.day != weekday) continue;
        const auto start = addingMinutes(calendar, startOfDay, entry.startMinute);
        if (!start) continue;
        const auto end = addingMinutes(calendar, *start, entry.duration);
        if (!end) continue;
        if (systemTimeFromMilliseconds(*start) <= now && now <= systemTimeFromMilliseconds(*end)) return true;
    }
    return false;
}

bool PolicyUtils::isPathMatching(std::string_view path, std::span<const QMSearchPath> paths) {
    // The patterns carry their compiled forms, and every expression search is
    // bounded in time, so a policy's list is never compiled on this path and a
    // hostile expression cannot hold a decision.
    return isMatching(paths, path);
}

bool PolicyUtils::isPathMatching(std::string_view path, bool isDirectory,
                                 std::span<const QMSearchPath> paths) {
    return VolumePaths(path, isDirectory).isMatching(paths);
}

std::optional<bool> PolicyUtils::isFileAccessRestricted(std::string_view path, bool isDirectory,
                                                        std::span<const QMPinfoldingFilePolicy> filePolicies,
                                                        bool isWrite) {
    if (filePolicies.empty()) return std::nullopt;
    const VolumePaths paths(path, isDirectory);
    for (const auto& rule : filePolicies) {
        if (paths.isMatching(std::span(&rule.path(), 1))) return isRestrictedBy(rule, isWrite);
    }
    return std::nullopt;
}

bool PolicyUtils::matchesDeviceType(std::span<const std::string> deviceTypes, std::string_view driveType,
                                    bool isNetwork) {
    for (const auto& entry : deviceTypes) {
        if (isNetwork && equalsCaseInsensitive(entry, "UNC")) return true;
        if (!driveType.empty() && equalsCaseInsensitive(entry, driveType)) return true;
    }
    return false;
}

std::string PolicyUtils::apiSource(std::string_view serverUrl, const QMServerSettings& settings) {
    const std::string suffix = "." + settings.serviceDomain;
    const std::size_t slashes = serverUrl.find("//");
    const std::size_t domain = serverUrl.find(suffix);
    // The host and port: what follows "//" up to the path.
    const std::string_view authority =
        slashes == std::string_view::npos
            ? std::string_view()
            : serverUrl.substr(slashes + 2).substr(0, serverUrl.substr(slashes + 2).find_first_of("/?#"));
    // A domain before the end of "//" leaves no host to read, as if it were missing.
    if (authority.empty() || authority.front() == '.' || authority.front() == ':' ||
        (domain != std::string_view::npos && domain < slashes + 2)) {
        Logger::shared()->error("Application Policy Manager: Canot parse URL string to get source from: " +
                                std::string(serverUrl));
        return {};
    }
    if (domain == std::string_view::npos || domain >= slashes + 2 + authority.size())
        return std::string(authority);
    const std::string_view labels = serverUrl.substr(slashes + 2, domain - slashes - 2);
    return replacingAll(replacingAll(labels, "beta", ""), "macapps", "apps");
}

}  // namespace qm

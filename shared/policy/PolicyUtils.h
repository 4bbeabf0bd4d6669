#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/foundation/QMSearchPath.h"
#include "shared/models/QMApplicationFile.h"
#include "shared/models/QMApplicationPolicy.h"
#include "shared/models/QMApplicationPolicySchedule.h"
#include "shared/models/QMNetworkAccessPolicy.h"
#include "shared/models/QMPinfoldingPolicy.h"
#include "shared/models/QMStoragePolicy.h"
#include "shared/server/QMServerSettings.h"

namespace qm {

class Clock;
struct ApplicationPolicyItem;
struct ApplicationFileItem;
struct NetworkAccessPolicyItem;
struct StoragePolicyItem;

// The stateless operations the policy code shares: the policy models of the
// policy store's records, and the matching the decisions use. Every one is a
// pure function of its arguments (the schedule check also of the clock and the
// local calendar) and may run on any thread.
class PolicyUtils {
  public:
    PolicyUtils() = delete;

    // The models of the policy store's records, or none for a record that
    // lacks a required value or carries an unusable code. The storages read
    // their records through the same conversions, which live beside them
    // because application control links the stores, not the reverse.
    static std::optional<QMApplicationPolicy> applicationPolicy(const ApplicationPolicyItem& item);
    static std::optional<QMApplicationFile> applicationFile(const ApplicationFileItem& item);
    static std::optional<QMStoragePolicy> storagePolicy(const StoragePolicyItem& item);
    static std::optional<QMNetworkAccessPolicy> networkAccessPolicy(const NetworkAccessPolicyItem& item);

    // Whether the clock's present falls in an entry for today's weekday (1 is
    // Sunday, in the machine's time zone): from the start of the day plus the
    // entry's start minute to that plus its duration, both ends included. An
    // entry is seen from its own day only, so one that runs past midnight no
    // longer matches once the next day has begun.
    static bool isInSchedule(std::span<const QMApplicationPolicySchedule> schedule, const Clock& clock);

    // Whether a pattern of the list matches the path, tried in order: an
    // expression searches the path (and one that did not compile never
    // matches), a pattern with "*" applies its wildcard test, and failing
    // those the path must equal the pattern's text without regard to case. An
    // empty path or list matches nothing.
    static bool isPathMatching(std::string_view path, std::span<const QMSearchPath> paths);

    // The same for a file that may sit on a mounted volume: a directory gets a
    // trailing "/", and a path under "/Volumes/<name>" is tried first as the
    // path inside the volume ("/Volumes/USB/x" as "/x", the volume itself as
    // "/"), then as itself.
    static bool isPathMatching(std::string_view path, bool isDirectory, std::span<const QMSearchPath> paths);

    // What the first confinement file rule whose path matches (volume-aware)
    // says about a read or a write: true when it is refused, false when it is
    // allowed, none when no rule applies.
    static std::optional<bool> isFileAccessRestricted(std::string_view path, bool isDirectory,
                                                      std::span<const QMPinfoldingFilePolicy> filePolicies,
                                                      bool isWrite);

    // Whether a device-type entry names the drive type (without regard to
    // case), or is "UNC" (likewise) for a file on a network volume.
    static bool matchesDeviceType(std::span<const std::string> deviceTypes, std::string_view driveType,
                                  bool isNetwork);

    // The source that downloads from a server address are stamped with: the
    // host's labels before the product's server domain, less every "beta" and
    // with "macapps" read as "apps". A server outside that domain (an address
    // with a port on a private network) is a source of its own, named by its
    // host and port. The empty text, with an error logged, when the address
    // has no "//" or no host after it.
    static std::string apiSource(std::string_view serverUrl,
                                 const QMServerSettings& settings = *QMServerSettings::current());
};

}  // namespace qm

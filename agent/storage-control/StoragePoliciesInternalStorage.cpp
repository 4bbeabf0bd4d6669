/*
 * Walks the policy list in order for each file access that is not cached and takes the first
 * policy whose conditions hold and whose action rule yields a result; when none does, the access
 * is permitted. Decisions are computed in plain blocks of a concurrent queue and can run side by
 * side, while replacement, invalidation and expiry run as barriers. A cache hit is returned
 * without entering the queue. A timer waits for the earliest expiration still ahead and is set
 * again each time it fires. The stale-decisions handler is called after the barrier has ended, so
 * it may ask for decisions itself.
 */
#include "agent/storage-control/StoragePoliciesInternalStorage.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "shared/base/Logger.h"
#include "shared/disk/DiskTracker.h"
#include "shared/foundation/QMCaseFolding.h"
#include "shared/foundation/QMFileHelper.h"
#include "shared/models/QMCodeTraits.h"
#include "shared/policy/PolicyUtils.h"

namespace qm {

namespace {

constexpr int64_t kDecisionCacheCostLimit = 50'000'000;

// The seed is shifted and mixed before the XOR, so the order of the values counts. With a plain
// XOR, two equal texts in different fields would cancel out.
void combine(size_t& seed, size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// Trailing slashes go first, so "/Applications/Editor.app/" gives "Editor.app". A path of slashes
// alone shrinks to "/" and is returned whole, as is a path without a slash. The result points into
// the caller's text and must not outlive it.
std::string_view lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.find_last_of('/');
    return slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

// An empty list matches nothing here, whereas an empty list in a policy imposes no condition, so
// callers test for emptiness first.
bool anyEqualsCaseInsensitive(const std::vector<std::string>& entries, std::string_view text) {
    return std::ranges::any_of(entries,
                               [&](const std::string& entry) { return equalsCaseInsensitive(entry, text); });
}

QMPolicyActionId actionOf(QMPolicyActionIdStr action) {
    switch (action) {
        case QMPolicyActionIdStr::none:
            return QMPolicyActionId::none;
        case QMPolicyActionIdStr::permit:
            return QMPolicyActionId::permit;
        case QMPolicyActionIdStr::deny:
            return QMPolicyActionId::deny;
        case QMPolicyActionIdStr::denyWithRequest:
            return QMPolicyActionId::denyWithRequest;
        case QMPolicyActionIdStr::installMode:
            return QMPolicyActionId::installMode;
        case QMPolicyActionIdStr::missingCoreFiles:
            return QMPolicyActionId::missingCoreFiles;
        case QMPolicyActionIdStr::pinFolded:
            return QMPolicyActionId::pinFolded;
    }
    // Reached only by a value outside the listed enumerators.
    return QMPolicyActionId::none;
}

// The event type the policies are read for, and whether it counts as a read.
std::pair<QMEventActionType, bool> normalisedEventType(QMEventActionType eventType) {
    switch (eventType) {
        case QMEventActionType::delete_:
        case QMEventActionType::move:
        case QMEventActionType::write:
            return {eventType, false};
        case QMEventActionType::install:
            Logger::shared()->error(
                "Storage Policy Manager: Install event shouldn't be reported in Storage Monitor. Report it "
                "as "
                "write event");
            // Judged as a write from here on: a write-type deny blocks an install, and a read-type
            // permit passes it on.
            return {QMEventActionType::write, false};
        case QMEventActionType::read:
            return {QMEventActionType::read, true};
        default:
            Logger::shared()->error("Storage Policy Manager: Unknown filesystem event type " +
                                    std::string(caseName(eventType)));
            // Any other event, such as execute, is judged as a read, so a write-type deny ends in
            // a permit for it.
            return {QMEventActionType::read, true};
    }
}

// Keeps the event type as given: without a matching policy an execute stays an execute, while a
// policy's decision would carry read.
PolicyDecision implicitPermit(QMEventActionType eventType) {
    PolicyDecision decision;
    decision.policyActionId = QMPolicyActionId::permit;
    decision.policyEventType = eventType;
    decision.monitorOnly = QMMonitorOnly::inherit;
    return decision;
}

}  // namespace

PolicyStorageFileInfo::PolicyStorageFileInfo(const BasicFileInfo& fileInfo, QMEventActionType eventType)
    : filePath(fileInfo.filePath),
      username(fileInfo.username),
      processPath(fileInfo.processPath),
      filesystemEventType(eventType),
      driveType(fileInfo.driveType),
      driveSerialNumber(fileInfo.driveSerialNumber),
      isEncrypted(fileInfo.isEncrypted),
      isNetwork(fileInfo.isNetwork),
      isDir(fileInfo.isDir) {}

// Takes in the same nine fields that the defaulted equality compares, so equal keys hash alike. A
// new field joins the equality by itself; left out here, it would only make keys that differ in it
// collide.
size_t PolicyStorageFileInfo::hashValue() const {
    const std::hash<std::string> text;
    size_t seed = text(filePath);
    combine(seed, text(username));
    combine(seed, text(processPath));
    combine(seed, static_cast<size_t>(rawValue(filesystemEventType)));
    // A missing value adds 1 in place of a text hash. Should the two ever collide, equality still
    // tells them apart.
    combine(seed, driveType ? text(*driveType) : 1);
    combine(seed, driveSerialNumber ? text(*driveSerialNumber) : 1);
    // The three flags share one number: an encrypted local directory gives 1 | 4 = 5.
    combine(seed, (isEncrypted ? 1u : 0u) | (isNetwork ? 2u : 0u) | (isDir ? 4u : 0u));
    return seed;
}

StoragePoliciesInternalStorage::StoragePoliciesInternalStorage(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)),
      policiesQueue_("com.quillmark.agent.storage-handler.storage-policies-queue",
                     DispatchQueue::Kind::concurrent, QualityOfService::userInitiated),
      policyDecisionCache_("com.quillmark.agent.application-handler.application-policy-decision-queue",
                           kDecisionCacheCostLimit),
      expiryTimer_(DispatchQueue::global(), clock_) {
    // The handler holds a bare this, so the destructor cancels the timer before the members are
    // destroyed.
    expiryTimer_.setEventHandler([this] { expiryPassed(); });
    // There are no policies yet, so the timer is started with nothing to wait for until
    // scheduleExpiry gives it a date.
    expiryTimer_.schedule(DispatchTime::distantFuture());
    expiryTimer_.resume();
}

StoragePoliciesInternalStorage::~StoragePoliciesInternalStorage() {
    expiryTimer_.cancel();
}

// ---- Replacing and invalidating ------------------------------------------------

void StoragePoliciesInternalStorage::setStoragePolicies(std::vector<QMStoragePolicy> policies) {
    // The list, the cache and the timer change in one barrier, so a decision block sees the old
    // state or the new one, never a mix. The stale-decisions handler is not called from here;
    // announceStaleDecisions does that separately.
    policiesQueue_.syncBarrier([&] {
        storagePolicies_ = std::move(policies);
        dropDecisions();
        scheduleExpiry();
    });
}

std::vector<QMStoragePolicy> StoragePoliciesInternalStorage::storagePolicies() const {
    return policiesQueue_.sync([&] { return storagePolicies_; });
}

bool StoragePoliciesInternalStorage::hasStoragePolicies() const {
    return policiesQueue_.sync([&] { return !storagePolicies_.empty(); });
}

void StoragePoliciesInternalStorage::invalidateDecisions() {
    policiesQueue_.syncBarrier([&] { dropDecisions(); });
    announceStaleDecisions();
}

void StoragePoliciesInternalStorage::announceStaleDecisions() const {
    // An unset handler is empty and skipped. The call goes to a local copy, so replacing the
    // handler meanwhile does not destroy the one that is running.
    if (const auto handler = staleDecisionsHandler_.wrappedValue()) handler();
}

void StoragePoliciesInternalStorage::setStaleDecisionsHandler(std::function<void()> handler) {
    staleDecisionsHandler_.setWrappedValue(std::move(handler));
}

void StoragePoliciesInternalStorage::dropDecisions() {
    // Both steps rely on the barrier. Beside a running decision block, the removal could fall
    // between that block's generation test and its insert, and the old answer would stay in the
    // cache.
    generation_.fetch_add(1);
    policyDecisionCache_.removeAll();
}

// Dates already behind are left out, as they can change no further answer; a date equal to now
// still counts. With dates at 11:59, 12:10 and 12:20 and the clock at 12:00, the wait is ten
// minutes and one nanosecond.
void StoragePoliciesInternalStorage::scheduleExpiry() {
    const auto now = clock_->now();
    std::optional<std::chrono::system_clock::time_point> earliest;
    for (const auto& policy : storagePolicies_) {
        const auto& expiration = policy.expirationDate();
        if (expiration && *expiration >= now && (!earliest || *expiration < *earliest)) earliest = expiration;
    }
    if (!earliest) {
        // Replaces a date set for an earlier list, which would otherwise still fire.
        expiryTimer_.schedule(DispatchTime::distantFuture());
        return;
    }
    // A policy is skipped once its date is earlier than now: the timer fires
    // at the first instant that holds.
    const auto wait =
        std::chrono::duration_cast<std::chrono::nanoseconds>(*earliest - now) + std::chrono::nanoseconds(1);
    expiryTimer_.schedule(DispatchTime::now(*clock_) + wait);
}

// The next date is set before the handler is told, so whoever hears of one expiry can rely on the
// next being awaited.
void StoragePoliciesInternalStorage::expiryPassed() {
    policiesQueue_.syncBarrier([&] {
        dropDecisions();
        scheduleExpiry();
    });
    announceStaleDecisions();
}

// ---- Decisions -----------------------------------------------------------------

PolicyDecision StoragePoliciesInternalStorage::getPolicyDecision(const BasicFileInfo& fileInfo,
                                                                 QMEventActionType filesystemEventType) {
    PolicyStorageFileInfo key(fileInfo, filesystemEventType);
    if (auto cached = policyDecisionCache_[key]) return std::move(*cached);
    // Read before the queue is entered: a barrier that runs while this call waits raises the
    // number, and the decision is then returned but not cached.
    const uint64_t seen = generation_.load();
    return policiesQueue_.sync([&] {
        // One reading of the clock serves the whole list, so no policy can expire halfway through
        // the walk.
        const auto now = clock_->now();
        std::optional<PolicyDecision> found;
        for (const auto& policy : storagePolicies_) {
            found = decisionOf(policy, fileInfo, filesystemEventType, now);
            if (found) break;
        }
        PolicyDecision decision = found ? std::move(*found) : implicitPermit(filesystemEventType);
        // Changes run as barriers, so the generation cannot move while this
        // block runs; one that came between the miss and this block may have
        // made the file information stale.
        if (generation_.load() == seen) policyDecisionCache_.insert(key, decision);
        return decision;
    });
}

// An empty result means that this policy has no say and the next is tried; it is not a permit.
std::optional<PolicyDecision> StoragePoliciesInternalStorage::decisionOf(
    const QMStoragePolicy& policy, const BasicFileInfo& fileInfo, QMEventActionType eventType,
    std::chrono::system_clock::time_point now) const {
    if (const auto& expiration = policy.expirationDate(); expiration && *expiration < now)
        return std::nullopt;
    if (!policy.users().empty() && !anyEqualsCaseInsensitive(policy.users(), fileInfo.username))
        return std::nullopt;
    if (!policy.deviceTypes().empty() &&
        !PolicyUtils::matchesDeviceType(policy.deviceTypes(), fileInfo.driveType.value_or(""),
                                        fileInfo.isNetwork))
        return std::nullopt;
    switch (policy.encryptionStatus()) {
        case QMEncryptionStatus::encrypted:
            if (!fileInfo.isEncrypted) return std::nullopt;
            break;
        case QMEncryptionStatus::notEncrypted:
            if (fileInfo.isEncrypted) return std::nullopt;
            break;
        case QMEncryptionStatus::unknown:
        case QMEncryptionStatus::all:
            break;
    }
    if (!policy.processes().empty()) {
        // For /Applications/Editor.app/Contents/MacOS/editor an entry can name Editor.app, editor
        // or the whole path, in any letter case. The bundle text is kept in a local because
        // bundleName points into it.
        const std::string bundle = QMFileHelper::substringToLastBundle(fileInfo.processPath).value_or("");
        const std::string_view bundleName = bundle.empty() ? std::string_view() : lastPathComponent(bundle);
        const std::string_view fileName = lastPathComponent(fileInfo.processPath);
        const bool matches = std::ranges::any_of(policy.processes(), [&](const std::string& entry) {
            return equalsCaseInsensitive(entry, bundleName) || equalsCaseInsensitive(entry, fileName) ||
                   equalsCaseInsensitive(entry, fileInfo.processPath);
        });
        if (!matches) return std::nullopt;
    }
    // A drive without a known serial number fails any policy that names serial numbers.
    if (!policy.serialNumbers().empty() &&
        (!fileInfo.driveSerialNumber ||
         !anyEqualsCaseInsensitive(policy.serialNumbers(), *fileInfo.driveSerialNumber)))
        return std::nullopt;
    const bool removableOnly =
        policy.deviceTypes().empty() &&
        (policy.paths().empty() || std::ranges::any_of(policy.paths(), [](const QMSearchPath& path) {
             return path.containsAllMatchWildcard();
         }));
    if (removableOnly && !fileInfo.isNetwork &&
        !DiskTracker::shared()->isPathOnMountedVolume(fileInfo.filePath))
        return std::nullopt;
    if (!policy.paths().empty() &&
        !PolicyUtils::isPathMatching(fileInfo.filePath, fileInfo.isDir, policy.paths()))
        return std::nullopt;

    // The action rule. An odd event type is logged for every policy that
    // gets this far, as a read-type permit can pass a write on to the next.
    const auto [usedEventType, isRead] = normalisedEventType(eventType);
    const QMPolicyActionIdStr action = policy.actionId();
    // An action that is not a denial, installMode for one, keeps this permit.
    QMPolicyActionId result = QMPolicyActionId::permit;
    if (action == QMPolicyActionIdStr::permit && policy.policyType() == QMStoragePolicyType::read && !isRead)
        return std::nullopt;
    if (isDenied(action)) {
        // A read-type denial blocks reads and writes alike, a write-type one only writes. A read
        // that meets a write-type deny is permitted in this policy's name and ends the walk, so a
        // read-type deny further down is not reached.
        switch (policy.policyType()) {
            case QMStoragePolicyType::read:
                result = actionOf(action);
                break;
            case QMStoragePolicyType::write:
                result = isRead ? QMPolicyActionId::permit : actionOf(action);
                break;
            case QMStoragePolicyType::unknown:
                result = QMPolicyActionId::permit;
                break;
        }
    }

    PolicyDecision decision;
    decision.policyActionId = result;
    decision.name = policy.policyName();
    decision.policyId = policy.storagePolicyId();
    decision.policyEventType = usedEventType;
    decision.monitorOnly = QMMonitorOnly::inherit;
    decision.reportPolicyAudit = policy.logAction();
    // Follows the result and not the action: a write-type denyWithRequest met by a read becomes a
    // permit and shows nothing.
    decision.showNotification = result == QMPolicyActionId::denyWithRequest;
    decision.elevationStatus = QMElevationStatus::doNotElevate;
    return decision;
}

}  // namespace qm

/*
 * Builds storage policies ready for matching, either from lists already split or from the wire
 * form. The wire constructor only converts, splitting the line texts and reading the date, and
 * then delegates to the memberwise one, so path patterns are made in a single place for both.
 */
#include "shared/models/QMStoragePolicy.h"

#include "shared/foundation/QMSearchPath.h"
#include "shared/models/QMApiStoragePolicy.h"
#include "shared/models/QMServerDate.h"

namespace qm {

namespace {

// Gives one pattern for each text, in the same order, so a pattern's index is also the index of
// its source text.
std::vector<QMSearchPath> patterns(const std::vector<std::string>& texts) {
    std::vector<QMSearchPath> result;
    result.reserve(texts.size());
    for (const std::string& text : texts) result.emplace_back(text);
    return result;
}

}  // namespace

// The lists of users, paths, processes, serial numbers and device types are all passed as vectors
// of strings, so swapped arguments would still compile; keep calls in step with this order.
QMStoragePolicy::QMStoragePolicy(std::string storagePolicyId, std::vector<std::string> users,
                                 const std::vector<std::string>& paths, std::vector<std::string> processes,
                                 std::vector<std::string> serialNumbers, QMPolicyActionIdStr actionId,
                                 std::optional<Date> expirationDate, bool logAction,
                                 std::vector<std::string> deviceTypes, QMStoragePolicyType policyType,
                                 QMEncryptionStatus encryptionStatus, std::string policyName,
                                 bool remotePresence)
    : storagePolicyId_(std::move(storagePolicyId)),
      users_(std::move(users)),
      paths_(patterns(paths)),
      processes_(std::move(processes)),
      serialNumbers_(std::move(serialNumbers)),
      actionId_(actionId),
      expirationDate_(expirationDate),
      logAction_(logAction),
      deviceTypes_(std::move(deviceTypes)),
      policyType_(policyType),
      encryptionStatus_(encryptionStatus),
      policyName_(std::move(policyName)),
      remotePresence_(remotePresence) {}

QMStoragePolicy::QMStoragePolicy(const QMApiStoragePolicy& policy)
    : QMStoragePolicy(policy.storagePolicyId, QMPolicyUtils::parseFilesystemPolicyStringArray(policy.users),
                      QMPolicyUtils::parseStoragePolicyPaths(policy.paths),
                      QMPolicyUtils::parseFilesystemPolicyStringArray(policy.processes),
                      QMPolicyUtils::parseFilesystemPolicyStringArray(policy.serialNumber), policy.actionId,
                      serverDate(policy.expirationDate), policy.logAction,
                      QMPolicyUtils::parseFilesystemPolicyStringArray(policy.deviceType), policy.policyType,
                      policy.encryptionStatus, policy.policyName, policy.remotePresence) {}

}  // namespace qm

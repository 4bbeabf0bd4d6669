/*
 * Constructs process events and gives them equality, hashing and JSON from a single field list.
 * The constructors fill the members; the four functions at the end only hand the event to the
 * record helpers, which walk the list. The list also marks which fields identify an event and
 * which are merely written and read, so a member missing from it would be neither compared nor
 * carried through JSON.
 */
#include "shared/models/QMProcessEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMRecord.h"

namespace qm {

// Texts and lists come by value and are moved into place, so a caller can give up its own copy.
// The parameters follow an order of their own, with bundlePath ahead of path, and neighbouring
// texts share one type: swapping two still compiles and files them under the wrong member.
QMProcessEvent::QMProcessEvent(std::string maintenanceId, std::string applicationAccessId,
                               std::string applicationName, bool isSelfApprovalAllowed,
                               QMPolicyActionId actionId, QMEventActionType eventType, std::string policyName,
                               std::string bundlePath, std::string path, std::string launchingProcessPath,
                               std::string launchingProcessBundlePath, std::string username,
                               QMEncryptionStatus encryptionStatus, QMElevationStatus elevationStatus,
                               std::vector<std::string> args, int32_t pid, int64_t fileSize,
                               std::string timeStarted, std::optional<std::string> driveSerialNumber,
                               std::optional<std::string> fileDeviceType, bool isNetwork,
                               bool isProcessMonitoredOnly, QMExecutableHashInfo executableHashInfo,
                               std::vector<std::string> installedBy)
    : executableHashInfo_(std::move(executableHashInfo)),
      maintenanceId_(std::move(maintenanceId)),
      applicationAccessId_(std::move(applicationAccessId)),
      applicationName_(std::move(applicationName)),
      policyName_(std::move(policyName)),
      path_(std::move(path)),
      bundlePath_(std::move(bundlePath)),
      launchingProcessPath_(std::move(launchingProcessPath)),
      launchingProcessBundlePath_(std::move(launchingProcessBundlePath)),
      username_(std::move(username)),
      timeStarted_(std::move(timeStarted)),
      driveSerialNumber_(std::move(driveSerialNumber)),
      fileDeviceType_(std::move(fileDeviceType)),
      args_(std::move(args)),
      fileSize_(fileSize),
      installedBy_(std::move(installedBy)),
      pid_(pid),
      encryptionStatus_(encryptionStatus),
      elevationStatus_(elevationStatus),
      isSelfApprovalAllowed_(isSelfApprovalAllowed),
      actionId_(actionId),
      eventType_(eventType),
      isNetwork_(isNetwork),
      isProcessMonitoredOnly_(isProcessMonitoredOnly) {}

// Path, launching path, drive serial number and device type are copied and stay usable by the
// caller; the rvalue arguments are moved from. Members not named here, such as installedBy_ and
// isSelfApprovalAllowed_, take the initialisers in the class. The CD hash is the third argument of
// the hash info, so the two empty ones before it hold its place.
QMProcessEvent::QMProcessEvent(Execution, const std::string& path, std::string&& bundlePath,
                               const std::string& launchingProcessPath,
                               std::string&& launchingProcessBundlePath, std::string&& username,
                               QMEncryptionStatus encryptionStatus, std::vector<std::string>&& args,
                               int32_t pid, int64_t fileSize, std::string&& timeStarted,
                               const std::optional<std::string>& driveSerialNumber,
                               const std::optional<std::string>& fileDeviceType, bool isNetwork,
                               std::optional<CDHash>&& cdhash)
    : executableHashInfo_(std::nullopt, std::nullopt, std::move(cdhash)),
      path_(path),
      bundlePath_(std::move(bundlePath)),
      launchingProcessPath_(launchingProcessPath),
      launchingProcessBundlePath_(std::move(launchingProcessBundlePath)),
      username_(std::move(username)),
      timeStarted_(std::move(timeStarted)),
      driveSerialNumber_(driveSerialNumber),
      fileDeviceType_(fileDeviceType),
      args_(std::move(args)),
      fileSize_(fileSize),
      pid_(pid),
      encryptionStatus_(encryptionStatus),
      elevationStatus_(QMElevationStatus::doNotElevate),
      actionId_(QMPolicyActionId::permit),
      eventType_(QMEventActionType::execute),
      isNetwork_(isNetwork) {}

// Has to stand before the functions below, which instantiate the record helpers that read it.
template <>
struct QMRecordFields<QMProcessEvent> {
    using E = QMProcessEvent;
    // Identity is made of the hash info, path, launching path, username, drive, device type, file
    // size, action and event type. Pid, start time and arguments are left out, so the same program
    // started twice, as pid 100 and 200, can give equal events, while a permit and a deny of it
    // never do. asRawCode writes the action as its number, deny as 2.
    static constexpr auto list = std::tuple{
        field("executableHashInfo", &E::executableHashInfo_),
        field("maintenanceId", &E::maintenanceId_).notCompared(),
        field("applicationAccessId", &E::applicationAccessId_).notCompared(),
        field("applicationName", &E::applicationName_).notCompared(),
        field("policyName", &E::policyName_).notCompared(),
        field("path", &E::path_),
        field("bundlePath", &E::bundlePath_).notCompared(),
        field("launchingProcessPath", &E::launchingProcessPath_),
        field("launchingProcessBundlePath", &E::launchingProcessBundlePath_).notCompared(),
        field("username", &E::username_),
        field("timeStarted", &E::timeStarted_).notCompared(),
        field("driveSerialNumber", &E::driveSerialNumber_),
        field("fileDeviceType", &E::fileDeviceType_),
        field("args", &E::args_).notCompared(),
        field("fileSize", &E::fileSize_),
        field("installedBy", &E::installedBy_).notCompared(),
        field("pid", &E::pid_).notCompared(),
        field("encryptionStatus", &E::encryptionStatus_).encodedBy(asRawCode).notCompared(),
        field("elevationStatus", &E::elevationStatus_).encodedBy(asRawCode).notCompared(),
        field("isSelfApprovalAllowed", &E::isSelfApprovalAllowed_).notCompared(),
        field("actionId", &E::actionId_).encodedBy(asRawCode),
        field("eventType", &E::eventType_).encodedBy(asRawCode),
        field("isNetwork", &E::isNetwork_).notCompared(),
        field("isProcessMonitoredOnly", &E::isProcessMonitoredOnly_).notCompared(),
    };
};

// File size, action and event type are compared before the hash info and the texts, being the
// scalar fields among those that count.
bool QMProcessEvent::operator==(const QMProcessEvent& other) const {
    return recordEqual(*this, other);
}

size_t QMProcessEvent::hashValue() const {
    return recordHash(*this);
}

nlohmann::ordered_json QMProcessEvent::toJSON() const {
    return recordToJSON(*this);
}

// Each field of the blank event is overwritten or the decoding fails, so its defaults do not reach
// the caller.
QMProcessEvent QMProcessEvent::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMProcessEvent());
}

}  // namespace qm

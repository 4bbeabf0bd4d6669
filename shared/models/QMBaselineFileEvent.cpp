/*
 * Implements a baseline file event: its construction, comparison, hashing and JSON in both
 * directions. One field table drives all of these, and its entries also say which fields take part
 * in comparison and which are written as raw codes. A shared marker event, told apart by its path,
 * is supplied at the end.
 */
#include "shared/models/QMBaselineFileEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMRecord.h"

namespace qm {

// installedBy is the last parameter, but it is stored and listed in the table right after the
// username. Follow the parameter order when calling and the member order when adding a field.
QMBaselineFileEvent::QMBaselineFileEvent(
    std::string timeStarted, std::string maintenanceId, std::string policyAccessId,
    std::string applicationName, std::string policyName, QMEventActionType eventType,
    QMPolicyActionId actionId, std::string bundlePath, std::string path, std::string username,
    int64_t fileSize, std::optional<std::string> driveSerialNumber, std::optional<std::string> fileDeviceType,
    QMEncryptionStatus encryptionStatus, bool isNetwork, QMExecutableHashInfo executableHashInfo,
    std::vector<std::string> installedBy)
    : timeStarted_(std::move(timeStarted)),
      maintenanceId_(std::move(maintenanceId)),
      policyAccessId_(std::move(policyAccessId)),
      applicationName_(std::move(applicationName)),
      policyName_(std::move(policyName)),
      eventType_(eventType),
      actionId_(actionId),
      bundlePath_(std::move(bundlePath)),
      path_(std::move(path)),
      username_(std::move(username)),
      installedBy_(std::move(installedBy)),
      fileSize_(fileSize),
      driveSerialNumber_(std::move(driveSerialNumber)),
      fileDeviceType_(std::move(fileDeviceType)),
      encryptionStatus_(encryptionStatus),
      isNetwork_(isNetwork),
      executableHashInfo_(std::move(executableHashInfo)) {}

template <>
struct QMRecordFields<QMBaselineFileEvent> {
    using E = QMBaselineFileEvent;
    // Identity rests on the action, path, username, file size, drive serial number, device type
    // and executable hashes. The fields marked notCompared, such as the start time, may differ
    // between two equal events, so the same file seen twice by the same user can count as one.
    // Dropping or adding a mark changes which events are duplicates.
    static constexpr auto list = std::tuple{
        field("timeStarted", &E::timeStarted_).notCompared(),
        field("maintenanceId", &E::maintenanceId_).notCompared(),
        field("policyAccessId", &E::policyAccessId_).notCompared(),
        field("applicationName", &E::applicationName_).notCompared(),
        field("policyName", &E::policyName_).notCompared(),
        field("eventType", &E::eventType_).encodedBy(asRawCode).notCompared(),
        field("actionId", &E::actionId_).encodedBy(asRawCode),
        field("bundlePath", &E::bundlePath_).notCompared(),
        field("path", &E::path_),
        field("username", &E::username_),
        field("installedBy", &E::installedBy_).notCompared(),
        field("fileSize", &E::fileSize_),
        field("driveSerialNumber", &E::driveSerialNumber_),
        field("fileDeviceType", &E::fileDeviceType_),
        field("encryptionStatus", &E::encryptionStatus_).encodedBy(asRawCode).notCompared(),
        field("isNetwork", &E::isNetwork_).notCompared(),
        field("executableHashInfo", &E::executableHashInfo_),
    };
};

bool QMBaselineFileEvent::operator==(const QMBaselineFileEvent& other) const {
    return recordEqual(*this, other);
}

// Uses the same table as operator==, because equal events must have equal hashes to work in an
// unordered container.
size_t QMBaselineFileEvent::hashValue() const {
    return recordHash(*this);
}

nlohmann::ordered_json QMBaselineFileEvent::toJSON() const {
    return recordToJSON(*this);
}

QMBaselineFileEvent QMBaselineFileEvent::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMBaselineFileEvent());
}

// The marker is built on the first call and then shared; callers get a const reference that stays
// valid until static objects are destroyed.
const QMBaselineFileEvent& QMBaselineComplete() {
    static const QMBaselineFileEvent marker = [] {
        QMBaselineFileEvent event;
        // Only the path is set, so the other fields keep their defaults. Code that recognizes the
        // marker may depend on this exact text.
        event.setPath("Basefile Complete");
        return event;
    }();
    return marker;
}

}  // namespace qm

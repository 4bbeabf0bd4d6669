#include "shared/models/QMProcessEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMModelHashing.h"

namespace qm {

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

bool QMProcessEvent::operator==(const QMProcessEvent& other) const {
    return actionId_ == other.actionId_ && launchingProcessPath_ == other.launchingProcessPath_ &&
           eventType_ == other.eventType_ && username_ == other.username_ && path_ == other.path_ &&
           fileSize_ == other.fileSize_ && driveSerialNumber_ == other.driveSerialNumber_ &&
           fileDeviceType_ == other.fileDeviceType_ && executableHashInfo_ == other.executableHashInfo_;
}

size_t QMProcessEvent::hashValue() const {
    QMHasher hasher;
    hasher.add(actionId_);
    hasher.add(launchingProcessPath_);
    hasher.add(eventType_);
    hasher.add(username_);
    hasher.add(path_);
    hasher.add(fileSize_);
    hasher.add(driveSerialNumber_);
    hasher.add(fileDeviceType_);
    hasher.add(executableHashInfo_);
    return hasher.value();
}

nlohmann::ordered_json QMProcessEvent::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["executableHashInfo"] = executableHashInfo_.toJSON();
    object["maintenanceId"] = maintenanceId_;
    object["applicationAccessId"] = applicationAccessId_;
    object["applicationName"] = applicationName_;
    object["policyName"] = policyName_;
    object["path"] = path_;
    object["bundlePath"] = bundlePath_;
    object["launchingProcessPath"] = launchingProcessPath_;
    object["launchingProcessBundlePath"] = launchingProcessBundlePath_;
    object["username"] = username_;
    object["timeStarted"] = timeStarted_;
    if (driveSerialNumber_) object["driveSerialNumber"] = *driveSerialNumber_;
    if (fileDeviceType_) object["fileDeviceType"] = *fileDeviceType_;
    object["args"] = args_;
    object["fileSize"] = fileSize_;
    object["installedBy"] = installedBy_;
    object["pid"] = pid_;
    object["encryptionStatus"] = rawValue(encryptionStatus_);
    object["elevationStatus"] = rawValue(elevationStatus_);
    object["isSelfApprovalAllowed"] = isSelfApprovalAllowed_;
    object["actionId"] = rawValue(actionId_);
    object["eventType"] = rawValue(eventType_);
    object["isNetwork"] = isNetwork_;
    object["isProcessMonitoredOnly"] = isProcessMonitoredOnly_;
    return object;
}

QMProcessEvent QMProcessEvent::fromJSON(const QMJSONObject& json) {
    QMProcessEvent event;
    event.executableHashInfo_ = json.required<QMExecutableHashInfo>("executableHashInfo");
    event.maintenanceId_ = json.required<std::string>("maintenanceId");
    event.applicationAccessId_ = json.required<std::string>("applicationAccessId");
    event.applicationName_ = json.required<std::string>("applicationName");
    event.policyName_ = json.required<std::string>("policyName");
    event.path_ = json.required<std::string>("path");
    event.bundlePath_ = json.required<std::string>("bundlePath");
    event.launchingProcessPath_ = json.required<std::string>("launchingProcessPath");
    event.launchingProcessBundlePath_ = json.required<std::string>("launchingProcessBundlePath");
    event.username_ = json.required<std::string>("username");
    event.timeStarted_ = json.required<std::string>("timeStarted");
    event.driveSerialNumber_ = json.optional<std::string>("driveSerialNumber");
    event.fileDeviceType_ = json.optional<std::string>("fileDeviceType");
    event.args_ = json.required<std::vector<std::string>>("args");
    event.fileSize_ = json.required<int64_t>("fileSize");
    event.installedBy_ = json.required<std::vector<std::string>>("installedBy");
    event.pid_ = json.required<int32_t>("pid");
    event.encryptionStatus_ = json.required<QMEncryptionStatus>("encryptionStatus");
    event.elevationStatus_ = json.required<QMElevationStatus>("elevationStatus");
    event.isSelfApprovalAllowed_ = json.required<bool>("isSelfApprovalAllowed");
    event.actionId_ = json.required<QMPolicyActionId>("actionId");
    event.eventType_ = json.required<QMEventActionType>("eventType");
    event.isNetwork_ = json.required<bool>("isNetwork");
    event.isProcessMonitoredOnly_ = json.required<bool>("isProcessMonitoredOnly");
    return event;
}

}  // namespace qm

/*
 * Holds what is known about one executed or running program, together with the rule for when two
 * such events are the same. An event starts from the full constructor, from the Execution one or
 * from JSON; setters then replace single fields, and the take methods lend some out for a while.
 * Equality, hash and JSON are defined in the .cpp from one field list. Changing a field that
 * counts for equality changes the hash too, so those fields must stay fixed while a hashed
 * container relies on them.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMEventInfo.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMStoragePolicyCodes.h"

namespace qm {

// Declared only, so that the class can befriend its field list without pulling in the record
// header; the specialisation lives in the .cpp.
template <class Record>
struct QMRecordFields;

// An execution, a mapped executable or a running process, as a monitor decided it.
// Equality and hashing look only at the fields that tell one event from another.
class QMProcessEvent final : public QMEventInfo {
  public:
    QMProcessEvent(std::string maintenanceId, std::string applicationAccessId, std::string applicationName,
                   bool isSelfApprovalAllowed, QMPolicyActionId actionId, QMEventActionType eventType,
                   std::string policyName, std::string bundlePath, std::string path,
                   std::string launchingProcessPath, std::string launchingProcessBundlePath,
                   std::string username, QMEncryptionStatus encryptionStatus,
                   QMElevationStatus elevationStatus, std::vector<std::string> args, int32_t pid,
                   int64_t fileSize, std::string timeStarted, std::optional<std::string> driveSerialNumber,
                   std::optional<std::string> fileDeviceType, bool isNetwork, bool isProcessMonitoredOnly,
                   QMExecutableHashInfo executableHashInfo, std::vector<std::string> installedBy);

    // An execution as its message tells it, before anything is decided: no
    // policy's fields, permit, not to elevate, and of its identity only the
    // CD hash. Every new decision builds one, so each field is made straight
    // from its argument and those left empty take none.
    struct Execution {};
    // The empty tag picks this overload. The && parameters make the caller give those values up
    // openly, with std::move or as temporaries.
    QMProcessEvent(Execution, const std::string& path, std::string&& bundlePath,
                   const std::string& launchingProcessPath, std::string&& launchingProcessBundlePath,
                   std::string&& username, QMEncryptionStatus encryptionStatus,
                   std::vector<std::string>&& args, int32_t pid, int64_t fileSize, std::string&& timeStarted,
                   const std::optional<std::string>& driveSerialNumber,
                   const std::optional<std::string>& fileDeviceType, bool isNetwork,
                   std::optional<CDHash>&& cdhash);

    // The returned reference points into the event: it dies with it, and a later set or take
    // changes what it shows.
    const QMExecutableHashInfo& executableHashInfo() const { return executableHashInfo_; }
    void setExecutableHashInfo(QMExecutableHashInfo value) { executableHashInfo_ = std::move(value); }
    const std::string& maintenanceId() const override { return maintenanceId_; }
    void setMaintenanceId(std::string value) override { maintenanceId_ = std::move(value); }
    const std::string& applicationAccessId() const { return applicationAccessId_; }
    void setApplicationAccessId(std::string value) { applicationAccessId_ = std::move(value); }
    const std::string& applicationName() const { return applicationName_; }
    void setApplicationName(std::string value) { applicationName_ = std::move(value); }
    const std::string& policyName() const { return policyName_; }
    void setPolicyName(std::string value) { policyName_ = std::move(value); }
    const std::string& path() const override { return path_; }
    void setPath(std::string value) override { path_ = std::move(value); }
    const std::string& bundlePath() const { return bundlePath_; }
    void setBundlePath(std::string value) { bundlePath_ = std::move(value); }
    const std::string& launchingProcessPath() const { return launchingProcessPath_; }
    void setLaunchingProcessPath(std::string value) { launchingProcessPath_ = std::move(value); }
    const std::string& launchingProcessBundlePath() const { return launchingProcessBundlePath_; }
    void setLaunchingProcessBundlePath(std::string value) { launchingProcessBundlePath_ = std::move(value); }
    const std::string& username() const override { return username_; }
    void setUsername(std::string value) override { username_ = std::move(value); }
    const std::string& timeStarted() const { return timeStarted_; }
    void setTimeStarted(std::string value) { timeStarted_ = std::move(value); }
    const std::optional<std::string>& driveSerialNumber() const { return driveSerialNumber_; }
    void setDriveSerialNumber(std::optional<std::string> value) { driveSerialNumber_ = std::move(value); }
    const std::optional<std::string>& fileDeviceType() const { return fileDeviceType_; }
    void setFileDeviceType(std::optional<std::string> value) { fileDeviceType_ = std::move(value); }
    const std::vector<std::string>& args() const { return args_; }
    void setArgs(std::vector<std::string> value) { args_ = std::move(value); }
    int64_t fileSize() const { return fileSize_; }
    void setFileSize(int64_t value) { fileSize_ = value; }
    const std::vector<std::string>& installedBy() const { return installedBy_; }
    void setInstalledBy(std::vector<std::string> value) { installedBy_ = std::move(value); }
    int32_t pid() const { return pid_; }
    void setPid(int32_t value) { pid_ = value; }
    QMEncryptionStatus encryptionStatus() const { return encryptionStatus_; }
    void setEncryptionStatus(QMEncryptionStatus value) { encryptionStatus_ = value; }
    QMElevationStatus elevationStatus() const { return elevationStatus_; }
    void setElevationStatus(QMElevationStatus value) { elevationStatus_ = value; }
    bool isSelfApprovalAllowed() const { return isSelfApprovalAllowed_; }
    void setIsSelfApprovalAllowed(bool value) { isSelfApprovalAllowed_ = value; }
    QMPolicyActionId actionId() const override { return actionId_; }
    // The decision counts for equality: a fresh execution is permit, and once set to deny it no
    // longer equals a copy made before.
    void setActionId(QMPolicyActionId value) override { actionId_ = value; }
    QMEventActionType eventType() const override { return eventType_; }
    void setEventType(QMEventActionType value) override { eventType_ = value; }
    bool isNetwork() const { return isNetwork_; }
    void setIsNetwork(bool value) { isNetwork_ = value; }
    bool isProcessMonitoredOnly() const { return isProcessMonitoredOnly_; }
    void setIsProcessMonitoredOnly(bool value) { isProcessMonitoredOnly_ = value; }

    // The fields a lookup borrows for a moment (PolicyApplicationInfo::lentBy),
    // moved out and left empty until they are set again.
    std::string takePath() { return std::move(path_); }
    // Path, username, launching path and device type count for equality, so an event must not be
    // compared or hashed while one of them is out. Whoever takes a field has to set it back before
    // the event is used again.
    std::string takeBundlePath() { return std::move(bundlePath_); }
    std::string takeUsername() { return std::move(username_); }
    std::string takeLaunchingProcessPath() { return std::move(launchingProcessPath_); }
    std::string takeLaunchingProcessBundlePath() { return std::move(launchingProcessBundlePath_); }
    // Moving from an optional does not reset it: a field that held a text still reports a value
    // until it is set again, only with the text moved away.
    std::optional<std::string> takeFileDeviceType() { return std::move(fileDeviceType_); }
    std::vector<std::string> takeInstalledBy() { return std::move(installedBy_); }

    // Two events can be equal and still differ in pid, arguments, start time or policy name, so
    // equal does not mean interchangeable.
    bool operator==(const QMProcessEvent& other) const;
    // Walks the fields anew on each call; nothing is cached, so the setters have nothing to
    // invalidate.
    size_t hashValue() const override;

    // One member per field in declared order; absent optional texts are left out.
    nlohmann::ordered_json toJSON() const;
    // Every member is required but the two optional texts, which may be missing or null.
    static QMProcessEvent fromJSON(const QMJSONObject& json);

  private:
    // The list names private members by pointer, such as &E::path_, which takes a friend.
    friend struct QMRecordFields<QMProcessEvent>;
    // Kept private because a blank event, with no path and action none, is only the starting point
    // that fromJSON fills.
    QMProcessEvent() = default;

    // Members are initialised in this order whatever the constructors write, and both list their
    // initialisers to match. The field list follows it as well, but the order of the JSON keys
    // comes from that list, not from here.
    QMExecutableHashInfo executableHashInfo_;
    std::string maintenanceId_;
    std::string applicationAccessId_;
    std::string applicationName_;
    std::string policyName_;
    std::string path_;
    std::string bundlePath_;
    std::string launchingProcessPath_;
    std::string launchingProcessBundlePath_;
    std::string username_;
    std::string timeStarted_;
    // None and an empty text differ: none leaves the key out of the JSON, an empty text is
    // written.
    std::optional<std::string> driveSerialNumber_;
    std::optional<std::string> fileDeviceType_;
    std::vector<std::string> args_;
    int64_t fileSize_ = 0;
    std::vector<std::string> installedBy_;
    int32_t pid_ = 0;
    QMEncryptionStatus encryptionStatus_ = QMEncryptionStatus::notEncrypted;
    QMElevationStatus elevationStatus_ = QMElevationStatus::unknown;
    // The Execution constructor leaves this flag, isProcessMonitoredOnly_ and installedBy_ to
    // their defaults, so changing one here alters every fresh execution.
    bool isSelfApprovalAllowed_ = false;
    QMPolicyActionId actionId_ = QMPolicyActionId::none;
    QMEventActionType eventType_ = QMEventActionType::none;
    bool isNetwork_ = false;
    bool isProcessMonitoredOnly_ = false;
};

}  // namespace qm

template <>
struct std::hash<qm::QMProcessEvent> {
    // Lets events be keys of unordered containers. Being noexcept, it would end the program if
    // hashValue threw.
    size_t operator()(const qm::QMProcessEvent& event) const noexcept { return event.hashValue(); }
};

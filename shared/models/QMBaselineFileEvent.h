/*
 * Carries the data of one executable found by a baseline scan, from the scan or a JSON record to
 * the code that compares, hashes or encodes it. An event is built whole through the public
 * constructor or by fromJSON, after which the setters can replace single fields. Part of the
 * interface overrides QMEventInfo, so code that handles events in general can read and change
 * those fields without knowing this class. The std::hash specialisation forwards to hashValue,
 * which must agree with operator== for events to work as keys of unordered containers.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMEventInfo.h"
#include "shared/models/QMExecutableHashInfo.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMStoragePolicyCodes.h"

namespace qm {

// A declaration is enough here: the friend line in the class names a specialisation but needs no
// definition of it.
template <class Record>
struct QMRecordFields;

// An executable found by the baseline scan.
// Equality and hashing look only at the fields that tell one event from another.
class QMBaselineFileEvent final : public QMEventInfo {
  public:
    // The parameter order is not the member order: installedBy comes last here but follows
    // username among the members. Many neighbours share the type std::string, so two swapped
    // arguments, such as bundlePath and path, still compile.
    QMBaselineFileEvent(std::string timeStarted, std::string maintenanceId, std::string policyAccessId,
                        std::string applicationName, std::string policyName, QMEventActionType eventType,
                        QMPolicyActionId actionId, std::string bundlePath, std::string path,
                        std::string username, int64_t fileSize, std::optional<std::string> driveSerialNumber,
                        std::optional<std::string> fileDeviceType, QMEncryptionStatus encryptionStatus,
                        bool isNetwork, QMExecutableHashInfo executableHashInfo,
                        std::vector<std::string> installedBy);

    // The getters of texts, lists and hash information return references into the event. Copy the
    // value if it must outlive the event or a later call of the matching setter.
    const std::string& timeStarted() const { return timeStarted_; }
    void setTimeStarted(std::string value) { timeStarted_ = std::move(value); }
    const std::string& maintenanceId() const override { return maintenanceId_; }
    void setMaintenanceId(std::string value) override { maintenanceId_ = std::move(value); }
    const std::string& policyAccessId() const { return policyAccessId_; }
    void setPolicyAccessId(std::string value) { policyAccessId_ = std::move(value); }
    const std::string& applicationName() const { return applicationName_; }
    void setApplicationName(std::string value) { applicationName_ = std::move(value); }
    const std::string& policyName() const { return policyName_; }
    void setPolicyName(std::string value) { policyName_ = std::move(value); }
    QMEventActionType eventType() const override { return eventType_; }
    void setEventType(QMEventActionType value) override { eventType_ = value; }
    QMPolicyActionId actionId() const override { return actionId_; }
    void setActionId(QMPolicyActionId value) override { actionId_ = value; }
    const std::string& bundlePath() const { return bundlePath_; }
    void setBundlePath(std::string value) { bundlePath_ = std::move(value); }
    const std::string& path() const override { return path_; }
    void setPath(std::string value) override { path_ = std::move(value); }
    const std::string& username() const override { return username_; }
    void setUsername(std::string value) override { username_ = std::move(value); }
    const std::vector<std::string>& installedBy() const { return installedBy_; }
    void setInstalledBy(std::vector<std::string> value) { installedBy_ = std::move(value); }
    int64_t fileSize() const { return fileSize_; }
    void setFileSize(int64_t value) { fileSize_ = value; }
    // None means that the value is absent; an empty text is a present value and a different one.
    const std::optional<std::string>& driveSerialNumber() const { return driveSerialNumber_; }
    void setDriveSerialNumber(std::optional<std::string> value) { driveSerialNumber_ = std::move(value); }
    const std::optional<std::string>& fileDeviceType() const { return fileDeviceType_; }
    void setFileDeviceType(std::optional<std::string> value) { fileDeviceType_ = std::move(value); }
    QMEncryptionStatus encryptionStatus() const { return encryptionStatus_; }
    void setEncryptionStatus(QMEncryptionStatus value) { encryptionStatus_ = value; }
    bool isNetwork() const { return isNetwork_; }
    void setIsNetwork(bool value) { isNetwork_ = value; }
    const QMExecutableHashInfo& executableHashInfo() const { return executableHashInfo_; }
    void setExecutableHashInfo(QMExecutableHashInfo value) { executableHashInfo_ = std::move(value); }

    // Two events that are equal here must give the same hashValue, so a field added to the
    // comparison may join the hash, but a field left out of the comparison must stay out of the
    // hash.
    bool operator==(const QMBaselineFileEvent& other) const;
    size_t hashValue() const override;

    // One member per field in declared order; absent optional texts are left out.
    nlohmann::ordered_json toJSON() const;
    // Every member is required but the two optional texts, which may be missing or null.
    static QMBaselineFileEvent fromJSON(const QMJSONObject& json);

  private:
    // Lets the field table of this record name the private members directly.
    friend struct QMRecordFields<QMBaselineFileEvent>;
    // Every field at its declared default.
    QMBaselineFileEvent() = default;
    // Friendship opens the private default constructor to this function, so it can start from the
    // defaults below instead of passing all seventeen arguments.
    friend const QMBaselineFileEvent& QMBaselineComplete();

    std::string timeStarted_;
    std::string maintenanceId_;
    std::string policyAccessId_;
    std::string applicationName_;
    std::string policyName_;
    // Enumerations, numbers and flags need an initialiser, since the defaulted constructor would
    // otherwise leave them indeterminate; the strings, lists and optionals start out empty by
    // themselves.
    QMEventActionType eventType_ = QMEventActionType::baseline;
    QMPolicyActionId actionId_ = QMPolicyActionId::permit;
    std::string bundlePath_;
    std::string path_;
    // The one text member whose default is not empty; it stays until setUsername or a decoded
    // value replaces it.
    std::string username_ = "Quillmark";
    std::vector<std::string> installedBy_;
    int64_t fileSize_ = 0;
    std::optional<std::string> driveSerialNumber_;
    std::optional<std::string> fileDeviceType_;
    QMEncryptionStatus encryptionStatus_ = QMEncryptionStatus::notEncrypted;
    bool isNetwork_ = false;
    QMExecutableHashInfo executableHashInfo_;
};

// The fixed record that marks the end of a baseline scan; consumers recognise it by its path.
const QMBaselineFileEvent& QMBaselineComplete();

}  // namespace qm

template <>
struct std::hash<qm::QMBaselineFileEvent> {
    // hashValue must not throw: this operator is noexcept, so an exception leaving it would end
    // the program through std::terminate.
    size_t operator()(const qm::QMBaselineFileEvent& event) const noexcept { return event.hashValue(); }
};

/*
 * Defines the value record behind a user notification: what was acted on, by whom, under which
 * policy and with which result. A record is built from an event, from all fields at once or from
 * JSON, and can then be adjusted through setters that each replace one field without checking it.
 * Comparison, hashing and JSON share one field table, a specialization defined with the method
 * bodies that reaches the private members as a friend. The std::hash specialization at the end
 * lets records serve as keys in unordered containers.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMCertificateData.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// These types are only used by reference here, so declarations are enough and their headers stay
// out of every file that includes this one.
class QMFileEvent;
class QMJSONObject;
class QMNetworkConnectionEvent;
class QMProcessEvent;

// Declared without a body so that the friend declaration below can name its specialization for
// this class.
template <class Record>
struct QMRecordFields;

// One blocked or elevated item as the user sees it. The UI agent and the main
// application decode the same JSON, so the keys and their order are shared by
// the whole product.
class NotificationFileInfo {
  public:
    // Sets all twenty members, so the defaults at the declarations do not apply to it. Strings,
    // hashes and certificates are taken by value and moved in, which lets a caller give up its own
    // copies.
    NotificationFileInfo(std::string applicationId, std::string policyId, std::string policyName,
                         std::string applicationName, std::string processName, std::string fullPath,
                         std::string username, std::string dateTime, std::string serialNumber,
                         std::string deviceType, MD5Hash md5Hash, SHA256Hash sha256,
                         std::optional<QMStringHash> qmHash, std::vector<QMCertificateData> certs,
                         bool logAction, bool isApplication, bool isDirectory, bool isSelfApprovalAllowed,
                         QMPolicyActionId actionId, QMEventActionType actionType);

    // A blocked or elevated program, with its hashes and certificates.
    explicit NotificationFileInfo(const QMProcessEvent& processEvent);
    // A blocked file access.
    explicit NotificationFileInfo(const QMFileEvent& fileEvent);
    // A denied connection.
    explicit NotificationFileInfo(const QMNetworkConnectionEvent& networkConnectionEvent);

    // Has no setter: the value comes from the full constructor or JSON, and records built from
    // events leave it empty.
    const std::string& applicationId() const { return applicationId_; }
    const std::string& policyId() const { return policyId_; }
    void setPolicyId(std::string value) { policyId_ = std::move(value); }
    const std::string& policyName() const { return policyName_; }
    void setPolicyName(std::string value) { policyName_ = std::move(value); }
    const std::string& applicationName() const { return applicationName_; }
    void setApplicationName(std::string value) { applicationName_ = std::move(value); }
    const std::string& processName() const { return processName_; }
    void setProcessName(std::string value) { processName_ = std::move(value); }
    const std::string& fullPath() const { return fullPath_; }
    // Replaces the path alone. The hashes and certificates keep describing the earlier file until
    // they are set too.
    void setFullPath(std::string value) { fullPath_ = std::move(value); }
    const std::string& username() const { return username_; }
    void setUsername(std::string value) { username_ = std::move(value); }
    const std::string& dateTime() const { return dateTime_; }
    void setDateTime(std::string value) { dateTime_ = std::move(value); }
    const std::string& serialNumber() const { return serialNumber_; }
    void setSerialNumber(std::string value) { serialNumber_ = std::move(value); }
    const std::string& deviceType() const { return deviceType_; }
    void setDeviceType(std::string value) { deviceType_ = std::move(value); }
    const MD5Hash& md5Hash() const { return md5Hash_; }
    void setMd5Hash(MD5Hash value) { md5Hash_ = std::move(value); }
    const SHA256Hash& sha256() const { return sha256_; }
    void setSha256(SHA256Hash value) { sha256_ = std::move(value); }
    const std::optional<QMStringHash>& qmHash() const { return qmHash_; }
    // Passing nullopt also removes the "qmHash" key from the JSON.
    void setQmHash(std::optional<QMStringHash> value) { qmHash_ = std::move(value); }
    const std::vector<QMCertificateData>& certs() const { return certs_; }
    void setCerts(std::vector<QMCertificateData> value) { certs_ = std::move(value); }
    bool logAction() const { return logAction_; }
    void setLogAction(bool value) { logAction_ = value; }
    bool isApplication() const { return isApplication_; }
    void setIsApplication(bool value) { isApplication_ = value; }
    bool isDirectory() const { return isDirectory_; }
    void setIsDirectory(bool value) { isDirectory_ = value; }
    // Has no setter either. Of the event constructors only the process one can make it true; the
    // other two pass false.
    bool isSelfApprovalAllowed() const { return isSelfApprovalAllowed_; }
    QMPolicyActionId actionId() const { return actionId_; }
    void setActionId(QMPolicyActionId value) { actionId_ = value; }
    QMEventActionType actionType() const { return actionType_; }
    void setActionType(QMEventActionType value) { actionType_ = value; }

    // All twenty fields; certificates compare by subject, whatever its case.
    bool operator==(const NotificationFileInfo& other) const;
    // Only fields equality compares, and certificates by their folded subjects,
    // so that equal records always hash alike.
    std::size_t hashValue() const;

    // The twenty keys in field order; "qmHash" only when present.
    nlohmann::ordered_json toJSON() const;
    // Every key required but "qmHash".
    static NotificationFileInfo fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<NotificationFileInfo>;
    // Private, so that outside code cannot create an empty record; fromJSON uses it as its
    // starting value.
    NotificationFileInfo() = default;

    std::string applicationId_;
    // For records built from events this is the access id of the matching application, file or
    // network policy.
    std::string policyId_;
    std::string policyName_;
    // Empty in records built from file and network events.
    std::string applicationName_;
    // Holds a path in spite of its name when built from an event: the launching process for a
    // program, the acting process for a file or a connection.
    std::string processName_;
    std::string fullPath_;
    std::string username_;
    std::string dateTime_;
    // Empty when the event has no drive serial number, so an absent number and an empty one look
    // the same; deviceType_ works likewise.
    std::string serialNumber_;
    std::string deviceType_;
    // A default-built hash stands for "none" here and in sha256_, since neither is optional.
    MD5Hash md5Hash_;
    SHA256Hash sha256_;
    // The one optional member, so absence is kept apart from an empty hash.
    std::optional<QMStringHash> qmHash_;
    std::vector<QMCertificateData> certs_;
    // The defaults from here on are those of a default-built record. This is the only flag that
    // starts as true, in line with the event constructors, which all pass true.
    bool logAction_ = true;
    bool isApplication_ = false;
    bool isDirectory_ = false;
    bool isSelfApprovalAllowed_ = false;
    QMPolicyActionId actionId_ = QMPolicyActionId::none;
    QMEventActionType actionType_ = QMEventActionType::none;
};

}  // namespace qm

// Belongs in the header, after the complete class: a container keyed by this record must see it
// before its first use.
template <>
struct std::hash<qm::NotificationFileInfo> {
    // Forwards to the member so that the hash stays tied to the same field table as equality.
    std::size_t operator()(const qm::NotificationFileInfo& value) const { return value.hashValue(); }
};

/*
 * Turns the four kinds of event record (process, network connection, file and baseline file) into
 * one upload shape: a few plain fields followed by a list of typed attributes. A QMEvent is built
 * from a record, a maintenance id and a host name, and holds its attributes as pairs of
 * QMEventAttributeType and QMEventAttributeValue. The code table in QMCodeTraits gives the number
 * that stands for an attribute type in the JSON. The toJSON methods produce ordered JSON, and
 * encodeList joins many events into one request body.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/root/Error.h"
#include "shared/models/QMApplicationPolicyCodes.h"
#include "shared/models/QMCertificateData.h"
#include "shared/models/QMCodeTraits.h"
#include "shared/models/QMEventActionType.h"
#include "shared/models/QMHash.h"
#include "shared/models/QMPolicyActionId.h"
#include "shared/models/QMStoragePolicyCodes.h"

namespace qm {

// The QMEvent constructors take these records by reference, so declarations are enough here and
// the record headers need not be included.
class QMProcessEvent;
class QMFileEvent;
class QMNetworkConnectionEvent;
class QMBaselineFileEvent;

// Declared without a body so that the friend declarations below can name its specialisations,
// which may then read private members.
template <class Record>
struct QMRecordFields;

// The attribute codes of an uploaded event; the code is its only written form.
enum class QMEventAttributeType {
    // The enumerators count up from 0 while the uploaded codes do not follow them: processPath has
    // the value 0 here but the code 2. Casting an enumerator to an integer therefore gives the
    // wrong code; go through the table.
    processPath,
    processID,
    createdByProcess,
    applicationId,
    applicationName,
    fullPath,
    qmHash,
    sha256,
    fileSize,
    deviceType,
    certificate,
    sourceIPAddress,
    hostname,
    destinationPort,
    notes,
    data,
    remotePresence,
    eventLogSourceId,
    networkDirection,
    destinationIPAddress,
    cmdLineParameters,
    elevationStatus,
    encryptionStatus,
    isDotNetDLL,
    killRunningProcess,
    maintenanceModeId,
    monitorOnly,
    pinfolded,
    serialNumber,
    eventLogDescription,
    eventLogOccurrences,
    currentThreatLevel,
    actionOccurrences,
    destinationDomain,
};

template <>
struct QMCodeTraits<QMEventAttributeType> {
    using E = QMEventAttributeType;
    static constexpr std::string_view typeName = "QMEventAttributeType";
    // The codes run from 2 to 45 with gaps, for example 5, 6, 9 and 18, so a row's position says
    // nothing about its code. A new enumerator needs a row of its own here.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::processPath, 2, "processPath"},
        {E::processID, 3, "processID"},
        {E::createdByProcess, 4, "createdByProcess"},
        {E::applicationId, 7, "applicationId"},
        {E::applicationName, 8, "applicationName"},
        {E::fullPath, 10, "fullPath"},
        {E::qmHash, 11, "qmHash"},
        {E::sha256, 12, "sha256"},
        {E::fileSize, 13, "fileSize"},
        {E::deviceType, 14, "deviceType"},
        {E::certificate, 15, "certificate"},
        {E::sourceIPAddress, 16, "sourceIPAddress"},
        {E::hostname, 17, "hostname"},
        {E::destinationPort, 19, "destinationPort"},
        {E::notes, 20, "notes"},
        {E::data, 21, "data"},
        {E::remotePresence, 22, "remotePresence"},
        {E::eventLogSourceId, 23, "eventLogSourceId"},
        {E::networkDirection, 24, "networkDirection"},
        {E::destinationIPAddress, 25, "destinationIPAddress"},
        {E::cmdLineParameters, 27, "cmdLineParameters"},
        {E::elevationStatus, 28, "elevationStatus"},
        {E::encryptionStatus, 29, "encryptionStatus"},
        {E::isDotNetDLL, 30, "isDotNetDLL"},
        {E::killRunningProcess, 31, "killRunningProcess"},
        {E::maintenanceModeId, 32, "maintenanceModeId"},
        {E::monitorOnly, 34, "monitorOnly"},
        {E::pinfolded, 35, "pinfolded"},
        {E::serialNumber, 37, "serialNumber"},
        {E::eventLogDescription, 40, "eventLogDescription"},
        {E::eventLogOccurrences, 41, "eventLogOccurrences"},
        {E::currentThreatLevel, 42, "currentThreatLevel"},
        {E::actionOccurrences, 43, "actionOccurrences"},
        {E::destinationDomain, 45, "destinationDomain"},
    };
    // No case takes the place of an unknown code, unlike QMEventActionType, whose fallback is
    // none.
    static constexpr std::optional<E> fallback = std::nullopt;
    static constexpr bool encodes = true;
};

// The constructor is private, so new errors come from the static function of the same name as the
// case, which keeps case, kind name and message together.
class QMEventError : public Error {
  public:
    enum class Case { valueIsNotEncodable };

    static QMEventError valueIsNotEncodable(const std::string& kindName);

    Case errorCase() const { return case_; }
    const std::string& kindName() const { return kindName_; }

  private:
    QMEventError(Case errorCase, std::string kindName, const std::string& text)
        : Error(text), case_(errorCase), kindName_(std::move(kindName)) {}

    Case case_;
    std::string kindName_;
};

// The kinds of value an attribute may carry. Every kind here has a JSON form, so the conversions
// cannot produce an attribute that fails to encode.
using QMEventAttributeValue =
    std::variant<std::string, int64_t, int32_t, bool, std::vector<std::string>, QMEncryptionStatus,
                 QMElevationStatus, SHA256Hash, QMStringHash, QMCertificateData>;

// Pairs an attribute type with a value. The constructor stores whatever pairing it is given,
// including an empty text, so the caller has to choose the kind of value that suits the type.
class QMEventAttribute {
  public:
    QMEventAttribute(QMEventAttributeType type, QMEventAttributeValue value)
        : type_(type), value_(std::move(value)) {}

    // Nothing for an empty text.
    static std::optional<QMEventAttribute> make(QMEventAttributeType type, std::string text);
    // Nothing for an absent value.
    template <typename T>
    static std::optional<QMEventAttribute> make(QMEventAttributeType type, const std::optional<T>& value) {
        // Only presence is tested. An optional holding an empty string still yields an attribute,
        // whereas passing the same empty string directly picks the overload above and yields
        // nothing.
        if (!value) return std::nullopt;
        // The variant chooses its alternative from T: an optional int32_t becomes the int32_t kind
        // and an optional bool the bool kind. A T that fits no alternative does not compile.
        return QMEventAttribute(type, QMEventAttributeValue(*value));
    }

    QMEventAttributeType type() const { return type_; }
    const QMEventAttributeValue& value() const { return value_; }

    // "Key" then "Value".
    nlohmann::ordered_json toJSON() const;

  private:
    friend struct QMRecordFields<QMEventAttribute>;

    QMEventAttributeType type_;
    QMEventAttributeValue value_;
};

// The compact form in which the management server receives events.
class QMEvent {
  public:
    // The maintenanceId argument, not the record's own field, fills the maintenance-mode attribute.
    QMEvent(const QMProcessEvent& processEvent, const std::string& maintenanceId,
            const std::string& hostname);
    QMEvent(const QMNetworkConnectionEvent& networkConnectionEvent, const std::string& maintenanceId,
            const std::string& hostname);
    QMEvent(const QMFileEvent& fileEvent, const std::string& maintenanceId, const std::string& hostname);
    QMEvent(const QMBaselineFileEvent& baselineFileEvent, const std::string& maintenanceId,
            const std::string& hostname);

    const std::string& dateTime() const { return dateTime_; }
    const std::string& username() const { return username_; }
    const std::string& policyId() const { return policyId_; }
    const std::string& policyName() const { return policyName_; }
    QMEventActionType actionType() const { return actionType_; }
    QMPolicyActionId actionId() const { return actionId_; }
    // The reference points into this event, so copy the list if it must outlive the event. No
    // public member adds to it.
    const std::vector<QMEventAttribute>& attributes() const { return attributes_; }

    // "D", "U", "PID", "PN", "AT", "AID", "A", always all seven.
    nlohmann::ordered_json toJSON() const;

    // The body of an event upload: a JSON array of the events. Never fails: bytes that are not
    // UTF-8 are sent as U+FFFD.
    static std::string encodeList(const std::vector<QMEvent>& events);

  private:
    friend struct QMRecordFields<QMEvent>;

    // Has no parameter for the attributes; they are added one at a time through the two helpers
    // below.
    QMEvent(std::string dateTime, std::string username, std::string policyId, std::string policyName,
            QMEventActionType actionType, QMPolicyActionId actionId);

    void append(QMEventAttributeType type, QMEventAttributeValue value);
    // Only declared here, so a source file that calls it must also see its definition or link
    // against an explicit instantiation for that T.
    template <typename T>
    void appendIfPresent(QMEventAttributeType type, const std::optional<T>& value);

    std::string dateTime_;
    std::string username_;
    std::string policyId_;
    std::string policyName_;
    QMEventActionType actionType_;
    QMPolicyActionId actionId_;
    std::vector<QMEventAttribute> attributes_;
};

}  // namespace qm

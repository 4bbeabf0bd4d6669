/*
 * Turns process, network, file and baseline records into one common event and writes it as JSON
 * for upload. Each public conversion delegates to a shared constructor for the six header values,
 * then appends what is specific to its kind as a list of typed attributes. The attributes hold a
 * variant, which ValueWriter turns into JSON when the event is written. toJSON handles one event,
 * and encodeList joins many into a single array text.
 */
#include "shared/models/QMEvent.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMBaselineFileEvent.h"
#include "shared/models/QMFileEvent.h"
#include "shared/models/QMNetworkConnectionEvent.h"
#include "shared/models/QMProcessEvent.h"
#include "shared/models/QMRecord.h"

namespace qm {

namespace {

using Type = QMEventAttributeType;

// std::visit needs an overload for every alternative of the attribute value. When an alternative
// is added, add its overload too: without one the code fails to compile, or the value converts
// silently to one of the types below.
struct ValueWriter {
    nlohmann::ordered_json operator()(const std::string& text) const { return text; }
    nlohmann::ordered_json operator()(int64_t number) const { return number; }
    nlohmann::ordered_json operator()(int32_t number) const { return number; }
    // Needed although integers are covered: without it a flag would be promoted to int32_t and go
    // out as 1 instead of true.
    nlohmann::ordered_json operator()(bool flag) const { return flag; }
    nlohmann::ordered_json operator()(const std::vector<std::string>& texts) const { return texts; }
    // Enumerations go out as their wire code, not their position: an unknown encryption status is
    // written as 2.
    nlohmann::ordered_json operator()(QMEncryptionStatus status) const { return rawValue(status); }
    nlohmann::ordered_json operator()(QMElevationStatus status) const { return rawValue(status); }
    nlohmann::ordered_json operator()(const SHA256Hash& hash) const { return hash.hexStr(); }
    nlohmann::ordered_json operator()(const QMStringHash& hash) const { return hash.hexStr(); }
    nlohmann::ordered_json operator()(const QMCertificateData& certificate) const {
        return nlohmann::ordered_json(certificate.toJSON());
    }
};

}  // namespace

QMEventError QMEventError::valueIsNotEncodable(const std::string& kindName) {
    return QMEventError(Case::valueIsNotEncodable, kindName,
                        "Value of type " + kindName + " is not encodable");
}

std::optional<QMEventAttribute> QMEventAttribute::make(QMEventAttributeType type, std::string text) {
    // Empty text gives no attribute. The constructors below do not pass through here, so an empty
    // host name, for example, is still appended by them.
    if (text.empty()) return std::nullopt;
    return QMEventAttribute(type, std::move(text));
}

template <>
struct QMRecordFields<QMEventAttribute> {
    using A = QMEventAttribute;
    // Must stand before the list, whose initialiser uses it.
    static constexpr auto writtenValue = [](const QMEventAttributeValue& value) {
        return std::visit(ValueWriter{}, value);
    };
    static constexpr auto list = std::tuple{
        field("Key", &A::type_).encodedBy(asRawCode),
        field("Value", &A::value_).encodedBy(writtenValue),
    };
};

nlohmann::ordered_json QMEventAttribute::toJSON() const {
    return recordToJSON(*this);
}

// Sets the header shared by all kinds of event. The texts are taken by value and moved, so a
// temporary costs no further copy.
QMEvent::QMEvent(std::string dateTime, std::string username, std::string policyId, std::string policyName,
                 QMEventActionType actionType, QMPolicyActionId actionId)
    : dateTime_(std::move(dateTime)),
      username_(std::move(username)),
      policyId_(std::move(policyId)),
      policyName_(std::move(policyName)),
      actionType_(actionType),
      actionId_(actionId) {}

void QMEvent::append(QMEventAttributeType type, QMEventAttributeValue value) {
    attributes_.emplace_back(type, std::move(value));
}

// An empty optional adds no entry at all, rather than one with a null value. The template is
// defined in this source file, ahead of the constructors that instantiate it.
template <typename T>
void QMEvent::appendIfPresent(QMEventAttributeType type, const std::optional<T>& value) {
    if (value) attributes_.emplace_back(type, QMEventAttributeValue(*value));
}

QMEvent::QMEvent(const QMProcessEvent& event, const std::string& maintenanceId, const std::string& hostname)
    : QMEvent(event.timeStarted(), event.username(), event.applicationAccessId(), event.policyName(),
              event.eventType(), event.actionId()) {
    const QMExecutableHashInfo& hashInfo = event.executableHashInfo();
    // Points into the caller's event, which outlives the constructor, and is null when there is no
    // certificate list. This avoids copying the list.
    const auto* certificates = hashInfo.certificatesData ? &*hashInfo.certificatesData : nullptr;
    // Adds room for each installer and certificate: two installers and three certificates reserve
    // 14 + 2 + 3 = 19 places. It only saves reallocations and does not limit the list.
    attributes_.reserve(14 + event.installedBy().size() + (certificates ? certificates->size() : 0));

    append(Type::fullPath, event.path());
    append(Type::processPath, event.launchingProcessPath());
    append(Type::cmdLineParameters, event.args());
    appendIfPresent(Type::serialNumber, event.driveSerialNumber());
    appendIfPresent(Type::deviceType, event.fileDeviceType());
    append(Type::fileSize, event.fileSize());
    append(Type::processID, event.pid());
    append(Type::applicationName, event.applicationName());
    append(Type::encryptionStatus, event.encryptionStatus());
    append(Type::hostname, hostname);
    append(Type::monitorOnly, event.isProcessMonitoredOnly());
    appendIfPresent(Type::sha256, hashInfo.sha256Hash);
    append(Type::remotePresence, false);
    append(Type::maintenanceModeId, maintenanceId);
    // Derived from the decision and written either way, so the attribute is present as false for
    // other decisions.
    append(Type::pinfolded, event.actionId() == QMPolicyActionId::pinFolded);
    appendIfPresent(Type::qmHash, hashInfo.qmHash);
    if (certificates) {
        // Each certificate becomes an entry of its own under the same type, and so does each
        // installer below. The attributes are a list and not a map, so a reader must expect
        // repeated types.
        for (const QMCertificateData& certificate : *certificates) append(Type::certificate, certificate);
    }
    for (const std::string& installer : event.installedBy()) append(Type::createdByProcess, installer);
    // The elevation status is added only for an elevate event; in other process events the
    // attribute is absent.
    if (event.eventType() == QMEventActionType::elevate)
        append(Type::elevationStatus, event.elevationStatus());
}

// The header's policy id and name come from the network-specific accessors here, networkAccessId
// and networkPolicyName.
QMEvent::QMEvent(const QMNetworkConnectionEvent& event, const std::string& maintenanceId,
                 const std::string& hostname)
    : QMEvent(event.timeStarted(), event.username(), event.networkAccessId(), event.networkPolicyName(),
              event.eventType(), event.actionId()) {
    // Nothing below is conditional, so a network event has exactly twelve attributes.
    attributes_.reserve(12);
    append(Type::fullPath, event.path());
    append(Type::processPath, event.processPath());
    append(Type::processID, event.pid());
    append(Type::monitorOnly, event.isEventMonitoredOnly());
    // The remote end is written as the destination and the local end as the source, whatever the
    // event type.
    append(Type::destinationDomain, event.remoteDomain());
    append(Type::destinationIPAddress, event.remoteHostname());
    append(Type::destinationPort, event.remotePort());
    append(Type::sourceIPAddress, event.localHostname());
    append(Type::hostname, hostname);
    append(Type::remotePresence, false);
    append(Type::maintenanceModeId, maintenanceId);
    append(Type::pinfolded, event.actionId() == QMPolicyActionId::pinFolded);
}

QMEvent::QMEvent(const QMFileEvent& event, const std::string& maintenanceId, const std::string& hostname)
    : QMEvent(event.timeStarted(), event.username(), event.policyAccessId(), event.policyName(),
              event.eventType(), event.actionId()) {
    // Serial number and device type are optional, so a file event has ten to twelve attributes.
    attributes_.reserve(12);
    append(Type::fullPath, event.path());
    append(Type::processPath, event.processPath());
    appendIfPresent(Type::serialNumber, event.driveSerialNumber());
    appendIfPresent(Type::deviceType, event.fileDeviceType());
    append(Type::fileSize, event.fileSize());
    append(Type::processID, event.pid());
    append(Type::monitorOnly, event.isEventMonitoredOnly());
    append(Type::encryptionStatus, event.encryptionStatus());
    append(Type::hostname, hostname);
    append(Type::remotePresence, false);
    append(Type::maintenanceModeId, maintenanceId);
    // File events are never reported as confined, whatever their decision.
    append(Type::pinfolded, false);
}

// Baseline events carry no process path, process id, monitor-only flag or pinfolded flag, so a
// reader of the upload must not rely on those being present.
QMEvent::QMEvent(const QMBaselineFileEvent& event, const std::string& maintenanceId,
                 const std::string& hostname)
    : QMEvent(event.timeStarted(), event.username(), event.policyAccessId(), event.policyName(),
              event.eventType(), event.actionId()) {
    const QMExecutableHashInfo& hashInfo = event.executableHashInfo();
    const auto* certificates = hashInfo.certificatesData ? &*hashInfo.certificatesData : nullptr;
    attributes_.reserve(12 + (certificates ? certificates->size() : 0));

    appendIfPresent(Type::sha256, hashInfo.sha256Hash);
    append(Type::fullPath, event.path());
    appendIfPresent(Type::serialNumber, event.driveSerialNumber());
    appendIfPresent(Type::deviceType, event.fileDeviceType());
    append(Type::applicationName, event.applicationName());
    append(Type::fileSize, event.fileSize());
    append(Type::encryptionStatus, event.encryptionStatus());
    append(Type::hostname, hostname);
    append(Type::remotePresence, false);
    append(Type::maintenanceModeId, maintenanceId);
    appendIfPresent(Type::qmHash, hashInfo.qmHash);
    // No list and an empty list have the same result here: no certificate attribute.
    if (certificates) {
        for (const QMCertificateData& certificate : *certificates) append(Type::certificate, certificate);
    }
}

// Only the upload form: an event is built from a record, never read back.
template <>
struct QMRecordFields<QMEvent> {
    using E = QMEvent;
    // These short keys are the upload format, and renaming one changes what the receiver gets. The
    // kind-specific attributes are nested under "A".
    static constexpr auto list = std::tuple{
        field("D", &E::dateTime_),
        field("U", &E::username_),
        field("PID", &E::policyId_),
        field("PN", &E::policyName_),
        field("AT", &E::actionType_).encodedBy(asRawCode),
        field("AID", &E::actionId_).encodedBy(asRawCode),
        field("A", &E::attributes_),
    };
};

nlohmann::ordered_json QMEvent::toJSON() const {
    return recordToJSON(*this);
}

std::string QMEvent::encodeList(const std::vector<QMEvent>& events) {
    // Created explicitly as an array so that an empty list of events is written as [] and not as
    // null.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    // Events keep the order of the input, and the result is a single line of compact JSON.
    for (const QMEvent& event : events) array.push_back(event.toJSON());
    // A path is whatever bytes the file system holds; one that is not UTF-8 must not fail the whole
    // upload, so its bad bytes go out as U+FFFD.
    return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm

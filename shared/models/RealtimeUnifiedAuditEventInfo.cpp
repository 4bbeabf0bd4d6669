/*
 * Flattens a process, file or network event into one audit record and moves that record to and
 * from JSON. Each constructor copies what its kind of event offers and leaves the other fields at
 * their defaults. Comparison, hashing and both JSON directions go through the one field list, so
 * they agree on what the record holds.
 */
#include "shared/models/RealtimeUnifiedAuditEventInfo.h"

#include <nlohmann/json.hpp>

#include "shared/models/QMRecord.h"

namespace qm {

namespace {

// An absent hash becomes a default SHA256Hash, since the record's field is not optional.
SHA256Hash sha256Of(const QMExecutableHashInfo& info) {
    return info.sha256Hash.value_or(SHA256Hash());
}

// Two parts "a" and "b" give "a, b"; an empty list gives the empty text.
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += ", ";
        joined += parts[i];
    }
    return joined;
}

// Absent certificate data and an empty list both give the empty text.
std::string subjectsOf(const QMExecutableHashInfo& info) {
    std::vector<std::string> subjects;
    if (info.certificatesData) {
        for (const auto& certificate : *info.certificatesData) subjects.push_back(certificate.subject);
    }
    return join(subjects);
}

}  // namespace

// This must stand before the member functions below, because a specialization has to be declared
// before its first use.
template <>
struct QMRecordFields<RealtimeUnifiedAuditEventInfo> {
    using R = RealtimeUnifiedAuditEventInfo;
    static constexpr auto list = std::tuple{
        field("policyName", &R::policyName),
        field("applicationName", &R::applicationName),
        field("processPath", &R::processPath),
        field("fullPath", &R::fullPath),
        field("username", &R::username),
        field("dateTime", &R::dateTime),
        field("sha256", &R::sha256),
        field("certs", &R::certs),
        field("createdBy", &R::createdBy),
        field("size", &R::size),
        field("actionId", &R::actionId).encodedBy(asRawCode),
        field("effectiveAction", &R::effectiveAction).encodedBy(asRawCode),
        field("eventType", &R::eventType).encodedBy(asRawCode),
    };
};

// Both actions are kept: a monitor-only deny has actionId deny and effectiveAction permit.
RealtimeUnifiedAuditEventInfo::RealtimeUnifiedAuditEventInfo(const QMProcessEvent& event)
    : policyName(event.policyName()),
      applicationName(event.applicationName()),
      processPath(event.launchingProcessPath()),
      fullPath(event.path()),
      username(event.username()),
      dateTime(event.timeStarted()),
      sha256(sha256Of(event.executableHashInfo())),
      certs(subjectsOf(event.executableHashInfo())),
      createdBy(join(event.installedBy())),
      size(event.fileSize()),
      actionId(event.actionId()),
      effectiveAction(event.isProcessMonitoredOnly() ? QMPolicyActionId::permit : event.actionId()),
      eventType(event.eventType()) {}

// The application name, hash, certificates and installers keep their empty defaults.
RealtimeUnifiedAuditEventInfo::RealtimeUnifiedAuditEventInfo(const QMFileEvent& event)
    : policyName(event.policyName()),
      processPath(event.processPath()),
      fullPath(event.path()),
      username(event.username()),
      dateTime(event.timeStarted()),
      size(event.fileSize()),
      actionId(event.actionId()),
      effectiveAction(event.actionId()),
      eventType(event.eventType()) {}

// The policy name comes from networkPolicyName, and a monitor-only event takes effect as permit,
// as for a process. The application name and installers stay empty.
RealtimeUnifiedAuditEventInfo::RealtimeUnifiedAuditEventInfo(const QMNetworkConnectionEvent& event)
    : policyName(event.networkPolicyName()),
      processPath(event.processPath()),
      fullPath(event.path()),
      username(event.username()),
      dateTime(event.timeStarted()),
      sha256(sha256Of(event.executableHashInfo())),
      certs(subjectsOf(event.executableHashInfo())),
      size(0),
      actionId(event.actionId()),
      effectiveAction(event.isEventMonitoredOnly() ? QMPolicyActionId::permit : event.actionId()),
      eventType(event.eventType()) {}

bool RealtimeUnifiedAuditEventInfo::operator==(const RealtimeUnifiedAuditEventInfo& other) const {
    return recordEqual(*this, other);
}

size_t RealtimeUnifiedAuditEventInfo::hashValue() const {
    return recordHash(*this);
}

nlohmann::ordered_json RealtimeUnifiedAuditEventInfo::toJSON() const {
    return recordToJSON(*this);
}

RealtimeUnifiedAuditEventInfo RealtimeUnifiedAuditEventInfo::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, RealtimeUnifiedAuditEventInfo());
}

}  // namespace qm

#include "shared/models/QMPinfoldingPolicy.h"

namespace qm {

namespace {

// How permit and deny rules write their permission on the wire.
enum class QMPinfoldingPermitFilePermission { unknown, read, readWrite };
enum class QMPinfoldingDenyFilePermission { unknown, write, readWrite };

}  // namespace

template <>
struct QMCodeTraits<QMPinfoldingPermitFilePermission> {
    using E = QMPinfoldingPermitFilePermission;
    static constexpr std::string_view typeName = "QMPinfoldingPermitFilePermission";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::read, 1, "read"}, {E::readWrite, 2, "readWrite"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

template <>
struct QMCodeTraits<QMPinfoldingDenyFilePermission> {
    using E = QMPinfoldingDenyFilePermission;
    static constexpr std::string_view typeName = "QMPinfoldingDenyFilePermission";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::write, 1, "write"}, {E::readWrite, 2, "readWrite"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

QMPinfoldingFilePolicy::QMPinfoldingFilePolicy(std::string path, QMPinfoldingAction action,
                                               QMPinfoldingFilePermission permission)
    : path_(std::move(path)), action_(action), permission_(permission) {}

QMPinfoldingFilePolicy QMPinfoldingFilePolicy::fromJSON(const QMJSONObject& json) {
    std::string path = json.required<std::string>("path");
    const auto action = json.required<QMPinfoldingAction>("action");
    auto permission = QMPinfoldingFilePermission::unknown;
    switch (action) {
        case QMPinfoldingAction::permit:
            permission = json.required<QMPinfoldingPermitFilePermission>("permission") ==
                                 QMPinfoldingPermitFilePermission::readWrite
                             ? QMPinfoldingFilePermission::write
                             : QMPinfoldingFilePermission::read;
            break;
        case QMPinfoldingAction::deny:
            permission = json.required<QMPinfoldingDenyFilePermission>("permission") ==
                                 QMPinfoldingDenyFilePermission::readWrite
                             ? QMPinfoldingFilePermission::read
                             : QMPinfoldingFilePermission::write;
            break;
        case QMPinfoldingAction::unknown:
            break;
    }
    return QMPinfoldingFilePolicy(std::move(path), action, permission);
}

QMPinfoldingNetworkPolicyServer::QMPinfoldingNetworkPolicyServer(const std::string& server)
    : type_(QMPinfoldingNetworkPolicyServerType::none), value_(server), originalValue_(server) {
    const std::string_view prefix = rawValue(QMPinfoldingNetworkPolicyServerType::tag);
    if (server.starts_with(prefix)) {
        type_ = QMPinfoldingNetworkPolicyServerType::tag;
        value_ = server.substr(prefix.size());
    }
}

QMPinfoldingNetworkPolicyServer::QMPinfoldingNetworkPolicyServer(QMPinfoldingNetworkPolicyServerType type,
                                                                 std::string value, std::string originalValue)
    : type_(type), value_(std::move(value)), originalValue_(std::move(originalValue)) {}

QMPinfoldingNetworkPolicyServer QMPinfoldingNetworkPolicyServer::fromJSON(const QMJSONObject& json) {
    auto type = json.required<QMPinfoldingNetworkPolicyServerType>("type");
    auto value = json.required<std::string>("value");
    auto originalValue = json.required<std::string>("originalValue");
    return QMPinfoldingNetworkPolicyServer(type, std::move(value), std::move(originalValue));
}

QMPinfoldingNetworkPolicy::QMPinfoldingNetworkPolicy(QMPinfoldingNetworkPolicyServer server, int64_t port,
                                                     QMPinfoldingAction action)
    : server_(std::move(server)), port_(port), action_(action) {}

QMPinfoldingNetworkPolicy QMPinfoldingNetworkPolicy::fromJSON(const QMJSONObject& json) {
    QMPinfoldingNetworkPolicyServer server(json.required<std::string>("server"));
    const auto port = json.required<int64_t>("port");
    const auto action = json.required<QMPinfoldingAction>("action");
    return QMPinfoldingNetworkPolicy(std::move(server), port, action);
}

QMPinfoldingAssociatedApplicationPolicy QMPinfoldingAssociatedApplicationPolicy::fromJSON(
    const QMJSONObject& json) {
    auto name = json.required<std::string>("name");
    auto applicationId = json.required<std::string>("applicationId");
    return QMPinfoldingAssociatedApplicationPolicy(std::move(name), std::move(applicationId));
}

QMPinfoldingPolicy::QMPinfoldingPolicy(
    bool restrictApplicationSpawning, bool restrictFileAccess, bool restrictNetworkAccess,
    std::vector<QMPinfoldingFilePolicy> filePolicies, std::vector<QMPinfoldingNetworkPolicy> networkPolicies,
    std::vector<QMPinfoldingAssociatedApplicationPolicy> associatedApplicationPolicies)
    : restrictApplicationSpawning_(restrictApplicationSpawning),
      restrictFileAccess_(restrictFileAccess),
      restrictNetworkAccess_(restrictNetworkAccess),
      pfFilePolicy_(std::move(filePolicies)),
      pfNetworkPolicy_(std::move(networkPolicies)),
      pfAssociatedApplicationPolicy_(std::move(associatedApplicationPolicies)) {}

QMPinfoldingPolicy QMPinfoldingPolicy::fromJSON(const QMJSONObject& json) {
    const auto restrictApplicationSpawning = json.required<bool>("restrictApplicationSpawning");
    const auto restrictFileAccess = json.required<bool>("restrictFileAccess");
    const auto restrictNetworkAccess = json.required<bool>("restrictNetworkAccess");
    auto files = json.required<std::vector<QMPinfoldingFilePolicy>>("pfFilePolicy");
    auto network = json.required<std::vector<QMPinfoldingNetworkPolicy>>("pfNetworkPolicy");
    auto associated =
        json.required<std::vector<QMPinfoldingAssociatedApplicationPolicy>>("pfAssociatedApplicationPolicy");
    return QMPinfoldingPolicy(restrictApplicationSpawning, restrictFileAccess, restrictNetworkAccess,
                              std::move(files), std::move(network), std::move(associated));
}

}  // namespace qm

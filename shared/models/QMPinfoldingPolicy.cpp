/*
 * Decodes a pinfolding policy from JSON: three restriction flags plus lists of file rules, network
 * rules and associated applications. Each fromJSON hands recordFromJSON a blank object, and the
 * type's field list says which key fills which member. Where the wire form differs from the stored
 * one, the field names a decoder: paths and servers are built from text, and a file rule's
 * permission is translated by its action. That last step makes the order of the file rule's fields
 * matter.
 */
#include "shared/models/QMPinfoldingPolicy.h"

#include "shared/models/QMRecord.h"

namespace qm {

namespace {

// How permit and deny rules write their permission on the wire.
enum class QMPinfoldingPermitFilePermission { unknown, read, readWrite };
// Code 1 means write here but read in the permit enum above, so the number cannot be decoded
// without knowing the action.
enum class QMPinfoldingDenyFilePermission { unknown, write, readWrite };

}  // namespace

template <>
struct QMCodeTraits<QMPinfoldingPermitFilePermission> {
    using E = QMPinfoldingPermitFilePermission;
    static constexpr std::string_view typeName = "QMPinfoldingPermitFilePermission";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::read, 1, "read"}, {E::readWrite, 2, "readWrite"}};
    // A code outside the table, such as 7, becomes unknown instead of failing the rule.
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

namespace {

// The wire permission is read in the terms of the rule's action, so it is decoded after the action.
constexpr auto permissionForAction = [](const QMJSONObject& json, std::string_view key,
                                        const QMPinfoldingFilePolicy& rule) {
    switch (rule.action()) {
        // Code 1 gives read. Code 2 gives write, which on a permit rule includes reading. An
        // unknown code is not readWrite, so it gives read, the smaller grant.
        case QMPinfoldingAction::permit:
            return json.required<QMPinfoldingPermitFilePermission>(key) ==
                           QMPinfoldingPermitFilePermission::readWrite
                       ? QMPinfoldingFilePermission::write
                       : QMPinfoldingFilePermission::read;
        // Code 1 gives write. Code 2 gives read, which on a deny rule covers writing as well. An
        // unknown code ends as write, because the comparison asks for readWrite alone.
        case QMPinfoldingAction::deny:
            return json.required<QMPinfoldingDenyFilePermission>(key) ==
                           QMPinfoldingDenyFilePermission::readWrite
                       ? QMPinfoldingFilePermission::read
                       : QMPinfoldingFilePermission::write;
        // Without a known action the number could mean either table, so the key is not read here
        // and the permission is unknown.
        case QMPinfoldingAction::unknown:
            break;
    }
    return QMPinfoldingFilePermission::unknown;
};

// Rules carry their path and server as text.
constexpr auto pathFromText = [](const QMJSONObject& json, std::string_view key) {
    return QMSearchPath(json.required<std::string>(key));
};
// Goes through the text constructor, so a "tag:" prefix is split off while decoding; the object
// form with its three keys is not involved.
constexpr auto serverFromText = [](const QMJSONObject& json, std::string_view key) {
    return QMPinfoldingNetworkPolicyServer(json.required<std::string>(key));
};

}  // namespace

template <>
struct QMRecordFields<QMPinfoldingFilePolicy> {
    using P = QMPinfoldingFilePolicy;
    // Keep "action" ahead of "permission": permissionForAction asks the partly filled rule for its
    // action. In the other order it would still see the blank's unknown action and give unknown
    // for permit and deny rules too.
    static constexpr auto list = std::tuple{
        field("path", &P::path_).decodedBy(pathFromText),
        field("action", &P::action_),
        field("permission", &P::permission_).decodedBy(permissionForAction),
    };
};

QMPinfoldingFilePolicy QMPinfoldingFilePolicy::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMPinfoldingFilePolicy(std::string(), QMPinfoldingAction::unknown,
                                                       QMPinfoldingFilePermission::unknown));
}

// Starts as if the text were no tag and corrects type and value when the prefix is found.
// "tag:Storage" becomes type tag with value "Storage" and original value "tag:Storage".
// "Tag:Storage" stays type none with both texts whole. "tag:" alone gives a tag with an empty
// value.
QMPinfoldingNetworkPolicyServer::QMPinfoldingNetworkPolicyServer(const std::string& server)
    : type_(QMPinfoldingNetworkPolicyServerType::none), value_(server), originalValue_(server) {
    // The prefix is the tag type's own code from its QMCodeTraits table, so a change to that code
    // also changes what is parsed here.
    const std::string_view prefix = rawValue(QMPinfoldingNetworkPolicyServerType::tag);
    if (server.starts_with(prefix)) {
        type_ = QMPinfoldingNetworkPolicyServerType::tag;
        value_ = server.substr(prefix.size());
    }
}

// Stores the three parts as given, without parsing, so the caller must keep value and
// originalValue in step with type.
QMPinfoldingNetworkPolicyServer::QMPinfoldingNetworkPolicyServer(QMPinfoldingNetworkPolicyServerType type,
                                                                 std::string value, std::string originalValue)
    : type_(type), value_(std::move(value)), originalValue_(std::move(originalValue)) {}

template <>
struct QMRecordFields<QMPinfoldingNetworkPolicyServer> {
    using S = QMPinfoldingNetworkPolicyServer;
    static constexpr auto list = std::tuple{
        field("type", &S::type_),
        field("value", &S::value_),
        field("originalValue", &S::originalValue_),
    };
};

// "value" is taken as it stands: unlike the text constructor, this path strips no prefix, so the
// object must carry the value already separated.
QMPinfoldingNetworkPolicyServer QMPinfoldingNetworkPolicyServer::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json,
                          QMPinfoldingNetworkPolicyServer(QMPinfoldingNetworkPolicyServerType::none, {}, {}));
}

// The port is kept as passed, including the allPorts value of -1.
QMPinfoldingNetworkPolicy::QMPinfoldingNetworkPolicy(QMPinfoldingNetworkPolicyServer server, int64_t port,
                                                     QMPinfoldingAction action)
    : server_(std::move(server)), port_(port), action_(action) {}

template <>
struct QMRecordFields<QMPinfoldingNetworkPolicy> {
    using P = QMPinfoldingNetworkPolicy;
    static constexpr auto list = std::tuple{
        field("server", &P::server_).decodedBy(serverFromText),
        field("port", &P::port_),
        field("action", &P::action_),
    };
};

QMPinfoldingNetworkPolicy QMPinfoldingNetworkPolicy::fromJSON(const QMJSONObject& json) {
    // The server has no blank of its own: an empty server text stands in until "server" is read.
    return recordFromJSON(json, QMPinfoldingNetworkPolicy(QMPinfoldingNetworkPolicyServer(std::string()), 0,
                                                          QMPinfoldingAction::unknown));
}

template <>
struct QMRecordFields<QMPinfoldingAssociatedApplicationPolicy> {
    using P = QMPinfoldingAssociatedApplicationPolicy;
    static constexpr auto list = std::tuple{
        field("name", &P::name_),
        field("applicationId", &P::applicationId_),
    };
};

QMPinfoldingAssociatedApplicationPolicy QMPinfoldingAssociatedApplicationPolicy::fromJSON(
    const QMJSONObject& json) {
    // The two empty texts are starting values, to be replaced from "name" and "applicationId".
    return recordFromJSON(json, QMPinfoldingAssociatedApplicationPolicy({}, {}));
}

// The list parameters land in members with a pf prefix, whose names match the JSON keys below
// apart from the trailing underscore.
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

template <>
struct QMRecordFields<QMPinfoldingPolicy> {
    using P = QMPinfoldingPolicy;
    static constexpr auto list = std::tuple{
        field("restrictApplicationSpawning", &P::restrictApplicationSpawning_),
        field("restrictFileAccess", &P::restrictFileAccess_),
        field("restrictNetworkAccess", &P::restrictNetworkAccess_),
        field("pfFilePolicy", &P::pfFilePolicy_),
        field("pfNetworkPolicy", &P::pfNetworkPolicy_),
        field("pfAssociatedApplicationPolicy", &P::pfAssociatedApplicationPolicy_),
    };
};

QMPinfoldingPolicy QMPinfoldingPolicy::fromJSON(const QMJSONObject& json) {
    // The blank has the three restrictions off and no rules. These are starting values for
    // recordFromJSON to overwrite, not a default policy.
    return recordFromJSON(json, QMPinfoldingPolicy(false, false, false, {}, {}, {}));
}

}  // namespace qm

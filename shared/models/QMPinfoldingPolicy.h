/*
 * Models a pinfolding policy as read from JSON: flags that say what is restricted, and the rules
 * and applications that go with them. The code tables come first, because decoding uses them to
 * turn numbers or texts into enum values. The rule classes are read through getters and have no
 * setters, while the policy that owns them lets its three lists be replaced. A file rule's action
 * and permission must be read together, since the same permission covers different access when
 * permitted and when denied.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMSearchPath.h"
#include "shared/models/QMCodeTraits.h"

namespace qm {

// Declared here so that the classes can befriend their field lists; the specialisations are
// defined in the source file, next to the decoding that uses them.
template <class Record>
struct QMRecordFields;

// The codes are shared with the policy store and application control, so they never change.
enum class QMPinfoldingAction { unknown, permit, deny };
// A single level, not a set of flags. Write on a permit rule includes reading, and read on a deny
// rule includes writing.
enum class QMPinfoldingFilePermission { unknown, read, write };
enum class QMPinfoldingNetworkPolicyServerType { none, tag };

template <>
struct QMCodeTraits<QMPinfoldingAction> {
    using E = QMPinfoldingAction;
    static constexpr std::string_view typeName = "QMPinfoldingAction";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::permit, 1, "permit"}, {E::deny, 2, "deny"}};
    // An unlisted code, such as 5, decodes as unknown instead of failing the rule, so code that
    // applies rules must handle unknown.
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

// Never read from JSON: derived from the wire permission by the rule's action.
template <>
struct QMCodeTraits<QMPinfoldingFilePermission> {
    using E = QMPinfoldingFilePermission;
    static constexpr std::string_view typeName = "QMPinfoldingFilePermission";
    // Read is 0 and write is 1 here, while the wire tables in the source file use 1 and 2. Do not
    // pass a wire code through this table.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::read, 0, "read"}, {E::write, 1, "write"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

// Strict: a "type" text other than these two fails the record.
template <>
struct QMCodeTraits<QMPinfoldingNetworkPolicyServerType> {
    using E = QMPinfoldingNetworkPolicyServerType;
    static constexpr std::string_view typeName = "QMPinfoldingNetworkPolicyServerType";
    // The codes are text here, and the one for tag doubles as the prefix that the server
    // constructor looks for.
    static constexpr QMCodeEntry<E, std::string_view> entries[] = {{E::none, "", "none"},
                                                                   {E::tag, "tag:", "tag"}};
    static constexpr std::optional<E> fallback = std::nullopt;
    static constexpr bool encodes = false;
};

class QMPinfoldingFilePolicy {
  public:
    // Expects the permission in the rule's own terms, already translated from the wire code. Here
    // the path text becomes a QMSearchPath and the rest is stored as given.
    QMPinfoldingFilePolicy(std::string path, QMPinfoldingAction action,
                           QMPinfoldingFilePermission permission);

    const QMSearchPath& path() const { return path_; }
    // When this is unknown on a decoded rule, permission() is unknown too.
    QMPinfoldingAction action() const { return action_; }
    QMPinfoldingFilePermission permission() const { return permission_; }

    // The wire permission is read only for permit and deny rules and is turned into the level the
    // rule is about: reading and writing is kept as write when permitted and as read when denied.
    static QMPinfoldingFilePolicy fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMPinfoldingFilePolicy>;

    QMSearchPath path_;
    QMPinfoldingAction action_;
    QMPinfoldingFilePermission permission_;
};

class QMPinfoldingNetworkPolicyServer {
  public:
    // Parses a server text: a leading "tag:" (exact case) names a service tag.
    explicit QMPinfoldingNetworkPolicyServer(const std::string& server);
    QMPinfoldingNetworkPolicyServer(QMPinfoldingNetworkPolicyServerType type, std::string value,
                                    std::string originalValue);

    QMPinfoldingNetworkPolicyServerType type() const { return type_; }
    // For a server built from text, this is the part after "tag:" if it is a tag and the whole
    // text otherwise. originalValue() keeps the prefix, so use that one to show or compare the
    // text as it was written.
    const std::string& value() const { return value_; }
    const std::string& originalValue() const { return originalValue_; }

    // The object form ("type", "value", "originalValue"); network rules carry the server as text.
    static QMPinfoldingNetworkPolicyServer fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMPinfoldingNetworkPolicyServer>;

    QMPinfoldingNetworkPolicyServerType type_;
    std::string value_;
    std::string originalValue_;
};

class QMPinfoldingNetworkPolicy {
  public:
    // Real port numbers run from 0 to 65535, so -1 cannot clash with one.
    static constexpr int64_t allPorts = -1;

    QMPinfoldingNetworkPolicy(QMPinfoldingNetworkPolicyServer server, int64_t port,
                              QMPinfoldingAction action);

    const QMPinfoldingNetworkPolicyServer& server() const { return server_; }
    // Compare with allPorts before using this as a port number.
    int64_t port() const { return port_; }
    QMPinfoldingAction action() const { return action_; }

    // Here "server" is a text such as "tag:Storage", not the object that
    // QMPinfoldingNetworkPolicyServer::fromJSON reads.
    static QMPinfoldingNetworkPolicy fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMPinfoldingNetworkPolicy>;

    QMPinfoldingNetworkPolicyServer server_;
    int64_t port_;
    QMPinfoldingAction action_;
};

class QMPinfoldingAssociatedApplicationPolicy {
  public:
    QMPinfoldingAssociatedApplicationPolicy(std::string name, std::string applicationId)
        : name_(std::move(name)), applicationId_(std::move(applicationId)) {}

    const std::string& name() const { return name_; }
    const std::string& applicationId() const { return applicationId_; }

    static QMPinfoldingAssociatedApplicationPolicy fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMPinfoldingAssociatedApplicationPolicy>;

    std::string name_;
    std::string applicationId_;
};

class QMPinfoldingPolicy {
  public:
    QMPinfoldingPolicy(bool restrictApplicationSpawning, bool restrictFileAccess, bool restrictNetworkAccess,
                       std::vector<QMPinfoldingFilePolicy> filePolicies,
                       std::vector<QMPinfoldingNetworkPolicy> networkPolicies,
                       std::vector<QMPinfoldingAssociatedApplicationPolicy> associatedApplicationPolicies);

    // The flags and the lists are independent in this class: a flag that is false does not empty
    // its list, so look at the flag as well as the rules.
    bool restrictApplicationSpawning() const { return restrictApplicationSpawning_; }
    bool restrictFileAccess() const { return restrictFileAccess_; }
    bool restrictNetworkAccess() const { return restrictNetworkAccess_; }
    // Refers to the policy's own list, so it must not outlive the policy, and iterators into it do
    // not survive a call to setPfFilePolicy. The next two getters work the same way.
    const std::vector<QMPinfoldingFilePolicy>& pfFilePolicy() const { return pfFilePolicy_; }
    const std::vector<QMPinfoldingNetworkPolicy>& pfNetworkPolicy() const { return pfNetworkPolicy_; }
    const std::vector<QMPinfoldingAssociatedApplicationPolicy>& pfAssociatedApplicationPolicy() const {
        return pfAssociatedApplicationPolicy_;
    }
    // Replaces the whole list. To add one rule, copy the current list, extend the copy and pass it
    // back.
    void setPfFilePolicy(std::vector<QMPinfoldingFilePolicy> rules) { pfFilePolicy_ = std::move(rules); }
    void setPfNetworkPolicy(std::vector<QMPinfoldingNetworkPolicy> rules) {
        pfNetworkPolicy_ = std::move(rules);
    }
    void setPfAssociatedApplicationPolicy(std::vector<QMPinfoldingAssociatedApplicationPolicy> applications) {
        pfAssociatedApplicationPolicy_ = std::move(applications);
    }

    static QMPinfoldingPolicy fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMPinfoldingPolicy>;

    // The flags have no default values, so a new constructor must set all three; reading an unset
    // bool is undefined behaviour.
    bool restrictApplicationSpawning_;
    bool restrictFileAccess_;
    bool restrictNetworkAccess_;
    std::vector<QMPinfoldingFilePolicy> pfFilePolicy_;
    std::vector<QMPinfoldingNetworkPolicy> pfNetworkPolicy_;
    std::vector<QMPinfoldingAssociatedApplicationPolicy> pfAssociatedApplicationPolicy_;
};

}  // namespace qm

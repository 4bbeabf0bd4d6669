/*
 * Defines the read-only model of a network access policy: a policy holds rules, and a rule holds
 * locations and port ranges. Numeric codes become enums through the code tables, where an unlisted
 * number falls back to a fixed enumerator instead of failing the decode. Objects come either from
 * a public constructor or from fromJSON, which starts with a private default constructor and fills
 * the members through a befriended field table. After that the classes offer only const accessors.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMCodeTraits.h"
#include "shared/models/QMPolicyActionId.h"

namespace qm {

// Declared without a body so that the friend declarations below can name its specializations while
// the field tables stay out of this header.
template <class Record>
struct QMRecordFields;

enum class QMNetworkProtocol { none, tcp, udp, tcpudp };
// Enumerator positions are not the wire codes: enabled is at position 2 but has code 1. Convert
// through the code table, not with a cast.
enum class QMNetworkStatus { unknown, invalid, enabled, deleted, disabled };
enum class QMNetworkAccessRuleType { unknown, source, destination };
enum class QMNetworkAccessRuleLocationType { unknown, ipv4, ipv6, tag, keyword, text, object };

template <>
struct QMCodeTraits<QMNetworkAccessRuleType> {
    using E = QMNetworkAccessRuleType;
    static constexpr std::string_view typeName = "QMNetworkAccessRuleType";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::source, 1, "source"}, {E::destination, 2, "destination"}};
    // A rule type the table does not list, such as 7, decodes as unknown, so the rule stays in the
    // list and its consumer has to handle that type.
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

template <>
struct QMCodeTraits<QMNetworkAccessRuleLocationType> {
    using E = QMNetworkAccessRuleLocationType;
    static constexpr std::string_view typeName = "QMNetworkAccessRuleLocationType";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::unknown, -1, "unknown"}, {E::ipv4, 1, "ipv4"}, {E::ipv6, 2, "ipv6"},     {E::tag, 3, "tag"},
        {E::keyword, 4, "keyword"},  {E::text, 5, "text"}, {E::object, 6, "object"},
    };
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

template <>
struct QMCodeTraits<QMNetworkProtocol> {
    using E = QMNetworkProtocol;
    static constexpr std::string_view typeName = "QMNetworkProtocol";
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {
        {E::none, 0, "none"}, {E::tcp, 1, "tcp"}, {E::udp, 2, "udp"}, {E::tcpudp, 3, "tcpudp"}};
    // An unlisted protocol number becomes none, not tcpudp, so an unrecognized code does not read
    // as a match for both protocols.
    static constexpr std::optional<E> fallback = E::none;
    static constexpr bool encodes = false;
};

template <>
struct QMCodeTraits<QMNetworkStatus> {
    using E = QMNetworkStatus;
    static constexpr std::string_view typeName = "QMNetworkStatus";
    // Code 0 is a status of its own, invalid, and differs from unknown, which stands for -1 and
    // for numbers outside this table.
    static constexpr QMCodeEntry<E, std::int64_t> entries[] = {{E::unknown, -1, "unknown"},
                                                               {E::invalid, 0, "invalid"},
                                                               {E::enabled, 1, "enabled"},
                                                               {E::deleted, 2, "deleted"},
                                                               {E::disabled, 3, "disabled"}};
    static constexpr std::optional<E> fallback = E::unknown;
    static constexpr bool encodes = false;
};

// Both bounds are stored exactly as given, so code that compares ports must not assume that
// minPort is at most maxPort.
class QMPortRange {
  public:
    QMPortRange(int64_t minPort, int64_t maxPort) : minPort_(minPort), maxPort_(maxPort) {}

    int64_t minPort() const { return minPort_; }
    int64_t maxPort() const { return maxPort_; }

    static QMPortRange fromJSON(const QMJSONObject& json);

  private:
    // Lets the field table take pointers to the private members, so decoding needs no public
    // setters.
    friend struct QMRecordFields<QMPortRange>;
    // Private, so that outside code cannot create a range without naming both bounds; fromJSON
    // uses it as the starting record.
    QMPortRange() = default;

    int64_t minPort_ = 0;
    int64_t maxPort_ = 0;
};

// Only the type is required. A location such as {"type": 3} is a valid tag with neither value nor
// id, so check both optionals before reading them.
class QMNetworkAccessRuleLocation {
  public:
    QMNetworkAccessRuleLocation(QMNetworkAccessRuleLocationType type, std::optional<std::string> value,
                                std::optional<std::string> id)
        : type_(type), value_(std::move(value)), id_(std::move(id)) {}

    QMNetworkAccessRuleLocationType type() const { return type_; }
    const std::optional<std::string>& value() const { return value_; }
    const std::optional<std::string>& id() const { return id_; }

    static QMNetworkAccessRuleLocation fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMNetworkAccessRuleLocation>;
    QMNetworkAccessRuleLocation() = default;

    QMNetworkAccessRuleLocationType type_ = QMNetworkAccessRuleLocationType::unknown;
    std::optional<std::string> value_;
    std::optional<std::string> id_;
};

// The locations and ports on one side (source or destination) of a connection.
class QMNetworkAccessRule {
  public:
    QMNetworkAccessRule(QMNetworkAccessRuleType type, std::vector<QMNetworkAccessRuleLocation> locations,
                        std::vector<QMPortRange> portRanges)
        : type_(type), locations_(std::move(locations)), portRanges_(std::move(portRanges)) {}

    QMNetworkAccessRuleType type() const { return type_; }
    const std::vector<QMNetworkAccessRuleLocation>& locations() const { return locations_; }
    const std::vector<QMPortRange>& portRanges() const { return portRanges_; }

    static QMNetworkAccessRule fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMNetworkAccessRule>;
    QMNetworkAccessRule() = default;

    QMNetworkAccessRuleType type_ = QMNetworkAccessRuleType::unknown;
    std::vector<QMNetworkAccessRuleLocation> locations_;
    std::vector<QMPortRange> portRanges_;
};

// Which connections a computer may make. Read from the server, never sent.
class QMNetworkAccessPolicy {
  public:
    // Any protocol, disabled.
    QMNetworkAccessPolicy(std::string networkAccessPolicyId, std::string name,
                          QMPolicyActionId policyActionId, std::vector<QMNetworkAccessRule> rules);

    // The accessors that return references point into this policy, so the results must not outlive
    // it.
    const std::string& networkAccessPolicyId() const { return networkAccessPolicyId_; }
    const std::string& name() const { return name_; }
    QMPolicyActionId policyActionId() const { return policyActionId_; }
    const std::vector<QMNetworkAccessRule>& rules() const { return rules_; }
    QMNetworkProtocol protocolType() const { return protocolType_; }  // key "protocol"
    // Empty when the answer had no "status" key. That differs from unknown, which means a code was
    // sent but not recognized.
    std::optional<QMNetworkStatus> status() const { return status_; }

    static QMNetworkAccessPolicy fromJSON(const QMJSONObject& json);

  private:
    friend struct QMRecordFields<QMNetworkAccessPolicy>;
    QMNetworkAccessPolicy() = default;

    std::string networkAccessPolicyId_;
    std::string name_;
    QMPolicyActionId policyActionId_ = QMPolicyActionId::none;
    std::vector<QMNetworkAccessRule> rules_;
    // Decoding replaces this value, since "protocol" is a required key; a missing one fails the
    // decode instead of leaving tcpudp in place.
    QMNetworkProtocol protocolType_ = QMNetworkProtocol::tcpudp;
    std::optional<QMNetworkStatus> status_;
};

}  // namespace qm

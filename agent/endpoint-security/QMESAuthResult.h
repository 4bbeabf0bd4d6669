/*
 * Pairs an access type with a cache flag as the answer to an authorization message, and offers
 * constants for all six combinations. The JSON functions carry the pair both ways, leaving the
 * access type to its own to_json and JSONDecode specialization.
 */
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string_view>

#include "shared/foundation/QMJSONDecoding.h"

namespace qm {

enum class QMESAccessType : uint8_t { allow, block, readonly };

std::string_view name(QMESAccessType type);

// The keyed form: {"allow": {}}.
void to_json(nlohmann::json& json, const QMESAccessType& type);

template <>
struct JSONDecode<QMESAccessType> {
    static QMESAccessType decode(const QMJSONValue& value);
};

// A decider's answer to an authorization message.
struct QMESAuthResult {
    bool cache = false;
    QMESAccessType accessType = QMESAccessType::allow;

    // Only declared here, because the class is still incomplete inside its own body. The
    // definitions below it are inline so that several source files can include them.
    static const QMESAuthResult allowWithCaching;
    static const QMESAuthResult allowNoCaching;
    static const QMESAuthResult blockWithCaching;
    static const QMESAuthResult blockNoCaching;
    static const QMESAuthResult readonlyWithCaching;
    static const QMESAuthResult readonlyNoCaching;

    bool isAllowedResult() const { return accessType == QMESAccessType::allow; }
    // Readonly counts as neither allowed nor blocked, so for the three declared types this is the
    // exact opposite of isAllowedResult().
    bool isBlockedOrReadonlyResult() const { return isBlockedResult() || isReadonlyResult(); }
    bool isBlockedResult() const { return accessType == QMESAccessType::block; }
    bool isReadonlyResult() const { return accessType == QMESAccessType::readonly; }

    // Compares the cache flag too: allowWithCaching and allowNoCaching differ although both are
    // allowed.
    bool operator==(const QMESAuthResult&) const = default;

    // {"cache": true, "accessType": {"block": {}}}
    nlohmann::json toJSON() const;
    static QMESAuthResult fromJSON(const QMJSONObject& json);
};

inline const QMESAuthResult QMESAuthResult::allowWithCaching{true, QMESAccessType::allow};
inline const QMESAuthResult QMESAuthResult::allowNoCaching{false, QMESAccessType::allow};
inline const QMESAuthResult QMESAuthResult::blockWithCaching{true, QMESAccessType::block};
inline const QMESAuthResult QMESAuthResult::blockNoCaching{false, QMESAccessType::block};
inline const QMESAuthResult QMESAuthResult::readonlyWithCaching{true, QMESAccessType::readonly};
inline const QMESAuthResult QMESAuthResult::readonlyNoCaching{false, QMESAccessType::readonly};

}  // namespace qm

#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMCertificateData.h"
#include "shared/models/QMHash.h"

namespace qm {

class QMJSONObject;

// The identity of one executable. A none field differs from an empty value:
// a present hash may be the empty hash and a present list may be empty.
struct QMExecutableHashInfo {
    std::optional<MD5Hash> md5Hash;
    std::optional<SHA256Hash> sha256Hash;
    std::optional<CDHash> cdhash;
    std::optional<QMStringHash> qmHash;
    std::optional<std::vector<QMCertificateData>> certificatesData;

    // What this machine found out about the code signature besides the
    // certificates, kept for the certificate rules and never sent: whether
    // the signature held for the file as it was, and whether the signing
    // chain reaches a trusted anchor when judged without the expiry check.
    // None when not examined (no code signature with certificates, or an
    // identity that came from elsewhere). Not part of equality, hash or JSON.
    std::optional<bool> signatureIsValid;
    std::optional<bool> chainReachesAnchor;

    QMExecutableHashInfo() = default;
    explicit QMExecutableHashInfo(
        std::optional<MD5Hash> md5Hash, std::optional<SHA256Hash> sha256Hash = std::nullopt,
        std::optional<CDHash> cdhash = std::nullopt, std::optional<QMStringHash> qmHash = std::nullopt,
        std::optional<std::vector<QMCertificateData>> certificatesData = std::nullopt)
        : md5Hash(std::move(md5Hash)),
          sha256Hash(std::move(sha256Hash)),
          cdhash(std::move(cdhash)),
          qmHash(std::move(qmHash)),
          certificatesData(std::move(certificatesData)) {}

    // Every field, a none one differing from a present empty one.
    bool operator==(const QMExecutableHashInfo& other) const;

    // Agrees with equality, so certificates count by their folded subjects.
    std::size_t hashValue() const;

    // "Executable Info: md5Hash …, sha256Hash …, cdhash …, [certificates]".
    std::string description() const;

    // Every key optional: missing or null gives none; a hash of the wrong
    // length gives the empty hash of its kind.
    static QMExecutableHashInfo fromJSON(const QMJSONObject& json);
    // The present fields only, in declaration order.
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm

template <>
struct std::hash<qm::QMExecutableHashInfo> {
    std::size_t operator()(const qm::QMExecutableHashInfo& value) const { return value.hashValue(); }
};

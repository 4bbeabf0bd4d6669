#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "shared/models/QMHash.h"

namespace qm {

class QMJSONObject;

// The summary of one signing certificate.
struct QMCertificateData {
    SHA256Hash sha256Hash;
    std::string subject;
    bool isValid = false;

    QMCertificateData() = default;
    QMCertificateData(SHA256Hash sha256Hash, std::string subject, bool isValid)
        : sha256Hash(std::move(sha256Hash)), subject(std::move(subject)), isValid(isValid) {}

    bool isEmpty() const noexcept { return subject.empty(); }

    // Whether this subject, lower-cased, contains the other's, lower-cased. Not
    // symmetric: a full subject contains a part of it, not the reverse.
    bool contains(const QMCertificateData& other) const;

    // Certificates are the same when their subjects are, ignoring case; the
    // hash and the validity flag are not compared.
    bool operator==(const QMCertificateData& other) const;

    // Agrees with equality: it depends on the case-folded subject only.
    std::size_t hashValue() const;

    // "Certificate Info: sha256Hash …, subject …, isValid true|false".
    std::string description() const;

    // "sha", "subject" and "validCert", all required.
    static QMCertificateData fromJSON(const QMJSONObject& json);
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm

template <>
struct std::hash<qm::QMCertificateData> {
    std::size_t operator()(const qm::QMCertificateData& value) const { return value.hashValue(); }
};

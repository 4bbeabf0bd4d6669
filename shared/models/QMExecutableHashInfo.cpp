/*
 * Compares, hashes, prints and converts the identity of an executable. One field table drives
 * equality, hash and JSON, so a field added there enters all three together. The text form is
 * written by hand and has to be extended separately.
 */
#include "shared/models/QMExecutableHashInfo.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/models/QMRecord.h"

namespace qm {

template <>
struct QMRecordFields<QMExecutableHashInfo> {
    using H = QMExecutableHashInfo;
    // Certificates compare and hash by their folded subjects, through their own equality and hash.
    // The signature findings stay off the list: they describe this machine's check, not the file.
    static constexpr auto list = std::tuple{
        field("md5Hash", &H::md5Hash),
        field("sha256Hash", &H::sha256Hash),
        field("cdhash", &H::cdhash),
        field("qmHash", &H::qmHash),
        field("certificatesData", &H::certificatesData),
    };
};

bool QMExecutableHashInfo::operator==(const QMExecutableHashInfo& other) const {
    // Equality and hash must keep using the same table, or equal identities could land in
    // different buckets of a hash container.
    return recordEqual(*this, other);
}

std::size_t QMExecutableHashInfo::hashValue() const {
    return recordHash(*this);
}

std::string QMExecutableHashInfo::description() const {
    // A none hash prints as empty text, so the description cannot tell it from a present empty
    // one.
    auto text = [](const auto& hash) { return hash ? std::string(hash->hexStr()) : std::string(); };
    std::string certificates = "none";
    if (certificatesData) {
        // A present empty list prints as "[]", an absent one as "none".
        certificates = "[";
        for (std::size_t i = 0; i < certificatesData->size(); ++i) {
            if (i > 0) certificates += ", ";
            certificates += (*certificatesData)[i].description();
        }
        certificates += "]";
    }
    // The qm hash is not part of this text, although it counts for equality.
    return "Executable Info: md5Hash " + text(md5Hash) + ", sha256Hash " + text(sha256Hash) + ", cdhash " +
           text(cdhash) + ", " + certificates;
}

QMExecutableHashInfo QMExecutableHashInfo::fromJSON(const QMJSONObject& json) {
    return recordFromJSON(json, QMExecutableHashInfo());
}

nlohmann::ordered_json QMExecutableHashInfo::toJSON() const {
    return recordToJSON(*this);
}

}  // namespace qm

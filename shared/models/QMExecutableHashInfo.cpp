#include "shared/models/QMExecutableHashInfo.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMJSONEncoding.h"

namespace qm {

namespace {

void combine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class Hash>
void combineOptional(std::size_t& seed, const std::optional<Hash>& hash) {
    combine(seed, hash ? 1 : 0);
    if (hash) combine(seed, std::hash<std::string>{}(hash->container()));
}

}  // namespace

std::size_t QMExecutableHashInfo::hashValue() const {
    std::size_t seed = 0;
    combineOptional(seed, md5Hash);
    combineOptional(seed, sha256Hash);
    combineOptional(seed, cdhash);
    combineOptional(seed, qmHash);
    combine(seed, certificatesData ? 1 : 0);
    if (certificatesData) {
        combine(seed, certificatesData->size());
        for (const QMCertificateData& certificate : *certificatesData) combine(seed, certificate.hashValue());
    }
    return seed;
}

std::string QMExecutableHashInfo::description() const {
    auto text = [](const auto& hash) { return hash ? hash->hexStr() : std::string(); };
    std::string certificates = "none";
    if (certificatesData) {
        certificates = "[";
        for (std::size_t i = 0; i < certificatesData->size(); ++i) {
            if (i > 0) certificates += ", ";
            certificates += (*certificatesData)[i].description();
        }
        certificates += "]";
    }
    return "Executable Info: md5Hash " + text(md5Hash) + ", sha256Hash " + text(sha256Hash) + ", cdhash " +
           text(cdhash) + ", " + certificates;
}

QMExecutableHashInfo QMExecutableHashInfo::fromJSON(const QMJSONObject& json) {
    QMExecutableHashInfo info;
    info.md5Hash = json.optional<MD5Hash>("md5Hash");
    info.sha256Hash = json.optional<SHA256Hash>("sha256Hash");
    info.cdhash = json.optional<CDHash>("cdhash");
    info.qmHash = json.optional<QMStringHash>("qmHash");
    info.certificatesData = json.optional<std::vector<QMCertificateData>>("certificatesData");
    return info;
}

nlohmann::ordered_json QMExecutableHashInfo::toJSON() const {
    using Json = nlohmann::ordered_json;
    Json json = Json::object();
    putIfPresent(json, "md5Hash", md5Hash);
    putIfPresent(json, "sha256Hash", sha256Hash);
    putIfPresent(json, "cdhash", cdhash);
    putIfPresent(json, "qmHash", qmHash);
    putIfPresent(json, "certificatesData", certificatesData);
    return json;
}

}  // namespace qm

#include "shared/models/QMExecutableHashInfo.h"

#include <nlohmann/json.hpp>

#include "shared/foundation/QMJSONDecoding.h"
#include "shared/foundation/QMJSONEncoding.h"
#include "shared/models/QMModelHashing.h"

namespace qm {

std::size_t QMExecutableHashInfo::hashValue() const {
    return QMHasher().add(md5Hash).add(sha256Hash).add(cdhash).add(qmHash).add(certificatesData).value();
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

#include "shared/models/QMExecutableHashInfo.h"

#include <nlohmann/json.hpp>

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

void to_json(nlohmann::ordered_json& json, const QMExecutableHashInfo& info) {
    json = nlohmann::ordered_json::object();
    if (info.md5Hash) json["md5Hash"] = info.md5Hash->container();
    if (info.sha256Hash) json["sha256Hash"] = info.sha256Hash->container();
    if (info.cdhash) json["cdhash"] = info.cdhash->container();
    if (info.qmHash) json["qmHash"] = info.qmHash->container();
    if (info.certificatesData) json["certificatesData"] = *info.certificatesData;
}

}  // namespace qm

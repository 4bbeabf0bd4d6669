/*
 * Turns authorization answers into JSON and back, with the access type written as an object whose
 * one key is the case name. Writing and reading both go through name(), so the two directions
 * share one spelling.
 */
#include "agent/endpoint-security/QMESAuthResult.h"

#include <nlohmann/json.hpp>

#include <string>

#include "agent/endpoint-security/QMESEventTypes.h"

namespace qm {

std::string_view name(QMESAccessType type) {
    switch (type) {
        case QMESAccessType::allow:
            return "allow";
        case QMESAccessType::block:
            return "block";
        case QMESAccessType::readonly:
            return "readonly";
    }
    return "allow";
}

void to_json(nlohmann::json& json, const QMESAccessType& type) {
    json = nlohmann::json::object();
    json[std::string(name(type))] = nlohmann::json::object();
}

QMESAccessType JSONDecode<QMESAccessType>::decode(const QMJSONValue& value) {
    const std::string caseName = detail::keyedCaseName(value);
    // Compares the key with name() of each case listed here, so {"block": {}} gives block. A new
    // enumerator must join this list too, or it could be written but not read back.
    for (auto type : {QMESAccessType::allow, QMESAccessType::block, QMESAccessType::readonly})
        if (name(type) == caseName) return type;
    value.failDataCorrupted("Cannot initialize QMESAccessType from invalid key " + caseName);
}

nlohmann::json QMESAuthResult::toJSON() const {
    return nlohmann::json{{"cache", cache}, {"accessType", accessType}};
}

QMESAuthResult QMESAuthResult::fromJSON(const QMJSONObject& json) {
    return QMESAuthResult{json.required<bool>("cache"), json.required<QMESAccessType>("accessType")};
}

}  // namespace qm

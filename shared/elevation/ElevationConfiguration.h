#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qm {

class QMJSONObject;

// Which authorization rights the authorization plug-in takes over, which
// rules each right delegates to, the product's own rule definitions, and the
// programs the plug-in allows or skips. The agent, the authorization plug-in
// and the uninstaller share it. Indexes only tie the maps and sets together.
struct ElevationConfiguration {
    // A stored version of 0 reads back as no configuration.
    std::int64_t version = 0;
    // Right index → right name.
    std::map<std::int64_t, std::string> rights;
    // Rule index → rule name.
    std::map<std::int64_t, std::string> rules;
    // Right index → the rule indexes it delegates to, in order.
    std::map<std::int64_t, std::vector<std::int64_t>> delegatesMap;
    // Rights whose delegates go straight into the system's rights file.
    std::set<std::int64_t> systemPrivateRights;
    std::set<std::int64_t> rightsThatRequireUI;
    // Rule index → the rule's definition as JSON text.
    std::map<std::int64_t, std::string> quillMarkRuleDefinitions;
    std::set<std::string> skippedApplications;
    std::set<std::string> allowedApplications;

    // All nine fields; lists element by element in order, sets as sets.
    bool operator==(const ElevationConfiguration& other) const;

    // Every key required; a map keyed by integers is an object whose member
    // names are those integers in decimal, a set is an array in any order.
    static ElevationConfiguration fromJSON(const QMJSONObject& json);
    // The nine keys in their fixed order; sets in ascending order.
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm

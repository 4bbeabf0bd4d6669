#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm {

class QMJSONObject;

// The settings the UI agent hands the agent: the address access requests are sent from and the hash of the
// update it last installed. Both keys are required texts.
struct UIAgentSettings {
    std::string requestEmail;
    std::string updateHash;

    bool operator==(const UIAgentSettings&) const = default;

    static UIAgentSettings fromJSON(const QMJSONObject& json);
    // "requestEmail" then "updateHash".
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm

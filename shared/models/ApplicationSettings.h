#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qm {

class QMJSONObject;

// The settings the main application and the agent exchange: the UI agent version and build it last knew of.
// Both keys are required texts.
struct ApplicationSettings {
    std::string lastKnownUIAgentVersion;
    std::string lastKnownUIAgentBuild;

    bool operator==(const ApplicationSettings&) const = default;

    static ApplicationSettings fromJSON(const QMJSONObject& json);
    // "lastKnownUIAgentVersion" then "lastKnownUIAgentBuild".
    nlohmann::ordered_json toJSON() const;
};

}  // namespace qm
